// The keyword primaries of TExpressionParser: aggregates, functions, the
// literal keywords and names, and the data-type names of CAST and of SQL
// column definitions.
//
// A name that is a keyword form is always that form, whatever follows it; a
// column with such a name is written in brackets.
#include <chrono>
#include <cstring>
#include <ctime>

#include "engine/library/values/datetime.h"
#include "engine/library/expressions/expression_parser.h"
#include "engine/library/expressions/expression_parser_nodes.h"
#include "engine/library/values/fieldtypes.h"
#include "platform/system.h"

namespace kelpar {

namespace {

// Indexes into kFunctions: the enumerators must stay in the same order as the table's rows, and
// kFunctionCount both sizes the table and bounds the keyword search in ParseIdentifierPrimary.
enum Function : int {
    kLower,
    kUpper,
    kLength,
    kSubstring,
    kReplace,
    kPos,
    kOccurs,
    kCast,
    kTrim,
    kExtract,
    kAbs,
    kRound,
    kIf,
    kFunctionCount
};

// How the parenthesis messages of a function read.
enum class ParenWording { Argument, Arguments, RunTogether };

// One row per function keyword: the text matched as a keyword, the operator the node starts with,
// the data type the node starts with, and how its parenthesis messages are worded.
struct FunctionForm {
    const char* name;
    TExpOperator op;  // TRIM and EXTRACT take theirs from the keyword that follows
    uint8_t dataType;
    ParenWording wording;
};

// CAST, ABS and IF start with no type: ABS copies its operand's type as it is parsed, CAST takes
// the type named after AS, and IF is left for the check.
constexpr FunctionForm kFunctions[kFunctionCount] = {
    {"LOWER", TExpOperator::Lower, kFieldTypeString, ParenWording::Argument},
    {"UPPER", TExpOperator::Upper, kFieldTypeString, ParenWording::Argument},
    {"LENGTH", TExpOperator::Length, kFieldTypeInteger, ParenWording::Argument},
    {"SUBSTRING", TExpOperator::Substring, kFieldTypeString, ParenWording::Arguments},
    {"REPLACE", TExpOperator::Replace, kFieldTypeString, ParenWording::Arguments},
    {"POS", TExpOperator::Pos, kFieldTypeInteger, ParenWording::Arguments},
    {"OCCURS", TExpOperator::Occurs, kFieldTypeInteger, ParenWording::Arguments},
    {"CAST", TExpOperator::Cast, kFieldTypeNone, ParenWording::Arguments},
    {"TRIM", TExpOperator::None, kFieldTypeString, ParenWording::Arguments},
    {"EXTRACT", TExpOperator::None, kFieldTypeInteger, ParenWording::Arguments},
    {"ABS", TExpOperator::Abs, kFieldTypeNone, ParenWording::Argument},
    {"ROUND", TExpOperator::Round, kFieldTypeFloat, ParenWording::Arguments},
    {"IF", TExpOperator::If, kFieldTypeNone, ParenWording::Arguments},
};

// Builds the prefix of the missing '(' message; like the other Expect and RaiseFound messages it
// ends with an open quote. For example LOWER gives "Left parentheses expectedafter LOWER keyword,
// instead found '" and SUBSTRING gives "Left parentheses expected after SUBSTRING keyword, instead
// found '".
std::string LeftParenMessage(const FunctionForm& form) {
    // LOWER, UPPER, LENGTH, ABS, ROUND and IF run "expected" and "after" together.
    const bool together = form.wording == ParenWording::Argument ||
                          form.op == TExpOperator::Round || form.op == TExpOperator::If;
    return std::string("Left parentheses expected") + (together ? "after " : " after ") + form.name +
           " keyword, instead found '";
}

// Single-argument functions say "function argument" and the rest say "function arguments". For
// example ROUND, whose TO part is optional, still reads "Right parentheses expected after ROUND
// function arguments".
std::string RightParenMessage(const FunctionForm& form) {
    return std::string("Right parentheses expected after ") + form.name +
           (form.wording == ParenWording::Argument ? " function argument" : " function arguments") +
           ", instead found '";
}

struct Keyword {
    const char* word;
    TExpOperator op;
};

// The keyword after TRIM picks the node's operator, which replaces the None given in kFunctions.
constexpr Keyword kTrimKinds[] = {
    {"LEADING", TExpOperator::TrimLeading},
    {"TRAILING", TExpOperator::TrimTrailing},
    {"BOTH", TExpOperator::TrimBoth},
};

// The keyword after EXTRACT picks the operator that says which part of the date or time is taken.
constexpr Keyword kExtractParts[] = {
    {"YEAR", TExpOperator::Year},     {"MONTH", TExpOperator::Month},
    {"WEEK", TExpOperator::Week},     {"DAY", TExpOperator::Day},
    {"DAYOFWEEK", TExpOperator::DayOfWeek}, {"HOUR", TExpOperator::Hour},
    {"MINUTE", TExpOperator::Minute}, {"SECOND", TExpOperator::Second},
};

// The local date as a day number and the local time of day in milliseconds.
void ReadLocalClock(int32_t& dayNumber, int32_t& msecs) {
    // Reads the clock once, so the date and the time of day come from the same instant.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Before the epoch the count is negative and so is its remainder, which is why the value is
    // clamped to zero below.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch()).count() % 1000;
    std::tm local{};
    os::LocalTime(seconds, local);
    // Both outputs start at zero, so an encoding that fails leaves zero rather than an unset
    // value; the Try results are not checked.
    dayNumber = 0;
    msecs = 0;
    TryEncodeDayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, dayNumber);
    // A leap second reads as the last millisecond of its minute.
    const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
    TryEncodeTimeMSecs(local.tm_hour, local.tm_min, second, static_cast<int>(millis < 0 ? 0 : millis),
                       msecs);
}

// Data-type names and the arguments they take.
enum TypeArguments { kNoArguments, kOptionalPrecision, kRequiredLength, kOptionalLength, kBlobArguments };

// One row per data-type keyword. It gives the field type and subtype the node receives, the
// argument shape read after the keyword, and the name used in argument messages.
struct TypeName {
    const char* name;
    uint8_t dataType;
    uint8_t subType;
    TypeArguments arguments;
    const char* messageName;  // the name used in the argument messages
};

// Searched from the top and the first keyword match wins. INT is another name for INTEGER. AUTOINC
// and MONEY differ from INTEGER and FLOAT only by subtype, and CHARACTER and CHAR share one
// message name.
constexpr TypeName kTypeNames[] = {
    {"SMALLINT", kFieldTypeSmallInt, 0, kNoArguments, ""},
    {"WORD", kFieldTypeWord, 0, kNoArguments, ""},
    {"INTEGER", kFieldTypeInteger, 0, kNoArguments, ""},
    {"INT", kFieldTypeInteger, 0, kNoArguments, ""},
    {"LARGEINT", kFieldTypeLargeInt, 0, kNoArguments, ""},
    {"AUTOINC", kFieldTypeInteger, kSubTypeAutoInc, kNoArguments, ""},
    {"DECIMAL", kFieldTypeBCD, 0, kOptionalPrecision, "DECIMAL"},
    {"NUMERIC", kFieldTypeFloat, 0, kOptionalPrecision, "NUMERIC"},
    {"FLOAT", kFieldTypeFloat, 0, kOptionalPrecision, "FLOAT"},
    {"MONEY", kFieldTypeFloat, kSubTypeMoney, kNoArguments, ""},
    {"CHARACTER", kFieldTypeString, 0, kRequiredLength, "CHARACTER or CHAR"},
    {"CHAR", kFieldTypeString, 0, kRequiredLength, "CHARACTER or CHAR"},
    {"VARCHAR", kFieldTypeString, 0, kRequiredLength, "VARCHAR"},
    {"DATE", kFieldTypeDate, 0, kNoArguments, ""},
    {"TIME", kFieldTypeTime, 0, kNoArguments, ""},
    {"TIMESTAMP", kFieldTypeTimeStamp, 0, kNoArguments, ""},
    {"BOOLEAN", kFieldTypeBoolean, 0, kNoArguments, ""},
    {"BYTES", kFieldTypeBytes, 0, kOptionalLength, "BYTES"},
    {"BLOB", kFieldTypeBlob, 0, kBlobArguments, "BLOB"},
};

}  // namespace

