// Filter objects and their bitmaps (see filter.h).
//
// BuildBitmap keeps one rule for every node: with the candidate records C
// in the bitmap on entry, the bitmap R on return satisfies R AND C = the
// node's records AND C. A scan under AND evaluates only C; an index walk
// marks the node's records over the whole table; NOT, AND and OR combine
// their operands' answers so that the rule holds for them too. The cursor
// ANDs the candidates (range, active records, earlier filters) into the
// view, so the extra bits an index walk sets never show.
#include "engine/core/filter/filter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/core/filter/filter_nodes.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errors.h"
#include "engine/library/bitmaps/records_bitmap_stack.h"
#include "engine/library/collation/collation.h"
#include "engine/library/expressions/exptree.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

// Takes one bitmap from the pool for the life of the object; the destructor hands the same pointer
// back, so a temporary of a build step never outlives that step.
TPooledBitmap::TPooledBitmap() : bitmap(AllocRecordsBitmap()) {}

TPooledBitmap::~TPooledBitmap() { ReleaseRecordsBitmap(bitmap); }

// ---- Node shapes ----

bool IsComparisonOperator(TExpOperator op) {
    // The comparison operators form one contiguous run of the enum from Equal to LessEqual, so a
    // single range test on the underlying byte covers them all.
    const auto code = static_cast<uint8_t>(op);
    return code >= static_cast<uint8_t>(TExpOperator::Equal) && code <= static_cast<uint8_t>(TExpOperator::LessEqual);
}

// Finds the column that a comparison compares: its left operand must be either a plain column with
// a positive field number or UPPER of one. upper reports which of the two it was and is reset
// first, so a caller never sees a stale true.
const TExpToken* ComparedColumn(const TExpToken* node, bool& upper) {
    upper = false;
    const TExpToken* left = node == nullptr ? nullptr : node->Left;
    if (left == nullptr) return nullptr;
    if (left->TokenClass == TExpTokenClass::Column && left->FieldNo > 0) return left;
    if (IsUpperOfColumn(left) && left->Left->FieldNo > 0) {
        upper = true;
        return left->Left;
    }
    return nullptr;
}

// Decides whether a constant can become an exact index key for the column. A NULL constant is
// always accepted, because the callers turn it into an IS NULL or IS NOT NULL test. Parameters,
// type mismatches and types whose keys are not exact are rejected, and UPPER is accepted only on
// strings.
bool ConstantServable(const TDataCursor& cursor, const TFieldDesc& column, const TExpToken* constant, bool upper) {
    if (constant == nullptr || constant->TokenClass != TExpTokenClass::Constant || constant->IsParam) return false;
    if (constant->IsNull) return true;
    if (constant->DataType != column.FieldType) return false;
    switch (column.FieldType) {
        case kFieldTypeBlob:
        case kFieldTypeBCD:  // keyed as a clamped currency: not exact
        case kFieldTypeNone:
            return false;
        default:
            break;
    }
    if (column.FieldType != kFieldTypeString) return !upper;
    const size_t capacity = constant->Value.size();
    const char* text = reinterpret_cast<const char*>(constant->Value.data());
    // The text must end inside its buffer and fit the column. For a 10-byte column, 'ABCDEFGHIJK'
    // (11 characters) is refused and left to the evaluator.
    const size_t length = strnlen(text, capacity);
    if (length >= capacity || length > column.Size) return false;
    // Under UPPER the constant must already equal its own upper-case form in the cursor's locale.
    // 'ABC' is served, but 'Abc' is refused: it is left to the evaluator, since the key of its
    // upper-case form would walk the records that equal 'ABC'.
    if (!upper) return true;
    char work[256];
    std::memcpy(work, text, length);
    work[length] = 0;
    UpperCaseLocale(cursor.LanguageId(), cursor.SortId(), work, work);
    return std::memcmp(work, text, length) == 0;
}

