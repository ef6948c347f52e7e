// The SQL engine against SQLite as an oracle: random tables and random
// SELECTs (WHERE, joins, GROUP BY with every aggregate SQLite also has,
// HAVING, DISTINCT, ORDER BY, UNION and IN (SELECT ...)), restricted to what
// both dialects mean the same way:
//   - MIN and MAX over numbers only (this dialect has them for no text);
//   - no NULL join keys, no empty strings, float values in steps of 0.5 (so
//     sums are exact) and results compared to six decimals;
//   - no "<>" and no NOT over a column that may be NULL (this dialect holds
//     NULL <> 1 true), no "<" on text that may be NULL (text orders as '');
//   - no COUNT(*) in HAVING (this dialect refuses it), no HAVING over AVG,
//     and AVG over no values read as 0 (COALESCE on the SQLite side);
//   - results compared as multisets; with ORDER BY the ordering columns
//     (always the first ones selected) must come in SQLite's order.
// Two runs: over tables held as record lists (the execution machinery
// alone), and over real tables made and filled by this engine's own CREATE
// TABLE and INSERT (source cursors, WHERE placement, nested loops too,
// joins of up to eight sources);
// over the real tables also live single-table SELECTs with calculated
// columns, read through the source cursor.
// The seeds are fixed, so a failure repeats; the failing statement is shown.
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "engine/sql/execution/cursor_backend.h"
#include "engine/sql/execution/cursor_sql_fixture.h"
#include "oracle/cursor_rows.h"

namespace kelpar::sqltest {
namespace {

constexpr int kRounds = 30;          // fresh tables per round
constexpr int kQueriesPerRound = 100;

class Oracle {
public:
    Oracle() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
    ~Oracle() { sqlite3_close(db_); }
    void Exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "?");
            sqlite3_free(error);
        }
    }
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "SQLite refused: " << sql << ": " << sqlite3_errmsg(db_);
            return rows;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                if (i) line += "|";
                switch (sqlite3_column_type(statement, i)) {
                    case SQLITE_NULL: line += "NULL"; break;
                    case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int64(statement, i)); break;
                    case SQLITE_FLOAT: line += Real(sqlite3_column_double(statement, i)); break;
                    default: line += reinterpret_cast<const char*>(sqlite3_column_text(statement, i)); break;
                }
            }
            rows.push_back(line);
        }
        sqlite3_finalize(statement);
        return rows;
    }
    static std::string Real(double d) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", d);
        std::string s = text;
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        if (s == "-0") s = "0";
        return s;
    }

private:
    sqlite3* db_ = nullptr;
};

// One generated statement in both dialects.
struct Query {
    std::string ours;
    std::string theirs;
    int orderedColumns = 0;  // leading columns fixed by ORDER BY
};

class Generator {
public:
    explicit Generator(uint32_t seed) : random_(seed) {}

    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
    bool Chance(int percent) { return Int(1, 100) <= percent; }
    template <typename T>
    const T& Pick(const std::vector<T>& items) {
        return items[static_cast<size_t>(Int(0, static_cast<int>(items.size()) - 1))];
    }

    std::string Word() { return Pick<std::string>({"ant", "Bee", "cat", "Dog", "eel", "fox"}); }

    // One condition term over table a (with its correlation prefix);
    // without sub-selects the IN (SELECT ...) term becomes a plain one.
    std::string Term(const std::string& p, bool subSelects = true) {
        switch (Int(0, 8)) {
            case 0: return p + "k " + Pick<std::string>({"=", "<", ">", "<=", ">=", "<>"}) + " " + std::to_string(Int(0, 9));
            case 1: return p + "v " + Pick<std::string>({"=", "<", ">", "<=", ">="}) + " " + std::to_string(Int(-30, 30));
            case 2: return p + "f " + Pick<std::string>({"<", ">", "<=", ">="}) + " " + std::to_string(Int(-8, 8)) + ".5";
            // Text orders by its value whatever the NULL flag (NULL as ''):
            // only "=" and ">" agree with SQLite on a NULL.
            case 3: return p + "s " + Pick<std::string>({"=", ">"}) + " '" + Word() + "'";
            case 4: return p + Pick<std::string>({"v", "s", "f", "g"}) + " IS NULL";
            case 5: {
                const int lo = Int(-30, 20);
                return p + "v BETWEEN " + std::to_string(lo) + " AND " + std::to_string(lo + Int(0, 30));
            }
            case 6: return p + "k IN (1, 3, " + std::to_string(Int(4, 9)) + ")";
            case 7:
                if (!subSelects) return p + "k IN (2, " + std::to_string(Int(4, 9)) + ")";
                return p + "k IN (SELECT k FROM b WHERE w > " + std::to_string(Int(-20, 20)) + ")";
            default: return p + "g = " + std::to_string(Int(0, 3));
        }
    }
    std::string Condition(const std::string& p, bool subSelects = true) {
        std::string c = Term(p, subSelects);
        for (int n = Int(0, 2); n > 0; --n)
            c = "(" + c + ") " + (Chance(50) ? "AND" : "OR") + " (" + Term(p, subSelects) + ")";
        return c;
    }
    std::string Where(const std::string& p, bool subSelects = true) {
        return Chance(70) ? " WHERE " + Condition(p, subSelects) : "";
    }

