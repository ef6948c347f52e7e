// The header and descriptor side of the data file: creation limits, the
// counters, table information, descriptor look-ups, emptying and change
// detection.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/files/data/data_file_support.h"
#include "engine/library/base/scrambler.h"

namespace kelpar {
namespace {

using testing::AppendRow;
using testing::DataFileCases;
using testing::ErrorOf;
using testing::Field;
using testing::Fetch;

// Fields of the given declared sizes (type bytes), laid out one after another.
std::vector<TFieldDesc> BytesFields(const std::vector<uint8_t>& sizes, uint8_t type = kFieldTypeBytes) {
    // Each field takes its declared size plus one more byte, so the next offset is offset + size +
    // 1: sizes {4, 4} give offsets 9 and 14, and the fields start behind the first 9 bytes of the
    // record.
    std::vector<TFieldDesc> fields;
    uint16_t offset = 9;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Field numbers run from 1 and names are F0, F1, ..., so each descriptor in the list is
        // distinct.
        fields.push_back(Field(static_cast<int16_t>(i + 1), "F" + std::to_string(i), type, sizes[i], sizes[i], offset));
        offset = static_cast<uint16_t>(offset + sizes[i] + 1);
    }
    return fields;
}

// Writes v little-endian over four bytes starting at at; s.at throws if the string is shorter than
// at + 4.
void PutI32(std::string& s, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) s.at(at + i) = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
}

class DataFileHeader : public DataFileCases {};

TEST_P(DataFileHeader, CreationLimits) {
    auto f = NewFile();
    // 261 fields of 250 bytes and one of 14: R = 9 + 261 x 251 + 15 = 65,535.
    std::vector<uint8_t> sizes(261, 250);
    sizes.push_back(14);
    // Exactly 65,535 bytes of record is accepted.
    f->CreateDataFile(0, 0, 0, 0, false, "", "", 512, BytesFields(sizes));
    EXPECT_EQ(f->GetRecordSize(), 65535);
    // Growing the last field by one makes R = 65,536, one past the largest size accepted.
    sizes.back() = 15;
    EXPECT_EQ(ErrorOf([&] { f->CreateDataFile(0, 0, 0, 0, false, "", "", 512, BytesFields(sizes)); }).code,
              KELPAR_RECTOOBIG);

    std::vector<TFieldDesc> blobs;
    // Each memo blob field takes 8 bytes plus one, hence the offsets 9 + 9i; 65 of them are
    // refused and the first 64 accepted.
    for (int i = 0; i < 65; ++i) {
        blobs.push_back(Field(static_cast<int16_t>(i + 1), "B" + std::to_string(i), kFieldTypeBlob, 0, 8,
                              static_cast<uint16_t>(9 + 9 * i), kSubTypeMemo));
    }
    EXPECT_EQ(ErrorOf([&] { f->CreateDataFile(0, 0, 0, 0, false, "", "", 512, blobs); }).code, KELPAR_BLOBLIMIT);
    blobs.pop_back();
    f->CreateDataFile(0, 0, 0, 0, false, "", "", 512, blobs);
    EXPECT_EQ(f->GetBlobFieldCount(), 64);

    // 1025 one-byte fields are refused for their count, not for the record size, which stays at 9
    // + 1025 x 2 = 2059.
    EXPECT_EQ(ErrorOf([&] { f->CreateDataFile(0, 0, 0, 0, false, "", "", 512, BytesFields(std::vector<uint8_t>(1025, 1))); }).code,
              KELPAR_FLDLIMIT);
    auto named = BytesFields({4});
    // A 31-character name is refused; 30 characters are accepted, as the long-text update test
    // below shows.
    named[0].FieldName = std::string(31, 'N');
    EXPECT_EQ(ErrorOf([&] { f->CreateDataFile(0, 0, 0, 0, false, "", "", 512, named); }).code,
              KELPAR_INVALIDFIELDNAME);
    auto outside = BytesFields({4, 4});
    // The second field is moved to offset 200, well past the end of the first field at 14.
    outside[1].Offset = 200;
    EXPECT_EQ(ErrorOf([&] { f->CreateDataFile(0, 0, 0, 0, false, "", "", 512, outside); }).code,
              KELPAR_INVALIDFLDTYPE);
}

