// The object cache shared by the three table files: records of the data file,
// index pages of the index file and blocks of the BLOB file.
//
// One TObjectCache per file holds one or more slots (the data and BLOB files
// use one; the index file one per descriptor slot, so each index has its own
// list and limit). Per slot it keeps the cached objects in a table by number
// (a miss costs the same however many objects the slot holds) and on two
// chains from newest to oldest use: the unmodified objects, where reuse and
// eviction look, and the modified ones, which wait there until they are
// written (a transaction may keep thousands of them, and the search for an
// object to reuse never walks past them). Each object carries the use clock
// of its last use, so that both chains together give the one order of use and
// a written object rejoins the unmodified chain at its place. All slots share
// one pool of free objects (TObjectStack). The cache decides which object to
// reuse or evict (the oldest that is neither modified nor pinned), merges fresh reads (a modified or
// pinned object keeps its image) and writes modified objects back in runs of
// consecutive numbers, one write per run. Everything that touches the file or
// an image is the owner's: reading and writing bytes, encoding and decoding,
// the transaction-lock test and the corruption error.
//
// A fetch returns the pinned object and true, or false with no object when the
// change check run on a miss found the table changed: the caller then starts
// its operation again. Every fetched or appended object is handed back with
// Release. A read never reaches an appended object that is not written yet
// (the owner's next number counts it, the file does not hold it).
//
// Usage by the three owners. Each object class derives from TCacheObject and
// overrides ClearImage (TRecord also NumberAssigned, for bytes 1-4 of its
// image); each file implements TObjectCacheOwner<T>, its WriteBack being its
// own write-back without flush (WriteDirtyRecords(false), FlushPages(false),
// FlushBlocks(false)); NewObject/FreeObject serve NewRecordObject and the like.
//
//   Data file (records by record number, one slot):
//     TObjectCache<TRecord> cache_{*this, 1, RecordCacheSizing(0)};
//     Open:   cache_.Configure(RecordCacheSizing(R));
//     GetRecord: n = NextRecordNo -> check the limits, cache_.Append(0, n),
//       NextRecordNo + 1; otherwise
//       auto miss = MakeFetchMiss<TRecord>(
//           [&] { return !strict && cursor->ReadLockAndResync(); },
//           [&] { return !read_ahead ? 1 : use_cursor_run
//                     ? cursor->VisibleRunLength(cache_.ReadAheadCount(), forward)
//                     : std::min(cache_.ReadAheadCount(), NextRecordNo - n); },
//           [](TRecord& r, uint8_t* image) { r.LoadFrom(image); });
//       return cache_.Fetch(0, n, forward, miss, record);
//     ReleaseRecord: cache_.Release(record);   WriteDirtyRecords: cache_.WriteModified(flush);
//     DropCache: cache_.Discard();              TrimCache: cache_.Trim();
//
//   Index file (pages by page number, slot = the cursor's index number,
//   kPageCacheSlots slots; the free-page lists stay the owner's):
//     TObjectCache<TPage> cache_{*this, kPageCacheSlots, PageCacheSizing()};
//     GetPage: append through cache_.Append(slot, p) and type the page for its
//       slot; otherwise Fetch(slot, p, true, miss, page) with a RunLength of 1
//       and a Load that types the page and calls ReadFromBuffer(image, allocating).
//     FlushPages / TrimCache / DiscardPages pass the slot set 0..IndexCount
//       (plus 31 when asked): SlotRange(0, IndexCount) | SlotBit(31).
//
//   BLOB file (blocks by block number, one slot):
//     TObjectCache<TBlock> cache_{*this, 1, BlockCacheSizing(0)};
//     Open: cache_.Configure(BlockCacheSizing(BlockSize)); GetBlock as for records,
//       forward only, RunLength = read_ahead ? min(ReadAheadCount, count,
//       NextBlockNo - n) : 1, Load = ReadFromBuffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/files/cache/cache_object.h"
#include "engine/files/cache/number_table.h"
#include "engine/files/cache/object_stack.h"

namespace kelpar {

// A set of cache slots, one bit per slot (at most 64 slots).
using TSlotSet = uint64_t;
inline constexpr TSlotSet kAllSlots = ~TSlotSet{0};
constexpr TSlotSet SlotBit(int slot) { return TSlotSet{1} << slot; }
// Slots first..last, both included.
constexpr TSlotSet SlotRange(int first, int last) {
    TSlotSet set = 0;
    for (int s = first; s <= last && s < 64; ++s) set |= SlotBit(s);
    return set;
}

// Sizes of one file's cache, fixed by the owner at open.
struct TObjectCacheSizing {
    uint32_t ObjectSize = 0;      // bytes of one stored image
    int32_t DefaultCapacity = 0;  // per slot: the limit at open and the trim target
    int32_t GrowthStep = 1;       // added to a slot's limit when nothing in it can be reused
    int32_t ProbeCount = 0;       // newest objects looked at before the binary search
    int32_t ReadAheadCount = 1;   // most objects one read brings in
    size_t PoolReserve = 0;       // room the pool list starts with
    // Objects are found through a table indexed by number rather than by
    // hashing in the slot's table: for files whose numbers are dense and
    // shared by all slots (index pages), which also answers at once which
    // slot holds a number.
    bool NumberMap = false;
};

// Records of record size R: up to 16 KiB (at most 8192 records) cached, reads
// of up to 8 KiB, growth by 64, four newest probed.
TObjectCacheSizing RecordCacheSizing(uint16_t record_size);
// Index pages: 2 per index at first, growth by 4, two newest probed, no read-ahead.
TObjectCacheSizing PageCacheSizing();
inline constexpr int kPageCacheSlots = 33;
inline constexpr uint32_t kIndexPageSize = 4096;
// BLOB blocks of BlockSize bytes: up to 32 KiB (at most 8192 blocks) cached,
// reads of up to 16 KiB, growth by 16, four newest probed.
TObjectCacheSizing BlockCacheSizing(uint16_t block_size);

// The fixed budget of a table that no other process can change (opened
// exclusively, or in the in-memory database): no change detection depends on
// its cache misses, so it may keep up to this many bytes of index page images
// and of cached records, beyond the shared rules' limits. The table
// passes them to TIndexFile::SetCacheBudget and TDataFile::SetCacheBudget.
// Sized so that a table of a million short rows with two indexes is held
// whole: a walk over a table just larger than its cache misses on every
// step, as the least recently used record is always the next one wanted.
inline constexpr int64_t kPrivateTablePageBudget = int64_t{64} << 20;    // 16384 pages
// The record budget counts what a cached record really takes (the data
// file's TDataFile::BudgetRecords): 176 MiB holds 2^20 records of 35 bytes
// (176 bytes each with the cache's table), longer records fewer.
inline constexpr int64_t kPrivateTableRecordBudget = int64_t{176} << 20;

// Objects of size bytes that a budget of bytes holds (none for size 0).
inline int32_t BudgetObjects(int64_t bytes, uint32_t size) {
    if (bytes <= 0 || size == 0) return 0;
    return static_cast<int32_t>(std::min<int64_t>(bytes / size, std::numeric_limits<int32_t>::max()));
}

// What the cache needs from the file that owns it.
template <class T>
class TObjectCacheOwner {
public:
    virtual ~TObjectCacheOwner() = default;

