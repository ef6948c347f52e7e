// BLOB access on record buffers: reads at and beyond the end, checked
// offsets, the open limit, posting (overwrite, truncation, deletion) with the
// whole-file check, and the rule that posting one record touches only the
// BLOBs open on that record's buffer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "editing_fixture.h"
#include "engine/files/blob/blob_block.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

class BlobAccessTest : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        MakeStock("stock", true);
        c_ = &Open();
    }
    // A record with a note of the text, appended; the cursor stands on it.
    void AppendWithNote(const std::string& code, const std::string& note) {
        std::vector<uint8_t> image = Image(*c_, {code, "n", 1});
        ASSERT_EQ(c_->OpenBlob(kNotesField, image.data(), 2, false, true), 0);
        ASSERT_EQ(c_->PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                              static_cast<int32_t>(note.size()), false),
                  0);
        c_->AppendRecord(image.data(), true);
    }
    // The note of the current record (the BLOB opened and freed again).
    std::string Note() {
        std::vector<uint8_t> image(c_->RecordSize());
        EXPECT_EQ(c_->GetCurRecord(image.data(), false), 0);
        EXPECT_EQ(c_->OpenBlob(kNotesField, image.data(), 1, false, true), 0);
        int32_t size = 0;
        EXPECT_EQ(c_->GetBlobSize(kNotesField, image.data(), false, size), 0);
        std::string text(static_cast<size_t>(size), '\0');
        int32_t read = 0;
        EXPECT_EQ(c_->GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(text.data()), size, read,
                              false),
                  0);
        EXPECT_EQ(c_->FreeBlob(kNotesField, image.data(), false, true), 0);
        return text;
    }
    std::vector<uint8_t> Current() {
        std::vector<uint8_t> image(c_->RecordSize());
        EXPECT_EQ(c_->GetCurRecord(image.data(), false), 0);
        return image;
    }
    TDataCursor* c_ = nullptr;
};

TEST_F(BlobAccessTest, ReadsAtTheEndAndCheckedOffsets) {
    const std::string text(1000, 'q');
    AppendWithNote("A", text);
    EXPECT_EQ(Note(), text);
    std::vector<uint8_t> image = Current();
    ASSERT_EQ(c_->OpenBlob(kNotesField, image.data(), 1, false, true), 0);
    uint8_t buffer[16] = {};
    int32_t read = -1;
    struct Case {
        int32_t offset;
        int32_t count;
        uint16_t code;
        int32_t read;
    };
    for (const Case& k : {Case{999, 10, KELPAR_ENDOFBLOB, 1}, Case{1000, 10, KELPAR_ENDOFBLOB, 0},
                          Case{5000, 10, KELPAR_ENDOFBLOB, 0}, Case{990, 10, 0, 10},
                          Case{-1, 10, KELPAR_INVALIDBLOBOFFSET, 0}, Case{0, -5, KELPAR_INVALIDBLOBOFFSET, 0},
                          Case{INT32_MAX, 16, KELPAR_ENDOFBLOB, 0}}) {
        EXPECT_EQ(c_->GetBlob(kNotesField, image.data(), k.offset, buffer, k.count, read, false), k.code)
            << k.offset << "+" << k.count;
        EXPECT_EQ(read, k.read) << k.offset << "+" << k.count;
    }
    // A write whose end passes 2^31 - 1, or a negative one, changes nothing.
    EXPECT_EQ(c_->PutBlob(kNotesField, image.data(), INT32_MAX - 4, buffer, 16, false), KELPAR_INVALIDBLOBOFFSET);
    EXPECT_EQ(c_->PutBlob(kNotesField, image.data(), -3, buffer, 2, false), KELPAR_INVALIDBLOBOFFSET);
    EXPECT_EQ(c_->TruncateBlob(kNotesField, image.data(), -1, false), KELPAR_INVALIDBLOBOFFSET);
    int32_t size = 0;
    EXPECT_EQ(c_->GetBlobSize(kNotesField, image.data(), false, size), 0);
    EXPECT_EQ(size, 1000);
    // Not a BLOB field; a buffer whose field was never opened.
    EXPECT_EQ(c_->GetBlobSize(kNameField, image.data(), false, size), KELPAR_NOTABLOB);
    std::vector<uint8_t> other = Current();
    EXPECT_EQ(c_->GetBlobSize(kNotesField, other.data(), false, size), KELPAR_INVALIDBLOBHANDLE);
    EXPECT_EQ(size, 0);
    // Opening twice keeps one open BLOB.
    const int open = c_->OpenBlobCount();
    EXPECT_EQ(c_->OpenBlob(kNotesField, image.data(), 1, false, true), 0);
    EXPECT_EQ(c_->OpenBlobCount(), open);
}