// Checks every item of an IN list or BETWEEN pair. BETWEEN needs exactly two items and an IN list
// at least one, and a list longer than 100000 items is refused.
bool ListServable(const TDataCursor& cursor, const TFieldDesc& column, const TExpToken* node, bool upper) {
    const bool between = node->Operator == TExpOperator::Between || node->Operator == TExpOperator::NotBetween;
    int count = 0;
    for (const TExpToken* item = node->Right; item != nullptr; item = item->Right) {
        if (!ConstantServable(cursor, column, item, upper)) return false;
        // A NULL bound makes every comparison false: no key range says that.
        if (between && item->IsNull) return false;
        if (++count > 100000) return false;
    }
    return between ? count == 2 : count >= 1;
}

// ---- The filter ----

TFilter::TFilter(TDataCursor& cursor, TExpToken* tree, bool owns_tree, bool evaluate_last, bool count_check,
                 void* user_data, TDataCursor::TFilterCallback callback)
    : Cursor(cursor), EvaluateLast(evaluate_last), CountCheck(count_check) {
    // A callback filter keeps no tree, so an owned tree is freed here and the rest of the object
    // never reaches it.
    if (callback != nullptr) {
        IsCallback = true;
        Callback = callback;
        UserData = user_data;
        if (owns_tree) FreeExpression(tree);
    } else {
        // The level comes first: when the optimiser raises, the caller
        // still owns the tree.
        OptimizeLevel = cursor.IsRemote() ? kOptimizeNone : cursor.GetOptimizeLevel(TExpOperator::None, tree, count_check);
        Tree = tree;
        OwnsTree = owns_tree;
    }
    // Only a local cursor gets a bitmap. Build and the record updates test Bitmap first, so a
    // remote filter does nothing in them.
    if (!cursor.IsRemote()) Bitmap = AllocRecordsBitmap();
}

TFilter::~TFilter() {
    // The bitmap goes back to the pool even when the tree is not owned.
    if (OwnsTree) FreeExpression(Tree);
    ReleaseRecordsBitmap(Bitmap);
    Active = false;
    OptimizeLevel = kOptimizeNone;
}

// A null tree leaves the filter unchanged. The level is computed before the old tree is freed: if
// the optimiser raises, the filter still holds its old tree and the caller still owns the new one.
void TFilter::SetExpression(TExpToken* tree) {
    if (tree == nullptr) return;
    const uint8_t level = Cursor.GetOptimizeLevel(TExpOperator::None, tree, false);
    if (OwnsTree) FreeExpression(Tree);
    Tree = tree;
    OwnsTree = true;
    OptimizeLevel = level;
}

void TFilter::Build(bool& restart) {
    restart = false;
    // Without a bitmap (a remote cursor) there is nothing to build.
    if (!Bitmap) return;
    // A callback cannot be split into index ranges, so it is always scanned over the candidates.
    if (IsCallback) {
        OptimizeLevel = kOptimizeNone;
        ScanRecords(*Bitmap, nullptr, restart, TExpOperator::And);
        return;
    }
    BuildBitmap(*Bitmap, Tree, restart, TExpOperator::And);
}

// Record numbers start at 1, so smaller numbers are ignored. When the bitmap is shorter than the
// record number it is grown first. For example, with 10 bits and record 13 the size becomes 13 and
// bits 11 and 12 are cleared.
void TFilter::UpdateRecord(int32_t record_no, const uint8_t* record) {
    if (!Bitmap || record_no < 1) return;
    if (Bitmap->BitCount() < record_no) {
        const int32_t old_size = Bitmap->BitCount();
        Bitmap->SetSize(record_no);
        // Bits a shrink left behind must not come back.
        for (int32_t n = old_size + 1; n < record_no; ++n) Bitmap->ClearBit(n);
    }
    // The bit is set before the evaluation, and the evaluation then decides it from the record
    // image, whichever of the callback or the tree applies.
    Bitmap->SetBit(record_no);
    Cursor.EvaluateRecord(record, record_no, Callback, UserData, Tree, *Bitmap);
}

