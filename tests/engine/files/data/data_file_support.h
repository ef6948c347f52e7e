// Helpers for the data file tests: a data file that logs its reads and
// writes, a scripted cursor, a mixed schema and a fixture that runs each case
// over a memory file and a disk file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/files/data/data_file.h"
#include "engine/library/values/fieldtypes.h"
#include "support/registry_fixture.h"
#include "support/field_builders.h"

namespace kelpar::testing {

struct FileIo {
    int64_t position;
    int64_t count;
    bool operator==(const FileIo&) const = default;
};

// A data file whose transfers are logged (position and size of each).
class LoggedDataFile : public TDataFile {
public:
    using TDataFile::TDataFile;

    int32_t Read(void* buffer, int32_t count, bool allow_short) override {
        reads.push_back({Seek(kSeekFromCurrent, 0), count});
        return TDataFile::Read(buffer, count, allow_short);
    }
    int32_t Write(const void* buffer, int32_t count) override {
        writes.push_back({Seek(kSeekFromCurrent, 0), count});
        return TDataFile::Write(buffer, count);
    }
    void Flush() override {
        ++flushes;
        TDataFile::Flush();
    }
    void ClearLog() {
        reads.clear();
        writes.clear();
        flushes = 0;
    }

    std::vector<FileIo> reads;
    std::vector<FileIo> writes;
    int flushes = 0;
};

// A cursor whose change check and visible run are scripted.
class ScriptedCursor : public TRecordCursor {
public:
    bool ReadLockAndResync() override {
        ++change_checks;
        return changed;
    }
    int32_t VisibleRunLength(int32_t maximum, bool forward) override {
        asked_maximum = maximum;
        asked_forward = forward;
        return run;
    }

    bool changed = false;
    int32_t run = 1;
    int change_checks = 0;
    int32_t asked_maximum = 0;
    bool asked_forward = false;
};

// A schema of every common kind: the auto-increment identifier, a string,
// a 16-bit integer, a float, a date, a memo and a boolean. R = 50.
//   field  type      offset  null byte + value
//   ID     6/29      5       (the record identifier)
//   Title  string 10 9       9 + 10..20
//   Pages  smallint  21      21 + 22..23
//   Price  float     24      24 + 25..32
//   Born   date      33      33 + 34..37
//   Notes  BLOB/memo 38      38 + 39..46
//   Read   boolean   47      47 + 48..49
inline std::vector<TFieldDesc> MixedSchema() {
    std::vector<TFieldDesc> f;
    f.push_back(Field(1, "ID", kFieldTypeInteger, 0, 4, 5, kSubTypeAutoInc));
    f.push_back(Field(2, "Title", kFieldTypeString, 10, 11, 9));
    f.push_back(Field(3, "Pages", kFieldTypeSmallInt, 0, 2, 21));
    f.push_back(Field(4, "Price", kFieldTypeFloat, 0, 8, 24));
    f.push_back(Field(5, "Born", kFieldTypeDate, 0, 4, 33));
    f.push_back(Field(6, "Notes", kFieldTypeBlob, 0, 8, 38, kSubTypeMemo));
    f.push_back(Field(7, "Read", kFieldTypeBoolean, 0, 2, 47));
    f[1].Description = "Book title";
    f[1].Required = 1;
    f[1].CharCase = kCharCaseUpper;
    f[2].MinValue = "1";
    f[2].MaxValue = "5000";
    f[2].DefaultValue = "100";
    return f;
}
inline constexpr uint16_t kMixedRecordSize = 50;

// A fixed WriteStamp clock.
inline double FixedClock() { return 45000.5; }

// Runs each case over a memory file (true) and a disk file (false).
class DataFileCases : public RegistryFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool InMemory() const { return GetParam(); }
    std::string Name(const std::string& file = "table.DAT") const { return dir_ / file; }

    // A data file object over the named file, standing alone with owner_.
    template <class File = LoggedDataFile>
    std::unique_ptr<File> NewFile(const std::string& file = "table.DAT") {
        auto f = std::make_unique<File>(&owner_);
        f->FileName = Name(file);
        f->InMemory = InMemory();
        f->SetDateTimeSource(&FixedClock);
        return f;
    }

    // Created with the schema, descriptors and header written.
    template <class File = LoggedDataFile>
    std::unique_ptr<File> Created(const std::vector<TFieldDesc>& fields = MixedSchema(), bool encrypted = false,
                                  const std::string& file = "table.DAT") {
        auto f = NewFile<File>(file);
        f->CreateDataFile(0, 0, 2, 7, encrypted, "secret", "Books", 1024, fields);
        f->WriteFieldDescs();
        f->WriteHeader(true, false);
        return f;
    }

    // The raw bytes of the named file.
    std::string Bytes(const std::string& file = "table.DAT") { return ContentsOf(Name(file), InMemory()); }
    void PutBytes(const std::string& bytes, const std::string& file = "table.DAT") {
        MakeFile(Name(file), InMemory(), bytes);
    }

    TStandaloneTableFileOwner owner_;
};

// Appends a record, gives it an identifier and the bytes at offset 9 on, and
// releases it; the record's number.
inline int32_t AppendRow(TDataFile& f, const std::vector<uint8_t>& fields = {}) {
    TRecord* r = nullptr;
    EXPECT_TRUE(f.AllocateRecord(nullptr, r));
    r->Clear(true);
    if (!fields.empty()) {
        std::vector<uint8_t> image(f.GetRecordSize(), 0);
        std::memcpy(image.data() + 9, fields.data(), std::min(fields.size(), image.size() - 9));
        r->SetData(image.data());
    }
    const int32_t n = r->RecordNo();
    f.ReleaseRecord(r);
    return n;
}

// Fetches n without read-ahead.
inline TRecord* Fetch(TDataFile& f, int32_t n, TRecordCursor* cursor = nullptr) {
    TRecord* r = nullptr;
    EXPECT_TRUE(f.GetRecord(cursor, n, false, false, true, r));
    return r;
}

}  // namespace kelpar::testing