// A write far out (the value would take 2 GB) that the process cannot hold
// is an engine error, and the value stays as it was. The address space is
// bounded in a child process; the sanitizers reserve more than any bound.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(BlobAccessTest, AValueLargerThanMemoryIsAnEngineError) {
    const std::string text(1000, 'q');
    AppendWithNote("A", text);
    std::vector<uint8_t> image = Current();
    ASSERT_EQ(c_->OpenBlob(kNotesField, image.data(), 1, false, true), 0);
    EXPECT_EQ(RunInChild([&] {
                  struct rlimit limit {};
                  std::ifstream status("/proc/self/status");
                  long vm_kib = -1;
                  for (std::string line; std::getline(status, line);) {
                      if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stol(line.substr(7));
                  }
                  if (vm_kib <= 0) return 1;
                  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_kib + 512 * 1024) * 1024;
                  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
                  const uint8_t bytes[10] = {};
                  const uint16_t code = CodeOf([&] { c_->PutBlob(kNotesField, image.data(), 2'000'000'000, bytes, 10, false); });
                  if (code != KELPAR_OSENOMEM) return 3;
                  int32_t size = 0;
                  return c_->GetBlobSize(kNotesField, image.data(), false, size) == 0 && size == 1000 ? 0 : 4;
              }),
              0);
}
#endif

TEST_F(BlobAccessTest, TheSixtyFifthOpenBlobIsRefused) {
    AppendWithNote("A", "text");
    std::vector<std::vector<uint8_t>> buffers(kMaxOpenBlobs + 1, Current());
    for (int i = 0; i < kMaxOpenBlobs; ++i) {
        ASSERT_EQ(c_->OpenBlob(kNotesField, buffers[static_cast<size_t>(i)].data(), 1, false, false), 0) << i;
    }
    EXPECT_EQ(c_->OpenBlob(kNotesField, buffers.back().data(), 1, false, false), KELPAR_OPENBLOBLIMIT);
    // Auto-free ones only: these stay; all of them: the list is empty.
    c_->FreeAllBlobs(false);
    EXPECT_EQ(c_->OpenBlobCount(), kMaxOpenBlobs);
    c_->FreeAllBlobs(true);
    EXPECT_EQ(c_->OpenBlobCount(), 0);
    // A buffer naming a BLOB that was freed reaches nothing.
    EXPECT_EQ(c_->OpenBlob(kNotesField, buffers[0].data(), 1, false, false), KELPAR_INVALIDBLOBOFFSET);
}

TEST_F(BlobAccessTest, PostingOverwritesTruncatesAndFreesChains) {
    const std::string text(1500, 'a');
    AppendWithNote("A", text);
    AppendWithNote("B", "other");
    ASSERT_TRUE(TableFilesSound(*c_->Table()));
    c_->SelectIndex(0);
    c_->SetToBegin();
    ASSERT_EQ(c_->GetNextRecord(nullptr), 0);
    // Bytes overwritten inside the value.
    std::vector<uint8_t> image = Current();
    ASSERT_EQ(c_->GetCurRecord(image.data(), true), 0);
    ASSERT_EQ(c_->OpenBlob(kNotesField, image.data(), 2, false, true), 0);
    ASSERT_EQ(c_->PutBlob(kNotesField, image.data(), 600, reinterpret_cast<const uint8_t*>("XYZ"), 3, false), 0);
    c_->ModifyRecord(image.data(), true, true);
    std::string expected = text;
    expected.replace(600, 3, "XYZ");
    EXPECT_EQ(Note(), expected);
    EXPECT_TRUE(TableFilesSound(*c_->Table()));
    // A change freed before posting is lost.
    image = Current();
    ASSERT_EQ(c_->OpenBlob(kNotesField, image.data(), 2, false, false), 0);
    ASSERT_EQ(c_->TruncateBlob(kNotesField, image.data(), 10, false), 0);
    ASSERT_EQ(c_->FreeBlob(kNotesField, image.data(), false, false), 0);
    EXPECT_EQ(image, Current());
    // Truncation to 0 frees the whole chain and leaves the field NULL.
    const int32_t blocks = c_->GetLastBlobBlock();
    ASSERT_EQ(c_->GetCurRecord(image.data(), true), 0);
    ASSERT_EQ(c_->OpenBlob(kNotesField, image.data(), 2, false, true), 0);
    ASSERT_EQ(c_->TruncateBlob(kNotesField, image.data(), 0, false), 0);
    c_->ModifyRecord(image.data(), true, true);
    bool blank = false;
    c_->GetField(kNotesField, c_->GetRecordImage(), nullptr, blank);
    EXPECT_TRUE(blank);
    EXPECT_EQ(c_->GetLastBlobBlock(), blocks);  // freed blocks go to the free list
    EXPECT_TRUE(TableFilesSound(*c_->Table()));
    // A second value reuses the freed blocks instead of growing the file.
    AppendWithNote("C", std::string(1400, 'c'));
    EXPECT_EQ(c_->GetLastBlobBlock(), blocks);
    // Deleting a record frees its chain.
    c_->SelectIndex(0);
    c_->SetToEnd();
    ASSERT_EQ(c_->GetPriorRecord(nullptr), 0);
    image = Current();
    c_->DeleteRecord(image.data(), true);
    EXPECT_TRUE(TableFilesSound(*c_->Table()));
    c_->CloseCursor(true);
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
}

// A modified BLOB open on another record buffer is neither stamped nor
// saved nor written into the record being posted.
TEST_F(BlobAccessTest, PostingTouchesOnlyTheBlobsOfItsRecord) {
    AppendWithNote("A", "first");
    AppendWithNote("B", "second");
    c_->SelectIndex(0);
    c_->SetToBegin();
    ASSERT_EQ(c_->GetNextRecord(nullptr), 0);
    std::vector<uint8_t> a = Current();
    ASSERT_EQ(c_->OpenBlob(kNotesField, a.data(), 2, false, false), 0);
    ASSERT_EQ(c_->PutBlob(kNotesField, a.data(), 0, reinterpret_cast<const uint8_t*>("CHANGED"), 7, false), 0);
    ASSERT_EQ(c_->GetNextRecord(nullptr), 0);
    std::vector<uint8_t> b = Current();
    ASSERT_EQ(c_->GetCurRecord(b.data(), true), 0);
    Put(*c_, b, {"B", "renamed", 1});
    c_->ModifyRecord(b.data(), true, false);
    EXPECT_EQ(Note(), "second");
    EXPECT_TRUE(TableFilesSound(*c_->Table()));
    // A's buffer still holds its open, modified value.
    int32_t size = 0;
    EXPECT_EQ(c_->GetBlobSize(kNotesField, a.data(), false, size), 0);
    EXPECT_EQ(size, 7);
    c_->SetToBegin();
    ASSERT_EQ(c_->GetNextRecord(nullptr), 0);
    EXPECT_EQ(Note(), "first");
}

// A copy for a new record carries the BLOB's value in a BLOB of its own.
TEST_F(BlobAccessTest, CloneCopiesTheValueIntoANewChain) {
    AppendWithNote("A", std::string(700, 'z'));
    std::vector<uint8_t> copy(c_->RecordSize());
    ASSERT_EQ(c_->CloneCurRecord(copy.data()), 0);
    Put(*c_, copy, {"A2", "n", 1});
    c_->AppendRecord(copy.data(), true);
    EXPECT_EQ(Note(), std::string(700, 'z'));
    EXPECT_EQ(c_->OpenBlobCount(), 0);
    EXPECT_TRUE(TableFilesSound(*c_->Table()));
}

// A buffer copied from another record (its BLOB reference, or its BLOB open
// on that record's buffer) gets a chain of its own: the two records never
// share one, and a value replaced by NULL gives its chain back.
TEST_F(BlobAccessTest, RecordsNeverShareAChain) {
    AppendWithNote("A", std::string(900, 'a'));
    std::vector<uint8_t> copy = Current();
    Put(*c_, copy, {"B", "n", 1});
    c_->AppendRecord(copy.data(), true);
    std::vector<uint8_t> opened = Current();
    ASSERT_EQ(c_->OpenBlob(kNotesField, opened.data(), 2, false, true), 0);
    Put(*c_, opened, {"C", "n", 1});
    c_->AppendRecord(opened.data(), true);
    EXPECT_TRUE(TableFilesSound(*c_->Table()));
    EXPECT_EQ(Note(), std::string(900, 'a'));
    // A's note set to NULL: its chain goes to the free list.
    c_->SelectIndex(0);
    c_->SetToBegin();
    ASSERT_EQ(c_->GetNextRecord(nullptr), 0);
    std::vector<uint8_t> a = Current();
    ASSERT_EQ(c_->GetCurRecord(a.data(), true), 0);
    c_->PutField(kNotesField, a.data(), nullptr);
    c_->ModifyRecord(a.data(), true, true);
    EXPECT_TRUE(TableFilesSound(*c_->Table()));
    ASSERT_EQ(c_->GetNextRecord(nullptr), 0);
    EXPECT_EQ(Note(), std::string(900, 'a'));
}

// The BLOB cannot be saved (the free list it takes its fresh blocks from
// loops on itself): the modify fails after its key changes and puts every
// key back.
TEST_F(BlobAccessTest, AFailedBlobSaveTakesTheKeyChangesBack) {
    AppendWithNote("A", std::string(600, 'a'));
    std::vector<uint8_t> image = Current();
    ASSERT_EQ(c_->GetCurRecord(image.data(), true), 0);
    ASSERT_EQ(c_->OpenBlob(kNotesField, image.data(), 2, false, true), 0);
    ASSERT_EQ(c_->PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>("b"), 1, false), 0);
    Put(*c_, image, {"Z", "other", 5});
    const int32_t first = LoadLE<int32_t>(c_->GetRecordImage() + c_->GetFieldDesc(kNotesField).Offset + 1);
    TBlock* block = nullptr;
    ASSERT_TRUE(c_->Table()->GetBlobBlock(nullptr, first, false, 1, block));
    block->SetNext(first);
    c_->Table()->ReleaseBlobBlock(block);
    c_->Table()->BlobFile().SetFreeBlockHead(first);
    EXPECT_EQ(CodeOf([&] { c_->ModifyRecord(image.data(), true, true); }), KELPAR_MEMOCORRUPT);
    std::vector<std::string> index_problems;
    for (const std::string& p : CheckTableFiles(*c_->Table())) {
        if (p.rfind("index", 0) == 0) index_problems.push_back(p);
    }
    EXPECT_EQ(index_problems, std::vector<std::string>{});
    EXPECT_FALSE(c_->Table()->WriteLocked());
    EXPECT_EQ(Row(*c_, c_->GetRecordImage()), (StockRow{"A", "n", 1}));
    c_->WriteUnlockRecord(0);
}

