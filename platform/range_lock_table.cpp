#include "platform/range_lock_table.h"

#include <iterator>
#include <limits>

namespace kelpar::os {

namespace {

// Enough for the locks one reader or writer takes at a time.
constexpr size_t kSpareNodes = 8;

bool ValidRange(int64_t start, int64_t length) {
    return start >= 0 && length >= 1 && start <= std::numeric_limits<int64_t>::max() - (length - 1);
}

}  // namespace

bool RangeLockTable::Overlaps(int64_t start, int64_t length) const {
    if (!ValidRange(start, length)) return false;
    const int64_t end = start + (length - 1);
    auto it = ranges_.upper_bound(end);
    if (it == ranges_.begin()) return false;
    --it;
    return it->second.End >= start;
}

bool RangeLockTable::Add(int64_t start, int64_t length) {
    if (!ValidRange(start, length) || Overlaps(start, length)) return false;
    const RangeLock range{start, start + (length - 1), length};
    if (spare_.empty()) {
        ranges_.emplace(start, range);
        return true;
    }
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = start;
    node.mapped() = range;
    ranges_.insert(std::move(node));
    return true;
}

bool RangeLockTable::Remove(int64_t start, int64_t length) {
    const auto it = ranges_.find(start);
    if (it == ranges_.end() || it->second.Length != length) return false;
    if (spare_.size() < kSpareNodes) {
        if (spare_.capacity() == 0) spare_.reserve(kSpareNodes);
        spare_.push_back(ranges_.extract(it));
    } else {
        ranges_.erase(it);
    }
    return true;
}

bool RangeLockTable::Contains(int64_t start, int64_t length) const {
    const auto it = ranges_.find(start);
    return it != ranges_.end() && it->second.Length == length;
}

bool RangeLockTable::Join(int64_t start, int64_t length) {
    if (!ValidRange(start, length)) return false;
    const int64_t end = start + (length - 1);
    const auto first = ranges_.find(start);
    if (first == ranges_.end()) return false;
    // Recorded ranges never overlap: walking by start, each must begin right
    // after the one before and the last must end at the range's end.
    auto it = first;
    int64_t next = start;
    while (it != ranges_.end() && it->first == next && it->second.End <= end) {
        next = it->second.End + 1;
        ++it;
    }
    if (next != end + 1) return false;
    ranges_.erase(std::next(first), it);
    first->second = RangeLock{start, end, length};
    return true;
}

std::vector<RangeLock> RangeLockTable::Overlapping(int64_t start, int64_t length) const {
    std::vector<RangeLock> found;
    if (!ValidRange(start, length)) return found;
    const int64_t end = start + (length - 1);
    // The one range that may start before the given one and reach into it,
    // then every range starting inside it.
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second.End >= start) --it;
    for (; it != ranges_.end() && it->first <= end; ++it) found.push_back(it->second);
    return found;
}

std::vector<RangeLock> RangeLockTable::Ranges() const {
    std::vector<RangeLock> ranges;
    ranges.reserve(ranges_.size());
    for (const auto& [start, range] : ranges_) ranges.push_back(range);
    return ranges;
}

}  // namespace kelpar::os