    // A new object sized for the file (the pool is empty).
    virtual std::unique_ptr<T> CreateObject() = 0;
    // Reads the stored images of objects first..first+count-1 into buffer
    // (count * ObjectSize bytes) with one read; returns the bytes read, fewer
    // only where the owner allows a short read (otherwise it raises).
    virtual size_t ReadImages(int32_t first, int32_t count, uint8_t* buffer) = 0;
    // Encodes one object's image for writing (scrambled when the table is).
    virtual void StoreImage(T& object, uint8_t* image) = 0;
    // Writes the images of objects first..first+count-1 with one write; flush
    // asks for the operating-system flush after it.
    virtual void WriteImages(int32_t first, int32_t count, const uint8_t* buffer, bool flush) = 0;
    // For one write over modified objects and the unchanged ones between
    // them: reads the images of first..first+count-1 as the file holds them
    // (the unchanged ones are written back as they are). False when the
    // owner writes only changed objects, or the file does not hold them all.
    virtual bool ReadSpan(int32_t first, int32_t count, uint8_t* buffer) {
        (void)first;
        (void)count;
        (void)buffer;
        return false;
    }
    // The owner's own write-back without flush (over the slots it writes);
    // true when anything was written. Used when a full slot has nothing to reuse.
    virtual bool WriteBack() = 0;
    // Before WriteModified writes its runs ({first number, count}, in number
    // order); a file whose writes can be taken back keeps their old bytes.
    virtual void BeforeWriteRuns(const std::vector<std::pair<int32_t, int32_t>>& /*runs*/) {}
    // While the table holds its transaction lock a full slot grows instead of
    // writing back to make room.
    virtual bool HoldsTransactionLock() = 0;
    // Raises the owner's corruption error with its table context.
    [[noreturn]] virtual void RaiseCorrupt() = 0;
};

// What one fetch does on a miss; supplied by the caller of the fetch.
template <class T>
class TFetchMiss {
public:
    virtual ~TFetchMiss() = default;
    // The change check: true when the table changed (the fetch returns false).
    virtual bool TableChanged() = 0;
    // Objects to read from n on in the fetch's direction (called after the
    // change check, which may have rebuilt the caller's view).
    virtual int32_t RunLength() = 0;
    // Objects the caller will ask for after n, in the order it will, that
    // do not follow n in the file (asked after the change check, when n's
    // run is n alone): read on the same miss, at most maximum of them.
    virtual void Following(int32_t maximum, std::vector<int32_t>& numbers) {
        (void)maximum;
        numbers.clear();
    }
    // Builds the object from its stored image (the image may be unscrambled in place).
    virtual void Load(T& object, uint8_t* image) = 0;
};

template <class T, class Changed, class Run, class Loader>
class TFetchMissOf final : public TFetchMiss<T> {
public:
    TFetchMissOf(Changed changed, Run run, Loader load)
        : changed_(std::move(changed)), run_(std::move(run)), load_(std::move(load)) {}
    bool TableChanged() override { return changed_(); }
    int32_t RunLength() override { return run_(); }
    void Load(T& object, uint8_t* image) override { load_(object, image); }

private:
    Changed changed_;
    Run run_;
    Loader load_;
};

// A TFetchMiss from three callables: changed() -> bool, run() -> int32_t,
// load(T&, uint8_t*).
template <class T, class Changed, class Run, class Loader>
TFetchMissOf<T, Changed, Run, Loader> MakeFetchMiss(Changed changed, Run run, Loader load) {
    return {std::move(changed), std::move(run), std::move(load)};
}

template <class T>
class TObjectCache final : private TCacheWatcher {
    static_assert(std::is_base_of_v<TCacheObject, T>, "cached objects derive from TCacheObject");
    // Slots of one cache at most.
    static constexpr int kMostSlots = 64;

    // An object class may say that loading a stored image rebuilds all of
    // the object (static constexpr bool kLoadRebuildsObject = true), so that
    // an object reused for a read need not be cleared first.
    static constexpr bool kLoadRebuildsObject = [] {
        if constexpr (requires { T::kLoadRebuildsObject; }) {
            return T::kLoadRebuildsObject;
        } else {
            return false;
        }
    }();

public:
    TObjectCache(TObjectCacheOwner<T>& owner, int slot_count, const TObjectCacheSizing& sizing)
        : owner_(owner),
          pool_([this] { return owner_.CreateObject(); }, sizing.PoolReserve),
          slots_(static_cast<size_t>(std::clamp(slot_count, 1, kMostSlots))) {
        Configure(sizing);
    }
    TObjectCache(const TObjectCache&) = delete;
    TObjectCache& operator=(const TObjectCache&) = delete;
    ~TObjectCache() {
        for (Slot& s : slots_) {
            for (Chain* c : {&s.reuse, &s.dirty}) DeleteChain(*c);
        }
        DeleteChain(detached_);
    }

    // New sizes; every slot's limit becomes the default capacity.
    void Configure(const TObjectCacheSizing& sizing) {
        sizing_ = sizing;
        sizing_.GrowthStep = std::max(sizing_.GrowthStep, 1);
        sizing_.ReadAheadCount = std::max(sizing_.ReadAheadCount, 1);
        for (Slot& s : slots_) s.capacity = std::max(sizing_.DefaultCapacity, 0);
    }

    // The pinned object n of the slot: from the cache, or read with its
    // neighbours on a miss. False (and no object) when the change check on a
    // miss found the table changed. Number 0 and a read that does not bring n
    // raise the owner's corruption error.
    [[nodiscard]] bool Fetch(int slot, int32_t n, bool forward, TFetchMiss<T>& miss, T*& object) {
        object = nullptr;
        if (n < 1) owner_.RaiseCorrupt();
        Slot& s = SlotAt(slot);
        T* found = Lookup(s, n);
        if (found != nullptr) {
            MoveToNewest(s, found);
        } else {
            if (miss.TableChanged()) return false;
            const int32_t run = HeldByFile(s, n, miss.RunLength(), forward);
            if (run == 1) ReadFollowing(s, n, miss);
            found = ReadRun(slot, n, run, forward, miss);
            if (found == nullptr || found->Number() != n) owner_.RaiseCorrupt();
        }
        found->Pin();
        object = found;
        return true;
    }

