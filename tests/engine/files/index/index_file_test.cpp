// The index file header: its bytes on disk, opening, descriptor definitions
// and deletions, emptying and the first-open verification. File cases run
// over a memory file and a disk file.
#include "engine/files/index/index_file.h"

#include <gtest/gtest.h>

#include "platform/manual_services.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/library/base/utils.h"
#include "engine/library/values/keybytes.h"
#include "engine/library/base/scrambler.h"
#include "engine/files/index/index_test_support.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

using testing::CaughtOf;
using testing::CodeOf;
using testing::FakeCursor;
using testing::FakeTable;
using testing::kCountField;
using testing::kFields;
using testing::kMemoField;
using testing::kNameField;
using testing::MakeDesc;

using Bytes = std::vector<uint8_t>;

// Stores a little-endian 32-bit value at a byte offset. The expected header images below are built
// byte by byte with these helpers, starting from a zero-filled 4096-byte buffer.
void Put32(Bytes& b, size_t at, int32_t v) { StoreLE<int32_t>(b.data() + at, v); }
void Put16(Bytes& b, size_t at, uint16_t v) { StoreLE<uint16_t>(b.data() + at, v); }
// Writes a length-prefixed name: one count byte, then the characters, with no terminator. For
// example, "Sys Deleted" stores 11 and then 11 bytes, and the rest of the 31-byte name field keeps
// the buffer's zeros.
void PutText(Bytes& b, size_t at, const std::string& s) {
    b[at] = static_cast<uint8_t>(s.size());
    std::memcpy(b.data() + at + 1, s.data(), s.size());
}

// The bool parameter picks the storage: true runs every case over a memory file and false over a
// disk file. dir_ comes from RegistryFixture, the only base that is not the gtest parameter
// interface.
class IndexFileCases : public testing::RegistryFixture, public ::testing::WithParamInterface<bool> {
protected:
    std::string Name() const { return dir_ / "books.IDX"; }

    // Builds an unopened index over the fake table. The table and database names are the ones a
    // refused header reports, as UnusableHeadersAreRefusedAtOpen checks. The encrypted flag makes
    // the header bytes scrambled with the table key pair.
    std::unique_ptr<TIndexFile> NewIndex(bool encrypted = false) {
        auto file = std::make_unique<TIndexFile>(&table_);
        file->FileName = Name();
        file->InMemory = GetParam();
        file->Encrypted = encrypted;
        file->TableName = "books";
        file->DatabaseName = "library";
        return file;
    }

    // Only creates the file. Nothing is on disk until WriteHeader runs: NewFileHeaderBytes sees 0
    // bytes and HeaderModified still true.
    std::unique_ptr<TIndexFile> Created(bool encrypted = false) {
        auto file = NewIndex(encrypted);
        file->CreateFile();
        return file;
    }

    // Through the file's own handle: a created file is held exclusively.
    static Bytes FileBytes(TFileHandler& file) {
        const std::string text = testing::ReadAll(file);
        return Bytes(text.begin(), text.end());
    }

    void WriteFileBytes(const Bytes& bytes) { WriteRaw(std::string(bytes.begin(), bytes.end())); }
    // Places raw content under Name() in the storage the parameter selects, before any TIndexFile
    // opens it, so Open reads exactly these bytes.
    void WriteRaw(const std::string& text) { MakeFile(Name(), GetParam(), text); }

    // Its written flag records whether the index file informed the table of a header change.
    FakeTable table_;
};

// Names the instances Memory and Disk, so a failure shows which storage it came from.
INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, IndexFileCases, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

// The header of a new file: 0 bytes until the first header write, then
// exactly 4096 with slot 31 named "Sys Deleted" and key length 5.
TEST_P(IndexFileCases, NewFileHeaderBytes) {
    auto file = Created();
    EXPECT_TRUE(file->HeaderModified());
    EXPECT_EQ(FileBytes(*file).size(), 0u);
    // The first argument forces the write, as the forced call in DefinedHeaderBytes shows. Here it
    // is false, and the write still happens because the created header counts as modified.
    file->WriteHeader(false, false);
    EXPECT_FALSE(file->HeaderModified());
    EXPECT_TRUE(table_.written);

    // Header layout used throughout: ChangeCount at 0, Version at 8, NextPageNo at 9, IndexCount
    // at 13, then 120-byte slots from 14. The record count is at 3974 and the modified mark at
    // 3979, within 4096 bytes.
    Bytes expected(4096, 0);
    Put32(expected, 0, 1);     // ChangeCount
    expected[8] = 5;           // Version
    Put32(expected, 9, 1);     // NextPageNo
    // Slot 31 starts at 14 + 31 * 120 = 3734. Its key length sits 31 bytes in, right after the
    // 31-byte name field.
    PutText(expected, 14 + 31 * 120, "Sys Deleted");
    Put16(expected, 14 + 31 * 120 + 31, 5);
    expected[3979] = 1;        // Modified at the write
    EXPECT_EQ(FileBytes(*file), expected);
}

