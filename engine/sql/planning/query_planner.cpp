#include "engine/sql/planning/query_planner.h"

#include <algorithm>

#include "engine/library/base/utils.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

namespace {

constexpr const char* kWhereClause = "WHERE";

bool IsComparison(const TExpToken* n) {
    return n && n->TokenClass == TExpTokenClass::Binary && n->Operator >= TExpOperator::Equal &&
           n->Operator <= TExpOperator::LessEqual;
}

bool IsAndOr(const TExpToken* n) {
    return n && n->TokenClass == TExpTokenClass::Binary &&
           (n->Operator == TExpOperator::And || n->Operator == TExpOperator::Or);
}

bool IsNot(const TExpToken* n) {
    return n && n->TokenClass == TExpTokenClass::Unary && n->Operator == TExpOperator::Not;
}

bool IsColumnComparison(const TExpToken* n) {
    return IsComparison(n) && ExpressionHasColumn(n->Left) && ExpressionHasColumn(n->Right);
}

TExpOperator Mirrored(TExpOperator op) {
    switch (op) {
        case TExpOperator::Greater: return TExpOperator::Less;
        case TExpOperator::Less: return TExpOperator::Greater;
        case TExpOperator::GreaterEqual: return TExpOperator::LessEqual;
        case TExpOperator::LessEqual: return TExpOperator::GreaterEqual;
        default: return op;
    }
}

void TurnRound(TExpToken* comparison) {
    std::swap(comparison->Left, comparison->Right);
    comparison->Operator = Mirrored(comparison->Operator);
}

// old AND term, joined with the operator that connected the term where it
// was written (its parent), else AND.
TExpToken* Combine(TExpToken* old, TExpToken* term) {
    if (!old) {
        term->Parent = nullptr;
        return term;
    }
    TExpToken* node = AllocToken();
    const TExpToken* parent = term->Parent;
    const bool fromParent = IsAndOr(parent);
    node->TokenClass = TExpTokenClass::Binary;
    node->Operator = fromParent ? parent->Operator : TExpOperator::And;
    node->Text = fromParent ? parent->Text : "AND";
    node->DataType = kFieldTypeBoolean;
    node->Left = old;
    node->Right = term;
    old->Parent = node;
    term->Parent = node;
    return node;
}

}  // namespace

bool IsOuterOnTerm(const TExpToken* term) {
    return term && (term->OnClauseMark == kJoinLeftOuter || term->OnClauseMark == 3);
}

namespace {

// Whether the conjuncts under the AND nodes that join clauses together are
// outer-join ON terms: none (0), all (1) or some of each (kMixedClauses).
constexpr int kMixedClauses = 2;

int OuterOnClass(const TExpToken* node) {
    int found = -1;
    std::vector<const TExpToken*> pending{node};
    while (!pending.empty()) {
        const TExpToken* n = pending.back();
        pending.pop_back();
        if (!n) continue;
        if (IsAndOr(n) && n->Operator == TExpOperator::And && !IsOuterOnTerm(n)) {
            pending.push_back(n->Left);
            pending.push_back(n->Right);
            continue;
        }
        const int own = IsOuterOnTerm(n) ? 1 : 0;
        if (found >= 0 && found != own) return kMixedClauses;
        found = own;
    }
    return found < 0 ? 0 : found;
}

bool IsNullComparison(const TExpToken* n) {
    if (n->TokenClass == TExpTokenClass::Unary &&
        (n->Operator == TExpOperator::IsNull || n->Operator == TExpOperator::IsNotNull))
        return true;
    return n->TokenClass == TExpTokenClass::Binary &&
           (n->Operator == TExpOperator::Equal || n->Operator == TExpOperator::NotEqual) && n->Right &&
           n->Right->TokenClass == TExpTokenClass::Constant && n->Right->IsNull;
}

// The walks below recurse per AND, OR and NOT level; a condition nested
// deeper than this is refused before it can exhaust the stack.
constexpr int kMaxConditionDepth = 2000;

class DepthGuard {
public:
    explicit DepthGuard(int& depth) : depth_(depth) {
        if (++depth_ > kMaxConditionDepth) {
            --depth_;
            RaiseSqlError("WHERE or JOIN clause is nested too deeply");
        }
    }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& depth_;
};

thread_local int nullRemovalDepth = 0;

bool HoldsNullComparison(const TExpToken* n) {
    if (!n) return false;
    if (IsNullComparison(n)) return true;
    if (IsAndOr(n)) return HoldsNullComparison(n->Left) || HoldsNullComparison(n->Right);
    if (IsNot(n)) return HoldsNullComparison(n->Left);
    return false;
}

}  // namespace

void AddJoin(TSourceTable& owner, uint8_t kind, TExpToken* condition, TSourceTable* target) {
    for (auto& link : owner.Joins) {
        if (link->Target != target || (link->Kind != kind && link->Kind != kJoinCross)) continue;
        if (!condition) return;
        if (link->Kind == kJoinCross) {
            link->Kind = kind;
            condition->Parent = nullptr;
            link->Condition.reset(condition);
        } else {
            TExpToken* old = link->Condition.release();
            link->Condition.reset(Combine(old, condition));
        }
        return;
    }
    auto link = std::make_unique<TTableJoin>(&owner);
    link->Kind = kind;
    link->Target = target;
    if (condition) condition->Parent = nullptr;
    link->Condition.reset(condition);
    owner.Joins.push_back(std::move(link));
}

