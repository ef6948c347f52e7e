// The filter optimiser: how much of an expression the cursor's indexes can
// serve. Every node visited gets its level (0 evaluated record by record,
// 1 partly and 2 fully served by index ranges); the filter bitmaps read the
// levels, and the SQL planner asks the same question for its WHERE terms.
//
// A node keeps only the level: the index that serves it is looked up again
// when the bitmap is built.
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/filter/filter.h"
#include "engine/core/filter/filter_nodes.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

namespace {

// Deeper trees are evaluated as they are: the walk must not exhaust the
// stack on a long chain of ANDs.
constexpr int kMaxOptimizeDepth = 512;

// Levels left by an earlier optimisation must not survive in a subtree the
// walk does not enter.
void ClearLevels(TExpToken* root) {
    std::vector<TExpToken*> stack{root};
    while (!stack.empty()) {
        TExpToken* node = stack.back();
        stack.pop_back();
        if (node == nullptr) continue;
        node->OptimizeLevel = kOptimizeNone;
        stack.push_back(node->Left);
        stack.push_back(node->Right);
        stack.push_back(node->Third);
    }
}

// Whether some index of the table leads with the field. Selecting an index
// for a node means saving and restoring the cursor's index around it: a
// filter rebound for every row of a join asks about columns that no index
// leads with often enough for that to matter.
bool AnyIndexLeadsWith(const TDataTable& table, int field_no) {
    const int count = table.GetIndexCount();
    for (int slot = table.GetNoPrimaryIndex() ? 1 : 0; slot <= count && slot < kRecordIdIndex; ++slot) {
        const TIndexDesc desc = table.GetIndexDesc(slot);
        if (KeyFieldListLength(desc) != 0 && desc.KeyFields[0] == field_no) return true;
    }
    return false;
}

}  // namespace

bool TDataCursor::SelectIndexForColumn(int field_no, bool case_insensitive, bool any_case) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    TFieldDesc field;
    if (!table.FindFieldDescByNumber(static_cast<int16_t>(field_no), field)) return false;
    const bool string_field = field.FieldType == kFieldTypeString;
    const int count = table.GetIndexCount();
    for (int slot = table.GetNoPrimaryIndex() ? 1 : 0; slot <= count && slot < kRecordIdIndex; ++slot) {
        const TIndexDesc desc = table.GetIndexDesc(slot);
        if (KeyFieldListLength(desc) == 0 || desc.KeyFields[0] != field_no) continue;
        if (!(any_case || (desc.CaseInsensitive != 0) == case_insensitive || !string_field)) continue;
        // A descending first field of an ascending collated index orders by
        // the comparison alone; its ranges are not built here.
        if (language_id_ != 0 && desc.Descending == 0 && desc.FieldDescending[0] != 0) continue;
        SelectIndex(slot);
        return true;
    }
    return false;
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataCursor::CountMatchingKeys(TExpOperator op, const TExpToken* column, int32_t prefix_length,
                                       const TExpToken* constant) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    TFieldDesc desc;
    if (!table.FindFieldDescByNumber(column->FieldNo, desc)) return 0;
    const TIndexDesc& index = keys_.IndexDesc();
    for (int attempt = 0;; ++attempt) {
        CheckRestart(attempt);
        TKeyBuffer first{};
        TKeyBuffer last{};
        TExpOperator range_op = op;
        const bool between = op == TExpOperator::Between || op == TExpOperator::NotBetween;
        if (constant == nullptr || constant->IsNull) {
            if (op == TExpOperator::Equal || op == TExpOperator::InList || op == TExpOperator::NotInList) {
                range_op = TExpOperator::IsNull;
            } else if (op == TExpOperator::NotEqual) {
                range_op = TExpOperator::IsNotNull;
            } else if (op != TExpOperator::IsNull && op != TExpOperator::IsNotNull) {
                return 0;
            }
        } else {
            uint8_t value[kValueBufferSize + 8] = {};
            std::memcpy(value, constant->Value.data(), std::min<size_t>(constant->Value.size(), kValueBufferSize));
            if (desc.FieldType == kFieldTypeString) value[std::min<size_t>(desc.Size, kValueBufferSize - 1)] = 0;
            BuildFieldKey(desc, value, first.data(), index.CaseInsensitive != 0, false, language_id_, sort_id_);
            if (op == TExpOperator::InList || op == TExpOperator::NotInList) range_op = TExpOperator::Equal;
            if (between && constant->Right != nullptr && !constant->Right->IsNull) {
                std::memcpy(value, constant->Right->Value.data(),
                            std::min<size_t>(constant->Right->Value.size(), kValueBufferSize));
                if (desc.FieldType == kFieldTypeString) value[std::min<size_t>(desc.Size, kValueBufferSize - 1)] = 0;
                BuildFieldKey(desc, value, last.data(), index.CaseInsensitive != 0, false, language_id_, sort_id_);
            }
        }
        if (!BuildKeyRange(range_op, desc.FieldType, first.data(), last.data(), index.Descending != 0, prefix_length,
                           FieldKeyLength(desc))) {
            return 0;
        }
        bool restart = false;
        const int32_t count = CountKeysBetween(first.data(), last.data(), restart);
        if (!restart) return count;
    }
} catch (...) {
    LeaveFailedCall();
}

