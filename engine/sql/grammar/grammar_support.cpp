/*
 * Implements the out-of-line grammar helpers: the length check for names and values a query keeps,
 * and the bounded integer reader.
 */
#include "engine/sql/grammar/grammar_support.h"

#include "engine/library/values/convert.h"

namespace kelpar::sqlgrammar {

// Text over kMaxSqlText (255) characters raises, quoting only its first 40.
std::string CheckedText(const TExpressionParser& p, const std::string& text) {
    if (text.size() > kMaxSqlText) {
        RaiseSql(p, "Name or value '" + text.substr(0, 40) + "...' is longer than " +
                        std::to_string(kMaxSqlText) + " characters");
    }
    return text;
}

std::string TokenText(const TExpressionParser& p) { return CheckedText(p, p.TokenString()); }

// Consumes the token only on success; text that TryTextToInteger cannot convert also raises.
int32_t ReadInteger(TExpressionParser& p, const char* prefix, int32_t low, int32_t high) {
    int32_t value = 0;
    if (!p.TokenIs(TScanTokenKind::Integer) || !TryTextToInteger(p.TokenString(), value) ||
        value < low || value > high) {
        RaiseExpected(p, prefix);
    }
    p.NextToken();
    return value;
}

}  // namespace kelpar::sqlgrammar
