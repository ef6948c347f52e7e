#include "engine/files/cache/object_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/files/cache/fake_cache_owner.h"

namespace kelpar {
namespace {

using testing::FakeFile;
using testing::RunIo;
using testing::TestObject;

using Numbers = std::vector<int32_t>;

uint16_t ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EKELPAREngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

// Fetches n (one object read) and releases it at once.
void Touch(FakeFile& f, int32_t n, int slot = 0) {
    TestObject* o = nullptr;
    ASSERT_TRUE(f.Fetch(slot, n, o));
    f.cache.Release(o);
}

// Fetches n, marks it modified with the value and releases it.
void Modify(FakeFile& f, int32_t n, uint32_t value, int slot = 0) {
    TestObject* o = nullptr;
    ASSERT_TRUE(f.Fetch(slot, n, o));
    o->value = value;
    o->SetModified();
    f.cache.Release(o);
}

TEST(ObjectCacheSizing, FollowsTheFileSizes) {
    struct Case {
        std::string what;
        TObjectCacheSizing sizing;
        uint32_t size;
        int32_t capacity, growth, probe, read_ahead;
    };
    const Case cases[] = {
        {"record R=100", RecordCacheSizing(100), 100, 163, 64, 4, 81},
        {"record R=1", RecordCacheSizing(1), 1, 8192, 64, 4, 8192},
        {"record R=0", RecordCacheSizing(0), 0, 8192, 64, 4, 1},
        {"record R=10000", RecordCacheSizing(10000), 10000, 1, 64, 4, 1},
        {"record R=20000", RecordCacheSizing(20000), 20000, 0, 64, 4, 1},
        {"page", PageCacheSizing(), 4096, 2, 4, 2, 1},
        {"block 512", BlockCacheSizing(512), 512, 64, 16, 4, 32},
        {"block 64", BlockCacheSizing(64), 64, 512, 16, 4, 256},
        {"block 0", BlockCacheSizing(0), 0, 8192, 16, 4, 1},
        {"block 32768", BlockCacheSizing(32768), 32768, 1, 16, 4, 1},
        {"block 65535", BlockCacheSizing(65535), 65535, 0, 16, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.sizing.ObjectSize, c.size);
        EXPECT_EQ(c.sizing.DefaultCapacity, c.capacity);
        EXPECT_EQ(c.sizing.GrowthStep, c.growth);
        EXPECT_EQ(c.sizing.ProbeCount, c.probe);
        EXPECT_EQ(c.sizing.ReadAheadCount, c.read_ahead);
    }
    EXPECT_EQ(RecordCacheSizing(100).PoolReserve, 16384u);
    EXPECT_EQ(PageCacheSizing().PoolReserve, 4096u);
    EXPECT_EQ(BlockCacheSizing(512).PoolReserve, 4096u);
}

TEST(ObjectCacheFetch, MissReadsTheRunAndHitsReadNothing) {
    FakeFile f;
    f.FillDisk(10);
    TestObject* o = nullptr;
    ASSERT_TRUE(f.Fetch(0, 3, o, 4, true));
    EXPECT_EQ(o->Number(), 3);
    EXPECT_EQ(o->value, 103u);
    EXPECT_EQ(o->Pins(), 1);
    EXPECT_EQ(f.reads, (std::vector<RunIo>{{3, 4, false}}));
    // Merged from the last down to n, so n is the newest.
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{3, 4, 5, 6}));
    f.cache.Release(o);
    EXPECT_EQ(o->Pins(), 0);

    ASSERT_TRUE(f.Fetch(0, 6, o, 4, true, /*changed=*/true));  // a hit runs no change check
    EXPECT_EQ(f.change_checks, 1);
    EXPECT_EQ(f.reads.size(), 1u);
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{6, 3, 4, 5}));
    f.cache.Release(o);
}

