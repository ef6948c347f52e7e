// The semantic check: one walk over the tree with an explicit stack. A node
// is visited twice: on the way down (its Parent is set, a string constant is
// tried as a column name, and its operands are queued) and on the way up,
// once its operands are typed (its own type rule).
#include "engine/library/expressions/expression_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/library/base/errors.h"
#include "engine/library/expressions/expression_types.h"
#include "engine/library/expressions/exptree.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/expressions/subselect_query.h"

namespace kelpar {

namespace {

// Raise cuts every message to this many characters before passing it on.
constexpr size_t kMaxMessage = 255;
// It is used for a CAST to string whose operand is missing or has no type, and for a CAST to bytes
// that has neither a length argument nor an operand.
constexpr int32_t kDefaultCastSize = 10;  // a CAST to text or bytes with nothing to size it
// BLOB type argument t names the subtype 21 + t (1 memo, 2 binary, ...).
constexpr int32_t kBlobSubTypeBase = 21;

// Returns an empty text for a missing operand, so an error message can still be built when a node
// has no operand.
std::string TextOf(const TExpToken* node) { return node ? node->Text : std::string(); }

// The word that names an operand's kind in the general type-mismatch message.
std::string KindWord(const TExpToken* node) {
    // Unary and binary nodes are both called "expression". Predicates, sub-selects and other
    // classes give an empty word.
    if (!node) return {};
    switch (node->TokenClass) {
        case TExpTokenClass::Unary:
        case TExpTokenClass::Binary: return "expression";
        case TExpTokenClass::Column: return "column";
        case TExpTokenClass::Constant: return "constant";
        case TExpTokenClass::Function: return "function";
        default: return {};
    }
}

// These return the "none" type and subtype for a missing node, so a missing operand can go to the
// type rules without a separate null check.
uint8_t TypeOf(const TExpToken* node) { return node ? node->DataType : kFieldTypeNone; }
uint8_t SubTypeOf(const TExpToken* node) { return node ? node->SubType : kSubTypeNone; }

bool IsText(const TExpToken* node) { return node && IsTextType(node->DataType, node->SubType); }

bool IsConstant(const TExpToken* node) {
    return node && node->TokenClass == TExpTokenClass::Constant;
}

// Matches a unary minus or plus applied directly to a constant, such as -5 or +2.5. A minus
// applied to a column or to an expression does not match.
bool IsSignedConstant(const TExpToken* node) {
    return node && node->TokenClass == TExpTokenClass::Unary &&
           (node->Operator == TExpOperator::Negate || node->Operator == TExpOperator::Plus) &&
           IsConstant(node->Left);
}

// The 4-byte size and buffer checks let IntegerValue read four bytes without leaving Value.
// Parameters are excluded because their values are not fixed while the tree is checked.
bool IsIntegerConstant(const TExpToken* node) {
    return IsConstant(node) && !node->IsParam && node->DataType == kFieldTypeInteger &&
           node->DataSize >= 4 && node->Value.size() >= sizeof(int32_t);
}

bool IsStringConstant(const TExpToken* node) {
    return IsConstant(node) && !node->IsParam && node->DataType == kFieldTypeString;
}

// Reads the first four bytes in host byte order, and memcpy avoids any alignment demand on Value.
// The caller must have passed IsIntegerConstant first.
int32_t IntegerValue(const TExpToken* node) {
    int32_t value = 0;
    std::memcpy(&value, node->Value.data(), sizeof value);
    return value;
}

// The characters of a string value, up to its terminator.
std::string ValueText(const TExpToken* node) {
    // The limit is the smaller of the buffer length and DataSize, with a negative DataSize treated
    // as 0. For example, with a Value of 10 bytes, DataSize 6 and the bytes "ab\0...", the result
    // is "ab". If there is no zero byte within the limit, the result is all 6 bytes.
    const size_t limit = std::min(node->Value.size(), static_cast<size_t>(std::max(node->DataSize, 0)));
    const auto* begin = reinterpret_cast<const char*>(node->Value.data());
    const void* zero = std::memchr(begin, 0, limit);
    return std::string(begin, zero ? static_cast<const char*>(zero) - begin : limit);
}

// Copies all four type fields together, so the node matches its source in type, subtype, size and
// scale.
void CopyType(TExpToken* node, const TExpToken* from) {
    node->DataType = from->DataType;
    node->SubType = from->SubType;
    node->SetDataSize(from->DataSize);
    node->Scale = from->Scale;
}

// For types whose size follows from the type alone. The subtype and scale are reset so that
// nothing from an earlier typing survives.
void SetFixedType(TExpToken* node, uint8_t type) {
    node->DataType = type;
    node->SubType = kSubTypeNone;
    node->SetDataSize(ResultTypeSize(type));
    node->Scale = 0;
}

// UPPER, LOWER, SUBSTRING, REPLACE and TRIM: a string, or a memo for a memo.
void SetTextResultType(TExpToken* node, const TExpToken* operand) {
    // Any BLOB operand gives a memo result, whatever its BLOB subtype. The size always comes from
    // the operand; SUBSTRING overrides it afterwards.
    const bool memo = operand->DataType == kFieldTypeBlob;
    node->DataType = memo ? kFieldTypeBlob : kFieldTypeString;
    node->SubType = memo ? kSubTypeMemo : kSubTypeNone;
    node->SetDataSize(operand->DataSize);
    node->Scale = 0;
}

// Names used only in error messages. An operator outside the list gives an empty name.
const char* AggregateName(TExpOperator op) {
    switch (op) {
        case TExpOperator::Sum: return "SUM";
        case TExpOperator::RunSum: return "RUNSUM";
        case TExpOperator::Min: return "MIN";
        case TExpOperator::Max: return "MAX";
        case TExpOperator::Avg: return "AVG";
        default: return "";
    }
}

const char* PredicateName(TExpOperator op) {
    switch (op) {
        case TExpOperator::Like: return "LIKE";
        case TExpOperator::NotLike: return "NOT LIKE";
        case TExpOperator::InList:
        case TExpOperator::InSubSelect: return "IN";
        case TExpOperator::NotInList:
        case TExpOperator::NotInSubSelect: return "NOT IN";
        case TExpOperator::Between: return "BETWEEN";
        case TExpOperator::NotBetween: return "NOT BETWEEN";
        default: return "";
    }
}

// Aggregates accept only numeric or date/time operands; text and BLOBs are refused.
bool AggregateOperandAllowed(uint8_t type) {
    return IsNumericType(type) || IsDateTimeType(type);
}

// Holds the error context, the optional column resolver and the explicit walk stack for a single
// check. The three strings are kept as references, so they must outlive the Checker; both public
// entry points create it on their own stack for the length of one call.
class Checker {
public:
    Checker(uint16_t code, const std::string& database, const std::string& table,
            const std::string& context, void* resolverData, TColumnResolver resolver)
        : code_(code), database_(database), table_(table), context_(context),
          resolverData_(resolverData), resolver_(resolver) {}