// Descriptors, counters and flags at their offsets; scrambled as one run
// when the table is encrypted.
TEST_P(IndexFileCases, DefinedHeaderBytes) {
    // Runs the same definitions twice. In the encrypted pass the plain expected image is scrambled
    // whole with the table key pair before comparing.
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        auto file = Created(encrypted);
        // The primary index gets no name. Its flags are set by hand so each one shows up at its
        // own offset in slot 0.
        TIndexDesc primary = MakeDesc("", {kNameField}, 12, false, kCompressBoth);
        primary.Descending = 1;
        primary.CaseInsensitive = 1;
        primary.FieldDescending[0] = 1;
        file->DefinePrimaryIndex(primary, kFields);
        file->DefineSecondaryIndex(MakeDesc("ByCount", {kCountField}, 9, false, kCompressTrailing), kFields);
        file->SetRecordCount(7);
        FakeCursor cursor(1);
        TPage* page = nullptr;
        // Allocating one page moves NextPageNo from 1 to 2. Releasing it leaves it in the cache
        // without writing its bytes.
        file->AllocatePage(cursor, page);
        file->ReleasePage(page);
        // Root page 1 for slot 1 is stored at 134 + 86.
        file->SetRootPageNo(1, 1);
        file->WriteHeader(false, false);

        Bytes expected(4096, 0);
        Put32(expected, 0, 1);
        expected[8] = 5;
        Put32(expected, 9, 2);
        expected[13] = 1;  // IndexCount
        // Slot 0 at 14.
        Put16(expected, 14 + 31, 12);
        expected[14 + 33] = 1;  // Descending
        expected[14 + 34] = 1;  // CaseInsensitive
        expected[14 + 35] = 1;  // Unique, always for the primary index
        expected[14 + 36] = 3;
        expected[14 + 37] = 1;
        expected[14 + 38] = 1;  // FieldDescending[0]
        // The one key field number of the primary index, as a 16-bit value.
        Put16(expected, 14 + 54, 1);
        // Slot 1 at 134.
        PutText(expected, 134, "ByCount");
        Put16(expected, 134 + 31, 9);
        // kCompressTrailing is stored as 2, next to one key field at +37.
        expected[134 + 36] = 2;
        expected[134 + 37] = 1;
        Put16(expected, 134 + 54, 2);
        Put32(expected, 134 + 86, 1);
        // Slot 31 at 3734.
        PutText(expected, 3734, "Sys Deleted");
        Put16(expected, 3734 + 31, 5);
        // Record count 7 at 3974.
        Put32(expected, 3974, 7);
        expected[3979] = 1;
        if (encrypted) ScrambleBuffer(expected.data(), 4096, GetTableKeyPair());
        const Bytes stored = FileBytes(*file);
        // The file may hold more than the header, so only its first 4096 bytes are compared.
        ASSERT_GE(stored.size(), 4096u);
        EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 4096), expected);

        // Forced without changes: the count moves on, the stored mark is 0.
        file->WriteHeader(true, false);
        Bytes again = FileBytes(*file);
        // In the encrypted pass the stored bytes must be unscrambled before the count can be read.
        if (encrypted) UnscrambleBuffer(again.data(), 4096, GetTableKeyPair());
        EXPECT_EQ(LoadLE<int32_t>(again.data()), 2);
        EXPECT_EQ(again[3979], 0);
        file->Close();

        // A fresh handle reads everything back. The page count is NextPageNo minus one (2 − 1 =
        // 1), and a just-opened header is not marked modified.
        auto reopened = NewIndex(encrypted);
        reopened->Open();
        EXPECT_EQ(reopened->GetIndexDesc(1).IndexName, "ByCount");
        EXPECT_EQ(reopened->GetRootPageNo(1), 1);
        EXPECT_EQ(reopened->GetPageCount(), 1);
        EXPECT_EQ(reopened->GetRecordCount(), 7);
        EXPECT_FALSE(reopened->HeaderModified());
        reopened->Close();
    }
}

