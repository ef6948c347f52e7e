// The cursor's filters: adding one from text, a tree or a callback,
// dropping, activating and deactivating, and the record-by-record side of
// filtering (the column resolver and value fetcher handed to the
// expression engine, scanning and evaluating records).
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/remote/request_codes.h"
#include "engine/core/filter/filter.h"
#include "engine/core/filter/filter_nodes.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/record.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/expevaluator.h"
#include "engine/library/expressions/expprepare.h"
#include "engine/library/expressions/expression_check.h"
#include "engine/library/expressions/expression_parser.h"
#include "engine/library/expressions/exptree.h"
#include "engine/library/expressions/owned_tree.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

namespace {

// Raised with KELPAR_INVALIDFILTER when AddFilter gets no text, no tree and no callback, and when
// a filter node's field number matches no descriptor of the data file.
constexpr const char* kInvalidFilterMessage = "filter expression is invalid";
constexpr const char* kNotBooleanMessage = "filter expression must be a boolean expression";

}  // namespace

void TDataCursor::TFilterDeleter::operator()(TFilter* filter) const noexcept { delete filter; }

void TDataCursor::TParserDeleter::operator()(TExpressionParser* parser) const noexcept { delete parser; }

// Copies the cursor's index number, name, keys, current key and leaf position; the destructor
// writes every one back, so whatever changes them between construction and destruction is undone,
// on return or on exception.
TDataCursor::TIndexRestorer::TIndexRestorer(TDataCursor& cursor)
    : cursor_(cursor),
      index_no_(cursor.index_no_),
      index_name_(cursor.index_name_),
      keys_(cursor.keys_),
      current_key_(cursor.current_key_),
      has_current_key_(cursor.has_current_key_),
      leaf_page_no_(cursor.leaf_page_no_),
      leaf_slot_(cursor.leaf_slot_) {}

TDataCursor::TIndexRestorer::~TIndexRestorer() {
    cursor_.index_no_ = index_no_;
    // The saved name and keys are moved rather than copied: the restorer is destroyed right after
    // and needs them no more.
    cursor_.index_name_ = std::move(index_name_);
    cursor_.keys_ = std::move(keys_);
    cursor_.current_key_ = current_key_;
    cursor_.has_current_key_ = has_current_key_;
    cursor_.leaf_page_no_ = leaf_page_no_;
    cursor_.leaf_slot_ = leaf_slot_;
}

// ---- Adding ----

TExpToken* TDataCursor::ParseFilterExpression(const std::string& text) {
    // The parser is made on the first parse and kept for every later filter text of this cursor.
    if (!filter_parser_) filter_parser_.reset(new TExpressionParser());
    // An empty text raises "filter expression is empty" under 10051.
    return ParseFilterText(*filter_parser_, text, table_name_, GetDatabaseName());
}

// Column resolver handed to CheckExpression: data is the cursor. It returns false, so the column
// is unknown, when no table is open or no field has that name; otherwise the node takes the
// field's number, type, subtype, size and scale and loses any table qualifier.
bool TDataCursor::ResolveFilterColumn(void* data, TExpToken* node) {
    auto* cursor = static_cast<TDataCursor*>(data);
    TFieldDesc desc;
    if (cursor->table_ == nullptr || !cursor->table_->FindFieldDescByName(node->ColumnName, desc)) return false;
    node->FieldNo = desc.FieldNo;
    node->TableName.clear();
    node->DataType = desc.FieldType;
    node->SubType = desc.SubType;
    // The larger of stored and declared size, e.g. stored 12 and declared 10 gives 12.
    node->SetDataSize(std::max<int32_t>(desc.StoredSize, desc.Size));
    node->Scale = static_cast<uint8_t>(desc.Scale);
    return true;
}

// Checks names and types with the column resolver first; only a tree whose result type is boolean
// is accepted, so "Qty + 1" is refused with the not-boolean message.
void TDataCursor::CheckFilterExpression(TExpToken* tree) {
    CheckExpression(KELPAR_INVALIDFILTER, GetDatabaseName(), table_name_, kFilterContextText, tree, nullptr, this,
                    &TDataCursor::ResolveFilterColumn, true);
    if (tree->DataType != kFieldTypeBoolean) {
        RaiseEngineError(KELPAR_INVALIDFILTER, {}, {}, GetDatabaseName(), table_name_, {}, {}, kNotBooleanMessage);
    }
}