void MirrorCondition(TExpToken* node) {
    std::vector<TExpToken*> pending;
    if (node) pending.push_back(node);
    while (!pending.empty()) {
        TExpToken* n = pending.back();
        pending.pop_back();
        if (IsComparison(n)) {
            TurnRound(n);
        } else if (n->TokenClass == TExpTokenClass::Unary || n->TokenClass == TExpTokenClass::Binary) {
            if (n->Left) pending.push_back(n->Left);
            if (n->TokenClass == TExpTokenClass::Binary && n->Right) pending.push_back(n->Right);
        }
    }
}

TExpToken* RemoveNullComparisons(TExpToken* term) {
    if (!term) return nullptr;
    std::unique_ptr<DepthGuard> guard;
    try {
        guard = std::make_unique<DepthGuard>(nullRemovalDepth);
    } catch (...) {
        FreeExpression(term);
        throw;
    }
    if (IsNullComparison(term)) {
        FreeExpression(term);
        return nullptr;
    }
    if (term->TokenClass == TExpTokenClass::Binary && term->Operator == TExpOperator::And) {
        TExpToken* left = RemoveNullComparisons(term->Left);
        TExpToken* right = RemoveNullComparisons(term->Right);
        term->Left = left;
        term->Right = right;
        if (left && right) return term;
        term->Left = term->Right = nullptr;
        ReleaseToken(term);
        TExpToken* kept = left ? left : right;
        if (kept) kept->Parent = nullptr;
        return kept;
    }
    // Under OR or NOT a NULL test cannot be dropped without narrowing the
    // term: the whole term is left to the row condition.
    if (HoldsNullComparison(term)) {
        FreeExpression(term);
        return nullptr;
    }
    return term;
}

// ---- decisions --------------------------------------------------------------

bool TQueryPlanner::AllColumnsAggregate() const {
    if (query_.ResultFields.empty()) return false;
    return std::all_of(query_.ResultFields.begin(), query_.ResultFields.end(),
                       [](const auto& c) { return c->AggregateKind != TAggregateKind::None; });
}

bool TQueryPlanner::IsCountStarOnly() const {
    return query_.SourceTables.size() == 1 && query_.ResultFields.size() == 1 &&
           query_.ResultFields[0]->CountAllRows;
}

bool TQueryPlanner::IsDataChange() const {
    return query_.StatementKind == TStatementKind::Update || query_.StatementKind == TStatementKind::Delete;
}

void TQueryPlanner::ChooseOrderIndex() {
    OrderIndexFound = false;
    OrderCalculated = false;
    query_.OrderIndex = kNoOrderIndex;
    TIndexDesc order;
    order.CaseInsensitive = query_.OrderNoCase ? 1 : 0;
    const auto& items = query_.OrderByFields;
    // An index has at most 16 key fields: a longer ORDER BY is sorted.
    const bool tooMany = items.size() > kMaxOrderKeyFields;
    order.KeyFieldCount = static_cast<uint8_t>(std::min(items.size(), kMaxOrderKeyFields));
    TSourceTable* first = query_.SourceTables.empty() ? nullptr : query_.SourceTables[0].get();
    bool allDescending = !items.empty();
    for (size_t i = 0; i < items.size(); ++i) {
        const TOrderByField& item = *items[i];
        const TResultField* column = nullptr;
        if (item.ColumnNumber != 0) {
            if (item.ColumnNumber < 1 || static_cast<size_t>(item.ColumnNumber) > query_.ResultFields.size())
                RaiseSqlError("Invalid column number '" + std::to_string(item.ColumnNumber) +
                              "' specified in ORDER BY clause");
            column = query_.ResultFields[static_cast<size_t>(item.ColumnNumber - 1)].get();
        } else {
            int16_t number = 0;
            column = binder_.FindResultColumn(true, item.ColumnName, number, item.TableName);
            if (!column)
                RaiseSqlError("Invalid column name '" + item.ColumnName + "' or table correlation name '" +
                              item.TableName + "' specified in ORDER BY clause");
        }
        if (column->IsExpression) {
            OrderCalculated = true;
            break;
        }
        allDescending = allDescending && item.Descending;
        if (i < kMaxOrderKeyFields && first) {
            order.KeyFields[i] = FindFieldNumber(catalogue_, *first, column->ColumnName);
            order.FieldDescending[i] = item.Descending ? 1 : 0;
        }
    }
    if (!OrderCalculated) order.Descending = allDescending ? 1 : 0;
    if (!query_.HasOrderBy || items.empty() || tooMany || query_.Distinct || IsMultiTable() ||
        query_.HasGroupBy || ImplicitGroup || query_.HavingGiven || OrderCalculated || !query_.TableName.empty() ||
        !first)
        return;
    const std::vector<TIndexDesc> indexes = catalogue_.Indexes(*first);
    for (size_t slot = 0; slot < indexes.size() && slot < kNoOrderIndex; ++slot) {
        if (IndexMatchesOrder(*first, order, indexes[slot])) {
            OrderIndexFound = true;
            query_.OrderIndex = static_cast<uint8_t>(slot);
            return;
        }
    }
}

bool TQueryPlanner::IndexMatchesOrder(TSourceTable& table, const TIndexDesc& order, const TIndexDesc& index) {
    bool strings = false;
    for (size_t j = 0; j < kMaxOrderKeyFields && order.KeyFields[j] != 0; ++j) {
        const TFieldDesc* field = FieldOf(catalogue_, table, order.KeyFields[j]);
        if (field && field->FieldType == kFieldTypeString) strings = true;
    }
    if (order.Descending != index.Descending) return false;
    if (strings && order.CaseInsensitive != index.CaseInsensitive) return false;
    if (order.KeyFields[0] == 0) return false;
    for (size_t j = 0; j < kMaxOrderKeyFields && order.KeyFields[j] != 0; ++j) {
        if (index.KeyFields[j] != order.KeyFields[j] || index.FieldDescending[j] != order.FieldDescending[j])
            return false;
    }
    return true;
}

