// A table of books (Title string of 10, Pages small integer; no primary
// index) opened exclusively through a cursor, and records put in at the file
// level with their internal-index key, so that index management and
// restructuring are tested without the record-editing layer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "engine/files/data/record.h"
#include "engine/files/data/record_image.h"
#include "engine/library/values/keybytes.h"
#include "support/table_check.h"

namespace kelpar::testing {

inline TIndexDesc KeyOn(const std::string& name, std::initializer_list<int16_t> fields, bool unique = false) {
    TIndexDesc d;
    d.IndexName = name;
    d.Unique = unique ? 1 : 0;
    size_t i = 0;
    for (int16_t f : fields) d.KeyFields[i++] = f;
    return d;
}

class BookCursorFixture : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        directory_ = OpenDirectory();
    }
    void TearDown() override {
        cursor_.reset();
        CoreFixture::TearDown();
    }

    // Creates "books" (through the cursor) with the extra secondary indexes,
    // and with a primary index on Pages when asked.
    void CreateBooks(const std::vector<TIndexDesc>& secondary = {}, bool with_blob = false,
                     bool primary_on_pages = false) {
        TTableDefinition d = BookDefinition(with_blob);
        d.AllowNoPrimaryIndex = true;
        d.Indexes.push_back(primary_on_pages ? KeyOn("", {2}, true) : TIndexDesc{});
        for (const TIndexDesc& s : secondary) d.Indexes.push_back(s);
        TDataCursor creator(*directory_);
        creator.SetTableName("books");
        creator.SetExclusive(true);
        creator.SetInMemory(in_memory_);
        creator.CreateTable(d);
    }

    std::unique_ptr<TDataCursor> OpenBooks(bool exclusive = true) {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName("books");
        c->SetExclusive(exclusive);
        c->SetInMemory(in_memory_);
        c->OpenCursor();
        return c;
    }

    // A record with its internal-index key and with its keys in every
    // secondary index the table has; its slot number.
    int32_t Add(const std::string& title, int16_t pages) {
        TDataCursor& c = *cursor_;
        TDataTable& table = *c.Table();
        const int32_t n = AppendBook(table, title, pages);
        table.IncRecordCount();
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(nullptr, n, false, false, true, r));
        std::vector<uint8_t> image(r->GetImage(), r->GetImage() + table.GetRecordSize());
        table.ReleaseRecord(r);
        const int saved = c.IndexNo();
        TKeyBuffer key{};
        c.SelectRecordIdIndex();
        TDataCursor::BuildRecordIdKey(image.data(), key.data(), image.data());
        c.InsertKeyInTree(key.data(), n);
        for (int slot = table.GetNoPrimaryIndex() ? 1 : 0; slot <= table.GetIndexCount(); ++slot) {
            c.SelectIndex(slot);
            c.BuildKey(image.data(), key.data(), image.data());
            c.InsertKeyInTree(key.data(), n);
        }
        c.SelectIndex(saved);
        return n;
    }

    std::string Title() const {
        const uint8_t* image = cursor_->CurrentRecord();
        std::string t(reinterpret_cast<const char*>(image + 10), 10);
        return t.substr(0, t.find('\0'));
    }

    // The titles in the order of the current index, from the beginning.
    std::vector<std::string> Walk() {
        std::vector<std::string> titles;
        if (!cursor_->GoToFirst()) return titles;
        do {
            titles.push_back(Title());
        } while (cursor_->Skip(1) == 1);
        return titles;
    }

    TDataDirectory* directory_ = nullptr;
    bool in_memory_ = false;
    std::unique_ptr<TDataCursor> cursor_;
};

}  // namespace kelpar::testing
