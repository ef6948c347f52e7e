#include "platform/range_lock_table.h"

#include <algorithm>
#include <limits>

namespace kelpar::os {

namespace {

bool ValidRange(int64_t start, int64_t length) {
    return start >= 0 && length >= 1 && start <= std::numeric_limits<int64_t>::max() - (length - 1);
}

}  // namespace

bool RangeLockTable::Overlaps(int64_t start, int64_t length) const {
    if (!ValidRange(start, length)) return false;
    const int64_t end = start + (length - 1);
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const RangeLock& r) { return start <= r.End && r.Start <= end; });
}

bool RangeLockTable::Add(int64_t start, int64_t length) {
    if (!ValidRange(start, length) || Overlaps(start, length)) return false;
    ranges_.push_back({start, start + (length - 1), length});
    return true;
}

bool RangeLockTable::Remove(int64_t start, int64_t length) {
    const auto it = std::find_if(ranges_.begin(), ranges_.end(), [&](const RangeLock& r) {
        return r.Start == start && r.Length == length;
    });
    if (it == ranges_.end()) return false;
    ranges_.erase(it);
    return true;
}

bool RangeLockTable::Contains(int64_t start, int64_t length) const {
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const RangeLock& r) {
        return r.Start == start && r.Length == length;
    });
}

}  // namespace kelpar::os
