// A table of many field types for the filter tests, filled through the lower
// layers: records through the data file, keys of every index (and of the
// internal index of record identifiers) through an editing cursor's own
// descents. The same rows can go into a twin table that has only its
// primary index, where every filter is evaluated record by record.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/filter/filter.h"
#include "engine/core/support/core_fixture.h"
#include "engine/core/cursor/cursor_test_support.h"
#include "engine/files/data/record.h"
#include "engine/files/data/record_image.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar::testing {

// One row as the tests think of it: every column may be NULL.
struct FilterRow {
    // An empty optional is a NULL column: Image leaves that field as MakeRecord built it, while a
    // set one gets the byte at the field's offset set to 1 and its value written right after it.
    std::optional<int32_t> n;
    std::optional<int16_t> s;
    std::optional<std::string> name;
    std::optional<double> f;
    std::optional<int64_t> l;
    std::optional<uint16_t> w;
    std::optional<bool> b;
};

// Id (unique primary), N, S, Name (8), F, L, W, B.
inline std::vector<FieldSpec> FilterFieldSpecs() {
    // Fields are numbered from 1 in this order, so the index specs below name them by number: 2 is
    // N, 3 is S, 4 is Name, 5 is F, 6 is L and 8 is B.
    return {{"Id", kFieldTypeInteger},   {"N", kFieldTypeInteger},  {"S", kFieldTypeSmallInt},
            {"Name", kFieldTypeString, 8}, {"F", kFieldTypeFloat},  {"L", kFieldTypeLargeInt},
            {"W", kFieldTypeWord},       {"B", kFieldTypeBoolean}};
}

// Secondary indexes of the indexed table: byte order and case-blind,
// ascending, descending as a whole and by field, unique and not.
struct FilterIndexSpec {
    const char* name;
    // A 1-based field number, the same numbering as FilterFieldSpecs; the constructor reads its
    // field as fields_[field - 1].
    int16_t field;
    // Descending for the whole index, while field_descending reverses only its one key field.
    bool descending = false;
    bool field_descending = false;
    bool case_insensitive = false;
};

inline std::vector<FilterIndexSpec> FilterIndexSpecs() {
    return {{"ByN", 2},
            {"BySDesc", 3, true},
            {"ByName", 4},
            {"ByNameCI", 4, false, false, true},
            {"ByLFieldDesc", 6, false, true},
            {"ByF", 5},
            {"ByB", 8}};
}

// Creates the table, then does all editing through one editing cursor, editor_, whose TDataTable
// it keeps in table_. Each stored image is also kept in images_, so tests can evaluate the rows in
// memory without reading the table.
class FilterTable {
public:
    // The table is created and closed right away, then opened again through editor_. Failures here
    // are recorded with EXPECT, and construction goes on.
    FilterTable(TDataDirectory& directory, const std::string& name, int16_t language, bool indexed)
        : directory_(directory), name_(name) {
        fields_ = MakeFields(FilterFieldSpecs(), record_size_);
        TTableDefinition d;
        d.LanguageId = language;
        d.Fields = fields_;
        TIndexDesc primary;
        // The primary key is one byte longer than the key of field 1 (Id). Each secondary key
        // below adds four more bytes on top of that.
        primary.KeyLength = static_cast<uint16_t>(FieldKeyLength(fields_[0]) + 1);
        primary.Unique = 1;
        primary.KeyFieldCount = 1;
        primary.KeyFields[0] = 1;
        d.Indexes.push_back(primary);
        if (indexed) {
            for (const FilterIndexSpec& spec : FilterIndexSpecs()) {
                TIndexDesc index;
                index.IndexName = spec.name;
                index.KeyFieldCount = 1;
                index.KeyFields[0] = spec.field;
                index.Descending = spec.descending ? 1 : 0;
                index.FieldDescending[0] = spec.field_descending ? 1 : 0;
                index.CaseInsensitive = spec.case_insensitive ? 1 : 0;
                index.KeyLength =
                    static_cast<uint16_t>(FieldKeyLength(fields_[static_cast<size_t>(spec.field - 1)]) + 1 + 4);
                d.Indexes.push_back(index);
            }
        }
        EXPECT_EQ(directory.CreateTable(name, false, false, d), 0);
        EXPECT_EQ(directory.CloseTable(directory.FindTable(name, false), true), 0);
        // table_ comes from editor_, so it stays valid only while editor_ is alive.
        editor_ = Open();
        table_ = editor_->Table();
    }

    std::unique_ptr<TDataCursor> Open() {
        auto c = std::make_unique<TDataCursor>(directory_);
        c->SetTableName(name_);
        c->OpenCursor();
        return c;
    }

    const std::vector<TFieldDesc>& Fields() const { return fields_; }
    uint16_t RecordSize() const { return record_size_; }
    TDataTable& Table() { return *table_; }
    TDataCursor& Editor() { return *editor_; }

    // Starts from MakeRecord(record_size_, id) and fills only the fields the row has. Id is always
    // set, and B is stored as a 2-byte 0 or 1.
    std::vector<uint8_t> Image(const FilterRow& row, int32_t id) const {
        std::vector<uint8_t> image = MakeRecord(record_size_, id);
        auto put = [&](size_t field, const void* value, size_t bytes) {
            const TFieldDesc& d = fields_[field];
            image[d.Offset] = 1;
            std::memcpy(image.data() + d.Offset + 1, value, bytes);
        };
        put(0, &id, 4);
        if (row.n) put(1, &*row.n, 4);
        if (row.s) put(2, &*row.s, 2);
        if (row.name) SetString(image, fields_[3], *row.name);
        if (row.f) put(4, &*row.f, 8);
        if (row.l) put(5, &*row.l, 8);
        if (row.w) put(6, &*row.w, 2);
        if (row.b) {
            const uint16_t v = *row.b ? 1 : 0;
            put(7, &v, 2);
        }
        return image;
    }

