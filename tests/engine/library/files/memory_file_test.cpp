#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/library/files/file_objects.h"

namespace kelpar {
namespace {

class MemoryFile : public ::testing::Test {
protected:
    void SetUp() override { handle_ = file_.CreateFile(); }

    int64_t WriteAt(int64_t position, const std::string& text) {
        file_.Seek(handle_, kSeekFromStart, position);
        return file_.Write(handle_, text.data(), static_cast<int64_t>(text.size()));
    }
    std::string ReadAt(int64_t position, int64_t count) {
        std::string text(static_cast<size_t>(count), '?');
        file_.Seek(handle_, kSeekFromStart, position);
        const int64_t n = file_.Read(handle_, text.data(), count);
        text.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return text;
    }

    TMemoryFile file_{"m.dat"};
    int32_t handle_ = 0;
};

TEST_F(MemoryFile, GrowsInStepsOf4096AndNeverShrinksUntilCutToZero) {
    struct Step {
        int64_t position;  // a zero-length write when text is empty
        const char* text;
        int64_t size, capacity;
    };
    const Step steps[] = {
        {0, "a", 1, 4096},    {4095, "b", 4096, 4096}, {4096, "c", 4097, 8192},
        {5000, "", 5000, 8192}, {10, "", 10, 8192},      {20000, "", 20000, 20480},
        {0, "", 0, 0},          {5000, "0123456789", 5010, 8192},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.position);
        const std::string text = s.text;
        EXPECT_EQ(WriteAt(s.position, text), static_cast<int64_t>(text.size()));
        EXPECT_EQ(file_.FileSize, s.size);
        EXPECT_EQ(file_.Capacity, s.capacity);
    }
    EXPECT_EQ(ReadAt(0, 5000), std::string(5000, '\0'));
}

TEST_F(MemoryFile, BytesPastTheSizeStayZeroAfterEveryCut) {
    WriteAt(0, std::string(4096, 'x'));
    WriteAt(100, "");
    for (int64_t i = 100; i < file_.Capacity; ++i) ASSERT_EQ(file_.Buffer[i], 0) << i;
    WriteAt(4000, "");
    EXPECT_EQ(ReadAt(0, 4000), std::string(100, 'x') + std::string(3900, '\0'));
}

TEST_F(MemoryFile, ReadsAreCutAtTheEnd) {
    WriteAt(0, std::string(120, 'r'));
    EXPECT_EQ(ReadAt(90, 100).size(), 30u);
    EXPECT_EQ(file_.Seek(handle_, kSeekFromCurrent, 0), 120);
    EXPECT_EQ(ReadAt(120, 10).size(), 0u);
    EXPECT_EQ(ReadAt(500, 10).size(), 0u);
}

TEST_F(MemoryFile, UnknownHandlesReadAndWriteNothing) {
    char c = 0;
    EXPECT_EQ(file_.Write(99, "x", 1), 0);
    EXPECT_EQ(file_.Read(99, &c, 1), 0);
    EXPECT_EQ(file_.Seek(99, kSeekFromStart, 5), 0);
    EXPECT_EQ(file_.FindHandle(99), -1);
    EXPECT_EQ(file_.FileSize, 0);
}

TEST_F(MemoryFile, RefusesToGrowPastItsLimit) {
    EXPECT_EQ(WriteAt(kMaxMemoryFileSize, "x"), -1);
    EXPECT_EQ(WriteAt(kMaxMemoryFileSize + 1, ""), -1);
    EXPECT_EQ(file_.FileSize, 0);
    EXPECT_EQ(file_.Capacity, 0);
    file_.Seek(handle_, kSeekFromStart, INT64_MAX);
    EXPECT_EQ(file_.Write(handle_, "x", 1), -1);  // no overflow of position + count
}

TEST_F(MemoryFile, CreateEmptiesTheFile) {
    WriteAt(0, "abc");
    file_.CloseHandle(handle_);
    handle_ = file_.CreateFile();
    EXPECT_EQ(handle_, 1);
    EXPECT_EQ(file_.FileSize, 0);
    EXPECT_EQ(file_.Buffer, nullptr);
    WriteAt(5, "z");
    EXPECT_EQ(ReadAt(0, 6), std::string(5, '\0') + "z");
}

TEST_F(MemoryFile, OverlappingRangeLocksAreRefused) {
    EXPECT_TRUE(file_.LockRange(10, 10));
    EXPECT_FALSE(file_.LockRange(15, 10));
    EXPECT_FALSE(file_.LockRange(5, 10));
    EXPECT_TRUE(file_.LockRange(20, 10));
    EXPECT_FALSE(file_.UnlockRange(10, 5));
    EXPECT_TRUE(file_.UnlockRange(10, 10));
    EXPECT_TRUE(file_.LockRange(15, 5));
    EXPECT_FALSE(file_.LockRange(30, 0));
}

}  // namespace
}  // namespace kelpar