// Puts a column on the left of the top comparison, e.g. "5 < Qty" becomes "Qty > 5" and "5 = Qty"
// becomes "Qty = 5". It does nothing when both sides or neither side hold a column.
// TFastComparison compiles only a column on the left and a constant on the right, so this lets
// such filters take the fast scan.
void TDataCursor::NormaliseComparisons(TExpToken* node) {
    // A unary node passes to its operand; nothing else below is visited.
    while (node != nullptr && node->TokenClass == TExpTokenClass::Unary) node = node->Left;
    if (node == nullptr || node->TokenClass != TExpTokenClass::Binary) return;
    if (!IsComparisonOperator(node->Operator)) return;
    if (!ExpressionHasColumn(node->Right) || ExpressionHasColumn(node->Left)) return;
    std::swap(node->Left, node->Right);
    switch (node->Operator) {
        case TExpOperator::Greater: node->Operator = TExpOperator::Less; break;
        case TExpOperator::Less: node->Operator = TExpOperator::Greater; break;
        case TExpOperator::GreaterEqual: node->Operator = TExpOperator::LessEqual; break;
        case TExpOperator::LessEqual: node->Operator = TExpOperator::GreaterEqual; break;
        default: break;
    }
}

// Value fetcher handed to the preparer and the evaluator: it fills the column node from the record
// image passed in. Here data is the cursor, whose table must be open.
void TDataCursor::GetFilterFieldValue(void* data, const void* record, TExpToken* node) {
    auto* cursor = static_cast<TDataCursor*>(data);
    const auto* image = static_cast<const uint8_t*>(record);
    const std::vector<TFieldDesc>& fields = cursor->table_->DataFile().FieldDescs();
    const TFieldDesc* desc = nullptr;
    const auto no = static_cast<size_t>(node->FieldNo);
    // Field numbers are positions in the usual table; look further otherwise.
    if (no >= 1 && no <= fields.size() && fields[no - 1].FieldNo == node->FieldNo) {
        desc = &fields[no - 1];
    } else {
        for (const TFieldDesc& d : fields) {
            if (d.FieldNo == node->FieldNo) desc = &d;
        }
    }
    // A field number with no descriptor cannot be read, so the filter is refused rather than
    // evaluated on a wrong field.
    if (desc == nullptr) {
        RaiseEngineError(KELPAR_INVALIDFILTER, {}, {}, cursor->GetDatabaseName(), cursor->table_name_, {}, {},
                         kInvalidFilterMessage);
    }
    // The buffer is grown to at least kValueBufferSize before ReadFieldValue writes into it.
    if (node->ValueCapacity() < kValueBufferSize) node->SetCapacity(kValueBufferSize);
    bool blank = false;
    TFieldAccess::ReadFieldValue(*desc, image, cursor->table_->GetRecordSize(), node->Value.data(), blank);
    node->IsNull = blank;
    // A non-NULL BLOB replaces the fixed-size value with the whole BLOB. Its position is the
    // descriptor's index plus one, e.g. the third descriptor gives 3, and it reads from a copy of
    // the image GetRecordSize bytes long.
    if (desc->FieldType == kFieldTypeBlob && !blank) {
        cursor->ReadBlobValue(static_cast<int>(desc - fields.data()) + 1,
                              {image, image + cursor->table_->GetRecordSize()}, node, cursor->table_name_);
    }
}

// A BLOB's value is read whole into the node, from a copy of the image
// (opening a BLOB marks the record buffer it is opened on).
void TDataCursor::ReadBlobValue(int position, std::vector<uint8_t> record, TExpToken* node,
                                const std::string& table_name) try {
    TSessionCall call(SessionOf(directory_));
    // Any nonzero code from the BLOB calls is raised as an engine error naming the table.
    auto check = [&](uint16_t code) {
        if (code != 0) RaiseEngineError(code, {}, {}, GetDatabaseName(), table_name);
    };
    check(OpenBlob(position, record.data(), 1, true, false));
    // Frees the BLOB on every way out, return or throw; an error while freeing is swallowed, so it
    // cannot replace the error already in flight.
    struct TFree {
        TDataCursor& cursor;
        int position;
        uint8_t* record;
        ~TFree() {
            try {
                cursor.FreeBlob(position, record, true, false);
            } catch (...) {
            }
        }
    } free_blob{*this, position, record.data()};
    int32_t size = 0;
    check(GetBlobSize(position, record.data(), true, size));
    // A negative size is read as empty: the value is then just the terminating zero.
    if (size < 0) size = 0;
    // One byte more than the BLOB for the terminating zero, e.g. size 10 gives data in bytes 0 to
    // 9, a zero at 10 and DataSize 11.
    node->SetCapacity(size + 1);
    int32_t read = 0;
    if (size > 0) check(GetBlob(position, record.data(), 0, node->Value.data(), size, read, true));
    node->Value[static_cast<size_t>(size)] = 0;
    node->DataSize = size + 1;
} catch (...) {
    LeaveFailedCall();
}

