// Fuzzes the expression scanner, grammar and semantic check.
//
// Input: byte 0 chooses the parse flags (low five bits) and whether the text
// is a filter (bit 5) or an SQL expression, byte 1 whether the checked tree
// is a condition; the rest is the text. A text that parses is checked
// against a table of columns of every type, copied, compared, flattened and
// freed. Any failure must be an engine error, and every node taken from the
// pool must be given back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/expression_check.h"
#include "engine/library/expressions/expression_parser.h"
#include "engine/library/expressions/exptree.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/expressions/flatexpression.h"
#include "engine/library/expressions/owned_tree.h"
#include "engine/library/expressions/subselect_query.h"

namespace {

using namespace kelpar;

struct Column {
    const char* name;
    uint8_t type;
    uint8_t subType;
    int32_t size;
    uint8_t scale;
};

constexpr Column kColumns[] = {
    {"s", kFieldTypeString, 0, 21, 0},        {"d", kFieldTypeDate, 0, 4, 0},
    {"m", kFieldTypeBlob, kSubTypeMemo, 10, 0}, {"b", kFieldTypeBoolean, 0, 2, 0},
    {"h", kFieldTypeSmallInt, 0, 2, 0},       {"i", kFieldTypeInteger, 0, 4, 0},
    {"f", kFieldTypeFloat, 0, 8, 0},          {"c", kFieldTypeBCD, 0, 34, 2},
    {"y", kFieldTypeBytes, 0, 10, 0},         {"t", kFieldTypeTime, 0, 4, 0},
    {"p", kFieldTypeTimeStamp, 0, 8, 0},      {"w", kFieldTypeWord, 0, 2, 0},
    {"l", kFieldTypeLargeInt, 0, 8, 0},       {"o", kFieldTypeBlob, kSubTypeGraphic, 10, 0},
    {"v", kFieldTypeVarBytes, 0, 10, 0},      {"$", kFieldTypeFloat, kSubTypeMoney, 8, 0},
};

bool Resolve(void*, TExpToken* node) {
    for (const Column& c : kColumns) {
        if (node->ColumnName == c.name) {
            node->FieldNo = static_cast<int16_t>(&c - kColumns + 1);
            node->DataType = c.type;
            node->SubType = c.subType;
            node->SetDataSize(c.size);
            node->Scale = c.scale;
            return true;
        }
    }
    return false;
}

class SubSelect : public TSubSelectQuery {
public:
    explicit SubSelect(uint8_t type) : type_(type) {}
    int SubSelectColumnCount() override { return type_ == kFieldTypeBoolean ? 2 : 1; }
    bool DescribeSubSelectColumn(TExpToken* node) override {
        if (type_ == kFieldTypeNone) return false;
        node->DataType = type_;
        node->SetDataSize(8);
        return true;
    }
    void FilterResult(TExpToken*) override {}
    int64_t ResultRecordCount() override { return 0; }

private:
    uint8_t type_;
};

// Parses a sub-select as tokens up to the closing parenthesis; the type of
// its column is the number of tokens it skipped.
class Statement : public TParserOwner {
public:
    bool IsQueryStatement() const override { return true; }
    void AddParameterMarker(TExpToken*) override { ++markers; }
    TSubSelectQuery* ParseSubSelect(TExpressionParser& parser) override {
        uint8_t tokens = 0;
        parser.NextToken();
        while (!parser.TokenIs(')') && !parser.TokenIs(TScanTokenKind::EndOfText)) {
            parser.NextToken();
            ++tokens;
        }
        queries.push_back(std::make_unique<SubSelect>(static_cast<uint8_t>(tokens % 19)));
        return queries.back().get();
    }
    int markers = 0;
    std::vector<std::unique_ptr<SubSelect>> queries;
};

void Run(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const TParseFlags flags = data[0] & 0x1F;
    const bool filter = (data[0] & 0x20) != 0;
    const bool typeOnly = (data[0] & 0x40) != 0;
    const bool logical = (data[1] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    Statement statement;
    TExpressionParser parser(&statement);
    OwnedTree tree;
    try {
        if (filter) {
            tree.reset(ParseFilterText(parser, text, "T", "db"));
        } else {
            parser.ErrorCode = KELPAR_SQLPARSE;
            parser.ContextText = "SQL statement";
            parser.SetText(text);
            parser.NextToken();
            if (typeOnly) {
                // A column definition's type and its arguments.
                tree.reset(AllocToken());
                parser.ParseDataType(tree.get(), flags, false);
                CheckCastType(KELPAR_SQLPARSE, "", "", tree.get(), "CREATE TABLE");
                return;
            }
            tree.reset(parser.ParseWholeExpression(flags));
        }
        CheckExpression(parser.ErrorCode, "db", "T", "fuzz", tree.get(), nullptr, nullptr, &Resolve,
                        logical);
    } catch (const EKELPAREngineError& e) {
        if (e.ErrorCode != KELPAR_SQLPARSE && e.ErrorCode != KELPAR_INVALIDFILTER) std::abort();
        if (e.ErrorText.size() > 255) std::abort();
        return;
    }
    OwnedTree copy(CloneExpression(tree.get()));
    if (!ExpressionsEqual(tree.get(), copy.get())) std::abort();
    std::vector<uint8_t> buffer;
    const int32_t flatSize = FlattenExpression(tree.get(), buffer);
    if (flatSize != static_cast<int32_t>(buffer.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TokenPoolCounts before = TokenPool().Counts();
    Run(data, size);
    const TokenPoolCounts after = TokenPool().Counts();
    // Every node taken for this input went back to the pool.
    if (after.Taken - before.Taken != after.Returned - before.Returned) std::abort();
    return 0;
}
