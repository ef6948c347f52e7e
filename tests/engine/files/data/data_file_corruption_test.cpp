// Damaged data files: every count, size, offset, text length and link read
// from the file is checked, and each damage is refused with its code, never
// read or written outside a record.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "engine/files/data/data_file_support.h"

namespace kelpar {
namespace {

using testing::DataFileCases;
using testing::ErrorOf;

// The base file: the mixed schema (R = 50, descriptors from 127), records 1
// to 3 from 5503, record 2 deleted and heading the chain.
constexpr size_t kDesc = 127;
constexpr size_t kRecords = 127 + 768 * 7;
size_t DescAt(int field) { return kDesc + 768 * static_cast<size_t>(field - 1); }
size_t RecordAt(int n) { return kRecords + 50 * static_cast<size_t>(n - 1); }

// Uses at() so an offset past the end of the base file throws std::out_of_range instead of writing
// outside it; every damage offset must lie inside the file.
void PutU8(std::string& s, size_t at, uint8_t v) { s.at(at) = static_cast<char>(v); }
// Writes low byte first, so 1025 becomes the bytes 0x01, 0x04 at at and at + 1.
void PutU16(std::string& s, size_t at, uint16_t v) {
    PutU8(s, at, static_cast<uint8_t>(v));
    PutU8(s, at + 1, static_cast<uint8_t>(v >> 8));
}
// Goes through uint32_t so negative values store as two's complement; -1 becomes FF FF FF FF.
void PutI32(std::string& s, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) PutU8(s, at + i, static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
// Sets the length byte and overwrites that many bytes after it; replace swaps equal counts, so the
// file keeps its size and bytes after the new text stay as they were.
void PutShort(std::string& s, size_t at, const std::string& text) {
    PutU8(s, at, static_cast<uint8_t>(text.size()));
    s.replace(at + 1, text.size(), text);
}

// When the damage shows.
enum class Stage { Open, Verify, Allocate };

// One damage: what labels the failure through SCOPED_TRACE, apply edits a copy of the base file,
// stage is the step that must throw and code the error it must carry.
struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
    Stage stage;
    uint16_t code;
};

// Header offsets follow the layout spelled out in the format test: 9 is the deleted head, 13 the
// next record number, 21 the record size, 23 the field count, 25 the BLOB field count, 35 the
// description and 87 the password; descriptor offsets are relative to DescAt.
const Damage kDamages[] = {
    // Header.
    {"field count above 1024", [](std::string& s) { PutU16(s, 23, 1025); }, Stage::Open, KELPAR_HEADERCORRUPT},
    {"description length beyond its slot", [](std::string& s) { PutU8(s, 35, 51); }, Stage::Open,
     KELPAR_HEADERCORRUPT},
    {"password length beyond its slot", [](std::string& s) { PutU8(s, 87, 16); }, Stage::Open, KELPAR_HEADERCORRUPT},
    {"record size below the fixed part", [](std::string& s) { PutU16(s, 21, 8); }, Stage::Open,
     KELPAR_HEADERCORRUPT},
    {"next record number 0", [](std::string& s) { PutI32(s, 13, 0); }, Stage::Open, KELPAR_HEADERCORRUPT},
    {"negative deleted head", [](std::string& s) { PutI32(s, 9, -1); }, Stage::Open, KELPAR_HEADERCORRUPT},
    {"deleted head past the last record", [](std::string& s) { PutI32(s, 9, 4); }, Stage::Open,
     KELPAR_HEADERCORRUPT},
    {"65 BLOB fields", [](std::string& s) { PutU16(s, 25, 65); }, Stage::Open, KELPAR_HEADERCORRUPT},
    {"negative BLOB field count", [](std::string& s) { PutU16(s, 25, 0xFFFF); }, Stage::Open,
     KELPAR_HEADERCORRUPT},
    {"header cut short", [](std::string& s) { s.resize(100); }, Stage::Open, KELPAR_READERR},
    {"descriptors cut short", [](std::string& s) { s.resize(DescAt(4)); }, Stage::Open, KELPAR_READERR},
    {"version 4", [](std::string& s) { PutU8(s, 8, 4); }, Stage::Verify, KELPAR_OLDVERSION},
    {"collation not installed", [](std::string& s) { PutU16(s, 103, 0x7F3F); }, Stage::Verify,
     KELPAR_CANNOTLOADLDDRV},
    {"record size not the fields' sum", [](std::string& s) { PutU16(s, 21, 51); }, Stage::Verify,
     KELPAR_HEADERCORRUPT},
    {"file not a whole number of records", [](std::string& s) { s.push_back('\0'); }, Stage::Verify,
     KELPAR_HEADERCORRUPT},
    {"more records counted than held", [](std::string& s) { PutI32(s, 13, 5); }, Stage::Verify,
     KELPAR_HEADERCORRUPT},
    {"fewer records counted than held", [](std::string& s) { PutI32(s, 13, 3); }, Stage::Verify,
     KELPAR_HEADERCORRUPT},
    // Descriptors.
    {"name length beyond its slot", [](std::string& s) { PutU8(s, DescAt(2) + 2, 31); }, Stage::Open,
     KELPAR_HEADERCORRUPT},
    {"default text length beyond its slot", [](std::string& s) { PutU8(s, DescAt(3) + 196, 51); }, Stage::Open,
     KELPAR_HEADERCORRUPT},
    {"source name length beyond its slot", [](std::string& s) { PutU8(s, DescAt(3) + 254, 101); }, Stage::Open,
     KELPAR_HEADERCORRUPT},
    {"value offset far outside the record", [](std::string& s) { PutU16(s, DescAt(2) + 90, 60000); }, Stage::Open,
     KELPAR_HEADERCORRUPT},
    {"value offset inside the fixed part", [](std::string& s) { PutU16(s, DescAt(3) + 90, 3); }, Stage::Open,
     KELPAR_HEADERCORRUPT},
    {"value running past the record's end", [](std::string& s) { PutU16(s, DescAt(7) + 90, 48); }, Stage::Open,
     KELPAR_HEADERCORRUPT},
    {"stored size running past the record's end", [](std::string& s) { PutU8(s, DescAt(7) + 88, 200); },
     Stage::Open, KELPAR_HEADERCORRUPT},
    {"declared size running past the record's end", [](std::string& s) { PutU8(s, DescAt(2) + 86, 200); },
     Stage::Open, KELPAR_HEADERCORRUPT},
    {"auto-increment field away from the identifier", [](std::string& s) { PutU16(s, DescAt(1) + 90, 9); },
     Stage::Open, KELPAR_HEADERCORRUPT},
    {"offset out of sequence", [](std::string& s) { PutU16(s, DescAt(3) + 90, 22); }, Stage::Verify,
     KELPAR_HEADERCORRUPT},
    {"name beginning with a digit", [](std::string& s) { PutShort(s, DescAt(2) + 2, "9itle"); }, Stage::Verify,
     KELPAR_HEADERCORRUPT},
    {"empty name", [](std::string& s) { PutU8(s, DescAt(2) + 2, 0); }, Stage::Verify, KELPAR_HEADERCORRUPT},
    {"names differing only in case", [](std::string& s) { PutShort(s, DescAt(3) + 2, "TITLE"); }, Stage::Verify,
     KELPAR_HEADERCORRUPT},
    {"names differing only in trailing blanks", [](std::string& s) { PutShort(s, DescAt(3) + 2, "Title "); },
     Stage::Verify, KELPAR_HEADERCORRUPT},
    {"two fields of one number", [](std::string& s) { s.at(DescAt(3)) = 2; }, Stage::Verify, KELPAR_HEADERCORRUPT},
    {"field number not its position", [](std::string& s) { s.at(DescAt(7)) = 9; }, Stage::Verify,
     KELPAR_HEADERCORRUPT},
    {"field type 0", [](std::string& s) { PutU8(s, DescAt(4) + 84, 0); }, Stage::Verify, KELPAR_HEADERCORRUPT},
    {"string size above 250", [](std::string& s) { PutU8(s, DescAt(2) + 86, 251); }, Stage::Open,
     KELPAR_HEADERCORRUPT},
    {"size on a fixed-size type", [](std::string& s) { PutU8(s, DescAt(3) + 86, 2); }, Stage::Verify,
     KELPAR_HEADERCORRUPT},
    {"scale on a float", [](std::string& s) { PutU8(s, DescAt(4) + 87, 2); }, Stage::Verify, KELPAR_HEADERCORRUPT},
    {"default that is no number", [](std::string& s) { PutShort(s, DescAt(3) + 196, "abc"); }, Stage::Verify,
     KELPAR_HEADERCORRUPT},
    {"maximum that is no number", [](std::string& s) { PutShort(s, DescAt(3) + 145, "x500"); }, Stage::Verify,
     KELPAR_HEADERCORRUPT},
    // The deleted-record chain.
    {"chain head naming an active record", [](std::string& s) { PutI32(s, 9, 1); }, Stage::Allocate,
     KELPAR_FILECORRUPT},
    {"deleted record linking past the end", [](std::string& s) { PutI32(s, RecordAt(2) + 1, 4); }, Stage::Allocate,
     KELPAR_FILECORRUPT},
    {"deleted record with a negative link", [](std::string& s) { PutI32(s, RecordAt(2) + 1, -3); },
     Stage::Allocate, KELPAR_FILECORRUPT},
    {"deleted record linking to itself", [](std::string& s) { PutI32(s, RecordAt(2) + 1, 2); }, Stage::Allocate,
     KELPAR_FILECORRUPT},
};

// Adds a builder for the base file to the shared cases; each instance runs once on memory and once
// on disk.
class DataFileDamage : public DataFileCases {
protected:
    // Appends three rows, frees record 2 so the deleted head becomes 2, writes the dirty records
    // and then the header, closes, and returns the stored bytes; the freed record is still
    // released because Fetch left it held.
    std::string BaseFile() {
        auto f = Created();
        testing::AppendRow(*f, {1, 'A'});
        testing::AppendRow(*f, {1, 'B'});
        testing::AppendRow(*f, {1, 'C'});
        TRecord* r = testing::Fetch(*f, 2);
        f->FreeRecord(r);
        f->ReleaseRecord(r);
        f->WriteDirtyRecords(false);
        f->WriteHeader(false, false);
        f->Close();
        return Bytes();
    }
};

// Damages are detected at three depths: Open, VerifyHeader, or the first AllocateRecord that
// follows the deleted chain.
TEST_P(DataFileDamage, EachDamageIsRefusedWithItsCode) {
    const std::string base = BaseFile();
    {
        // The base file itself is sound.
        auto f = NewFile();
        f->Open();
        f->VerifyHeader();
    }
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.what);
        // Every damage starts from a fresh copy, so no two damages combine.
        std::string damaged = base;
        d.apply(damaged);
        PutBytes(damaged);
        auto f = NewFile();
        // An ASSERT inside the lambda returns only from the lambda; it fails when a step that
        // should have thrown returned instead.
        const auto error = ErrorOf([&] {
            f->Open();
            ASSERT_EQ(d.stage == Stage::Open, false) << "opened";
            f->VerifyHeader();
            ASSERT_EQ(d.stage == Stage::Verify, false) << "verified";
            TRecord* r = nullptr;
            // Only allocation follows the chain head and its links, so chain damage can show no
            // earlier than here.
            ASSERT_TRUE(f->AllocateRecord(nullptr, r));
            f->ReleaseRecord(r);
        });
        EXPECT_EQ(error.code, d.code);
        // A refused open must not leave the object marked opened.
        if (d.stage == Stage::Open) {
            EXPECT_FALSE(f->Opened) << "a refused open closes the file again";
        }
        // The refused allocation must not have grown the file or left any of records 1 to 3 pinned
        // in the cache; a record that is absent from the cache counts as not pinned.
        if (d.stage == Stage::Allocate) {
            EXPECT_EQ(f->GetPhysicalRecordCount(), 3) << "nothing appended";
            for (int32_t n = 1; n <= 3; ++n) {
                const TRecord* r = f->RecordCache().Find(0, n);
                EXPECT_TRUE(r == nullptr || !r->IsPinned()) << "record " << n << " left pinned";
            }
        }
    }
}