TEST(ObjectCacheFetch, RunLengthIsClampedAndBackwardEndsAtN) {
    struct Case {
        std::string what;
        int32_t n, run;
        bool forward;
        RunIo read;
        Numbers newest_first;
    };
    const Case cases[] = {
        {"backward ends at n", 6, 3, false, {4, 3, false}, {6, 5, 4}},
        {"backward never before 1", 2, 4, false, {1, 2, false}, {2, 1}},
        {"at most the read-ahead count", 1, 100, true, {1, 4, false}, {1, 2, 3, 4}},
        {"at least one", 5, 0, true, {5, 1, false}, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFile f;
        f.FillDisk(10);
        TestObject* o = nullptr;
        ASSERT_TRUE(f.Fetch(0, c.n, o, c.run, c.forward));
        EXPECT_EQ(o->Number(), c.n);
        EXPECT_EQ(f.reads, (std::vector<RunIo>{c.read}));
        EXPECT_EQ(f.cache.NewestFirst(0), c.newest_first);
        f.cache.Release(o);
    }
}

TEST(ObjectCacheFetch, ChangedTableOnAMissReturnsFalseAndReadsNothing) {
    FakeFile f;
    f.FillDisk(10);
    TestObject* o = reinterpret_cast<TestObject*>(&f);  // must be cleared
    EXPECT_FALSE(f.Fetch(0, 3, o, 4, true, /*changed=*/true));
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(f.change_checks, 1);
    EXPECT_EQ(f.run_lengths, 0);  // the run is asked for only after the check
    EXPECT_TRUE(f.reads.empty());
    EXPECT_EQ(f.cache.Count(0), 0);

    // Starting again after the change succeeds.
    ASSERT_TRUE(f.Fetch(0, 3, o, 4, true));
    EXPECT_EQ(o->value, 103u);
    f.cache.Release(o);
}

TEST(ObjectCacheFetch, BadNumbersAndShortReadsRaise) {
    FakeFile f;
    f.FillDisk(5);
    TestObject* o = nullptr;
    EXPECT_EQ(ErrorOf([&] { (void)f.Fetch(0, 0, o); }), KELPAR_FILECORRUPT);
    EXPECT_EQ(ErrorOf([&] { (void)f.Fetch(0, -4, o); }), KELPAR_FILECORRUPT);
    EXPECT_EQ(ErrorOf([&] { (void)f.Fetch(1, 1, o); }), KELPAR_FILECORRUPT);  // no such slot

    // A short read that the owner allows but that does not reach n.
    EXPECT_EQ(ErrorOf([&] { (void)f.Fetch(0, 7, o); }), KELPAR_FILECORRUPT);
    // Backward from 7 over 4..7: 4 and 5 were read and stay cached.
    EXPECT_EQ(ErrorOf([&] { (void)f.Fetch(0, 7, o, 4, false); }), KELPAR_FILECORRUPT);
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{5, 4}));
    f.allow_short_read = false;
    EXPECT_EQ(ErrorOf([&] { (void)f.Fetch(0, 3, o, 4, true); }), KELPAR_READERR);
    EXPECT_EQ(o, nullptr);
}

TEST(ObjectCacheFetch, ImageThatFailsToLoadIsNotCached) {
    FakeFile f;
    f.FillDisk(10);
    f.fail_load_of = 3;
    TestObject* o = nullptr;
    EXPECT_EQ(ErrorOf([&] { (void)f.Fetch(0, 1, o, 4, true); }), KELPAR_FILECORRUPT);
    // 4 was merged before 3 failed; 3 is gone, and the read window is closed
    // again, so a change to 4 is written.
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{4}));
    EXPECT_EQ(f.cache.Find(0, 3), nullptr);
    Modify(f, 4, 44);
    EXPECT_TRUE(f.cache.WriteModified(false));
    EXPECT_EQ(f.writes, (std::vector<RunIo>{{4, 1, false}}));
}

