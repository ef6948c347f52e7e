// The scanner and the expression grammar of the filter and SQL languages.
//
// One parser holds its own copy of a text. The scanner cuts it into lexical
// tokens on demand (NextToken); the SQL statement grammars drive it token by
// token and call the expression grammar (ParseExpression, ParsePrimary,
// ParseDataType) for each expression inside a statement. Trees are built from
// pooled TExpToken nodes and belong to the caller; on a parse error every
// node built so far goes back to the pool before the engine error is raised.
//
// Grammar, lowest precedence first (left-associative chains are built in
// loops, so a chain of any length costs no stack):
//   expression  := and { OR and }
//   and         := not { AND not }
//   not         := [NOT] comparison
//   comparison  := sum [ (= | < > | < = | < | > = | > ) sum
//                       | [NOT] LIKE sum | [NOT] BETWEEN sum AND sum
//                       | [NOT] IN ( sum {, sum} ) | [NOT] IN ( SELECT ... )
//                       | IS [NOT] NULL ]
//   sum         := term { (+ | - | | |) term }
//   term        := signed { (* | /) signed }
//   signed      := [+ | -] primary
//   primary     := keyword function | literal | name | ( expression ) | * | ?
// Nesting (parentheses, function arguments, type arguments) is limited to
// kMaxExpressionNesting levels, so no text can exhaust the stack.
// IN lists, BETWEEN bounds and the arguments of SUBSTRING, REPLACE and the
// type names are chained through the Right link of each item; an item that
// uses its own Right (an operator, a function with arguments) can therefore
// not be followed by another, and is refused with the message the semantic
// check gives such an item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/library/expressions/exptoken.h"

namespace kelpar {

class TSubSelectQuery;
class TExpressionParser;

// Kind of the current lexical token. Any value not named here is a
// punctuation token whose kind is its character code ('(' is 40, ...).
enum class TScanTokenKind : uint8_t {
    EndOfText = 0,
    Identifier = 1,     // letters, digits, underscore
    BracketedName = 2,  // [name]
    QuotedString = 3,   // 'text' or "text"
    CharConstant = 4,   // #digits
    Integer = 5,
    Float = 6,
};

constexpr TScanTokenKind PunctuationKind(char c) {
    return static_cast<TScanTokenKind>(static_cast<uint8_t>(c));
}

// Parse flags: which constructs a context admits.
using TParseFlags = uint8_t;
inline constexpr TParseFlags kParseAggregates = 1;          // SUM, RUNSUM, AVG, MIN, MAX, COUNT
inline constexpr TParseFlags kParseAllColumns = 2;          // * and t.*
inline constexpr TParseFlags kParseExtendedPredicates = 4;  // LIKE, BETWEEN, IN, IS [NOT] NULL
inline constexpr TParseFlags kParseParameters = 8;          // ? markers
inline constexpr TParseFlags kParseSubSelects = 16;         // IN (SELECT ...)

// The flags of each place an expression appears.
inline constexpr TParseFlags kFilterParseFlags = kParseExtendedPredicates;
inline constexpr TParseFlags kSelectItemParseFlags =
    kParseAggregates | kParseAllColumns | kParseExtendedPredicates;
inline constexpr TParseFlags kWhereParseFlags =
    kParseExtendedPredicates | kParseParameters | kParseSubSelects;
inline constexpr TParseFlags kJoinParseFlags = kParseExtendedPredicates | kParseParameters;
inline constexpr TParseFlags kHavingParseFlags = kParseAggregates;
inline constexpr TParseFlags kValueParseFlags = kParseParameters;

// Deepest nesting of primaries (parentheses, function and type arguments).
inline constexpr int kMaxExpressionNesting = 256;

// The context words of a filter's messages.
inline constexpr const char* kFilterContextText = "filter expression";

// The object that created a parser. Only an SQL statement keeps parameter
// markers and parses sub-selects; a cursor's filter parser has no owner or
// one that answers false to IsQueryStatement.
class TParserOwner {
public:
    virtual ~TParserOwner() = default;
    virtual bool IsQueryStatement() const { return false; }
    // Appends a parameter marker to the statement's list; markers are
    // numbered by their order in the text. The list only refers to the
    // node: after a parse error the tree (and the marker) is already back in
    // the pool, and the statement clears its list.
    virtual void AddParameterMarker(TExpToken* marker);
    // The current token is the keyword SELECT after "(": creates a query for
    // the statement (which owns it), requests a live result, parses the
    // sub-select in place with this parser and leaves the closing
    // parenthesis current.
    virtual TSubSelectQuery* ParseSubSelect(TExpressionParser& parser);
};

class TExpressionParser {
public:
    explicit TExpressionParser(TParserOwner* owner = nullptr);
    virtual ~TExpressionParser();
    TExpressionParser(const TExpressionParser&) = delete;
    TExpressionParser& operator=(const TExpressionParser&) = delete;