// Text is used first, then a tree, then a callback, so a tree given with non-empty text is
// ignored. The returned pointer is the handle that FindFilter, DropFilter, ActivateFilter and the
// other calls check against filters_.
TFilter* TDataCursor::AddFilter(void* user_data, const std::string& text, TExpToken* tree, bool owns_tree,
                                TFilterCallback callback, bool evaluate_last, bool count_check,
                                bool case_insensitive, bool no_partial_compare) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    // A given tree owned by the filter must go back to the pool on any failure.
    OwnedTree given(owns_tree && text.empty() ? tree : nullptr);
    // The limit is checked before any parsing, so a refused filter costs nothing.
    if (filters_.size() >= kMaxFilters) {
        RaiseEngineError(KELPAR_INTERNALLIMIT, {}, {}, GetDatabaseName(), table_name_);
    }
    std::unique_ptr<TFilter, TFilterDeleter> filter;
    if (!text.empty()) {
        // Each holder frees its tree if a later step throws. The parsed tree is freed when the
        // block ends, and only the prepared tree passes to the filter, which owns it (true), once
        // construction has succeeded.
        OwnedTree parsed(ParseFilterExpression(text));
        CheckFilterExpression(parsed.get());
        NormaliseComparisons(parsed.get());
        OwnedTree prepared(PrepareExpressionTree(parsed.get(), this, &TDataCursor::GetFilterFieldValue,
                                                 no_partial_compare, case_insensitive, sort_id_, language_id_));
        filter.reset(new TFilter(*this, prepared.get(), true, evaluate_last, count_check, nullptr, nullptr));
        prepared.release();
    } else if (tree != nullptr) {
        filter.reset(new TFilter(*this, tree, owns_tree, evaluate_last, count_check, nullptr, nullptr));
        given.release();
    } else {
        // Neither text, tree nor callback: there is nothing to filter with.
        if (callback == nullptr) {
            RaiseEngineError(KELPAR_INVALIDFILTER, {}, {}, GetDatabaseName(), table_name_, {}, {},
                             kInvalidFilterMessage);
        }
        filter.reset(new TFilter(*this, nullptr, false, evaluate_last, count_check, user_data, callback));
    }
    (void)table;
    // Remote registration comes before the insertion: if it throws, the unique_ptr frees the
    // filter and filters_ is unchanged.
    if (IsRemote()) RemoteAddFilter(*filter);
    TFilter* added = filter.get();
    // Evaluate-last filters stay at the back, e.g. [A, B(last)] plus a new C gives [A, C, B]; a
    // new evaluate-last filter goes to the end.
    auto at = filters_.end();
    if (!evaluate_last) {
        at = std::find_if(filters_.begin(), filters_.end(), [](const auto& f) { return f->EvaluateLast; });
    }
    filters_.insert(at, std::move(filter));
    return added;
} catch (...) {
    LeaveFailedCall();
}

// ---- Finding, dropping, activating ----

TFilter* TDataCursor::FindFilter(TFilter* filter) const {
    // The handle is only compared, never dereferenced, until it is found in filters_; an unknown
    // one raises KELPAR_NOSUCHFILTER.
    for (const auto& f : filters_) {
        if (f.get() == filter) return filter;
    }
    RaiseEngineError(KELPAR_NOSUCHFILTER, {}, {}, GetDatabaseName(), table_name_);
}