void TFilter::ClearRecord(int32_t record_no) {
    if (Bitmap) Bitmap->ClearBit(record_no);
}

// Evaluates record by record under the candidates in bitmap. A callback filter passes no node, and
// an expression filter passes no callback.
void TFilter::ScanRecords(TRecordsBitmap& bitmap, const TExpToken* node, bool& restart, TExpOperator parent_op) {
    if (IsCallback) {
        Cursor.ScanRecords(bitmap, nullptr, restart, Callback, UserData, parent_op);
    } else {
        Cursor.ScanRecords(bitmap, node, restart, nullptr, nullptr, parent_op);
    }
}

// Applies the rule stated at the top of the file to a single node. An empty bitmap or a missing
// node has nothing to build, and a node the optimiser did not serve is evaluated directly.
void TFilter::BuildBitmap(TRecordsBitmap& bitmap, TExpToken* node, bool& restart, TExpOperator parent_op) {
    restart = false;
    if (bitmap.BitCount() == 0 || node == nullptr) return;
    if (node->OptimizeLevel == kOptimizeNone) {
        ScanRecords(bitmap, node, restart, parent_op);
        return;
    }
    bool upper = false;
    const TExpToken* column = ComparedColumn(node, upper);
    bool served = false;
    switch (node->TokenClass) {
        case TExpTokenClass::Unary:
            if (node->Operator == TExpOperator::IsNull || node->Operator == TExpOperator::IsNotNull) {
                // IS NULL and IS NOT NULL are served only on a plain column: under UPPER they fall
                // through to the scan.
                if (column != nullptr && !upper) {
                    served = ApplyComparisonRange(bitmap, node->Operator, restart, 0, nullptr, column, false, false);
                }
            } else if (node->Operator == TExpOperator::Not) {
                // NOT builds its operand on a copy of the candidates, then inverts the result. If
                // the copy satisfies R AND C = operand AND C, then NOT R AND C = NOT operand AND
                // C, so the file's rule still holds after the inversion.
                TPooledBitmap copy;
                copy->Assign(bitmap);
                BuildBitmap(*copy, node->Left, restart, TExpOperator::Not);
                if (!restart) {
                    bitmap.Assign(*copy);
                    bitmap.Invert();
                }
                served = true;
            } else if (node->Operator == TExpOperator::Negate || node->Operator == TExpOperator::Plus) {
                // A unary plus or minus over a node has the same truth set as its operand, so the
                // operand's bitmap is taken unchanged.
                TPooledBitmap copy;
                copy->Assign(bitmap);
                BuildBitmap(*copy, node->Left, restart, node->Operator);
                if (!restart) bitmap.Assign(*copy);
                served = true;
            }
            break;
        case TExpTokenClass::Binary:
            if (node->Operator == TExpOperator::And) {
                // A pair of bounds on one column, such as b >= x AND b < y, is handled by a single
                // index walk before the general AND.
                if (ApplyBoundedRange(bitmap, node, restart)) {
                    served = true;
                    break;
                }
                const uint8_t l = node->Left != nullptr ? node->Left->OptimizeLevel : 0;
                const uint8_t r = node->Right != nullptr ? node->Right->OptimizeLevel : 0;
                // The better-served operand goes first, so that a scanned
                // operand is evaluated only on the records it leaves.
                if ((l == kOptimizeNone && r != kOptimizeNone) || (l == kOptimizePartial && r == kOptimizeFull)) {
                    // The swap changes the tree itself, so later builds find the operands already
                    // in this order.
                    std::swap(node->Left, node->Right);
                }
                TPooledBitmap first;
                first->Assign(bitmap);
                BuildBitmap(*first, node->Left, restart, TExpOperator::And);
                if (restart) return;
                TPooledBitmap second;
                // The right operand takes the left operand's result as its candidates, so a
                // scanned right side is evaluated only on the records the left side kept. ANDing
                // the two results then gives R AND L AND C.
                second->Assign(*first);
                BuildBitmap(*second, node->Right, restart, TExpOperator::And);
                if (restart) return;
                second->AndWith(*first);
                bitmap.Assign(*second);
                served = true;
            } else if (node->Operator == TExpOperator::Or) {
                // Only a fully served OR is split; a partly served one falls through to the scan.
                if (node->OptimizeLevel != kOptimizeFull) break;
                TPooledBitmap first;
                first->Assign(bitmap);
                BuildBitmap(*first, node->Left, restart, TExpOperator::Or);
                if (restart) return;
                TPooledBitmap second;
                second->Assign(*first);
                // The right operand is built over every record, not only those the left side
                // marked. ORing the two results then gives (L AND C) OR (Right AND C) once the
                // candidates are applied.
                second->SetAll();
                BuildBitmap(*second, node->Right, restart, TExpOperator::Or);
                if (restart) return;
                second->OrWith(*first);
                bitmap.Assign(*second);
                served = true;
            } else if (IsComparisonOperator(node->Operator) && column != nullptr) {
                served = ApplyComparisonRange(bitmap, node->Operator, restart, 0, node->Right, column, upper, upper);
                // For a non-NULL constant the marked range is inverted into the answer for
                // NotEqual. A NULL constant was turned into IS NOT NULL inside the call and is not
                // inverted.
                if (served && !restart && node->Operator == TExpOperator::NotEqual && !node->Right->IsNull) {
                    bitmap.Invert();
                }
            }
            break;
        case TExpTokenClass::StringCompare:
            if (IsComparisonOperator(node->Operator) && column != nullptr) {
                served = ApplyComparisonRange(bitmap, node->Operator, restart, node->PrefixLength, node->Right,
                                              column, upper || node->CaseInsensitive, upper);
                if (served && !restart && node->Operator == TExpOperator::NotEqual && !node->Right->IsNull) {
                    bitmap.Invert();
                }
            }
            break;
        case TExpTokenClass::Predicate:
            if (column == nullptr) break;
            if (node->Operator == TExpOperator::InList || node->Operator == TExpOperator::NotInList) {
                const TExpToken* item = node->Right;
                // Each item of the list is walked as an equality, and the walks are ORed together.
                // One item that is not served marks the whole node unserved, and it is then
                // scanned.
                served = ApplyComparisonRange(bitmap, TExpOperator::Equal, restart, 0, item, column, upper, upper);
                if (!served || restart) break;
                for (item = item->Right; item != nullptr && !restart; item = item->Right) {
                    TPooledBitmap more;
                    more->Assign(bitmap);
                    if (!ApplyComparisonRange(*more, TExpOperator::Equal, restart, 0, item, column, upper, upper)) {
                        served = false;
                        break;
                    }
                    if (!restart) bitmap.OrWith(*more);
                }
                if (served && !restart && node->Operator == TExpOperator::NotInList) bitmap.Invert();
            } else if (node->Operator == TExpOperator::Between || node->Operator == TExpOperator::NotBetween) {
                const TExpToken* low = node->Right;
                // The BETWEEN pair is chained through Right: the low bound first, then the high
                // bound.
                const TExpToken* high = low != nullptr ? low->Right : nullptr;
                served = ApplyBetweenRange(bitmap, node->Operator, restart, high, low, column, upper);
                if (served && !restart && node->Operator == TExpOperator::NotBetween) bitmap.Invert();
            }
            break;
        default:
            break;
    }
    // After a restart the bitmap is left partly built; the cursor starts the view over anyway, so
    // it is not scanned here.
    if (restart) return;
    // No index serves the node (any more): it is evaluated.
    if (!served) ScanRecords(bitmap, node, restart, parent_op);
}

