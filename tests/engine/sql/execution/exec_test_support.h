// Runs SELECT statements end to end over tables held as plain record lists:
// parsed by the statement, bound and executed by the executing runner into
// a real result table of the engine (sorted by the external sort), whose
// rows come back as text.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/definitions/table_def_checks.h"
#include "engine/core/directory/data_directory.h"
#include "engine/library/base/utils.h"
#include "engine/library/values/bcd.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/binding/source_catalogue.h"
#include "engine/sql/execution/executing_runner.h"
#include "engine/sql/sql_test_support.h"
#include "support/table_check.h"
#include "support/temp_dir.h"

namespace kelpar::sqltest {

struct ColumnSpec {
    const char* name;
    uint8_t type;
    uint8_t size = 0;
};

// A value of a test row: NULL, a number or a text.
struct RowValue {
    bool isNull = true;
    double number = 0;
    std::string text;
    static RowValue Null() { return {}; }
    RowValue() = default;
    RowValue(double n) : isNull(false), number(n) {}  // NOLINT: rows read as literals
    RowValue(int n) : isNull(false), number(n) {}     // NOLINT
    RowValue(const char* t) : isNull(false), text(t) {}  // NOLINT
    RowValue(std::string t) : isNull(false), text(std::move(t)) {}  // NOLINT
};

struct MemoryTable {
    std::vector<TFieldDesc> fields;
    uint16_t recordSize = 0;
    std::vector<std::vector<uint8_t>> rows;
};

class MemoryBackend : public TExecutionBackend, public TSourceCatalogue {
public:
    explicit MemoryBackend(TDataDirectory& directory) : directory_(directory) {}

    void AddTable(const std::string& name, const std::vector<ColumnSpec>& columns) {
        MemoryTable& t = tables_[UpperName(name)];
        t = MemoryTable{};
        for (const ColumnSpec& c : columns) {
            TFieldDesc d;
            d.FieldNo = static_cast<int16_t>(t.fields.size() + 1);
            d.FieldName = c.name;
            d.FieldType = c.type;
            d.Size = c.size;
            t.fields.push_back(d);
        }
        t.recordSize = static_cast<uint16_t>(ValidateFieldDefs(t.fields, true, TDefinitionContext{name, "test", false}));
    }
    void AddRow(const std::string& name, const std::vector<RowValue>& cells) {
        MemoryTable& t = tables_.at(UpperName(name));
        std::vector<uint8_t> image(t.recordSize, 0);
        for (size_t i = 0; i < cells.size() && i < t.fields.size(); ++i) Put(t.fields[i], image.data(), cells[i]);
        t.rows.push_back(std::move(image));
    }
    MemoryTable& Table(const std::string& name) { return tables_.at(UpperName(name)); }

    static void Put(const TFieldDesc& f, uint8_t* image, const RowValue& c) {
        uint8_t* v = image + f.Offset + 1;
        if (c.isNull) return;
        image[f.Offset] = 1;
        switch (f.FieldType) {
            case kFieldTypeSmallInt: { int16_t x = static_cast<int16_t>(c.number); std::memcpy(v, &x, 2); break; }
            case kFieldTypeWord:
            case kFieldTypeBoolean: { uint16_t x = static_cast<uint16_t>(c.number); std::memcpy(v, &x, 2); break; }
            case kFieldTypeInteger:
            case kFieldTypeDate:
            case kFieldTypeTime: { int32_t x = static_cast<int32_t>(c.number); std::memcpy(v, &x, 4); break; }
            case kFieldTypeLargeInt: { int64_t x = static_cast<int64_t>(c.number); std::memcpy(v, &x, 8); break; }
            case kFieldTypeFloat:
            case kFieldTypeTimeStamp: std::memcpy(v, &c.number, 8); break;
            case kFieldTypeBCD: {
                TBcd b{};
                CurrencyToBCD(f.Scale, b, static_cast<Currency>(c.number * kCurrencyScale));
                StoreBcd(v, b);
                break;
            }
            case kFieldTypeString:
                if (c.text.empty()) image[f.Offset] = 0;
                std::memcpy(v, c.text.data(), std::min<size_t>(c.text.size(), f.StoredSize - 1));
                break;
            default: break;
        }
    }

    // TSourceCatalogue
    const std::vector<TFieldDesc>& Fields(const TSourceTable& table) override {
        return tables_.at(UpperName(table.TableName)).fields;
    }
    std::vector<TIndexDesc> Indexes(const TSourceTable&) override { return {TIndexDesc{}}; }

    // TExecutionBackend
    TSourceCatalogue& Catalogue() override { return *this; }
    void OpenSources(TDataQuery& query) override {
        uint16_t position = 0;
        for (auto& s : query.SourceTables) {
            auto it = tables_.find(UpperName(s->TableName));
            if (it == tables_.end()) RaiseSqlError("Table does not exist: " + s->TableName);
            s->Position = ++position;
            s->RecordBuffer.assign(it->second.recordSize, 0);
        }
    }
    std::unique_ptr<TRowSource> Rows(TDataQuery& query) override {
        return std::make_unique<NestedRows>(*this, query);
    }
    TDataDirectory& ResultDirectory() override { return directory_; }