    // The pinned object n when the slot holds it (a hit, as Fetch counts
    // it); nil, nothing changed, when it does not.
    T* FetchCached(int slot, int32_t n) {
        Slot& s = SlotAt(slot);
        T* found = Lookup(s, n);
        if (found == nullptr) return nullptr;
        MoveToNewest(s, found);
        found->Pin();
        return found;
    }

    // A pinned, cleared object n for an append at the end of the file (the
    // owner has checked its limits and advances its next number). A number
    // already cached raises the corruption error.
    T* Append(int slot, int32_t n) {
        if (n < 1) owner_.RaiseCorrupt();
        Slot& s = SlotAt(slot);
        if (Find(slot, n) != nullptr) owner_.RaiseCorrupt();
        T* object = TakeSlot(s, n);
        object->Pin();
        if (s.unwritten_from == 0 || n < s.unwritten_from) s.unwritten_from = n;
        return object;
    }

    // Unpins a fetched or appended object (nil is ignored). An object dropped
    // from the cache while pinned returns to the pool at its last release.
    void Release(T* object) {
        if (object == nullptr) return;
        object->Unpin();
        if (object->place_ == TCacheObject::Place::Detached && !object->IsPinned()) PoolDetached(object);
    }

    // Whether any object waits to be written (pinned ones included).
    bool AnyModified() const {
        for (const Slot& s : slots_) {
            if (s.dirty.newest != nullptr) return true;
        }
        return false;
    }

    // Writes every modified, unpinned object of the slots (outside a read in
    // progress) in number order, one write per run of consecutive numbers.
    // Marks are cleared once their run is written. True when anything was written.
    bool WriteModified(bool flush, TSlotSet slots = kAllSlots) {
        write_list_.clear();
        for (size_t i = 0; i < slots_.size(); ++i) {
            if ((slots & SlotBit(static_cast<int>(i))) == 0) continue;
            const size_t before = write_list_.size();
            for (TCacheObject* c = slots_[i].dirty.newest; c != nullptr; c = c->older_) {
                T* o = static_cast<T*>(c);
                if (o->IsModified() && !o->IsPinned() && !InReadWindow(o->Number())) {
                    write_list_.push_back(o);
                }
            }
            // Each slot's in number order, the slots' after one another as merged below.
            std::sort(write_list_.begin() + static_cast<std::ptrdiff_t>(before), write_list_.end(), NumberLess);
        }
        if (write_list_.empty()) return false;
        // Several slots: one order by number, a slot's before the next one's on equal numbers.
        if (!std::is_sorted(write_list_.begin(), write_list_.end(), NumberLess)) {
            std::stable_sort(write_list_.begin(), write_list_.end(), NumberLess);
        }
        const size_t size = sizing_.ObjectSize;
        // Written objects go back to the unmodified chains once the writing
        // ends, also when a write fails (the runs written before it count).
        WriteBatch batch(*this, slots);
        runs_.clear();
        for (size_t k = 0; k < write_list_.size(); ++k) {
            const int32_t n = write_list_[k]->Number();
            if (k > 0 && int64_t{n} == int64_t{runs_.back().first} + runs_.back().second) {
                ++runs_.back().second;
            } else {
                runs_.emplace_back(n, 1);
            }
        }
        owner_.BeforeWriteRuns(runs_);
        size_t start = 0;
        while (start < write_list_.size()) {
            // The run of consecutive numbers, and with an owner that rewrites
            // unchanged bytes, the runs after it across small gaps: one read
            // and one write for scattered objects instead of a write each.
            size_t end = RunEnd(start, false);
            int32_t first = write_list_[start]->Number();
            int32_t count = write_list_[end - 1]->Number() - first + 1;
            bool spanned = false;
            if (const size_t span_end = RunEnd(start, true); span_end > end) {
                const int32_t span = write_list_[span_end - 1]->Number() - first + 1;
                if (write_buffer_.size() < span * size) write_buffer_.resize(span * size);
                if (owner_.ReadSpan(first, span, write_buffer_.data())) {
                    end = span_end;
                    count = span;
                    spanned = true;
                }
            }
            if (write_buffer_.size() < count * size) write_buffer_.resize(count * size);
            for (size_t k = start; k < end; ++k) {
                const size_t at = spanned ? static_cast<size_t>(write_list_[k]->Number() - first) : k - start;
                owner_.StoreImage(*write_list_[k], write_buffer_.data() + at * size);
            }
            owner_.WriteImages(first, count, write_buffer_.data(), flush);
            for (size_t k = start; k < end; ++k) write_list_[k]->modified_ = false;
            start = end;
        }
        write_list_.clear();
        for (size_t i = 0; i < slots_.size(); ++i) {
            if ((slots & SlotBit(static_cast<int>(i))) != 0) NoteWritten(slots_[i]);
        }
        return true;
    }

    // Evicts each slot down to the default capacity (writing back when only
    // modified objects are left, stopping when nothing can go); the number
    // left becomes the slot's limit.
    void Trim(TSlotSet slots = kAllSlots) {
        for (size_t i = 0; i < slots_.size(); ++i) {
            if ((slots & SlotBit(static_cast<int>(i))) == 0) continue;
            Slot& s = slots_[i];
            while (static_cast<int64_t>(s.count) > sizing_.DefaultCapacity && EvictOne(s)) {
            }
            s.capacity = s.count;
        }
    }

    // A table that no other process can change may keep more objects than
    // the slots' limits, up to this many in all its slots together (0: the
    // limits alone, the rule for shared tables). Once it is spent, the oldest
    // clean object of any slot makes room. Trim still goes back to the
    // default capacity.
    void SetBudget(int32_t objects) { budget_ = std::max(objects, 0); }
    int32_t Budget() const { return budget_; }
    // Objects cached in all slots.
    int32_t CachedCount() const { return cached_; }