// The copied BLOB cannot be read (its chain now carries another BlobId):
// the append fails after its keys and its slot were taken and gives both
// back; only the damage done on purpose is left.
TEST_F(BlobAccessTest, AFailedBlobCopyGivesTheAppendsKeysAndSlotBack) {
    AppendWithNote("A", std::string(600, 'a'));
    std::vector<uint8_t> copy = Current();
    const int32_t first = LoadLE<int32_t>(copy.data() + c_->GetFieldDesc(kNotesField).Offset + 1);
    TBlock* block = nullptr;
    ASSERT_TRUE(c_->Table()->GetBlobBlock(nullptr, first, false, 1, block));
    block->SetBlobId(block->BlobId() + 1000);
    block->SetModified();
    c_->Table()->ReleaseBlobBlock(block);
    Put(*c_, copy, {"B", "n", 1});
    EXPECT_EQ(CodeOf([&] { c_->AppendRecord(copy.data(), true); }), KELPAR_KEYORRECDELETED);
    std::vector<std::string> problems;
    for (const std::string& p : CheckTableFiles(*c_->Table())) {
        // The damaged chain's own blocks are reported, nothing else.
        if (p.find("carries BlobId") == std::string::npos && p.find("on no chain") == std::string::npos) {
            problems.push_back(p);
        }
    }
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(c_->Table()->GetRecordCount(), 1);
    EXPECT_FALSE(c_->Table()->WriteLocked());
    // The slot taken is the next append's.
    AppendWithNote("C", "c");
    EXPECT_EQ(c_->PhysicalRecordNo(), 2);
}

}  // namespace
}  // namespace kelpar::testing
