#include "engine/files/cache/lock_bytes.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/library/files/file_handler.h"
#include "engine/library/files/file_objects.h"
#include "platform/system.h"

namespace kelpar {

namespace {

bool ValidRecordNo(int32_t record_no) { return record_no >= 1 && record_no <= kMaxLockedRecordNo; }

uint16_t DrawSharedId() {
    const auto id = static_cast<uint16_t>(os::Random(kSharedLockIds));
    return id == 0 ? 1 : id;
}

// Halving the 64 KiB range reaches single bytes after 16 splits.
constexpr size_t kClaimSplitDepth = 17;
// Slices a claim holds at most: the two halves of each split on the way to
// each refused byte, with room to spare for readers that come and go while
// the range is split; a claim that would need more is given up.
constexpr size_t kMaxClaimSlices = 4 * kClaimSplitDepth * (kMaxClaimHoles + 1);

// The slices of the exclusive range that a writer holds while readers still
// hold bytes inside it. Whatever it holds is given back when it ends, unless
// the whole range was had and kept. Its lists are sized before the first
// lock, so no slice taken can go unrecorded.
class ExclusiveClaim {
public:
    explicit ExclusiveClaim(const TLockBytes::LockRangeFunction& lock_range) : lock_range_(lock_range) {
        held_.reserve(kMaxClaimSlices + kMaxClaimHoles);
        holes_.reserve(kMaxClaimHoles);
    }
    ~ExclusiveClaim() {
        for (const Slice& slice : held_) lock_range_(false, slice.offset, slice.length);
    }
    ExclusiveClaim(const ExclusiveClaim&) = delete;
    ExclusiveClaim& operator=(const ExclusiveClaim&) = delete;

    // Locks every free slice of the range, halving refused slices down to
    // single bytes. False when more than kMaxClaimHoles bytes are refused:
    // the range is then held whole or crowded with readers, and splitting on
    // would cost more calls than it can buy.
    bool TakeFree() {
        std::vector<Slice> todo;
        todo.reserve(2 * kClaimSplitDepth);
        todo.push_back({kExclusiveLockOffset, kExclusiveLockLength});
        while (!todo.empty()) {
            const Slice slice = todo.back();
            todo.pop_back();
            if (held_.size() == kMaxClaimSlices) return false;
            if (lock_range_(true, slice.offset, slice.length)) {
                held_.push_back(slice);
            } else if (slice.length > 1) {
                const int64_t half = slice.length / 2;
                todo.push_back({slice.offset + half, slice.length - half});
                todo.push_back({slice.offset, half});
            } else if (holes_.size() < kMaxClaimHoles) {
                holes_.push_back(slice);
            } else {
                return false;
            }
        }
        return true;
    }

    // Tries the refused bytes again; true when the whole range is held.
    bool TakeHoles() {
        std::erase_if(holes_, [this](const Slice& hole) {
            if (!lock_range_(true, hole.offset, hole.length)) return false;
            held_.push_back(hole);
            return true;
        });
        return holes_.empty();
    }

