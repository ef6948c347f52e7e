// The data file byte for byte: a table of a mixed schema with a few records,
// against bytes laid out by hand from the format's tables (offsets written
// out here, not taken from the file's own layout constants).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/files/data/data_file_support.h"
#include "engine/library/base/scrambler.h"

namespace kelpar {
namespace {

using testing::DataFileCases;
using testing::MixedSchema;

// A byte image written at explicit offsets.
class Image {
public:
    // The image starts zero-filled, so every byte that is not written matches an unused slot byte.
    explicit Image(size_t size) : bytes_(size, 0) {}
    // at() throws when an offset lies past the image, so a layout offset beyond the file size
    // fails loudly.
    void U8(size_t at, uint8_t v) { bytes_.at(at) = v; }
    void I16(size_t at, int16_t v) { U16(at, static_cast<uint16_t>(v)); }
    // Low byte first, matching the file's little-endian fields.
    void U16(size_t at, uint16_t v) {
        U8(at, static_cast<uint8_t>(v));
        U8(at + 1, static_cast<uint8_t>(v >> 8));
    }
    void I32(size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i) U8(at + i, static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    }
    // memcpy copies the double's bit pattern without aliasing it through a pointer cast, then
    // writes it low byte first.
    void F64(size_t at, double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        for (int i = 0; i < 8; ++i) U8(at + i, static_cast<uint8_t>(bits >> (8 * i)));
    }
    // A length byte and the characters.
    void Short(size_t at, const std::string& text) {
        U8(at, static_cast<uint8_t>(text.size()));
        for (size_t i = 0; i < text.size(); ++i) U8(at + 1 + i, static_cast<uint8_t>(text[i]));
    }
    // Writes the characters without a length byte, as the record values of fixed string fields
    // need.
    void Text(size_t at, const std::string& text) {
        for (size_t i = 0; i < text.size(); ++i) U8(at + i, static_cast<uint8_t>(text[i]));
    }
    // Scrambles count bytes in place from at using the given key pair.
    void Scramble(size_t at, size_t count, ScramblerKeyPair pair) {
        ScrambleBuffer(bytes_.data() + at, static_cast<int32_t>(count), pair);
    }
    std::string str() const { return std::string(bytes_.begin(), bytes_.end()); }

private:
    std::vector<uint8_t> bytes_;
};

// Field values of the rows (bytes 9..49 of the image).
std::vector<uint8_t> Row(const std::string& title, int16_t pages, double price, int32_t born, bool read) {
    // Builds a whole 50-byte record and then drops bytes 0 to 8, which ExpectedFile fills with the
    // deleted flag, the link and the identifier; each field offset marks a flag byte that precedes
    // the value.
    Image i(50);
    i.U8(9, 1);
    i.Text(10, title);
    // A zero or false value leaves both the flag byte and the value zero; the Title flag is always
    // set, and nothing is written at offset 38.
    if (pages != 0) {
        i.U8(21, 1);
        i.I16(22, pages);
    }
    if (price != 0) {
        i.U8(24, 1);
        i.F64(25, price);
    }
    if (born != 0) {
        i.U8(33, 1);
        i.I32(34, born);
    }
    if (read) {
        i.U8(47, 1);
        i.I16(48, 1);
    }
    const std::string s = i.str();
    return std::vector<uint8_t>(s.begin() + 9, s.end());
}

// The whole file after the scenario below, built from the format's tables.
std::string ExpectedFile(bool encrypted) {
    constexpr size_t kDescs = 127;
    constexpr size_t kRecords = 127 + 768 * 7;
    constexpr size_t kR = 50;
    // The file is 5503 + 3 × 50 = 5653 bytes.
    Image f(kRecords + 3 * kR);

    // Header.
    f.I32(0, 1);         // ChangeCount: one header write
    f.I32(4, 1024);      // BlobBlockSize
    f.U8(8, 5);          // Version
    f.I32(9, 2);         // DeletedHead
    f.I32(13, 4);        // NextRecordNo
    f.I32(17, 3);        // LastAutoInc
    f.U16(21, 50);       // RecordSize
    f.U16(23, 7);        // FieldCount
    f.I16(25, 1);        // BlobFieldCount
    f.F64(27, 45000.5 - 693594.0);
    f.Short(35, "Books");
    f.U8(86, encrypted ? 1 : 0);
    if (encrypted) f.Short(87, "secret");
    f.I16(103, 0);
    f.U16(105, 0);
    f.I16(107, 2);
    f.I16(109, 7);
    f.U8(111, 1);        // Modified as held when written
    f.I32(112, 1);       // LastBlobId
    f.I32(116, 30300);   // EngineVersion
    // Only the characters are scrambled: the 5 bytes of "Books" from 36 and the 6 bytes of
    // "secret" from 88; their length bytes at 35 and 87 stay plain.
    if (encrypted) {
        f.Scramble(36, 5, GetPasswordKeyPair());
        f.Scramble(88, 6, GetPasswordKeyPair());
    }

    // Descriptors: number, name, type, subtype, size, stored size, offset.
    struct D {
        int16_t no;
        std::string name;
        uint8_t type, sub, size, stored;
        uint16_t offset;
    };
    // The ID field's offset 5 points at the record identifier stored at bytes 5 to 8 of each
    // record.
    const D descs[] = {{1, "ID", 6, 29, 0, 4, 5},     {2, "Title", 1, 0, 10, 11, 9}, {3, "Pages", 5, 0, 0, 2, 21},
                       {4, "Price", 7, 0, 0, 8, 24},  {5, "Born", 2, 0, 0, 4, 33},   {6, "Notes", 3, 22, 0, 8, 38},
                       {7, "Read", 4, 0, 0, 2, 47}};
    // Descriptor i begins at 127 + 768 × i; bytes of a slot that are not written stay zero.
    for (size_t i = 0; i < 7; ++i) {
        const size_t at = kDescs + 768 * i;
        f.I16(at + 0, descs[i].no);
        f.Short(at + 2, descs[i].name);
        f.U8(at + 84, descs[i].type);
        f.U8(at + 85, descs[i].sub);
        f.U8(at + 86, descs[i].size);
        f.U8(at + 88, descs[i].stored);
        f.U16(at + 90, descs[i].offset);
    }
    f.Short(kDescs + 768 * 1 + 33, "Book title");
    f.U8(kDescs + 768 * 1 + 92, 1);  // Required
    f.U8(kDescs + 768 * 1 + 93, 2);  // CharCase upper
    f.Short(kDescs + 768 * 2 + 94, "1");
    // The Pages slot holds its maximum text at 145 and its default at 196, the same slots that the
    // corruption test damages.
    f.Short(kDescs + 768 * 2 + 145, "5000");
    f.Short(kDescs + 768 * 2 + 196, "100");
    // The whole descriptor area is scrambled after every field in it has been written.
    if (encrypted) f.Scramble(kDescs, 768 * 7, GetTableKeyPair());

    // Records: 1 and 3 active with their numbers; 2 deleted, ending the chain.
    const std::vector<uint8_t> rows[] = {Row("Dune", 412, 9.5, 710000, true), Row("Ulysses", 730, 0, 0, false),
                                         Row("Emma", 0, 0, 0, false)};
    // Byte 0 is the deleted flag, bytes 1 to 4 the link and bytes 5 to 8 the identifier; an active
    // record stores its own number as the link, while deleted record 2 stores 0, which ends the
    // chain.
    for (size_t n = 1; n <= 3; ++n) {
        const size_t at = kRecords + (n - 1) * kR;
        f.U8(at + 0, n == 2 ? 1 : 0);
        f.I32(at + 1, n == 2 ? 0 : static_cast<int32_t>(n));
        f.I32(at + 5, static_cast<int32_t>(n));  // record identifier
        for (size_t k = 0; k < rows[n - 1].size(); ++k) f.U8(at + 9 + k, rows[n - 1][k]);
        // Each encrypted record is scrambled across all 50 bytes, its flag and link included.
        if (encrypted) f.Scramble(at, kR, GetTableKeyPair());
    }
    return f.str();
}

class DataFileFormat : public DataFileCases {
protected:
    // Creates the table, appends three rows, deletes the second and writes
    // everything once.
    void WriteScenario(bool encrypted) {
        auto f = NewFile();
        // The arguments include user version 2.7, the password "secret", the description "Books"
        // and a BLOB block size of 1024, all of which ReadsBackWhatTheLayoutHolds checks again.
        f->CreateDataFile(0, 0, 2, 7, encrypted, "secret", "Books", 1024, MixedSchema());
        // AppendRow returns the new record number, so the rows must land as 1, 2 and 3.
        EXPECT_EQ(testing::AppendRow(*f, Row("Dune", 412, 9.5, 710000, true)), 1);
        EXPECT_EQ(testing::AppendRow(*f, Row("Ulysses", 730, 0, 0, false)), 2);
        EXPECT_EQ(testing::AppendRow(*f, Row("Emma", 0, 0, 0, false)), 3);
        TRecord* r = testing::Fetch(*f, 2);
        f->FreeRecord(r);
        f->ReleaseRecord(r);
        // Taking one BLOB id is what leaves LastBlobId at 1 in header bytes 112 to 115.
        EXPECT_EQ(f->NextBlobId(), 1);
        // Returns true because the appended and freed records are dirty.
        EXPECT_TRUE(f->WriteDirtyRecords(false));
        f->WriteFieldDescs();
        f->WriteHeader(false, false);
        f->Close();
    }
};

TEST_P(DataFileFormat, PlainTableMatchesTheLayoutByteForByte) {
    WriteScenario(false);
    EXPECT_EQ(Bytes(), ExpectedFile(false));
}

TEST_P(DataFileFormat, EncryptedTableScramblesDescriptorsRecordsPasswordAndDescription) {
    WriteScenario(true);
    EXPECT_EQ(Bytes(), ExpectedFile(true));
}

TEST_P(DataFileFormat, ReadsBackWhatTheLayoutHolds) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        PutBytes(ExpectedFile(encrypted));
        auto f = NewFile();
        f->Open();
        f->VerifyHeader();
        EXPECT_EQ(f->GetEncrypted(), encrypted);
        EXPECT_EQ(f->GetDescription(), "Books");
        EXPECT_EQ(f->GetPassword(), encrypted ? "secret" : "");
        EXPECT_EQ(f->GetPhysicalRecordCount(), 3);
        EXPECT_EQ(f->GetLastAutoInc(), 3);
        EXPECT_EQ(f->GetBlobFieldCount(), 1);
        EXPECT_EQ(f->GetBlobBlockSize(), 1024);
        EXPECT_EQ(f->GetUserMajorVersion(), 2);
        EXPECT_EQ(f->GetUserMinorVersion(), 7);
        EXPECT_FALSE(f->GetModified());  // a read clears the mark
        ASSERT_EQ(f->FieldDescs().size(), 7u);
        const auto schema = MixedSchema();
        for (size_t i = 0; i < schema.size(); ++i) {
            const TFieldDesc& d = f->FieldDescs()[i];
            EXPECT_EQ(d.FieldName, schema[i].FieldName);
            EXPECT_EQ(d.Offset, schema[i].Offset);
            EXPECT_EQ(d.StoredSize, schema[i].StoredSize);
            EXPECT_EQ(d.MaxValue, schema[i].MaxValue);
        }
        TRecord* r = testing::Fetch(*f, 3);
        EXPECT_FALSE(r->GetDeleted());
        EXPECT_EQ(r->GetRecordId(), 3);
        // The Title value begins at byte 10; the zero-filled slot ends "Emma" as a C string.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->GetImage() + 10)), "Emma");
        f->ReleaseRecord(r);
        r = testing::Fetch(*f, 2);
        EXPECT_TRUE(r->GetDeleted());
        // A link of 0 ends the chain after record 2.
        EXPECT_EQ(r->GetNextDeleted(), 0);
        f->ReleaseRecord(r);
        EXPECT_EQ(f->GetFirstFree(), 2);
        // The stored header comes back as it was read.
        uint8_t header[127];
        // For the encrypted file the header comparison also covers the scrambled description and
        // password bytes.
        f->GetDataHeader(header);
        std::string expected = ExpectedFile(encrypted).substr(0, 127);
        expected[111] = 0;  // Modified cleared by the read
        EXPECT_EQ(std::string(reinterpret_cast<char*>(header), 127), expected);
    }
}

// With no fields the record is only its 9-byte fixed part (flag, link and identifier), a block
// size of 0 gives 512, and the file holds only the 127-byte header.
TEST_P(DataFileFormat, TableWithoutFieldsIsOnlyItsHeader) {
    auto f = NewFile();
    f->CreateDataFile(0, 0, 0, 0, false, "", "", 0, {});
    EXPECT_EQ(f->GetRecordSize(), 9);
    EXPECT_EQ(f->GetBlobBlockSize(), 512);
    f->WriteFieldDescs();
    f->WriteHeader(false, false);
    EXPECT_EQ(f->GetSize(), 127);
    f->Close();
    // Reopening checks that a file with no descriptors and no records passes verification.
    f->Open();
    f->VerifyHeader();
}

// Same instantiation as the corruption tests: Memory for true and Disk for false.
INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, DataFileFormat, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

}  // namespace
}  // namespace kelpar