namespace {

// The constant's key image after the not-null byte of key.
void BuildConstantKey(const TDataCursor& cursor, const TFieldDesc& desc, const TExpToken* constant, uint8_t* key,
                      bool upper_case) {
    // The buffer is zero-filled and copies at most kValueBufferSize bytes. A string is also cut at
    // the column size, so its key never carries bytes beyond the column.
    uint8_t value[kValueBufferSize + 8] = {};
    const size_t bytes = std::min<size_t>(constant->Value.size(), kValueBufferSize);
    std::memcpy(value, constant->Value.data(), bytes);
    if (desc.FieldType == kFieldTypeString) value[std::min<size_t>(desc.Size, kValueBufferSize - 1)] = 0;
    BuildFieldKey(desc, value, key, upper_case, false, cursor.LanguageId(), cursor.SortId());
}

}  // namespace

bool TFilter::ApplyComparisonRange(TRecordsBitmap& bitmap, TExpOperator op, bool& restart, int32_t prefix_length,
                                   const TExpToken* constant, const TExpToken* column, bool case_insensitive,
                                   bool upper) {
    TFieldDesc desc;
    // A field number the table no longer knows, or a cursor without a table, means the node is not
    // served and the caller scans it.
    if (Cursor.Table() == nullptr || !Cursor.Table()->FindFieldDescByNumber(column->FieldNo, desc)) return false;
    const bool null_test = op == TExpOperator::IsNull || op == TExpOperator::IsNotNull;
    if (!null_test && !ConstantServable(Cursor, desc, constant, upper)) return false;
    // The restorer puts the cursor's own index back on every return from here on, including the
    // early ones.
    TDataCursor::TIndexRestorer restore(Cursor);
    if (!Cursor.SelectIndexForColumn(column->FieldNo, case_insensitive, null_test)) return false;
    const TIndexDesc& index = Cursor.Keys().IndexDesc();
    TKeyBuffer first{};
    TKeyBuffer last{};
    if (constant == nullptr || constant->IsNull) {
        if (op == TExpOperator::Equal) op = TExpOperator::IsNull;
        if (op == TExpOperator::NotEqual) op = TExpOperator::IsNotNull;
        // A NULL ordered against a column is left to the evaluator (a NULL
        // string orders as the empty string).
        if (op != TExpOperator::IsNull && op != TExpOperator::IsNotNull) return false;
    } else {
        // A NULL constant builds no key: the IS NULL and IS NOT NULL ranges are made from the
        // operator alone.
        BuildConstantKey(Cursor, desc, constant, first.data(), index.CaseInsensitive != 0);
    }
    const uint16_t key_length = FieldKeyLength(desc);
    const bool descending = index.Descending != 0;
    // A collated string has no successor or predecessor key (the collation
    // compares only up to the terminator): > and < are >= and <= without
    // the keys equal to the constant.
    const bool strict = op == TExpOperator::Greater || op == TExpOperator::Less;
    // name > 'B' under a collation becomes name >= 'B' with the keys equal to 'B' removed.
    // equal_first is copied before BuildKeyRange rewrites first, so the equality range starts from
    // the constant's own key.
    if (strict && Cursor.LanguageId() != 0 && desc.FieldType == kFieldTypeString) {
        TKeyBuffer equal_first = first;
        TKeyBuffer equal_last{};
        const TExpOperator inclusive = op == TExpOperator::Greater ? TExpOperator::GreaterEqual : TExpOperator::LessEqual;
        Cursor.BuildKeyRange(inclusive, desc.FieldType, first.data(), last.data(), descending, 0, key_length);
        MarkRange(bitmap, inclusive, restart, first.data(), last.data(), descending, 0, key_length, desc.FieldType);
        if (restart) return true;
        Cursor.BuildKeyRange(TExpOperator::Equal, desc.FieldType, equal_first.data(), equal_last.data(), descending, 0,
                             key_length);
        // The equality keys are marked on a copy of the candidates, inverted and ANDed into the
        // result, which removes only the records whose key equals the constant.
        TPooledBitmap equal;
        equal->Assign(bitmap);
        Cursor.MarkKeysBetween(equal_first.data(), equal_last.data(), restart, *equal);
        if (restart) return true;
        equal->Invert();
        bitmap.AndWith(*equal);
        return true;
    }
    // When BuildKeyRange finds no possible range, no record can match: the bitmap is cleared, and
    // the node still counts as served.
    if (!Cursor.BuildKeyRange(op, desc.FieldType, first.data(), last.data(), descending, prefix_length, key_length)) {
        bitmap.ClearAll();
        return true;
    }
    MarkRange(bitmap, op, restart, first.data(), last.data(), descending, prefix_length, key_length, desc.FieldType);
    return true;
}

