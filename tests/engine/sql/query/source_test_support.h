// Real tables for the source-table and join tests: a started engine over a
// fresh folder, tables made from column lists and rows, and SELECTs run
// through binding, planning and the joined rows as the query runner will
// run them. Each joined row comes back as the select list's values joined
// with "|" (NULL for a NULL value).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/cursor/cursor_test_support.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/session/engine_state.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/record.h"
#include "engine/library/expressions/expevaluator.h"
#include "engine/library/expressions/exptokenref.h"
#include "engine/library/expressions/expvalue.h"
#include "engine/sql/binding/cursor_catalogue.h"
#include "engine/sql/planning/cursor_placement.h"
#include "engine/sql/planning/joined_rows.h"
#include "engine/sql/query/query_sources.h"
#include "engine/sql/sql_test_support.h"
#include "support/temp_dir.h"

namespace kelpar::sqltest {

struct TestColumn {
    std::string name;
    uint8_t type;  // integer, string or auto-increment integer
    uint8_t size = 0;
    uint8_t subType = 0;
};

// One value: NULL, a number or a text (by the column's type).
struct Cell {
    bool null = true;
    int32_t number = 0;
    std::string text;
};
inline Cell Null() { return {}; }
inline Cell Num(int32_t n) { return {false, n, {}}; }
// The empty text is NULL, as the engine stores it.
inline Cell Text(const std::string& s) { return {s.empty(), 0, s}; }
using TestRow = std::vector<Cell>;

// A statement's database: the test folder.
class FolderDatabase : public TSqlDatabase {
public:
    void RegisterStatement(TQueryStatement*) override {}
    void UnregisterStatement(TQueryStatement*) noexcept override {}
    bool IsServerMode() const override { return false; }
    std::string DatabaseName() const override { return {}; }
    std::string Folder() const override { return folder; }
    void CheckRights(TSqlRight) override {}
    int ProgressSteps() const override { return 0; }
    std::string folder;
};

// A placement whose optimiser level is made up: a fixed function of the
// term (both passes must see the same level) and a seed.
class MadeUpLevelPlacement : public TCursorPlacement {
public:
    MadeUpLevelPlacement(TDataQuery& query, uint32_t seed) : TCursorPlacement(query), seed_(seed) {}
    uint8_t OptimizeLevel(TSourceTable& table, const TExpToken* term) override {
        const size_t h = std::hash<std::string>{}(table.CorrelationName + SExpr(term)) ^ seed_;
        return static_cast<uint8_t>(h % 3);
    }

private:
    uint32_t seed_;
};

class SourceTablesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        StartEngine();
        session_ = GetCurrentSession();
        database_.folder = dir_.path() + "/";
    }
    void TearDown() override {
        ReleaseStatement();
        StopEngine();
    }
    // The last statement goes, and with it its source tables.
    void ReleaseStatement() {
        planner_.reset();
        binder_.reset();
        statement_.reset();
    }

    // Creates the table with its rows in the test folder: no primary index,
    // a secondary index on each field number of `indexed`, keys kept by hand.
    void MakeTable(const std::string& name, const std::vector<TestColumn>& columns, const std::vector<TestRow>& rows,
                   const std::string& password = {}, const std::vector<int16_t>& indexed = {}) {
        ReleaseStatement();
        std::vector<testing::FieldSpec> specs;
        for (const TestColumn& c : columns) specs.push_back({c.name, c.type, c.size, c.subType});
        uint16_t recordSize = 0;
        TTableDefinition definition;
        definition.Fields = testing::MakeFields(specs, recordSize);
        definition.Indexes.assign(1, TIndexDesc{});
        definition.AllowNoPrimaryIndex = true;
        definition.Overwrite = true;
        for (int16_t field : indexed) {
            TIndexDesc index;
            index.IndexName = "By" + columns[static_cast<size_t>(field - 1)].name;
            index.KeyFieldCount = 1;
            index.KeyFields[0] = field;
            index.KeyLength = static_cast<uint16_t>(
                FieldKeyLength(definition.Fields[static_cast<size_t>(field - 1)]) + 1 + kRecordIdLength);
            definition.Indexes.push_back(index);
        }
        if (!password.empty()) {
            definition.Encrypted = true;
            definition.Password = password;
            session_->AddPassword(password);
        }
        TDataDirectory* directory = session_->OpenDataDirectory({}, database_.folder);
        ASSERT_EQ(directory->CreateTable(name, false, false, definition), 0);
        ASSERT_EQ(directory->CloseTable(directory->FindTable(name, false), true), 0);
        {
            TDataCursor editor(*directory);
            editor.SetTableName(name);
            editor.OpenCursor();
            TDataTable* table = editor.Table();
            for (const TestRow& row : rows) {
                TRecord* r = nullptr;
                ASSERT_TRUE(table->AllocateRecord(nullptr, r));
                r->Clear(true);
                std::vector<uint8_t> image(table->GetRecordSize(), 0);
                std::memcpy(image.data() + 5, r->GetImage() + 5, 4);
                for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
                    const TFieldDesc& d = definition.Fields[i];
                    if (d.SubType == kSubTypeAutoInc || row[i].null) continue;
                    if (d.FieldType == kFieldTypeString) testing::SetString(image, d, row[i].text);
                    else testing::SetInteger(image, d, row[i].number);
                }
                r->SetData(image.data());
                const int32_t n = r->RecordNo();
                table->ReleaseRecord(r);
                table->IncRecordCount();
                TKeyBuffer key{};
                for (int slot = 1; slot <= table->GetIndexCount(); ++slot) {
                    editor.SelectIndex(slot);
                    editor.BuildKey(image.data(), key.data(), image.data());
                    editor.InsertKeyInTree(key.data(), n);
                }
                TDataCursor::BuildRecordIdKey(image.data(), key.data(), image.data());
                editor.SelectRecordIdIndex();
                editor.InsertKeyInTree(key.data(), n);
            }
            table->FlushBuffers(false, true, true, false, false);
            editor.CloseCursor(true);
        }
        if (!password.empty()) session_->RemovePassword(password);
        session_->CloseDataDirectory(directory);
    }

    using PlacementMaker = std::function<std::unique_ptr<TFilterPlacement>(TDataQuery&)>;

    // Prepares, binds and plans the SELECT; the query stays for inspection.
    TDataQuery& Bind(const std::string& text) {
        ReleaseStatement();
        statement_ = std::make_unique<TQueryStatement>(database_);
        statement_->Prepare(text);
        TDataQuery& q = *statement_->MasterQuery;
        OpenSourceTables(q, *session_);
        binder_ = std::make_unique<TQueryBinder>(q, catalogue_);
        binder_->BindSelectList();
        planner_ = std::make_unique<TQueryPlanner>(q, *binder_, catalogue_);
        planner_->PlanSelect(true);
        return q;
    }

    // One execution of the bound query: the rows in the order produced.
    std::vector<std::string> Execute(const PlacementMaker& makePlacement = {}) {
        TDataQuery& q = *statement_->MasterQuery;
        std::unique_ptr<TFilterPlacement> placement =
            makePlacement ? makePlacement(q) : std::make_unique<TCursorPlacement>(q);
        TJoinedRows rows(q, *binder_, *planner_, *placement);
        rows.Prepare();
        std::vector<std::string> out;
        for (bool on = rows.First(); on; on = rows.Next()) out.push_back(RowText(q));
        return out;
    }

    std::vector<std::string> Run(const std::string& text, const PlacementMaker& makePlacement = {}) {
        Bind(text);
        return Execute(makePlacement);
    }

    // The rows as a sorted multiset; "error: message" for an engine error.
    std::vector<std::string> Sorted(const std::string& text, const PlacementMaker& makePlacement = {}) {
        std::vector<std::string> rows;
        try {
            rows = Run(text, makePlacement);
        } catch (const EKELPAREngineError& e) {
            return {"error: " + e.ErrorText};
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // Another execution of the bound statement, sorted.
    std::vector<std::string> SortedAgain() {
        std::vector<std::string> rows;
        try {
            rows = Execute();
        } catch (const EKELPAREngineError& e) {
            return {"error: " + e.ErrorText};
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    static std::string ValueText(const TExpToken& v) {
        if (v.IsNull) return "NULL";
        if (v.DataType == kFieldTypeString || v.DataType == kFieldTypeBlob) return TextValue(v);
        return std::to_string(Int32Value(v));
    }

    static std::string RowText(TDataQuery& q) {
        std::string line;
        for (size_t i = 0; i < q.ResultFields.size(); ++i) {
            TokenRef v(EvaluateExpression(q.ResultFields[i]->Expression.get(), nullptr, &q, &FetchSourceValue,
                                          q.LanguageId, static_cast<uint16_t>(q.SortId)));
            line += (i ? "|" : "") + ValueText(*v);
        }
        return line;
    }

    testing::TempDir dir_;
    TDataSession* session_ = nullptr;
    FolderDatabase database_;
    TCursorCatalogue catalogue_;
    std::unique_ptr<TQueryStatement> statement_;
    std::unique_ptr<TQueryBinder> binder_;
    std::unique_ptr<TQueryPlanner> planner_;
};

}  // namespace kelpar::sqltest