// A read of uncached objects into a full slot (a scan) reuses the oldest
// clean objects, one per object read, as single merges would.
TEST(ObjectCacheFetch, ScanIntoAFullSlotReusesTheOldestInOrder) {
    FakeFile f;  // 4 objects, reads of 4
    f.FillDisk(16);
    for (int32_t n : {2, 1, 4, 3}) Touch(f, n);
    Modify(f, 1, 11);  // modified objects are skipped
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{1, 3, 4, 2}));
    TestObject* o = nullptr;
    // 1 is modified and stays; 2, 4 and 3 are reused for 7, 6 and 5.
    ASSERT_TRUE(f.Fetch(0, 5, o, 3, true));
    f.cache.Release(o);
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{5, 6, 7, 1}));
    ASSERT_TRUE(f.cache.WriteModified(false));
    // Forward: the last object first, the one asked for newest.
    ASSERT_TRUE(f.Fetch(0, 9, o, 4, true));
    f.cache.Release(o);
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{9, 10, 11, 12}));
    // Backward: the first object first.
    ASSERT_TRUE(f.Fetch(0, 4, o, 3, false));
    f.cache.Release(o);
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{4, 3, 2, 9}));
    for (int32_t n : {2, 3, 4, 9}) {
        ASSERT_NE(f.cache.Find(0, n), nullptr);
        EXPECT_EQ(f.cache.Find(0, n)->value, static_cast<uint32_t>(100 + n));
    }
    EXPECT_EQ(f.created, 4) << "every object reused, none made";
    // The list is in order again: every number is found and the write-back
    // runs in order.
    for (int32_t n : {2, 3, 4}) Modify(f, n, 7);
    f.writes.clear();
    ASSERT_TRUE(f.cache.WriteModified(false));
    EXPECT_EQ(f.writes, (std::vector<RunIo>{{2, 3, false}}));
}

TEST(ObjectCacheFetch, ScanThatFailsToLoadKeepsWhatSingleMergesWould) {
    FakeFile f;
    f.FillDisk(16);
    for (int32_t n : {1, 2, 3, 4}) Touch(f, n);
    f.fail_load_of = 7;
    TestObject* o = nullptr;
    // 8 takes the place of 1, 7 that of 2 and fails; 3 and 4 stay.
    EXPECT_EQ(ErrorOf([&] { (void)f.Fetch(0, 5, o, 4, true); }), KELPAR_FILECORRUPT);
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{8, 4, 3}));
    for (int32_t n : {3, 4, 8}) {
        ASSERT_NE(f.cache.Find(0, n), nullptr) << n;
        EXPECT_EQ(f.cache.Find(0, n)->value, static_cast<uint32_t>(100 + n));
    }
    for (int32_t n : {1, 2, 5, 6, 7}) EXPECT_EQ(f.cache.Find(0, n), nullptr) << n;
    EXPECT_EQ(f.cache.Pool().Count(), 1u);
    f.fail_load_of = -1;
    ASSERT_TRUE(f.Fetch(0, 6, o, 2, true));
    f.cache.Release(o);
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{6, 7, 8, 4}));
}

TEST(ObjectCacheFetch, FreshReadKeepsModifiedAndPinnedImages) {
    FakeFile f(1, [] {
        auto s = testing::SmallSizing();
        s.DefaultCapacity = 8;
        s.ReadAheadCount = 8;
        return s;
    }());
    f.FillDisk(8);
    Modify(f, 3, 333);
    TestObject* pinned = nullptr;
    ASSERT_TRUE(f.Fetch(0, 5, pinned));
    pinned->value = 555;  // pinned, not marked modified
    Touch(f, 6);
    for (uint32_t& v : f.stored) v += 100;  // another writer changed the file

    TestObject* o = nullptr;
    ASSERT_TRUE(f.Fetch(0, 1, o, 8, true));
    f.cache.Release(o);
    const uint32_t expected[] = {201, 202, 333, 204, 555, 206, 207, 208};
    for (int32_t n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        ASSERT_NE(f.cache.Find(0, n), nullptr);
        EXPECT_EQ(f.cache.Find(0, n)->value, expected[n - 1]);
    }
    EXPECT_TRUE(f.cache.Find(0, 3)->IsModified());
    EXPECT_EQ(pinned->Pins(), 1);
    f.cache.Release(pinned);
}

