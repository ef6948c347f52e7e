// Taking writes back: overlapping and repeated writes, a cut, appends and a
// write cut short are all put back to the bytes and length the file had
// when the undo started (or was last told to forget).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "engine/library/base/errors.h"
#include "engine/library/files/write_undo.h"
#include "platform/fault_injection.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

using testing::MakeHandler;
using testing::ReadAll;
using testing::WriteAll;

class WriteUndoTest : public testing::RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        file_ = MakeHandler(dir_ / "f.dat", false);
        file_->CreateFile();
        WriteAll(*file_, original_);
        file_->Undo = &undo_;
    }
    void TearDown() override {
        file_->Undo = nullptr;
        file_->Close();
        RegistryFixture::TearDown();
    }
    void WriteAt(int64_t position, const std::string& text) {
        file_->Seek(0, position);
        file_->Write(text.data(), static_cast<int32_t>(text.size()));
    }
    const std::string original_ = "0123456789abcdefghij";
    std::unique_ptr<TFileHandler> file_;
    TWriteUndo undo_;
};

TEST_F(WriteUndoTest, PutsBackBytesAndLength) {
    WriteAt(4, "XXXX");
    WriteAt(2, "YYYYYYYY");     // over the kept range and around it
    WriteAt(18, "ZZZZZZZZ");    // across the old end
    WriteAt(40, "W");           // far beyond it
    file_->Seek(0, 10);
    file_->Write(nullptr, 0);   // a cut
    EXPECT_FALSE(undo_.Empty());
    EXPECT_TRUE(undo_.Restore());
    EXPECT_TRUE(undo_.Empty());
    EXPECT_EQ(ReadAll(*file_), original_);
    // Forgotten: the state written now is the one a later undo goes back to.
    WriteAt(0, "Q");
    undo_.Forget();
    WriteAt(1, "R");
    EXPECT_TRUE(undo_.Restore());
    EXPECT_EQ(ReadAll(*file_), "Q" + original_.substr(1));
}

// A write cut short by the disk is put back like the others, and the
// bytes kept before the first write are the ones restored.
TEST_F(WriteUndoTest, TakesBackAWriteCutShort) {
    WriteAt(5, "abc");
    {
        os::fault::TScopedFault fault({os::fault::Call::Write, 2, EIO, true});
        WriteAt(5, "def");
        EXPECT_THROW(WriteAt(0, "0000000000"), EKELPAREngineError);
        EXPECT_TRUE(fault.Fired());
    }
    EXPECT_EQ(ReadAll(*file_), "00000def89abcdefghij");  // half of the last write got through
    EXPECT_TRUE(undo_.Restore());
    EXPECT_EQ(ReadAll(*file_), original_);
}

// A write that failed went over the old bytes where it moved any of them
// (the file no longer holds what was kept of its range), not where it moved
// none or only past the old end; the kept bytes are handed out as the file
// held them, across ranges kept one by one.
TEST_F(WriteUndoTest, AFailedWriteOverwroteWhereItMovedBytes) {
    {
        os::fault::TScopedFault fault({os::fault::Call::Write, 1, EIO});
        EXPECT_THROW(WriteAt(4, "XXXX"), EKELPAREngineError);
    }
    {
        os::fault::TScopedFault fault({os::fault::Call::Write, 1, EIO, true});
        EXPECT_THROW(WriteAt(24, "WWWW"), EKELPAREngineError);
    }
    EXPECT_FALSE(undo_.Overwrote(*file_)) << "no old byte moved";
    {
        os::fault::TScopedFault fault({os::fault::Call::Write, 1, EIO, true});
        EXPECT_THROW(WriteAt(8, "YYYY"), EKELPAREngineError);
    }
    EXPECT_TRUE(undo_.Overwrote(*file_)) << "half of a write moved";
    std::string kept(8, ' ');
    EXPECT_TRUE(undo_.KeptBytes(*file_, 4, 8, reinterpret_cast<uint8_t*>(kept.data())));
    EXPECT_EQ(kept, "456789ab");
    EXPECT_FALSE(undo_.KeptBytes(*file_, 2, 4, reinterpret_cast<uint8_t*>(kept.data()))) << "not kept";
    EXPECT_TRUE(undo_.Restore());
    EXPECT_EQ(ReadAll(*file_), original_);
}

// A disk that fails every write from some point on, while its size can
// still be changed: the old bytes cannot go back, so no file is cut either
// (what the failed writes left, also past the old end, stays for the
// repair that a cut write calls for).
TEST_F(WriteUndoTest, CutsNothingWhenTheOldBytesCannotGoBack) {
    WriteAt(4, "XXXX");
    WriteAt(18, "ZZZZZZZZ");
    os::fault::TScopedFault fault({os::fault::Call::Write, 1, ENOSPC, false, true});
    EXPECT_FALSE(undo_.Restore());
    EXPECT_TRUE(fault.Fired());
    EXPECT_TRUE(undo_.Empty());
    EXPECT_EQ(ReadAll(*file_), "0123XXXX89abcdefghZZZZZZZZ");
}

}  // namespace
}  // namespace kelpar