    // A single-table SELECT that can stay live: plain and calculated
    // columns (the two dialects' spellings), WHERE without sub-selects, no
    // ordering. Text joined to NULL is left out (this dialect reads NULL
    // text as '').
    Query LiveCalculated() {
        struct Column {
            std::string ours;
            std::string theirs;
        };
        std::vector<Column> pool = {
            {"k", "k"},
            {"s", "s"},
            {"v + k", "v + k"},
            {"k - v", "k - v"},
            {"v * 2 - k", "v * 2 - k"},
            {"-v", "-v"},
            {"g * 3", "g * 3"},
            {"f * 2", "f * 2"},
            {"f + v", "f + v"},
            {"v / 0", "v / 0"},
            {"ABS(v)", "ABS(v)"},
            {"UPPER(s)", "UPPER(s)"},
            {"LOWER(s)", "LOWER(s)"},
            {"LENGTH(s)", "LENGTH(s)"},
            {"SUBSTRING(s FROM 2 FOR 2)", "SUBSTR(s, 2, 2)"},
        };
        std::shuffle(pool.begin(), pool.end(), random_);
        const int count = Int(1, 4);
        Query q;
        std::string ours;
        std::string theirs;
        for (int i = 0; i < count; ++i) {
            const Column& c = pool[static_cast<size_t>(i)];
            // An alias longer than a field name can be.
            const std::string alias = Chance(20) ? " AS column_alias_longer_than_thirty_" + std::to_string(i) : "";
            ours += (i ? ", " : "") + c.ours + alias;
            theirs += (i ? ", " : "") + c.theirs + alias;
        }
        const std::string where = Where("", false);
        q.ours = "SELECT " + ours + " FROM a" + where;
        q.theirs = "SELECT " + theirs + " FROM a" + where;
        return q;
    }

    Query Plain() {
        std::vector<std::string> pool = {"k", "g", "v", "f", "s", "v + k", "f * 2"};
        std::shuffle(pool.begin(), pool.end(), random_);
        const int count = Int(1, 3);
        std::string list;
        for (int i = 0; i < count; ++i) list += (i ? ", " : "") + pool[static_cast<size_t>(i)];
        Query q;
        const bool distinct = Chance(30);
        q.ours = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + list + " FROM a" + Where("");
        if (Chance(50)) {
            q.orderedColumns = Int(1, count);
            std::string order;
            for (int i = 1; i <= q.orderedColumns; ++i)
                order += (i > 1 ? ", " : "") + std::to_string(i) + (Chance(40) ? " DESC" : "");
            q.ours += " ORDER BY " + order;
        }
        q.theirs = q.ours;
        return q;
    }