    // Drops every object of the slots, nothing written; limits stay. A pinned
    // object leaves the cache but stays its holder's until released. Never
    // fails: it runs where a change is taken back and from destructors, also
    // when the process has run out of memory.
    void Discard(TSlotSet slots = kAllSlots) noexcept {
        for (size_t i = 0; i < slots_.size(); ++i) {
            if ((slots & SlotBit(static_cast<int>(i))) == 0) continue;
            Slot& s = slots_[i];
            // From the highest number down, so that the pool hands the
            // objects out again from the lowest number up (an order only:
            // without memory for the list, they go in the chains' order).
            std::vector<T*> sorted;
            try {
                sorted = SortedObjects(s);
            } catch (...) {
                sorted.clear();
            }
            s.table.Clear();
            cached_ -= s.count;
            s.count = 0;
            if (sorted.empty()) {
                for (Chain* c : {&s.reuse, &s.dirty}) {
                    for (TCacheObject* o = c->newest; o != nullptr;) {
                        TCacheObject* older = o->older_;
                        DropDiscarded(static_cast<T*>(o));
                        o = older;
                    }
                }
            }
            while (!sorted.empty()) {
                T* o = sorted.back();
                sorted.pop_back();
                DropDiscarded(o);
            }
            s.reuse = {};
            s.dirty = {};
            s.unwritten_from = 0;
        }
    }

    // Renumbers the owner's slots: slot first's objects (table, chain and
    // limit) move to slot last and slots first+1..last move down by one. The
    // owner retypes the objects for their new slots.
    void RotateSlots(int first, int last) {
        SlotAt(first);
        SlotAt(last);
        if (first >= last) return;
        std::rotate(slots_.begin() + first, slots_.begin() + first + 1, slots_.begin() + last + 1);
        for (int i = first; i <= last; ++i) {
            Slot& s = slots_[static_cast<size_t>(i)];
            for (Chain* c : {&s.reuse, &s.dirty}) {
                for (TCacheObject* o = c->newest; o != nullptr; o = o->older_) o->slot_ = static_cast<uint8_t>(i);
            }
        }
    }

    // Calls f(object) for every cached object of the slot, in number order.
    template <class F>
    void ForEach(int slot, F&& f) {
        for (T* o : SortedObjects(SlotAt(slot))) f(*o);
    }

    // Hints for a walk that knows the numbers it will fetch a few steps
    // ahead: the processor starts bringing the table entry of n (stage 1)
    // or, the entry being at hand by then, object n itself (stage 2) into
    // its cache, so the later fetch does not wait for memory. Nothing in
    // the cache changes.
    void PrefetchEntry(int slot, int32_t n) const {
        if (sizing_.NumberMap) {
            if (n >= 0 && static_cast<size_t>(n) < number_map_.size()) __builtin_prefetch(&number_map_[static_cast<size_t>(n)]);
            return;
        }
        if (const void* entry = SlotAt(slot).table.HomeAddress(n)) __builtin_prefetch(entry);
    }
    void PrefetchObject(int slot, int32_t n) const {
        const T* o = Find(slot, n);
        if (o == nullptr) return;
        // The cache-side fields and the start of the image behind them.
        const char* bytes = reinterpret_cast<const char*>(o);
        __builtin_prefetch(bytes, 1);
        if constexpr (sizeof(T) > 64) __builtin_prefetch(bytes + 64);
    }

    // An object from the pool for the caller's own use, outside the cache.
    std::unique_ptr<T> NewObject() { return pool_.Pop(); }
    void FreeObject(std::unique_ptr<T> object) { pool_.Push(std::move(object)); }

    // The cached object n of the slot without pinning it or changing its
    // recency; nil when not cached.
    T* Find(int slot, int32_t n) const {
        const Slot& s = SlotAt(slot);
        if (sizing_.NumberMap) {
            T* o = Mapped(n);
            return o != nullptr && o->slot_ == slot ? o : nullptr;
        }
        return s.table.Find(n);
    }

    // The slot that holds object n, or -1 when no slot does.
    int SlotHolding(int32_t n) const {
        if (sizing_.NumberMap) {
            const T* o = Mapped(n);
            return o != nullptr ? o->slot_ : -1;
        }
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (Find(static_cast<int>(i), n) != nullptr) return static_cast<int>(i);
        }
        return -1;
    }

    int SlotCount() const { return static_cast<int>(slots_.size()); }
    int32_t Count(int slot) const { return SlotAt(slot).count; }
    int32_t Capacity(int slot) const { return SlotAt(slot).capacity; }
    int32_t ReadAheadCount() const { return sizing_.ReadAheadCount; }
    const TObjectCacheSizing& Sizing() const { return sizing_; }
    TObjectStack<T>& Pool() { return pool_; }
    // Objects dropped while pinned and not yet released.
    size_t DetachedCount() const {
        size_t count = 0;
        for (const TCacheObject* o = detached_.newest; o != nullptr; o = o->older_) ++count;
        return count;
    }

    // The slot's numbers from the newest use to the oldest (for checks):
    // its two chains merged by their use clock.
    std::vector<int32_t> NewestFirst(int slot) const {
        std::vector<int32_t> numbers;
        const Slot& s = SlotAt(slot);
        const TCacheObject* a = s.reuse.newest;
        const TCacheObject* b = s.dirty.newest;
        while (a != nullptr || b != nullptr) {
            const bool take_a = b == nullptr || (a != nullptr && a->used_ > b->used_);
            const TCacheObject*& o = take_a ? a : b;
            numbers.push_back(o->Number());
            o = o->older_;
        }
        return numbers;
    }
    // The slot's unmodified objects from the newest use to the oldest, the
    // order in which reuse does not look at them (for checks).
    std::vector<int32_t> ReusableNewestFirst(int slot) const {
        std::vector<int32_t> numbers;
        for (const TCacheObject* o = SlotAt(slot).reuse.newest; o != nullptr; o = o->older_) {
            numbers.push_back(o->Number());
        }
        return numbers;
    }

    // The use clock renumbers every cached object's last use (keeping their
    // order) when it reaches this value; lowered only by checks, so that
    // they see it happen.
    void SetClockLimit(uint32_t limit) { clock_limit_ = std::max<uint32_t>(limit, 2); }

private:
    // Objects from the newest use to the oldest.
    struct Chain {
        TCacheObject* newest = nullptr;
        TCacheObject* oldest = nullptr;
    };

    // The cache owns the objects (on the two chains) and deletes them when
    // it goes.
    struct Slot {
        TNumberTable<T> table;  // the cached objects by number
        int32_t count = 0;      // objects cached
        Chain reuse;            // unmodified objects: where reuse and eviction look
        Chain dirty;            // modified objects, until they are written
        int32_t capacity = 0;
        // The lowest number appended and not written since (0: none). The
        // owner's next number counts such objects, the file does not hold them.
        int32_t unwritten_from = 0;
    };