bool TQueryPlanner::IsLive(bool onlyQueryOfStatement) const {
    if (!query_.RequestLive || !query_.TableName.empty() || query_.Distinct) return false;
    if (query_.SourceTables.size() != 1 || query_.HasJoins) return false;
    if (query_.HasGroupBy || ImplicitGroup || query_.HavingGiven) return false;
    if (query_.HasOrderBy && !OrderIndexFound) return false;
    if (binder_.BlobExpression) return false;
    // The cursor computes a column from the table fields of its record, where
    // a BLOB column is only a reference: such a column is computed by the scan.
    if (std::any_of(query_.ResultFields.begin(), query_.ResultFields.end(),
                    [](const auto& c) { return c->IsExpression && ReadsBlobColumn(c->Expression.get()); }))
        return false;
    const bool master = query_.Statement->MasterQuery == &query_;
    if (master && !onlyQueryOfStatement) return false;
    if (query_.IsSubSelect &&
        std::any_of(query_.ResultFields.begin(), query_.ResultFields.end(),
                    [](const auto& c) { return c->IsExpression; }))
        return false;
    return true;
}

bool TQueryPlanner::ReadsBlobColumn(const TExpToken* node) {
    if (node == nullptr) return false;
    if (node->TokenClass == TExpTokenClass::Column && node->DataType == kFieldTypeBlob) return true;
    return ReadsBlobColumn(node->Left) || ReadsBlobColumn(node->Right) || ReadsBlobColumn(node->Third);
}

std::vector<TFieldDesc> TQueryPlanner::BuildLiveFieldMap() {
    std::vector<TFieldDesc> fields;
    for (const auto& column : query_.ResultFields) {
        const TResultField& f = *column;
        TFieldDesc desc;
        const TFieldDesc* source = (!f.IsExpression && f.Source) ? FieldOf(catalogue_, *f.Source, f.FieldNumber)
                                                                 : nullptr;
        if (source) {
            desc = *source;
            desc.SourceName = (f.Source->TableName + "." + f.ColumnName).substr(0, kFieldSourceNameLength);
            desc.BaseField = source->FieldNo;
        } else {
            desc.FieldType = f.DataType;
            // A computed value is no record identifier: an auto-increment
            // subtype would write it into the record header.
            desc.SubType = f.DataType == kFieldTypeInteger && f.SubType == kSubTypeAutoInc ? 0 : f.SubType;
            if (f.DataType == kFieldTypeString) desc.Size = static_cast<uint8_t>(f.DataSize > 0 ? f.DataSize - 1 : 0);
            if (f.DataType == kFieldTypeBytes || f.DataType == kFieldTypeVarBytes) desc.Size = f.DataSize;
            if (f.DataType == kFieldTypeBCD) desc.Scale = f.Scale;
            desc.Computed = 1;
            // An index into LiveExpressions, which the cursor is given with
            // the descriptors: a descriptor never holds an address.
            desc.Expression = f.ResultNumber;
        }
        desc.FieldNo = f.ResultNumber;
        desc.FieldName = f.Alias.substr(0, kFieldNameLength);
        fields.push_back(std::move(desc));
    }
    return fields;
}

std::vector<const TExpToken*> TQueryPlanner::LiveExpressions() const {
    std::vector<const TExpToken*> trees(query_.ResultFields.size(), nullptr);
    for (const auto& column : query_.ResultFields) {
        const TResultField& f = *column;
        if (!f.IsExpression || f.ResultNumber < 1 || static_cast<size_t>(f.ResultNumber) > trees.size()) continue;
        trees[static_cast<size_t>(f.ResultNumber - 1)] = f.Expression.get();
    }
    return trees;
}

// ---- whole plans --------------------------------------------------------------

void TQueryPlanner::PlanSelect(bool onlyQueryOfStatement) {
    if (!query_.HasGroupBy && AllColumnsAggregate()) ImplicitGroup = true;
    if (!query_.HasGroupBy) CountStarFastPath = IsCountStarOnly();
    if (query_.RequestLive) ChooseOrderIndex();
    MarkOnClauseKinds();
    if (IsLive(onlyQueryOfStatement)) {
        query_.Live = true;
        query_.OwnCursor = true;
        if (query_.HasConditions) ExtractJoins();
        SortByPosition();
        query_.TargetTable = query_.SourceTables.empty() ? nullptr : query_.SourceTables[0].get();
        return;
    }
    query_.Live = false;
    LinkSequentialTables();
    if (query_.HasConditions) ExtractJoins();
    SortByPosition();
    query_.TargetTable = query_.SourceTables.empty() ? nullptr : query_.SourceTables[0].get();
    PruneLinks();
    BreakJoinCycles();
}

void TQueryPlanner::PlanDataChange() {
    MarkOnClauseKinds();
    LinkSequentialTables();
    if (query_.HasConditions) ExtractJoins();
    SortByPosition();
    CheckTargetFirst();
    query_.TargetTable = query_.SourceTables.empty() ? nullptr : query_.SourceTables[0].get();
    PruneLinks();
    BreakJoinCycles();
}