TEST_P(IndexFileCases, HeaderChangedAdoptsAnotherWriter) {
    auto writer = Created();
    writer->WriteHeader(false, false);
    writer->Close();
    // Close and reopen so the writer no longer holds the created file exclusively and the reader
    // can open it too.
    writer->Open();
    auto reader = NewIndex();
    reader->Open();
    EXPECT_FALSE(reader->HeaderChanged());
    writer->SetRecordCount(42);
    writer->WriteHeader(false, false);
    // The reader sees the other handle's write, takes its values, and reports no change on the
    // next call once it has caught up. ChangeCount 2 is the writer's second header write.
    EXPECT_TRUE(reader->HeaderChanged());
    EXPECT_EQ(reader->GetRecordCount(), 42);
    EXPECT_EQ(reader->GetChangeCount(), 2);
    EXPECT_FALSE(reader->HeaderChanged());
}

TEST_P(IndexFileCases, MarkChangedCountsAndMarks) {
    auto file = Created();
    file->WriteHeader(false, false);
    // Cleared so that written afterwards proves MarkChanged itself informs the table.
    table_.written = false;
    file->MarkChanged();
    // MarkChanged moves the change count from 1 to 2 and marks the header modified.
    EXPECT_EQ(file->GetChangeCount(), 2);
    EXPECT_TRUE(file->HeaderModified());
    EXPECT_TRUE(table_.written);
}