    // A write-back in progress: marks cleared by it (the owner's encoding may
    // clear them too) leave their objects on the modified chain until it
    // ends, when they rejoin the unmodified chain together, each at its
    // place of use.
    class WriteBatch {
    public:
        WriteBatch(TObjectCache& cache, TSlotSet slots) : cache_(cache), slots_(slots) { cache_.batch_ = true; }
        ~WriteBatch() {
            cache_.batch_ = false;
            for (size_t i = 0; i < cache_.slots_.size(); ++i) {
                if ((slots_ & SlotBit(static_cast<int>(i))) != 0) cache_.RejoinWritten(cache_.slots_[i]);
            }
        }
        WriteBatch(const WriteBatch&) = delete;
        WriteBatch& operator=(const WriteBatch&) = delete;

    private:
        TObjectCache& cache_;
        TSlotSet slots_;
    };

    // The read in progress: its objects are not written back while it merges.
    class ReadWindow {
    public:
        ReadWindow(TObjectCache& cache, int32_t first, int32_t count) : cache_(cache) {
            cache_.window_first_ = first;
            cache_.window_count_ = count;
        }
        ~ReadWindow() {
            cache_.window_first_ = 0;
            cache_.window_count_ = 0;
        }
        ReadWindow(const ReadWindow&) = delete;
        ReadWindow& operator=(const ReadWindow&) = delete;

    private:
        TObjectCache& cache_;
    };