void TDataCursor::DropFilter(TFilter* filter) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (filter != nullptr) FindFilter(filter);
    // A null filter means every filter. The handle is checked before a remote cursor hands the
    // request on, and the local state is left alone.
    if (IsRemote()) return RemoteFilterRequest(REQUEST_DROPFILTER, filter);
    TCursorReadScope read(*this);
    if (filter == nullptr) {
        filters_.clear();
    } else {
        // find_if cannot return end() here, because FindFilter has already found the filter; after
        // the erase the handle no longer names a filter.
        filters_.erase(std::find_if(filters_.begin(), filters_.end(),
                                    [&](const auto& f) { return f.get() == filter; }));
    }
    UpdateFilteredState();
    // The records the filter hid come back: the other filters' bitmaps
    // and the active records decide alone.
    RebuildEvaluateLastFilters();
    CountView();
    Resync();
} catch (...) {
    LeaveFailedCall();
}

// An evaluate-last filter is built only over the records the filters before
// it let through: once one of those stops hiding records, it must answer
// for them too.
void TDataCursor::RebuildEvaluateLastFilters() {
    // Only filters that are active, evaluate-last and not fully optimised need the rebuild; one
    // such filter is enough for a whole RebuildView.
    const bool evaluate_last_active = std::any_of(filters_.begin(), filters_.end(), [](const auto& f) {
        return f->Active && f->EvaluateLast && f->OptimizeLevel != kOptimizeFull;
    });
    if (evaluate_last_active) RebuildView();
}

void TDataCursor::ActivateFilter(TFilter* filter) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (filter != nullptr) FindFilter(filter);
    if (IsRemote()) return RemoteFilterRequest(REQUEST_ACTIVATEFILTER, filter);
    TCursorReadScope read(*this);
    // Compared after the rebuilds: an unchanged count means no whole rebuild ran and the view must
    // still be counted here.
    const uint64_t builds = view_builds_;
    // Activating every filter rebuilds the whole view; activating one rebuilds only its bitmap and
    // the evaluate-last filters behind it.
    if (filter == nullptr) {
        for (auto& f : filters_) f->Activate();
        UpdateFilteredState();
        RebuildView();
    } else {
        filter->Activate();
        UpdateFilteredState();
        RebuildFilterAndLaterOnes(filter);
    }
    // A whole rebuild has counted the view already.
    if (view_builds_ == builds) CountView();
    Resync();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::RebuildFilterAndLaterOnes(TFilter* filter) {
    RebuildFilterBitmap(filter);
    // An evaluate-last filter behind this one was built over the records
    // this one now hides: it is built again, with the whole view.
    const auto at = std::find_if(filters_.begin(), filters_.end(), [&](const auto& f) { return f.get() == filter; });
    if (std::any_of(at + 1, filters_.end(), [](const auto& f) {
            return f->Active && f->EvaluateLast && f->OptimizeLevel != kOptimizeFull;
        })) {
        RebuildView();
    }
}

// The filters stay in the list, so a later ActivateFilter can bring them back; the view is then
// rebuilt, counted and resynced as in DropFilter.
void TDataCursor::DeactivateFilter(TFilter* filter) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (filter != nullptr) FindFilter(filter);
    if (IsRemote()) return RemoteFilterRequest(REQUEST_DEACTIVATEFILTER, filter);
    TCursorReadScope read(*this);
    if (filter == nullptr) {
        for (auto& f : filters_) f->Deactivate();
    } else {
        filter->Deactivate();
    }
    UpdateFilteredState();
    RebuildEvaluateLastFilters();
    CountView();
    Resync();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetFilterExpression(TExpToken* tree, TFilter* filter) try {
    TSessionCall call(SessionOf(directory_));
    // A null tree changes nothing, not even the table's open state.
    if (tree == nullptr) return;
    OpenTable();
    // Held so that the tree is freed when the filter is unknown or inactive, both of which raise
    // KELPAR_NOSUCHFILTER.
    OwnedTree owned(tree);
    const bool active = std::any_of(filters_.begin(), filters_.end(),
                                    [&](const auto& f) { return f.get() == filter && f->Active; });
    if (!active) RaiseEngineError(KELPAR_NOSUCHFILTER, {}, {}, GetDatabaseName(), table_name_);
    TCursorReadScope read(*this);
    filter->SetExpression(owned.release());
    // A join sets a new tree for every outer row: when the view is current,
    // only this filter and the evaluate-last filters built over it are
    // built again; the others' bitmaps do not depend on it.
    const uint64_t builds = view_builds_;
    // Current means that a visible bitmap exists and has one bit for each physical record, e.g.
    // 1000 bits over 1000 records; after appends bring the table to 1005 records the whole view is
    // rebuilt.
    const bool current = visible_bitmap_ && visible_bitmap_->BitCount() > 0 &&
                         visible_bitmap_->BitCount() == table_->GetPhysicalRecordCount();
    if (!current) {
        RebuildView();
    } else {
        RebuildFilterAndLaterOnes(filter);
    }
    if (view_builds_ == builds) CountView();
    Resync();
} catch (...) {
    LeaveFailedCall();
}