    // Appends the row; its physical record number.
    int32_t Append(const FilterRow& row) {
        TRecord* r = nullptr;
        EXPECT_TRUE(table_->AllocateRecord(nullptr, r));
        r->Clear(true);
        // The Id field takes the identifier that the cleared record holds at kRecordId, so Id and
        // the record identifier always match.
        const int32_t id = LoadLE<int32_t>(r->GetImage() + record_image::kRecordId);
        std::vector<uint8_t> image = Image(row, id);
        r->SetData(image.data());
        const int32_t n = r->RecordNo();
        table_->ReleaseRecord(r);
        table_->IncRecordCount();
        for (int slot = 0; slot <= table_->GetIndexCount(); ++slot) AddKey(slot, image, n);
        TKeyBuffer key{};
        TDataCursor::BuildRecordIdKey(image.data(), key.data(), image.data());
        AddKey(kRecordIdIndex, key.data(), n);
        // Record n is kept at images_[n - 1], which makes PhysicalCount equal to the last number
        // returned.
        images_.resize(static_cast<size_t>(n));
        images_[static_cast<size_t>(n) - 1] = image;
        return n;
    }

    // Precondition: n was appended and is not deleted yet, because its stored image is needed to
    // build the keys to remove. Afterwards ImageOf(n) is empty, so Brute::Select skips the record,
    // but PhysicalCount stays the same.
    void Delete(int32_t n) {
        const std::vector<uint8_t> image = images_[static_cast<size_t>(n) - 1];
        for (int slot = 0; slot <= table_->GetIndexCount(); ++slot) {
            editor_->SelectIndex(slot);
            TKeyBuffer key{};
            editor_->BuildKey(image.data(), key.data(), image.data());
            editor_->RemoveKey(key.data());
        }
        TKeyBuffer key{};
        TDataCursor::BuildRecordIdKey(image.data(), key.data(), image.data());
        editor_->SelectRecordIdIndex();
        editor_->RemoveKey(key.data());
        // The record-identifier key goes back in with its first byte set to 1, after its original
        // form was removed above.
        key[0] = 1;
        AddKey(kRecordIdIndex, key.data(), n);
        TRecord* r = nullptr;
        EXPECT_TRUE(table_->GetRecord(nullptr, n, false, false, true, r));
        table_->FreeRecord(r);
        table_->ReleaseRecord(r);
        table_->DecRecordCount();
        images_[static_cast<size_t>(n) - 1].clear();
    }

    // Gives record n new values (its keys follow); the new image.
    std::vector<uint8_t> Modify(int32_t n, const FilterRow& row) {
        const std::vector<uint8_t> old_image = images_[static_cast<size_t>(n) - 1];
        const int32_t id = LoadLE<int32_t>(old_image.data() + record_image::kRecordId);
        std::vector<uint8_t> image = Image(row, id);
        for (int slot = 0; slot <= table_->GetIndexCount(); ++slot) {
            editor_->SelectIndex(slot);
            TKeyBuffer key{};
            editor_->BuildKey(old_image.data(), key.data(), old_image.data());
            editor_->RemoveKey(key.data());
            AddKey(slot, image, n);
        }
        TRecord* r = nullptr;
        EXPECT_TRUE(table_->GetRecord(nullptr, n, false, false, true, r));
        r->SetData(image.data());
        table_->ReleaseRecord(r);
        images_[static_cast<size_t>(n) - 1] = image;
        return image;
    }

    // The stored image of record n; empty once deleted.
    const std::vector<uint8_t>& ImageOf(int32_t n) const { return images_[static_cast<size_t>(n) - 1]; }
    int32_t PhysicalCount() const { return static_cast<int32_t>(images_.size()); }

private:
    // Builds the slot's key from a full record image. The overload below inserts a key that is
    // already built, and uses kRecordIdIndex to pick the record-identifier index.
    void AddKey(int slot, const std::vector<uint8_t>& image, int32_t n) {
        editor_->SelectIndex(slot);
        TKeyBuffer key{};
        editor_->BuildKey(image.data(), key.data(), image.data());
        editor_->InsertKeyInTree(key.data(), n);
    }
    void AddKey(int slot, const uint8_t* key, int32_t n) {
        if (slot == kRecordIdIndex) {
            editor_->SelectRecordIdIndex();
        } else {
            editor_->SelectIndex(slot);
        }
        editor_->InsertKeyInTree(key, n);
    }

    TDataDirectory& directory_;
    std::string name_;
    std::vector<TFieldDesc> fields_;
    uint16_t record_size_ = 0;
    std::unique_ptr<TDataCursor> editor_;
    TDataTable* table_ = nullptr;
    // The in-memory copy of each record by physical number. A deleted record's entry is empty but
    // is not removed, so later numbers keep their places.
    std::vector<std::vector<uint8_t>> images_;
};

// The records a cursor's view shows, by physical number.
inline std::vector<int32_t> ViewSet(TDataCursor& cursor, int32_t physical) {
    // Asks IsRecordInView about every number from 1 to physical. The result is in ascending order,
    // just like Brute::Select, so the two can be compared with ==.
    std::vector<int32_t> set;
    for (int32_t n = 1; n <= physical; ++n) {
        if (cursor.IsRecordInView(n)) set.push_back(n);
    }
    return set;
}

}  // namespace kelpar::testing