TEST_P(DataFileHeader, CountersStartAgainAtOneAfterTheLargest) {
    auto f = Created();
    // The counter at INT_MAX starts again at 1 instead of overflowing.
    f->SetLastAutoInc(INT_MAX);
    EXPECT_EQ(f->NextAutoInc(), 1);
    EXPECT_EQ(f->NextAutoInc(), 2);
    f->WriteHeader(false, false);
    f->Close();
    std::string bytes = Bytes();
    // The header is patched on the bytes of the closed file, so the reopened file reads LastBlobId
    // as INT_MAX.
    PutI32(bytes, 112, INT_MAX);  // LastBlobId
    PutBytes(bytes);
    f->Open();
    // The auto-increment value written before closing survives, and opening alone leaves the
    // header unmarked.
    EXPECT_EQ(f->GetLastAutoInc(), 2);
    EXPECT_FALSE(f->GetModified());
    // The blob id wraps to 1 just as the auto-increment did, and taking it marks the header.
    EXPECT_EQ(f->NextBlobId(), 1);
    EXPECT_TRUE(f->GetModified());
}

TEST_P(DataFileHeader, LastAutoIncMarksTheHeaderOnlyWhenItChanges) {
    auto f = Created();
    EXPECT_FALSE(f->GetModified());
    // Setting the value it already holds (0) does not mark the header.
    f->SetLastAutoInc(0);
    EXPECT_FALSE(f->GetModified());
    f->SetLastAutoInc(9);
    EXPECT_TRUE(f->GetModified());
}

TEST_P(DataFileHeader, HeaderWriteCountsAndMarks) {
    auto f = Created();
    const int32_t count = f->GetChangeCount();
    f->WriteHeader(false, false);
    // With nothing marked and no forcing, no write happens and the count stays.
    EXPECT_EQ(f->GetChangeCount(), count) << "nothing to write";
    f->WriteHeader(true, false);
    EXPECT_EQ(f->GetChangeCount(), count + 1);
    // MarkChanged counts one change and marks the header, without writing it.
    f->MarkChanged();
    EXPECT_EQ(f->GetChangeCount(), count + 2);
    EXPECT_TRUE(f->GetModified());
    // The second argument also flushes the file once, and the write clears the mark.
    f->WriteHeader(false, true);
    EXPECT_EQ(f->GetChangeCount(), count + 3);
    EXPECT_EQ(f->flushes, 1);
    EXPECT_FALSE(f->GetModified());
    const std::string bytes = testing::ReadAll(*f);  // the creator holds the file exclusively
    EXPECT_EQ(static_cast<uint8_t>(bytes[116]) | static_cast<uint8_t>(bytes[117]) << 8, 30300);
}

TEST_P(DataFileHeader, TableInformationOfAnEncryptedTable) {
    auto f = Created(testing::MixedSchema(), true);
    // The 20-character password is cut to 15 and the 60-character description to 50.
    f->SetTableInfo("abcdefghijklmnopqrst", std::string(60, 'd'), 77, 3, 4);
    EXPECT_EQ(f->GetPassword(), "abcdefghijklmno");
    EXPECT_EQ(f->GetDescription(), std::string(50, 'd'));
    EXPECT_EQ(f->GetLastAutoInc(), 77);
    f->WriteHeader(false, false);
    const std::string bytes = testing::ReadAll(*f);
    // Byte 87 holds the password's length; the 15 bytes from 88 on hold the password scrambled
    // with the password key pair.
    EXPECT_EQ(bytes[87], 15) << "the length byte stays plain";
    std::string password = bytes.substr(88, 15);
    UnscrambleBuffer(password.data(), 15, GetPasswordKeyPair());
    EXPECT_EQ(password, "abcdefghijklmno");
    EXPECT_NE(bytes.substr(88, 15), "abcdefghijklmno");
    // Byte 35 holds the description's length.
    EXPECT_EQ(bytes[35], 50);

    auto plain = Created(testing::MixedSchema(), false, "plain.DAT");
    // A table created without encryption keeps no password.
    plain->SetTableInfo("secret", "About", 1, 0, 0);
    EXPECT_EQ(plain->GetPassword(), "");
    EXPECT_EQ(plain->GetDescription(), "About");
}