TEST(ObjectCacheWrite, EachRunOfConsecutiveNumbersIsOneWrite) {
    FakeFile f(1, [] {
        auto s = testing::SmallSizing();
        s.DefaultCapacity = 16;
        return s;
    }());
    f.FillDisk(12);
    for (int32_t n : {2, 3, 4, 7, 9, 10}) Modify(f, n, 1000 + n);
    Touch(f, 5);
    TestObject* held = nullptr;
    ASSERT_TRUE(f.Fetch(0, 8, held));
    held->value = 1008;
    held->SetModified();

    EXPECT_TRUE(f.cache.WriteModified(true));
    EXPECT_EQ(f.writes, (std::vector<RunIo>{{2, 3, true}, {7, 1, true}, {9, 2, true}}));
    EXPECT_EQ(f.stored[1], 1002u);
    EXPECT_EQ(f.stored[9], 1010u);
    EXPECT_EQ(f.stored[7], 108u);  // pinned: never written
    for (int32_t n : {2, 3, 4, 7, 9, 10}) EXPECT_FALSE(f.cache.Find(0, n)->IsModified());
    EXPECT_TRUE(held->IsModified());
    EXPECT_FALSE(f.cache.WriteModified(false));  // only the pinned one is left

    f.cache.Release(held);
    EXPECT_TRUE(f.cache.WriteModified(false));
    EXPECT_EQ(f.writes.back(), (RunIo{8, 1, false}));
}

TEST(ObjectCacheWrite, SlotsAreWrittenTogetherInNumberOrder) {
    auto sizing = PageCacheSizing();
    sizing.ObjectSize = 4;
    FakeFile f(33, sizing);
    f.FillDisk(12);
    Modify(f, 5, 1, /*slot=*/1);
    Modify(f, 4, 1, /*slot=*/0);
    Modify(f, 6, 1, /*slot=*/2);
    Modify(f, 8, 1, /*slot=*/31);
    Modify(f, 9, 1, /*slot=*/1);

    EXPECT_TRUE(f.cache.WriteModified(false, SlotRange(0, 1) | SlotBit(31)));
    EXPECT_EQ(f.writes, (std::vector<RunIo>{{4, 2, false}, {8, 2, false}}));
    EXPECT_TRUE(f.cache.Find(2, 6)->IsModified());
    f.writes.clear();
    EXPECT_TRUE(f.cache.WriteModified(false));
    EXPECT_EQ(f.writes, (std::vector<RunIo>{{6, 1, false}}));
}

TEST(ObjectCacheWrite, FailedWriteKeepsTheModifiedMarks) {
    FakeFile f;
    f.FillDisk(6);
    Modify(f, 1, 11);
    Modify(f, 2, 12);
    Modify(f, 4, 14);
    f.fail_writes = 1;
    EXPECT_EQ(ErrorOf([&] { f.cache.WriteModified(false); }), KELPAR_WRITEERR);
    for (int32_t n : {1, 2, 4}) EXPECT_TRUE(f.cache.Find(0, n)->IsModified());
    EXPECT_TRUE(f.cache.WriteModified(false));
    EXPECT_EQ(f.writes, (std::vector<RunIo>{{1, 2, false}, {4, 1, false}}));
    EXPECT_EQ(f.stored[3], 14u);
}

TEST(ObjectCacheSlots, FullSlotReusesTheOldestCleanUnpinnedObject) {
    FakeFile f;
    f.FillDisk(10);
    for (int32_t n = 1; n <= 4; ++n) Touch(f, n);
    Modify(f, 1, 11);
    TestObject* held = nullptr;
    ASSERT_TRUE(f.Fetch(0, 2, held));
    // Oldest first: 3, 4, 1 (modified), 2 (pinned).
    Touch(f, 5);
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{5, 2, 1, 4}));
    Touch(f, 6);
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{6, 5, 2, 1}));
    EXPECT_EQ(f.cache.Capacity(0), 4);
    EXPECT_EQ(f.write_backs, 0);
    f.cache.Release(held);
}

