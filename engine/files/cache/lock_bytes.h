// The lock bytes of the three table files: byte ranges far beyond the end of
// any data, locked to coordinate processes and sessions on one table.
//
//   file          region                 offset                   length
//   data  .DAT    write byte             0xFFFFFFFF               1
//   data          record byte of n       0xFFFFFFFE - n           1      n = 1 .. 200,000,000
//   data          repair byte            0xF4143DFD               1      just below record 200,000,000's
//   index .IDX    exclusive range        0xFFFEFFFF               0x10000
//   BLOB  .BLB    shared byte of id i    0xFFFFFFFF - i           1      i = 1 .. 65,535
//
// Every shared byte lies inside the exclusive range of its file, so a writer's
// exclusive lock fails while any reader holds a shared byte and every shared
// lock fails while a writer holds the range. Data never reaches these offsets
// (files stop at byte 4,000,000,000).
//
// A process holds the repair byte only while it repairs the table after a
// cut-off write (under the write byte): a lock that times out asks it,
// without waiting, whether what it waited for is such a repair or a live
// writer's flush, which leaves the same tail while it runs. A process that
// never takes the byte is never taken for a repair.
//
// Locks never wait inside the file: a refused lock is retried here, sleeping
// through the replaceable system services, so tests run the retries at once.
// The exclusive range's waits, whose sleeps vary, are timed by the services'
// clock; the others count their tries.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kelpar {

class TFileHandler;

inline constexpr int64_t kWriteLockOffset = INT64_C(0xFFFFFFFF);
inline constexpr int64_t kRecordLockBase = INT64_C(0xFFFFFFFE);  // minus the record number
inline constexpr int32_t kMaxLockedRecordNo = 200'000'000;
inline constexpr int64_t kRepairLockOffset = kRecordLockBase - kMaxLockedRecordNo - 1;
inline constexpr int64_t kExclusiveLockOffset = INT64_C(0xFFFEFFFF);
inline constexpr int64_t kExclusiveLockLength = INT64_C(0x10000);
inline constexpr int64_t kSharedLockBase = INT64_C(0xFFFFFFFF);  // minus the shared id
inline constexpr uint32_t kSharedLockIds = 65536;               // ids drawn from 0..65,535; 0 becomes 1

// Write, exclusive and shared locks: one attempt, then up to this many more,
// this many milliseconds apart. The exclusive and shared locks retry sooner
// where a holder is expected to let go within one read, and stop after the
// same longest wait.
inline constexpr int32_t kLockRetryCount = 8192;
inline constexpr uint32_t kLockRetryWait = 3;
inline constexpr uint64_t kLongestLockWaitMicroseconds = uint64_t{kLockRetryCount} * kLockRetryWait * 1000;

// A writer refused its exclusive range locks the slices of it that are free
// and keeps them, retrying only the bytes readers still hold (first after
// kClaimRetryMicroseconds, the wait doubling up to kClaimRetryMaxMicroseconds)
// for at most kClaimMicroseconds. Readers that draw a byte inside a held
// slice are refused, so the writer has its range within about one read. When
// more bytes than kMaxClaimHoles are refused, or the claim time runs out,
// every slice is given back for one ordinary wait, so that a reader waiting
// for something that another reader holds is never kept out for long.
inline constexpr uint32_t kClaimRetryMicroseconds = 50;
inline constexpr uint32_t kClaimRetryMaxMicroseconds = 800;
inline constexpr uint32_t kClaimMicroseconds = 20'000;
inline constexpr size_t kMaxClaimHoles = 32;

// A refused reader waits this long first, doubling up to kLockRetryWait: a
// writer holds its range for about one write.
inline constexpr uint32_t kFirstSharedRetryMicroseconds = 50;

// The offset of record n's lock byte; n must lie in 1..kMaxLockedRecordNo.
constexpr int64_t RecordLockOffset(int32_t record_no) { return kRecordLockBase - record_no; }
// The offset of the shared byte of id i (1..65,535).
constexpr int64_t SharedLockOffset(uint16_t id) { return kSharedLockBase - id; }
static_assert(kRepairLockOffset < RecordLockOffset(kMaxLockedRecordNo) && kRepairLockOffset >= INT64_C(4'000'000'000),
              "the repair byte lies between the data and the record bytes");

// Runs attempt once and, while it fails, up to retries more times, sleeping
// wait_ms before each retry. True as soon as an attempt succeeds. The table's
// record locks use it with the session's retry count and wait time.
bool RetryLock(const std::function<bool()>& attempt, int32_t retries = kLockRetryCount,
               uint32_t wait_ms = kLockRetryWait);

class TLockBytes {
public:
    // Locks (lock set) or unlocks one range, without waiting; false when refused.
    using LockRangeFunction = std::function<bool(bool lock, int64_t offset, int64_t length)>;
    // Makes the slices of a range locked one by one a single held range.
    using JoinRangeFunction = std::function<bool(int64_t offset, int64_t length)>;

    // Locks through the handler's LockRange: the registry's file object,
    // shared by every handler of the file in the process.
    explicit TLockBytes(TFileHandler& file);
    // Locks through another primitive (tests record the ranges); without a
    // join, slices need none.
    explicit TLockBytes(LockRangeFunction lock_range, JoinRangeFunction join_range = nullptr);

    // Data file. A record lock is one attempt (the table retries); a number
    // outside 1..200,000,000 is refused, since its byte would fall on another
    // region.
    bool LockRecord(int32_t record_no);
    bool UnlockRecord(int32_t record_no);
    // Unlocks the bytes of many held records (ascending numbers), in as few
    // system calls as the process's other locks allow. The records that could
    // not be unlocked (not held through this handle, out of range, or
    // refused) are returned. Without a file object (the test primitive) one
    // call per record.
    std::vector<int32_t> UnlockRecords(const std::vector<int32_t>& record_nos);
    // Locks the bytes of records first..last in one call, over the records
    // there that own accepts (bytes already held through this handle by the
    // caller). False, with nothing changed, when anybody else holds a record
    // there, in this process or another, or without a file object.
    bool LockRecordRegion(int32_t first, int32_t last, const std::function<bool(int32_t)>& own);
    // Unlocks such a region except the records of keep (ascending, inside
    // it), whose bytes stay held throughout and are held one by one after.
    bool UnlockRecordRegion(int32_t first, int32_t last, const std::vector<int32_t>& keep);
    bool LockWrite();
    bool UnlockWrite();
    // The repair byte: taken with a few short retries (those who ask about
    // it hold it for a moment only); false when it could not be had.
    bool LockRepair();
    bool UnlockRepair();
    // Whether anybody, in this process or another, holds the repair byte:
    // one attempt, let go at once when it succeeds.
    bool RepairHeld();

    // Index and BLOB files. The exclusive range may be taken in slices (see
    // kClaimMicroseconds); it is always released whole, and a failed lock
    // leaves no slice held.
    bool LockExclusive();
    bool UnlockExclusive();
    // Takes the shared byte of a randomly drawn id (a new id after each
    // refusal, since the refusal may be another reader on the same id) and
    // returns that id for the unlock.
    bool LockShared(uint16_t& id);
    // Id 0 is never taken and is refused.
    bool UnlockShared(uint16_t id);

private:
    bool LockWholeRange();
    // The handler's file was inherited from the process this one was forked
    // from: every lock is refused at once, without retries.
    bool FileInherited() const;
    LockRangeFunction lock_range_;
    JoinRangeFunction join_range_;
    TFileHandler* file_ = nullptr;
};

}  // namespace kelpar
