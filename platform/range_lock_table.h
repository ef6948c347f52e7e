// The byte ranges locked through one shared open file inside this process.
// Every user of the process shares one open file per file, and the system
// does not refuse a lock of an open file against that same open file, so this
// table refuses overlapping ranges among the process's own users: two
// sessions of one process then exclude each other as two processes do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace kelpar::os {

struct RangeLock {
    int64_t Start = 0;
    int64_t End = 0;  // Start + Length - 1
    int64_t Length = 0;
};

class RangeLockTable {
public:
    // True when any recorded range shares a byte with the given one.
    bool Overlaps(int64_t start, int64_t length) const;
    // Records the range; false (nothing recorded) when it overlaps a recorded
    // range or is empty or negative.
    bool Add(int64_t start, int64_t length);
    // Removes the range recorded with exactly this start and length.
    bool Remove(int64_t start, int64_t length);
    bool Contains(int64_t start, int64_t length) const;
    // Records the ranges that lie inside the given range and together cover
    // every byte of it as that one range; false (nothing changed) when they
    // leave a gap. The caller must hold every one of them: a range taken
    // slice by slice is then given back with one unlock.
    bool Join(int64_t start, int64_t length);
    // The recorded ranges that share a byte with the given one, in order.
    std::vector<RangeLock> Overlapping(int64_t start, int64_t length) const;
    // The recorded ranges in order of their starts.
    std::vector<RangeLock> Ranges() const;
    size_t Count() const { return ranges_.size(); }
    void Clear() { ranges_.clear(); }

private:
    // Recorded ranges never overlap, so ordered by start they are ordered by
    // end too: only the last range starting at or before a range's end can
    // share a byte with it. A transaction that holds many record locks then
    // checks each new one in logarithmic time.
    std::map<int64_t, RangeLock> ranges_;
    // Nodes of removed ranges, kept for the next Add: a reader takes and
    // gives back the same few locks on every read, which would otherwise
    // allocate a node each time.
    std::vector<std::map<int64_t, RangeLock>::node_type> spare_;
};

}  // namespace kelpar::os