bool TFilter::ApplyBetweenRange(TRecordsBitmap& bitmap, TExpOperator op, bool& restart, const TExpToken* high,
                                const TExpToken* low, const TExpToken* column, bool case_insensitive) {
    TFieldDesc desc;
    if (Cursor.Table() == nullptr || !Cursor.Table()->FindFieldDescByNumber(column->FieldNo, desc)) return false;
    // A NULL bound makes every BETWEEN false or unknown, so that case is left to the evaluator.
    if (low == nullptr || high == nullptr || low->IsNull || high->IsNull) return false;
    if (!ConstantServable(Cursor, desc, low, case_insensitive) || !ConstantServable(Cursor, desc, high, case_insensitive)) {
        return false;
    }
    TDataCursor::TIndexRestorer restore(Cursor);
    if (!Cursor.SelectIndexForColumn(column->FieldNo, case_insensitive, false)) return false;
    const TIndexDesc& index = Cursor.Keys().IndexDesc();
    TKeyBuffer first{};
    TKeyBuffer last{};
    BuildConstantKey(Cursor, desc, low, first.data(), index.CaseInsensitive != 0);
    BuildConstantKey(Cursor, desc, high, last.data(), index.CaseInsensitive != 0);
    const uint16_t key_length = FieldKeyLength(desc);
    const bool descending = index.Descending != 0;
    Cursor.BuildKeyRange(op, desc.FieldType, first.data(), last.data(), descending, 0, key_length);
    MarkRange(bitmap, op, restart, first.data(), last.data(), descending, 0, key_length, desc.FieldType);
    return true;
}