// The rows UPDATE and DELETE change are those of the first source: a plan
// that put another table first would change the wrong table.
void TQueryPlanner::CheckTargetFirst() const {
    if (!IsDataChange() || query_.SourceTables.empty()) return;
    if (query_.SourceTables[0]->DeclarationNumber != 1)
        RaiseSqlError("The join conditions would move the target table of the " +
                      std::string(query_.StatementKind == TStatementKind::Update ? "UPDATE" : "DELETE") +
                      " statement from the first place in the join order");
}

// ---- join extraction ----------------------------------------------------------

void TQueryPlanner::MarkOnClauseKinds() {
    onClauseTables_.clear();
    struct Item {
        TExpToken* node;
        bool inside;
    };
    std::vector<Item> pending;
    if (query_.WhereCondition) pending.push_back({query_.WhereCondition.get(), false});
    while (!pending.empty()) {
        auto [node, inside] = pending.back();
        pending.pop_back();
        if (!inside && node->OnClauseMark != 0) {
            // An ON clause's root: its kind is that of its join comparisons.
            uint8_t kind = 1;
            // The tables its join comparisons join: a term of one of them
            // belongs to the link between them, whatever other links the
            // table has.
            std::vector<TSourceTable*> joined;
            std::vector<TExpToken*> scan{node};
            while (!scan.empty()) {
                TExpToken* n = scan.back();
                scan.pop_back();
                if (n->OnClauseMark == 0) continue;
                if (n->JoinMark != 0) {
                    kind = n->JoinMark;
                    std::string name;
                    for (TExpToken* side : {n->Left, n->Right}) {
                        if (!side || GetSingleTableName(name, side)) continue;
                        TSourceTable* table = binder_.FindSourceTableByAlias(name);
                        if (table && std::find(joined.begin(), joined.end(), table) == joined.end())
                            joined.push_back(table);
                    }
                }
                if (n->Left) scan.push_back(n->Left);
                if (IsAndOr(n) && n->Right) scan.push_back(n->Right);
            }
            scan.push_back(node);
            while (!scan.empty()) {
                TExpToken* n = scan.back();
                scan.pop_back();
                if (n->OnClauseMark == 0) continue;
                n->OnClauseMark = kind;
                onClauseTables_[n] = joined;
                if (n->Left) scan.push_back(n->Left);
                if (IsAndOr(n) && n->Right) scan.push_back(n->Right);
            }
            continue;
        }
        if (IsAndOr(node)) {
            if (node->Left) pending.push_back({node->Left, false});
            if (node->Right) pending.push_back({node->Right, false});
        }
    }
}

bool TQueryPlanner::GetSingleTableName(std::string& name, TExpToken* node) {
    name.clear();
    if (!node) return false;
    // Every operand counts, of functions (IF, SUBSTRING) and predicates
    // (BETWEEN, IN lists) alike: judging by the first one would take
    // "b.y BETWEEN a.lo AND a.hi" for a term of b alone.
    bool several = false;
    std::vector<TExpToken*> pending{node};
    while (!pending.empty()) {
        TExpToken* n = pending.back();
        pending.pop_back();
        std::string own;
        bool named = false;
        if (n->TokenClass == TExpTokenClass::Column) {
            int16_t number = 0;
            TSourceTable* source = binder_.FindSourceTable(n->TableName, n->ColumnName, number);
            if (source && number != 0) {
                n->TableName = source->CorrelationName;
                n->FieldNo = number;
                n->SourceTable = source;
            }
            own = n->TableName;
            named = true;
        }
        if (named && !own.empty()) {
            if (name.empty()) name = own;
            else if (name != own) several = true;
        }
        if (n->TokenClass == TExpTokenClass::SubSelect) continue;
        if (n->Left) pending.push_back(n->Left);
        if (n->Right) pending.push_back(n->Right);
        if (n->Third) pending.push_back(n->Third);
    }
    return several;
}

bool TQueryPlanner::HasJoinComparison(TExpToken* node) {
    std::vector<TExpToken*> pending;
    if (node) pending.push_back(node);
    std::string name;
    while (!pending.empty()) {
        TExpToken* n = pending.back();
        pending.pop_back();
        if (IsNot(n)) {
            pending.push_back(n->Left);
        } else if (IsAndOr(n)) {
            pending.push_back(n->Left);
            pending.push_back(n->Right);
        } else if (IsColumnComparison(n) && GetSingleTableName(name, n)) {
            return true;
        }
    }
    return false;
}

bool TQueryPlanner::HasOuterJoinComparison(TExpToken* node) {
    std::vector<TExpToken*> pending;
    if (node) pending.push_back(node);
    std::string name;
    while (!pending.empty()) {
        TExpToken* n = pending.back();
        pending.pop_back();
        if (!n) continue;
        if (IsNot(n)) {
            pending.push_back(n->Left);
        } else if (IsAndOr(n)) {
            pending.push_back(n->Left);
            pending.push_back(n->Right);
        } else if (IsColumnComparison(n) && (n->JoinMark == 2 || n->JoinMark == 3) && GetSingleTableName(name, n)) {
            return true;
        }
    }
    return false;
}

TSourceTable* TQueryPlanner::TableNamed(const std::string& name, const char* clause) const {
    TSourceTable* table = binder_.FindSourceTableByAlias(name);
    if (!table)
        RaiseSqlError("Table correlation name '" + name + "' referenced in " + clause +
                      " clause is not defined in the FROM clause");
    return table;
}

void TQueryPlanner::ExtractJoins() {
    TExpToken* root = query_.WhereCondition.release();
    try {
        const bool taken = ExtractJoinTerms(root, nullptr);
        if (taken) root = nullptr;
        if (root) root->Parent = nullptr;
        query_.WhereCondition.reset(root);
    } catch (...) {
        query_.WhereCondition.reset(root);
        throw;
    }
    AttachOuterOwnerTerms();
}

