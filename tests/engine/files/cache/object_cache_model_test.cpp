// Random operations on the object cache checked step by step against a plain
// model: a newest-first vector per slot, a vector for the file and a log of
// the writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <vector>

#include "engine/files/cache/object_cache.h"
#include "engine/files/cache/fake_cache_owner.h"

namespace kelpar {
namespace {

using testing::FakeFile;
using testing::RunIo;
using testing::TestObject;

// One cached object as the model sees it. Slots, the held list and the detached set share it
// through ModelRef, so a change made through one is seen by all.
struct ModelObject {
    int32_t n = 0;
    uint32_t value = 0;
    bool modified = false;
    int pins = 0;
    uint64_t used = 0;  // the model's use clock at its last use, over all slots
};
using ModelRef = std::shared_ptr<ModelObject>;

struct ModelSlot {
    std::vector<ModelRef> mru;  // newest first
    // Starts at DefaultCapacity. TakeSlot raises it by one within the budget, or by GrowthStep
    // when nothing can be evicted. Trim and TakeRoomFromOtherSlot set it to the slot's current
    // size.
    int32_t capacity = 0;
    int32_t unwritten_from = 0;  // lowest appended number not written since; 0 for none
};

// Outcome of a fetch: the object, false for a changed table, or an error code.
struct Outcome {
    // ok false with error 0 is the changed-table outcome. A nonzero error is a failure the real
    // cache reports by throwing.
    bool ok = false;
    uint16_t error = 0;
    ModelRef object;
};

// Mirrors the object cache in plain vectors so each step of the random test can compare every
// observable value. Fields are public so the test can set the budget, the disk and the flags
// directly.
class Model {
public:
    // Each slot's limit starts at the sizing's DefaultCapacity.
    Model(int slot_count, const TObjectCacheSizing& sizing) : sizing_(sizing), slots(slot_count) {
        for (ModelSlot& s : slots) s.capacity = sizing.DefaultCapacity;
    }

    // This is a linear scan that does not count as a use: it neither moves the object nor stamps
    // the clock.
    ModelRef Find(int slot, int32_t n) {
        for (const ModelRef& o : slots[slot].mru) {
            if (o->n == n) return o;
        }
        return nullptr;
    }

    // Writes every modified, unpinned object of the chosen slots, sorted by number, as one write
    // per run of consecutive numbers. For example, modified 3, 4, 5 and 9 log {3,3,flush} and
    // {9,1,flush}. Returns false when there is nothing to write.
    bool WriteModified(bool flush, TSlotSet set) {
        std::vector<ModelRef> list;
        for (size_t i = 0; i < slots.size(); ++i) {
            if ((set & SlotBit(static_cast<int>(i))) == 0) continue;
            for (const ModelRef& o : slots[i].mru) {
                // Objects inside a read that is in progress are skipped. TakeSlot can call this in
                // the middle of Fetch's merge.
                if (o->modified && o->pins == 0 && !InWindow(o->n)) list.push_back(o);
            }
        }
        if (list.empty()) return false;
        std::sort(list.begin(), list.end(), [](const ModelRef& a, const ModelRef& b) { return a->n < b->n; });
        size_t start = 0;
        while (start < list.size()) {
            size_t end = start + 1;
            while (end < list.size() && list[end]->n == list[end - 1]->n + 1) ++end;
            writes.push_back({list[start]->n, static_cast<int32_t>(end - start), flush});
            for (size_t k = start; k < end; ++k) {
                // Numbers are 1-based, so object n is disk[n-1]. Writing an appended object past
                // the end first grows the file with zeros.
                if (disk.size() < static_cast<size_t>(list[k]->n)) disk.resize(list[k]->n, 0);
                disk[list[k]->n - 1] = list[k]->value;
                list[k]->modified = false;
            }
            start = end;
        }
        // What is still modified at or above the mark was skipped (pinned):
        // appended and not on the file yet.
        for (size_t i = 0; i < slots.size(); ++i) {
            if ((set & SlotBit(static_cast<int>(i))) == 0 || slots[i].unwritten_from == 0) continue;
            int32_t lowest = 0;
            for (const ModelRef& o : slots[i].mru) {
                if (o->modified && o->n >= slots[i].unwritten_from && (lowest == 0 || o->n < lowest)) lowest = o->n;
            }
            // The mark becomes 0 once every appended object at or above it has been written.
            slots[i].unwritten_from = lowest;
        }
        return true;
    }

