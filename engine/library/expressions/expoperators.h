// The operators and predicates of the expression language: what each one
// computes from operands the evaluator has already computed.
//
// A kernel writes into a result node that starts as a copy of the operator
// node (its type, size and scale are those the semantic check gave it, its
// value bytes zero). Operand pairs the check refuses write nothing.
//
// NULL rules: two NULLs are equal; a NULL and a value are unequal; an
// ordering with exactly one NULL is false (text orders by its value, an
// empty text being NULL); arithmetic with a NULL operand and division by zero
// give NULL. Integer arithmetic wraps (32 bits unless a 64-bit integer takes
// part); a float result beyond the double range, or a currency amount beyond
// 64 bits, raises EOverflow (platform/math_error.h).
#pragma once

#include <cstdint>

#include "engine/library/expressions/exptoken.h"

namespace kelpar {

// 0 stays 0, every other value becomes 1.
uint16_t NormalizeBoolean(uint16_t value);

// NOT, the unary NULL tests and the signs.
void UnaryOperator(TExpOperator op, const TExpToken& operand, TExpToken& result);

// Comparisons, AND, OR and the arithmetic operators. For a concatenation the
// caller sizes the result to hold both texts; a shorter result is cut.
void BinaryOperator(TExpOperator op, const TExpToken& left, const TExpToken& right,
                    TExpToken& result, uint16_t language, uint16_t sort);

// = and <> of a prefix-and-case string comparison: the first prefixLength
// characters (the whole texts when 0), without regard to case when asked.
void CompareStringsOperator(TExpOperator op, int32_t prefixLength, bool caseInsensitive,
                            uint16_t language, uint16_t sort, TExpToken& result,
                            const TExpToken& right, const TExpToken& left);

// LIKE over zero-terminated texts: % matches any run of characters (also an
// empty one), _ exactly one; other characters compare by CompareChars. There
// is no escape character. Time is linear in the value for every pattern with
// at most one %, and at worst value length x pattern length.
bool LikeMatch(uint16_t language, uint16_t sort, const char* value, const char* pattern);

// The answers of the = and ordering kernels, for the predicates. A pair the
// check refuses is not equal and not ordered.
bool ValuesEqual(const TExpToken& left, const TExpToken& right, uint16_t language,
                 uint16_t sort);
bool ValuesOrdered(TExpOperator op, const TExpToken& left, const TExpToken& right,
                   uint16_t language, uint16_t sort);

// Converts a constant's value (sourceValue, in the source node's type) to the
// target node's type and writes target.DataSize bytes (at most a BCD's 34)
// to output. True only when the converted value compares equal to the
// original: a value the target type cannot hold (5.7 for an integer, 70000
// for a 16-bit integer, a timestamp that is not at midnight for a date) is
// not exact, and the caller must not use it in its place. False also for a
// pair without a conversion.
bool ConvertConstantValue(const TExpToken& source, const uint8_t* sourceValue,
                          const TExpToken& target, uint8_t* output);

}  // namespace kelpar