void TQueryPlanner::Orient(TExpToken* node, TSourceTable*& q, TSourceTable*& r, uint8_t kind) {
    auto swap = [&] {
        TurnRound(node);
        std::swap(q, r);
    };
    auto hasLink = [](const TSourceTable* from, const TSourceTable* to) {
        return std::any_of(from->Joins.begin(), from->Joins.end(),
                           [&](const auto& l) { return l->Target == to && l->Kind != kJoinCross; });
    };
    TSourceTable* pinned = IsDataChange() && !query_.SourceTables.empty() ? query_.SourceTables[0].get() : nullptr;
    if (pinned && (q == pinned || r == pinned)) {
        // The target of UPDATE or DELETE owns its links: a link into it
        // would let the join order put another table first.
        if (r == pinned) {
            if (kind != kJoinInner)
                RaiseSqlError("The target table of an UPDATE or DELETE statement cannot be the inner table of an "
                              "outer join");
            swap();
        }
        if (r->Position <= q->Position) r->Position = static_cast<uint16_t>(q->Position + 1);
        return;
    }
    if (hasLink(q, r)) {
        if (r->Position <= q->Position) r->Position = static_cast<uint16_t>(q->Position + 1);
    } else if (hasLink(r, q)) {
        if (q->Position <= r->Position) q->Position = static_cast<uint16_t>(r->Position + 1);
        swap();
    } else if (r->Position < q->Position) {
        if (kind == kJoinInner && IsJoinTarget(nullptr, q)) r->Position = static_cast<uint16_t>(q->Position + 1);
        else swap();
    } else if (IsJoinTarget(nullptr, r) && kind == kJoinInner && !IsJoinTarget(nullptr, q)) {
        q->Position = static_cast<uint16_t>(r->Position + 1);
        swap();
    }
}

bool TQueryPlanner::ExtractJoinTerms(TExpToken*& node, TExpToken* parent) {
    TExpToken* n = node;
    if (!n) return false;
    const DepthGuard guard(depth_);
    n->Parent = parent;
    std::string name;
    const bool multi = IsMultiTable();

    if (n->TokenClass == TExpTokenClass::Binary && !IsAndOr(n)) {
        if (!(multi && IsColumnComparison(n))) {
            if (IsComparison(n) && !ExpressionHasColumn(n->Left) && ExpressionHasColumn(n->Right)) TurnRound(n);
            // A term over several tables that is no column comparison
            // ("a.x + b.y = 3") is evaluated on the joined row.
            if (multi && GetSingleTableName(name, n)) {
                node = nullptr;
                AddResidual(n);
                return true;
            }
            return false;
        }
        std::string left, right;
        if (GetSingleTableName(left, n->Left) || GetSingleTableName(right, n->Right))
            RaiseSqlError("The join condition cannot contain multiple table correlation names in either the left "
                          "or right operand in WHERE or JOIN clause");
        if (left == right) return false;
        TSourceTable* q = binder_.FindSourceTableByAlias(left);
        TSourceTable* r = binder_.FindSourceTableByAlias(right);
        if (!q || !r || q == r)
            RaiseSqlError("Internal join error attempting to validate table correlation names involved in join");
        uint8_t kind = n->JoinMark == 0 ? kJoinInner : (n->JoinMark == 3 ? kJoinLeftOuter : n->JoinMark);
        n->JoinMark = kind;
        Orient(n, q, r, kind);
        node = nullptr;
        AddJoin(*q, kind, n, r);
        return true;
    }

    const bool holdsOuter = multi && HasOuterJoinComparison(n);
    if (IsAndOr(n) || IsNot(n)) {
        // An outer-join comparison gives NULL rows for unmatched owners; under
        // OR or NOT it cannot be a link, and as a plain row test it would
        // drop those rows: refused rather than answered wrongly.
        if (holdsOuter && (n->Operator == TExpOperator::Or || IsNot(n)))
            RaiseSqlError("Unsupported outer join condition: OR or NOT over an outer join comparison in WHERE or "
                          "JOIN clause");
    }

    if (IsAndOr(n)) {
        const bool several = GetSingleTableName(name, n);
        if (holdsOuter || !several || !ExpressionIsDisjunction(n)) {
            const bool leftTaken = ExtractJoinTerms(n->Left, n);
            const bool rightTaken = ExtractJoinTerms(n->Right, n);
            if (leftTaken && rightTaken) {
                node = nullptr;
                ReleaseToken(n);
                return true;
            }
            if (leftTaken || rightTaken) {
                TExpToken* kept = leftTaken ? n->Right : n->Left;
                n->Left = n->Right = nullptr;
                kept->Parent = parent;
                node = kept;
                ReleaseToken(n);
            }
            return false;
        }
        node = nullptr;
        AddResidual(n);
        return true;
    }

    if (IsNot(n)) {
        // A negated join comparison is no join: "NOT (a.x = b.x)" keeps the
        // pairs that differ, so a term over several tables stays whole.
        if (multi && GetSingleTableName(name, n)) {
            node = nullptr;
            AddResidual(n);
            return true;
        }
        if (ExtractJoinTerms(n->Left, n)) {
            node = nullptr;
            ReleaseToken(n);
            return true;
        }
        return false;
    }

    // Predicates, functions such as IF, boolean columns and constants.
    if (multi && GetSingleTableName(name, n)) {
        node = nullptr;
        AddResidual(n);
        return true;
    }
    return false;
}