    // Nested loops over the source tables in list order (the first is the
    // outermost); a source without rows gives no row at all.
    class NestedRows : public TRowSource {
    public:
        NestedRows(MemoryBackend& backend, TDataQuery& query) : query_(query) {
            for (auto& s : query.SourceTables) tables_.push_back(&backend.Table(s->TableName));
            at_.assign(tables_.size(), 0);
        }
        bool FirstRow() override {
            for (auto* t : tables_)
                if (t->rows.empty()) return false;
            std::fill(at_.begin(), at_.end(), 0);
            Load();
            return !tables_.empty();
        }
        bool NextRow() override {
            for (size_t k = tables_.size(); k-- > 0;) {
                if (++at_[k] < tables_[k]->rows.size()) {
                    Load();
                    return true;
                }
                at_[k] = 0;
            }
            return false;
        }
        int32_t MainRecordNo() override { return static_cast<int32_t>(at_.empty() ? 0 : at_[0] + 1); }
        int32_t MainRecordCount() override {
            return tables_.empty() ? 0 : static_cast<int32_t>(tables_[0]->rows.size());
        }

    private:
        void Load() {
            for (size_t k = 0; k < tables_.size(); ++k) query_.SourceTables[k]->RecordBuffer = tables_[k]->rows[at_[k]];
        }
        TDataQuery& query_;
        std::vector<MemoryTable*> tables_;
        std::vector<size_t> at_;
    };

private:
    static std::string UpperName(const std::string& name) {
        std::string u = name;
        for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return u;
    }
    TDataDirectory& directory_;
    std::map<std::string, MemoryTable> tables_;
};

// A started engine and a directory on the folder (test_directory.cpp keeps
// the session's header apart from the SQL headers).
TDataDirectory* StartTestEngine(const std::string& folder);
void StopTestEngine(TDataDirectory* directory);

// The text of a result value: NULL, integers plainly, floats with up to six
// decimals (trailing zeros dropped), strings as stored.
std::string ValueText(const TFieldDesc& f, const uint8_t* record);

class ExecFixture : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = StartTestEngine(dir_.path());
        backend_ = std::make_unique<MemoryBackend>(*directory_);
        runner_ = std::make_unique<TExecutingRunner>(*backend_);
    }
    // Every table a test leaves behind must pass the three-file check.
    void TearDown() override {
        statement_.reset();
        runner_.reset();
        backend_.reset();
        EXPECT_TRUE(kelpar::testing::FolderTablesSound(dir_.path()));
        StopTestEngine(directory_);
    }

    // Rows of the master's result, each the visible values joined by "|".
    std::vector<std::string> Run(const std::string& sql) {
        statement_ = std::make_unique<TQueryStatement>(database_, runner_.get());
        statement_->MaxRowCount = maxRowCount_;
        statement_->Prepare(sql);
        if (progress_) statement_->SetQueryProgressCallback(this, &ExecFixture::OnProgress);
        TDataCursor* cursor = nullptr;
        statement_->Execute(cursor, progress_ != nullptr);
        return ResultRows(*statement_->MasterQuery);
    }
    std::vector<std::string> ResultRows(TDataQuery& query) {
        std::vector<std::string> rows;
        TResultTable* result = runner_->ResultOf(query);
        EXPECT_NE(result, nullptr);
        if (!result) return rows;
        result->ForEachRecord([&](const uint8_t* record) {
            std::string line;
            bool firstColumn = true;
            for (const TFieldDesc& f : result->Fields()) {
                if (f.Hidden) continue;
                if (!firstColumn) line += "|";
                firstColumn = false;
                line += ValueText(f, record);
            }
            rows.push_back(line);
            return true;
        });
        return rows;
    }
    // Runs a statement whose result is not read (data definition).
    void Exec(const std::string& sql) {
        statement_ = std::make_unique<TQueryStatement>(database_, runner_.get());
        statement_->Prepare(sql);
        TDataCursor* cursor = nullptr;
        statement_->Execute(cursor, false);
    }
    // The engine error code and message of a statement that fails (0 when it runs).
    RaisedError ExecError(const std::string& sql) {
        return Raised([&] { Exec(sql); });
    }
    // The error message of a statement that fails ("" when it runs).
    std::string Failure(const std::string& sql) {
        const RaisedError e = Raised([&] { Run(sql); });
        return e.message;
    }

    static void OnProgress(void* data, TQueryStatement&, uint16_t percent, uint8_t& abort) {
        auto* self = static_cast<ExecFixture*>(data);
        self->percents_.push_back(percent);
        abort = self->progress_(percent) ? 1 : 0;
    }

    kelpar::testing::TempDir dir_;
    TDataDirectory* directory_ = nullptr;
    FakeDatabase database_;
    std::unique_ptr<MemoryBackend> backend_;
    std::unique_ptr<TExecutingRunner> runner_;
    std::unique_ptr<TQueryStatement> statement_;
    int32_t maxRowCount_ = -1;
    std::function<bool(uint16_t)> progress_;
    std::vector<uint16_t> percents_;
};

}  // namespace kelpar::sqltest