    Query Grouped() {
        struct Aggregate {
            std::string ours;
            std::string theirs;
            bool havingAllowed;
        };
        const std::vector<Aggregate> aggregates = {
            {"SUM(v)", "SUM(v)", true},          {"MIN(v)", "MIN(v)", true},
            {"MAX(v)", "MAX(v)", true},          {"AVG(v)", "COALESCE(AVG(v), 0)", false},
            {"COUNT(v)", "COUNT(v)", true},      {"COUNT(*)", "COUNT(*)", false},
            {"SUM(f)", "SUM(f)", true},          {"MIN(f)", "MIN(f)", true},
            {"MAX(f)", "MAX(f)", true},          {"AVG(f)", "COALESCE(AVG(f), 0)", false},
            {"SUM(g)", "SUM(g)", true},          {"MAX(g)", "MAX(g)", true},
        };
        const bool implicit = Chance(20);
        const std::string groups = Chance(70) ? "g" : "g, s";
        std::string ours = "SELECT " + (implicit ? std::string() : groups + ", ");
        std::string theirs = ours;
        const int count = Int(1, 3);
        std::vector<const Aggregate*> chosen;
        for (int i = 0; i < count; ++i) {
            const Aggregate& a = Pick(aggregates);
            // Two equal aggregates would need aliases to stay apart.
            if (std::find(chosen.begin(), chosen.end(), &a) != chosen.end()) continue;
            chosen.push_back(&a);
            ours += (chosen.size() > 1 ? ", " : "") + a.ours;
            theirs += (chosen.size() > 1 ? ", " : "") + a.theirs;
        }
        const std::string where = Where("");
        ours += " FROM a" + where;
        theirs += " FROM a" + where;
        Query q;
        if (!implicit) {
            ours += " GROUP BY " + groups;
            theirs += " GROUP BY " + groups;
            const Aggregate* havingOn = nullptr;
            for (const Aggregate* a : chosen)
                if (a->havingAllowed) havingOn = a;
            if (havingOn && Chance(40)) {
                const std::string tail = " " + Pick<std::string>({"<", ">", ">="}) + " " + std::to_string(Int(-20, 20));
                ours += " HAVING " + havingOn->ours + tail;
                theirs += " HAVING " + havingOn->theirs + tail;
            }
            if (Chance(40)) {
                ours += " ORDER BY 1";
                theirs += " ORDER BY 1";
                q.orderedColumns = 1;
            }
        }
        q.ours = ours;
        q.theirs = theirs;
        return q;
    }

    Query Joined() {
        Query q;
        if (Chance(50)) {
            q.ours = "SELECT a.k, a.v, b.w, b.t FROM a, b WHERE a.k = b.k";
            if (Chance(60)) q.ours += " AND (" + Condition("a.") + ")";
        } else {
            q.ours = "SELECT a.g, COUNT(*), SUM(b.w), MIN(b.w) FROM a, b WHERE a.k = b.k";
            if (Chance(50)) q.ours += " AND (" + Condition("a.") + ")";
            q.ours += " GROUP BY a.g";
        }
        q.theirs = q.ours;
        return q;
    }

    Query Union() {
        Query q;
        q.ours = "SELECT k, v FROM a" + Where("") + (Chance(50) ? " UNION " : " UNION ALL ") + "SELECT k, w FROM b" +
                 (Chance(50) ? " WHERE w > " + std::to_string(Int(-20, 20)) : std::string());
        if (Chance(50)) {
            q.ours += " ORDER BY 1, 2";
            q.orderedColumns = 2;
        }
        q.theirs = q.ours;
        return q;
    }

    Query Next() {
        switch (Int(0, 9)) {
            case 0:
            case 1:
            case 2: return Plain();
            case 3:
            case 4:
            case 5: return Grouped();
            case 6:
            case 7: return Joined();
            default: return Union();
        }
    }

    // A join of three to eight sources over p(k, m) and q(k, m, s): each
    // source after the first linked to a random earlier one, often a second
    // link between two other sources (so that planning reorders the
    // tables and a link's owner may come to stand behind its target), and
    // constant terms on some sources. With `ordered` the rows are ordered
    // by the first column.
    Query MultiJoin(bool ordered = false) {
        const int count = Int(3, 8);
        std::vector<std::string> names;
        std::string from;
        for (int i = 1; i <= count; ++i) {
            const std::string table = Chance(50) ? "p" : "q";
            names.push_back("x" + std::to_string(i));
            from += (i > 1 ? ", " : "") + table + " " + names.back();
            if (table == "q") qSources_.push_back(names.back());
        }
        auto source = [&](int lo, int hi) { return names[static_cast<size_t>(Int(lo, hi))]; };
        std::vector<std::string> terms;
        for (int i = 1; i < count; ++i) {
            const std::string column = Chance(60) ? ".k" : ".m";
            terms.push_back(names[static_cast<size_t>(i)] + column + " = " + source(0, i - 1) + column);
        }
        if (Chance(60)) {
            const int a = Int(0, count - 2);
            const int b = Int(a + 1, count - 1);
            terms.push_back(names[static_cast<size_t>(b)] + Pick<std::string>({".m >= ", ".k = ", ".m < "}) +
                            names[static_cast<size_t>(a)] + Pick<std::string>({".m", ".k"}));
        }
        for (int n = Int(0, 2); n > 0; --n)
            terms.push_back(source(0, count - 1) + Pick<std::string>({".m < ", ".k <> ", ".m >= "}) +
                            std::to_string(Int(1, 5)));
        std::shuffle(terms.begin(), terms.end(), random_);
        std::string where;
        for (const std::string& t : terms) where += (where.empty() ? " WHERE " : " AND ") + t;
        std::string list;
        std::string grouping;
        if (Chance(25)) {
            list = "x1.k, COUNT(*), SUM(" + source(0, count - 1) + ".m)";
            grouping = " GROUP BY x1.k";
        } else {
            for (int n = Int(1, 4); n > 0; --n) list += (list.empty() ? "" : ", ") + source(0, count - 1) + ".m";
            if (!qSources_.empty()) list += ", " + Pick(qSources_) + ".s";
        }
        qSources_.clear();
        Query q;
        q.ours = "SELECT " + list + " FROM " + from + where + grouping;
        if (ordered) {
            q.ours += " ORDER BY 1";
            q.orderedColumns = 1;
        }
        q.theirs = q.ours;
        return q;
    }

