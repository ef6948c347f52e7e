// A stock table for the editing tests: an auto-increment Id, a unique
// primary index on Code, non-unique secondary indexes on Name and on Qty,
// and optionally a memo Notes; record images built through the cursor's
// own field access, and a model of the live records to compare against.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "engine/files/data/record_image.h"
#include "engine/library/values/keybytes.h"
#include "support/table_check.h"

namespace kelpar::testing {

// Fields by position.
inline constexpr int kIdField = 1;
inline constexpr int kCodeField = 2;
inline constexpr int kNameField = 3;
inline constexpr int kQtyField = 4;
inline constexpr int kNotesField = 5;

inline TTableDefinition StockDefinition(bool with_blob) {
    TTableDefinition d;
    d.Description = "Stock";
    d.Fields.push_back(Field(1, "Id", kFieldTypeInteger, 0, 4, record_image::kAutoIncOffset, kSubTypeAutoInc));
    d.Fields.push_back(Field(2, "Code", kFieldTypeString, 8, 9, 9));
    d.Fields.push_back(Field(3, "Name", kFieldTypeString, 10, 11, 19));
    d.Fields.push_back(Field(4, "Qty", kFieldTypeInteger, 0, 4, 31));
    if (with_blob) d.Fields.push_back(Field(5, "Notes", kFieldTypeBlob, 0, 8, 36, kSubTypeMemo));
    d.Indexes.push_back(OneFieldIndex(d.Fields[1], true));
    d.Indexes.push_back(OneFieldIndex(d.Fields[2], false, "ByName"));
    TIndexDesc by_qty = OneFieldIndex(d.Fields[3], false, "ByQty");
    by_qty.Descending = 1;
    d.Indexes.push_back(by_qty);
    return d;
}

// The same table with the note before the code: Id, Notes, Code, Name, Qty.
inline TTableDefinition StockDefinitionNoteFirst() {
    TTableDefinition d = StockDefinition(true);
    d.Fields = {Field(1, "Id", kFieldTypeInteger, 0, 4, record_image::kAutoIncOffset, kSubTypeAutoInc),
                Field(2, "Notes", kFieldTypeBlob, 0, 8, 9, kSubTypeMemo), Field(3, "Code", kFieldTypeString, 8, 9, 18),
                Field(4, "Name", kFieldTypeString, 10, 11, 28), Field(5, "Qty", kFieldTypeInteger, 0, 4, 40)};
    d.Indexes[0].KeyFields[0] = 3;
    d.Indexes[1].KeyFields[0] = 4;
    d.Indexes[2].KeyFields[0] = 5;
    return d;
}

struct StockRow {
    std::string code;
    std::string name;
    int32_t qty = 0;
    friend bool operator==(const StockRow&, const StockRow&) = default;
};

class EditingFixture : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        directory_ = OpenDirectory();
    }
    void TearDown() override {
        cursors_.clear();
        CoreFixture::TearDown();
    }

    void MakeStock(const std::string& name = "stock", bool with_blob = false,
                   const TTableDefinition* definition = nullptr) {
        const TTableDefinition d = definition != nullptr ? *definition : StockDefinition(with_blob);
        ASSERT_EQ(directory_->CreateTable(name, false, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable(name, false), true), 0);
    }

    TDataCursor& Open(const std::string& name = "stock", bool exclusive = false, TDataDirectory* directory = nullptr) {
        auto c = std::make_unique<TDataCursor>(directory != nullptr ? *directory : *directory_);
        c->SetTableName(name);
        c->SetExclusive(exclusive);
        c->OpenCursor();
        cursors_.push_back(std::move(c));
        return *cursors_.back();
    }

    static std::vector<uint8_t> Image(TDataCursor& c, const StockRow& row) {
        std::vector<uint8_t> image(c.RecordSize(), 0);
        c.ApplyDefaults(image.data());
        Put(c, image, row);
        return image;
    }
    // Fields by name, so that a stock table laid out in another order (the
    // note first) is read and written alike.
    static void Put(TDataCursor& c, std::vector<uint8_t>& image, const StockRow& row) {
        std::array<uint8_t, 16> text{};
        std::memcpy(text.data(), row.code.data(), std::min<size_t>(row.code.size(), 8));
        c.PutField(c.GetFieldNumber("Code"), image.data(), row.code.empty() ? nullptr : text.data());
        text.fill(0);
        std::memcpy(text.data(), row.name.data(), std::min<size_t>(row.name.size(), 10));
        c.PutField(c.GetFieldNumber("Name"), image.data(), row.name.empty() ? nullptr : text.data());
        uint8_t qty[4];
        StoreLE<int32_t>(qty, row.qty);
        c.PutField(c.GetFieldNumber("Qty"), image.data(), qty);
    }
    static StockRow Row(TDataCursor& c, const uint8_t* image) {
        StockRow row;
        std::array<uint8_t, 16> v{};
        bool blank = false;
        c.GetField(c.GetFieldNumber("Code"), image, v.data(), blank);
        row.code = blank ? "" : std::string(reinterpret_cast<const char*>(v.data()));
        v.fill(0);
        c.GetField(c.GetFieldNumber("Name"), image, v.data(), blank);
        row.name = blank ? "" : std::string(reinterpret_cast<const char*>(v.data()));
        v.fill(0);
        c.GetField(c.GetFieldNumber("Qty"), image, v.data(), blank);
        row.qty = LoadLE<int32_t>(v.data());
        return row;
    }
    static int32_t Id(const uint8_t* image) { return TDataCursor::GetRecordId(image); }
    // Goes to the record by its primary key, leaving the cursor on index 0.
    static bool GoTo(TDataCursor& c, const std::string& code) {
        c.SelectIndex(0);
        std::vector<uint8_t> image = Image(c, {code, "", 0});
        TKeyBuffer key{};
        c.BuildKey(image.data(), key.data(), image.data());
        return c.SearchKey(key.data(), false, false);
    }

    // Appends the row with the note (none when empty) through the cursor.
    static void AppendWithNote(TDataCursor& c, const StockRow& row, const std::string& note) {
        std::vector<uint8_t> image = Image(c, row);
        if (!note.empty()) {
            ASSERT_EQ(c.OpenBlob(kNotesField, image.data(), 2, false, true), 0);
            ASSERT_EQ(c.PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                                static_cast<int32_t>(note.size()), false),
                      0);
        }
        c.AppendRecord(image.data(), false);
    }

    // count records A000.. through a shared cursor, with a note each when asked.
    void FillWithNotes(int count, bool notes) {
        TDataCursor& c = Open();
        for (int i = 0; i < count; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "A%03d", i);
            const std::string note = notes ? std::string(300 + i * 40, static_cast<char>('a' + i % 26)) : "";
            ASSERT_NO_FATAL_FAILURE(AppendWithNote(c, {code, "n" + std::to_string(i % 7), i}, note));
        }
        c.CloseCursor(false);
        cursors_.clear();
    }

    // Every live record in primary order through a fresh cursor: id -> row.
    std::map<int32_t, StockRow> ReadAll(const std::string& name = "stock") {
        TDataCursor& c = Open(name);
        std::map<int32_t, StockRow> rows;
        std::vector<uint8_t> image(c.RecordSize());
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            EXPECT_TRUE(rows.emplace(Id(image.data()), Row(c, image.data())).second) << "id twice";
        }
        c.CloseCursor(false);
        cursors_.pop_back();
        return rows;
    }

    TDataDirectory* directory_ = nullptr;
    std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

}  // namespace kelpar::testing