// The order of the tests matters: aggregates first, then function keywords, then TRUE, FALSE, NULL
// and the CURRENT_ keywords. Only a name that is none of these becomes a column.
TExpToken* TExpressionParser::ParseIdentifierPrimary(TParseFlags flags) {
    const std::string name = TokenString();
    const TExpOperator aggregate = AggregateCodeOfName(name);
    if (aggregate != TExpOperator::None) return ParseAggregate(aggregate, flags);
    for (int f = 0; f < kFunctionCount; ++f) {
        if (TokenIsKeyword(kFunctions[f].name)) return ParseFunction(f, flags);
    }
    // ParseLiteralKeyword consumes a token only when it builds a node, so on a null result the
    // name is still the current token here.
    if (TExpToken* literal = ParseLiteralKeyword()) return literal;
    NextToken();
    // A plain name followed by '(' would be an unknown function call, so it is refused rather than
    // read as a column.
    if (TokenIs('('))
        RaiseParseError("Unknown or unexpected function '" + name + "' found in " + ContextText);
    if (TokenIs('.')) return ParseQualifiedColumn(name, flags);
    // An unqualified column carries the same text as both its full name and its column name.
    return NewColumn(name, name).release();
}

// The flag is tested before anything is consumed, so "Aggregate functions are not allowed" is
// raised at the aggregate's own name.
TExpToken* TExpressionParser::ParseAggregate(TExpOperator op, TParseFlags flags) {
    if (!(flags & kParseAggregates))
        RaiseParseError("Aggregate functions are not allowed in " + ContextText);
    const std::string name = TokenString();
    NextToken();
    if (!TokenIs('(')) {
        RaiseParseError("Left parentheses expectedafter aggregate function '" + name + "'" +
                        ", instead found " + "'" + TokenString() + "'" + " in " + ContextText);
    }
    NextToken();
    // The aggregate's argument is one ParseSum, so it can hold arithmetic but no comparison or
    // logical operator. The node's type is left for the check.
    OwnedTree node = NewNode(TExpTokenClass::Function, op, name, kFieldTypeNone);
    node->Left = ParseSum(flags);
    if (!TokenIs(')')) {
        RaiseParseError("Right parentheses expected after aggregate " + name +
                        " function argument, instead found " + "'" + TokenString() + "'" + " in " +
                        ContextText);
    }
    NextToken();
    return node.release();
}