// ---- Scanning ----

void TDataCursor::EvaluateRecord(const uint8_t* record, int32_t record_no, TFilterCallback callback,
                                 void* user_data, const TExpToken* node, TRecordsBitmap& bitmap) {
    // A callback overrides the tree. Either way a bit is only ever cleared, never set, so the
    // caller presets the bits, and a record with neither a callback nor a node keeps its bit.
    if (callback != nullptr) {
        if (!callback(user_data, *this, record, record_no)) bitmap.ClearBit(record_no);
        return;
    }
    if (node == nullptr) return;
    TExpToken* result = EvaluateExpression(node, record, this, &TDataCursor::GetFilterFieldValue, language_id_,
                                           sort_id_);
    // A result passes only when it is not NULL and one of its first two value bytes is nonzero;
    // the token goes back to the pool before the bit changes.
    const bool passes = !result->IsNull && (result->Value[0] != 0 || result->Value[1] != 0);
    ReleaseToken(result);
    if (!passes) bitmap.ClearBit(record_no);
}

namespace {

// A comparison of an integer, date or time column with a constant of its
// kind, worked out on the record's bytes without the evaluator: the scans
// of most filters are such comparisons, and the evaluator's general nodes
// cost several times the record's read. The answers are the evaluator's: a
// NULL is unequal to every value (<> true, the rest false).
class TFastComparison {
public:
    // Accepts only "column op constant" with a non-NULL, non-parameter constant. It refuses
    // auto-increment integers and fields without room in the record, and it needs a constant of
    // the column's kind, with any integer kind matching any other (a SmallInt column with an
    // Integer constant), and at least 8 value bytes, which Read may load for LargeInt. On false
    // the scan uses the evaluator.
    bool Compile(const TExpToken* node, const TDataTable& table) {
        if (node == nullptr || node->TokenClass != TExpTokenClass::Binary || !IsComparisonOperator(node->Operator)) {
            return false;
        }
        const TExpToken* column = node->Left;
        const TExpToken* constant = node->Right;
        if (column == nullptr || constant == nullptr || column->TokenClass != TExpTokenClass::Column ||
            constant->TokenClass != TExpTokenClass::Constant || constant->IsNull || constant->IsParam) {
            return false;
        }
        TFieldDesc desc;
        if (!table.FindFieldDescByNumber(column->FieldNo, desc)) return false;
        if (desc.FieldType == kFieldTypeInteger && desc.SubType == kSubTypeAutoInc) return false;
        if (!Signed(desc.FieldType) || !TFieldAccess::HasRoom(desc, table.GetRecordSize())) return false;
        const bool same_kind = constant->DataType == desc.FieldType ||
                               (Integer(desc.FieldType) && Integer(constant->DataType));
        if (!same_kind || constant->Value.size() < 8) return false;
        type_ = desc.FieldType;
        offset_ = desc.Offset;
        op_ = node->Operator;
        // The constant is read as its own type, so a Word constant of 65535 stays 65535 when
        // widened.
        constant_ = Read(constant->DataType, constant->Value.data());
        return true;
    }

