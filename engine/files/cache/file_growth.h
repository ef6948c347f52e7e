// How far the count of appended pages or blocks may run ahead of what the
// index or BLOB file holds.
//
// Objects are written before the header that counts them (NextPageNo,
// NextBlockNo), yet a crash of the machine may keep the header and lose some
// objects written just before it. So a count may lie beyond the file by as
// much as one such crash can lose; we allow 16 MiB of objects (4096 index
// pages, 262,144 blocks of 64 bytes). A header that counts more is damaged,
// and no write starts further than that behind the end of the file, so a
// damaged count never turns into a sparse disk file or gigabytes of memory.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kelpar {

inline constexpr int64_t kMaxUnwrittenTail = int64_t{16} << 20;

// Whether a file of file_size bytes (a header, then objects) may count or
// write objects up to byte `end`: at most kMaxUnwrittenTail bytes behind its
// last whole object.
constexpr bool WithinUnwrittenTail(int64_t end, int64_t file_size, int64_t header_size, int64_t object_size) {
    const int64_t held = std::max<int64_t>(file_size - header_size, 0) / std::max<int64_t>(object_size, 1);
    return end - (header_size + held * object_size) <= kMaxUnwrittenTail;
}

}  // namespace kelpar