    void Check(TExpToken* root, TExpToken* parent, bool logical);
    // Public so that CheckCastType can type a lone CAST target without walking a tree.
    void CastType(TExpToken* node);

private:
    // One pending node of the walk, together with the parent and the logical context that its
    // visit will apply.
    struct Frame {
        TExpToken* node;
        TExpToken* parent;
        bool logical;
        // Counts how many times this frame has been at the top of the stack. 0 is the visit on the
        // way down, and the highest value is the one that finishes the node.
        uint8_t stage;
        bool resolved;  // a string constant that the resolver took as a column
    };

    // Never returns; the message is cut to kMaxMessage before it is raised.
    [[noreturn]] void Raise(const std::string& message) const {
        RaiseEngineError(code_, {}, {}, database_, table_, {}, {}, message.substr(0, kMaxMessage));
    }
    // "<prefix>in <context>", the form of most messages.
    [[noreturn]] void RaiseIn(const std::string& prefix) const { Raise(prefix + "in " + context_); }

    // Without a resolver every name fails to resolve, so a string constant stays a constant and a
    // real column name raises an error in FinishColumn.
    bool Resolve(TExpToken* node) const { return resolver_ && resolver_(resolverData_, node); }

    bool TryLiteralAsColumn(TExpToken* node) const;
    void Finish(const Frame& frame);
    void FinishUnary(TExpToken* node);
    void FinishBinary(TExpToken* node);
    void FinishColumn(const Frame& frame);
    void FinishSubSelect(TExpToken* node);
    void FinishFunction(const Frame& frame);
    void FinishPredicate(TExpToken* node);
    void FinishIf(TExpToken* node);
    void BooleanRule(const Frame& frame);

    void ConvertDateText(TExpToken* reference, TExpToken* text) const;
    void TypeSignedConstant(TExpToken* node);
    void CheckComparedConstant(TExpToken* predicate, TExpToken* value, const char* name);