    // Small tables for the joins of many sources: p(k, m) and q(k, m, s),
    // keys 1 to 4 (never NULL: the dialects differ on NULL = NULL).
    template <typename Sink>
    void FillJoinTables(Sink&& ours, Oracle& theirs) {
        theirs.Exec("DROP TABLE IF EXISTS p; DROP TABLE IF EXISTS q;"
                    "CREATE TABLE p(k INTEGER, m INTEGER); CREATE TABLE q(k INTEGER, m INTEGER, s TEXT);");
        std::string inserts = "BEGIN;";
        for (int n = Int(0, 8); n > 0; --n) {
            const int k = Int(1, 4);
            const int m = Int(1, 5);
            ours("p", {k, m});
            inserts += "INSERT INTO p VALUES(" + std::to_string(k) + "," + std::to_string(m) + ");";
        }
        for (int n = Int(0, 6); n > 0; --n) {
            const int k = Int(1, 4);
            const int m = Int(1, 5);
            const RowValue s = Chance(20) ? RowValue::Null() : RowValue(Word());
            ours("q", {k, m, s});
            inserts += "INSERT INTO q VALUES(" + std::to_string(k) + "," + std::to_string(m) + "," +
                       (s.isNull ? std::string("NULL") : "'" + s.text + "'") + ");";
        }
        theirs.Exec(inserts + "COMMIT;");
    }

    // Random rows for both sides: a(k, g, v, f, s) and b(k, w, t); each row
    // goes to ours(table, cells).
    template <typename Sink>
    void FillTables(Sink&& ours, Oracle& theirs) {
        theirs.Exec("DROP TABLE IF EXISTS a; DROP TABLE IF EXISTS b;"
                    "CREATE TABLE a(k INTEGER, g INTEGER, v INTEGER, f REAL, s TEXT);"
                    "CREATE TABLE b(k INTEGER, w INTEGER, t TEXT);");
        auto text = [](const RowValue& c, bool quoted) {
            if (c.isNull) return std::string("NULL");
            if (quoted) return "'" + c.text + "'";
            return Oracle::Real(c.number);
        };
        std::string inserts = "BEGIN;";
        for (int n = Int(0, 40); n > 0; --n) {
            std::vector<RowValue> row = {Int(1, 8), Chance(10) ? RowValue::Null() : RowValue(Int(0, 3)),
                                     Chance(15) ? RowValue::Null() : RowValue(Int(-50, 50)),
                                     Chance(15) ? RowValue::Null() : RowValue(Int(-20, 20) * 0.5),
                                     Chance(15) ? RowValue::Null() : RowValue(Word())};
            ours("a", row);
            inserts += "INSERT INTO a VALUES(" + text(row[0], false) + "," + text(row[1], false) + "," +
                       text(row[2], false) + "," + text(row[3], false) + "," + text(row[4], true) + ");";
        }
        for (int n = Int(0, 15); n > 0; --n) {
            std::vector<RowValue> row = {Int(1, 8), Chance(15) ? RowValue::Null() : RowValue(Int(-20, 20)),
                                     Chance(15) ? RowValue::Null() : RowValue(Word())};
            ours("b", row);
            inserts += "INSERT INTO b VALUES(" + text(row[0], false) + "," + text(row[1], false) + "," +
                       text(row[2], true) + ");";
        }
        theirs.Exec(inserts + "COMMIT;");
    }

private:
    std::mt19937 random_;
    std::vector<std::string> qSources_;
};