namespace {

// Which side of the column an operator bounds, for pairing two comparisons of one column.
bool IsLowerBound(TExpOperator op) { return op == TExpOperator::Greater || op == TExpOperator::GreaterEqual; }
bool IsUpperBound(TExpOperator op) { return op == TExpOperator::Less || op == TExpOperator::LessEqual; }

// A plain column compared with a constant (no UPPER, no prefix), the form
// whose key range BuildKeyRange makes exactly.
const TExpToken* BoundColumn(const TExpToken* node) {
    // Only plain Binary comparisons with a non-NULL constant qualify. UPPER, prefix forms and
    // string compares keep their own paths.
    if (node == nullptr || node->TokenClass != TExpTokenClass::Binary) return nullptr;
    if (!IsLowerBound(node->Operator) && !IsUpperBound(node->Operator)) return nullptr;
    bool upper = false;
    const TExpToken* column = ComparedColumn(node, upper);
    if (column == nullptr || upper || node->Right == nullptr || node->Right->IsNull) return nullptr;
    return column;
}

}  // namespace

bool TFilter::ApplyBoundedRange(TRecordsBitmap& bitmap, const TExpToken* node, bool& restart) {
    const TExpToken* low = node->Left;
    const TExpToken* high = node->Right;
    const TExpToken* column = BoundColumn(low);
    const TExpToken* other = BoundColumn(high);
    if (column == nullptr || other == nullptr || column->FieldNo != other->FieldNo) return false;
    // The operands are put in order so that low holds the lower bound. Two lower bounds or two
    // upper bounds on the column are not paired.
    if (IsLowerBound(high->Operator)) std::swap(low, high);
    if (!IsLowerBound(low->Operator) || !IsUpperBound(high->Operator)) return false;
    TFieldDesc desc;
    if (Cursor.Table() == nullptr || !Cursor.Table()->FindFieldDescByNumber(column->FieldNo, desc)) return false;
    // Strings keep their own paths: a collated string has no successor or
    // predecessor key, and NULL strings order below every bound.
    if (desc.FieldType == kFieldTypeString) return false;
    if (!ConstantServable(Cursor, desc, low->Right, false) || !ConstantServable(Cursor, desc, high->Right, false)) {
        return false;
    }
    TDataCursor::TIndexRestorer restore(Cursor);
    if (!Cursor.SelectIndexForColumn(column->FieldNo, false, false)) return false;
    const TIndexDesc& index = Cursor.Keys().IndexDesc();
    const uint16_t key_length = FieldKeyLength(desc);
    const bool descending = index.Descending != 0;
    TKeyBuffer low_first{};
    TKeyBuffer low_last{};
    TKeyBuffer high_first{};
    TKeyBuffer high_last{};
    BuildConstantKey(Cursor, desc, low->Right, low_first.data(), index.CaseInsensitive != 0);
    BuildConstantKey(Cursor, desc, high->Right, high_first.data(), index.CaseInsensitive != 0);
    if (!Cursor.BuildKeyRange(low->Operator, desc.FieldType, low_first.data(), low_last.data(), descending, 0,
                              key_length) ||
        !Cursor.BuildKeyRange(high->Operator, desc.FieldType, high_first.data(), high_last.data(), descending, 0,
                              key_length)) {
        // Either bound having an empty range leaves nothing to mark.
        bitmap.ClearAll();
        return true;
    }
    // Each bound's range is open at one end of the index (whichever end its
    // order puts there): the records of both lie from the later first key
    // to the earlier last key. Crossed bounds walk nothing.
    const uint16_t length = Cursor.GetKeyLength();
    // The later of the two first keys and the earlier of the two last keys are taken in the
    // index's own key order. For b >= 10 AND b < 20 the walk runs from 10 to the last key below
    // 20; for b > 20 AND b < 10 the first key lies after the last, and nothing is walked.
    const uint8_t* first = Cursor.CompareKeys(low_first.data(), high_first.data(), length) >= 0 ? low_first.data()
                                                                                                : high_first.data();
    const uint8_t* last =
        Cursor.CompareKeys(low_last.data(), high_last.data(), length) <= 0 ? low_last.data() : high_last.data();
    MarkRange(bitmap, TExpOperator::Between, restart, first, last, descending, 0, key_length, desc.FieldType);
    return true;
}