    uint16_t code_;
    const std::string& database_;
    const std::string& table_;
    const std::string& context_;
    // These are passed back unchanged to the resolver on every call.
    void* resolverData_;
    TColumnResolver resolver_;
    // Replaces recursion, so a deeply nested tree cannot exhaust the call stack.
    std::vector<Frame> stack_;
};

// Stage 0 sets the node's Parent, tries a string constant as a column and pushes Left. At stage 1
// a binary node pushes Right; at stages 1 and 2 an IF pushes Right and then Third. Any other visit
// finishes the node and pops it. The Right of unary, predicate and non-IF function nodes is never
// walked; their finish rules inspect those arguments directly.
void Checker::Check(TExpToken* root, TExpToken* parent, bool logical) {
    if (!root) return;
    stack_.push_back({root, parent, logical, 0, false});
    while (!stack_.empty()) {
        // The node is tracked by index, and the values it needs are copied out first, because
        // push_back can reallocate stack_ and move every frame.
        const size_t top = stack_.size() - 1;
        TExpToken* node = stack_[top].node;
        const bool frameLogical = stack_[top].logical;
        // The post-increment hands back the current stage and moves the frame to the next stage in
        // the same step.
        const uint8_t stage = stack_[top].stage++;
        const bool isIf = node->TokenClass == TExpTokenClass::Function && node->Operator == TExpOperator::If;
        if (stage == 0) {
            node->Parent = stack_[top].parent;
            // Recorded so that FinishColumn does not ask the resolver a second time about a node
            // that TryLiteralAsColumn already resolved.
            stack_[top].resolved = TryLiteralAsColumn(node);
            switch (node->TokenClass) {
                case TExpTokenClass::Unary:
                case TExpTokenClass::Binary:
                case TExpTokenClass::Predicate:
                    if (node->Left) stack_.push_back({node->Left, node, frameLogical, 0, false});
                    break;
                case TExpTokenClass::Function:
                    // The condition of IF is a condition whatever its context.
                    if (node->Left) stack_.push_back({node->Left, node, isIf || frameLogical, 0, false});
                    break;
                default:
                    break;
            }
            // The frame stays on the stack beneath its child; once the child has been popped, this
            // frame is visited again at its next stage.
            continue;
        }
        // A binary node is finished only after both operands have been typed, at stage 2.
        if (stage == 1 && node->TokenClass == TExpTokenClass::Binary) {
            if (node->Right) stack_.push_back({node->Right, node, frameLogical, 0, false});
            continue;
        }
        // The branches of IF are values, not conditions.
        if (stage == 1 && isIf) {
            if (node->Right) stack_.push_back({node->Right, node, false, 0, false});
            continue;
        }
        if (stage == 2 && isIf) {
            if (node->Third) stack_.push_back({node->Third, node, false, 0, false});
            continue;
        }
        // Once the frame is popped, the parent's frame is back on top with its stage already
        // advanced, so the next loop turns to the parent's next operand or finishes the parent.
        const Frame frame = stack_[top];
        Finish(frame);
        stack_.pop_back();
    }
}

// Lets a quoted name stand for a column. The constant's own type is saved in the Literal fields so
// that RestoreLiteral can turn it back if FinishBinary decides that it was text after all.
bool Checker::TryLiteralAsColumn(TExpToken* node) const {
    if (node->TokenClass != TExpTokenClass::Constant || node->DataType != kFieldTypeString ||
        node->IsParam)
        return false;
    node->ColumnName = ValueText(node).substr(0, kTokenNameLength);
    // Neither an empty string nor "*" is offered to the resolver as a name.
    if (node->ColumnName.empty() || node->ColumnName == "*") {
        node->ColumnName.clear();
        return false;
    }
    node->LiteralType = node->DataType;
    node->LiteralSubType = node->SubType;
    // A negative DataSize is stored as 0 because LiteralSize is unsigned.
    node->LiteralSize = static_cast<uint32_t>(std::max(node->DataSize, 0));
    node->LiteralScale = node->Scale;
    // On failure ColumnName is cleared, so the node stays exactly the constant it was.
    if (!Resolve(node)) {
        node->ColumnName.clear();
        return false;
    }
    node->TokenClass = TExpTokenClass::Column;
    node->FromLiteral = true;
    return true;
}

// A string constant that was resolved has already turned into a Column here, so it receives the
// column rules, including BooleanRule.
void Checker::Finish(const Frame& frame) {
    TExpToken* node = frame.node;
    switch (node->TokenClass) {
        case TExpTokenClass::Unary: FinishUnary(node); break;
        case TExpTokenClass::Binary: FinishBinary(node); break;
        case TExpTokenClass::Column: FinishColumn(frame); break;
        case TExpTokenClass::SubSelect: FinishSubSelect(node); break;
        case TExpTokenClass::Function: FinishFunction(frame); break;
        case TExpTokenClass::Predicate: FinishPredicate(node); break;
        default: break;  // constants and string compares are typed already
    }
}

// The result type and subtype come from the operator's rules; size and scale are carried over from
// the operand unchanged.
void Checker::FinishUnary(TExpToken* node) {
    const TExpToken* operand = node->Left;
    // A missing operand raises the same type-mismatch error as an operand of a disallowed type.
    if (!operand || !UnaryOperandAllowed(node->Operator, operand->DataType)) {
        Raise("Type mismatch between '" + node->Text + "'" + " operator and " + "'" +
              TextOf(operand) + "'" + " in " + context_);
    }
    node->DataType = UnaryResultType(node->Operator, operand->DataType);
    node->SubType = UnaryResultSubtype(node->Operator, operand->SubType);
    node->SetDataSize(operand->DataSize);
    node->Scale = operand->Scale;
}

// Turns a string constant compared with a date, time or timestamp into a
// value of that type. Only a constant's text is converted: a string column
// keeps its type and meets the type rules as it is.
void Checker::ConvertDateText(TExpToken* reference, TExpToken* text) const {
    // Acts only when the reference is a date, time or timestamp and the other side is a
    // non-parameter string constant. In every other case it does nothing.
    if (!IsDateTimeType(reference->DataType) || !IsStringConstant(text)) return;
    const int32_t size = ResultTypeSize(reference->DataType);
    // The buffer is grown to at least the size of the target type before the conversion, because
    // the conversion writes the stored value into the same Value buffer.
    text->SetCapacity(std::max(text->DataSize, size));
    if (!TextToStorageValue(text->Value.data(), reference->DataType, text->Value.size())) {
        Raise("Date, time, or timestamp expression expected, instead found '" + text->Text + "'" +
              " in " + context_);
    }
    text->DataType = reference->DataType;
    text->SetDataSize(size);
    text->Scale = reference->Scale;
}

// A column made from a string constant becomes that constant again.
void RestoreLiteral(TExpToken* node) {
    node->TokenClass = TExpTokenClass::Constant;
    node->ColumnName.clear();
    node->TableName.clear();
    node->FieldNo = 0;
    node->SourceTable = nullptr;
    node->FromLiteral = false;
    node->DataType = node->LiteralType;
    node->SubType = node->LiteralSubType;
    node->SetDataSize(static_cast<int32_t>(node->LiteralSize));
    node->Scale = node->LiteralScale;
}

// The date conversion runs in both directions, so a date text is accepted on either side, as in
// '2020-01-01' < DateCol.
void Checker::FinishBinary(TExpToken* node) {
    TExpToken* left = node->Left;
    TExpToken* right = node->Right;
    if (left && right) {
        // Two names compared: read as column against text.
        if (left->TokenClass == TExpTokenClass::Column && right->TokenClass == TExpTokenClass::Column) {
            if (right->FromLiteral) {
                RestoreLiteral(right);
            } else if (left->FromLiteral) {
                RestoreLiteral(left);
            }
        }
        // This runs after the restoration, so a restored literal can still become a date.
        ConvertDateText(left, right);
        ConvertDateText(right, left);
    }
    // A missing operand is reported as a type mismatch, with an empty kind and text for the
    // missing side.
    if (!left || !right ||
        !BinaryOperandsAllowed(node->Operator, left->DataType, left->SubType, right->DataType,
                               right->SubType)) {
        Raise("Type mismatch between " + KindWord(left) + " " + "'" + TextOf(left) + "'" + " and " +
              KindWord(right) + " " + "'" + TextOf(right) + "'" + " in " + context_);
    }
    node->DataType = BinaryResultType(node->Operator, left->DataType, right->DataType);
    node->SubType = BinaryResultSubtype(node->Operator, left->DataType, left->SubType,
                                        right->DataType, right->SubType);
    // Only + between two text values sizes its result from both operands; every other result takes
    // the fixed size of its type.
    if (node->Operator == TExpOperator::Add && IsText(left) && IsText(right)) {
        node->SetDataSize(ConcatenatedSize(left->DataSize, right->DataSize));
    } else {
        node->SetDataSize(ResultTypeSize(node->DataType));
    }
    // BCD keeps the larger of the two scales, so scales 2 and 4 give 4. Every other type gets
    // scale 0.
    node->Scale = node->DataType == kFieldTypeBCD ? std::max(left->Scale, right->Scale) : 0;
}

// "*" is never resolved, so a bare * passes this check as it stands.
void Checker::FinishColumn(const Frame& frame) {
    TExpToken* node = frame.node;
    if (!frame.resolved && node->ColumnName != "*" && !Resolve(node)) {
        Raise("Invalid column name '" + node->ColumnName + "'" + " or table correlation name " + "'" +
              node->TableName + "'" + " specified in " + context_);
    }
    BooleanRule(frame);
}

// More than one column is refused before the column is described. A missing query, or a failed
// description, raises the invalid-name error.
void Checker::FinishSubSelect(TExpToken* node) {
    TSubSelectQuery* query = node->SubQuery;
    if (query && query->SubSelectColumnCount() > 1)
        Raise("More than 1 column for sub-select  specified in " + context_);
    if (!query || !query->DescribeSubSelectColumn(node)) {
        Raise("Invalid column name '" + node->ColumnName + "'" + " or table correlation name " + "'" +
              node->TableName + "'" + " specified in " + context_);
    }
}

// Boolean columns, CASTs and IFs standing as a condition on their own become
// comparisons with True.
void Checker::BooleanRule(const Frame& frame) {
    TExpToken* node = frame.node;
    if (node->DataType != kFieldTypeBoolean || !frame.logical) return;
    const TExpToken* parent = frame.parent;
    if (parent && parent->Operator != TExpOperator::Not && parent->Operator != TExpOperator::And &&
        parent->Operator != TExpOperator::Or)
        return;
    WrapAsEqualsTrue(node);
}

// The arguments after the first are chained through Right: the function's Right is the second
// argument, and that node's Right is the third.
void Checker::FinishFunction(const Frame& frame) {
    TExpToken* node = frame.node;
    const TExpToken* operand = node->Left;
    const TExpOperator op = node->Operator;
    switch (op) {
        case TExpOperator::Sum:
        case TExpOperator::RunSum:
        case TExpOperator::Min:
        case TExpOperator::Max:
        case TExpOperator::Avg:
            if (!operand || !AggregateOperandAllowed(operand->DataType)) {
                RaiseIn(std::string(AggregateName(op)) + " aggregate function " +
                        "must contain a numeric, date, time, or timestamp expression ");
            }
            // The aggregate takes its operand's type, size and scale, so SUM of a BCD column stays
            // BCD with the same scale.
            CopyType(node, operand);
            break;
        case TExpOperator::Count:
            // COUNT is an integer whatever it counts, and its operand is not checked.
            SetFixedType(node, kFieldTypeInteger);
            break;
        case TExpOperator::Upper:
        case TExpOperator::Lower:
            if (!IsText(operand)) {
                RaiseIn(std::string("Type mismatch between ") +
                        (op == TExpOperator::Upper ? "UPPER" : "LOWER") +
                        " function and function argument ");
            }
            SetTextResultType(node, operand);
            break;
        case TExpOperator::Substring: {
            if (!IsText(operand))
                RaiseIn("Expression argument of SUBSTRING function must be a string or memo ");
            const TExpToken* from = node->Right;
            if (!IsIntegerConstant(from))
                RaiseIn("FROM argument of SUBSTRING function must be an integer constant ");
            if (IntegerValue(from) <= 0)
                RaiseIn("FROM argument of SUBSTRING function must be an integer constant greater than 0 ");
            const TExpToken* count = from->Right;
            if (count) {
                if (!IsIntegerConstant(count))
                    RaiseIn("FOR argument of SUBSTRING function must be an integer constant ");
                if (IntegerValue(count) <= 0)
                    RaiseIn("FOR argument of SUBSTRING function must be an integer constant greater than 0 ");
            }
            SetTextResultType(node, operand);
            // What is left of the operand from FROM on; a FOR longer than that
            // cannot make the result longer.
            int64_t size = static_cast<int64_t>(operand->DataSize) - IntegerValue(from) + 1;
            if (count) size = std::min<int64_t>(size, static_cast<int64_t>(IntegerValue(count)) + 1);
            node->SetDataSize(static_cast<int32_t>(std::max<int64_t>(size, 1)));
            break;
        }
        case TExpOperator::Replace: {
            if (!IsText(operand)) RaiseIn("IN argument of REPLACE function must be a string or memo ");
            // Both the search and the replacement texts must be non-parameter string constants;
            // the replacement is the search node's Right.
            const TExpToken* search = node->Right;
            if (!IsStringConstant(search))
                RaiseIn("Search argument of REPLACE function must be a string constant ");
            if (!IsStringConstant(search->Right))
                RaiseIn("WITH argument of REPLACE function must be a string constant ");
            SetTextResultType(node, operand);
            break;
        }
        case TExpOperator::Pos:
        case TExpOperator::Occurs: {
            const std::string name = op == TExpOperator::Pos ? "POS" : "OCCURS";
            if (!IsText(operand)) RaiseIn("Type mismatch between " + name + " function and IN argument ");
            if (!IsStringConstant(node->Right))
                RaiseIn("Search string argument of " + name + " function must be a string constant ");
            SetFixedType(node, kFieldTypeInteger);
            break;
        }
        case TExpOperator::TrimLeading:
        case TExpOperator::TrimTrailing:
        case TExpOperator::TrimBoth:
            if (!IsText(operand)) RaiseIn("FROM argument of TRIM function must be a string or memo ");
            // Only a string constant whose DataSize is exactly 2 is accepted as the trim
            // character.
            if (!IsStringConstant(node->Right) || node->Right->DataSize != 2)
                RaiseIn("Trim character argument of TRIM function must be a single character constant ");
            SetTextResultType(node, operand);
            break;
        case TExpOperator::Length:
            if (!IsText(operand)) RaiseIn("Type mismatch between LENGTH function and function argument ");
            SetFixedType(node, kFieldTypeInteger);
            break;
        case TExpOperator::Cast:
            // The target type is already on the node. CastType fills in size, subtype and scale,
            // and a CAST to boolean in a condition is then wrapped by BooleanRule.
            CastType(node);
            BooleanRule(frame);
            break;
        case TExpOperator::Year:
        case TExpOperator::Month:
        case TExpOperator::Week:
        case TExpOperator::Day:
        case TExpOperator::DayOfWeek:
        case TExpOperator::Hour:
        case TExpOperator::Minute:
        case TExpOperator::Second:
            // All eight EXTRACT parts accept any date, time or timestamp, and all return an
            // integer.
            if (!operand || !IsDateTimeType(operand->DataType))
                RaiseIn("FROM argument of EXTRACT function must be a date, time, or timestamp ");
            SetFixedType(node, kFieldTypeInteger);
            break;
        case TExpOperator::If:
            // A missing condition has the "none" type and fails here as well.
            if (TypeOf(operand) != kFieldTypeBoolean)
                RaiseIn("First expression argument of IF function must be a boolean type ");
            FinishIf(node);
            BooleanRule(frame);
            break;
        case TExpOperator::Abs:
            if (!operand || !IsNumericType(operand->DataType))
                RaiseIn("Expression argument of ABS function must be an integer or floating-point type ");
            CopyType(node, operand);
            break;
        case TExpOperator::Round: {
            // The result is always float, even for a BCD operand. The optional decimal-places
            // argument must be an integer constant from 0 to 32.
            if (TypeOf(operand) != kFieldTypeFloat && TypeOf(operand) != kFieldTypeBCD)
                RaiseIn("Expression argument of ROUND function must be a floating-point type ");
            const TExpToken* digits = node->Right;
            if (digits) {
                if (!IsIntegerConstant(digits))
                    RaiseIn("Decimal places argument of ROUND function must be an integer constant ");
                const int32_t n = IntegerValue(digits);
                if (n < 0 || n > 32) {
                    RaiseIn("Decimal places argument of ROUND function must be an integer constant "
                            "between 0 and 32 ");
                }
            }
            SetFixedType(node, kFieldTypeFloat);
            break;
        }
        // Other functions keep whatever type the node already has.
        default:
            break;
    }
}

// The two branches are the IF's Right and Third. Both must be present, and they must match in type
// and subtype once NULLs are typed. The result size and scale are the larger of the two branches'.
void Checker::FinishIf(TExpToken* node) {
    TExpToken* first = node->Right;
    TExpToken* second = node->Third;
    if (!first || !second)
        Raise("Type mismatch between second and third IF expression arguments in " + context_);
    if (first->IsNull && second->IsNull) {
        Raise("At least one of the second and third IF expression arguments in " + context_ +
              " must be a non-NULL value");
    }
    // A NULL branch takes the type of the other.
    if (first->IsNull) CopyType(first, second);
    if (second->IsNull) CopyType(second, first);
    if (first->DataType != second->DataType || first->SubType != second->SubType)
        Raise("Type mismatch between second and third IF expression arguments in " + context_);
    node->DataType = first->DataType;
    node->SubType = first->SubType;
    node->SetDataSize(std::max(first->DataSize, second->DataSize));
    node->Scale = std::max(first->Scale, second->Scale);
}

// A signed constant in a list or a range is typed like any unary operator,
// so that it carries its operand's size and scale into preparation.
void Checker::TypeSignedConstant(TExpToken* node) {
    node->Left->Parent = node;
    FinishUnary(node);
}

// One IN element or BETWEEN bound: a constant or a signed constant that can
// be compared with the tested value.
void Checker::CheckComparedConstant(TExpToken* predicate, TExpToken* value, const char* name) {
    const TExpToken* operand = predicate->Left;
    if (!IsConstant(value) && !IsSignedConstant(value)) {
        Raise(std::string("Constant expression expected after ") + name + " operator, " +
              "instead found " + "'" + TextOf(value) + "'" + " in " + context_);
    }
    if (IsSignedConstant(value)) TypeSignedConstant(value);
    if (!BinaryOperandsAllowed(TExpOperator::Equal, TypeOf(operand), SubTypeOf(operand),
                               value->DataType, value->SubType)) {
        Raise(std::string("Type mismatch between ") + name + " operator and expression " + "'" +
              value->Text + "'" + " in " + context_);
    }
}

// Whatever the operator, the predicate is typed boolean with size 2 and scale 0.
void Checker::FinishPredicate(TExpToken* node) {
    TExpToken* operand = node->Left;
    const char* name = PredicateName(node->Operator);
    // Raise never returns, so no code after a call to mismatch runs for a bad operand.
    const auto mismatch = [&](const TExpToken* culprit) {
        Raise(std::string("Type mismatch between ") + name + " operator and expression " + "'" +
              TextOf(culprit) + "'" + " in " + context_);
    };
    switch (node->Operator) {
        case TExpOperator::Like:
        case TExpOperator::NotLike: {
            if (!IsText(operand)) mismatch(operand);
            const TExpToken* pattern = node->Right;
            // The pattern must be a constant, and then specifically a string; a parameter constant
            // passes both checks.
            if (!IsConstant(pattern)) {
                Raise(std::string("Constant expression expected after ") + name + " operator, " +
                      "instead found " + "'" + TextOf(pattern) + "'" + " in " + context_);
            }
            if (pattern->DataType != kFieldTypeString) mismatch(pattern);
            break;
        }
        case TExpOperator::InList:
        case TExpOperator::NotInList:
            // The list may be long: walked in a loop, element by element.
            for (TExpToken* element = node->Right; element; element = element->Right) {
                if (operand) ConvertDateText(operand, element);
                CheckComparedConstant(node, element, name);
            }
            if (!node->Right) mismatch(nullptr);
            break;
        case TExpOperator::InSubSelect:
        case TExpOperator::NotInSubSelect: {
            // The walk does not descend into a predicate's Right, so the sub-select is linked to
            // its parent and described here.
            TExpToken* sub = node->Right;
            if (!sub || sub->TokenClass != TExpTokenClass::SubSelect) mismatch(sub);
            sub->Parent = node;
            FinishSubSelect(sub);
            if (!BinaryOperandsAllowed(TExpOperator::Equal, TypeOf(operand), SubTypeOf(operand),
                                       sub->DataType, sub->SubType))
                mismatch(sub);
            break;
        }
        case TExpOperator::Between:
        case TExpOperator::NotBetween: {
            TExpToken* lower = node->Right;
            // The upper bound hangs from the lower bound's Right. A missing bound fails the
            // constant test in CheckComparedConstant.
            TExpToken* upper = lower ? lower->Right : nullptr;
            if (operand && lower) ConvertDateText(operand, lower);
            if (operand && upper) ConvertDateText(operand, upper);
            CheckComparedConstant(node, lower, name);
            CheckComparedConstant(node, upper, name);
            break;
        }
        default:
            break;
    }
    node->DataType = kFieldTypeBoolean;
    node->SubType = kSubTypeNone;
    node->SetDataSize(2);
    node->Scale = 0;
}

// The size of a CAST to text without a length: a text, bytes or BLOB keeps
// its own size; any other value gets room for its whole text form.
int32_t TextCastSize(const TExpToken* operand) {
    if (!operand || operand->DataType == kFieldTypeNone) return kDefaultCastSize;
    const int32_t textForm = TextFormSize(operand->DataType);
    return std::max({operand->DataSize, textForm, 1});
}

// The target type is already set on the node, and its arguments are chained through Right, with
// the length or first argument coming before the scale. Any type not listed keeps the node's
// current size.
void Checker::CastType(TExpToken* node) {
    const TExpToken* operand = node->Left;
    const TExpToken* first = node->Right;
    const TExpToken* second = first ? first->Right : nullptr;
    const auto lengthArgument = [&]() -> int32_t {
        if (!IsIntegerConstant(first)) RaiseIn("Length argument must be an integer ");
        return IntegerValue(first);
    };
    const auto checkLength = [&](int64_t length) {
        if (length < 1 || length > kMaxFieldSize) {
            RaiseIn("Length argument must be an integer greater than 0 and less than or equal to " +
                    std::to_string(kMaxFieldSize) + " ");
        }
    };
    int32_t size = node->DataSize;
    switch (node->DataType) {
        case kFieldTypeString:
            if (first) {
                const int32_t length = lengthArgument();
                checkLength(length);
                // A length of 20 gives size 21; the checked range is 1 to kMaxFieldSize.
                size = length + 1;
            } else {
                size = TextCastSize(operand);
            }
            break;
        case kFieldTypeDate:
        case kFieldTypeInteger:
        case kFieldTypeTime:
            size = 4;
            break;
        case kFieldTypeBlob: {
            // The size comes from the operand, or stays as it was without one. Both arguments must
            // be integer constants, and only the second is used: a value of 2 gives subtype 23.
            if (operand) size = operand->DataSize;
            if (!IsIntegerConstant(first)) RaiseIn("First BLOB type argument must be an integer ");
            if (!IsIntegerConstant(second)) RaiseIn("BLOB type argument must be an integer ");
            const int32_t t = IntegerValue(second);
            if (t != 1 && t != 2 && t != 3 && t != 5 && t != 7)
                RaiseIn("BLOB type argument must be an integer with a value of 1,2,3,5, or 7 ");
            node->SubType = static_cast<uint8_t>(kBlobSubTypeBase + t);
            break;
        }
        case kFieldTypeBoolean:
        case kFieldTypeSmallInt:
        case kFieldTypeWord:
            size = 2;
            break;
        case kFieldTypeFloat:
            size = 8;
            if (second) {
                // The scale is a byte: a larger number is no scale at all.
                if (!IsIntegerConstant(second) || IntegerValue(second) < 0 || IntegerValue(second) > 255)
                    RaiseIn("Scale argument must be an integer ");
                node->Scale = static_cast<uint8_t>(IntegerValue(second));
            }
            break;
        case kFieldTypeBCD:
            size = ResultTypeSize(kFieldTypeBCD);
            if (second) {
                if (!IsIntegerConstant(second) || IntegerValue(second) < 0)
                    RaiseIn("Scale argument must be an integer ");
                // This message differs from the others: it is built with Raise and the context,
                // without "in".
                if (IntegerValue(second) > 4) {
                    Raise("Scale argument must be an integer less than or equal to 4 for the BCD data type " +
                          context_);
                }
                node->Scale = static_cast<uint8_t>(IntegerValue(second));
            }
            break;
        case kFieldTypeBytes:
        case kFieldTypeVarBytes: {
            // The length comes from the length argument, then from the operand's size, and
            // otherwise defaults to 10. It is held in 64 bits and checked to lie in
            // 1..kMaxFieldSize before it is narrowed.
            int64_t length = kDefaultCastSize;
            if (first) {
                length = lengthArgument();
            } else if (operand) {
                length = operand->DataSize;
            }
            checkLength(length);
            size = static_cast<int32_t>(length);
            break;
        }
        case kFieldTypeTimeStamp:
        case kFieldTypeLargeInt:
            size = 8;
            break;
        default:
            break;
    }
    // Every branch ends here, so the size is written even for types whose case leaves it
    // unchanged.
    node->SetDataSize(size);
}

}  // namespace

// The whole check runs in one Checker and returns only if no error was raised. The tree is typed
// in place and may be changed by the conversions and wrappings.
void CheckExpression(uint16_t errorCode, const std::string& database, const std::string& table,
                     const std::string& contextText, TExpToken* node, TExpToken* parent,
                     void* resolverData, TColumnResolver resolver, bool logicalContext) {
    Checker checker(errorCode, database, table, contextText, resolverData, resolver);
    checker.Check(node, parent, logicalContext);
}

// Types a CAST target on its own, without a resolver. A missing node is ignored.
void CheckCastType(uint16_t errorCode, const std::string& database, const std::string& table,
                   TExpToken* typeNode, const std::string& contextText) {
    if (!typeNode) return;
    Checker checker(errorCode, database, table, contextText, nullptr, nullptr);
    checker.CastType(typeNode);
}

}  // namespace kelpar
