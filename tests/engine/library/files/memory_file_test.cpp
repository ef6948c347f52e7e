#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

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

// A file object that records what it asks of the system, which refuses the
// offsets it is told to.
class SystemCallsFile : public TMemoryFile {
public:
    SystemCallsFile() : TMemoryFile("s.dat") {}
    struct Call {
        bool lock;
        int64_t offset, length;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    std::set<int64_t> refused;

protected:
    bool SystemLock(int64_t offset, int64_t length) override {
        calls.push_back({true, offset, length});
        return refused.count(offset) == 0;
    }
    bool SystemUnlock(int64_t offset, int64_t length) override {
        calls.push_back({false, offset, length});
        return refused.count(offset) == 0;
    }
};

std::vector<int64_t> Starts(const TAbstractFile& file) {
    std::vector<int64_t> starts;
    for (const os::RangeLock& r : file.Locks.Ranges()) starts.push_back(r.Start);
    return starts;
}

// Many unlocks go to the system in spans that cross free bytes but never a
// range somebody else of the process holds; a refused span stays held.
TEST(FileObjectLocks, ManyUnlocksGoInSpansAroundOtherHolders) {
    SystemCallsFile file;
    for (const int64_t at : {10, 12, 14, 16, 18, 19, 30, 60, 70}) ASSERT_TRUE(file.LockRange(at, 1));
    file.calls.clear();
    file.refused = {70};
    // 16 and 60 are another holder's; 40 is not held; 70 is refused by the system.
    const std::vector<TByteRange> left = file.UnlockRanges({{30, 1}, {10, 1}, {12, 1}, {14, 1}, {18, 1}, {19, 1},
                                                           {40, 1}, {70, 1}});
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].Offset, 40);
    EXPECT_EQ(left[1].Offset, 70);
    const std::vector<SystemCallsFile::Call> expected = {{false, 10, 5}, {false, 18, 13}, {false, 70, 1}};
    EXPECT_EQ(file.calls, expected);
    EXPECT_EQ(Starts(file), (std::vector<int64_t>{16, 60, 70}));
}

// A range taken over the caller's own ranges replaces them; others' ranges
// inside it, or one crossing its edge, refuse it. Given back except some
// ranges, only the gaps go to the system and the kept ones are held alone.
TEST(FileObjectLocks, ARangeTakenOverOwnRangesAndGivenBackAroundKeptOnes) {
    SystemCallsFile file;
    for (const int64_t at : {10, 12, 40}) ASSERT_TRUE(file.LockRange(at, 1));
    const auto mine = [](int64_t offset, int64_t) { return offset != 40; };
    file.calls.clear();
    EXPECT_FALSE(file.LockRangeOver(0, 50, mine));  // 40 is not the caller's
    file.refused = {0};
    EXPECT_FALSE(file.LockRangeOver(0, 30, mine));  // the system refuses
    file.refused.clear();
    EXPECT_TRUE(file.LockRangeOver(0, 30, mine));
    EXPECT_EQ(Starts(file), (std::vector<int64_t>{0, 40}));
    EXPECT_FALSE(file.LockRange(20, 1));
    EXPECT_FALSE(file.LockRangeOver(25, 10, [](int64_t, int64_t) { return true; }));  // crosses the edge at 29
    const std::vector<SystemCallsFile::Call> taken = {{true, 0, 30}, {true, 0, 30}};
    EXPECT_EQ(file.calls, taken);

    file.calls.clear();
    EXPECT_FALSE(file.UnlockRangeExcept(0, 30, {{20, 2}, {12, 1}}));  // out of order
    EXPECT_FALSE(file.UnlockRangeExcept(0, 20, {}));                   // not recorded so
    EXPECT_TRUE(file.calls.empty());
    EXPECT_TRUE(file.UnlockRangeExcept(0, 30, {{12, 1}, {20, 2}}));
    const std::vector<SystemCallsFile::Call> gaps = {{false, 0, 12}, {false, 13, 7}, {false, 22, 8}};
    EXPECT_EQ(file.calls, gaps);
    EXPECT_EQ(Starts(file), (std::vector<int64_t>{12, 20, 40}));
    EXPECT_TRUE(file.LockRange(10, 1));
    EXPECT_FALSE(file.LockRange(21, 1));
}

}  // namespace
}  // namespace kelpar
