// Joins and WHERE against a naive reference: random small tables (NULLs,
// duplicates, empty tables) and random queries of up to four tables (comma
// joins, INNER, LEFT and RIGHT OUTER JOIN ... ON, WHERE with AND, OR, NOT,
// IN, BETWEEN, LIKE and IS NULL) run through binding, planning and the
// joined rows three ways: as planned, with NOJOINOPTIMIZE, and with made-up
// optimiser levels that move terms between filters and row conditions. The
// reference joins the rows in memory, left to right as the FROM clause is
// written, and applies the dialect's rules: NULL = NULL holds, NULL <> x
// holds, other comparisons with one NULL fail, a NULL text orders as the
// empty text, and the empty text is NULL.
//
// The planner refuses some other shapes (a table targeted by two joins, an
// outer-join comparison under OR or NOT); those refusals are counted and
// must stay a minority.
#include <cstdlib>
#include <random>

#include "engine/sql/query/source_test_support.h"

namespace kelpar::sqltest {
namespace {

// Only column index 2 holds text: IsTextColumn, CellText and Generator::Column all rely on that
// position, so a new or moved column must be reflected in each of them.
constexpr int kColumnCount = 3;  // a, b: integers; s: text
const char* const kColumnNames[kColumnCount] = {"a", "b", "s"};
bool IsTextColumn(int column) { return column == 2; }

// ---- the queries ------------------------------------------------------------

struct Operand {
    // An index into the query's sources (0 is x1), not a table number; a negative value makes
    // ValueOf return `constant` unchanged.
    int source = -1;  // -1: a constant
    int column = 0;
    // Set only for integer columns. ValueOf adds it unless the cell is NULL, so (NULL + 2) stays
    // NULL.
    int plus = 0;  // an integer column written as (column + plus)
    Cell constant;
};

// A tagged node whose `kind` selects the fields in use: Compare uses left, op and right; Between
// uses left, right and high; In uses left and list; Like uses left and pattern; Not uses a; And
// and Or use a and b. `text` decides both how constants are written and whether cells compare by
// text or by number.
struct Expr {
    enum Kind { Compare, IsNull, NotNull, In, Between, Like, Not, And, Or } kind = Compare;
    // Holds sends 0 and 1 to Equal and 2 to 5 to Ordered, so the order here must match kOperators.
    int op = 0;  // = <> < > <= >=
    Operand left, right, high;
    std::vector<Operand> list;
    std::string pattern;
    std::unique_ptr<Expr> a, b;
    bool text = false;  // the operands' type
};

const char* const kOperators[] = {"=", "<>", "<", ">", "<=", ">="};

enum class JoinKind { Comma, Inner, Left, Right };

// `joins[k-1]` and `on[k-1]` belong to source k, so both vectors are one shorter than `tables`. A
// null `on` entry is a comma join with no ON clause.
struct Query {
    // Indices into the generated tables (t1..t4). They may repeat, which joins a table with itself
    // under two correlation names.
    std::vector<int> tables;  // per source, x1 .. xn
    std::vector<JoinKind> joins;  // per source from the second on
    std::vector<std::unique_ptr<Expr>> on;
    std::unique_ptr<Expr> where;
};

// Example: source 0, column 0, plus 2 gives "(x1.a + 2)". Text constants are quoted without
// escaping; they come only from TextCell's list, which has no quote characters.
std::string OperandText(const Operand& o, bool text) {
    if (o.source >= 0) {
        const std::string column = "x" + std::to_string(o.source + 1) + "." + kColumnNames[o.column];
        return o.plus ? "(" + column + " + " + std::to_string(o.plus) + ")" : column;
    }
    if (text) return "'" + o.constant.text + "'";
    return std::to_string(o.constant.number);
}

// Every node is wrapped in parentheses, so the engine's precedence cannot group terms differently
// from the tree that Holds evaluates.
std::string ExprText(const Expr& e) {
    switch (e.kind) {
        case Expr::Compare:
            return "(" + OperandText(e.left, e.text) + " " + kOperators[e.op] + " " + OperandText(e.right, e.text) +
                   ")";
        case Expr::IsNull: return "(" + OperandText(e.left, e.text) + " IS NULL)";
        case Expr::NotNull: return "(" + OperandText(e.left, e.text) + " IS NOT NULL)";
        case Expr::In: {
            std::string items;
            for (const Operand& o : e.list) items += (items.empty() ? "" : ", ") + OperandText(o, e.text);
            return "(" + OperandText(e.left, e.text) + " IN (" + items + "))";
        }
        case Expr::Between:
            return "(" + OperandText(e.left, e.text) + " BETWEEN " + OperandText(e.right, e.text) + " AND " +
                   OperandText(e.high, e.text) + ")";
        case Expr::Like: return "(" + OperandText(e.left, e.text) + " LIKE '" + e.pattern + "')";
        case Expr::Not: return "(NOT " + ExprText(*e.a) + ")";
        case Expr::And: return "(" + ExprText(*e.a) + " AND " + ExprText(*e.b) + ")";
        case Expr::Or: return "(" + ExprText(*e.a) + " OR " + ExprText(*e.b) + ")";
    }
    return {};
}

// Selects all three columns of every source in source order, the same layout Reference uses for
// its lines. Example: tables {0,2} with joins {Left} give "SELECT x1.a, x1.b, x1.s, x2.a, x2.b,
// x2.s FROM t1 x1 LEFT OUTER JOIN t3 x2 ON ...".
std::string QueryText(const Query& q, bool noJoinOptimize) {
    std::string select;
    for (size_t i = 0; i < q.tables.size(); ++i) {
        for (int c = 0; c < kColumnCount; ++c)
            select += (select.empty() ? "" : ", ") + std::string("x") + std::to_string(i + 1) + "." + kColumnNames[c];
    }
    std::string from = "t" + std::to_string(q.tables[0] + 1) + " x1";
    for (size_t i = 1; i < q.tables.size(); ++i) {
        const std::string table = "t" + std::to_string(q.tables[i] + 1) + " x" + std::to_string(i + 1);
        switch (q.joins[i - 1]) {
            case JoinKind::Comma: from += ", " + table; break;
            case JoinKind::Inner: from += " INNER JOIN " + table; break;
            case JoinKind::Left: from += " LEFT OUTER JOIN " + table; break;
            case JoinKind::Right: from += " RIGHT OUTER JOIN " + table; break;
        }
        if (q.on[i - 1]) from += " ON " + ExprText(*q.on[i - 1]);
    }
    std::string text = "SELECT " + select + " FROM " + from;
    if (q.where) text += " WHERE " + ExprText(*q.where);
    if (noJoinOptimize) text += " NOJOINOPTIMIZE";
    return text;
}

// ---- the reference ----------------------------------------------------------

using Joined = std::vector<const TestRow*>;  // per source; nil: the NULL row

// Arithmetic with a NULL operand is NULL.
Cell ValueOf(const Operand& o, const Joined& row) {
    if (o.source < 0) return o.constant;
    const TestRow* r = row[static_cast<size_t>(o.source)];
    // A null pointer is the NULL row that an outer join supplies for an unmatched source, so every
    // column of it reads NULL.
    Cell c = r ? (*r)[static_cast<size_t>(o.column)] : Null();
    if (!c.null) c.number += o.plus;
    return c;
}

bool Equal(const Cell& l, const Cell& r, bool text) {
    // NULL = NULL holds, and NULL = 1 fails. Because Holds negates this for <>, NULL <> 1 holds.
    if (l.null || r.null) return l.null && r.null;
    return text ? l.text == r.text : l.number == r.number;
}

// <, >, <=, >= as an order: texts by their value (NULL as empty), other
// values unordered when one side alone is NULL.
bool Ordered(int op, const Cell& l, const Cell& r, bool text) {
    // Text example: NULL < 'x' compares "" with "x" and holds. Integer example: NULL < 1 fails.
    // Two NULL integers keep order 0, so <= and >= hold while < and > fail.
    int order = 0;
    if (text) {
        const std::string lt = l.null ? "" : l.text;
        const std::string rt = r.null ? "" : r.text;
        order = lt.compare(rt);
    } else {
        if (l.null != r.null) return false;
        if (!l.null) order = l.number < r.number ? -1 : (l.number > r.number ? 1 : 0);
    }
    // The default case is op 5 (>=). Ops 0 and 1 never get here because Holds handles them first.
    switch (op) {
        case 2: return order < 0;
        case 3: return order > 0;
        case 4: return order <= 0;
        default: return order >= 0;
    }
}

bool LikeMatches(const char* v, const char* p) {
    if (*p == 0) return *v == 0;
    // '%' first matches nothing by skipping itself, then tries swallowing one more value
    // character. Example: "%a%" against "ba" fails on 'b', consumes it, then matches 'a' with both
    // trailing ends empty.
    if (*p == '%') return LikeMatches(v, p + 1) || (*v != 0 && LikeMatches(v + 1, p));
    if (*v == 0) return false;
    return (*p == '_' || *p == *v) && LikeMatches(v + 1, p + 1);
}

// Two-valued logic: an unknown result counts as false, and NOT inverts it plainly. So NOT (NULL <
// 1) holds here.
bool Holds(const Expr& e, const Joined& row) {
    switch (e.kind) {
        case Expr::Compare: {
            const Cell l = ValueOf(e.left, row);
            const Cell r = ValueOf(e.right, row);
            if (e.op == 0) return Equal(l, r, e.text);
            if (e.op == 1) return !Equal(l, r, e.text);
            return Ordered(e.op, l, r, e.text);
        }
        case Expr::IsNull: return ValueOf(e.left, row).null;
        case Expr::NotNull: return !ValueOf(e.left, row).null;
        case Expr::In: {
            const Cell l = ValueOf(e.left, row);
            for (const Operand& o : e.list)
                if (Equal(l, ValueOf(o, row), e.text)) return true;
            return false;
        }
        case Expr::Between: {
            const Cell l = ValueOf(e.left, row);
            // BETWEEN is `left >= right AND left <= high`. A reversed range such as BETWEEN 3 AND
            // 1 therefore matches nothing.
            return Ordered(5, l, ValueOf(e.right, row), e.text) && Ordered(4, l, ValueOf(e.high, row), e.text);
        }
        case Expr::Like: {
            const Cell l = ValueOf(e.left, row);
            // A NULL cell never matches, not even "%".
            return !l.null && LikeMatches(l.text.c_str(), e.pattern.c_str());
        }
        case Expr::Not: return !Holds(*e.a, row);
        case Expr::And: return Holds(*e.a, row) && Holds(*e.b, row);
        case Expr::Or: return Holds(*e.a, row) || Holds(*e.b, row);
    }
    return false;
}

std::string CellText(const Cell& c, int column) {
    if (c.null) return "NULL";
    return IsTextColumn(column) ? c.text : std::to_string(c.number);
}

// A nested-loop join in FROM order. `joined` holds partial rows in which the sources not yet
// joined are still null pointers.
std::vector<std::string> Reference(const Query& q, const std::vector<std::vector<TestRow>>& data) {
    const size_t n = q.tables.size();
    auto rowsOf = [&](size_t source) -> const std::vector<TestRow>& {
        return data[static_cast<size_t>(q.tables[source])];
    };
    std::vector<Joined> joined;
    for (const TestRow& r : rowsOf(0)) {
        Joined j(n, nullptr);
        j[0] = &r;
        joined.push_back(j);
    }
    for (size_t k = 1; k < n; ++k) {
        const JoinKind kind = q.joins[k - 1];
        const Expr* on = q.on[k - 1].get();
        std::vector<Joined> next;
        // The right-hand table drives the loop, so each of its rows survives. An unmatched row
        // gets NULL for every earlier source, and if the left side is empty each right row appears
        // once.
        if (kind == JoinKind::Right) {
            // Every row of the right-hand table, with its matches on the left.
            for (const TestRow& t : rowsOf(k)) {
                bool matched = false;
                for (const Joined& r : joined) {
                    Joined j = r;
                    j[k] = &t;
                    // With no ON (a comma join) every pair matches, giving the cross product.
                    if (!on || Holds(*on, j)) {
                        next.push_back(j);
                        matched = true;
                    }
                }
                if (!matched) {
                    Joined j(n, nullptr);
                    j[k] = &t;
                    next.push_back(j);
                }
            }
        } else {
            for (const Joined& r : joined) {
                bool matched = false;
                for (const TestRow& t : rowsOf(k)) {
                    Joined j = r;
                    j[k] = &t;
                    if (!on || Holds(*on, j)) {
                        next.push_back(j);
                        matched = true;
                    }
                }
                // A LEFT join keeps the unmatched row with source k still null. Inner and comma
                // joins drop it.
                if (!matched && kind == JoinKind::Left) next.push_back(r);
            }
        }
        joined = std::move(next);
    }
    std::vector<std::string> out;
    for (const Joined& j : joined) {
        // WHERE runs only after all joins, so a WHERE term on an outer target sees the NULL row;
        // that is why `b.k IS NULL` can keep unmatched rows.
        if (q.where && !Holds(*q.where, j)) continue;
        std::string line;
        for (size_t s = 0; s < n; ++s) {
            for (int c = 0; c < kColumnCount; ++c) {
                const Cell cell = j[s] ? (*j[s])[static_cast<size_t>(c)] : Null();
                // Cells are joined by "|" with nothing before the first. The `s == 0 && c == 0`
                // check stops an empty first cell from making the second cell skip its separator.
                line += std::string(line.empty() && s == 0 && c == 0 ? "" : "|") + CellText(cell, c);
            }
        }
        out.push_back(line);
    }
    // Sorting makes the comparison ignore row order, while duplicate rows are kept, so row counts
    // must still agree.
    std::sort(out.begin(), out.end());
    return out;
}

// ---- random tables and queries -------------------------------------------

class Generator {
public:
    // Every table and query comes from this one engine in call order, so adding or removing a draw
    // changes all later cases for the same seed.
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // Uniform in [0, n-1]; n must be at least 1.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool Chance(int percent) { return Pick(100) < percent; }

