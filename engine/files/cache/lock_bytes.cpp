#include "engine/files/cache/lock_bytes.h"

#include <algorithm>
#include <utility>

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
      file_(&file) {}

TLockBytes::TLockBytes(LockRangeFunction lock_range) : lock_range_(std::move(lock_range)) {}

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

bool TLockBytes::LockWrite() {
    return RetryLock([this] { return lock_range_(true, kWriteLockOffset, 1); });
}

bool TLockBytes::UnlockWrite() { return lock_range_(false, kWriteLockOffset, 1); }

bool TLockBytes::LockExclusive() {
    return RetryLock([this] { return lock_range_(true, kExclusiveLockOffset, kExclusiveLockLength); });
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
    for (int32_t retry = 0; retry < kLockRetryCount; ++retry) {
        candidate = DrawSharedId();
        os::Sleep(kLockRetryWait);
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
