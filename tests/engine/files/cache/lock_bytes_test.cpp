// Lock bytes: the ranges each lock takes, the retry rules, and the exclusion
// they give between handlers of one process and between processes.
#include "engine/files/cache/lock_bytes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/manual_services.h"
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
    const std::vector<LockCall> expected = {
        {true, 4'294'967'293, 1},     {true, 4'094'967'294, 1},      {false, 4'294'967'293, 1},
        {true, 4'294'967'295, 1},     {false, 4'294'967'295, 1},     {true, 4'294'901'759, 65'536},
        {false, 4'294'901'759, 65'536}, {true, 4'294'967'294, 1},    {false, 4'294'967'294, 1},
        {true, 4'294'901'760, 1},     {true, 4'294'967'295 - 1234, 1},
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

TEST_F(LockBytesFake, WriteAndExclusiveLocksGiveUpAfter8193Attempts3MsApart) {
    fake_.refuse_all = true;
    struct Case {
        const char* name;
        bool (TLockBytes::*lock)();
        LockCall call;
    };
    const Case cases[] = {
        {"write", &TLockBytes::LockWrite, {true, kWriteLockOffset, 1}},
        {"exclusive", &TLockBytes::LockExclusive, {true, kExclusiveLockOffset, kExclusiveLockLength}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.calls.clear();
        services_.SleepCalls = 0;
        services_.SleptMilliseconds = 0;
        EXPECT_FALSE((bytes_.*c.lock)());
        ASSERT_EQ(fake_.calls.size(), 8193u);
        for (const LockCall& call : fake_.calls) ASSERT_EQ(call, c.call);
        EXPECT_EQ(services_.SleepCalls, 8192u);
        EXPECT_EQ(services_.SleptMilliseconds, 8192u * 3u);
    }
}

TEST_F(LockBytesFake, ARetrySucceedsOnceTheHolderLetsGo) {
    fake_.refuse_all = true;
    services_.OnSleep = [&] {
        if (services_.SleepCalls == 5) fake_.refuse_all = false;
    };
    EXPECT_TRUE(bytes_.LockExclusive());
    EXPECT_EQ(fake_.calls.size(), 6u);
    EXPECT_EQ(services_.SleptMilliseconds, 15u);
}

TEST_F(LockBytesFake, ASharedIdInUseIsRedrawnAfter3Ms) {
    fake_.refused = {SharedLockOffset(77)};
    services_.RandomValues = {77, 78};
    uint16_t id = 0;
    ASSERT_TRUE(bytes_.LockShared(id));
    EXPECT_EQ(id, 78);
    const std::vector<LockCall> expected = {{true, SharedLockOffset(77), 1}, {true, SharedLockOffset(78), 1}};
    EXPECT_EQ(fake_.calls, expected);
    EXPECT_EQ(services_.SleepCalls, 1u);
    EXPECT_EQ(services_.SleptMilliseconds, 3u);
}

TEST_F(LockBytesFake, ASharedLockGivesUpAfter8193Draws) {
    fake_.refuse_all = true;
    uint16_t id = 4321;
    EXPECT_FALSE(bytes_.LockShared(id));
    EXPECT_EQ(id, 4321);  // untouched on failure
    EXPECT_EQ(fake_.calls.size(), 8193u);
    EXPECT_EQ(services_.SleepCalls, 8192u);
    for (const LockCall& call : fake_.calls) {
        ASSERT_GE(call.offset, SharedLockOffset(65535));
        ASSERT_LE(call.offset, SharedLockOffset(1));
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
    EXPECT_EQ(services_.SleepCalls, 8192u);
    child.Send('g');
    ASSERT_EQ(child.Receive(), 'u');
    EXPECT_TRUE(locks.LockExclusive());
    child.Send('g');
    EXPECT_EQ(child.Wait(), 0);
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
