// Lock bytes: the ranges each lock takes, the retry rules, and the exclusion
// they give between handlers of one process and between processes.
#include "engine/files/cache/lock_bytes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <set>
#include <string>
#include <vector>

#include "platform/manual_services.h"
#include "platform/range_lock_table.h"
#include "support/child_process.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

using testing::ChildProcess;
using testing::Channel;
using testing::MakeHandler;

struct LockCall {
    bool lock;
    int64_t offset;
    int64_t length;
    bool operator==(const LockCall&) const = default;
};

// Records every call and refuses the offsets it is told to.
class RecordingLocks {
public:
    TLockBytes Bytes() {
        return TLockBytes([this](bool lock, int64_t offset, int64_t length) {
            calls.push_back({lock, offset, length});
            return refused.count(offset) == 0 && !refuse_all;
        });
    }
    std::vector<LockCall> calls;
    std::set<int64_t> refused;
    bool refuse_all = false;
};

class LockBytesFake : public ::testing::Test {
protected:
    os::ManualServices services_;
    os::ScopedServices scoped_{services_};
    RecordingLocks fake_;
    TLockBytes bytes_ = fake_.Bytes();
};

TEST_F(LockBytesFake, RegionsLieAtTheirOffsets) {
    services_.RandomValues = {0, 65535, 1234};
    uint16_t id = 0;
    ASSERT_TRUE(bytes_.LockRecord(1));
    ASSERT_TRUE(bytes_.LockRecord(200'000'000));
    ASSERT_TRUE(bytes_.UnlockRecord(1));
    ASSERT_TRUE(bytes_.LockWrite());
    ASSERT_TRUE(bytes_.UnlockWrite());
    ASSERT_TRUE(bytes_.LockExclusive());
    ASSERT_TRUE(bytes_.UnlockExclusive());
    ASSERT_TRUE(bytes_.LockShared(id));
    EXPECT_EQ(id, 1);  // a drawn 0 becomes 1
    ASSERT_TRUE(bytes_.UnlockShared(id));
    ASSERT_TRUE(bytes_.LockShared(id));
    EXPECT_EQ(id, 65535);
    ASSERT_TRUE(bytes_.LockShared(id));
    EXPECT_EQ(id, 1234);
    ASSERT_TRUE(bytes_.LockRepair());
    ASSERT_TRUE(bytes_.UnlockRepair());
    EXPECT_FALSE(bytes_.RepairHeld());  // taken and let go at once
    const std::vector<LockCall> expected = {
        {true, 4'294'967'293, 1},     {true, 4'094'967'294, 1},      {false, 4'294'967'293, 1},
        {true, 4'294'967'295, 1},     {false, 4'294'967'295, 1},     {true, 4'294'901'759, 65'536},
        {false, 4'294'901'759, 65'536}, {true, 4'294'967'294, 1},    {false, 4'294'967'294, 1},
        {true, 4'294'901'760, 1},     {true, 4'294'967'295 - 1234, 1}, {true, 4'094'967'293, 1},
        {false, 4'094'967'293, 1},    {true, 4'094'967'293, 1},      {false, 4'094'967'293, 1},
    };
    EXPECT_EQ(fake_.calls, expected);
    EXPECT_EQ(services_.SleepCalls, 0u);
}

TEST_F(LockBytesFake, EveryRegionStaysAboveTheDataAndSharedBytesInsideTheExclusiveRange) {
    constexpr int64_t kDataEnd = 4'000'000'000;
    EXPECT_GT(RecordLockOffset(kMaxLockedRecordNo), kDataEnd);
    EXPECT_GT(RecordLockOffset(1), RecordLockOffset(2));
    EXPECT_LT(RecordLockOffset(1), kWriteLockOffset);
    EXPECT_GE(SharedLockOffset(65535), kExclusiveLockOffset);
    EXPECT_LT(SharedLockOffset(1), kExclusiveLockOffset + kExclusiveLockLength);
    EXPECT_GT(kExclusiveLockOffset, kDataEnd);
    EXPECT_LT(kRepairLockOffset, RecordLockOffset(kMaxLockedRecordNo));
    EXPECT_GT(kRepairLockOffset, kDataEnd);
}

TEST_F(LockBytesFake, RecordNumbersOutsideTheRangeAreRefusedWithoutLocking) {
    // Record 0 would be the byte below the write byte; -1 the write byte itself.
    for (int32_t n : {0, -1, -5, 200'000'001, INT32_MAX, INT32_MIN}) {
        EXPECT_FALSE(bytes_.LockRecord(n)) << n;
        EXPECT_FALSE(bytes_.UnlockRecord(n)) << n;
    }
    EXPECT_FALSE(bytes_.UnlockShared(0));
    EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(LockBytesFake, RecordLocksAreTriedOnce) {
    fake_.refuse_all = true;
    EXPECT_FALSE(bytes_.LockRecord(7));
    EXPECT_EQ(fake_.calls.size(), 1u);
    EXPECT_EQ(services_.SleepCalls, 0u);
}

TEST_F(LockBytesFake, AWriteLockGivesUpAfter8193Attempts3MsApart) {
    fake_.refuse_all = true;
    EXPECT_FALSE(bytes_.LockWrite());
    ASSERT_EQ(fake_.calls.size(), 8193u);
    for (const LockCall& call : fake_.calls) ASSERT_EQ(call, (LockCall{true, kWriteLockOffset, 1}));
    EXPECT_EQ(services_.SleepCalls, 8192u);
    EXPECT_EQ(services_.SleptMilliseconds, 8192u * 3u);
}

TEST_F(LockBytesFake, ARetrySucceedsOnceTheHolderLetsGo) {
    fake_.refuse_all = true;
    services_.OnSleep = [&] {
        if (services_.SleepCalls == 5) fake_.refuse_all = false;
    };
    EXPECT_TRUE(bytes_.LockWrite());
    EXPECT_EQ(fake_.calls.size(), 6u);
    EXPECT_EQ(services_.SleptMilliseconds, 15u);
}

TEST_F(LockBytesFake, ASharedIdInUseIsRedrawnAfterAShortWait) {
    fake_.refused = {SharedLockOffset(77)};
    services_.RandomValues = {77, 78};
    uint16_t id = 0;
    ASSERT_TRUE(bytes_.LockShared(id));
    EXPECT_EQ(id, 78);
    const std::vector<LockCall> expected = {{true, SharedLockOffset(77), 1}, {true, SharedLockOffset(78), 1}};
    EXPECT_EQ(fake_.calls, expected);
    EXPECT_EQ(services_.SleepCalls, 1u);
    EXPECT_EQ(services_.SleptMicroseconds, kFirstSharedRetryMicroseconds);
}

TEST_F(LockBytesFake, ASharedLockGivesUpAfter8193DrawsAndTheLongestWait) {
    fake_.refuse_all = true;
    uint16_t id = 4321;
    EXPECT_FALSE(bytes_.LockShared(id));
    EXPECT_EQ(id, 4321);  // untouched on failure
    EXPECT_EQ(fake_.calls.size(), 8193u);
    EXPECT_EQ(services_.SleepCalls, 8192u);
    // The short first waits take off less than 20 ms of the longest wait.
    EXPECT_LE(services_.SleptMicroseconds, kLongestLockWaitMicroseconds);
    EXPECT_GT(services_.SleptMicroseconds, kLongestLockWaitMicroseconds - 20'000);
    for (const LockCall& call : fake_.calls) {
        ASSERT_GE(call.offset, SharedLockOffset(65535));
        ASSERT_LE(call.offset, SharedLockOffset(1));
    }
}

// An index or BLOB file seen by one writer: bytes held by others (readers,
// or the whole range held elsewhere) and the ranges the writer holds.
class ClaimedFile {
public:
    TLockBytes Bytes() {
        return TLockBytes(
            [this](bool lock, int64_t offset, int64_t length) {
                ++calls;
                if (!lock) return mine.Remove(offset, length);
                if (held_elsewhere || others.Overlaps(offset, length)) return false;
                return mine.Add(offset, length);
            },
            [this](int64_t offset, int64_t length) { return mine.Join(offset, length); });
    }
    // Whether a reader of another process would get the shared byte of id.
    bool ReaderGets(uint16_t id) const {
        return !held_elsewhere && !mine.Overlaps(SharedLockOffset(id), 1) && !others.Overlaps(SharedLockOffset(id), 1);
    }
    os::RangeLockTable others;
    os::RangeLockTable mine;
    bool held_elsewhere = false;
    int64_t calls = 0;
};

class ExclusiveClaim : public ::testing::Test {
protected:
    bool HoldsTheWholeRangeAsOne() const {
        return file_.mine.Count() == 1 && file_.mine.Contains(kExclusiveLockOffset, kExclusiveLockLength);
    }
    os::ManualServices services_;
    os::ScopedServices scoped_{services_};
    ClaimedFile file_;
    TLockBytes bytes_ = file_.Bytes();
};

TEST_F(ExclusiveClaim, TheWriterKeepsTheFreeSlicesAndTakesEachReadersByteAsItIsLetGo) {
    ASSERT_TRUE(file_.others.Add(SharedLockOffset(100), 1));
    ASSERT_TRUE(file_.others.Add(SharedLockOffset(40'000), 1));
    ASSERT_TRUE(file_.ReaderGets(7));
    services_.OnSleep = [&] {
        // A reader arriving now is refused: only the two readers' own bytes are free.
        EXPECT_FALSE(file_.ReaderGets(7));
        EXPECT_FALSE(file_.ReaderGets(65'535));
        if (services_.SleepCalls == 2) file_.others.Remove(SharedLockOffset(100), 1);
        if (services_.SleepCalls == 4) file_.others.Remove(SharedLockOffset(40'000), 1);
    };
    ASSERT_TRUE(bytes_.LockExclusive());
    EXPECT_EQ(services_.SleepCalls, 4u);
    EXPECT_EQ(services_.SleptMicroseconds, kClaimRetryMicroseconds * (1 + 2 + 4 + 8));  // each wait doubles
    EXPECT_TRUE(HoldsTheWholeRangeAsOne());
    const int64_t calls = file_.calls;
    ASSERT_TRUE(bytes_.UnlockExclusive());
    EXPECT_EQ(file_.calls, calls + 1);  // given back with one call
    EXPECT_EQ(file_.mine.Count(), 0u);
}

TEST_F(ExclusiveClaim, AClaimThatCannotCompleteHoldsNothingThroughTheOrdinaryWait) {
    struct Case {
        const char* name;
        int readers;          // readers that hold their bytes until the third ordinary wait
        bool held_elsewhere;  // the whole range held by another holder
        bool claims;          // whether it claims slices before the first ordinary wait
    };
    const Case cases[] = {
        {"a reader that stays", 1, false, true},
        {"more readers than a claim waits for", static_cast<int>(kMaxClaimHoles) + 1, false, false},
        {"the whole range held elsewhere", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClaimedFile file;
        TLockBytes bytes = file.Bytes();
        services_.SleepCalls = 0;
        services_.SleptMilliseconds = services_.SleptMicroseconds = 0;
        for (int r = 0; r < c.readers; ++r) {
            ASSERT_TRUE(file.others.Add(SharedLockOffset(static_cast<uint16_t>(1 + 1999 * r)), 1));
        }
        file.held_elsewhere = c.held_elsewhere;
        uint64_t claimed = UINT64_MAX;
        uint64_t ordinary_waits = 0;
        services_.OnSleep = [&] {
            if (services_.SleptMilliseconds == 3 * ordinary_waits) return;  // a claim's short wait
            ++ordinary_waits;
            if (claimed == UINT64_MAX) claimed = services_.SleptMicroseconds - 3000;
            EXPECT_EQ(file.mine.Count(), 0u) << "held at " << services_.SleptMicroseconds << " us";
            if (services_.SleptMilliseconds == 9) {
                file.others.Clear();
                file.held_elsewhere = false;
            }
        };
        ASSERT_TRUE(bytes.LockExclusive());
        if (c.claims) {
            EXPECT_GE(claimed, kClaimMicroseconds);
            EXPECT_LT(claimed, kClaimMicroseconds + kClaimRetryMaxMicroseconds);
        } else {
            EXPECT_EQ(claimed, 0u);
        }
        EXPECT_EQ(services_.SleptMilliseconds, 9u);
        EXPECT_TRUE(file.mine.Count() == 1 && file.mine.Contains(kExclusiveLockOffset, kExclusiveLockLength));
    }
}

TEST_F(ExclusiveClaim, AWriterThatNeverGetsInGivesUpAfterTheLongestWaitHoldingNothing) {
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole range held elsewhere" : "a reader that never lets go");
        ClaimedFile file;
        TLockBytes bytes = file.Bytes();
        services_.SleptMicroseconds = 0;
        file.held_elsewhere = whole;
        if (!whole) {
            ASSERT_TRUE(file.others.Add(SharedLockOffset(12'345), 1));
        }
        EXPECT_FALSE(bytes.LockExclusive());
        EXPECT_GE(services_.SleptMicroseconds, kLongestLockWaitMicroseconds);
        EXPECT_LT(services_.SleptMicroseconds, kLongestLockWaitMicroseconds + kClaimMicroseconds);
        EXPECT_EQ(file.mine.Count(), 0u);
    }
}

// Sleeps overrun what they ask for and the lock calls between them take
// time too: the writer gives up when the clock says the longest wait is
// over, not when the sleeps it asked for add up to it.
TEST_F(ExclusiveClaim, TheLongestWaitIsMeasuredByTheClock) {
    struct Case {
        const char* name;
        uint32_t extra_per_sleep;  // milliseconds the clock moves beyond each sleep
        bool whole;
    };
    const Case cases[] = {
        {"sleeps that take what they ask for", 0, false},
        {"each sleep 1 ms late, a reader stays", 1, false},
        {"each sleep 2 ms late, the range held elsewhere", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClaimedFile file;
        TLockBytes bytes = file.Bytes();
        file.held_elsewhere = c.whole;
        if (!c.whole) {
            ASSERT_TRUE(file.others.Add(SharedLockOffset(12'345), 1));
        }
        services_.OnSleep = [&] { services_.Now += c.extra_per_sleep; };
        const uint32_t start = services_.Now;
        EXPECT_FALSE(bytes.LockExclusive());
        const uint64_t waited_us = uint64_t{services_.Now - start} * 1000;
        EXPECT_GE(waited_us + 1000, kLongestLockWaitMicroseconds);
        // At most one more claim or ordinary wait past the limit.
        EXPECT_LT(waited_us, kLongestLockWaitMicroseconds + kClaimMicroseconds + 3000 * (1 + c.extra_per_sleep));
        EXPECT_EQ(file.mine.Count(), 0u);
    }
}

TEST(RetryLock, UsesTheGivenCountAndWait) {
    os::ManualServices services;
    os::ScopedServices scoped(services);
    int attempts = 0;
    EXPECT_FALSE(RetryLock([&] { return ++attempts < 0; }, 4, 25));
    EXPECT_EQ(attempts, 5);
    EXPECT_EQ(services.SleptMilliseconds, 100u);
    attempts = 0;
    EXPECT_TRUE(RetryLock([&] { return ++attempts == 1; }, 0, 25));
    EXPECT_EQ(services.SleepCalls, 4u);
}

// Real files: handlers of one process share the file's locks, in both namespaces.
class LockBytesInProcess : public testing::RegistryFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool InMemory() const { return GetParam(); }
    std::string Name() const { return dir_ / "T.BLB"; }
    void SetUp() override {
        RegistryFixture::SetUp();
        MakeFile(Name(), InMemory(), "x");
    }
    std::unique_ptr<TFileHandler> Opened() {
        auto handler = MakeHandler(Name(), InMemory());
        handler->Open();
        return handler;
    }
    os::ManualServices services_;
    os::ScopedServices scoped_{services_};
};

TEST_P(LockBytesInProcess, TwoHandlersExcludeEachOther) {
    auto a = Opened();
    auto b = Opened();
    TLockBytes la(*a), lb(*b);
    ASSERT_TRUE(la.LockExclusive());
    EXPECT_FALSE(lb.LockExclusive());
    uint16_t id = 0;
    EXPECT_FALSE(lb.LockShared(id));
    ASSERT_TRUE(la.UnlockExclusive());
    ASSERT_TRUE(lb.LockShared(id));
    EXPECT_FALSE(la.LockExclusive());
    ASSERT_TRUE(lb.UnlockShared(id));
    EXPECT_TRUE(la.LockExclusive());
    ASSERT_TRUE(la.UnlockExclusive());

    ASSERT_TRUE(la.LockWrite());
    EXPECT_FALSE(lb.LockWrite());
    ASSERT_TRUE(la.LockRecord(5));
    EXPECT_FALSE(lb.LockRecord(5));
    EXPECT_TRUE(lb.LockRecord(6));

    EXPECT_FALSE(lb.RepairHeld());
    ASSERT_TRUE(la.LockRepair());
    EXPECT_TRUE(lb.RepairHeld());
    EXPECT_FALSE(lb.LockRepair());
    ASSERT_TRUE(la.UnlockRepair());
    EXPECT_FALSE(lb.RepairHeld());
    EXPECT_TRUE(lb.LockRepair());
}

TEST_P(LockBytesInProcess, AReaderArrivingWhileAWriterClaimsTheRangeIsKeptOut) {
    auto writer = Opened();
    auto reader = Opened();
    TLockBytes lw(*writer), lr(*reader);
    services_.RandomValues = {9};
    uint16_t id = 0;
    ASSERT_TRUE(lr.LockShared(id));
    services_.OnSleep = [&] {
        EXPECT_FALSE(reader->LockRange(true, SharedLockOffset(500), 1));
        if (services_.SleepCalls == 2) {
            ASSERT_TRUE(lr.UnlockShared(id));
        }
    };
    ASSERT_TRUE(lw.LockExclusive());
    services_.OnSleep = nullptr;
    EXPECT_EQ(services_.SleepCalls, 2u);
    ASSERT_TRUE(lw.UnlockExclusive());  // one range, though taken in slices
    EXPECT_TRUE(lr.LockExclusive());
    EXPECT_EQ(services_.SleepCalls, 2u);
}

TEST_P(LockBytesInProcess, TwoReadersOnTheSameIdBothGetIn) {
    auto a = Opened();
    auto b = Opened();
    TLockBytes la(*a), lb(*b);
    services_.RandomValues = {9, 9, 10};
    uint16_t first = 0, second = 0;
    ASSERT_TRUE(la.LockShared(first));
    ASSERT_TRUE(lb.LockShared(second));
    EXPECT_EQ(first, 9);
    EXPECT_EQ(second, 10);
    EXPECT_EQ(services_.SleepCalls, 1u);
}

TEST_P(LockBytesInProcess, NothingIsLockedOnAClosedHandler) {
    auto closed = MakeHandler(Name(), InMemory());
    TLockBytes locks(*closed);
    EXPECT_FALSE(locks.LockRecord(1));
    EXPECT_FALSE(locks.LockExclusive());
}

INSTANTIATE_TEST_SUITE_P(Files, LockBytesInProcess, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

// Two processes on one disk file. Each opens its handler only after the fork,
// so the child does not inherit the parent's open file (and its locks).
class LockBytesBetweenProcesses : public testing::RegistryFixture {
protected:
    std::string Name() const { return dir_ / "T.DAT"; }
    void SetUp() override {
        RegistryFixture::SetUp();
        MakeFile(Name(), false, "x");
    }
    os::ManualServices services_;
    os::ScopedServices scoped_{services_};
};

TEST_F(LockBytesBetweenProcesses, AReadersSharedByteBlocksAnotherProcesssExclusiveLock) {
    ChildProcess child([&](Channel& channel) {
        auto handler = MakeHandler(Name(), false);
        handler->Open();
        TLockBytes locks(*handler);
        uint16_t id = 0;
        if (!locks.LockShared(id)) return 1;
        channel.Send('s');
        channel.Receive();
        // The writer gave up: none of the slices it claimed is left held.
        for (uint16_t other : {uint16_t{1}, static_cast<uint16_t>(id ^ 1), uint16_t{65'535}}) {
            if (other == id) continue;
            if (!locks.UnlockShared(other) && !handler->LockRange(true, SharedLockOffset(other), 1)) return 3;
            if (!locks.UnlockShared(other)) return 4;
        }
        if (!locks.UnlockShared(id)) return 2;
        channel.Send('u');
        channel.Receive();
        return 0;
    });
    ASSERT_EQ(child.Receive(), 's');
    auto handler = MakeHandler(Name(), false);
    handler->Open();
    TLockBytes locks(*handler);
    EXPECT_FALSE(locks.LockExclusive());
    EXPECT_GE(services_.SleptMicroseconds, kLongestLockWaitMicroseconds);
    child.Send('g');
    ASSERT_EQ(child.Receive(), 'u');
    EXPECT_TRUE(locks.LockExclusive());
    child.Send('g');
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(LockBytesBetweenProcesses, AWriterGetsItsRangeWhileReadersKeepReading) {
    // Each reader holds a shared byte through a read of 1 ms and takes the
    // next one at once, so the range as a whole is almost never free; they
    // read until the writer is done.
    const std::string stop = dir_ / "stop";
    std::vector<std::unique_ptr<ChildProcess>> readers;
    for (int r = 0; r < 2; ++r) {
        readers.push_back(std::make_unique<ChildProcess>([&, r](Channel& channel) {
            os::Randomize(static_cast<uint32_t>(r + 1));
            // A refused reader's wait passes as its shortest real wait, so
            // that it draws about as often as a reader does.
            services_.OnSleep = [] { ::usleep(kFirstSharedRetryMicroseconds); };
            auto handler = MakeHandler(Name(), false);
            handler->Open();
            TLockBytes locks(*handler);
            for (int reads = 0; reads < 2 || !std::filesystem::exists(stop);) {
                uint16_t id = 0;
                if (!locks.LockShared(id)) continue;  // the writer's turn
                if (reads == 0) channel.Send('r');
                ::usleep(1000);
                if (!locks.UnlockShared(id)) return 1;
                ++reads;
            }
            return 0;
        }));
    }
    for (auto& reader : readers) ASSERT_EQ(reader->Receive(), 'r');
    // The readers' time passes through the writer's short waits only.
    services_.OnSleep = [&] {
        if (services_.SleptMilliseconds == 0) ::usleep(kClaimRetryMicroseconds);
    };
    auto handler = MakeHandler(Name(), false);
    handler->Open();
    TLockBytes locks(*handler);
    const bool locked = locks.LockExclusive();
    EXPECT_TRUE(locked);
    if (locked) {
        EXPECT_TRUE(locks.UnlockExclusive());
    }
    std::ofstream{stop};
    for (auto& reader : readers) EXPECT_EQ(reader->Wait(), 0);
}

TEST_F(LockBytesBetweenProcesses, ARecordLockedInOneProcessIsRefusedInAnother) {
    ChildProcess child([&](Channel& channel) {
        auto handler = MakeHandler(Name(), false);
        handler->Open();
        TLockBytes locks(*handler);
        if (!locks.LockRecord(42)) return 1;
        channel.Send('l');
        channel.Receive();
        return 0;  // the lock goes with the process
    });
    ASSERT_EQ(child.Receive(), 'l');
    auto handler = MakeHandler(Name(), false);
    handler->Open();
    TLockBytes locks(*handler);
    EXPECT_FALSE(locks.LockRecord(42));
    EXPECT_TRUE(locks.LockRecord(41));
    EXPECT_TRUE(locks.LockRecord(43));
    EXPECT_TRUE(locks.LockWrite());  // the write byte is apart from every record byte
    child.Send('g');
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(locks.LockRecord(42));
}

}  // namespace
}  // namespace kelpar
