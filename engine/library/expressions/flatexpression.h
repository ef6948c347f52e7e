// FlatExpressionTree: the one-buffer form of an expression tree that a remote
// cursor sends with an expression filter. Little-endian. One node record per
// node in pre-order (the root at offset 0, then the whole Left subtree, the
// whole Right subtree, the whole Third subtree). A node record is 17 items,
// each a 32-bit signed length n followed by n bytes:
//
//   item  n                     contents
//   1     length of Text        the text's characters, no terminator
//   2     1                     TokenClass
//   3     1                     Operator
//   4     1                     OptimizeLevel
//   5     length of ColumnName  the name's characters (0..255), no length byte
//   6     2                     FieldNo
//   7     4                     DataSize
//   8     DataSize              the first DataSize bytes of Value
//   9     1                     IsNull
//   10    4                     PrefixLength
//   11    1                     CaseInsensitive
//   12    1                     DataType
//   13    1                     SubType
//   14    1                     Scale
//   15    4                     offset of the Left operand's record, 0 if none
//   16    4                     offset of the Right operand's record, 0 if none
//   17    4                     offset of the Third operand's record, 0 if none
//
// A record takes 98 + text length + name length + DataSize bytes. TableName,
// IsParam, the literal fields, Parent, SourceTable, SubQuery and the planner
// marks are not sent. Nothing here reads the form back; the server does.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/library/expressions/exptoken.h"

namespace kelpar {

struct FlatExpressionLayout {
    static constexpr int32_t kItemCount = 17;
    static constexpr int32_t kLengthSize = 4;  // the 32-bit length before each item
    // Items of fixed size, by their n.
    static constexpr int32_t kTokenClassSize = 1;
    static constexpr int32_t kOperatorSize = 1;
    static constexpr int32_t kOptimizeLevelSize = 1;
    static constexpr int32_t kFieldNoSize = 2;
    static constexpr int32_t kDataSizeSize = 4;
    static constexpr int32_t kIsNullSize = 1;
    static constexpr int32_t kPrefixLengthSize = 4;
    static constexpr int32_t kCaseInsensitiveSize = 1;
    static constexpr int32_t kDataTypeSize = 1;
    static constexpr int32_t kSubTypeSize = 1;
    static constexpr int32_t kScaleSize = 1;
    static constexpr int32_t kOffsetSize = 4;
    // Bytes of a record apart from text, name and value: 98.
    static constexpr int32_t kFixedRecordSize =
        kItemCount * kLengthSize + kTokenClassSize + kOperatorSize + kOptimizeLevelSize +
        kFieldNoSize + kDataSizeSize + kIsNullSize + kPrefixLengthSize + kCaseInsensitiveSize +
        kDataTypeSize + kSubTypeSize + kScaleSize + 3 * kOffsetSize;
};
static_assert(FlatExpressionLayout::kFixedRecordSize == 98);

// Writes the flat form of the tree into `buffer` (replacing what it held)
// and returns its size; 0 for a nil root, leaving `buffer` untouched. Fills
// each node's LeftOffset, RightOffset, ThirdOffset and FlatPosition. On a
// failure (out of memory, or a form beyond 2 GiB) `buffer` is unchanged.
int32_t FlattenExpression(TExpToken* root, std::vector<uint8_t>& buffer);

}  // namespace kelpar