    TParserOwner* Owner = nullptr;
    // Raised for every parse error: KELPAR_INVALIDFILTER for filters,
    // KELPAR_SQLPARSE for SQL.
    uint16_t ErrorCode = 0;
    std::string ErrorDatabase;  // database context of parse errors
    std::string ErrorTable;     // table context (at most 255 characters are used)
    std::string ContextText;    // the words that end the messages

    // Text. SetText copies the text up to its first zero byte and does not
    // scan: the caller calls NextToken to load the first token.
    void SetText(const std::string& text);
    void ClearText();
    // Length of the copy plus one; 0 without a text.
    int32_t TextLength() const { return hasText_ ? static_cast<int32_t>(text_.size()) : 0; }

    // Scanner.
    TScanTokenKind NextToken();
    TScanTokenKind TokenKind() const { return kind_; }
    // The current token's text: between the delimiters for bracketed names
    // and strings, else the token's characters; runs of doubled quotes
    // collapsed to one.
    std::string TokenString() const;
    // True only for an identifier equal to the word, ignoring case.
    bool TokenIsKeyword(const char* word) const;
    bool TokenIs(TScanTokenKind kind) const { return kind_ == kind; }
    bool TokenIs(char c) const { return kind_ == PunctuationKind(c); }
    // Offset of the current token's first character (its opening delimiter).
    size_t TokenStart() const { return tokenStart_; }
    void MarkStart();
    // Source text from the mark to the end of the last token consumed, with
    // carriage returns and line feeds removed.
    std::string MarkedText() const;

    // Grammar. Each starts at the current token and leaves the first token
    // it cannot use current; the returned tree belongs to the caller.
    TExpToken* ParseExpression(TParseFlags flags);
    TExpToken* ParsePrimary(TParseFlags flags);
    // Reads a type name and its arguments into `node` (DataType, SubType,
    // Right = first argument, its Right = second). With `optional`, a token
    // that names no type is left current and the node unchanged.
    void ParseDataType(TExpToken* node, TParseFlags flags, bool optional);
    // ParseExpression, then the text must end: anything after the
    // expression is an error.
    TExpToken* ParseWholeExpression(TParseFlags flags);

    // Raises the parser's error code with its database and table context;
    // the message is cut to 255 characters.
    [[noreturn]] void RaiseParseError(const std::string& message) const;
    // "Unknown or unexpected symbol '<token>' found in <context>".
    [[noreturn]] void RaiseUnexpectedSymbol() const;

private:
    TExpToken* ParseAnd(TParseFlags flags);
    TExpToken* ParseNot(TParseFlags flags);
    TExpToken* ParseComparison(TParseFlags flags);
    TExpToken* ParseSum(TParseFlags flags);
    TExpToken* ParseTerm(TParseFlags flags);
    TExpToken* ParseSigned(TParseFlags flags);

    TExpToken* ParseIdentifierPrimary(TParseFlags flags);
    TExpToken* ParseAggregate(TExpOperator op, TParseFlags flags);
    TExpToken* ParseFunction(int function, TParseFlags flags);
    TExpToken* ParseLiteralKeyword();
    void ParseTypeArguments(TExpToken* node, int form, TParseFlags flags);
    TExpToken* ParseQualifiedColumn(const std::string& first, TParseFlags flags);
    TExpToken* ParseNumber();
    TExpToken* ParseCharConstant();
    TExpToken* ParsePredicate(TExpToken* operand, TParseFlags flags);
    void ParseBetweenBounds(TExpToken* node, TParseFlags flags);
    void ParseInValues(TExpToken* node, bool negated, TParseFlags flags);

    void SkipBlanksAndComments();
    void ScanQuoted(char quote, const char* missingMessage);
    void ScanNumber();
    // "<prefix><token>' in <context>", the form of most grammar messages.
    [[noreturn]] void RaiseFound(const std::string& prefix) const;
    void RefuseChainLink(const TExpToken* item, const std::string& prefix) const;
    void Expect(char c, const std::string& prefix);
    void ExpectKeyword(const char* word, const std::string& prefix);

    class NestingGuard;
    friend class NestingGuard;

    std::string text_;  // the copy, with its terminating zero
    bool hasText_ = false;
    size_t pos_ = 0;         // where the next scan begins
    size_t tokenStart_ = 0;  // first character of the current token
    size_t tokenEnd_ = 0;    // kinds 2 and 3: after the closing delimiter
    size_t mark_ = 0;
    bool hasMark_ = false;
    size_t previousEnd_ = 0;  // end of the token before the current one
    TScanTokenKind kind_ = TScanTokenKind::EndOfText;
    int nesting_ = 0;
};

inline constexpr const char* kEmptyFilterMessage = "filter expression is empty";

// The filter calling order: error code KELPAR_INVALIDFILTER, the table and
// database as context, "filter expression" as context words, the filter
// flags, and nothing may follow the expression. A text with no token at all
// raises kEmptyFilterMessage.
TExpToken* ParseFilterText(TExpressionParser& parser, const std::string& text,
                           const std::string& tableName, const std::string& database = {});

}  // namespace kelpar