TEST(ObjectCacheSlots, FullOfModifiedObjectsWritesOrGrows) {
    struct Case {
        std::string what;
        bool in_transaction;
        bool pin_all;
        int32_t capacity;
        Numbers newest_first;
        std::vector<RunIo> writes;
    };
    const Case cases[] = {
        {"outside a transaction: write back, reuse the oldest", false, false, 4, {5, 4, 3, 2},
         {{1, 4, false}}},
        {"in a transaction: grow, write nothing", true, false, 6, {5, 4, 3, 2, 1}, {}},
        {"all pinned: grow", false, true, 6, {5, 4, 3, 2, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFile f;
        f.FillDisk(10);
        std::vector<TestObject*> held;
        for (int32_t n = 1; n <= 4; ++n) {
            TestObject* o = nullptr;
            ASSERT_TRUE(f.Fetch(0, n, o));
            o->value = 50 + n;
            o->SetModified();
            if (c.pin_all) held.push_back(o);
            else f.cache.Release(o);
        }
        f.in_transaction = c.in_transaction;
        Touch(f, 5);
        EXPECT_EQ(f.cache.Capacity(0), c.capacity);
        EXPECT_EQ(f.cache.NewestFirst(0), c.newest_first);
        EXPECT_EQ(f.writes, c.writes);
        for (TestObject* o : held) f.cache.Release(o);
    }
}

// Modified objects wait off the chain that reuse searches, however many a
// transaction piles up; once written, or once their holder clears the mark,
// they rejoin it at their place of use and are reused in that order.
TEST(ObjectCacheSlots, ModifiedObjectsWaitOffTheReuseChainAndRejoinItAtTheirPlace) {
    FakeFile f;
    f.FillDisk(4000);
    f.in_transaction = true;
    for (int32_t n = 1; n <= 1000; ++n) Modify(f, n, static_cast<uint32_t>(n));
    EXPECT_EQ(f.cache.Capacity(0), 1000);  // grown for them, nothing written
    Touch(f, 2001);
    Touch(f, 2002);
    EXPECT_EQ(f.cache.ReusableNewestFirst(0), (Numbers{2002, 2001}));
    // Full: the oldest unmodified object goes, past a thousand older modified ones.
    Touch(f, 2003);
    EXPECT_EQ(f.cache.Capacity(0), 1002);
    EXPECT_EQ(f.cache.ReusableNewestFirst(0), (Numbers{2003, 2002}));
    for (int32_t n = 1; n <= 1000; ++n) ASSERT_TRUE(f.cache.Find(0, n) && f.cache.Find(0, n)->IsModified()) << n;
    // Holders clear the marks of 500 and 600: back among the unmodified, by use.
    TestObject* a = nullptr;
    TestObject* b = nullptr;
    ASSERT_TRUE(f.Fetch(0, 500, a));
    ASSERT_TRUE(f.Fetch(0, 600, b));
    a->SetModified(false);
    EXPECT_EQ(f.cache.ReusableNewestFirst(0), (Numbers{500, 2003, 2002}));
    f.cache.Release(a);
    f.cache.Release(b);
    // Written, the others rejoin by their use, older than 2002.
    f.in_transaction = false;
    ASSERT_TRUE(f.cache.WriteModified(false));
    EXPECT_EQ(f.writes, (std::vector<RunIo>{{1, 499, false}, {501, 1000 - 500, false}}));
    const Numbers reusable = f.cache.ReusableNewestFirst(0);
    ASSERT_EQ(reusable.size(), 1002u);
    EXPECT_EQ(Numbers(reusable.begin(), reusable.begin() + 5), (Numbers{600, 500, 2003, 2002, 1000}));
    EXPECT_EQ(Numbers(reusable.end() - 2, reusable.end()), (Numbers{2, 1}));
    EXPECT_EQ(f.cache.NewestFirst(0), reusable);
    Touch(f, 3001);
    Touch(f, 3002);
    EXPECT_EQ(f.cache.Find(0, 1), nullptr);
    EXPECT_EQ(f.cache.Find(0, 2), nullptr);
    EXPECT_NE(f.cache.Find(0, 3), nullptr);
    EXPECT_EQ(f.cache.Capacity(0), 1002);
}

// A table that no other process can change keeps every object it reads
// until its budget is spent, also when reads bring whole runs into a slot
// that has reached its limit: a second pass over them reads nothing.
TEST(ObjectCacheSlots, ReadRunsWithinTheBudgetEvictNothing) {
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        FakeFile f;
        f.FillDisk(400);
        f.cache.SetBudget(300);
        for (int32_t k = 0; k < 300; ++k) {
            TestObject* o = nullptr;
            ASSERT_TRUE(f.Fetch(0, forward ? 1 + k : 300 - k, o, 4, forward));
            f.cache.Release(o);
        }
        EXPECT_EQ(f.cache.Count(0), 300);
        f.reads.clear();
        for (int32_t n = 1; n <= 300; ++n) Touch(f, n);
        EXPECT_TRUE(f.reads.empty()) << f.reads.size() << " reads";
        // Past the budget the oldest go, a run at a time.
        TestObject* o = nullptr;
        ASSERT_TRUE(f.Fetch(0, 301, o, 4, true));
        f.cache.Release(o);
        EXPECT_EQ(f.cache.Count(0), 300);
        EXPECT_EQ(f.cache.Find(0, 1), nullptr);
        EXPECT_EQ(f.cache.Find(0, 4), nullptr);
        EXPECT_NE(f.cache.Find(0, 5), nullptr);
    }
}

TEST(ObjectCacheSlots, ObjectsOfAReadInProgressAreNotWritten) {
    auto sizing = testing::SmallSizing();
    sizing.DefaultCapacity = 2;
    FakeFile f(1, sizing);
    f.FillDisk(10);
    Modify(f, 2, 22);
    Modify(f, 3, 33);
    // Reading 1..3 needs a slot for 1; 2 and 3 lie in the read, so nothing
    // is written and the slot grows.
    TestObject* o = nullptr;
    ASSERT_TRUE(f.Fetch(0, 1, o, 3, true));
    f.cache.Release(o);
    EXPECT_EQ(f.write_backs, 1);
    EXPECT_TRUE(f.writes.empty());
    EXPECT_EQ(f.cache.Capacity(0), 4);
    EXPECT_EQ(f.cache.Find(0, 2)->value, 22u);
    EXPECT_TRUE(f.cache.Find(0, 3)->IsModified());
}

TEST(ObjectCacheSlots, AppendTakesAClearedPinnedObject) {
    FakeFile f;
    f.FillDisk(4);
    for (int32_t n = 1; n <= 4; ++n) Touch(f, n);
    TestObject* o = f.cache.Append(0, 5);  // reuses the object of 1
    EXPECT_EQ(o->Number(), 5);
    EXPECT_EQ(o->value, 0u);
    EXPECT_EQ(o->Pins(), 1);
    EXPECT_FALSE(o->IsModified());
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{5, 4, 3, 2}));
    EXPECT_EQ(f.cache.Find(0, 5), o);
    EXPECT_EQ(f.created, 4);
    f.cache.Release(o);

    EXPECT_EQ(ErrorOf([&] { f.cache.Append(0, 5); }), KELPAR_FILECORRUPT);
    EXPECT_EQ(ErrorOf([&] { f.cache.Append(0, 0); }), KELPAR_FILECORRUPT);
}