std::vector<std::string> Prefixes(const std::vector<std::string>& rows, int columns) {
    std::vector<std::string> prefixes;
    for (const std::string& row : rows) {
        size_t at = 0;
        for (int i = 0; i < columns && at != std::string::npos; ++i) at = row.find('|', at + (i ? 1 : 0));
        prefixes.push_back(at == std::string::npos ? row : row.substr(0, at));
    }
    return prefixes;
}

// Runs `rounds` rounds of fresh tables (fill) and random queries (run).
Query NextQuery(Generator& generator) { return generator.Next(); }

// With `refusalsAllowed`, a statement whose shape the planner refuses by
// design (a table that two join conditions target) is counted, not
// compared; answers that count.
template <typename Fill, typename RunQuery, typename MakeQuery = Query (*)(Generator&)>
int Compare(uint32_t seed, int rounds, int queriesPerRound, Fill&& fill, RunQuery&& run,
            MakeQuery&& make = &NextQuery, bool refusalsAllowed = false) {
    Oracle oracle;
    Generator generator(seed);
    int compared = 0;
    int refused = 0;
    int failures = 0;
    for (int round = 0; round < rounds && failures < 10; ++round) {
        fill(generator, oracle);
        for (int n = 0; n < queriesPerRound && failures < 10; ++n) {
            const Query q = make(generator);
            std::vector<std::string> ours;
            const RaisedError e = Raised([&] { ours = run(q.ours); });
            if (refusalsAllowed && e.message.find("is target of multiple join conditions") != std::string::npos) {
                ++refused;
                ++compared;
                continue;
            }
            if (e.code != 0) {
                ADD_FAILURE() << q.ours << "\n  raised: " << e.message;
                ++failures;
                continue;
            }
            std::vector<std::string> theirs = oracle.Rows(q.theirs);
            if (q.orderedColumns > 0 && Prefixes(ours, q.orderedColumns) != Prefixes(theirs, q.orderedColumns)) {
                ADD_FAILURE() << q.ours << "\n  order differs";
                ++failures;
            }
            std::sort(ours.begin(), ours.end());
            std::sort(theirs.begin(), theirs.end());
            if (ours != theirs) {
                ADD_FAILURE() << q.ours << "\n  ours:   " << ::testing::PrintToString(ours)
                              << "\n  sqlite: " << ::testing::PrintToString(theirs);
                ++failures;
            }
            ++compared;
        }
    }
    EXPECT_EQ(compared, rounds * queriesPerRound);
    return refused;
}

class SqlDifferential : public ExecFixture {};

// Over tables held as record lists: the scan, aggregation, grouping,
// ordering and union machinery.
TEST_F(SqlDifferential, RandomSelectsAgreeWithSqlite) {
    Compare(
        20261215, kRounds, kQueriesPerRound,
        [&](Generator& generator, Oracle& oracle) {
            backend_->AddTable("a", {{"k", kFieldTypeInteger}, {"g", kFieldTypeSmallInt}, {"v", kFieldTypeInteger},
                                     {"f", kFieldTypeFloat}, {"s", kFieldTypeString, 8}});
            backend_->AddTable("b", {{"k", kFieldTypeInteger}, {"w", kFieldTypeInteger}, {"t", kFieldTypeString, 8}});
            generator.FillTables([&](const char* table, const std::vector<RowValue>& row) { backend_->AddRow(table, row); },
                                 oracle);
        },
        [&](const std::string& sql) { return Run(sql); });
}