void TFilter::MarkRange(TRecordsBitmap& bitmap, TExpOperator op, bool& restart, const uint8_t* first,
                        const uint8_t* last, bool descending, int32_t prefix_length, uint16_t key_length,
                        uint8_t field_type) {
    // The count check runs only when it was asked for and the cursor has no collation (language
    // 0).
    if (CountCheck && Cursor.LanguageId() == 0) {
        const int32_t count = Cursor.CountKeysBetween(first, last, restart);
        if (restart) return;
        // When the range holds more than half the records, the complement is walked instead. For
        // example, 700 of 1000 records in range walks the other 300 and inverts.
        if (Cursor.GetTotalRecordCount() - count < count) {
            // last and first are passed in the order of ApplyComplementRange's high and low
            // parameters.
            ApplyComplementRange(bitmap, op, restart, last, first, descending, prefix_length, key_length, field_type);
            return;
        }
    }
    Cursor.MarkKeysBetween(first, last, restart, bitmap);
}

// The keys before low and after high are walked directly (strictly outside
// the bounds), so no predecessor or successor key is built: a key of all
// zero bytes before the range is marked like any other.
void TFilter::ApplyComplementRange(TRecordsBitmap& bitmap, TExpOperator /*op*/, bool& restart, const uint8_t* high,
                                   const uint8_t* low, bool /*descending*/, int32_t /*prefix_length*/,
                                   uint16_t /*key_length*/, uint8_t /*field_type*/) {
    // The keys outside the range are marked, and the inversion leaves the range's records set;
    // after a restart the partial bitmap is left as it is.
    Cursor.MarkKeysOutside(low, high, restart, bitmap);
    if (!restart) bitmap.Invert();
}

}  // namespace kelpar
