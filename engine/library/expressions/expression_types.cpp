/*
 * Decides, from field type and subtype codes alone, whether an operator accepts its operands and
 * what type, subtype and size its result gets. Public predicates sort the codes into numeric,
 * integer, text and date-time groups, and the anonymous helpers hold the rules for each operator.
 * For +, -, * and /, BinaryOperandsAllowed and BinaryResultType both go through ArithmeticResult,
 * so acceptance and result type come from the same rules. No state is kept: every function maps
 * its arguments to a result.
 */
#include "engine/library/expressions/expression_types.h"

#include <algorithm>

#include "engine/library/values/bcd.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

namespace {

// A memo is a BLOB of the memo subtype; any other BLOB is not text.
bool IsMemo(uint8_t type, uint8_t subType) {
    return type == kFieldTypeBlob && subType == kSubTypeMemo;
}

bool IsDateOrTimeStamp(uint8_t type) {
    return type == kFieldTypeDate || type == kFieldTypeTimeStamp;
}

// The integers narrower than 64 bits; IsIntegerType adds the 64-bit one.
bool IsSmallInteger(uint8_t type) {
    return type == kFieldTypeSmallInt || type == kFieldTypeInteger || type == kFieldTypeWord;
}

// Relies on the six comparison codes being contiguous, from Equal (3) to LessEqual (8).
bool IsComparison(TExpOperator op) {
    return op >= TExpOperator::Equal && op <= TExpOperator::LessEqual;
}

// The left type chooses the rule. A NULL left is refused, while a NULL right is accepted for any
// left type that passes the refused-type check, e.g. a BLOB of any subtype = NULL.
bool EqualityAllowed(uint8_t lt, uint8_t ls, uint8_t rt, uint8_t rs) {
    if (lt == kFieldTypeNone) return false;
    for (uint8_t t : {lt, rt}) {
        // These types are refused on either side, even against NULL.
        if (t == kFieldTypeLongWord || t == kFieldTypeExtended || t == kFieldTypeVarBytes)
            return false;
    }
    if (rt == kFieldTypeNone) return true;
    if (IsTextType(lt, ls)) return IsTextType(rt, rs);
    if (IsDateOrTimeStamp(lt)) return IsDateOrTimeStamp(rt);
    // Time, boolean and bytes compare only with the same type, so Time = Date is refused.
    if (lt == kFieldTypeTime || lt == kFieldTypeBoolean || lt == kFieldTypeBytes) return rt == lt;
    if (lt == kFieldTypeBlob) return false;  // other BLOBs compare with NULL only
    if (IsNumericType(lt)) return IsNumericType(rt);
    return false;
}

// Like equality, except that booleans, bytes, BLOBs and NULL have no order; a NULL (type 0) on
// either side is refused because type 0 belongs to no group.
bool OrderingAllowed(uint8_t lt, uint8_t ls, uint8_t rt, uint8_t rs) {
    if (IsTextType(lt, ls)) return IsTextType(rt, rs);
    if (IsDateOrTimeStamp(lt)) return IsDateOrTimeStamp(rt);
    if (lt == kFieldTypeTime) return rt == kFieldTypeTime;
    if (IsNumericType(lt)) return IsNumericType(rt);
    return false;
}

// Result type of two numbers under +, - and *; 0 when either is not a number.
uint8_t NumericResult(uint8_t lt, uint8_t rt) {
    // The widening order is Float, then BCD, then LargeInt, then Integer: SmallInt * BCD gives
    // BCD, Integer * LargeInt gives LargeInt, and SmallInt * Word gives Integer.
    if (!IsNumericType(lt) || !IsNumericType(rt)) return kFieldTypeNone;
    if (lt == kFieldTypeFloat) return kFieldTypeFloat;
    if (rt == kFieldTypeFloat) return kFieldTypeFloat;
    if (lt == kFieldTypeBCD || rt == kFieldTypeBCD) return kFieldTypeBCD;
    if (lt == kFieldTypeLargeInt || rt == kFieldTypeLargeInt) return kFieldTypeLargeInt;
    return kFieldTypeInteger;
}

// Result type of +, 0 for a refused pair.
uint8_t AddResult(uint8_t lt, uint8_t ls, uint8_t rt, uint8_t rs) {
    // A string plus a string stays a string, and a string plus a memo becomes a BLOB
    // (BinaryResultSubtype supplies the memo subtype); anything else after a string is refused.
    if (lt == kFieldTypeString) {
        if (rt == kFieldTypeString) return kFieldTypeString;
        return IsMemo(rt, rs) ? kFieldTypeBlob : kFieldTypeNone;
    }
    // A memo plus any text, string or memo, becomes a BLOB.
    if (IsMemo(lt, ls)) return IsTextType(rt, rs) ? kFieldTypeBlob : kFieldTypeNone;
    // A date-time plus an integer keeps the date-time type, so Date + Integer gives Date; Date +
    // Date is refused because Date is neither an integer nor a number.
    if (lt == kFieldTypeDate || lt == kFieldTypeTime || lt == kFieldTypeTimeStamp)
        return IsIntegerType(rt) ? lt : kFieldTypeNone;
    // The mirrored form, e.g. Integer + Time gives Time.
    if (IsIntegerType(lt) && (rt == kFieldTypeDate || rt == kFieldTypeTime || rt == kFieldTypeTimeStamp))
        return rt;
    return NumericResult(lt, rt);
}

// Result type of -, 0 for a refused pair.
uint8_t SubtractResult(uint8_t lt, uint8_t rt) {
    switch (lt) {
        case kFieldTypeDate:
            // Two dates differ by an integer count, and subtracting an integer shifts the date.
            if (rt == kFieldTypeDate) return kFieldTypeInteger;
            return IsIntegerType(rt) ? kFieldTypeDate : kFieldTypeNone;
        case kFieldTypeTime:
            if (rt == kFieldTypeTime) return kFieldTypeInteger;
            return IsIntegerType(rt) ? kFieldTypeTime : kFieldTypeNone;
        case kFieldTypeTimeStamp:
            // TimeStamp - Date and TimeStamp - Time give Integer; TimeStamp - TimeStamp gives
            // Float.
            if (rt == kFieldTypeDate || rt == kFieldTypeTime) return kFieldTypeInteger;
            if (rt == kFieldTypeTimeStamp) return kFieldTypeFloat;
            return IsIntegerType(rt) ? kFieldTypeTimeStamp : kFieldTypeNone;
        // A date-time on the right of a non-date-time left reaches NumericResult and is refused
        // there, e.g. Integer - Date.
        default:
            return NumericResult(lt, rt);
    }
}

uint8_t DivideResult(uint8_t lt, uint8_t rt) {
    if (!IsNumericType(lt) || !IsNumericType(rt)) return kFieldTypeNone;
    // BCD wins unless the other side is Float: BCD / Integer gives BCD, while BCD / Float and
    // Integer / Integer give Float.
    if ((lt == kFieldTypeBCD && rt != kFieldTypeFloat) || (rt == kFieldTypeBCD && lt != kFieldTypeFloat))
        return kFieldTypeBCD;
    return kFieldTypeFloat;
}

// Shared by BinaryOperandsAllowed, where a nonzero type means the pair is allowed, and by
// BinaryResultType.
uint8_t ArithmeticResult(TExpOperator op, uint8_t lt, uint8_t ls, uint8_t rt, uint8_t rs) {
    switch (op) {
        case TExpOperator::Add: return AddResult(lt, ls, rt, rs);
        case TExpOperator::Subtract: return SubtractResult(lt, rt);
        case TExpOperator::Multiply: return NumericResult(lt, rt);
        case TExpOperator::Divide: return DivideResult(lt, rt);
        default: return kFieldTypeNone;
    }
}

}  // namespace

