// Fuzzes the SQL statement grammars: dispatch, SELECT, INSERT, UPDATE,
// DELETE and the data-definition statements, scripts of several statements
// and parameter values.
//
// Input: byte 0 chooses server mode (bit 0), whether the statement is
// executed with a runner that binds and runs nothing, so that every
// statement of a script is parsed (bit 1), and whether each marker is given
// a value (bit 2); the rest is the text. Any failure must be an SQL engine
// error, and every node taken from the pool must be given back once the
// statement is freed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/exptoken.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/statement/query_statement.h"

namespace {

using namespace kelpar;

class Database : public TSqlDatabase {
public:
    explicit Database(bool serverMode) : serverMode_(serverMode) {}
    void RegisterStatement(TQueryStatement*) override {}
    void UnregisterStatement(TQueryStatement*) noexcept override {}
    bool IsServerMode() const override { return serverMode_; }
    std::string DatabaseName() const override { return "db"; }
    std::string Folder() const override { return "/tmp/db/"; }
    void CheckRights(TSqlRight) override {}
    int ProgressSteps() const override { return 0; }

private:
    bool serverMode_;
};

// Reads what the grammars left, as binding would, and runs nothing.
class Runner : public TQueryRunner {
public:
    void Bind(TDataQuery& q) override {
        for (auto& index : q.CreateIndexes) index->BuildColumnList();
        int16_t n = 0;
        for (auto& field : q.CreateFields) field->LoadType(++n);
    }
    void HandUnionResult(TDataQuery&, TDataQuery& member) override {
        if (member.StatementKind != TStatementKind::Select) std::abort();
    }
    void Execute(TDataQuery&, TDataCursor*& cursor, bool) override { cursor = nullptr; }
    void FreeSource(TSourceTable&) noexcept override {}
    void FreeResult(TDataQuery&) noexcept override {}
    int SubSelectColumnCount(TDataQuery& q) override { return static_cast<int>(q.ResultFields.size()); }
    bool DescribeSubSelectColumn(TDataQuery&, TExpToken*) override { return false; }
    void FilterSubSelectResult(TDataQuery&, TExpToken*) override {}
    int64_t SubSelectRecordCount(TDataQuery&) override { return 0; }
};

void GiveValues(TQueryStatement& statement) {
    const size_t count = std::min<size_t>(statement.ParamMarkers.size(), kMaxParamCount);
    std::vector<TParamDesc> descs(count);
    for (TParamDesc& d : descs) {
        d.FieldType = kFieldTypeInteger;
        d.StoredSize = 4;
    }
    std::vector<uint8_t> buffer(LayOutParamSlots(descs), 1);
    std::vector<std::array<uint8_t, kParamDescSize>> bytes(count);
    std::vector<const uint8_t*> pointers;
    for (size_t i = 0; i < count; ++i) {
        EncodeParamDesc(descs[i], bytes[i].data());
        pointers.push_back(bytes[i].data());
    }
    statement.SetParams(static_cast<uint16_t>(count), pointers.data(), buffer);
}

void Run(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const bool serverMode = (data[0] & 1) != 0;
    const bool execute = (data[0] & 2) != 0;
    const bool values = (data[0] & 4) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    Database database(serverMode);
    Runner runner;
    TQueryStatement statement(database, &runner);
    try {
        statement.Prepare(text);
        if (statement.MasterQuery->StatementKind == TStatementKind::None) std::abort();
        if (values) GiveValues(statement);
        if (execute) {
            TDataCursor* cursor = nullptr;
            statement.Execute(cursor);
            // A script runs again from its first statement.
            statement.Execute(cursor);
        }
    } catch (const EKELPAREngineError& e) {
        if (e.ErrorCode != KELPAR_SQLPARSE) std::abort();
        if (e.ErrorText.size() > 255) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TokenPoolCounts before = TokenPool().Counts();
    Run(data, size);
    const TokenPoolCounts after = TokenPool().Counts();
    if (after.Taken - before.Taken != after.Returned - before.Returned) std::abort();
    return 0;
}