    // A hit moves the object to the front and pins it. A miss reads a window of up to run objects
    // ending or starting at n, clamped to [1, ReadAheadCount]. With RecordLike, run 0 gives 1 and
    // run 6 gives 4.
    Outcome Fetch(int slot, int32_t n, int32_t run, bool forward, bool changed) {
        Outcome out;
        // A number below 1 fails before any lookup, even when a copy is cached.
        if (n < 1) return Fail(KELPAR_FILECORRUPT);
        if (ModelRef hit = Find(slot, n)) {
            MoveToFront(slot, hit);
            ++hit->pins;
            out.ok = true;
            out.object = hit;
            return out;
        }
        // On a changed table the outcome is ok false, and nothing is read or evicted.
        if (changed) return out;
        int32_t count = std::clamp(run, 1, std::max(sizing_.ReadAheadCount, 1));
        // A read stops before an appended object that is not on the file yet.
        if (const int32_t mark = slots[slot].unwritten_from; mark != 0) {
            // Appended objects not yet written shorten the window so it stops before them. Forward
            // from 10 with count 4 and an unwritten 12: the cut is 2, so 10 and 11 are read.
            // Backward from 10 with an unwritten 8: 9 and 10 are read.
            int32_t cut = count;
            for (const ModelRef& o : slots[slot].mru) {
                if (!o->modified || o->n < mark) continue;
                if (forward && o->n > n && int64_t{o->n} < int64_t{n} + count) cut = std::min(cut, o->n - n);
                if (!forward && o->n < n && int64_t{o->n} > int64_t{n} - count) cut = std::min(cut, n - o->n);
            }
            count = cut;
        }
        // Keeps the window inside 1..INT32_MAX. For example, backward from n=2 with count 4 gives
        // count 2 and first 1.
        count = forward ? std::min<int64_t>(count, int64_t{std::numeric_limits<int32_t>::max()} - n + 1)
                        : std::min(count, n);
        const int32_t first = forward ? n : n - count + 1;
        // Only objects that exist on the file are merged. With 40 on disk, a window at 39 of 4
        // gives available 2. The read fails unless short reads are allowed.
        int64_t available = static_cast<int64_t>(disk.size()) - first + 1;
        available = std::clamp<int64_t>(available, 0, count);
        if (available < count && !allow_short_read) return Fail(KELPAR_READERR);
        // Publishes the window for InWindow while TakeSlot may write back.
        window_first_ = first;
        window_count_ = count;
        ModelRef result;
        // A cached copy is refreshed from disk only if it is clean and unpinned, and it keeps its
        // place in the order. A missing object takes a new slot, which may evict another object.
        auto merge = [&](int32_t m) {
            ModelRef o = Find(slot, m);
            if (o) {
                if (!o->modified && o->pins == 0) o->value = disk[m - 1];
            } else {
                o = TakeSlot(slot, m);
                o->value = disk[m - 1];
            }
            if (m == n) result = o;
        };
        // TakeSlot inserts at the front, so n is merged last and becomes newest. Forward from 10
        // with 3 inserts 12, 11, 10, giving the order 10, 11, 12.
        if (forward) {
            for (int64_t i = available - 1; i >= 0; --i) merge(first + static_cast<int32_t>(i));
        } else {
            for (int64_t i = 0; i < available; ++i) merge(first + static_cast<int32_t>(i));
        }
        window_count_ = 0;
        // With short reads allowed, a window that stops before n leaves no result. An example is a
        // forward read past the end of the file.
        if (!result) return Fail(KELPAR_FILECORRUPT);
        ++result->pins;
        out.ok = true;
        out.object = result;
        return out;
    }