    Cell IntCell(bool nullable) {
        if (nullable && Chance(20)) return Null();
        return Num(Pick(4));
    }
    Cell TextCell() {
        static const char* const texts[] = {"", "x", "xy", "ab", "b", "ba"};
        return Text(texts[Pick(6)]);
    }

    std::vector<TestRow> Rows() {
        std::vector<TestRow> rows;
        // An empty table 15% of the time, otherwise 1 to 6 rows, plus possibly one duplicate, for
        // at most 7.
        const int count = Chance(15) ? 0 : 1 + Pick(6);
        for (int i = 0; i < count; ++i) rows.push_back({IntCell(true), IntCell(true), TextCell()});
        // A duplicate row now and then.
        if (!rows.empty() && Chance(40)) rows.push_back(rows[static_cast<size_t>(Pick(static_cast<int>(rows.size())))]);
        return rows;
    }

    Operand Column(const std::vector<int>& sources, bool text) {
        Operand o;
        // The same source may be drawn for both sides of a comparison, which gives a single-table
        // term.
        o.source = sources[static_cast<size_t>(Pick(static_cast<int>(sources.size())))];
        o.column = text ? 2 : Pick(2);
        if (!text && Chance(15)) o.plus = 1 + Pick(2);
        return o;
    }
    Operand Constant(bool text) {
        Operand o;
        o.constant = text ? TextCell() : Num(Pick(4));
        return o;
    }