namespace {

struct TOptimizer {
    TDataCursor& cursor;
    bool count_check;

    // The count check of a non-root served node: more than 90 % of the
    // records is not worth an index walk inside AND or OR.
    uint8_t Checked(TExpOperator parent_op, TExpOperator op, const TExpToken* column, int32_t prefix,
                    const TExpToken* constant) {
        if (!count_check || parent_op == TExpOperator::None) return kOptimizeFull;
        const int32_t count = cursor.CountMatchingKeys(op, column, prefix, constant);
        const auto limit = static_cast<int64_t>(std::trunc(0.9 * cursor.GetTotalRecordCount()));
        return count <= limit ? kOptimizeFull : kOptimizeNone;
    }

    uint8_t Level(TExpOperator parent_op, TExpToken* node, int depth) {
        if (node == nullptr) return kOptimizeNone;
        if (depth > kMaxOptimizeDepth) {
            ClearLevels(node);
            return kOptimizeNone;
        }
        uint8_t level = kOptimizeNone;
        bool upper = false;
        const TExpToken* column = ComparedColumn(node, upper);
        TFieldDesc desc;
        const bool known = column != nullptr && cursor.Table() != nullptr &&
                           cursor.Table()->FindFieldDescByNumber(column->FieldNo, desc);
        switch (node->TokenClass) {
            case TExpTokenClass::Unary:
                if (node->Operator == TExpOperator::IsNull || node->Operator == TExpOperator::IsNotNull) {
                    if (known && !upper && AnyIndexLeadsWith(*cursor.Table(), column->FieldNo)) {
                        TDataCursor::TIndexRestorer restore(cursor);
                        if (cursor.SelectIndexForColumn(column->FieldNo, false, true)) {
                            level = Checked(parent_op, node->Operator, column, 0, nullptr);
                        }
                    }
                } else if (node->Operator == TExpOperator::Not || node->Operator == TExpOperator::Negate ||
                           node->Operator == TExpOperator::Plus) {
                    level = Level(node->Operator, node->Left, depth + 1);
                }
                break;
            case TExpTokenClass::Binary:
                if (node->Operator == TExpOperator::And) {
                    const uint8_t l = Level(TExpOperator::And, node->Left, depth + 1);
                    const uint8_t r = Level(TExpOperator::And, node->Right, depth + 1);
                    if (l == kOptimizeFull && r == kOptimizeFull) {
                        level = kOptimizeFull;
                    } else if (l == kOptimizeNone && r == kOptimizeNone) {
                        level = kOptimizeNone;
                    } else {
                        level = kOptimizePartial;
                        if ((l == kOptimizeNone && r != kOptimizeNone) || (l == kOptimizePartial && r == kOptimizeFull)) {
                            std::swap(node->Left, node->Right);
                        }
                    }
                } else if (node->Operator == TExpOperator::Or) {
                    const uint8_t l = Level(TExpOperator::Or, node->Left, depth + 1);
                    const uint8_t r = Level(TExpOperator::Or, node->Right, depth + 1);
                    level = l == kOptimizeFull && r == kOptimizeFull ? kOptimizeFull : kOptimizeNone;
                } else if (IsComparisonOperator(node->Operator)) {
                    level = Comparison(parent_op, node, column, known ? &desc : nullptr, upper, false);
                }
                break;
            case TExpTokenClass::StringCompare:
                if (IsComparisonOperator(node->Operator)) {
                    level = Comparison(parent_op, node, column, known ? &desc : nullptr, upper,
                                       upper || node->CaseInsensitive);
                }
                break;
            case TExpTokenClass::Predicate:
                if (known && (node->Operator == TExpOperator::InList || node->Operator == TExpOperator::NotInList ||
                              node->Operator == TExpOperator::Between || node->Operator == TExpOperator::NotBetween)) {
                    if (ListServable(cursor, desc, node, upper) && StringsServable(desc, node) &&
                        AnyIndexLeadsWith(*cursor.Table(), column->FieldNo)) {
                        TDataCursor::TIndexRestorer restore(cursor);
                        if (cursor.SelectIndexForColumn(column->FieldNo, upper, false)) {
                            level = Checked(parent_op, node->Operator, column, 0, node->Right);
                        }
                    }
                }
                break;
            default:
                break;
        }
        node->OptimizeLevel = level;
        return level;
    }

