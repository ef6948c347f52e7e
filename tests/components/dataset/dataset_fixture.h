// Real tables for the dataset component tests: a started engine over a fresh
// folder, tables made through the directory, records appended through a
// cursor, and a dataset that opens its own cursor on a table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/dataset/kelpar_dataset.h"
#include "components/framework/data_source.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/definitions/table_def_checks.h"
#include "engine/core/support/core_fixture.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar::testing {

// A dataset over one table of a directory; the contract's protected calls
// are opened up for the tests.
class TestDataSet : public TKELPARDataSet {
public:
    TestDataSet(TDataDirectory& directory, std::string table) : directory_(directory), table_(std::move(table)) {}
    ~TestDataSet() override {
        BeginDestroy();
        Close();
    }

    std::string IndexName;
    bool UsePhysicalOrder = false;
    // Runs on the new cursor before it is handed over (a query's field list).
    std::function<void(TDataCursor&)> OnCursor;
    int HandlesMade = 0;
    // Locate on the fields of another index uses a clone cursor on it.
    bool UseLookupCursor = false;
    int LookupCursorUses = 0;

    using TKELPARDataSet::GetRecord;
    using TKELPARDataSet::SetTempState;
    using TKELPARDataSet::RestoreState;
    using TKELPARDataSet::SetState;
    using TKELPARDataSet::SetKeyBuffer;

protected:
    TDataCursor* CreateHandle() override {
        auto cursor = std::make_unique<TDataCursor>(directory_);
        cursor->SetTableName(table_);
        cursor->OpenCursor();
        if (UsePhysicalOrder) cursor->SelectIndex(kNoIndex);
        else if (!IndexName.empty()) cursor->SelectIndexByName(IndexName);
        if (OnCursor) OnCursor(*cursor);
        ++HandlesMade;
        return cursor.release();
    }
    TDataCursor* GetLookupCursor(const std::string& keyFields, bool caseInsensitive) override {
        if (!UseLookupCursor) return nullptr;
        const std::vector<std::string> names = SplitFieldNames(keyFields);
        for (int slot = 0; slot <= Handle()->GetIndexCount(); ++slot) {
            const TIndexDesc d = Handle()->GetIndexDesc(slot);
            if (d.KeyFieldCount < names.size() || (d.CaseInsensitive != 0) != caseInsensitive) continue;
            bool fits = true;
            for (size_t i = 0; i < names.size(); ++i) {
                fits = fits && Handle()->GetFieldDesc(d.KeyFields[i]).FieldName == names[i];
            }
            if (!fits) continue;
            if (!lookup_ || lookupSlot_ != slot) {
                lookup_ = Handle()->CloneCursor();
                lookup_->SelectIndex(slot);
                lookupSlot_ = slot;
            }
            ++LookupCursorUses;
            return lookup_.get();
        }
        return nullptr;
    }
    void DestroyLookupCursor() override { lookup_.reset(); }

private:
    TDataDirectory& directory_;
    std::string table_;
    std::unique_ptr<TDataCursor> lookup_;
    int lookupSlot_ = -1;
};

// Puts records into a table through a cursor of its own.
class TableWriter {
public:
    TableWriter(TDataDirectory& directory, const std::string& table) : cursor_(directory) {
        cursor_.SetTableName(table);
        cursor_.OpenCursor();
    }
    TDataCursor& Cursor() { return cursor_; }

    std::vector<uint8_t> NewImage() const { return std::vector<uint8_t>(cursor_.RecordSize(), 0); }
    template <typename T>
    void Put(std::vector<uint8_t>& image, const std::string& field, T value) {
        cursor_.PutField(cursor_.GetFieldNumber(field), image.data(), reinterpret_cast<const uint8_t*>(&value));
    }
    void PutString(std::vector<uint8_t>& image, const std::string& field, const std::string& text) {
        // The cursor copies the field's whole stored size.
        std::vector<uint8_t> value(std::max<size_t>(text.size() + 1, kValueBufferSize), 0);
        std::memcpy(value.data(), text.data(), text.size());
        cursor_.PutField(cursor_.GetFieldNumber(field), image.data(), value.data());
    }