TEST(ObjectCacheTrim, EvictsDownToTheDefaultAndKeepsTheRestAsLimit) {
    FakeFile f;
    f.FillDisk(10);
    f.in_transaction = true;
    for (int32_t n = 1; n <= 6; ++n) Modify(f, n, 60 + n);
    EXPECT_EQ(f.cache.Capacity(0), 6);
    f.in_transaction = false;
    f.cache.Trim();
    EXPECT_EQ(f.writes, (std::vector<RunIo>{{1, 6, false}}));  // modified objects written first
    EXPECT_EQ(f.cache.NewestFirst(0), (Numbers{6, 5, 4, 3}));
    EXPECT_EQ(f.cache.Capacity(0), 4);

    // Pinned objects stay; the limit becomes their number.
    std::vector<TestObject*> held;
    for (int32_t n = 1; n <= 6; ++n) {
        TestObject* o = nullptr;
        ASSERT_TRUE(f.Fetch(0, n, o));
        held.push_back(o);
    }
    f.cache.Trim();
    EXPECT_EQ(f.cache.Count(0), 6);
    EXPECT_EQ(f.cache.Capacity(0), 6);
    for (TestObject* o : held) f.cache.Release(o);
}

TEST(ObjectCacheTrim, AfterDiscardAndTrimTheCacheGrowsByOneStep) {
    FakeFile f(1, RecordCacheSizing(4));
    f.FillDisk(200);
    for (int32_t n = 1; n <= 10; ++n) Touch(f, n);
    f.cache.Discard();
    EXPECT_EQ(f.cache.Capacity(0), 4096);  // discarding keeps the limit
    f.cache.Trim();
    EXPECT_EQ(f.cache.Capacity(0), 0);
    for (int32_t n = 1; n <= 100; ++n) Touch(f, n);
    EXPECT_EQ(f.cache.Capacity(0), 64);
    EXPECT_EQ(f.cache.Count(0), 64);
}

