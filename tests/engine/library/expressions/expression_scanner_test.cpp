// The scanner: token kinds and texts, quotes, comments, the unterminated
// forms and their messages, marks and keywords.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/library/expressions/expression_parse_support.h"

namespace kelpar {
namespace {

using exptest::Raised;

// Every token of a text as "kind:text", punctuation as its character.
std::vector<std::string> Tokens(const std::string& text) {
    // Scans the text to its end with a parser set up as for SQL, so scanning errors carry the SQL
    // code and context.
    TExpressionParser parser;
    parser.ErrorCode = KELPAR_SQLPARSE;
    parser.ContextText = "SQL statement";
    parser.SetText(text);
    std::vector<std::string> out;
    for (;;) {
        const TScanTokenKind kind = parser.NextToken();
        // EndOfText itself is not listed, so an empty or blank text gives no tokens.
        if (kind == TScanTokenKind::EndOfText) break;
        const auto k = static_cast<uint8_t>(kind);
        // Judging by the cases, kinds up to 6 print as their number: 1 for plain names, 2 for
        // bracketed names, 3 for quoted strings, 4 for # forms, 5 for whole numbers and 6 for
        // numbers with a point or exponent. Larger kinds are the punctuation character itself, so
        // '(' prints as "(:(".
        out.push_back((k <= 6 ? std::to_string(k) : std::string(1, static_cast<char>(k))) + ":" +
                      parser.TokenString());
    }
    return out;
}

struct ScanCase {
    const char* text;
    std::vector<std::string> tokens;
};

TEST(ExpressionScanner, TokensOfTexts) {
    // Each text is paired with the exact token list it must scan to. Note that <=, >= and || come
    // back as two single-character tokens each, and -- is two minus signs rather than a comment.
    const ScanCase cases[] = {
        {"", {}},
        {"  \t\r\n ", {}},
        {"abc _x1 Zz9", {"1:abc", "1:_x1", "1:Zz9"}},
        // Bytes 129..254 are letters of the code page; 128 and 255 are not.
        {"\xE9t\xE9", {"1:\xE9t\xE9"}},
        {"a\x80", {"1:a", "\x80:\x80"}},
        {"12 1.5 1e5 1E+5 2e-3 .5 .5e2", {"5:12", "6:1.5", "6:1e5", "6:1E+5", "6:2e-3", "6:.5", "6:.5e2"}},
        {"1+2", {"5:1", "+:+", "5:2"}},
        {"1.2.3", {"6:1.2.3"}},
        {".5.6", {"6:.5", "6:.6"}},
        {"12abc", {"5:12", "1:abc"}},
        {"12eab", {"6:12e", "1:ab"}},
        {"1e+", {"6:1e+"}},
        {"#65 # #1234", {"4:#65", "4:#", "4:#1234"}},
        {"'It''s'", {"3:It's"}},
        {"'a''''b'", {"3:a'b"}},
        {"\"say \"\"hi\"\"\"", {"3:say \"hi\""}},
        {"''", {"3:"}},
        {"'a\"\"b'", {"3:a\"b"}},
        {"[my col] [a'b]", {"2:my col", "2:a'b"}},
        {"[a[b]", {"2:a[b"}},
        {"a/*comment*/b", {"1:a", "1:b"}},
        {"/**/a/* x */ /*y*/", {"1:a"}},
        {"a /* * / */ b", {"1:a", "1:b"}},
        {"a--b", {"1:a", "-:-", "-:-", "1:b"}},
        {"< > <= >= ||", {"<:<", ">:>", "<:<", "=:=", ">:>", "=:=", "|:|", "|:|"}},
        {"(),;?*./", {"(:(", "):)", ",:,", ";:;", "?:?", "*:*", ".:.", "/:/"}},
        {"t.col", {"1:t", ".:.", "1:col"}},
    };
    for (const ScanCase& c : cases) {
        EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
    }
}

struct UnterminatedCase {
    const char* text;
    const char* message;
};

TEST(ExpressionScanner, UnterminatedFormsRaiseTheirMessages) {
    const UnterminatedCase cases[] = {
        {"a = 'abc", "Missing single quote after 'abc' in SQL statement"},
        {"'It''s", "Missing single quote after 'It''s' in SQL statement"},
        {"\"abc", "Missing double quote after 'abc' in SQL statement"},
        {"[abc", "Missing right bracket after 'abc' in SQL statement"},
        {"a /* never closed", "Missing ending comment slash and asterisk in SQL statement"},
        {"a /*/", "Missing ending comment slash and asterisk in SQL statement"},
        {"'", "Missing single quote after '' in SQL statement"},
    };
    for (const UnterminatedCase& c : cases) {
        // The message quotes the raw text after the opening quote, so doubled quotes stay doubled,
        // as in 'It''s'.
        const auto e = Raised([&] { Tokens(c.text); });
        EXPECT_EQ(e.code, KELPAR_SQLPARSE) << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
    }
}

TEST(ExpressionScanner, LongMessagesAreCutTo255Characters) {
    // One quote followed by 1000 letters leaves the whole text unterminated, and the message
    // quoting it must still be cut to 255 characters.
    const std::string text = "'" + std::string(1000, 'x');
    const auto e = Raised([&] { Tokens(text); });
    EXPECT_EQ(e.code, KELPAR_SQLPARSE);
    EXPECT_LE(e.message.size(), 255u);
    // 27 is the length of the fixed prefix "Missing single quote after ".
    EXPECT_EQ(e.message.substr(0, 27), "Missing single quote after ");
}

TEST(ExpressionScanner, TextEndsAtItsFirstZeroAndIsCopied) {
    TExpressionParser parser;
    // Five bytes with a zero in the middle.
    std::string text("ab\0cd", 5);
    parser.SetText(text);
    // Changing the caller's string afterwards must not affect the parser, which shows that SetText
    // made its own copy.
    text = "changed";
    // Three counts "ab" and the zero that ends it; "cd" is dropped.
    EXPECT_EQ(parser.TextLength(), 3);
    EXPECT_EQ(parser.NextToken(), TScanTokenKind::Identifier);
    EXPECT_EQ(parser.TokenString(), "ab");
    EXPECT_EQ(parser.NextToken(), TScanTokenKind::EndOfText);
    EXPECT_EQ(parser.TokenString(), "");
    // The end stays the end.
    EXPECT_EQ(parser.NextToken(), TScanTokenKind::EndOfText);
    // ClearText empties the text, and scanning then yields EndOfText at once.
    parser.ClearText();
    EXPECT_EQ(parser.TextLength(), 0);
    EXPECT_EQ(parser.NextToken(), TScanTokenKind::EndOfText);
}

TEST(ExpressionScanner, KeywordsAreIdentifiersOnly) {
    TExpressionParser parser;
    // Only the unquoted identifier matches the keyword. The bracketed name, the quoted string and
    // the longer word SELECTED do not.
    parser.SetText("select [select] 'select' SELECTED");
    parser.NextToken();
    EXPECT_TRUE(parser.TokenIsKeyword("SELECT"));
    EXPECT_TRUE(parser.TokenIs(TScanTokenKind::Identifier));
    parser.NextToken();
    EXPECT_FALSE(parser.TokenIsKeyword("SELECT"));
    parser.NextToken();
    EXPECT_FALSE(parser.TokenIsKeyword("SELECT"));
    parser.NextToken();
    EXPECT_FALSE(parser.TokenIsKeyword("SELECT"));
}

TEST(ExpressionScanner, MarkedTextEndsWithTheLastTokenConsumed) {
    TExpressionParser parser;
    parser.SetText("SELECT a +\r\n b  , c");
    parser.NextToken();  // SELECT
    parser.NextToken();  // a
    // The mark is set while the parser stands on a, so the marked text starts there.
    parser.MarkStart();
    parser.NextToken();  // +
    parser.NextToken();  // b
    parser.NextToken();  // ,
    // The line break and the space after + come back as one space. The comma is left out, although
    // it has already been read.
    EXPECT_EQ(parser.MarkedText(), "a + b");
    // Counting from zero, SELECT takes 0 to 5, then come a space, a at 7, a space, + at 9, CR, LF,
    // a space, b at 13 and two spaces, which puts the comma at 16.
    EXPECT_EQ(parser.TokenStart(), 16u);
}

}  // namespace
}  // namespace kelpar