    // Appends through the cursor's own editing call; the record's number.
    int32_t Append(std::vector<uint8_t> image) {
        cursor_.AppendRecord(image.data(), false);
        return cursor_.PhysicalRecordNo();
    }

private:
    TDataCursor cursor_;
};

inline TFieldDesc Column(const std::string& name, uint8_t type, uint8_t size = 0, uint8_t sub_type = 0) {
    TFieldDesc d;
    d.FieldName = name;
    d.FieldType = type;
    d.Size = size;
    d.SubType = sub_type;
    FieldDescSetStoredSize(d);
    return d;
}

// An index over fields (1-based numbers) of a definition.
inline TIndexDesc IndexOn(const TTableDefinition& d, const std::string& name, std::vector<int16_t> fields,
                          bool unique = false, bool case_insensitive = false) {
    TIndexDesc index;
    index.IndexName = name;
    index.Unique = unique ? 1 : 0;
    index.CaseInsensitive = case_insensitive ? 1 : 0;
    index.KeyFieldCount = static_cast<uint8_t>(fields.size());
    uint16_t length = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        index.KeyFields[i] = fields[i];
        length = static_cast<uint16_t>(length + FieldKeyLength(d.Fields[static_cast<size_t>(fields[i] - 1)]) + 1);
    }
    index.KeyLength = static_cast<uint16_t>(length + (unique ? 0 : kRecordIdLength));
    return index;
}

class DataSetFixture : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        directory_ = OpenDirectory();
    }
    void TearDown() override {
        datasets_.clear();
        writers_.clear();
        CoreFixture::TearDown();
    }

    // Numbers the fields and creates the table (closed again).
    void CreateTable(const std::string& name, TTableDefinition d) {
        for (size_t i = 0; i < d.Fields.size(); ++i) d.Fields[i].FieldNo = static_cast<int16_t>(i + 1);
        if (d.Indexes.empty()) d.AllowNoPrimaryIndex = true;
        // Offsets, stored sizes and key lengths as the engine lays them out.
        ValidateTableDef(d, 0, TDefinitionContext{name, directory_->Path(), false});
        ASSERT_EQ(directory_->CreateTable(name, false, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable(name, false), true), 0);
    }
    TableWriter& Writer(const std::string& table) {
        writers_.push_back(std::make_unique<TableWriter>(*directory_, table));
        return *writers_.back();
    }
    TestDataSet& MakeDataSet(const std::string& table) {
        datasets_.push_back(std::make_unique<TestDataSet>(*directory_, table));
        if (datasets_.size() == 1) datasets_.back()->SetName(table);
        return *datasets_.back();
    }

    // People: Name (string 20), City (string 20), Age (integer); a unique
    // primary index on Age, a secondary index ByName on Name.
    void MakePeople(const std::vector<std::tuple<std::string, std::string, int32_t>>& rows) {
        TTableDefinition d;
        d.Fields = {Column("Name", kFieldTypeString, 20), Column("City", kFieldTypeString, 20),
                    Column("Age", kFieldTypeInteger)};
        d.Indexes.push_back(IndexOn(d, "", {3}, true));
        d.Indexes.push_back(IndexOn(d, "ByName", {1}));
        CreateTable("people", d);
        TableWriter& w = Writer("people");
        for (const auto& [name, city, age] : rows) {
            std::vector<uint8_t> image = w.NewImage();
            if (!name.empty()) w.PutString(image, "Name", name);
            if (!city.empty()) w.PutString(image, "City", city);
            w.Put<int32_t>(image, "Age", age);
            w.Append(image);
        }
    }

    TDataDirectory* directory_ = nullptr;
    std::vector<std::unique_ptr<TableWriter>> writers_;
    std::vector<std::unique_ptr<TestDataSet>> datasets_;
};

}  // namespace kelpar::testing