TEST_P(DataFileHeader, DescriptorLookUps) {
    auto fields = testing::MixedSchema();
    // The second field's name begins with byte 0xC4; the look-up below uses 0xE4 and upper-cases
    // the rest, so names are compared without regard to case.
    fields[1].FieldName = "\xC4rger";  // Windows-1252 capital A with diaeresis
    // Field numbers become 10, 20, ..., 70, so they differ from the 1-based positions.
    for (size_t i = 0; i < fields.size(); ++i) fields[i].FieldNo = static_cast<int16_t>(10 * (i + 1));
    auto f = Created(fields);
    EXPECT_EQ(f->GetFieldNumber("pages"), 3) << "the position, not the field number";
    EXPECT_EQ(f->GetFieldNumber("\xE4RGER"), 2);
    EXPECT_EQ(f->GetFieldNumber("nothing"), 0);
    TFieldDesc d;
    d.FieldName = "unchanged";
    // A failed look-up leaves the output descriptor untouched.
    EXPECT_FALSE(f->FindFieldDescByName("nothing", d));
    EXPECT_EQ(d.FieldName, "unchanged");
    ASSERT_TRUE(f->FindFieldDescByName("PRICE", d));
    EXPECT_EQ(d.FieldNo, 40);
    ASSERT_TRUE(f->FindFieldDescByNumber(50, d));
    EXPECT_EQ(d.FieldName, "Born");
    EXPECT_FALSE(f->FindFieldDescByNumber(5, d));
    ASSERT_TRUE(f->GetFieldDescByPosition(7, d));
    EXPECT_EQ(d.FieldName, "Read");
    // Positions run from 1 to the number of fields (7), so 0 and 8 are refused.
    EXPECT_FALSE(f->GetFieldDescByPosition(8, d));
    EXPECT_FALSE(f->GetFieldDescByPosition(0, d));
}

TEST_P(DataFileHeader, UpdateKeepsTypeSizesAndOffset) {
    auto f = Created();
    EXPECT_FALSE(f->FieldDescsModified());
    // The type, sizes and offset given here are ignored by the update; the stored field keeps
    // SmallInt, 2 bytes and offset 21.
    TFieldDesc d = testing::Field(3, "Leaves", kFieldTypeFloat, 99, 99, 400);
    d.Description = "Number of leaves";
    d.DefaultValue = "12";
    f->UpdateFieldDesc(3, d);
    EXPECT_TRUE(f->FieldDescsModified());
    // The changed descriptors reach the file only through this write; the reopen reads them back.
    f->WriteFieldDescs();
    f->Close();
    f->Open();
    TFieldDesc stored;
    ASSERT_TRUE(f->GetFieldDescByPosition(3, stored));
    EXPECT_EQ(stored.FieldName, "Leaves");
    EXPECT_EQ(stored.Description, "Number of leaves");
    EXPECT_EQ(stored.DefaultValue, "12");
    EXPECT_EQ(stored.FieldType, kFieldTypeSmallInt);
    EXPECT_EQ(stored.StoredSize, 2);
    EXPECT_EQ(stored.Offset, 21);
    f->VerifyHeader();

    // There is no eighth field.
    EXPECT_EQ(ErrorOf([&] { f->UpdateFieldDesc(8, d); }).code, KELPAR_OUTOFRANGE);
    d.FieldName = std::string(31, 'x');
    EXPECT_EQ(ErrorOf([&] { f->UpdateFieldDesc(3, d); }).code, KELPAR_INVALIDFIELDNAME);
    ASSERT_TRUE(f->GetFieldDescByPosition(3, stored));
    EXPECT_EQ(stored.FieldName, "Leaves") << "a refused update changes nothing";
}

// Description and value texts are cut to their 50 characters, as the table
// description is; only the name is refused when too long.
TEST_P(DataFileHeader, UpdateCutsLongTextsLikeTheTableDescription) {
    auto f = Created();
    // A 30-character name is the longest accepted.
    TFieldDesc d = testing::Field(3, std::string(30, 'n'), kFieldTypeSmallInt, 0, 2, 21);
    d.Description = std::string(50, 'd') + "cut";
    d.MinValue = std::string(50, '1') + "2";
    d.MaxValue = std::string(60, '9');
    d.DefaultValue = std::string(51, '5');
    f->UpdateFieldDesc(3, d);
    // The same 53-character text goes into the table description, so both cuts can be compared.
    f->SetTableInfo("", d.Description, 0, 0, 0);
    f->WriteFieldDescs();
    f->WriteHeader(false, false);
    f->Close();
    f->Open();
    TFieldDesc stored;
    ASSERT_TRUE(f->GetFieldDescByPosition(3, stored));
    EXPECT_EQ(stored.FieldName, std::string(30, 'n'));
    EXPECT_EQ(stored.Description, std::string(50, 'd'));
    EXPECT_EQ(stored.Description, f->GetDescription());
    EXPECT_EQ(stored.MinValue, std::string(50, '1'));
    EXPECT_EQ(stored.MaxValue, std::string(50, '9'));
    EXPECT_EQ(stored.DefaultValue, std::string(50, '5'));
}