// Only these six codes are numeric; LongWord and Extended are not, so every numeric rule refuses
// them.
bool IsNumericType(uint8_t type) {
    switch (type) {
        case kFieldTypeSmallInt:
        case kFieldTypeInteger:
        case kFieldTypeFloat:
        case kFieldTypeBCD:
        case kFieldTypeWord:
        case kFieldTypeLargeInt:
            return true;
        default:
            return false;
    }
}

bool IsIntegerType(uint8_t type) {
    return IsSmallInteger(type) || type == kFieldTypeLargeInt;
}

bool IsTextType(uint8_t type, uint8_t subType) {
    return type == kFieldTypeString || IsMemo(type, subType);
}

bool IsDateTimeType(uint8_t type) {
    return type == kFieldTypeDate || type == kFieldTypeTime || type == kFieldTypeTimeStamp;
}

bool UnaryOperandAllowed(TExpOperator op, uint8_t type) {
    switch (op) {
        case TExpOperator::Not:
        case TExpOperator::IsNull:
        case TExpOperator::IsNotNull:
            return type == kFieldTypeBoolean;
        case TExpOperator::Plus:
            // Word is the one type that unary plus accepts and unary minus does not; every other
            // type falls through to the shared list.
            if (type == kFieldTypeWord) return true;
            [[fallthrough]];
        case TExpOperator::Negate:
            switch (type) {
                case kFieldTypeDate:
                case kFieldTypeSmallInt:
                case kFieldTypeInteger:
                case kFieldTypeFloat:
                case kFieldTypeBCD:
                case kFieldTypeTime:
                case kFieldTypeTimeStamp:
                case kFieldTypeLargeInt:
                    return true;
                default:
                    return false;
            }
        default:
            return false;
    }
}