    // Under a collation a prefix of a string does not order as its whole
    // strings do ("Ab" sorts between "a" padded low and "a" padded high):
    // prefix comparisons of strings are evaluated there.
    bool StringsServable(const TFieldDesc& desc, const TExpToken* node) const {
        if (cursor.LanguageId() == 0 || desc.FieldType != kFieldTypeString) return true;
        return node->TokenClass != TExpTokenClass::StringCompare || node->PrefixLength == 0;
    }

    uint8_t Comparison(TExpOperator parent_op, TExpToken* node, const TExpToken* column, const TFieldDesc* desc,
                       bool upper, bool case_insensitive) {
        if (desc == nullptr || !ConstantServable(cursor, *desc, node->Right, upper)) return kOptimizeNone;
        const bool equality = node->Operator == TExpOperator::Equal || node->Operator == TExpOperator::NotEqual;
        if (node->Right->IsNull && !equality) return kOptimizeNone;
        if (!StringsServable(*desc, node) || !AnyIndexLeadsWith(*cursor.Table(), column->FieldNo)) return kOptimizeNone;
        TDataCursor::TIndexRestorer restore(cursor);
        if (!cursor.SelectIndexForColumn(column->FieldNo, case_insensitive, false)) return kOptimizeNone;
        const int32_t prefix = node->TokenClass == TExpTokenClass::StringCompare ? node->PrefixLength : 0;
        return Checked(parent_op, node->Operator, column, prefix, node->Right);
    }
};

}  // namespace

uint8_t TDataCursor::GetOptimizeLevel(TExpOperator parent_op, TExpToken* node, bool count_check) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    // A canned query result has no indexes worth asking.
    if (query_result_ && !query_source_) return kOptimizeNone;
    // Every node's level is set, so a table without indexes clears them all.
    if (table.GetNoPrimaryIndex() && table.GetIndexCount() == 0) {
        ClearLevels(node);
        return kOptimizeNone;
    }
    // Each node that selects an index restores the cursor's own around it.
    TOptimizer optimizer{*this, count_check};
    return optimizer.Level(parent_op, node, 0);
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