    // The new object is pinned, and the slot's mark drops to n if n is lower than it or no mark is
    // set.
    ModelRef Append(int slot, int32_t n) {
        ModelRef o = TakeSlot(slot, n);
        ++o->pins;
        int32_t& mark = slots[slot].unwritten_from;
        if (mark == 0 || n < mark) mark = n;
        return o;
    }

    // Evicts the oldest clean, unpinned objects until each chosen slot is at DefaultCapacity. When
    // none is reusable it writes all slots back once and retries. Afterwards the limit equals the
    // size, which can be below the default.
    void Trim(TSlotSet set) {
        for (size_t i = 0; i < slots.size(); ++i) {
            if ((set & SlotBit(static_cast<int>(i))) == 0) continue;
            ModelSlot& s = slots[i];
            while (static_cast<int32_t>(s.mru.size()) > sizing_.DefaultCapacity) {
                int victim = OldestReusable(s);
                if (victim < 0) {
                    WriteModified(false, kAllSlots);
                    victim = OldestReusable(s);
                }
                if (victim < 0) break;
                s.mru.erase(s.mru.begin() + victim);
            }
            s.capacity = static_cast<int32_t>(s.mru.size());
        }
    }

    // Returns the pinned objects that leave the cache but stay held.
    void Discard(TSlotSet set) {
        // Pinned objects go to the detached set until their last release. The slot is emptied and
        // its mark cleared, but its limit is kept.
        for (size_t i = 0; i < slots.size(); ++i) {
            if ((set & SlotBit(static_cast<int>(i))) == 0) continue;
            for (const ModelRef& o : slots[i].mru) {
                if (o->pins > 0) detached.insert(o);
            }
            slots[i].mru.clear();
            slots[i].unwritten_from = 0;
        }
    }

    void Release(const ModelRef& o) {
        // A release never takes pins below zero. Erasing from detached does nothing for an object
        // still in a slot.
        if (o->pins > 0) --o->pins;
        if (o->pins == 0) detached.erase(o);
    }

    std::vector<int32_t> NewestFirst(int slot) const {
        std::vector<int32_t> numbers;
        for (const ModelRef& o : slots[slot].mru) numbers.push_back(o->n);
        return numbers;
    }

    // The unmodified objects, newest first: the only ones reuse looks at.
    std::vector<int32_t> ReusableNewestFirst(int slot) const {
        std::vector<int32_t> numbers;
        for (const ModelRef& o : slots[slot].mru) {
            if (!o->modified) numbers.push_back(o->n);
        }
        return numbers;
    }

    // This is a copy of the case's sizing. Only DefaultCapacity, ReadAheadCount and GrowthStep are
    // consulted.
    TObjectCacheSizing sizing_;
    int32_t budget = 0;  // objects all slots may hold beyond their limits
    std::vector<ModelSlot> slots;
    std::vector<uint32_t> disk;
    std::vector<RunIo> writes;
    // Compared in size with the cache's DetachedCount after every step.
    std::set<ModelRef> detached;
    // While set, TakeSlot will not write modified objects to make room; it grows the slot instead.
    bool in_transaction = false;
    bool allow_short_read = true;

private:
    // Also clears the window, since Fetch can fail after setting it.
    Outcome Fail(uint16_t code) {
        Outcome out;
        out.error = code;
        window_count_ = 0;
        return out;
    }

    bool InWindow(int32_t n) const {
        // The window is the half-open range [first, first+count). A count of 0 means no read is in
        // progress.
        return window_count_ > 0 && n >= window_first_ && n < window_first_ + window_count_;
    }