    // The range stays held, as one lock.
    void Keep() { held_.clear(); }

private:
    struct Slice {
        int64_t offset;
        int64_t length;
    };
    const TLockBytes::LockRangeFunction& lock_range_;
    std::vector<Slice> held_;
    std::vector<Slice> holes_;
};

// The time a wait has taken: by the clock, but never less than the sleeps
// it asked for (a clock that stands still while sleeps return at once must
// still end the wait). Sleeps overrun what they ask for, and the lock calls
// between them take time too, so the sleeps alone undercount.
class WaitTimer {
public:
    WaitTimer() : start_(os::TickCount()) {}
    void Slept(uint64_t microseconds) { slept_ += microseconds; }
    uint64_t Microseconds() const {
        const uint64_t by_clock = uint64_t{static_cast<uint32_t>(os::TickCount() - start_)} * 1000;
        return std::max(by_clock, slept_);
    }

private:
    uint32_t start_;
    uint64_t slept_ = 0;
};

}  // namespace

bool RetryLock(const std::function<bool()>& attempt, int32_t retries, uint32_t wait_ms) {
    if (attempt()) return true;
    for (int32_t i = 0; i < retries; ++i) {
        os::Sleep(wait_ms);
        if (attempt()) return true;
    }
    return false;
}

TLockBytes::TLockBytes(TFileHandler& file)
    : lock_range_([&file](bool lock, int64_t offset, int64_t length) {
          return file.LockRange(lock, offset, length);
      }),
      join_range_([&file](int64_t offset, int64_t length) { return file.JoinLockedRange(offset, length); }),
      file_(&file) {}

TLockBytes::TLockBytes(LockRangeFunction lock_range, JoinRangeFunction join_range)
    : lock_range_(std::move(lock_range)), join_range_(std::move(join_range)) {}

bool TLockBytes::LockRecord(int32_t record_no) {
    return ValidRecordNo(record_no) && lock_range_(true, RecordLockOffset(record_no), 1);
}

bool TLockBytes::UnlockRecord(int32_t record_no) {
    return ValidRecordNo(record_no) && lock_range_(false, RecordLockOffset(record_no), 1);
}

std::vector<int32_t> TLockBytes::UnlockRecords(const std::vector<int32_t>& record_nos) {
    std::vector<int32_t> left;
    TAbstractFile* object = file_ != nullptr ? file_->FileObject : nullptr;
    std::vector<TByteRange> ranges;
    ranges.reserve(record_nos.size());
    for (const int32_t n : record_nos) {
        if (!ValidRecordNo(n) || (object == nullptr && !lock_range_(false, RecordLockOffset(n), 1))) {
            left.push_back(n);
        } else if (object != nullptr) {
            ranges.push_back({RecordLockOffset(n), 1});
        }
    }
    if (object == nullptr) return left;
    for (const TByteRange& r : object->UnlockRanges(std::move(ranges))) {
        left.push_back(static_cast<int32_t>(kRecordLockBase - r.Offset));
    }
    std::sort(left.begin(), left.end());
    return left;
}

bool TLockBytes::LockRecordRegion(int32_t first, int32_t last, const std::function<bool(int32_t)>& own) {
    TAbstractFile* object = file_ != nullptr ? file_->FileObject : nullptr;
    if (object == nullptr || !ValidRecordNo(first) || !ValidRecordNo(last) || first > last) return false;
    return object->LockRangeOver(RecordLockOffset(last), static_cast<int64_t>(last) - first + 1,
                                 [&own](int64_t offset, int64_t length) {
                                     return length == 1 && own(static_cast<int32_t>(kRecordLockBase - offset));
                                 });
}

bool TLockBytes::UnlockRecordRegion(int32_t first, int32_t last, const std::vector<int32_t>& keep) {
    TAbstractFile* object = file_ != nullptr ? file_->FileObject : nullptr;
    if (object == nullptr || !ValidRecordNo(first) || !ValidRecordNo(last) || first > last) return false;
    std::vector<TByteRange> kept;
    kept.reserve(keep.size());
    for (auto it = keep.rbegin(); it != keep.rend(); ++it) kept.push_back({RecordLockOffset(*it), 1});
    return object->UnlockRangeExcept(RecordLockOffset(last), static_cast<int64_t>(last) - first + 1, kept);
}

bool TLockBytes::FileInherited() const { return file_ != nullptr && file_->Inherited(); }

bool TLockBytes::LockWrite() {
    // No retry can help a file whose locks belong to another process.
    if (FileInherited()) return false;
    return RetryLock([this] { return lock_range_(true, kWriteLockOffset, 1); });
}

bool TLockBytes::UnlockWrite() { return lock_range_(false, kWriteLockOffset, 1); }

// Those who ask about the byte let go of it within two system calls.
constexpr int32_t kRepairLockRetries = 64;
constexpr uint32_t kRepairLockWait = 1;

bool TLockBytes::LockRepair() {
    if (FileInherited()) return false;
    return RetryLock([this] { return lock_range_(true, kRepairLockOffset, 1); }, kRepairLockRetries, kRepairLockWait);
}

bool TLockBytes::UnlockRepair() { return lock_range_(false, kRepairLockOffset, 1); }

bool TLockBytes::RepairHeld() {
    // An inherited file's locks are its parent's: no answer can be had.
    if (FileInherited()) return false;
    if (!lock_range_(true, kRepairLockOffset, 1)) return true;
    lock_range_(false, kRepairLockOffset, 1);
    return false;
}

bool TLockBytes::LockExclusive() {
    // Nobody reading: the common case needs no claim.
    if (lock_range_(true, kExclusiveLockOffset, kExclusiveLockLength)) return true;
    if (FileInherited()) return false;
    // Writers exclude each other by the data file's write byte before they
    // come here, so no two claims on one range ever wait for each other.
    // Both the claim and the whole wait are timed by the clock.
    WaitTimer waited;
    for (;;) {
        {
            ExclusiveClaim claim(lock_range_);
            if (claim.TakeFree()) {
                uint32_t wait = kClaimRetryMicroseconds;
                for (WaitTimer claimed;;) {
                    if (claim.TakeHoles()) {
                        if (join_range_ && !join_range_(kExclusiveLockOffset, kExclusiveLockLength)) break;
                        claim.Keep();
                        return true;
                    }
                    if (claimed.Microseconds() >= kClaimMicroseconds ||
                        waited.Microseconds() >= kLongestLockWaitMicroseconds) {
                        break;
                    }
                    os::SleepMicroseconds(wait);
                    claimed.Slept(wait);
                    waited.Slept(wait);
                    wait = std::min(wait * 2, kClaimRetryMaxMicroseconds);
                }
            }
        }
        if (waited.Microseconds() >= kLongestLockWaitMicroseconds) return false;
        os::Sleep(kLockRetryWait);
        waited.Slept(uint64_t{kLockRetryWait} * 1000);
    }
}

bool TLockBytes::UnlockExclusive() {
    return lock_range_(false, kExclusiveLockOffset, kExclusiveLockLength);
}

bool TLockBytes::LockShared(uint16_t& id) {
    uint16_t candidate = DrawSharedId();
    if (lock_range_(true, SharedLockOffset(candidate), 1)) {
        id = candidate;
        return true;
    }
    if (FileInherited()) return false;
    uint32_t wait = kFirstSharedRetryMicroseconds;
    for (int32_t retry = 0; retry < kLockRetryCount; ++retry) {
        candidate = DrawSharedId();
        os::SleepMicroseconds(wait);
        wait = std::min(wait * 2, kLockRetryWait * 1000);
        if (lock_range_(true, SharedLockOffset(candidate), 1)) {
            id = candidate;
            return true;
        }
    }
    return false;
}

bool TLockBytes::UnlockShared(uint16_t id) {
    return id != 0 && lock_range_(false, SharedLockOffset(id), 1);
}

}  // namespace kelpar