    // A term over `sources`; with `cross`, a comparison may pair two of them.
    std::unique_ptr<Expr> Leaf(const std::vector<int>& sources, bool cross) {
        auto e = std::make_unique<Expr>();
        e->text = Chance(30);
        e->left = Column(sources, e->text);
        // Of the 8 picks, 0 to 3 are IS NULL, IS NOT NULL, IN (1 to 3 constants) and BETWEEN. Pick
        // 4 is LIKE only for text and otherwise falls through. Picks 5 to 7 are comparisons.
        switch (Pick(8)) {
            case 0: e->kind = Expr::IsNull; break;
            case 1: e->kind = Expr::NotNull; break;
            case 2:
                e->kind = Expr::In;
                for (int i = 0, n = 1 + Pick(3); i < n; ++i) e->list.push_back(Constant(e->text));
                break;
            case 3:
                e->kind = Expr::Between;
                e->right = Constant(e->text);
                e->high = Constant(e->text);
                break;
            case 4:
                if (e->text) {
                    static const char* const patterns[] = {"x%", "%b", "_", "%", "a_", "%a%"};
                    e->kind = Expr::Like;
                    e->pattern = patterns[Pick(6)];
                    break;
                }
                [[fallthrough]];
            default:
                e->kind = Expr::Compare;
                e->op = Pick(6);
                e->right = cross && Chance(40) ? Column(sources, e->text) : Constant(e->text);
                // The swap keeps `op`, so the meaning changes. That is harmless because Reference
                // evaluates the same swapped tree, and it puts constants on the left side too.
                if (e->right.source < 0 && Chance(50)) std::swap(e->left, e->right);
                break;
        }
        return e;
    }

    std::unique_ptr<Expr> Condition(const std::vector<int>& sources, int depth, bool cross) {
        // `depth` bounds nesting. At each level a leaf has a 35% chance, otherwise NOT gets 1 in 5
        // and AND and OR 2 in 5 each.
        if (depth == 0 || Chance(35)) return Leaf(sources, cross);
        auto e = std::make_unique<Expr>();
        const int pick = Pick(5);
        if (pick == 0) {
            e->kind = Expr::Not;
            e->a = Condition(sources, depth - 1, cross);
            return e;
        }
        e->kind = pick <= 2 ? Expr::And : Expr::Or;
        e->a = Condition(sources, depth - 1, cross);
        e->b = Condition(sources, depth - 1, cross);
        return e;
    }

    // target.column op owner.column, written either way round.
    std::unique_ptr<Expr> JoinComparison(int target, int owner) {
        auto e = std::make_unique<Expr>();
        e->kind = Expr::Compare;
        e->text = Chance(25);
        // Equality 70% of the time; otherwise any of the six operators, which can still be
        // equality.
        e->op = Chance(70) ? 0 : Pick(6);
        e->left = Column({target}, e->text);
        e->right = Column({owner}, e->text);
        if (Chance(50)) {
            std::swap(e->left, e->right);
            // Swapping sides with < and > exchanged (<= with >=) keeps the meaning. Example: op 2,
            // `t < o`, becomes op 3, `o > t`.
            static const int mirrored[] = {0, 1, 3, 2, 5, 4};
            e->op = mirrored[e->op];
        }
        return e;
    }

    // A null argument means "no term yet", so an AND chain can start from a null `where`.
    static std::unique_ptr<Expr> Both(Expr::Kind kind, std::unique_ptr<Expr> a, std::unique_ptr<Expr> b) {
        if (!a) return b;
        if (!b) return a;
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->a = std::move(a);
        e->b = std::move(b);
        return e;
    }

    Query MakeQuery(int tableCount) {
        Query q;
        // One to four sources. A one-table query always takes the comma path with an empty `joins`
        // vector.
        const int n = 1 + Pick(4);
        for (int i = 0; i < n; ++i) q.tables.push_back(Pick(tableCount));
        std::vector<int> all;
        for (int i = 0; i < n; ++i) all.push_back(i);
        const bool chain = n > 1 && Chance(60);
        if (!chain) {
            // Comma joins: the join comparisons are WHERE terms.
            std::unique_ptr<Expr> where;
            for (int k = 1; k < n; ++k) {
                q.joins.push_back(JoinKind::Comma);
                q.on.push_back(nullptr);
                // Ties source k to an earlier source, so the comparisons can chain all tables into
                // links.
                if (Chance(75)) where = Both(Expr::And, std::move(where), JoinComparison(k, Pick(k)));
            }
            // When combined by OR, the join comparisons cannot become links and end up in the
            // residual condition.
            if (Chance(80)) where = Both(Chance(80) ? Expr::And : Expr::Or, std::move(where), Condition(all, 3, true));
            q.where = std::move(where);
            return q;
        }
        // JOIN ... ON, left to right. A RIGHT join only comes first.
        for (int k = 1; k < n; ++k) {
            // Only the first join may be RIGHT (Pick(3)); later ones are INNER or LEFT.
            const int kind = Pick(k == 1 ? 3 : 2);
            q.joins.push_back(kind == 0 ? JoinKind::Inner : kind == 1 ? JoinKind::Left : JoinKind::Right);
        }
        for (int k = 1; k < n; ++k) {
            const JoinKind kind = q.joins[static_cast<size_t>(k - 1)];
            int owner = 0;
            int target = k;
            // For a RIGHT join the link runs from x2 (owner) to x1 (target), matching the way the
            // planner lists the right-hand table first.
            if (kind == JoinKind::Right) {
                // x1 RIGHT JOIN x2: x2 is kept whole, x1 is joined to it.
                owner = 1;
                target = 0;
            } else {
                owner = Pick(k);
            }
            std::unique_ptr<Expr> on = JoinComparison(target, owner);
            // Extra ON terms mention just one source (`cross` is false): the target's become
            // target filters, the owner's join the link.
            if (Chance(40)) on = Both(Expr::And, std::move(on), Condition({target}, 1, false));
            if (Chance(30)) on = Both(Expr::And, std::move(on), Leaf({owner}, false));
            q.on.push_back(std::move(on));
        }
        // WHERE may pair sources only when the 30% chance sets `cross`.
        if (Chance(70)) q.where = Condition(all, 3, Chance(30));
        return q;
    }

private:
    std::mt19937 rng_;
};

bool IsKnownRefusal(const std::vector<std::string>& rows) {
    // A refusal is exactly one "error: " line with one of the two known messages. Any other error
    // is compared with the reference and fails.
    if (rows.size() != 1 || rows[0].rfind("error: ", 0) != 0) return false;
    return rows[0].find("is target of multiple join conditions") != std::string::npos ||
           rows[0].find("Unsupported outer join condition") != std::string::npos;
}

class JoinDifferential : public SourceTablesFixture {};

TEST_F(JoinDifferential, EngineMatchesNestedLoopReference) {
    // KELPAR_DIFF_SETS runs more table sets (a longer search by hand).
    const char* sets = std::getenv("KELPAR_DIFF_SETS");
    // A non-numeric value gives 0 sets; nothing is then compared, and the final EXPECT_GT(0, 0)
    // fails.
    const int kTableSets = sets ? std::atoi(sets) : 30;
    constexpr int kQueriesPerSet = 25;
    constexpr int kTableCount = 4;
    int refused = 0;
    int compared = 0;
    int nonEmpty = 0;
    for (int set = 0; set < kTableSets; ++set) {
        // The seed depends only on the set number, so any failing set can be rerun alone.
        Generator g(static_cast<uint32_t>(9001 + set));
        std::vector<std::vector<TestRow>> data;
        for (int t = 0; t < kTableCount; ++t) {
            data.push_back(g.Rows());
            // Some tables have indexes, so that filters are also served
            // through them.
            std::vector<int16_t> indexed;
            if (g.Chance(50)) indexed.push_back(1);
            if (g.Chance(30)) indexed.push_back(3);
            // Names t1..t4 match QueryText. The text column is declared with size 4, which holds
            // the longest generated text of 2 characters.
            MakeTable("t" + std::to_string(t + 1),
                      {{"a", kFieldTypeInteger}, {"b", kFieldTypeInteger}, {"s", kFieldTypeString, 4}}, data.back(),
                      {}, indexed);
        }
        for (int i = 0; i < kQueriesPerSet; ++i) {
            const Query q = g.MakeQuery(kTableCount);
            const std::vector<std::string> expected = Reference(q, data);
            const std::string text = QueryText(q, false);
            const std::vector<std::string> planned = Sorted(text);
            // A refused query skips all three runs and does not count as compared.
            if (IsKnownRefusal(planned)) {
                ++refused;
                continue;
            }
            ++compared;
            if (!expected.empty()) ++nonEmpty;
            // All three runs, as planned, with NOJOINOPTIMIZE and with made-up levels, must give
            // the same sorted rows as the reference.
            ASSERT_EQ(planned, expected) << "set " << set << ": " << text;
            const std::string fixedOrder = QueryText(q, true);
            ASSERT_EQ(Sorted(fixedOrder), expected) << "set " << set << ": " << fixedOrder;
            // Varies with both set and query index, so each query's made-up levels are
            // reproducible.
            const uint32_t seed = static_cast<uint32_t>(set * 100 + i);
            ASSERT_EQ(Sorted(text, [&](TDataQuery& query) { return std::make_unique<MadeUpLevelPlacement>(query, seed); }),
                      expected)
                << "set " << set << " made-up levels: " << text;
        }
    }
    // Most queries are answered, and many of them have rows.
    RecordProperty("compared", compared);
    RecordProperty("refused", refused);
    // Refusals must stay under a quarter of all the queries generated.
    EXPECT_GT(compared, 3 * refused) << compared << " compared, " << refused << " refused";
    // More than a third of the compared queries must return rows, so the test cannot pass on empty
    // answers alone.
    EXPECT_GT(nonEmpty, compared / 3) << nonEmpty << " of " << compared << " with rows";
}

}  // namespace
}  // namespace kelpar::sqltest