    void MoveToFront(int slot, const ModelRef& o) {
        // The stamp orders uses across all slots for TakeRoomFromOtherSlot.
        o->used = ++clock_;
        auto& mru = slots[slot].mru;
        mru.erase(std::find(mru.begin(), mru.end(), o));
        mru.insert(mru.begin(), o);
    }

    // Scans from the back, the oldest end, for the first clean, unpinned object. Returns its
    // index, or -1 when there is none.
    static int OldestReusable(const ModelSlot& s) {
        for (int i = static_cast<int>(s.mru.size()) - 1; i >= 0; --i) {
            if (!s.mru[i]->modified && s.mru[i]->pins == 0) return i;
        }
        return -1;
    }

    int32_t CachedCount() const {
        size_t total = 0;
        for (const ModelSlot& s : slots) total += s.mru.size();
        return static_cast<int32_t>(total);
    }

    // A spent budget: the oldest clean, unpinned object of all slots makes
    // room when another slot holds it, and that slot's limit comes down.
    bool TakeRoomFromOtherSlot(int slot) {
        // Strict < keeps the lowest slot index on equal stamps. holder is always set together with
        // victim, so slots[holder] is valid in the comparison.
        int holder = -1, victim = -1;
        for (int k = 0; k < static_cast<int>(slots.size()); ++k) {
            const int i = OldestReusable(slots[k]);
            if (i >= 0 && (victim < 0 || slots[k].mru[i]->used < slots[holder].mru[victim]->used)) {
                holder = k;
                victim = i;
            }
        }
        // The room is refused when the oldest candidate lies in the requesting slot itself. That
        // slot then evicts normally in TakeSlot.
        if (victim < 0 || holder == slot) return false;
        ModelSlot& h = slots[holder];
        h.mru.erase(h.mru.begin() + victim);
        h.capacity = static_cast<int32_t>(h.mru.size());
        return true;
    }

    // Adds object n at the front, unpinned. It first tries to grow a full slot by one through the
    // budget, then evicts the oldest reusable object. When nothing can be evicted the limit grows
    // by GrowthStep instead.
    ModelRef TakeSlot(int slot, int32_t n) {
        ModelSlot& s = slots[slot];
        const auto count = static_cast<int32_t>(s.mru.size());
        // Under OneSlotWithinABudget the limit goes 5, 6, and so on while fewer than 12 are
        // cached. At 12 the only holder is the slot itself, so the slot evicts.
        if (count >= s.capacity && budget > 0 && (budget > CachedCount() || TakeRoomFromOtherSlot(slot))) {
            s.capacity = count + 1;
        }
        if (static_cast<int32_t>(s.mru.size()) >= s.capacity) {
            int victim = OldestReusable(s);
            // A successful write-back need not free a victim, because pinned and in-window objects
            // stay modified.
            if (victim < 0 && !in_transaction && WriteModified(false, kAllSlots)) victim = OldestReusable(s);
            if (victim >= 0) {
                s.mru.erase(s.mru.begin() + victim);
            } else {
                s.capacity += sizing_.GrowthStep;
            }
        }
        auto o = std::make_shared<ModelObject>();
        o->n = n;
        o->used = ++clock_;
        s.mru.insert(s.mru.begin(), o);
        return o;
    }