TEST_P(DataFileHeader, EmptyingKeepsTheBlobIdAndDescriptors) {
    auto f = Created();
    for (int i = 0; i < 3; ++i) AppendRow(*f, {1, 'e'});
    f->NextBlobId();
    f->NextBlobId();
    // Records and header are written first, so emptying starts from a file holding three rows.
    f->WriteDirtyRecords(false);
    f->WriteHeader(false, false);
    f->EmptyFile();
    // Emptying leaves only the header and the descriptors: 127 + 768 x 7 = 5503 bytes.
    EXPECT_EQ(f->GetSize(), 127 + 768 * 7);
    EXPECT_EQ(f->GetPhysicalRecordCount(), 0);
    EXPECT_EQ(f->GetLastAutoInc(), 0);
    EXPECT_EQ(f->GetChangeCount(), 0);
    // LastBlobId keeps its value of 2 while the other counters start again.
    EXPECT_EQ(f->Header().LastBlobId, 2);
    TRecord* r = nullptr;
    EXPECT_EQ(ErrorOf([&] { (void)f->GetRecord(nullptr, 1, false, false, true, r); }).code, KELPAR_FILECORRUPT)
        << "the cached records went with the file's";
    // Record numbers start again at 1.
    EXPECT_EQ(AppendRow(*f, {1, 'n'}), 1);
    f->WriteDirtyRecords(false);
    f->WriteHeader(false, false);
    EXPECT_EQ(f->GetChangeCount(), 1);
    f->Close();
    f->Open();
    f->VerifyHeader();
    EXPECT_EQ(f->GetPhysicalRecordCount(), 1);
    EXPECT_EQ(f->FieldDescs().size(), 7u);
}

TEST_P(DataFileHeader, ChangesOfAnotherWriterAreSeen) {
    auto f = Created();
    // Reopening lets the second file object open the same file.
    f->Close();  // created exclusively; opened again shared
    f->Open();
    auto other = NewFile();
    other->Open();
    EXPECT_FALSE(f->HeaderChanged());
    AppendRow(*other, {1, 'o'});
    other->WriteDirtyRecords(false);
    other->WriteHeader(false, false);
    // The other writer's header carries a new change count; HeaderChanged takes over its record
    // count and change count, so the next call reports no change.
    EXPECT_TRUE(f->HeaderChanged());
    EXPECT_EQ(f->GetPhysicalRecordCount(), 1);
    EXPECT_EQ(f->GetChangeCount(), other->GetChangeCount());
    EXPECT_FALSE(f->HeaderChanged());

    // A header whose layout differs from the open file's is refused.
    uint8_t header[127];
    other->GetDataHeader(header);
    // The change count makes the header look newer, and the record size no longer matches the open
    // file's, so reading it is refused.
    header[0] = 99;   // ChangeCount
    header[21] = 60;  // RecordSize
    other->Seek(kSeekFromStart, 0);
    other->Write(header, 127);
    EXPECT_EQ(ErrorOf([&] { (void)f->HeaderChanged(); }).code, KELPAR_HEADERCORRUPT);
}

TEST_P(DataFileHeader, VersionCheck) {
    auto f = Created();
    f->CheckVersion();
    f->Close();
    std::string bytes = Bytes();
    // CheckVersion refuses the file once byte 8 holds 4.
    bytes[8] = 4;
    PutBytes(bytes);
    f->Open();
    EXPECT_EQ(ErrorOf([&] { f->CheckVersion(); }).code, KELPAR_OLDVERSION);
}

// The parameter picks the in-memory namespace (true) or the disk (false).
INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, DataFileHeader, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

}  // namespace
}  // namespace kelpar