void TQueryPlanner::AttachOuterOwnerTerms() {
    if (!IsMultiTable() || !query_.WhereCondition) {
        onClauseTables_.clear();
        return;
    }
    // The conjuncts of WHERE: the ON clauses are ANDed into it.
    TExpToken* root = query_.WhereCondition.release();
    std::vector<TExpToken**> pending{&root};
    std::string name;
    try {
        while (!pending.empty()) {
            TExpToken** slot = pending.back();
            pending.pop_back();
            TExpToken* n = *slot;
            if (!n) continue;
            if (n->TokenClass == TExpTokenClass::Binary && n->Operator == TExpOperator::And) {
                pending.push_back(&n->Left);
                pending.push_back(&n->Right);
                continue;
            }
            if (n->OnClauseMark != 2 && n->OnClauseMark != 3) continue;
            if (GetSingleTableName(name, n)) continue;
            TSourceTable* table = binder_.FindSourceTableByAlias(name);
            if (!table) continue;
            auto clause = onClauseTables_.find(n);
            TTableJoin* link = nullptr;
            if (clause != onClauseTables_.end()) {
                // The outer link its own ON clause made, when the term's
                // table owns it; a term of the target stays its filter.
                const std::vector<TSourceTable*>& joined = clause->second;
                for (auto& l : table->Joins) {
                    if (l->Kind == kJoinLeftOuter && std::find(joined.begin(), joined.end(), l->Target) != joined.end()) {
                        link = l.get();
                        break;
                    }
                }
            } else if (!IsOuterJoinTarget(table)) {
                auto found = std::find_if(table->Joins.begin(), table->Joins.end(),
                                          [](const auto& l) { return l->Kind == kJoinLeftOuter; });
                if (found != table->Joins.end()) link = found->get();
            }
            if (!link) continue;
            *slot = nullptr;
            AddJoin(*table, kJoinLeftOuter, n, link->Target);
        }
    } catch (...) {
        query_.WhereCondition.reset(root);
        throw;
    }
    // Drop AND nodes left with one operand or none, operands first: an AND
    // whose two operands both went must take its own parent with it.
    std::vector<std::pair<TExpToken**, bool>> tidy{{&root, false}};
    while (!tidy.empty()) {
        auto [slot, operandsDone] = tidy.back();
        tidy.pop_back();
        TExpToken* n = *slot;
        if (!n || !(n->TokenClass == TExpTokenClass::Binary && n->Operator == TExpOperator::And)) continue;
        if (!operandsDone) {
            tidy.push_back({slot, true});
            tidy.push_back({&n->Left, false});
            tidy.push_back({&n->Right, false});
            continue;
        }
        if (n->Left && n->Right) continue;
        TExpToken* kept = n->Left ? n->Left : n->Right;
        TExpToken* parent = n->Parent;
        n->Left = n->Right = nullptr;
        ReleaseToken(n);
        *slot = kept;
        if (kept) kept->Parent = parent;
    }
    if (root) root->Parent = nullptr;
    query_.WhereCondition.reset(root);
    // Nodes may go back to the pool from here on: their addresses mean nothing.
    onClauseTables_.clear();
}

void TQueryPlanner::AddResidual(TExpToken* term) {
    TExpToken* old = query_.ResidualCondition.release();
    query_.ResidualCondition.reset(Combine(old, term));
    HasResidual = true;
}

void TQueryPlanner::AddRowCondition(TExpToken* term) {
    TExpToken* old = query_.RowCondition.release();
    query_.RowCondition.reset(Combine(old, term));
    HasRowCondition = true;
}

void TQueryPlanner::LinkSequentialTables() {
    auto& sources = query_.SourceTables;
    for (size_t i = 0; i + 1 < sources.size(); ++i) AddJoin(*sources[i], kJoinCross, nullptr, sources[i + 1].get());
}

void TQueryPlanner::SortByPosition() {
    auto& sources = query_.SourceTables;
    std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
        return CompareSourceTablesByPosition(a.get(), b.get()) < 0;
    });
    uint16_t position = 0;
    for (auto& s : sources) s->Position = ++position;
}