    int32_t window_first_ = 0;
    int32_t window_count_ = 0;
    uint64_t clock_ = 0;
};

// One pin held by the test. Each successful fetch or append adds one entry and each release
// removes one.
struct Held {
    TestObject* real;
    ModelRef model;
};

struct ModelCase {
    const char* name;
    int slots;
    TObjectCacheSizing sizing;
    // A budget of 0 means no budget, and TakeSlot never grows by one.
    int32_t budget = 0;
    // Lowered, the cache renumbers its use clock every few dozen uses.
    uint32_t clock_limit = std::numeric_limits<uint32_t>::max();
};

// Lets gtest print a case by its name.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// Small limits with a 40-object file make eviction, growth and read-ahead frequent.
TObjectCacheSizing RecordLike() {
    auto s = testing::SmallSizing();
    s.DefaultCapacity = 5;
    s.GrowthStep = 3;
    s.ReadAheadCount = 4;
    return s;
}

TObjectCacheSizing PageLike() {
    auto s = PageCacheSizing();
    s.ObjectSize = 4;
    return s;
}

class ObjectCacheModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ObjectCacheModel, RandomOperationsMatchTheModel) {
    const ModelCase& c = GetParam();
    const int kSlots = c.slots;
    // Each seed starts a fresh file and model and runs 1500 weighted random operations.
    for (uint32_t seed = 1; seed <= 25; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

        FakeFile f(kSlots, c.sizing);
        Model m(kSlots, c.sizing);
        f.cache.SetBudget(c.budget);
        f.cache.SetClockLimit(c.clock_limit);
        m.budget = c.budget;
        f.FillDisk(40);
        // The model starts from the same 40 stored values, and appends number on from 41.
        m.disk = f.stored;
        int32_t next = 41;
        std::vector<Held> held;
        // With several slots every number belongs to one slot, as index pages do.
        auto slot_of = [&](int32_t n) { return kSlots == 1 ? 0 : static_cast<int>(n % kSlots); };
        auto random_slots = [&]() -> TSlotSet {
            // Random bits are masked to the existing slots, so the set can be empty.
            return kSlots == 1 ? kAllSlots : static_cast<TSlotSet>(rng()) & SlotRange(0, kSlots - 1);
        };

        for (int step = 0; step < 1500; ++step) {
            const int op = pick(0, 99);
            if (op < 35) {  // fetch
                // Numbers up to two past the last appended one reach beyond the file, and about
                // one fetch in 51 asks for 0.
                int32_t n = pick(1, next + 2);
                if (pick(0, 50) == 0) n = 0;
                const int slot = slot_of(n);
                // Runs and backward reads are used only with one slot, since with several slots a
                // neighbouring number belongs to another slot.
                const int32_t run = kSlots == 1 ? pick(0, 6) : 1;
                const bool forward = kSlots == 1 ? pick(0, 1) == 1 : true;
                const bool changed = pick(0, 9) == 0;
                Outcome expected = m.Fetch(slot, n, run, forward, changed);
                TestObject* real = nullptr;
                uint16_t error = 0;
                bool ok = false;
                try {
                    ok = f.Fetch(slot, n, real, run, forward, changed);
                } catch (const EKELPAREngineError& e) {
                    error = e.ErrorCode;
                }
                ASSERT_EQ(error, expected.error) << "fetch " << n;
                ASSERT_EQ(ok, expected.ok) << "fetch " << n;
                if (ok) {
                    ASSERT_NE(real, nullptr);
                    held.push_back({real, expected.object});
                } else {
                    ASSERT_EQ(real, nullptr);
                }
            } else if (op < 55) {  // release
                if (held.empty()) continue;
                const size_t i = static_cast<size_t>(pick(0, static_cast<int>(held.size()) - 1));
                f.cache.Release(held[i].real);
                m.Release(held[i].model);
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (op < 68) {  // change a held object
                if (held.empty()) continue;
                const Held& h = held[static_cast<size_t>(pick(0, static_cast<int>(held.size()) - 1))];
                const auto v = static_cast<uint32_t>(rng());
                h.real->value = v;
                h.real->SetModified();
                h.model->value = v;
                h.model->modified = true;
            } else if (op < 70) {  // the owner clears the mark of a held object read from the file
                if (held.empty()) continue;
                const Held& h = held[static_cast<size_t>(pick(0, static_cast<int>(held.size()) - 1))];
                if (h.model->n > 40) continue;  // appended: modified until written
                h.real->SetModified(false);
                h.model->modified = false;
            } else if (op < 72) {  // append
                const int32_t n = next++;
                const int slot = slot_of(n);
                TestObject* real = f.cache.Append(slot, n);
                ModelRef model = m.Append(slot, n);
                const auto v = static_cast<uint32_t>(rng());
                real->value = v;
                real->SetModified();
                model->value = v;
                model->modified = true;
                held.push_back({real, model});
            } else if (op < 80) {  // write back
                const bool flush = pick(0, 1) == 1;
                const TSlotSet set = random_slots();
                ASSERT_EQ(f.cache.WriteModified(flush, set), m.WriteModified(flush, set));
            } else if (op < 84) {
                const TSlotSet set = random_slots();
                f.cache.Trim(set);
                m.Trim(set);
            } else if (op < 86) {
                const TSlotSet set = random_slots();
                f.cache.Discard(set);
                m.Discard(set);
            } else if (op < 95) {  // another writer changes the file
                if (f.stored.empty()) continue;
                const size_t i = static_cast<size_t>(pick(0, static_cast<int>(f.stored.size()) - 1));
                const auto v = static_cast<uint32_t>(rng());
                f.stored[i] = v;
                m.disk[i] = v;
            } else if (op < 98) {
                // Both flags flip together so the cache and the model stay in the same mode.
                f.in_transaction = m.in_transaction = !m.in_transaction;
            } else {
                f.allow_short_read = m.allow_short_read = !m.allow_short_read;
            }

            // Everything observable agrees with the model.
            for (int s = 0; s < kSlots; ++s) {
                ASSERT_EQ(f.cache.NewestFirst(s), m.NewestFirst(s)) << "slot " << s << " step " << step;
                ASSERT_EQ(f.cache.ReusableNewestFirst(s), m.ReusableNewestFirst(s)) << "slot " << s;
                // Limits must match too, since they decide when growth and eviction happen.
                ASSERT_EQ(f.cache.Capacity(s), m.slots[s].capacity) << "slot " << s;
                for (const ModelRef& o : m.slots[s].mru) {
                    const TestObject* r = f.cache.Find(s, o->n);
                    ASSERT_NE(r, nullptr);
                    ASSERT_EQ(r->value, o->value) << "object " << o->n;
                    ASSERT_EQ(r->IsModified(), o->modified) << "object " << o->n;
                    ASSERT_EQ(r->Pins(), o->pins) << "object " << o->n;
                }
            }
            for (const Held& h : held) {
                ASSERT_EQ(h.real->Number(), h.model->n);
                ASSERT_EQ(h.real->value, h.model->value);
                ASSERT_EQ(h.real->Pins(), h.model->pins);
            }
            // Pinned objects of discarded slots must be held by both sides in equal number.
            ASSERT_EQ(f.cache.DetachedCount(), m.detached.size());
            ASSERT_EQ(f.stored, m.disk) << "step " << step;
            ASSERT_EQ(f.writes, m.writes) << "step " << step;
        }
        // Releases the pins still held before the file and its cache go away.
        for (const Held& h : held) f.cache.Release(h.real);
    }
}

// Each case's name becomes its test name through the last argument.
INSTANTIATE_TEST_SUITE_P(Shapes, ObjectCacheModel,
                         ::testing::Values(ModelCase{"OneSlotWithReadAhead", 1, RecordLike()},
                                           ModelCase{"PerIndexSlots", 3, PageLike()},
                                           ModelCase{"OneSlotWithinABudget", 1, RecordLike(), 12},
                                           ModelCase{"PerIndexSlotsWithinABudget", 3, PageLike(), 10},
                                           ModelCase{"UseClockRenumbered", 1, RecordLike(), 0, 40},
                                           ModelCase{"UseClockRenumberedPerIndexSlots", 3, PageLike(), 0, 40},
                                           ModelCase{"UseClockRenumberedWithinABudget", 3, PageLike(), 10, 40}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelpar
