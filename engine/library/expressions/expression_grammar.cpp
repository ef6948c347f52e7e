// The expression grammar of TExpressionParser: the precedence levels,
// comparisons and predicates, and the primaries other than the keyword
// functions (expression_functions.cpp).
//
// Every routine returns a tree it owns until the return; nodes hang from an
// OwnedTree as soon as they are made, so a raise anywhere gives every node
// back to the pool.
#include <cstring>

#include "engine/library/base/errorcodes.h"
#include "engine/library/expressions/expression_parser.h"
#include "engine/library/expressions/expression_parser_nodes.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/files/path_helpers.h"
#include "platform/convert_error.h"
#include "engine/library/values/convert.h"

namespace kelpar {

// Counts one level of nesting for as long as a primary is being parsed.
class TExpressionParser::NestingGuard {
public:
    // The limit is tested before the increment, so when it raises, the counter is unchanged and no
    // destructor runs.
    explicit NestingGuard(TExpressionParser& parser) : parser_(parser) {
        if (parser_.nesting_ >= kMaxExpressionNesting) {
            parser_.RaiseParseError("Expression is nested more than " +
                                    std::to_string(kMaxExpressionNesting) + " levels deep in " +
                                    parser_.ContextText);
        }
        ++parser_.nesting_;
    }
    // Runs during unwinding as well, so the count stays balanced after a raise inside a primary.
    ~NestingGuard() { --parser_.nesting_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    TExpressionParser& parser_;
};

// OR binds loosest. A chain such as a OR b OR c is built left-associatively by a loop, so long
// chains do not deepen the call stack.
TExpToken* TExpressionParser::ParseExpression(TParseFlags flags) {
    OwnedTree left(ParseAnd(flags));
    while (TokenIsKeyword("OR")) {
        OwnedTree node = NewNode(TExpTokenClass::Binary, TExpOperator::Or, TokenString(),
                                 kFieldTypeBoolean);
        NextToken();
        // The old tree is moved under the new node before the right operand is parsed, so a raise
        // while parsing it still frees both through `left`.
        node->Left = left.release();
        left = std::move(node);
        left->Right = ParseAnd(flags);
    }
    return left.release();
}

TExpToken* TExpressionParser::ParseAnd(TParseFlags flags) {
    OwnedTree left(ParseNot(flags));
    while (TokenIsKeyword("AND")) {
        OwnedTree node = NewNode(TExpTokenClass::Binary, TExpOperator::And, TokenString(),
                                 kFieldTypeBoolean);
        NextToken();
        node->Left = left.release();
        left = std::move(node);
        left->Right = ParseNot(flags);
    }
    return left.release();
}

TExpToken* TExpressionParser::ParseNot(TParseFlags flags) {
    if (!TokenIsKeyword("NOT")) return ParseComparison(flags);
    // One NOT only: a second one directly after it is read as a column name.
    OwnedTree node = NewNode(TExpTokenClass::Unary, TExpOperator::Not, TokenString(),
                             kFieldTypeBoolean);
    NextToken();
    node->Left = ParseComparison(flags);
    return node.release();
}

TExpToken* TExpressionParser::ParseComparison(TParseFlags flags) {
    // A comparison has at most one operator. In a = b = c the second '=' is left over, and the
    // caller rejects it.
    OwnedTree left(ParseSum(flags));
    TExpOperator op = TExpOperator::None;
    std::string text;
    if (TokenIs('=')) {
        op = TExpOperator::Equal;
        text = TokenString();
        NextToken();
    } else if (TokenIs('<')) {
        text = TokenString();
        NextToken();
        // '<' may be followed by '>' or '=' as a separate token. Both tokens are consumed and the
        // node text joins them with a space, so "<>" yields the text "< >".
        if (TokenIs('>')) {
            op = TExpOperator::NotEqual;
        } else if (TokenIs('=')) {
            op = TExpOperator::LessEqual;
        } else {
            op = TExpOperator::Less;
        }
        if (op != TExpOperator::Less) {
            text += " " + TokenString();
            NextToken();
        }
    } else if (TokenIs('>')) {
        text = TokenString();
        NextToken();
        op = TExpOperator::Greater;
        if (TokenIs('=')) {
            op = TExpOperator::GreaterEqual;
            text += " " + TokenString();
            NextToken();
        }
    } else if (TokenIsKeyword("NOT") || TokenIsKeyword("LIKE") || TokenIsKeyword("BETWEEN") ||
               TokenIsKeyword("IN") || TokenIsKeyword("IS")) {
        // The flag is checked only once one of these keywords is seen, so plain comparisons are
        // allowed without it.
        if (!(flags & kParseExtendedPredicates)) {
            RaiseParseError("Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in " +
                            ContextText);
        }
        return ParsePredicate(left.release(), flags);
    } else {
        return left.release();
    }
    OwnedTree node = NewNode(TExpTokenClass::Binary, op, text, kFieldTypeBoolean);
    node->Left = left.release();
    node->Right = ParseSum(flags);
    return node.release();
}

// Entered with the current token on NOT, LIKE, BETWEEN, IN or IS, and the left operand already
// parsed. The final branch therefore handles IS.
TExpToken* TExpressionParser::ParsePredicate(TExpToken* operand, TParseFlags flags) {
    OwnedTree left(operand);
    OwnedTree node;
    if (TokenIsKeyword("NOT")) {
        const std::string notText = TokenString();
        NextToken();
        if (TokenIsKeyword("LIKE")) {
            node = NewNode(TExpTokenClass::Predicate, TExpOperator::NotLike, TokenString(),
                           kFieldTypeBoolean);
            NextToken();
            node->Left = left.release();
            node->Right = ParseSum(flags);
        } else if (TokenIsKeyword("BETWEEN")) {
            node = NewNode(TExpTokenClass::Predicate, TExpOperator::NotBetween,
                           notText + " " + TokenString(), kFieldTypeBoolean);
            NextToken();
            node->Left = left.release();
            ParseBetweenBounds(node.get(), flags);
        } else if (TokenIsKeyword("IN")) {
            node = NewNode(TExpTokenClass::Predicate, TExpOperator::NotInList, TokenString(),
                           kFieldTypeBoolean);
            NextToken();
            node->Left = left.release();
            Expect('(', "Expected left parentheses for IN operator, instead found '");
            ParseInValues(node.get(), true, flags);
        } else {
            // NOT must be followed by LIKE, BETWEEN or IN here; anything else, such as a NOT IS,
            // is refused at that token.
            RaiseFound("Unknown or unexpected symbol '");
        }
    } else if (TokenIsKeyword("LIKE")) {
        node = NewNode(TExpTokenClass::Predicate, TExpOperator::Like, TokenString(),
                       kFieldTypeBoolean);
        NextToken();
        node->Left = left.release();
        node->Right = ParseSum(flags);
    } else if (TokenIsKeyword("BETWEEN")) {
        node = NewNode(TExpTokenClass::Predicate, TExpOperator::Between, TokenString(),
                       kFieldTypeBoolean);
        NextToken();
        node->Left = left.release();
        ParseBetweenBounds(node.get(), flags);
    } else if (TokenIsKeyword("IN")) {
        node = NewNode(TExpTokenClass::Predicate, TExpOperator::InList, TokenString(),
                       kFieldTypeBoolean);
        NextToken();
        node->Left = left.release();
        Expect('(', "Expected left parentheses after IN operator, instead found '");
        ParseInValues(node.get(), false, flags);
    } else {
        // IS NULL and IS NOT NULL are written as = NULL and <> NULL.
        std::string text = TokenString();
        NextToken();
        TExpOperator op = TExpOperator::Equal;
        if (TokenIsKeyword("NOT")) {
            op = TExpOperator::NotEqual;
            text += " " + TokenString();
            NextToken();
        }
        if (!TokenIsKeyword("NULL")) {
            RaiseParseError("Unknown or unexpected symbol '" + TokenString() + "' found in " +
                            ContextText);
        }
        text += " " + TokenString();
        NextToken();
        // IS NULL becomes Equal and IS NOT NULL becomes NotEqual against a NULL constant, while
        // the node text keeps the words as written.
        node = NewNode(TExpTokenClass::Binary, op, text, kFieldTypeBoolean);
        node->Left = left.release();
        node->Right = NewNullConstant("NULL").release();
    }
    return node.release();
}

// The low bound goes on Right and the high bound chains onto it through Right's Right.
void TExpressionParser::ParseBetweenBounds(TExpToken* node, TParseFlags flags) {
    node->Right = ParseSum(flags);
    ExpectKeyword("AND", "Expected AND operator in BETWEEN operator, instead found '");
    // The low bound is refused only after AND has been read, so a missing AND is reported first.
    RefuseChainLink(node->Right, std::string("Constant expression expected after ") +
                                     (node->Operator == TExpOperator::NotBetween ? "NOT BETWEEN" : "BETWEEN") +
                                     " operator, instead found '" + node->Right->Text + "' in ");
    node->Right->Right = ParseSum(flags);
}

// Lists, bounds and arguments are chained through the Right link of each
// item, so an item that uses its own Right (an operator, a function with
// arguments) cannot be followed by another: it would lose its operand. Such
// an item is never valid there, so it is refused at once with the message
// the check would give it.
void TExpressionParser::RefuseChainLink(const TExpToken* item, const std::string& prefix) const {
    // Only the item's own Right is looked at; its Left and Third do not take part in the chain.
    if (item->Right) RaiseParseError(prefix + ContextText);
}

void TExpressionParser::ParseInValues(TExpToken* node, bool negated, TParseFlags flags) {
    if (TokenIsKeyword("SELECT")) {
        // Sub-selects need the flag and an owner that is a query statement; a missing owner counts
        // as not allowed.
        if (!(flags & kParseSubSelects) || !Owner || !Owner->IsQueryStatement())
            RaiseParseError("Sub-select queries are not allowed in " + ContextText);
        node->Operator = negated ? TExpOperator::NotInSubSelect : TExpOperator::InSubSelect;
        TExpToken* sub = NewNode(TExpTokenClass::SubSelect, TExpOperator::None, TokenString(),
                                 kFieldTypeNone)
                             .release();
        // The sub-select node is hung under `node`, which the caller's tree owns, before
        // ParseSubSelect runs, so a raise inside it still frees the node.
        node->Right = sub;
        // The sub-select's own grammar parses through this parser: one more level.
        NestingGuard guard(*this);
        sub->SubQuery = Owner->ParseSubSelect(*this);
    } else {
        // The list is chained through Right; appending at a kept tail keeps a
        // list of any length linear.
        TExpToken** tail = &node->Right;
        for (;;) {
            // Each item is a ParseSum, so a comparison inside the list is refused by the ')'
            // check.
            TExpToken* value = ParseSum(flags);
            *tail = value;
            if (!TokenIs(',')) break;
            // An item is refused only when a comma follows it, because only then would the next
            // item take its Right.
            RefuseChainLink(value, std::string("Constant expression expected after ") +
                                       (negated ? "NOT IN" : "IN") + " operator, instead found '" +
                                       value->Text + "' in ");
            tail = &value->Right;
            NextToken();
        }
    }
    Expect(')', "Expected right parentheses after IN operator, instead found '");
}

TExpToken* TExpressionParser::ParseSum(TParseFlags flags) {
    // '+', '-' and '||' share one level, left to right, so a || b + c is (a || b) + c.
    OwnedTree left(ParseTerm(flags));
    for (;;) {
        TExpOperator op;
        std::string text;
        if (TokenIs('+')) {
            op = TExpOperator::Add;
            text = "+";
        } else if (TokenIs('-')) {
            op = TExpOperator::Subtract;
            text = "-";
        } else if (TokenIs('|')) {
            // The first '|' is consumed here. The second must follow it, and the NextToken after
            // the chain consumes it. Concatenation is kept as Add with the text "||".
            NextToken();
            if (!TokenIs('|')) {
                RaiseFound("Second concatenation symbol '|' expected after first concatentation "
                           "symbol, instead found '");
            }
            op = TExpOperator::Add;
            text = "||";
        } else {
            break;
        }
        NextToken();
        // The new node starts with the left operand's type; the check gives every node its final
        // type.
        OwnedTree node = NewNode(TExpTokenClass::Binary, op, text, left->DataType);
        node->Left = left.release();
        left = std::move(node);
        left->Right = ParseTerm(flags);
    }
    return left.release();
}

TExpToken* TExpressionParser::ParseTerm(TParseFlags flags) {
    OwnedTree left(ParseSigned(flags));
    for (;;) {
        TExpOperator op;
        if (TokenIs('*')) {
            op = TExpOperator::Multiply;
        } else if (TokenIs('/')) {
            op = TExpOperator::Divide;
        } else {
            break;
        }
        // The node is made before NextToken so that it takes the operator's own text.
        OwnedTree node = NewNode(TExpTokenClass::Binary, op, TokenString(), left->DataType);
        NextToken();
        node->Left = left.release();
        left = std::move(node);
        left->Right = ParseSigned(flags);
    }
    return left.release();
}

TExpToken* TExpressionParser::ParseSigned(TParseFlags flags) {
    TExpOperator op;
    if (TokenIs('-')) {
        op = TExpOperator::Negate;
    } else if (TokenIs('+')) {
        op = TExpOperator::Plus;
    } else {
        return ParsePrimary(flags);
    }
    // The sign applies to a single primary, so -a * b is (-a) * b.
    OwnedTree node = NewNode(TExpTokenClass::Unary, op, TokenString(), kFieldTypeNone);
    NextToken();
    // A second sign is not a primary: it fails there as an unexpected symbol.
    node->Left = ParsePrimary(flags);
    // The node copies its operand's type, so -1 starts as INTEGER.
    node->DataType = node->Left->DataType;
    return node.release();
}

TExpToken* TExpressionParser::ParsePrimary(TParseFlags flags) {
    // Every primary counts one nesting level, and parentheses pass back through ParseExpression
    // into ParsePrimary. So kMaxExpressionNesting bounds how deeply parentheses, function
    // arguments and signs can nest.
    NestingGuard guard(*this);
    switch (kind_) {
        case TScanTokenKind::Identifier:
            return ParseIdentifierPrimary(flags);
        case TScanTokenKind::BracketedName:
        case TScanTokenKind::QuotedString: {
            // A quoted string or a bracketed name followed by '.' qualifies a column. Standing
            // alone, a bracketed name is a column and a quoted string is a string constant.
            const bool quoted = kind_ == TScanTokenKind::QuotedString;
            std::string text = TokenString();
            NextToken();
            if (TokenIs('.')) return ParseQualifiedColumn(text, flags);
            if (!quoted) return NewColumn(text, text).release();
            return NewStringConstant(text, text).release();
        }
        case TScanTokenKind::CharConstant:
            return ParseCharConstant();
        case TScanTokenKind::Integer:
        case TScanTokenKind::Float:
            return ParseNumber();
        default:
            break;
    }
    if (TokenIs('(')) {
        NextToken();
        OwnedTree inner(ParseExpression(flags));
        Expect(')', "Right parentheses expected, instead found '");
        return inner.release();
    }
    if (TokenIs('*')) {
        if (!(flags & kParseAllColumns))
            RaiseParseError("* (all columns) symbol is not allowed in " + ContextText);
        NextToken();
        return NewColumn("*", "*").release();
    }
    if (TokenIs('?')) {
        if (!(flags & kParseParameters))
            RaiseParseError("Parameters are not allowed in " + ContextText);
        // A parameter starts with no type and is marked with IsParam. It is registered with its
        // owner only when the owner is a query statement.
        OwnedTree marker = NewNode(TExpTokenClass::Constant, TExpOperator::None, TokenString(),
                                   kFieldTypeNone);
        marker->IsParam = true;
        NextToken();
        if (Owner && Owner->IsQueryStatement()) Owner->AddParameterMarker(marker.get());
        return marker.release();
    }
    RaiseUnexpectedSymbol();
}

TExpToken* TExpressionParser::ParseQualifiedColumn(const std::string& first, TParseFlags flags) {
    // The qualifier was already consumed by the caller; here the '.' is skipped.
    NextToken();  // the point
    std::string second;
    if (TokenIs('*')) {
        if (!(flags & kParseAllColumns))
            RaiseParseError("* (all columns) symbol is not allowed in " + ContextText);
        second = "*";
    } else if (kind_ == TScanTokenKind::QuotedString || kind_ == TScanTokenKind::Identifier ||
               kind_ == TScanTokenKind::BracketedName) {
        second = TokenString();
    } else {
        RaiseFound("Symbol or string expression expected after table correlation name separator "
                   "'.', instead found '");
    }
    NextToken();
    // The node's full name is "first.second" and its column name is the part after the point. For
    // example "t.x" gives full name "t.x" and column "x".
    OwnedTree node = NewColumn(first + "." + second, second);
    // The table name comes from the qualifier through TableNameFromPath and is cut to at most
    // kTokenNameLength characters.
    node->TableName = TableNameFromPath(first, ".DAT").substr(0, kTokenNameLength);
    return node.release();
}

TExpToken* TExpressionParser::ParseCharConstant() {
    // The token's first character is dropped and the rest are the digits, so "#65" gives "65".
    const std::string digits = TokenString().substr(1);
    // Leading zeros aside, more than three digits are out of range whatever
    // they say, so the value never overflows.
    const size_t first = digits.find_first_not_of('0');
    // Zeros are stripped before the length test. For example "#0065" gives "65" and code 65, an
    // all-zero run gives "0", and "#1000" has four significant digits and becomes 256, which is
    // then refused.
    const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
    const int code = significant.size() > 3 ? 256 : std::stoi(significant);
    // A bare '#' has no digits: `significant` becomes "0", but the emptiness test still refuses
    // it.
    if (digits.empty() || code > 255) {
        RaiseParseError("Character constants (#) must be within the range of " + std::to_string(0) +
                        " to " + std::to_string(255) + " in " + ContextText);
    }
    NextToken();
    // The constant is one character followed by a zero byte, with a data size of 2. Its text is
    // the digits without the '#'.
    OwnedTree node = NewNode(TExpTokenClass::Constant, TExpOperator::None, digits, kFieldTypeString);
    node->SetDataSize(2);
    node->Value[0] = static_cast<uint8_t>(code);
    node->Value[1] = 0;
    return node.release();
}

TExpToken* TExpressionParser::ParseNumber() {
    const std::string text = TokenString();
    OwnedTree node = NewNode(TExpTokenClass::Constant, TExpOperator::None, text, kFieldTypeNone);
    int32_t integer = 0;
    int64_t large = 0;
    // Integer tokens try the 32-bit form first, then the 64-bit one, and only then a float. A
    // Float token goes straight to the float branch.
    if (kind_ == TScanTokenKind::Integer && TryTextToInteger(text, integer)) {
        node->DataType = kFieldTypeInteger;
        node->SetDataSize(4);
        std::memcpy(node->Value.data(), &integer, sizeof integer);
    } else if (kind_ == TScanTokenKind::Integer && TryTextToLargeInt(text, large)) {
        node->DataType = kFieldTypeLargeInt;
        node->SetDataSize(8);
        std::memcpy(node->Value.data(), &large, sizeof large);
    } else {
        double value = 0;
        try {
            value = TextToFloat(text);
        } catch (const EConvertError&) {
            // A conversion failure is turned into a parse error that carries the parser's error
            // code and context.
            RaiseParseError("Constant '" + text + "' is not a valid number " + " in " + ContextText);
        }
        node->DataType = kFieldTypeFloat;
        node->SetDataSize(8);
        std::memcpy(node->Value.data(), &value, sizeof value);
    }
    NextToken();
    return node.release();
}

TExpToken* TExpressionParser::ParseWholeExpression(TParseFlags flags) {
    OwnedTree tree(ParseExpression(flags));
    // The expression must use up the whole text; anything left over, such as the second '=' in a =
    // b = c, is refused.
    if (!TokenIs(TScanTokenKind::EndOfText)) RaiseUnexpectedSymbol();
    return tree.release();
}

TExpToken* ParseFilterText(TExpressionParser& parser, const std::string& text,
                           const std::string& tableName, const std::string& database) {
    // The error code, table, database and context are set before the text so that every error,
    // including the empty-filter one, carries them.
    parser.ErrorCode = KELPAR_INVALIDFILTER;
    parser.ErrorTable = tableName;
    parser.ErrorDatabase = database;
    parser.ContextText = kFilterContextText;
    parser.SetText(text);
    // The first token is read here: a filter with no tokens is refused, and otherwise parsing
    // starts at that token.
    if (parser.NextToken() == TScanTokenKind::EndOfText) parser.RaiseParseError(kEmptyFilterMessage);
    return parser.ParseWholeExpression(kFilterParseFlags);
}

}  // namespace kelpar