TEST(ObjectCacheDiscard, DropsWithoutWritingAndKeepsPinnedObjectsForTheirHolders) {
    FakeFile f;
    f.FillDisk(6);
    Modify(f, 1, 11);
    TestObject* held = nullptr;
    ASSERT_TRUE(f.Fetch(0, 2, held));
    held->value = 22;
    f.cache.Discard();
    EXPECT_EQ(f.cache.Count(0), 0);
    EXPECT_TRUE(f.cache.NewestFirst(0).empty());
    EXPECT_TRUE(f.writes.empty());
    EXPECT_EQ(f.cache.DetachedCount(), 1u);
    EXPECT_EQ(f.cache.Pool().Count(), 1u);

    // The held object is not handed out again while held.
    TestObject* fresh = nullptr;
    ASSERT_TRUE(f.Fetch(0, 2, fresh));
    TestObject* other = nullptr;
    ASSERT_TRUE(f.Fetch(0, 3, other));
    EXPECT_NE(fresh, held);
    EXPECT_NE(other, held);
    EXPECT_EQ(fresh->value, 102u);
    EXPECT_EQ(held->value, 22u);
    EXPECT_EQ(held->Number(), 2);

    f.cache.Release(held);
    EXPECT_EQ(f.cache.DetachedCount(), 0u);
    EXPECT_EQ(f.cache.Pool().Count(), 1u);
    f.cache.Release(fresh);
    f.cache.Release(other);
    f.cache.Release(nullptr);
}

TEST(ObjectCacheDiscard, OnlyTheGivenSlotsAreDropped) {
    auto sizing = PageCacheSizing();
    sizing.ObjectSize = 4;
    FakeFile f(33, sizing);
    f.FillDisk(6);
    Touch(f, 1, 0);
    Touch(f, 2, 3);
    Touch(f, 3, 31);
    f.cache.Discard(SlotRange(0, 2) | SlotBit(31));
    EXPECT_EQ(f.cache.Count(0), 0);
    EXPECT_EQ(f.cache.Count(3), 1);
    EXPECT_EQ(f.cache.Count(31), 0);
}

TEST(ObjectCachePool, ObjectsOutsideTheCacheComeBackCleared) {
    FakeFile f;
    f.FillDisk(4);
    Modify(f, 1, 11);
    TestObject* held = nullptr;
    ASSERT_TRUE(f.Fetch(0, 1, held));
    f.cache.Release(held);
    f.cache.Discard();  // object of 1 (modified, value 11) back to the pool

    std::unique_ptr<TestObject> own = f.cache.NewObject();
    EXPECT_EQ(own.get(), held);  // recycled
    EXPECT_EQ(own->value, 0u);
    EXPECT_FALSE(own->IsModified());
    EXPECT_EQ(own->Pins(), 0);
    EXPECT_EQ(f.cache.Pool().Count(), 0u);
    f.cache.FreeObject(std::move(own));
    f.cache.FreeObject(nullptr);
    EXPECT_EQ(f.cache.Pool().Count(), 1u);
    std::unique_ptr<TestObject> a = f.cache.NewObject();
    std::unique_ptr<TestObject> b = f.cache.NewObject();  // pool empty: a new one
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(f.created, 2);
}

}  // namespace
}  // namespace kelpar