// The null tests and NOT yield boolean; every other operator keeps its operand's type, so the
// result means something only for operands that UnaryOperandAllowed accepts.
uint8_t UnaryResultType(TExpOperator op, uint8_t type) {
    switch (op) {
        case TExpOperator::Not:
        case TExpOperator::IsNull:
        case TExpOperator::IsNotNull:
            return kFieldTypeBoolean;
        default:
            return type;
    }
}

uint8_t UnaryResultSubtype(TExpOperator op, uint8_t subType) {
    // Only the sign operators keep the subtype (money stays money under negation); every other
    // operator gives none.
    return (op == TExpOperator::Negate || op == TExpOperator::Plus) ? subType : kSubTypeNone;
}

bool BinaryOperandsAllowed(TExpOperator op, uint8_t leftType, uint8_t leftSubType,
                           uint8_t rightType, uint8_t rightSubType) {
    switch (op) {
        case TExpOperator::Equal:
        case TExpOperator::NotEqual:
            return EqualityAllowed(leftType, leftSubType, rightType, rightSubType);
        case TExpOperator::Greater:
        case TExpOperator::Less:
        case TExpOperator::GreaterEqual:
        case TExpOperator::LessEqual:
            return OrderingAllowed(leftType, leftSubType, rightType, rightSubType);
        case TExpOperator::And:
        case TExpOperator::Or:
            // Both sides must be boolean, so NULL (type 0) is refused.
            return leftType == kFieldTypeBoolean && rightType == kFieldTypeBoolean;
        case TExpOperator::Add:
        case TExpOperator::Subtract:
        case TExpOperator::Multiply:
        case TExpOperator::Divide:
            // The pair is accepted just when a result type can be computed for it, so acceptance
            // and BinaryResultType use the same rules.
            return ArithmeticResult(op, leftType, leftSubType, rightType, rightSubType) !=
                   kFieldTypeNone;
        default:
            return false;
    }
}