// Each function puts its arguments in fixed links: the operand to work on goes on Left, other
// arguments on Right and then on Right's Right, and IF's ELSE on Third. The keyword words between
// the arguments are required and checked in order.
TExpToken* TExpressionParser::ParseFunction(int function, TParseFlags flags) {
    const FunctionForm& form = kFunctions[function];
    OwnedTree node = NewNode(TExpTokenClass::Function, form.op, TokenString(), form.dataType);
    NextToken();
    Expect('(', LeftParenMessage(form));
    const std::string name = form.name;
    switch (function) {
        case kLower:
        case kUpper:
        case kLength:
            node->Left = ParseSum(flags);
            break;
        case kAbs:
            node->Left = ParseSum(flags);
            // ABS takes its operand's type, subtype, size and scale at parse time. For example
            // ABS(-2.5) gets the FLOAT type of its constant.
            node->DataType = node->Left->DataType;
            node->SubType = node->Left->SubType;
            node->SetDataSize(node->Left->DataSize);
            node->Scale = node->Left->Scale;
            break;
        case kRound:
            node->Left = ParseSum(flags);
            // The TO precision is optional; without it Right stays null.
            if (TokenIsKeyword("TO")) {
                NextToken();
                node->Right = ParseSum(flags);
            }
            break;
        case kSubstring:
            node->Left = ParseSum(flags);
            ExpectKeyword("FROM", "FROM keyword expected after first SUBSTRING function argument, instead found '");
            // The FROM start is one primary on Right, and the FOR length chains onto it through
            // Right's Right.
            node->Right = ParsePrimary(flags);
            if (TokenIsKeyword("FOR")) {
                // Before the FOR length overwrites Right's Right, a start that already uses its
                // own Right (an operator or a function with arguments) is refused.
                RefuseChainLink(node->Right, "FROM argument of SUBSTRING function must be an integer constant in ");
                NextToken();
                node->Right->Right = ParsePrimary(flags);
            }
            break;
        case kReplace:
            // REPLACE is written search WITH replacement IN text. The search string goes on Right,
            // the replacement chains through Right's Right, and the text to change is the single
            // primary on Left.
            node->Right = ParseSum(flags);
            ExpectKeyword("WITH", "WITH keyword expected after first REPLACE function argument, instead found '");
            RefuseChainLink(node->Right, "Search argument of REPLACE function must be a string constant in ");
            node->Right->Right = ParseSum(flags);
            ExpectKeyword("IN", "IN keyword expected after second REPLACE function argument, instead found '");
            node->Left = ParsePrimary(flags);
            break;
        case kPos:
        case kOccurs:
            // POS and OCCURS are written search IN text: the search goes on Right and the text on
            // Left.
            node->Right = ParseSum(flags);
            ExpectKeyword("IN", "IN keyword expected after first " + name +
                                    " function argument, instead found '");
            node->Left = ParsePrimary(flags);
            break;
        case kCast:
            // The operand is a whole expression, so OR, AND and comparisons are allowed inside
            // CAST, unlike the ParseSum operands of most other functions.
            node->Left = ParseExpression(flags);
            ExpectKeyword("AS", "AS keyword expected after first CAST function argument, instead found '");
            // The type is written onto the CAST node itself, and its size arguments hang from the
            // node's Right. Passing false makes a missing type name an error.
            ParseDataType(node.get(), flags, false);
            break;
        case kTrim: {
            bool found = false;
            for (const Keyword& kind : kTrimKinds) {
                if (TokenIsKeyword(kind.word)) {
                    node->Operator = kind.op;
                    found = true;
                    break;
                }
            }
            if (!found) {
                // Only a trim-kind keyword is accepted here: TRIM('x' FROM s) is refused.
                RaiseFound("LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, "
                           "instead found '");
            }
            NextToken();
            // The characters to trim are one primary on Right; the source after FROM goes on Left.
            node->Right = ParsePrimary(flags);
            ExpectKeyword("FROM", "FROM keyword expected after second TRIM function argument, instead found '");
            node->Left = ParseSum(flags);
            break;
        }
        case kExtract: {
            bool found = false;
            for (const Keyword& part : kExtractParts) {
                if (TokenIsKeyword(part.word)) {
                    node->Operator = part.op;
                    found = true;
                    break;
                }
            }
            if (!found) {
                RaiseFound("YEAR, MONTH, WEEK, DAY, DAYOFWEEK, HOUR, MINUTE, or SECOND keyword "
                           "expected after EXTRACT keyword, instead found '");
            }
            NextToken();
            ExpectKeyword("FROM", "FROM keyword expected after second EXTRACT function argument, instead found '");
            // Only a primary follows FROM, so a composite source must be written in parentheses.
            node->Left = ParsePrimary(flags);
            break;
        }
        case kIf:
            node->Left = ParseExpression(flags);
            ExpectKeyword("THEN", "THEN keyword expected after first IF function argument, instead found '");
            node->Right = ParseSum(flags);
            ExpectKeyword("ELSE", "ELSE keyword expected after second IF function argument, instead found '");
            node->Third = ParseSum(flags);
            break;
        default:
            break;
    }
    Expect(')', RightParenMessage(form));
    return node.release();
}