void TQueryPlanner::PruneLinks() {
    for (auto& source : query_.SourceTables) {
        auto& links = source->Joins;
        for (size_t i = links.size(); i-- > 0;) {
            TTableJoin* link = links[i].get();
            if (IsJoinTarget(link, link->Target)) {
                if (link->Kind != kJoinCross)
                    RaiseSqlError("Internal join error - table correlation name \"" + link->Target->CorrelationName +
                                  "\" is target of multiple join conditions in WHERE or JOIN clause");
                links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (link->Kind == kJoinCross && link->Target->Position == 1) {
                links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

// The nested loops start at the first source and follow the links, so the
// links must form a tree under it. Join terms can close a cycle ("a.x = b.x
// AND b.y = c.y AND c.z = a.z"): a link back to a table already reached
// would restart that table inside its own loop. Such an inner link's
// condition is tested on the joined rows instead; an outer one cannot be.
// A table the links no longer reach is crossed in from the first source.
void TQueryPlanner::BreakJoinCycles() {
    auto& sources = query_.SourceTables;
    if (sources.size() < 2) return;
    std::vector<TSourceTable*> reached{sources[0].get()};
    auto isReached = [&](const TSourceTable* t) { return std::find(reached.begin(), reached.end(), t) != reached.end(); };
    size_t next = 0;
    for (;;) {
        for (; next < reached.size(); ++next) {
            auto& links = reached[next]->Joins;
            for (size_t i = 0; i < links.size();) {
                TTableJoin* link = links[i].get();
                if (!isReached(link->Target)) {
                    reached.push_back(link->Target);
                    ++i;
                    continue;
                }
                if (link->Kind == kJoinLeftOuter)
                    RaiseSqlError("Unsupported outer join condition: the join conditions form a cycle in WHERE or "
                                  "JOIN clause");
                if (link->Condition) AddResidual(link->Condition.release());
                links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        auto lost = std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return !isReached(s.get()); });
        if (lost == sources.end()) return;
        AddJoin(*sources[0], kJoinCross, nullptr, lost->get());
        reached.push_back(lost->get());
    }
}

bool TQueryPlanner::IsJoinTarget(const TTableJoin* except, const TSourceTable* table) const {
    for (const auto& source : query_.SourceTables) {
        for (const auto& link : source->Joins) {
            if (link.get() != except && link->Kind != kJoinCross && link->Target == table) return true;
        }
    }
    return false;
}

bool TQueryPlanner::IsInnerJoinTarget(const TSourceTable* table) const { return FindInnerJoinOwner(table) != nullptr; }

bool TQueryPlanner::IsOuterJoinTarget(const TSourceTable* table) const {
    for (const auto& source : query_.SourceTables) {
        for (const auto& link : source->Joins) {
            if (link->Kind == kJoinLeftOuter && link->Target == table) return true;
        }
    }
    return false;
}

TSourceTable* TQueryPlanner::FindInnerJoinOwner(const TSourceTable* table) const {
    for (const auto& source : query_.SourceTables) {
        for (const auto& link : source->Joins) {
            if (link->Kind == kJoinInner && link->Target == table) return source.get();
        }
    }
    return nullptr;
}

// ---- placement ----------------------------------------------------------------

void TQueryPlanner::ResetPlacement() {
    query_.RowCondition.reset();
    HasRowCondition = false;
    firstPassLevels_.clear();
}

void TQueryPlanner::PlaceWhere(TFilterPlacement& placement, bool firstPass) {
    if (query_.WhereCondition) PlaceWhereTerm(placement, firstPass, query_.WhereCondition.get());
}

void TQueryPlanner::PlaceWhereTerm(TFilterPlacement& placement, bool firstPass, TExpToken* node) {
    const DepthGuard guard(depth_);
    std::string name;
    if (IsNot(node)) {
        if (!GetSingleTableName(name, node->Left) && !HasJoinComparison(node->Left)) {
            PlaceTerm(placement, firstPass, node, *TableNamed(name, kWhereClause));
        } else {
            PlaceWhereTerm(placement, firstPass, node->Left);
        }
        return;
    }
    if (IsAndOr(node)) {
        std::string left, right;
        const bool leftSeveral = GetSingleTableName(left, node->Left);
        const bool rightSeveral = GetSingleTableName(right, node->Right);
        // An ON term and a WHERE term on one table are placed apart: an
        // outer join's ON term narrows the target's matches, a WHERE term
        // tests the joined rows, and one placement cannot do both.
        const int leftClause = OuterOnClass(node->Left);
        const bool sameClause = leftClause != kMixedClauses && leftClause == OuterOnClass(node->Right);
        const bool same =
            !leftSeveral && !rightSeveral && left == right && sameClause && !HasJoinComparison(node);
        // An OR is never split: each half as a filter of its own would
        // require both.
        if (same || (node->Operator == TExpOperator::Or && !GetSingleTableName(name, node))) {
            if (!same) left = name;
            PlaceTerm(placement, firstPass, node, *TableNamed(left, kWhereClause));
            return;
        }
        PlaceWhereTerm(placement, firstPass, node->Left);
        PlaceWhereTerm(placement, firstPass, node->Right);
        return;
    }
    if (IsComparison(node)) {
        std::string left, right;
        const bool leftColumn = ExpressionHasColumn(node->Left);
        const bool rightColumn = ExpressionHasColumn(node->Right);
        const bool leftSeveral = GetSingleTableName(left, node->Left);
        const bool rightSeveral = GetSingleTableName(right, node->Right);
        if (leftColumn && rightColumn) {
            if (leftSeveral || rightSeveral || left != right) RaiseSqlError("Internal table filter error");
            name = left;
        } else if (leftColumn || rightColumn) {
            if (leftColumn ? leftSeveral : rightSeveral) RaiseSqlError("Internal table filter error");
            name = leftColumn ? left : right;
        }
        PlaceTerm(placement, firstPass, node, *TableNamed(name, kWhereClause));
        return;
    }
    // Predicates and bare boolean terms (a boolean column, TRUE or FALSE,
    // an IF): a term left unplaced would filter nothing.
    if (GetSingleTableName(name, node)) RaiseSqlError("Internal table filter error");
    PlaceTerm(placement, firstPass, node, *TableNamed(name, kWhereClause));
}

void TQueryPlanner::PlaceTerm(TFilterPlacement& placement, bool firstPass, TExpToken* term, TSourceTable& table) {
    // Only an outer join's ON terms narrow a join's matches; an inner
    // join's ON terms select rows exactly as WHERE terms do.
    const bool onClause = IsOuterOnTerm(term);
    const bool twoPasses = !query_.Live;
    // Terms that skip the optimiser are placed once, in the first pass when
    // there are two.
    if ((query_.Live || CountStarFastPath || onClause) && twoPasses && !firstPass) return;
    OwnedTree copy(CloneExpression(term));
    if (!query_.Live && !CountStarFastPath && !onClause) {
        // The second pass places by the level the first pass found: asked
        // again, the optimiser walks the index once more, and a level that
        // changed in between (another process changed the table) would drop
        // the term from both passes or place it in both.
        const auto key = std::make_pair(static_cast<const TExpToken*>(term), static_cast<const TSourceTable*>(&table));
        const auto known = firstPassLevels_.find(key);
        const uint8_t level = !firstPass && known != firstPassLevels_.end()
                                  ? known->second
                                  : placement.OptimizeLevel(table, copy.get());
        if (firstPass) firstPassLevels_[key] = level;
        if (level == kOptimizeNone) {
            if (firstPass) return;
            if (!IsMultiTable() || IsInnerJoinTarget(&table)) {
                AddRowCondition(copy.release());
                return;
            }
        } else if (!firstPass) {
            return;
        }
    }
    // An ON term of an outer join only narrows the target rows that match:
    // tested per row it would drop the owner rows it leaves unmatched.
    if (IsMultiTable() && IsOuterJoinTarget(&table) && !onClause) {
        AddRowCondition(CloneExpression(copy.get()));
        copy.reset(RemoveNullComparisons(copy.release()));
        if (!copy) return;
    }
    placement.AddFilter(table, std::move(copy));
}

// ---- join reordering ----------------------------------------------------------
//
// Which table goes outer: the main table (the first written) unless an inner
// join target, reached from it by inner links alone, shows fewer records
// once the first pass has placed the WHERE terms an index serves; then the
// smallest such target (the first of equal ones) becomes the root and the
// links on its way to the main table are turned round. The counts are the
// filtered ones, so a table narrowed by an indexed WHERE term goes outer.
// Every other table is read once per row of the tables ahead of it, through
// its link: by key lookups where the link is an integer equality on a
// column that an ascending one-field index of the target leads with
// (TTableJoin::ChooseKeyIndex), else through the link's filter, which the
// filter optimiser serves by an index walk where one fits and by a scan of
// the target's records where none does.

bool TQueryPlanner::ShouldReorderJoins(TFilterPlacement& placement) {
    if (query_.NoJoinOptimize || !IsMultiTable() || !query_.TargetTable) return false;
    TSourceTable* best = nullptr;
    int64_t bestCount = 0;
    for (const auto& source : query_.SourceTables) {
        TSourceTable* owner = FindInnerJoinOwner(source.get());
        if (!owner || IsOuterJoinTarget(owner) || !InnerChainFromMain(source.get())) continue;
        if (IsDataChange() && (source.get() == query_.TargetTable || owner == query_.TargetTable)) continue;
        const int64_t count = placement.RecordCount(*source);
        if (!best || count < bestCount) {
            best = source.get();
            bestCount = count;
        }
    }
    return best && bestCount < placement.RecordCount(*query_.TargetTable);
}

void TQueryPlanner::ReorderJoins(TFilterPlacement& placement) {
    if (!ShouldReorderJoins(placement)) return;
    TSourceTable* best = nullptr;
    int64_t bestCount = 0;
    for (const auto& source : query_.SourceTables) {
        TSourceTable* owner = FindInnerJoinOwner(source.get());
        if (!owner || IsOuterJoinTarget(owner) || !InnerChainFromMain(source.get())) continue;
        if (IsDataChange() && (source.get() == query_.TargetTable || owner == query_.TargetTable)) continue;
        const int64_t count = placement.RecordCount(*source);
        if (!best || count < bestCount) {
            best = source.get();
            bestCount = count;
        }
    }
    RerootJoin(best);
    uint16_t position = 0;
    for (auto& s : query_.SourceTables) s->Position = ++position;
    query_.TargetTable = query_.SourceTables[0].get();
    CheckTargetFirst();
}

// Rerooting turns the inner links from the main table down to the table
// round. A chain of inner links that hangs under a cross link does not lead
// to the main table: turned round, it would leave its new first table
// reached by no link, never scanned.
bool TQueryPlanner::InnerChainFromMain(const TSourceTable* table) const {
    size_t steps = 0;
    for (const TSourceTable* t = table; t; t = FindInnerJoinOwner(t)) {
        if (t == query_.TargetTable) return true;
        if (++steps > query_.SourceTables.size()) return false;
    }
    return false;
}

void TQueryPlanner::RerootJoin(TSourceTable* table) {
    if (!table) RaiseSqlError("Internal join optimization error");
    TSourceTable* owner = FindInnerJoinOwner(table);
    if (!owner) return;
    RerootJoin(owner);
    auto& links = owner->Joins;
    auto it = std::find_if(links.begin(), links.end(),
                           [&](const auto& l) { return l->Target == table && l->Kind == kJoinInner; });
    if (it == links.end()) RaiseSqlError("Internal join optimization error");
    const bool severalLinks = links.size() > 1;
    std::unique_ptr<TTableJoin> link = std::move(*it);
    links.erase(it);
    link->Owner = table;
    link->Target = owner;
    MirrorCondition(link->Condition.get());
    table->Joins.push_back(std::move(link));
    MoveSourceTable(table, owner, !severalLinks);
}

void TQueryPlanner::MoveSourceTable(TSourceTable* from, TSourceTable* to, bool exchange) {
    auto& sources = query_.SourceTables;
    auto find = [&](const TSourceTable* t) {
        return std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s.get() == t; });
    };
    auto f = find(from);
    auto t = find(to);
    if (f == sources.end() || t == sources.end()) RaiseSqlError("Internal join optimization error");
    if (exchange) {
        std::iter_swap(f, t);
        return;
    }
    std::unique_ptr<TSourceTable> moved = std::move(*f);
    sources.erase(f);
    t = find(to);
    sources.insert(t, std::move(moved));
}

}  // namespace kelpar