// Comparisons, AND and OR yield boolean whatever the operands.
uint8_t BinaryResultType(TExpOperator op, uint8_t leftType, uint8_t rightType) {
    if (IsComparison(op) || op == TExpOperator::And || op == TExpOperator::Or)
        return kFieldTypeBoolean;
    // Only a memo on either side makes a text sum a memo; the subtype is not
    // needed otherwise, and a BLOB that is not a memo never gets this far.
    const uint8_t ls = leftType == kFieldTypeBlob ? kSubTypeMemo : kSubTypeNone;
    const uint8_t rs = rightType == kFieldTypeBlob ? kSubTypeMemo : kSubTypeNone;
    return ArithmeticResult(op, leftType, ls, rightType, rs);
}

uint8_t BinaryResultSubtype(TExpOperator op, uint8_t leftType, uint8_t leftSubType,
                            uint8_t rightType, uint8_t rightSubType) {
    // For text addition, a memo plus any text gives a memo and so does a string plus a memo; a
    // string plus a string falls through to the money rules below.
    if (op == TExpOperator::Add) {
        if (IsMemo(leftType, leftSubType)) return kSubTypeMemo;
        if (leftType == kFieldTypeString && IsMemo(rightType, rightSubType)) return kSubTypeMemo;
    }
    const bool leftMoney = leftSubType == kSubTypeMoney;
    if (op == TExpOperator::Add || op == TExpOperator::Multiply) {
        // For + and *, none with money gives money, and money with any numeric type gives money
        // (money * Integer). A money right operand meets a left of any other nonzero subtype and
        // gets none.
        if (leftSubType == kSubTypeNone && rightSubType == kSubTypeMoney) return kSubTypeMoney;
        if (leftMoney && IsNumericType(rightType)) return kSubTypeMoney;
    }
    if (op == TExpOperator::Subtract || op == TExpOperator::Divide) {
        // For - and /, money is kept only from the left: money - Integer is money, Integer - money
        // is none.
        if (leftMoney && IsNumericType(rightType)) return kSubTypeMoney;
    }
    return kSubTypeNone;
}

int32_t ResultTypeSize(uint8_t type) {
    switch (type) {
        case kFieldTypeBoolean:
        case kFieldTypeSmallInt:
        case kFieldTypeWord:
            return 2;
        case kFieldTypeDate:
        case kFieldTypeInteger:
        case kFieldTypeTime:
            return 4;
        case kFieldTypeFloat:
        case kFieldTypeTimeStamp:
        case kFieldTypeLargeInt:
            return 8;
        case kFieldTypeBCD:
            return static_cast<int32_t>(sizeof(TBcd));
        default:
            return 0;
    }
}

// Each count is the length of the quoted text plus one terminator, e.g. "-32768" has 6 characters,
// so 7.
int32_t TextFormSize(uint8_t type) {
    switch (type) {
        case kFieldTypeBoolean: return 6;     // "False"
        case kFieldTypeSmallInt: return 7;    // "-32768"
        case kFieldTypeWord: return 6;        // "65535"
        case kFieldTypeInteger: return 12;    // "-2147483648"
        case kFieldTypeLongWord: return 11;   // "4294967295"
        case kFieldTypeLargeInt: return 21;   // "-9223372036854775808"
        case kFieldTypeFloat:                 // "-1.23456789012345E-308"
        case kFieldTypeExtended: return 24;
        case kFieldTypeBCD: return 22;        // "-922337203685477.5808"
        case kFieldTypeDate: return 11;       // "9999-12-31"
        case kFieldTypeTime: return 16;       // "12:59:59.999 PM"
        case kFieldTypeTimeStamp: return 27;  // date, blank, time
        default: return 0;
    }
}

int32_t ConcatenatedSize(int32_t leftSize, int32_t rightSize) {
    // Both sizes include a terminator, so one is dropped: 10 + 20 gives 29. The sum is formed in
    // 64 bits so it cannot overflow before clamping; 400 + 300 gives 512, and sizes whose sum is
    // under 2 give 1.
    const int64_t size = static_cast<int64_t>(leftSize) + rightSize - 1;
    return static_cast<int32_t>(std::clamp<int64_t>(size, 1, kMaxTextResultSize));
}

}  // namespace kelpar
