// The scanner of TExpressionParser: the owned text, positions, lexical
// tokens and the parser's error routines.
//
// Tokens: blanks (codes 1..32) and /* comments */ between tokens are
// skipped; an identifier starts with a letter, "_" or a byte 129..254 and
// goes on over those and digits; #digits is a character constant; '...' and
// "..." are strings in which a doubled quote stands for one; [...] is a
// bracketed name without escapes; digits are an integer, and a ".", "E" or
// "e" after them makes a float that goes on over digits, ".", "E", "e" and
// a sign right after an exponent letter; "." before a digit starts a float
// too. Every other character is a token of its own.
#include <climits>
#include <cstring>

#include "engine/library/base/errors.h"
#include "engine/library/expressions/expression_parser.h"
#include "engine/library/base/ident_chars.h"
#include "engine/library/base/utils.h"

namespace kelpar {

namespace {

constexpr size_t kMaxMessage = 255;

bool IsBlank(uint8_t c) { return c >= 1 && c <= 32; }

bool IsExponentLetter(char c) { return c == 'E' || c == 'e'; }

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c; }

}  // namespace

void TParserOwner::AddParameterMarker(TExpToken*) {}

TSubSelectQuery* TParserOwner::ParseSubSelect(TExpressionParser&) { return nullptr; }

TExpressionParser::TExpressionParser(TParserOwner* owner) : Owner(owner) {}

TExpressionParser::~TExpressionParser() { ClearText(); }

void TExpressionParser::SetText(const std::string& text) {
    ClearText();
    // The text is read up to its first zero byte, like a zero-terminated text.
    const size_t length = std::min(text.size(), std::strlen(text.c_str()));
    // Positions and sizes derived from the text are 32-bit counts.
    if (length >= static_cast<size_t>(INT32_MAX) - 1)
        RaiseParseError("Expression text is too long in " + ContextText);
    text_.assign(text, 0, length);
    text_.push_back('\0');
    hasText_ = true;
}

void TExpressionParser::ClearText() {
    std::string().swap(text_);
    hasText_ = false;
    pos_ = tokenStart_ = tokenEnd_ = previousEnd_ = 0;
    mark_ = 0;
    hasMark_ = false;
    kind_ = TScanTokenKind::EndOfText;
}

void TExpressionParser::SkipBlanksAndComments() {
    for (;;) {
        while (IsBlank(static_cast<uint8_t>(text_[pos_]))) ++pos_;
        if (text_[pos_] != '/' || text_[pos_ + 1] != '*') return;
        const size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string::npos) {
            pos_ = text_.size() - 1;
            RaiseParseError("Missing ending comment slash and asterisk in " + ContextText);
        }
        pos_ = end + 2;
    }
}

void TExpressionParser::ScanQuoted(char quote, const char* missingMessage) {
    size_t p = tokenStart_ + 1;
    for (;;) {
        const char c = text_[p];
        if (c == '\0') {
            // The end of the text before the closing quote.
            pos_ = p;
            RaiseParseError(missingMessage + text_.substr(tokenStart_ + 1, p - tokenStart_ - 1) +
                            "' in " + ContextText);
        }
        if (c == quote) {
            if (text_[p + 1] != quote) break;
            p += 2;  // a doubled quote stands for one
            continue;
        }
        ++p;
    }
    tokenEnd_ = p + 1;
    pos_ = tokenEnd_;
    kind_ = TScanTokenKind::QuotedString;
}

void TExpressionParser::ScanNumber() {
    size_t p = tokenStart_;
    while (IsDigitChar(static_cast<uint8_t>(text_[p]))) ++p;
    kind_ = TScanTokenKind::Integer;
    const char next = text_[p];
    if (next == '.' || IsExponentLetter(next)) {
        kind_ = TScanTokenKind::Float;
        for (;;) {
            const char c = text_[p];
            if (IsDigitChar(static_cast<uint8_t>(c)) || c == '.' || IsExponentLetter(c)) {
                ++p;
            } else if ((c == '+' || c == '-') && p > tokenStart_ && IsExponentLetter(text_[p - 1])) {
                ++p;
            } else {
                break;
            }
        }
    }
    pos_ = p;
}

TScanTokenKind TExpressionParser::NextToken() {
    if (!hasText_) {
        kind_ = TScanTokenKind::EndOfText;
        return kind_;
    }
    previousEnd_ = pos_;
    SkipBlanksAndComments();
    tokenStart_ = pos_;
    const uint8_t c = static_cast<uint8_t>(text_[pos_]);
    if (c == 0) {
        kind_ = TScanTokenKind::EndOfText;
    } else if (IsIdentStartChar(c)) {
        size_t p = pos_ + 1;
        while (IsIdentChar(static_cast<uint8_t>(text_[p]))) ++p;
        pos_ = p;
        kind_ = TScanTokenKind::Identifier;
    } else if (c == '#') {
        size_t p = pos_ + 1;
        while (IsDigitChar(static_cast<uint8_t>(text_[p]))) ++p;
        pos_ = p;
        kind_ = TScanTokenKind::CharConstant;
    } else if (c == '\'') {
        ScanQuoted('\'', "Missing single quote after '");
    } else if (c == '"') {
        ScanQuoted('"', "Missing double quote after '");
    } else if (c == '[') {
        const size_t close = text_.find(']', pos_ + 1);
        if (close == std::string::npos) {
            const size_t after = pos_ + 1;
            pos_ = text_.size() - 1;
            RaiseParseError("Missing right bracket after '" +
                            text_.substr(after, text_.size() - 1 - after) + "' in " + ContextText);
        }
        tokenEnd_ = close + 1;
        pos_ = tokenEnd_;
        kind_ = TScanTokenKind::BracketedName;
    } else if (IsDigitChar(c)) {
        ScanNumber();
    } else if (c == '.' && IsDigitChar(static_cast<uint8_t>(text_[pos_ + 1]))) {
        // A second point ends this form.
        size_t p = pos_ + 1;
        for (;;) {
            const char d = text_[p];
            if (IsDigitChar(static_cast<uint8_t>(d)) || IsExponentLetter(d)) {
                ++p;
            } else if ((d == '+' || d == '-') && IsExponentLetter(text_[p - 1])) {
                ++p;
            } else {
                break;
            }
        }
        pos_ = p;
        kind_ = TScanTokenKind::Float;
    } else {
        ++pos_;
        kind_ = static_cast<TScanTokenKind>(c);
    }
    return kind_;
}

std::string TExpressionParser::TokenString() const {
    if (!hasText_) return {};
    std::string raw;
    if (kind_ == TScanTokenKind::BracketedName || kind_ == TScanTokenKind::QuotedString) {
        raw = text_.substr(tokenStart_ + 1, tokenEnd_ - tokenStart_ - 2);
    } else {
        raw = text_.substr(tokenStart_, pos_ - tokenStart_);
    }
    if (raw.find_first_of("'\"") == std::string::npos) return raw;
    return CollapseDoubledQuotes(raw);
}

bool TExpressionParser::TokenIsKeyword(const char* word) const {
    if (kind_ != TScanTokenKind::Identifier) return false;
    const size_t length = pos_ - tokenStart_;
    if (std::strlen(word) != length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (UpperAscii(text_[tokenStart_ + i]) != UpperAscii(word[i])) return false;
    }
    return true;
}

void TExpressionParser::MarkStart() {
    mark_ = tokenStart_;
    hasMark_ = true;
}

std::string TExpressionParser::MarkedText() const {
    if (!hasText_ || !hasMark_ || previousEnd_ <= mark_) return {};
    return RemoveLineBreaks(text_.substr(mark_, previousEnd_ - mark_));
}

void TExpressionParser::RaiseParseError(const std::string& message) const {
    RaiseEngineError(ErrorCode, {}, {}, ErrorDatabase, ErrorTable.substr(0, kMaxMessage), {}, {},
                     message.substr(0, kMaxMessage));
}

void TExpressionParser::RaiseFound(const std::string& prefix) const {
    RaiseParseError(prefix + TokenString() + "' in " + ContextText);
}

void TExpressionParser::RaiseUnexpectedSymbol() const {
    RaiseParseError("Unknown or unexpected symbol '" + TokenString() + "' found in " + ContextText);
}

void TExpressionParser::Expect(char c, const std::string& prefix) {
    if (!TokenIs(c)) RaiseFound(prefix);
    NextToken();
}

void TExpressionParser::ExpectKeyword(const char* word, const std::string& prefix) {
    if (!TokenIsKeyword(word)) RaiseFound(prefix);
    NextToken();
}

}  // namespace kelpar