// A corrupt-header error carries the table and database names that owner_ sets, not only its code.
TEST_P(DataFileDamage, CorruptErrorsNameTheTable) {
    owner_.table_name = "books";
    owner_.database_name = "/data";
    std::string damaged = BaseFile();
    // A field count of 2000 is above the 1024 limit, so Open refuses it.
    PutU16(damaged, 23, 2000);
    PutBytes(damaged);
    auto f = NewFile();
    // A try block, rather than ErrorOf, gives access to the exception's table and database
    // members.
    try {
        f->Open();
        FAIL() << "opened";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_HEADERCORRUPT);
        EXPECT_EQ(e.ErrorTable, "books");
        EXPECT_EQ(e.ErrorDatabase, "/data");
    }
}

// Fetching never appends: a number outside the records is refused and the
// file and its counters stay as they were.
TEST_P(DataFileDamage, FetchOutsideTheRecordsIsRefusedWithoutAppending) {
    // Called only so that the base file is in place; the returned bytes are not needed.
    BaseFile();
    auto f = NewFile();
    f->Open();
    const int64_t size = f->GetSize();
    // With three records, 4 is the first number past the end, where an appending fetch would land;
    // 0, the negatives and the int32 extremes cover the remaining out-of-range cases.
    for (int32_t n : {0, -1, 4, 5, 1000, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(n);
        TRecord* r = nullptr;
        // Both settings of the fifth argument are refused, and r is never set.
        EXPECT_EQ(ErrorOf([&] { (void)f->GetRecord(nullptr, n, true, false, true, r); }).code, KELPAR_FILECORRUPT);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(ErrorOf([&] { (void)f->GetRecord(nullptr, n, true, false, false, r); }).code,
                  KELPAR_FILECORRUPT);
        EXPECT_EQ(f->GetPhysicalRecordCount(), 3);
        EXPECT_FALSE(f->GetModified());
    }
    // Nothing became dirty, so there is nothing to write and the file size stays the same.
    EXPECT_FALSE(f->WriteDirtyRecords(false));
    EXPECT_EQ(f->GetSize(), size);
}

// A deleted-chain head set out of range by a caller is refused the same way.
TEST_P(DataFileDamage, FirstFreeOutsideTheRecordsIsRefused) {
    BaseFile();
    auto f = NewFile();
    f->Open();
    // With three records the valid heads stop at 3, so 4 and INT32_MAX are past the end and -1 is
    // below zero.
    for (int32_t n : {-1, 4, INT32_MAX}) {
        EXPECT_EQ(ErrorOf([&] { f->SetFirstFree(n); }).code, KELPAR_FILECORRUPT);
    }
    // Refused calls leave the head that BaseFile set.
    EXPECT_EQ(f->GetFirstFree(), 2);
}

// true runs on the in-memory store and false on disk; the lambda turns this into the test name
// suffix.
INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, DataFileDamage, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

}  // namespace
}  // namespace kelpar
