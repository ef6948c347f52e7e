// Type rules of the expression operators, as pure functions of the operator
// and the operands' engine field types and subtypes (fieldtypes.h).
//
// Groups: numeric = 5, 6, 7, 8, 12, 18; integer = 5, 6, 12, 18; text = a
// string (1) or a memo (BLOB 3 of subtype 22); NULL = type 0 (the NULL
// literal and an untyped parameter marker).
#pragma once

#include <cstdint>

#include "engine/library/expressions/exptoken.h"

namespace kelpar {

bool IsNumericType(uint8_t type);
bool IsIntegerType(uint8_t type);
bool IsTextType(uint8_t type, uint8_t subType);
bool IsDateTimeType(uint8_t type);  // date, time or timestamp

// NOT and the unary null tests take a boolean; unary minus the date, the
// signed numbers, time and timestamp; unary plus those and 16-bit unsigned.
bool UnaryOperandAllowed(TExpOperator op, uint8_t type);
uint8_t UnaryResultType(TExpOperator op, uint8_t type);
uint8_t UnaryResultSubtype(TExpOperator op, uint8_t subType);

// Whether the pair may stand on the two sides of the operator; the left
// operand's type selects the rule. Pairs not listed are refused.
bool BinaryOperandsAllowed(TExpOperator op, uint8_t leftType, uint8_t leftSubType,
                           uint8_t rightType, uint8_t rightSubType);
// Type of an allowed pair's result.
uint8_t BinaryResultType(TExpOperator op, uint8_t leftType, uint8_t rightType);
// Memo for text additions with a memo on the left or a string plus a memo;
// money for + and * when a money operand meets a plain one, and for - and /
// with money on the left; else 0.
uint8_t BinaryResultSubtype(TExpOperator op, uint8_t leftType, uint8_t leftSubType,
                            uint8_t rightType, uint8_t rightSubType);

// Size of a value of a fixed-size result type (boolean 2; date, 32-bit
// integer, time 4; float, timestamp, 64-bit integer 8; BCD 34; 16-bit types
// 2); 0 for the types sized by their operands.
int32_t ResultTypeSize(uint8_t type);

// Characters of the longest text form of a value of the type, with the
// terminator (the size a string needs to hold it); 0 for text, bytes and
// BLOBs, whose size is their own.
int32_t TextFormSize(uint8_t type);

// Size of the string or memo made by + from two texts: the two sizes less one
// terminator, kept below kMaxTextResultSize so that a long chain cannot grow
// sizes (and value buffers) without bound.
inline constexpr int32_t kMaxTextResultSize = 512;
int32_t ConcatenatedSize(int32_t leftSize, int32_t rightSize);

}  // namespace kelpar