// Returns null without consuming anything when the token is none of these keywords, so the caller
// can go on to read it as a name.
TExpToken* TExpressionParser::ParseLiteralKeyword() {
    const std::string text = TokenString();
    OwnedTree node;
    if (TokenIsKeyword("TRUE") || TokenIsKeyword("FALSE")) {
        node = NewNode(TExpTokenClass::Constant, TExpOperator::None, text, kFieldTypeBoolean);
        // Booleans are stored as a 16-bit 1 or 0 in a two-byte value.
        node->SetDataSize(2);
        const uint16_t value = TokenIsKeyword("TRUE") ? 1 : 0;
        std::memcpy(node->Value.data(), &value, sizeof value);
    } else if (TokenIsKeyword("NULL")) {
        node = NewNullConstant(text);
    } else if (TokenIsKeyword("CURRENT_DATE") || TokenIsKeyword("CURRENT_TIME") ||
               TokenIsKeyword("CURRENT_TIMESTAMP")) {
        int32_t day = 0;
        int32_t msecs = 0;
        // The clock is read for each CURRENT_ keyword, so two such keywords in one expression can
        // differ.
        ReadLocalClock(day, msecs);
        if (TokenIsKeyword("CURRENT_DATE")) {
            node = NewNode(TExpTokenClass::Constant, TExpOperator::None, text, kFieldTypeDate);
            node->SetDataSize(4);
            std::memcpy(node->Value.data(), &day, sizeof day);
        } else if (TokenIsKeyword("CURRENT_TIME")) {
            node = NewNode(TExpTokenClass::Constant, TExpOperator::None, text, kFieldTypeTime);
            node->SetDataSize(4);
            std::memcpy(node->Value.data(), &msecs, sizeof msecs);
        } else {
            node = NewNode(TExpTokenClass::Constant, TExpOperator::None, text, kFieldTypeTimeStamp);
            node->SetDataSize(8);
            // A timestamp is the day number times kMSecsPerDay plus the milliseconds of the day.
            // For example day 2 at 00:00:01 gives 2 × kMSecsPerDay + 1000.
            const double stamp = static_cast<double>(day) * kMSecsPerDay + msecs;
            std::memcpy(node->Value.data(), &stamp, sizeof stamp);
        }
    } else {
        return nullptr;
    }
    NextToken();
    return node.release();
}

