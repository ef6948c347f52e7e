#include "engine/files/cache/lock_bytes.h"

#include <utility>

#include "engine/library/files/file_handler.h"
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
      }) {}

TLockBytes::TLockBytes(LockRangeFunction lock_range) : lock_range_(std::move(lock_range)) {}

bool TLockBytes::LockRecord(int32_t record_no) {
    return ValidRecordNo(record_no) && lock_range_(true, RecordLockOffset(record_no), 1);
}

bool TLockBytes::UnlockRecord(int32_t record_no) {
    return ValidRecordNo(record_no) && lock_range_(false, RecordLockOffset(record_no), 1);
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