    bool Passes(const uint8_t* record) const {
        // A zero first byte is a NULL field: only <> passes. The value starts one byte after it.
        if (record[offset_] == 0) return op_ == TExpOperator::NotEqual;
        const int64_t v = Read(type_, record + offset_ + 1);
        switch (op_) {
            case TExpOperator::Equal: return v == constant_;
            case TExpOperator::NotEqual: return v != constant_;
            case TExpOperator::Greater: return v > constant_;
            case TExpOperator::Less: return v < constant_;
            case TExpOperator::GreaterEqual: return v >= constant_;
            case TExpOperator::LessEqual: return v <= constant_;
            default: return false;
        }
    }

private:
    static bool Integer(uint8_t type) {
        return type == kFieldTypeSmallInt || type == kFieldTypeInteger || type == kFieldTypeWord ||
               type == kFieldTypeLargeInt;
    }
    static bool Signed(uint8_t type) {
        return Integer(type) || type == kFieldTypeDate || type == kFieldTypeTime;
    }
    // Every kind is widened to int64, so mixed integer kinds compare exactly; a Word is read
    // unsigned, so 0xFFFF is 65535 and not -1.
    static int64_t Read(uint8_t type, const uint8_t* p) {
        switch (type) {
            case kFieldTypeSmallInt: return LoadLE<int16_t>(p);
            case kFieldTypeWord: return LoadLE<uint16_t>(p);
            case kFieldTypeLargeInt: return LoadLE<int64_t>(p);
            default: return LoadLE<int32_t>(p);  // integer, date, time
        }
    }

    // Set only by a successful Compile; Passes is meaningful only after one.
    uint8_t type_ = 0;
    uint16_t offset_ = 0;
    TExpOperator op_ = TExpOperator::None;
    int64_t constant_ = 0;
};

}  // namespace

// Clears in the bitmap the bit of each record that fails, by numbers from 1. A record that cannot
// be fetched sets restart and returns at once, leaving the bitmap partly done for the caller to
// start again.
void TDataCursor::ScanRecords(TRecordsBitmap& bitmap, const TExpToken* node, bool& restart,
                              TFilterCallback callback, void* user_data, TExpOperator parent_op) try {
    TSessionCall call(SessionOf(directory_));
    restart = false;
    TDataTable& table = OpenTable();
    TFastComparison fast;
    const bool compiled = callback == nullptr && fast.Compile(node, table);
    const int32_t size = bitmap.BitCount();
    // Under AND the bitmap already holds the other side's survivors, so only those records are
    // visited; otherwise every bit is set and the records from 1 to size are all visited.
    const bool only_set = parent_op == TExpOperator::And;
    if (!only_set) bitmap.SetAll();
    // Under AND only the candidates are visited: the next set bit after n,
    // read straight from the bitmap's words (a join rebuilds this filter for
    // every outer row, one step per candidate). Clearing the bit of the
    // record just visited changes nothing ahead of it.
    const int32_t covered = static_cast<int32_t>(std::min<int64_t>(size, int64_t{bitmap.Capacity()} * 8));
    const uint8_t* bytes = bitmap.Bits();
    // Takes a record number and returns the next set record number, or 0 when none is left. Bit
    // index i stands for record i + 1, so starting at index after skips the record just visited,
    // e.g. after 0 with word 0b1000 gives 4.
    auto next_set = [&](int32_t after) -> int32_t {
        for (int32_t index = after; index < covered;) {
            const int32_t w = index / 32;
            uint32_t word = 0;
            std::memcpy(&word, bytes + static_cast<size_t>(w) * 4, sizeof word);
            // Bits below the starting index are dropped; bits at or past covered are masked off in
            // the last word, e.g. covered 40 keeps the low 8 bits of word 1.
            word &= ~0u << (index % 32);
            if (covered - w * 32 < 32) word &= (1u << (covered - w * 32)) - 1u;
            if (word != 0) return w * 32 + std::countr_zero(word) + 1;
            index = (w + 1) * 32;
        }
        return 0;
    };
    int32_t n = 0;
    for (;;) {
        if (only_set) {
            n = next_set(n);
            if (n == 0) break;
        } else if (++n > size) {
            break;
        }
        TRecord* record = nullptr;
        if (!table.GetRecord(this, n, true, false, true, record) || record == nullptr) {
            restart = true;
            return;
        }
        // Releases the record on every way out of the iteration, continue and exception included.
        struct TRelease {
            TDataTable& table;
            TRecord* record;
            ~TRelease() { table.ReleaseRecord(record); }
        } release{table, record};
        // A deleted record keeps its bit: the active records decide.
        if (record->GetDeleted()) continue;
        if (compiled) {
            // The fast comparison reads the image directly; it gives the same answer as the
            // evaluator for these comparisons.
            if (!fast.Passes(record->GetImage())) bitmap.ClearBit(n);
            continue;
        }
        EvaluateRecord(record->GetImage(), n, callback, user_data, node, bitmap);
    }
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
