// Small helpers shared by the SQL grammars: keyword tests, the error forms
// and the parser's context words.
//
// Every SQL error is KELPAR_SQLPARSE ("SQL error - " and the message) with
// empty context strings. Most messages end with the offending token's text
// in quotes: RaiseExpected takes the fixed part, which ends with the
// opening quote.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "engine/library/expressions/expression_parser.h"

namespace kelpar::sqlgrammar {

inline constexpr const char* kStatementContext = "SQL statement";
// Longest name or text a query keeps.
inline constexpr size_t kMaxSqlText = 255;

[[noreturn]] inline void RaiseSql(const TExpressionParser& p, const std::string& message) {
    p.RaiseParseError(message);
}

[[noreturn]] inline void RaiseExpected(const TExpressionParser& p, const std::string& prefix) {
    p.RaiseParseError(prefix + p.TokenString() + "'");
}

inline bool TokenIsAnyKeyword(const TExpressionParser& p, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (p.TokenIsKeyword(w)) return true;
    }
    return false;
}

// An identifier or a quoted string: a name.
inline bool TokenIsName(const TExpressionParser& p) {
    return p.TokenIs(TScanTokenKind::Identifier) || p.TokenIs(TScanTokenKind::QuotedString);
}

inline bool TokenIsNameOrBracket(const TExpressionParser& p) {
    return TokenIsName(p) || p.TokenIs(TScanTokenKind::BracketedName);
}

inline bool TokenEndsStatement(const TExpressionParser& p) {
    return p.TokenIs(';') || p.TokenIs(TScanTokenKind::EndOfText);
}

inline void ExpectKeyword(TExpressionParser& p, const char* word, const char* prefix) {
    if (!p.TokenIsKeyword(word)) RaiseExpected(p, prefix);
    p.NextToken();
}

inline void ExpectSymbol(TExpressionParser& p, char c, const char* prefix) {
    if (!p.TokenIs(c)) RaiseExpected(p, prefix);
    p.NextToken();
}

// The current token's text as a name or value the query keeps: a text
// longer than a short string is refused, never cut.
std::string TokenText(const TExpressionParser& p);
std::string CheckedText(const TExpressionParser& p, const std::string& text);

// An integer literal that fits [low, high], consumed; anything else raises
// the message with the token.
int32_t ReadInteger(TExpressionParser& p, const char* prefix, int32_t low, int32_t high);

// Sets the parser's context words for the length of a clause and restores
// "SQL statement" afterwards.
class ContextScope {
public:
    ContextScope(TExpressionParser& p, const char* words) : p_(p) { p_.ContextText = words; }
    ~ContextScope() { p_.ContextText = kStatementContext; }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    TExpressionParser& p_;
};

}  // namespace kelpar::sqlgrammar