// Sets the node's type and subtype from the first matching keyword and then reads the arguments
// that type takes. With `optional` set and no type keyword, it returns leaving both the node and
// the token untouched.
void TExpressionParser::ParseDataType(TExpToken* node, TParseFlags flags, bool optional) {
    const TypeName* type = nullptr;
    for (const TypeName& candidate : kTypeNames) {
        if (TokenIsKeyword(candidate.name)) {
            type = &candidate;
            break;
        }
    }
    if (!type) {
        if (optional) return;
        RaiseFound("SQL data type keyword expected, instead found '");
    }
    node->DataType = type->dataType;
    node->SubType = type->subType;
    NextToken();
    const std::string name = type->messageName;
    // The arguments are single primaries: the first on the node's Right,
    // the second on the first's Right.
    switch (type->arguments) {
        case kNoArguments:
            break;
        case kOptionalPrecision:
            // DECIMAL, NUMERIC and FLOAT take nothing, "(p)" or "(p, s)"; a token other than ','
            // or ')' after p is refused.
            if (!TokenIs('(')) break;
            NextToken();
            node->Right = ParsePrimary(flags);
            if (TokenIs(',')) {
                RefuseChainLink(node->Right, "Precision argument must be an integer in ");
                NextToken();
                node->Right->Right = ParsePrimary(flags);
            } else if (!TokenIs(')')) {
                RaiseFound("Comma expected after first " + name + " argument, instead found '");
            }
            Expect(')', "Right parentheses expected after " + name +
                            " data type arguments, instead found '");
            break;
        case kRequiredLength:
            // CHARACTER, CHAR and VARCHAR must have a length, for example CHAR(20).
            Expect('(', "Left parentheses expected after " + name + " data type, instead found '");
            node->Right = ParsePrimary(flags);
            Expect(')', "Right parentheses expected after " + name +
                            " data type arguments, instead found '");
            break;
        case kOptionalLength:
            if (!TokenIs('(')) break;
            NextToken();
            node->Right = ParsePrimary(flags);
            Expect(')', "Right parentheses expected after " + name +
                            " data type argument, instead found '");
            break;
        case kBlobArguments:
            // BLOB needs both arguments, for example BLOB(a, b). The second chains onto the first,
            // so the first may not use its own Right.
            Expect('(', "Left parentheses expected after BLOB data type, instead found '");
            node->Right = ParsePrimary(flags);
            Expect(',', "Comma expected after first BLOB argument, instead found '");
            RefuseChainLink(node->Right, "First BLOB type argument must be an integer in ");
            node->Right->Right = ParsePrimary(flags);
            Expect(')', "Right parentheses expected after BLOB data type arguments, instead found '");
            break;
    }
}

}  // namespace kelpar