    Slot& SlotAt(int slot) {
        if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) owner_.RaiseCorrupt();
        return slots_[static_cast<size_t>(slot)];
    }
    const Slot& SlotAt(int slot) const {
        if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) owner_.RaiseCorrupt();
        return slots_[static_cast<size_t>(slot)];
    }

    static constexpr auto NumberLess = [](const T* a, const T* b) { return a->Number() < b->Number(); };

    // A span of one write may cross gaps of unchanged objects up to this
    // many bytes, and hold up to this many bytes in all.
    static constexpr int64_t kSpanGapBytes = 16 << 10;
    static constexpr int64_t kSpanBytes = 1 << 20;

    // The end of the write list's run from start: consecutive numbers, and
    // with across_gaps the runs that follow across small gaps.
    size_t RunEnd(size_t start, bool across_gaps) const {
        const int64_t size = sizing_.ObjectSize;
        const int64_t first = write_list_[start]->Number();
        size_t end = start + 1;
        while (end < write_list_.size()) {
            const int64_t number = write_list_[end]->Number();
            const int64_t step = number - write_list_[end - 1]->Number();
            if (step != 1 && (!across_gaps || step < 1 || (step - 1) * size > kSpanGapBytes ||
                              (number - first + 1) * size > kSpanBytes)) {
                break;
            }
            ++end;
        }
        return end;
    }

    // The slot's objects in number order (for the rare walks that need it).
    static std::vector<T*> SortedObjects(const Slot& s) {
        std::vector<T*> sorted;
        sorted.reserve(static_cast<size_t>(s.count));
        for (const Chain* c : {&s.reuse, &s.dirty}) {
            for (TCacheObject* o = c->newest; o != nullptr; o = o->older_) sorted.push_back(static_cast<T*>(o));
        }
        std::sort(sorted.begin(), sorted.end(), NumberLess);
        return sorted;
    }


    int SlotIndex(const Slot& s) const { return static_cast<int>(&s - slots_.data()); }

    // The number table (NumberMap): object n of whichever slot holds it.
    T* Mapped(int32_t n) const {
        return n >= 0 && static_cast<size_t>(n) < number_map_.size() ? number_map_[static_cast<size_t>(n)] : nullptr;
    }
    void MapSet(T* o) {
        if (!sizing_.NumberMap || o->Number() < 0) return;
        const size_t n = static_cast<size_t>(o->Number());
        if (n >= number_map_.size()) number_map_.resize(std::max(n + 1, number_map_.size() * 2), nullptr);
        number_map_[n] = o;
    }
    void MapErase(const T* o) {
        if (!sizing_.NumberMap) return;
        const int32_t n = o->Number();
        if (n >= 0 && static_cast<size_t>(n) < number_map_.size() && number_map_[static_cast<size_t>(n)] == o) {
            number_map_[static_cast<size_t>(n)] = nullptr;
        }
    }

    bool InReadWindow(int32_t n) const {
        return window_count_ > 0 && n >= window_first_ &&
               int64_t{n} < int64_t{window_first_} + window_count_;
    }

    // The number table shared by all slots; else the newest few (an object
    // used again at once), then the slot's own table.
    T* Lookup(Slot& s, int32_t n) {
        if (sizing_.NumberMap) {
            T* o = Mapped(n);
            return o != nullptr && o->slot_ == SlotIndex(s) ? o : nullptr;
        }
        TCacheObject* o = s.reuse.newest;
        for (int i = 0; i < sizing_.ProbeCount && o != nullptr; ++i, o = o->older_) {
            if (o->Number() == n) return static_cast<T*>(o);
        }
        return s.table.Find(n);
    }

    // Chains of use, newest to oldest.
    static void LinkNewest(Chain& c, TCacheObject* o) {
        o->older_ = c.newest;
        o->newer_ = nullptr;
        if (c.newest != nullptr) c.newest->newer_ = o;
        c.newest = o;
        if (c.oldest == nullptr) c.oldest = o;
    }
    static void Unlink(Chain& c, TCacheObject* o) {
        if (o->newer_ != nullptr) o->newer_->older_ = o->older_;
        else c.newest = o->older_;
        if (o->older_ != nullptr) o->older_->newer_ = o->newer_;
        else c.oldest = o->newer_;
        o->older_ = nullptr;
        o->newer_ = nullptr;
    }
    static void DeleteChain(Chain& c) noexcept {
        for (TCacheObject* o = c.newest; o != nullptr;) {
            TCacheObject* older = o->older_;
            delete static_cast<T*>(o);
            o = older;
        }
        c = {};
    }
    // An object of a discarded slot (already out of its table): a pinned
    // one waits on the detached chain for its holder's release, the rest
    // go to the pool.
    void DropDiscarded(T* o) noexcept {
        MapErase(o);
        if (o->IsPinned()) {
            o->watcher_ = nullptr;
            o->on_dirty_ = false;
            o->place_ = TCacheObject::Place::Detached;
            LinkNewest(detached_, o);
        } else {
            pool_.Push(std::unique_ptr<T>(o));
        }
    }
    // Room in the number table for n before anything changes, so that a
    // failure to grow it leaves the cache as it was.
    void MapReserve(int32_t n) {
        if (!sizing_.NumberMap || n < 0) return;
        const size_t k = static_cast<size_t>(n);
        if (k >= number_map_.size()) number_map_.resize(std::max(k + 1, number_map_.size() * 2), nullptr);
    }
    // Links o at its place of use, looking from `from` (a member of the
    // chain, nil for the newest end) towards the oldest end: objects used
    // after it stay newer. A caller that places several objects from the
    // newest used to the oldest passes the last one placed.
    static void LinkByUse(Chain& c, TCacheObject* o, TCacheObject* from = nullptr) {
        TCacheObject* newer = nullptr;
        TCacheObject* older = from != nullptr ? from : c.newest;
        if (older != nullptr) newer = older->newer_;
        while (older != nullptr && older->used_ > o->used_) {
            newer = older;
            older = older->older_;
        }
        o->newer_ = newer;
        o->older_ = older;
        if (newer != nullptr) newer->older_ = o;
        else c.newest = o;
        if (older != nullptr) older->newer_ = o;
        else c.oldest = o;
    }

    static Chain& ChainOf(Slot& s, const TCacheObject* o) { return o->on_dirty_ ? s.dirty : s.reuse; }

    // The use clock's next value for o. Before the clock would run over,
    // every cached object's use is renumbered from 1 in the same order.
    void Touch(TCacheObject* o) {
        if (clock_ >= clock_limit_) RenumberUses();
        o->used_ = ++clock_;
    }
    // One order over all slots (a spent budget compares the oldest objects
    // of different slots): every chain merged oldest first by its old values.
    void RenumberUses() {
        TCacheObject* heads[2 * kMostSlots] = {};
        size_t chains = 0;
        for (Slot& s : slots_) {
            heads[chains++] = s.reuse.oldest;
            heads[chains++] = s.dirty.oldest;
        }
        uint32_t next = 0;
        for (;;) {
            TCacheObject** oldest = nullptr;
            for (size_t i = 0; i < chains; ++i) {
                if (heads[i] != nullptr && (oldest == nullptr || heads[i]->used_ < (*oldest)->used_)) {
                    oldest = &heads[i];
                }
            }
            if (oldest == nullptr) break;
            TCacheObject* current = *oldest;
            *oldest = current->newer_;
            current->used_ = ++next;
        }
        clock_ = next;
    }

    // A cached object used now: newest on its chain.
    void MoveToNewest(Slot& s, TCacheObject* o) {
        Touch(o);
        Chain& c = ChainOf(s, o);
        if (c.newest == o) return;
        Unlink(c, o);
        LinkNewest(c, o);
    }

    // A modified mark set or cleared from outside (the owner changing an
    // object it holds): the object moves to the chain of its state, at its
    // place of use. While a write-back runs, cleared marks wait for its end.
    void ModifiedChanged(TCacheObject& object) override {
        if (object.place_ != TCacheObject::Place::Cached) return;
        if (batch_ && !object.IsModified()) return;
        MoveToChainOfState(slots_[object.slot_], &object);
    }
    void MoveToChainOfState(Slot& s, TCacheObject* o) {
        if (o->on_dirty_ == o->IsModified()) return;
        Unlink(ChainOf(s, o), o);
        o->on_dirty_ = o->IsModified();
        LinkByUse(ChainOf(s, o), o);
    }

    // After a write-back: the objects of the modified chain whose marks are
    // clear rejoin the unmodified chain, each at its place of use. Both
    // chains are in order of use, so one walk places them all, from the
    // newest used down.
    void RejoinWritten(Slot& s) {
        TCacheObject* place = nullptr;
        for (TCacheObject* o = s.dirty.newest; o != nullptr;) {
            TCacheObject* older = o->older_;
            if (!o->IsModified()) {
                Unlink(s.dirty, o);
                o->on_dirty_ = false;
                LinkByUse(s.reuse, o, place);
                place = o;
            }
            o = older;
        }
    }

    // A write-back that makes room. One that fails leaves what it could not
    // write modified, for the owner's next flush to write again and report:
    // an edit is never cut off part way through a change of the cached
    // objects (a page split, say) by a write it did not ask for.
    bool TryWriteBack() noexcept {
        try {
            return owner_.WriteBack();
        } catch (...) {
            return false;
        }
    }

    // The oldest unmodified, unpinned object. Modified objects are not on
    // this chain; pinned ones are, but only as many as their holders.
    static T* OldestReusable(const Slot& s) {
        for (TCacheObject* o = s.reuse.oldest; o != nullptr; o = o->newer_) {
            if (!o->IsPinned()) return static_cast<T*>(o);
        }
        return nullptr;
    }

    // A cached object missing from its slot's table is corruption.
    void CheckHeld(const Slot& s, const T* o) {
        if (s.table.Find(o->Number()) != o) owner_.RaiseCorrupt();
    }

    // Takes a new object into the slot, newest in use.
    // The steps that can fail (the table and the number map growing) come
    // first: a failure leaves the slot as it was and the object its own.
    void InsertCached(Slot& s, std::unique_ptr<T> o) {
        MapReserve(o->Number());
        s.table.Insert(o->Number(), o.get());
        o->place_ = TCacheObject::Place::Cached;
        o->slot_ = static_cast<uint8_t>(SlotIndex(s));
        o->on_dirty_ = o->IsModified();
        o->watcher_ = this;
        Touch(o.get());
        LinkNewest(ChainOf(s, o.get()), o.get());
        ++s.count;
        ++cached_;
        MapSet(o.get());
        o.release();  // the slot owns it now
    }

    // Takes o out of the slot and returns it to the pool.
    void RemoveToPool(Slot& s, T* o) {
        CheckHeld(s, o);
        s.table.Erase(o->Number(), o);
        --s.count;
        --cached_;
        MapErase(o);
        Unlink(ChainOf(s, o), o);
        pool_.Push(std::unique_ptr<T>(o));
    }

    // With the table's budget spent, room for one more object of slot s:
    // the oldest clean unpinned object of all slots goes, when another slot
    // holds it (that slot's limit comes down to what it keeps). Otherwise an
    // index used after others filled the budget would keep the few objects
    // it had, and read and write back on nearly every step. False when the
    // oldest such object is s's own, or there is none.
    bool TakeRoomFromOtherSlot(Slot& s) {
        Slot* holder = nullptr;
        T* victim = nullptr;
        for (Slot& other : slots_) {
            T* o = OldestReusable(other);
            if (o != nullptr && (victim == nullptr || o->used_ < victim->used_)) {
                victim = o;
                holder = &other;
            }
        }
        if (victim == nullptr || holder == &s) return false;
        RemoveToPool(*holder, victim);
        holder->capacity = holder->count;
        return true;
    }

    // A cache slot for number n (not cached yet), newest in the chain, its
    // image cleared: a pooled object while the slot is below its limit or
    // the table's budget has room (or another slot gives up its oldest
    // object to a spent budget), else the oldest clean unpinned object
    // (writing back first when there is none, unless the table holds its
    // transaction lock), else the limit grows.
    // Without clear the caller rebuilds the whole object itself (a load).
    T* TakeSlot(Slot& s, int32_t n, bool clear = true) {
        MapReserve(n);
        if (s.count >= s.capacity && budget_ > 0 && (budget_ > CachedCount() || TakeRoomFromOtherSlot(s))) {
            s.capacity = s.count + 1;  // room within the table's budget
        }
        if (s.count >= s.capacity) {
            T* victim = OldestReusable(s);
            if (victim == nullptr && !owner_.HoldsTransactionLock() && TryWriteBack()) {
                victim = OldestReusable(s);
            }
            if (victim != nullptr) {
                CheckHeld(s, victim);
                MoveToNewest(s, victim);
                s.table.Erase(victim->Number(), victim);
                MapErase(victim);
                victim->AssignNumber(n);
                if (clear) victim->Reset();  // unmodified already: it stays on the unmodified chain
                s.table.Insert(n, victim);
                MapSet(victim);
                return victim;
            }
            s.capacity += sizing_.GrowthStep;
        }
        std::unique_ptr<T> fresh = pool_.Pop();
        fresh->AssignNumber(n);
        T* object = fresh.get();
        InsertCached(s, std::move(fresh));
        return object;
    }

    // Evicts the oldest clean unpinned object to the pool, writing back first
    // when there is none; false when nothing can go.
    bool EvictOne(Slot& s) {
        T* victim = OldestReusable(s);
        if (victim == nullptr) {
            TryWriteBack();
            victim = OldestReusable(s);
        }
        if (victim == nullptr) return false;
        RemoveToPool(s, victim);
        return true;
    }

    // A detached object whose last holder let it go returns to the pool.
    void PoolDetached(T* object) {
        Unlink(detached_, object);
        pool_.Push(std::unique_ptr<T>(object));
    }

    // Drops an object whose image could not be built, so no half-built image
    // stays cached.
    void DropBroken(Slot& s, T* o) { RemoveToPool(s, o); }

    // Merges one stored image into the slot: a new object is built from it; a
    // cached one is rebuilt only when neither modified nor pinned.
    T* MergeImage(Slot& s, int32_t number, uint8_t* image, TFetchMiss<T>& miss) {
        T* object = s.table.Find(number);
        if (object != nullptr) {
            if (object->IsModified() || object->IsPinned()) return object;
        } else {
            object = TakeSlot(s, number, !kLoadRebuildsObject);
        }
        try {
            miss.Load(*object, image);
        } catch (...) {
            DropBroken(s, object);
            throw;
        }
        object->SetModified(false);
        return object;
    }

    // The merge of a read none of whose objects is cached into a full slot
    // (a scan): each object read takes the oldest unmodified, unpinned object
    // as one MergeImage after another would. The objects are chosen first and
    // moved to the newest end of the chain together once loaded (in one
    // splice when they lie next to each other there, as in a scan); the number
    // table takes the new numbers as they are loaded. Returns how
    // many objects of the run (in merge order) it merged; the rest, when it
    // ran out of objects to reuse, are merged one by one.
    int32_t MergeNewRun(Slot& s, int32_t first, int32_t whole, bool forward, TFetchMiss<T>& miss, T*& last) {
        // A slot below its limit, or a table below its budget, takes new
        // objects (TakeSlot, one by one) rather than reusing.
        if (whole < 2 || s.count < s.capacity || budget_ > cached_) return 0;
        for (int32_t i = 0; i < whole; ++i) {
            if (s.table.Find(first + i) != nullptr) return 0;
        }
        taken_.clear();
        for (TCacheObject* o = s.reuse.oldest; o != nullptr && static_cast<int32_t>(taken_.size()) < whole;
             o = o->newer_) {
            if (o->IsPinned()) continue;
            T* v = static_cast<T*>(o);
            taken_.push_back({v, v->Number()});
        }
        if (taken_.empty()) return 0;
        MapReserve(first + whole - 1);
        const size_t size = sizing_.ObjectSize;
        int32_t loaded = 0;
        try {
            for (; loaded < static_cast<int32_t>(taken_.size()); ++loaded) {
                T* v = taken_[static_cast<size_t>(loaded)].object;
                const int32_t i = forward ? whole - 1 - loaded : loaded;
                s.table.Erase(v->Number(), v);
                MapErase(v);
                if constexpr (kLoadRebuildsObject) {
                    v->number_ = first + i;  // the load writes whatever carries the number
                } else {
                    v->AssignNumber(first + i);
                    v->Reset();
                }
                s.table.Insert(v->Number(), v);
                MapSet(v);
                miss.Load(*v, read_buffer_.data() + static_cast<size_t>(i) * size);
                v->SetModified(false);
                last = v;
            }
        } catch (...) {
            // The objects behind the one that failed keep their numbers and places.
            taken_.resize(static_cast<size_t>(loaded) + 1);
            MoveTakenToNewest(s);
            MendAfterRun(s, static_cast<size_t>(loaded));
            throw;
        }
        MoveTakenToNewest(s);
        MendAfterRun(s, static_cast<size_t>(loaded));
        return loaded;
    }

    // The taken objects to the newest end of the chain, in the order taken
    // (the last taken newest), as moving them one by one would leave them.
    // They are all on the unmodified chain (taken from it, loaded unmodified).
    void MoveTakenToNewest(Slot& s) {
        Chain& c = s.reuse;
        TCacheObject* head = taken_.front().object;
        TCacheObject* tail = taken_.back().object;
        bool adjacent = true;
        for (size_t k = 1; k < taken_.size() && adjacent; ++k) {
            adjacent = taken_[k - 1].object->newer_ == taken_[k].object;
        }
        if (!adjacent) {
            for (const Taken& t : taken_) MoveToNewest(s, t.object);
            return;
        }
        // No renumbering half way: it wants each chain in order of use.
        if (clock_limit_ - clock_ < taken_.size()) RenumberUses();
        for (const Taken& t : taken_) Touch(t.object);
        if (tail == c.newest) return;  // already there
        // Cut head..tail out, then hang it behind the newest.
        TCacheObject* before = head->older_;
        TCacheObject* after = tail->newer_;
        after->older_ = before;
        if (before != nullptr) before->newer_ = after;
        else c.oldest = after;
        head->older_ = c.newest;
        c.newest->newer_ = head;
        tail->newer_ = nullptr;
        c.newest = tail;
    }

    // The objects taken for a run are already under their new numbers in
    // the slot's table; one taken beyond `loaded` failed to load and goes to
    // the pool.
    void MendAfterRun(Slot& s, size_t loaded) {
        if (loaded < taken_.size()) {
            T* failed = taken_[loaded].object;
            s.table.Erase(failed->Number(), failed);
            --s.count;
            --cached_;
            MapErase(failed);
            Unlink(ChainOf(s, failed), failed);
            pool_.Push(std::unique_ptr<T>(failed));
        }
        taken_.clear();
    }

    // After a write-back: the lowest appended object still unwritten is a
    // modified one at or above the old mark (pinned, so it was skipped).
    void NoteWritten(Slot& s) {
        if (s.unwritten_from == 0) return;
        int32_t lowest = 0;
        for (const TCacheObject* o = s.dirty.newest; o != nullptr; o = o->older_) {
            if (o->IsModified() && o->Number() >= s.unwritten_from && (lowest == 0 || o->Number() < lowest)) {
                lowest = o->Number();
            }
        }
        s.unwritten_from = lowest;
    }

    // The read of count objects from n cut before the first appended object
    // not written yet: the file does not hold it, and a shared file refuses a
    // short read. Such objects are cached and modified, so the read would not
    // take them in anyway.
    int32_t HeldByFile(const Slot& s, int32_t n, int32_t count, bool forward) const {
        count = std::clamp(count, 1, sizing_.ReadAheadCount);
        if (s.unwritten_from == 0 || count == 1) return count;
        const int64_t low = forward ? int64_t{n} + 1 : int64_t{n} - count + 1;
        const int64_t high = forward ? int64_t{n} + count : int64_t{n};  // exclusive
        const int64_t from = std::max<int64_t>(low, s.unwritten_from);
        if (from >= high) return count;
        // At most a read's count of numbers, each looked up in the table.
        for (int64_t number = from; number < high; ++number) {
            const T* o = s.table.Find(static_cast<int32_t>(number));
            if (o == nullptr || !o->IsModified()) continue;
            // Forward the first one ends the read; backward the last one below n.
            if (forward) return static_cast<int32_t>(number - n);
            count = static_cast<int32_t>(n - number);
        }
        return count;
    }

    // The objects the caller will want after n (TFetchMiss::Following), read
    // before n itself, one read per run of consecutive numbers among them.
    // With n they stay within one read's count and within the slot's
    // limit (a private table's budget aside), so none of them pushes
    // another out before it is used; cached ones, numbers appended but
    // not written yet and repeats are left out.
    void ReadFollowing(Slot& s, int32_t n, TFetchMiss<T>& miss) {
        int32_t most = sizing_.ReadAheadCount - 1;
        if (budget_ == 0) most = std::min(most, s.capacity - 1);
        if (most < 1) return;
        miss.Following(most, following_);
        if (following_.size() > static_cast<size_t>(most)) following_.resize(static_cast<size_t>(most));
        std::erase_if(following_, [&](int32_t k) {
            return k < 1 || k == n || (s.unwritten_from != 0 && k >= s.unwritten_from) || Lookup(s, k) != nullptr;
        });
        if (following_.empty()) return;
        std::sort(following_.begin(), following_.end());
        following_.erase(std::unique(following_.begin(), following_.end()), following_.end());
        const int slot = SlotIndex(s);
        size_t start = 0;
        while (start < following_.size()) {
            size_t end = start + 1;
            while (end < following_.size() && following_[end] == following_[end - 1] + 1) ++end;
            const int32_t first = following_[start];
            const auto count = static_cast<int32_t>(end - start);
            // Only ahead of need: a read that falls short is left to the
            // fetch that asks for the object.
            ReadRun(slot, first, count, true, miss);
            start = end;
        }
    }

    // One read of up to count objects ending (backward) or starting (forward)
    // at n, merged so that n is handled last; returns object n, or nil when
    // the bytes read did not cover it.
    T* ReadRun(int slot, int32_t n, int32_t count, bool forward, TFetchMiss<T>& miss) {
        Slot& s = SlotAt(slot);
        count = std::clamp(count, 1, sizing_.ReadAheadCount);
        if (forward) {
            count = static_cast<int32_t>(
                std::min<int64_t>(count, int64_t{std::numeric_limits<int32_t>::max()} - n + 1));
        } else {
            count = std::min(count, n);  // never before the first object
        }
        const int32_t first = forward ? n : n - count + 1;
        const size_t size = sizing_.ObjectSize;
        const size_t wanted = size * static_cast<size_t>(count);
        if (read_buffer_.size() < wanted) read_buffer_.resize(wanted);

        ReadWindow window(*this, first, count);
        const size_t got = std::min(owner_.ReadImages(first, count, read_buffer_.data()), wanted);
        const int32_t whole = size == 0 ? 0 : static_cast<int32_t>(got / size);
        // Merged so that the object asked for is handled last: from the end
        // forward, from the start backward.
        T* last = nullptr;
        const int32_t done = MergeNewRun(s, first, whole, forward, miss, last);
        for (int32_t k = done; k < whole; ++k) {
            const int32_t i = forward ? whole - 1 - k : k;
            last = MergeImage(s, first + i, read_buffer_.data() + static_cast<size_t>(i) * size, miss);
        }
        return whole > 0 && last->Number() == n ? last : nullptr;
    }

    TObjectCacheOwner<T>& owner_;
    TObjectCacheSizing sizing_;
    TObjectStack<T> pool_;
    std::vector<Slot> slots_;
    // Objects dropped while pinned, until their holders release them.
    Chain detached_;
    std::vector<T*> write_list_;
    // Objects taken for a run, with the numbers they had.
    struct Taken {
        T* object;
        int32_t old_number;
    };
    std::vector<Taken> taken_;
    std::vector<uint8_t> read_buffer_;
    std::vector<int32_t> following_;  // ReadFollowing's numbers
    std::vector<uint8_t> write_buffer_;
    std::vector<T*> number_map_;  // NumberMap: cached objects by number
    int32_t budget_ = 0;
    int32_t cached_ = 0;  // objects in all slots
    uint32_t clock_ = 0;  // the use clock
    uint32_t clock_limit_ = std::numeric_limits<uint32_t>::max();
    bool batch_ = false;  // a write-back is running
    std::vector<std::pair<int32_t, int32_t>> runs_;  // WriteModified's runs
    int32_t window_first_ = 0;
    int32_t window_count_ = 0;
};

}  // namespace kelpar