// Over real tables made and filled by this engine's own CREATE TABLE and
// INSERT: source cursors, WHERE placement and the nested loops as well.
class SqlDifferentialOnTables : public CursorSqlFixture {
protected:
    // The rows of a statement's result cursor; with `live` the statement
    // asks for a live result and must get one.
    std::vector<std::string> Statement(const std::string& sql, bool live = false) {
        auto s = std::make_unique<TQueryStatement>(*database_, runner_.get());
        s->RequestLive = live;
        s->Prepare(sql);
        TDataCursor* cursor = nullptr;
        s->Execute(cursor, false);
        if (live) {
            EXPECT_TRUE(s->Live) << sql;
        }
        return CursorRows(cursor);
    }
    void FillTables(Generator& generator, Oracle& oracle) {
        auto literal = [](const RowValue& c) {
            if (c.isNull) return std::string("NULL");
            if (!c.text.empty()) return "'" + c.text + "'";
            return Oracle::Real(c.number);
        };
        Statement("DROP TABLE IF EXISTS a");
        Statement("DROP TABLE IF EXISTS b");
        Statement("CREATE TABLE a (k INTEGER, g SMALLINT, v INTEGER, f FLOAT, s CHAR(8))");
        Statement("CREATE TABLE b (k INTEGER, w INTEGER, t CHAR(8))");
        generator.FillTables(
            [&](const char* table, const std::vector<RowValue>& row) {
                std::string values;
                for (const RowValue& c : row) values += (values.empty() ? "" : ", ") + literal(c);
                Statement(std::string("INSERT INTO ") + table + " VALUES (" + values + ")");
            },
            oracle);
    }
    void FillJoinTables(Generator& generator, Oracle& oracle) {
        Statement("DROP TABLE IF EXISTS p");
        Statement("DROP TABLE IF EXISTS q");
        Statement("CREATE TABLE p (k INTEGER, m INTEGER)");
        Statement("CREATE TABLE q (k INTEGER, m INTEGER, s CHAR(8))");
        generator.FillJoinTables(
            [&](const char* table, const std::vector<RowValue>& row) {
                std::string values;
                for (const RowValue& c : row) {
                    const std::string literal =
                        c.isNull ? "NULL" : (c.text.empty() ? Oracle::Real(c.number) : "'" + c.text + "'");
                    values += (values.empty() ? "" : ", ") + literal;
                }
                Statement(std::string("INSERT INTO ") + table + " VALUES (" + values + ")");
            },
            oracle);
    }
};

TEST_F(SqlDifferentialOnTables, RandomSelectsAgreeWithSqlite) {
    Compare(
        20261216, 10, 100, [&](Generator& generator, Oracle& oracle) { FillTables(generator, oracle); },
        [&](const std::string& sql) { return Statement(sql); });
}

// Joins of up to eight sources with links across them: planning reorders
// the sources, and every statement is freed after its query (the sanitizer
// build checks that nothing is read from a freed table).
TEST_F(SqlDifferentialOnTables, JoinsOfManySourcesAgreeWithSqlite) {
    constexpr int kJoinRounds = 6;
    constexpr int kJoinQueries = 50;
    const int refused = Compare(
        20261218, kJoinRounds, kJoinQueries,
        [&](Generator& generator, Oracle& oracle) { FillJoinTables(generator, oracle); },
        [&](const std::string& sql) { return Statement(sql); },
        [](Generator& generator) { return generator.MultiJoin(); }, true);
    // About a quarter are shapes the planner refuses; they stay a minority.
    EXPECT_LT(refused, kJoinRounds * kJoinQueries / 2);
}

// The same over indexes on linked columns (q.k, p.m): links to them read
// their targets by key, the others filter; ordered by the first column.
TEST_F(SqlDifferentialOnTables, JoinsOverIndexedLinksAgreeWithSqlite) {
    constexpr int kJoinRounds = 4;
    constexpr int kJoinQueries = 50;
    const int refused = Compare(
        20261219, kJoinRounds, kJoinQueries,
        [&](Generator& generator, Oracle& oracle) {
            FillJoinTables(generator, oracle);
            Statement("CREATE INDEX qk ON q (k)");
            Statement("CREATE INDEX pm ON p (m)");
        },
        [&](const std::string& sql) { return Statement(sql); },
        [](Generator& generator) { return generator.MultiJoin(true); }, true);
    EXPECT_LT(refused, kJoinRounds * kJoinQueries / 2);
}

// Live results: the source cursor computes the calculated columns of each
// record it reads.
TEST_F(SqlDifferentialOnTables, LiveCalculatedSelectsAgreeWithSqlite) {
    Compare(
        20261217, 5, 100, [&](Generator& generator, Oracle& oracle) { FillTables(generator, oracle); },
        [&](const std::string& sql) { return Statement(sql, true); },
        [](Generator& generator) { return generator.LiveCalculated(); });
}

}  // namespace
}  // namespace kelpar::sqltest