// An index count above the 30 secondary slots would let slot loops run into
// the deleted-records index and a definition write past the last slot.
TEST_P(IndexFileCases, UnusableHeadersAreRefusedAtOpen) {
    // Each case changes a minimal sound image in one way. Code 0 means Open must not throw.
    struct Case {
        std::string what;
        std::function<void(Bytes&)> change;
        uint16_t code;
    };
    // 30 secondary indexes are the most accepted, and 31 and above are refused. The name case puts
    // length 31 into slot 32 at 14 + 32 * 120 = 3854.
    const Case cases[] = {
        {"30 secondary indexes", [](Bytes& b) { b[13] = 30; }, 0},
        {"index count 31", [](Bytes& b) { b[13] = 31; }, KELPAR_HEADERCORRUPT},
        {"index count 32", [](Bytes& b) { b[13] = 32; }, KELPAR_HEADERCORRUPT},
        {"index count 255", [](Bytes& b) { b[13] = 255; }, KELPAR_HEADERCORRUPT},
        {"next page number 0", [](Bytes& b) { Put32(b, 9, 0); }, KELPAR_HEADERCORRUPT},
        {"next page number past the file limit", [](Bytes& b) { Put32(b, 9, 976563); }, KELPAR_HEADERCORRUPT},
        {"slot name of 31 characters", [](Bytes& b) { b[14 + 32 * 120] = 31; }, KELPAR_HEADERCORRUPT},
        // Counts and sequence numbers are computed from the record count.
        {"record count -1", [](Bytes& b) { Put32(b, 3974, -1); }, KELPAR_HEADERCORRUPT},
        {"record count INT32_MIN", [](Bytes& b) { Put32(b, 3974, INT32_MIN); }, KELPAR_HEADERCORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The smallest image Open accepts: version 5, next page 1, and everything else zero.
        Bytes image(4096, 0);
        image[8] = 5;
        Put32(image, 9, 1);
        c.change(image);
        WriteFileBytes(image);
        auto file = NewIndex();
        // CaughtOf records the code and the table and database names of what Open threw, with code
        // 0 when nothing was thrown.
        const auto caught = CaughtOf([&] { file->Open(); });
        EXPECT_EQ(caught.code, c.code);
        if (c.code != 0) {
            EXPECT_EQ(caught.table, "books");
            EXPECT_EQ(caught.database, "library");
        }
        // A refused header still leaves the file opened, so the caller has to close it.
        EXPECT_TRUE(file->Opened);  // the caller closes it
    }
}

TEST_P(IndexFileCases, ShortHeaderIsAReadError) {
    // 100 bytes cannot hold the 4096-byte header, and that is reported as a read error rather than
    // as a corrupt header.
    WriteRaw(std::string(100, '\0'));
    auto file = NewIndex();
    EXPECT_EQ(CodeOf([&] { file->Open(); }), KELPAR_READERR);
}

TEST_P(IndexFileCases, EmptyingKeepsDescriptorsAndChangeCount) {
    auto file = Created();
    file->DefineSecondaryIndex(MakeDesc("ByName", {kNameField}, 12), kFields);
    FakeCursor cursor(1);
    // Three modified pages stay dirty in the cache and move NextPageNo to 4.
    for (int i = 0; i < 3; ++i) {
        TPage* page = nullptr;
        file->AllocatePage(cursor, page);
        page->SetModified();
        file->ReleasePage(page);
    }
    file->SetRootPageNo(1, 2);
    file->SetFreePageHead(1, 3);
    file->SetRecordCount(9);
    file->SetRootPageNo(kReservedSlot, 5);  // slot 32 stays as it is
    file->WriteHeader(false, false);
    // After the flush the file is the header plus three pages: 4 * 4096 bytes.
    file->FlushPages(false);
    ASSERT_EQ(FileBytes(*file).size(), 4u * 4096);
    const int32_t changes = file->GetChangeCount();

    // Emptying cuts the file back to the header and drops the cached pages. It resets the page
    // count, record count, roots and free lists, but keeps the descriptors, reserved slot 32 and
    // the change count, and it marks the header modified.
    file->EmptyFile();
    EXPECT_EQ(FileBytes(*file).size(), 4096u);
    EXPECT_EQ(file->PageCache().Count(1), 0);
    EXPECT_EQ(file->GetPageCount(), 0);
    EXPECT_EQ(file->GetRecordCount(), 0);
    EXPECT_EQ(file->GetRootPageNo(1), 0);
    EXPECT_EQ(file->GetFreePageHead(1), 1);  // empty list: the next page number
    EXPECT_EQ(file->GetIndexDesc(1).IndexName, "ByName");
    EXPECT_EQ(file->GetIndexDesc(kReservedSlot).RootPage, 5);
    EXPECT_EQ(file->GetChangeCount(), changes);
    EXPECT_TRUE(file->HeaderModified());
    // Nothing cached before is written over the new pages.
    EXPECT_FALSE(file->FlushPages(false));
}

// Descriptor layout, 120 bytes: name 0–30, key length 31, Descending 33, CaseInsensitive 34,
// Unique 35, Compression 36, KeyFieldCount 37, descending flags 38–53, 16 field numbers 54–85,
// RootPage 86, FreePageHead 90, Changed 94, and 25 reserved bytes 95–119.
TEST(IndexDescriptor, EncodesEveryFieldAtItsOffset) {
    TIndexDesc d = MakeDesc("Title", {3, -2, 7}, 0x0102, false, kCompressBoth);
    d.Descending = 1;
    d.CaseInsensitive = 1;
    d.FieldDescending[2] = 1;
    d.RootPage = 0x0A0B0C0D;
    d.FreePageHead = 77;
    d.Changed = 1;
    d.Reserved[0] = 9;
    d.Reserved[24] = 8;
    Bytes out(120);
    EncodeIndexDesc(d, out.data());
    Bytes expected(120, 0);
    PutText(expected, 0, "Title");
    Put16(expected, 31, 0x0102);
    expected[33] = 1;
    expected[34] = 1;
    expected[35] = 0;
    expected[36] = 3;
    expected[37] = 3;
    expected[38 + 2] = 1;
    Put16(expected, 54, 3);
    // The field number -2 is stored in two's complement as 0xFFFE.
    Put16(expected, 56, 0xFFFE);
    Put16(expected, 58, 7);
    Put32(expected, 86, 0x0A0B0C0D);
    Put32(expected, 90, 77);
    expected[94] = 1;
    expected[95] = 9;
    expected[119] = 8;
    EXPECT_EQ(out, expected);
    TIndexDesc back;
    ASSERT_TRUE(DecodeIndexDesc(out.data(), back));
    EXPECT_EQ(back, d);
    // A name length of 31 makes decoding fail, and back keeps its earlier value.
    out[0] = 31;
    EXPECT_FALSE(DecodeIndexDesc(out.data(), back));
    EXPECT_EQ(back, d);
    d.IndexName = std::string(31, 'x');
    // Encoding also refuses a 31-character name, so 30 is the longest name that round-trips.
    EXPECT_EQ(CodeOf([&] { EncodeIndexDesc(d, out.data()); }), KELPAR_INVALIDIDXDESC);
}

TEST(IndexDescriptor, NamesCompareTrimmedAndWithoutCase) {
    // Comparison trims surrounding whitespace and folds case, including bytes above 127 such as
    // 0xE9 against 0xC9.
    EXPECT_TRUE(SameIndexName(" ByName\t", "BYNAME"));
    EXPECT_TRUE(SameIndexName("\xE9t\xE9", "\xC9T\xC9"));
    EXPECT_FALSE(SameIndexName("ByName", "ByNames"));
    EXPECT_EQ(TrimIndexName("  a b  "), "a b");
    // Folding maps 0xFF to 0x9F but leaves 0xF7 as it is.
    EXPECT_EQ(FoldNameChar(0xFF), 0x9F);
    EXPECT_EQ(FoldNameChar(0xF7), 0xF7);
}

// --- Definitions, deletions and verification, on a new file in memory ---

class IndexHeaderOps : public testing::RegistryFixture {
protected:
    // Each case starts from a freshly created memory file with no table attached.
    void SetUp() override {
        RegistryFixture::SetUp();
        file_.FileName = dir_ / "t.IDX";
        file_.InMemory = true;
        file_.TableName = "books";
        file_.DatabaseName = "library";
        file_.CreateFile();
    }

    void Define(const std::string& name, std::vector<int16_t> fields = {kNameField}, uint16_t k = 12) {
        file_.DefineSecondaryIndex(MakeDesc(name, std::move(fields), k), kFields);
    }

    TIndexFile file_;
};

// Each case breaks several rules at once; the first check in order decides.
TEST_F(IndexHeaderOps, SecondaryDefinitionChecksInOrder) {
    struct Case {
        std::string what;
        int existing;  // secondary indexes defined first ("Idx1", ...; "ByName" last)
        TIndexDesc desc;
        uint16_t code;
    };
    // The field count is raised past the 16 field-number slots of a descriptor.
    TIndexDesc seventeen = MakeDesc("", {kMemoField}, 12);
    seventeen.KeyFieldCount = 17;
    // The cases are ordered by which check wins. Index limit comes first, then a missing name,
    // then a bad name (digit or space first, 31 characters), then a duplicate name compared
    // trimmed and caseless, then a BLOB key field, and last an invalid compression or key length.
    const Case cases[] = {
        {"31st index, nameless, BLOB", 30, MakeDesc("", {kMemoField}, 12), KELPAR_INDEXLIMIT},
        {"17 key fields, nameless", 1, seventeen, KELPAR_INDEXLIMIT},
        {"nameless, BLOB", 1, MakeDesc("", {kMemoField}, 12), KELPAR_INDEXNAMEREQUIRED},
        {"digit first, same name, BLOB", 1, MakeDesc("9ByName", {kMemoField}, 12), KELPAR_INVALIDINDEXNAME},
        {"space first", 1, MakeDesc(" ByName", {kNameField}, 12), KELPAR_INVALIDINDEXNAME},
        {"31 characters", 1, MakeDesc(std::string(31, 'n'), {kNameField}, 12), KELPAR_INVALIDINDEXNAME},
        {"same name in other case, BLOB", 1, MakeDesc("BYNAME  ", {kMemoField}, 12), KELPAR_INDEXEXISTS},
        {"BLOB key field", 1, MakeDesc("ByMemo", {kNameField, kMemoField}, 12), KELPAR_SEARCHCOLREQD},
        {"compression 4", 1, MakeDesc("Odd", {kNameField}, 12, true, 4), KELPAR_INVALIDIDXDESC},
        {"key length 527", 1, MakeDesc("Long", {kNameField}, 527), KELPAR_INVALIDIDXDESC},
        {"a sound index", 1, MakeDesc("_second", {kNameField}, 12), 0},
        {"byte 129 first", 1, MakeDesc("\x81x", {kNameField}, 12), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Recreating resets the index count, so each case starts over from the number of existing
        // indexes it names.
        file_.CreateFile();
        for (int i = 1; i < c.existing; ++i) Define("Idx" + std::to_string(i));
        if (c.existing > 0) Define("ByName");
        const auto caught = CaughtOf([&] { file_.DefineSecondaryIndex(c.desc, kFields); });
        EXPECT_EQ(caught.code, c.code);
        if (c.code != 0) {
            EXPECT_EQ(caught.database, "library");
            EXPECT_EQ(caught.table, "books");
            EXPECT_EQ(caught.index, c.desc.IndexName);
            // A refused definition leaves the index count as it was.
            EXPECT_EQ(file_.GetIndexCount(), c.existing);
        } else {
            EXPECT_EQ(file_.GetIndexCount(), c.existing + 1);
        }
    }
}

// A new definition in a slot keeps its free list, mark and reserved bytes, so
// pages freed by the index that had the slot before are used again.
TEST_F(IndexHeaderOps, SecondaryDefinitionKeepsTheSlotsFreeList) {
    Define("A");
    // Deleting with true moves the descriptor behind the last index instead of erasing it.
    file_.DeleteIndexDesc(1, true);
    EXPECT_EQ(file_.GetIndexCount(), 0);
    EXPECT_EQ(file_.GetIndexDesc(1).IndexName, "A");  // parked behind the last index
    // Slot fields not reachable through the public setters are changed in a decoded copy of the
    // header, which is encoded and adopted back.
    TIndexFileHeader h = file_.Header();
    h.Slots[1].FreePageHead = 6;
    h.Slots[1].RootPage = 4;
    h.Slots[1].Changed = 1;
    h.Slots[1].Reserved = {7, 8};
    Bytes image(4096);
    EncodeIndexHeader(h, image.data());
    file_.AdoptHeader(image.data());
    // A definition in the parked slot keeps that slot's free list 6, mark 1 and reserved bytes,
    // while the root goes back to 0.
    Define("B", {kCountField}, 5);
    const TIndexDesc b = file_.GetIndexDesc(1);
    EXPECT_EQ(b.IndexName, "B");
    EXPECT_EQ(b.KeyLength, 5);
    EXPECT_EQ(b.FreePageHead, 6);
    EXPECT_EQ(b.RootPage, 0);
    EXPECT_EQ(b.Changed, 1);
    EXPECT_EQ(b.Reserved[1], 8);

    // SetIndexDesc keeps the free list and the first reserved byte only.
    TIndexDesc other = MakeDesc("C", {kNameField}, 12);
    other.FreePageHead = 99;
    other.RootPage = 5;
    other.Changed = 1;
    other.Reserved = {1, 2, 3};
    // SetIndexDesc ignores the caller's free list, root, mark and reserved bytes. It keeps only
    // the slot's free list 6 and Reserved[0] 7, and zeroes the rest.
    file_.SetIndexDesc(1, other);
    const TIndexDesc c = file_.GetIndexDesc(1);
    EXPECT_EQ(c.IndexName, "C");
    EXPECT_EQ(c.FreePageHead, 6);
    EXPECT_EQ(c.RootPage, 0);
    EXPECT_EQ(c.Changed, 0);
    EXPECT_EQ(c.Reserved, (std::array<uint8_t, kIndexDescReservedSize>{7}));
}

TEST_F(IndexHeaderOps, PrimaryDefinition) {
    TIndexDesc seventeen = MakeDesc("", {kNameField}, 12);
    seventeen.KeyFieldCount = 17;
    // Before any primary index exists, too many fields and a BLOB field are refused with their own
    // codes.
    EXPECT_EQ(CodeOf([&] { file_.DefinePrimaryIndex(seventeen, kFields); }), KELPAR_INDEXLIMIT);
    EXPECT_EQ(CodeOf([&] { file_.DefinePrimaryIndex(MakeDesc("", {kMemoField}, 12), kFields); }),
              KELPAR_SEARCHCOLREQD);
    EXPECT_FALSE(file_.GetNoPrimaryIndex());
    // An empty field list sets NoPrimaryIndex, and a later real definition is still accepted.
    file_.DefinePrimaryIndex(MakeDesc("", {}, 0), kFields);
    EXPECT_TRUE(file_.GetNoPrimaryIndex());

    TIndexDesc d = MakeDesc("ignored", {kNameField, kCountField}, 17, false, kCompressDuplicates);
    file_.DefinePrimaryIndex(d, kFields);
    EXPECT_FALSE(file_.GetNoPrimaryIndex());
    const TIndexDesc p = file_.GetIndexDesc(0);
    // The primary index drops the given name and is always stored as unique.
    EXPECT_EQ(p.IndexName, "");
    EXPECT_EQ(p.Unique, 1);
    EXPECT_EQ(p.KeyLength, 17);
    EXPECT_EQ(p.KeyFieldCount, 2);
    EXPECT_EQ(p.Compression, kCompressDuplicates);
    // Once a primary index is defined, redefining it is refused before its field count is even
    // looked at.
    EXPECT_EQ(CodeOf([&] { file_.DefinePrimaryIndex(seventeen, kFields); }), KELPAR_PRIMARYKEYREDEFINE);
}

TEST_F(IndexHeaderOps, DeletingADescriptor) {
    Define("A");
    Define("B", {kCountField}, 5);
    Define("C", {kNameField, kCountField}, 17);
    const TIndexDesc deleted_index = file_.GetIndexDesc(kDeletedIndexSlot);
    file_.SetFreePageHead(1, 0);
    // The following slots move down one, and A is parked at slot 3. The deleted-records slot is
    // not touched.
    file_.DeleteIndexDesc(1, true);
    EXPECT_EQ(file_.GetIndexCount(), 2);
    EXPECT_EQ(file_.GetIndexDesc(1).IndexName, "B");
    EXPECT_EQ(file_.GetIndexDesc(2).IndexName, "C");
    EXPECT_EQ(file_.GetIndexDesc(3).IndexName, "A");
    EXPECT_EQ(file_.GetIndexDesc(kDeletedIndexSlot), deleted_index);
    // Slot 3 is past the index count of 2, so deleting it is refused.
    EXPECT_EQ(CodeOf([&] { file_.DeleteIndexDesc(3, true); }), KELPAR_INVALIDINDEXDELETE);
    // Deleting with false does not change the index count.
    file_.DeleteIndexDesc(2, false);  // kept in place
    EXPECT_EQ(file_.GetIndexCount(), 2);

    file_.DefinePrimaryIndex(MakeDesc("", {kNameField}, 12), kFields);
    TIndexFileHeader h = file_.Header();
    h.Slots[0].FreePageHead = 3;
    h.Slots[0].Reserved[0] = 4;
    h.Slots[0].Reserved[1] = 5;
    Bytes image(4096);
    EncodeIndexHeader(h, image.data());
    file_.AdoptHeader(image.data());
    // Deleting the primary clears slot 0 except its free list and Reserved[0], so Reserved[1] is
    // dropped, and it sets NoPrimaryIndex.
    file_.DeleteIndexDesc(0, true);
    EXPECT_TRUE(file_.GetNoPrimaryIndex());
    TIndexDesc cleared;
    cleared.FreePageHead = 3;
    cleared.Reserved[0] = 4;
    EXPECT_EQ(file_.GetIndexDesc(0), cleared);
    // Slots run from 0 to 32, so 33 is refused.
    EXPECT_EQ(CodeOf([&] { file_.GetIndexDesc(33); }), KELPAR_INVALIDIDXDESC);
}

TEST_F(IndexHeaderOps, UpdateRewritesOnlyNameAndFields) {
    Define("A");
    TIndexDesc d = file_.GetIndexDesc(1);
    d.IndexName = "Renamed";
    d.KeyFields[0] = kCountField;
    d.KeyLength = 99;
    d.Unique = 0;
    // Only the name and the key fields are taken from d. KeyLength stays 12 and Unique stays 1.
    file_.UpdateIndexDesc(1, d);
    const TIndexDesc now = file_.GetIndexDesc(1);
    EXPECT_EQ(now.IndexName, "Renamed");
    EXPECT_EQ(now.KeyFields[0], kCountField);
    EXPECT_EQ(now.KeyLength, 12);
    EXPECT_EQ(now.Unique, 1);
}

TEST_F(IndexHeaderOps, VerificationOfTheFirstOpen) {
    // Field 4 adds a 300-character string. Judging by the cases below, it adds 301 bytes to a key.
    std::vector<TKeyFieldInfo> fields = kFields;
    fields.push_back({4, kFieldTypeString, 300});
    struct Case {
        std::string what;
        std::function<void(TIndexFileHeader&)> change;
        uint16_t code;
    };
    // Checks the index at version 5 only. Roots and free heads must lie on pages below NextPageNo,
    // names must be nonempty, unique, and not start with a digit, and key lengths must equal their
    // fields' own sum.
    const Case cases[] = {
        {"sound", [](TIndexFileHeader&) {}, 0},
        {"version 4", [](TIndexFileHeader& h) { h.Version = 4; }, KELPAR_OLDVERSION},
        {"no pages but a root", [](TIndexFileHeader& h) { h.Slots[1].RootPage = 3; }, KELPAR_HEADERCORRUPT},
        {"no pages but a free list", [](TIndexFileHeader& h) { h.Slots[0].FreePageHead = 1; }, KELPAR_HEADERCORRUPT},
        {"root on the last page", [](TIndexFileHeader& h) { h.NextPageNo = 5; h.Slots[2].RootPage = 4; }, 0},
        {"root past the last page", [](TIndexFileHeader& h) { h.NextPageNo = 5; h.Slots[2].RootPage = 5; }, KELPAR_HEADERCORRUPT},
        {"negative free head", [](TIndexFileHeader& h) { h.NextPageNo = 5; h.Slots[2].FreePageHead = -1; }, KELPAR_HEADERCORRUPT},
        // The file holds no page: up to 16 MiB (4096 pages) that a crash
        // left unwritten may be counted, no more.
        {"pages a crash may leave unwritten", [](TIndexFileHeader& h) { h.NextPageNo = 4097; }, 0},
        {"pages far beyond the file", [](TIndexFileHeader& h) { h.NextPageNo = 4098; }, KELPAR_HEADERCORRUPT},
        {"pages 3.6 GB beyond the file", [](TIndexFileHeader& h) { h.NextPageNo = 900'000; }, KELPAR_HEADERCORRUPT},
        {"empty secondary name", [](TIndexFileHeader& h) { h.Slots[1].IndexName = "  "; }, KELPAR_HEADERCORRUPT},
        {"digit first", [](TIndexFileHeader& h) { h.Slots[1].IndexName = "1st"; }, KELPAR_HEADERCORRUPT},
        {"y diaeresis first, upper-cased", [](TIndexFileHeader& h) { h.Slots[1].IndexName = " \xFFx"; }, 0},
        {"same names", [](TIndexFileHeader& h) { h.Slots[2].IndexName = " byname"; }, KELPAR_HEADERCORRUPT},
        {"named primary", [](TIndexFileHeader& h) { h.Slots[0].IndexName = "P"; }, KELPAR_HEADERCORRUPT},
        {"primary not unique", [](TIndexFileHeader& h) { h.Slots[0].Unique = 0; }, KELPAR_HEADERCORRUPT},
        {"17 key fields", [](TIndexFileHeader& h) { h.Slots[2].KeyFieldCount = 17; }, KELPAR_HEADERCORRUPT},
        {"unknown field", [](TIndexFileHeader& h) { h.Slots[2].KeyFields[1] = 9; }, KELPAR_HEADERCORRUPT},
        {"BLOB field", [](TIndexFileHeader& h) { h.Slots[1].KeyFields[0] = kMemoField; }, KELPAR_HEADERCORRUPT},
        {"key of 301 + 12 bytes", [](TIndexFileHeader& h) {
             h.Slots[1].KeyFields[1] = 4;
             h.Slots[1].KeyLength = static_cast<uint16_t>(h.Slots[1].KeyLength + 301);
         }, 0},
        // Pages are laid out by the stored key length: it must be the fields' own.
        {"key length one more than the fields'", [](TIndexFileHeader& h) { ++h.Slots[1].KeyLength; }, KELPAR_HEADERCORRUPT},
        {"key length one less than the fields'", [](TIndexFileHeader& h) { --h.Slots[2].KeyLength; }, KELPAR_HEADERCORRUPT},
        {"internal index key length", [](TIndexFileHeader& h) { h.Slots[31].KeyLength = 6; }, KELPAR_HEADERCORRUPT},
        {"key of 602 bytes", [](TIndexFileHeader& h) { h.Slots[1].KeyFields = {4, 4}; }, KELPAR_HEADERCORRUPT},
        {"secondary without fields", [](TIndexFileHeader& h) { h.Slots[1].KeyFields = {}; }, KELPAR_HEADERCORRUPT},
        {"primary without fields", [](TIndexFileHeader& h) { h.Slots[0].KeyFields = {}; }, KELPAR_HEADERCORRUPT},
        {"no primary index, unknown field", [](TIndexFileHeader& h) {
             h.NoPrimaryIndex = 1;
             h.Slots[0].Unique = 0;
             h.Slots[0].KeyFields = {9, kMemoField};
         }, 0},
        {"slot 31 is not looked at", [](TIndexFileHeader& h) { h.Slots[31].KeyFields = {kMemoField}; h.Slots[31].RootPage = 99; }, 0},
        {"slots past the count are not looked at", [](TIndexFileHeader& h) { h.Slots[3].IndexName = "1"; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file_.CreateFile();
        // Every case starts from the same sound header: a 12-byte primary, ByName, and ByBoth with
        // key length 17. It changes one thing, adopts the image, and verifies against the extended
        // field list.
        file_.DefinePrimaryIndex(MakeDesc("", {kNameField}, 12), fields);
        Define("ByName");
        Define("ByBoth", {kNameField, kCountField}, 17);
        TIndexFileHeader h = file_.Header();
        c.change(h);
        Bytes image(4096);
        EncodeIndexHeader(h, image.data());
        file_.AdoptHeader(image.data());
        EXPECT_EQ(CodeOf([&] { file_.VerifyHeader(fields); }), c.code);
    }
}

}  // namespace
}  // namespace kelpar

namespace kelpar {
namespace {

// The index file's exclusive region and shared bytes exclude a second handle
// of the same file in this process.
TEST(IndexFileLocks, ExclusiveRegionExcludesSharedReaders) {
    // The lock retries wait on this fake clock rather than in real time.
    os::ManualServices services;  // the retries sleep on a fake clock
    os::ScopedServices scoped(services);
    // The file list is set up before either handle exists and finalized only after the inner scope
    // has destroyed both.
    InitializeFileList();
    {
        TIndexFile a, b;
        a.FileName = "LOCKS.IDX";
        a.InMemory = true;
        a.CreateFile();
        // The header is written so that the reopen can read 4096 bytes; a short file is a read
        // error.
        a.WriteHeader(true, false);
        // Reopening ends the exclusive hold of creation, so the second handle can open the same
        // file.
        a.Close();
        a.Open();
        b.FileName = "LOCKS.IDX";
        b.InMemory = true;
        b.Open();
        // While a holds the exclusive region, b's shared lock fails. Once a releases it, b's
        // shared lock succeeds, and that shared lock in turn blocks a's exclusive lock.
        ASSERT_TRUE(a.LockExclusive());
        uint16_t id = 0;
        EXPECT_FALSE(b.LockShared(id));
        EXPECT_TRUE(a.UnlockExclusive());
        EXPECT_TRUE(b.LockShared(id));
        EXPECT_FALSE(a.LockExclusive());
        EXPECT_TRUE(b.UnlockShared(id));
    }
    FinalizeFileList();
}

}  // namespace
}  // namespace kelpar
