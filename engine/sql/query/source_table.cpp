#include "engine/sql/query/source_table.h"

#include <algorithm>
#include <cstring>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/filter/filter.h"
#include "engine/core/session/data_session.h"
#include "engine/core/table/data_table.h"
#include "engine/library/expressions/expevaluator.h"
#include "engine/library/expressions/expprepare.h"
#include "engine/library/expressions/exptree.h"
#include "engine/library/expressions/expvalue.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/utils.h"
#include "engine/files/index/index_desc.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/query/data_query.h"
#include "engine/sql/query/query_sources.h"
#include "engine/sql/query/table_placement.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

namespace {

bool IsComparison(const TExpToken* n) {
    return n && n->TokenClass == TExpTokenClass::Binary && n->Operator >= TExpOperator::Equal &&
           n->Operator <= TExpOperator::LessEqual;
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

// Whether the tree has a column at all, one of `table`, and one of another
// table (sub-selects are their own query's business and count as neither).
void ScanColumns(const TExpToken* root, const TSourceTable& table, bool& any, bool& own, bool& other) {
    any = own = other = false;
    // Called several times for every outer row of a join: the walk's stack
    // is kept (no walk runs inside another).
    static thread_local std::vector<const TExpToken*> pending;
    pending.clear();
    if (root) pending.push_back(root);
    while (!pending.empty()) {
        const TExpToken* n = pending.back();
        pending.pop_back();
        if (n->TokenClass == TExpTokenClass::Column && n->SourceTable) {
            any = true;
            if (n->SourceTable == &table) own = true;
            else other = true;
        }
        if (n->TokenClass == TExpTokenClass::SubSelect) continue;
        if (n->Left) pending.push_back(n->Left);
        if (n->Right) pending.push_back(n->Right);
        if (n->Third) pending.push_back(n->Third);
    }
}

// The evaluator's result keeps the fields of the node it came from (a
// column's names and source): made a plain constant, so that nothing reads
// it as a column again.
TExpToken* AsConstant(TExpToken* value) {
    value->TokenClass = TExpTokenClass::Constant;
    value->Operator = TExpOperator::None;
    value->ColumnName.clear();
    value->TableName.clear();
    value->FieldNo = 0;
    value->SourceTable = nullptr;
    value->SubQuery = nullptr;
    value->FromLiteral = false;
    value->JoinMark = 0;
    value->OnClauseMark = 0;
    value->Parent = nullptr;
    value->Left = value->Right = value->Third = nullptr;
    return value;
}

// The value of a subtree on the current rows.
TExpToken* ValueNow(const TExpToken* subtree, TDataQuery& query) {
    return AsConstant(EvaluateExpression(subtree, nullptr, &query, &FetchSourceValue, query.LanguageId,
                                         static_cast<uint16_t>(query.SortId)));
}

class Binder {
public:
    Binder(const TSourceTable& target, TDataQuery& query) : target_(target), query_(query) {}

    // Walks the logical structure (AND, OR, NOT); every other node is a
    // term, never an element of a list, so its subtree is its whole value.
    TExpToken* Bind(const TExpToken* node) {
        if (!node) return nullptr;
        bool any = false;
        bool own = false;
        bool other = false;
        ScanColumns(node, target_, any, own, other);
        // Nothing of the target: a value of the rows ahead of it.
        if (!own) return any ? ValueNow(node, query_) : CloneExpression(node);
        const bool logical =
            (node->TokenClass == TExpTokenClass::Binary &&
             (node->Operator == TExpOperator::And || node->Operator == TExpOperator::Or)) ||
            (node->TokenClass == TExpTokenClass::Unary && node->Operator == TExpOperator::Not);
        if (logical) {
            OwnedTree left(Bind(node->Left));
            OwnedTree right(Bind(node->Right));
            return Assemble(node, node->Operator, left.release(), right.release(), nullptr);
        }
        if (IsComparison(node)) {
            bool leftAny = false;
            bool leftOwn = false;
            bool leftOther = false;
            ScanColumns(node->Left, target_, leftAny, leftOwn, leftOther);
            bool rightAny = false;
            bool rightOwn = false;
            bool rightOther = false;
            ScanColumns(node->Right, target_, rightAny, rightOwn, rightOther);
            if (!leftOwn && !rightOther) {
                // (target side) op' (the other side now, in the target side's type).
                OwnedTree left(CloneExpression(node->Right));
                OwnedTree right(AsConstant(EvaluateConstantFor(node->Right, node->Left, &query_,
                                                               static_cast<uint16_t>(query_.SortId),
                                                               query_.LanguageId, &FetchSourceValue)));
                return Assemble(node, Mirrored(node->Operator), left.release(), right.release(), nullptr);
            }
        }
        // The target's cursor reads every column of its filter from its own
        // record: a term that still mixes in another table's column cannot
        // be a filter (planning makes none).
        if (other)
            RaiseEngineError(KELPAR_SQLPARSE, {}, {}, {}, {}, {}, {},
                             "Internal join error binding the join condition of table correlation name '" +
                                 target_.CorrelationName + "'");
        return CloneExpression(node);
    }

private:
    // A copy of the node itself over the operands given (taken).
    static TExpToken* Assemble(const TExpToken* node, TExpOperator op, TExpToken* left, TExpToken* right,
                               TExpToken* third) {
        TExpToken* copy = nullptr;
        try {
            copy = AllocToken();
            copy->Assign(*node);
        } catch (...) {
            FreeExpression(left);
            FreeExpression(right);
            FreeExpression(third);
            throw;
        }
        copy->Operator = op;
        copy->Parent = nullptr;
        copy->Left = left;
        copy->Right = right;
        copy->Third = third;
        for (TExpToken* operand : {left, right, third}) {
            if (operand) operand->Parent = copy;
        }
        return copy;
    }

    const TSourceTable& target_;
    TDataQuery& query_;
};

}  // namespace

// ---- links ----------------------------------------------------------------

TTableJoin::~TTableJoin() { DropFilter(); }

void TTableJoin::MirrorCondition() {
    std::vector<TExpToken*> pending;
    if (Condition) pending.push_back(Condition.get());
    while (!pending.empty()) {
        TExpToken* n = pending.back();
        pending.pop_back();
        if (IsComparison(n)) {
            std::swap(n->Left, n->Right);
            n->Operator = Mirrored(n->Operator);
        } else if (n->TokenClass == TExpTokenClass::Unary || n->TokenClass == TExpTokenClass::Binary) {
            if (n->Left) pending.push_back(n->Left);
            if (n->TokenClass == TExpTokenClass::Binary && n->Right) pending.push_back(n->Right);
        }
    }
}

TExpToken* BindOuterValues(const TExpToken* condition, const TSourceTable& target, TDataQuery& query) {
    return Binder(target, query).Bind(condition);
}

// An equality between an integer column of the target and a value of the
// rows ahead of it is what an index on that column answers without the
// filter: the records whose key equals the value are exactly those the
// filter lets through (the filter optimiser would walk those same keys to
// build its bitmap), so the target looks the value up in the index and reads
// on while the key holds. That saves, for every outer row, binding a tree,
// asking the optimiser and rebuilding the view's bitmaps, and it reads only
// the matching records. Only an ascending index of that one field is taken:
// its equal keys follow in record order, so the matches come in the order
// the filtered physical scan gives (records reused after deletions aside).
// Every other condition (other operators, several terms, strings with their
// collations, an auto-increment or computed column, a remote table) keeps
// the filter.
void TTableJoin::ChooseKeyIndex() {
    keyChosen_ = true;
    keyIndex_ = -1;
    const TExpToken* node = Condition.get();
    if (Kind == kJoinCross || node == nullptr || node->TokenClass != TExpTokenClass::Binary ||
        node->Operator != TExpOperator::Equal || node->Left == nullptr || node->Right == nullptr) {
        return;
    }
    const TExpToken* column = node->Right;
    if (column->TokenClass != TExpTokenClass::Column || column->SourceTable != Target) return;
    bool any = false;
    bool own = false;
    bool other = false;
    ScanColumns(node->Left, *Target, any, own, other);
    if (own || !IsIntegerType(node->Left->DataType)) return;
    TDataCursor& cursor = *Target->Cursor;
    if (cursor.IsRemote()) return;
    int position = 0;
    for (size_t i = 0; i < Target->TableFields.size(); ++i) {
        if (Target->TableFields[i].FieldNo == column->FieldNo) position = static_cast<int>(i) + 1;
    }
    if (position == 0) return;
    const TFieldDesc& field = Target->TableFields[static_cast<size_t>(position) - 1];
    if (!IsIntegerType(field.FieldType) || field.Computed != 0 ||
        (field.FieldType == kFieldTypeInteger && field.SubType == kSubTypeAutoInc)) {
        return;
    }
    const int count = cursor.GetIndexCount();
    for (int slot = cursor.GetNoPrimaryIndex() ? 1 : 0; slot <= count && slot < kRecordIdIndex; ++slot) {
        const TIndexDesc desc = cursor.GetIndexDesc(slot);
        if (KeyFieldListLength(desc) != 1 || desc.KeyFields[0] != field.FieldNo || desc.Descending != 0 ||
            desc.FieldDescending[0] != 0) {
            continue;
        }
        // Only the order and the key layout change: every lookup descends
        // afresh and the view's bitmaps hold no order (a link target has no
        // range), so the cursor need not be moved or its view rebuilt as
        // SwitchIndex would.
        cursor.SelectIndex(slot);
        keyIndex_ = slot;
        keyField_ = position;
        return;
    }
}

// The owner's value, converted to the column's type as the filter's
// constant would be. A NULL value finds the records whose column is NULL,
// as the filter's comparison with a NULL constant does; a value the
// column's type cannot hold (so that no stored value equals it) matches
// nothing: the target reads as at its end.
void TTableJoin::BindKeyValue() {
    TDataQuery& query = *Owner->Query;
    const TExpToken* node = Condition.get();
    TExpToken* value = EvaluateConstantFor(node->Right, node->Left, &query, static_cast<uint16_t>(query.SortId),
                                           query.LanguageId, &FetchSourceValue);
    struct TRelease {
        TExpToken* node;
        ~TRelease() { ReleaseToken(node); }
    } release{value};
    const TFieldDesc& field = Target->TableFields[static_cast<size_t>(keyField_) - 1];
    const size_t size = TFieldAccess::ValueSize(field);
    Target->KeyField = keyField_;
    Target->KeyNull = value->IsNull;
    Target->KeyMiss = !value->IsNull && (value->DataType != field.FieldType || value->Value.size() < size);
    if (Target->KeyMiss) return;
    Target->KeyImage.assign(Target->Cursor->GetTableRecordSize(), 0);
    if (value->IsNull) {
        Target->KeyValue.clear();
        Target->Cursor->PutTableField(keyField_, Target->KeyImage.data(), nullptr, true);
    } else {
        Target->KeyValue.assign(value->Value.begin(), value->Value.begin() + static_cast<std::ptrdiff_t>(size));
        Target->Cursor->PutTableField(keyField_, Target->KeyImage.data(), Target->KeyValue.data());
    }
}

// The filter is made once and gets a freshly bound tree for every row of
// the owner: rebuilding a filter costs less than making one.
void TTableJoin::ApplyFilter() {
    if (!keyChosen_) ChooseKeyIndex();
    if (keyIndex_ >= 0) {
        BindKeyValue();
        return;
    }
    TDataCursor& cursor = *Target->Cursor;
    TExpToken* bound = BindOuterValues(Condition.get(), *Target, *Owner->Query);
    if (Filter) {
        // An owner row that binds the values of the one before leaves the
        // filter as it stands, as it stands while the owner's later links
        // move on (NextLinks): the target's records are not scanned again.
        if (Filter->Tree && ExpressionsEqual(bound, Filter->Tree)) {
            FreeExpression(bound);
            return;
        }
        cursor.SetFilterExpression(bound, Filter);
        return;
    }
    Filter = cursor.AddFilter(nullptr, {}, bound, true, nullptr, true, false);
    cursor.ActivateFilter(Filter);
}

void TTableJoin::DropFilter() noexcept {
    // Back to physical order, in which planning counts the target and in
    // which it reads when it is no link's target.
    if (keyIndex_ >= 0 && Target) {
        Target->KeyField = 0;
        Target->KeyMiss = false;
        try {
            if (Target->Cursor) Target->Cursor->SelectIndex(kNoIndex);
        } catch (...) {
            // Its next read reports what went wrong.
        }
    }
    keyChosen_ = false;
    keyIndex_ = -1;
    TFilter* filter = Filter;
    Filter = nullptr;
    if (!filter || !Target || !Target->Cursor) return;
    try {
        Target->Cursor->DropFilter(filter);
    } catch (...) {
        // The cursor drops it at its close at the latest.
    }
}

bool TTableJoin::Step() {
    if (Kind != kJoinCross) ApplyFilter();
    return Target->First(Kind);
}

// ---- the table ------------------------------------------------------------

TSourceTable::~TSourceTable() {
    while (!Joins.empty()) Joins.pop_back();
    Close();
}

void TSourceTable::SetTableName(const std::string& name) {
    if (Cursor || name == TableName) return;
    if (NamesMemoryTable(Query->Statement->Directory, name)) InMemory = true;
    TTablePlace place = PlaceTable(name, InMemory, Query->Statement->Directory);
    TableName = std::move(place.TableName);
    DatabaseName = std::move(place.DatabaseName);
    if (CorrelationName.empty()) CorrelationName = TableName;
}

void TSourceTable::SetCorrelationName(const std::string& name) {
    if (Cursor || name == CorrelationName) return;
    CorrelationName = name;
}

void TSourceTable::Open(TDataSession& session, bool writable, TPasswordHook hook) {
    if (Cursor) return;
    if (!Directory) Directory = OpenPlacedDirectory(session, DatabaseName, InMemory);
    auto cursor = std::make_unique<TDataCursor>(*Directory);
    cursor->SetTableName(TableName);
    cursor->SetReadOnly(!writable);
    cursor->SetExclusive(false);
    cursor->SetInMemory(InMemory);
    cursor->SetQuerySource(true);
    TDataQuery* query = Query;
    if (hook) {
        cursor->SetPasswordHook([hook](TDataCursor&) { return hook(); });
    } else {
        cursor->SetPasswordHook([query](TDataCursor&) { return query->PasswordHook() != 0; });
    }
    try {
        cursor->OpenCursor();
    } catch (...) {
        cursor->SetPasswordHook(nullptr);
        throw;
    }
    cursor->SetPasswordHook(nullptr);
    RecordBuffer.clear();
    TableFields.clear();
    const int count = cursor->GetTableFieldCount();
    for (int position = 1; position <= count; ++position) {
        TFieldDesc desc;
        if (cursor->Table()->GetFieldDescByPosition(position, desc)) TableFields.push_back(std::move(desc));
    }
    Cursor = cursor.release();
}

void TSourceTable::Close() noexcept {
    for (auto& link : Joins) link->DropFilter();
    if (Cursor) {
        try {
            Cursor->CloseCursor(true);
        } catch (...) {
            // Closing goes on whatever the table's files say.
        }
        delete Cursor;
        Cursor = nullptr;
    }
    if (Directory) {
        try {
            Directory->Session().CloseDataDirectory(Directory, false);
        } catch (...) {
        }
        Directory = nullptr;
    }
    RecordBuffer.clear();
    TableFields.clear();
}

void TSourceTable::AllocRecordBuffer() {
    RecordBuffer.assign(Cursor ? Cursor->GetTableRecordSize() : 0, 0);
}

uint16_t TSourceTable::GetFieldNumber(const std::string& name) const {
    for (const TFieldDesc& field : TableFields) {
        if (SameNameText(field.FieldName, name)) return static_cast<uint16_t>(field.FieldNo);
    }
    return 0;
}

void TSourceTable::GetFirstField(int16_t& number, std::string& name) const {
    number = 0;
    name.clear();
    if (TableFields.empty()) return;
    number = TableFields.front().FieldNo;
    name = TableFields.front().FieldName;
}

bool TSourceTable::HasLinkTo(const TSourceTable* target) const {
    return std::any_of(Joins.begin(), Joins.end(),
                       [&](const auto& l) { return l->Target == target && l->Kind != kJoinCross; });
}

// ---- filters --------------------------------------------------------------

void TSourceTable::AddFilter(OwnedTree term) {
    if (!term) return;
    TFilter* filter = Cursor->AddFilter(nullptr, {}, term.release(), true, nullptr, false, true);
    Cursor->ActivateFilter(filter);
}

void TSourceTable::ResetFilters() noexcept {
    for (auto& link : Joins) link->DropFilter();
    if (Cursor) {
        try {
            Cursor->DropAllFilters();
        } catch (...) {
            // A cursor that cannot drop its filters fails its next read.
        }
    }
    AtEnd = false;
}

int64_t TSourceTable::FilteredRecordCount() { return Cursor ? Cursor->GetRecordCount() : 0; }

// ---- rows -----------------------------------------------------------------

// The cursor reads its filtered view in physical order into RecordBuffer.
// At the end the buffer is all zeros, so every column of the table reads
// NULL.
void TSourceTable::ReadRecord(bool first) {
    const size_t size = Cursor->RecordSize();
    if (RecordBuffer.size() != size) RecordBuffer.assign(size, 0);
    bool on = false;
    if (KeyField != 0) {
        // A link's key lookup: the first record with the key, then on in
        // index order while the records hold it.
        if (first) {
            on = !KeyMiss && Cursor->Find(false, KeyImage.data(), 1, false, 0, RecordBuffer.data()) &&
                 HoldsKeyValue();
        } else {
            on = !AtEnd && Cursor->GetNextRecord(RecordBuffer.data(), true) == 0 && HoldsKeyValue();
        }
    } else {
        if (first) {
            Cursor->SetToBegin();
            AtEnd = false;
        }
        on = !AtEnd && Cursor->GetNextRecord(RecordBuffer.data(), true) == 0;
    }
    AtEnd = !on;
    if (!on) std::fill(RecordBuffer.begin(), RecordBuffer.end(), 0);
}

bool TSourceTable::HoldsKeyValue() const {
    const TFieldDesc& field = TableFields[static_cast<size_t>(KeyField) - 1];
    uint8_t value[kValueBufferSize] = {};
    bool blank = true;
    TFieldAccess::ReadFieldValue(field, RecordBuffer.data(), static_cast<uint16_t>(RecordBuffer.size()), value, blank);
    if (KeyNull || blank) return KeyNull && blank;
    return KeyValue.size() <= sizeof value && std::memcmp(value, KeyValue.data(), KeyValue.size()) == 0;
}

bool TSourceTable::StepLinks() {
    for (auto& link : Joins) {
        if (!link->Step()) return false;
    }
    return true;
}

bool TSourceTable::First(uint8_t kind) {
    ReadFirstRecord();
    const bool matched = !AtEnd;
    while (!AtEnd) {
        if (StepLinks()) return true;
        ReadNextRecord();
    }
    // Joins apply in the order written: an outer row with matches that the
    // inner joins behind this table all refuse is gone, as those joins drop
    // every row they find nothing for.
    if (kind != kJoinLeftOuter || matched) return false;
    // No match: the unmatched row, all NULL. The tables behind it are
    // joined to that row like to any other, so an inner link that finds
    // nothing for it drops the row instead of letting it through.
    return StepLinks();
}

bool TSourceTable::Next() {
    if (Joins.empty()) {
        ReadNextRecord();
        return !AtEnd;
    }
    bool r = NextLinks(static_cast<int>(Joins.size()) - 1);
    while (!r) {
        ReadNextRecord();
        if (AtEnd) break;
        r = StepLinks();
    }
    return r;
}

bool TSourceTable::NextLinks(int i) {
    if (i < 0) return false;
    TTableJoin& link = *Joins[static_cast<size_t>(i)];
    if (link.Target->Next()) return true;
    if (!NextLinks(i - 1)) return false;
    // The link's filter depends on the owner only, which has not moved.
    return link.Target->First(link.Kind);
}

namespace {
int CompareUnsigned(uint16_t a, uint16_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
}  // namespace

int CompareSourceTablesByNumber(const TSourceTable* a, const TSourceTable* b) {
    return CompareUnsigned(a->DeclarationNumber, b->DeclarationNumber);
}

int CompareSourceTablesByPosition(const TSourceTable* a, const TSourceTable* b) {
    return CompareUnsigned(a->Position, b->Position);
}

}  // namespace kelpar
