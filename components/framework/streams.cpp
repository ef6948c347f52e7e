/*
 * Implements the byte-stream base and an in-memory stream. The base builds Size, whole-buffer
 * transfers, copying and ReadAll on top of the virtual Read, Write and Seek, and raises a database
 * error when a whole transfer falls short. TMemoryStream keeps its bytes in a vector with its own
 * position. TBlobStream turns SetSize into a seek followed by Truncate.
 */
#include "components/framework/streams.h"

#include <algorithm>
#include <cstring>

#include "components/framework/db_errors.h"

namespace kelpar {

int64_t TStream::Size() {
    // Measures by seeking to the end and then back, so the caller's position is unchanged
    // afterwards.
    const int64_t at = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(at, soBeginning);
    return size;
}

void TStream::SetSize(int64_t) { DatabaseError(messages::SWriteError); }

void TStream::ReadBuffer(void* dest, int64_t count) {
    if (count > 0 && Read(dest, count) != count) DatabaseError(messages::SReadError);
}

void TStream::WriteBuffer(const void* source, int64_t count) {
    if (count > 0 && Write(source, count) != count) DatabaseError(messages::SWriteError);
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // The buffer holds at most 64 KiB, so copying 100000 bytes moves 65536 and then 34464; an
    // empty source gives a zero-size buffer and no pass of the loop.
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(count, 65536)));
    int64_t copied = 0;
    while (copied < count) {
        const int64_t want = std::min<int64_t>(count - copied, static_cast<int64_t>(chunk.size()));
        source.ReadBuffer(chunk.data(), want);
        WriteBuffer(chunk.data(), want);
        copied += want;
    }
    return copied;
}

std::string TStream::ReadAll() {
    std::string out;
    char chunk[4096];
    for (;;) {
        const int64_t n = Read(chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

void TBlobStream::SetSize(int64_t size) {
    SetPosition(size);
    Truncate();
}

int64_t TMemoryStream::Read(void* dest, int64_t count) {
    if (count <= 0 || position_ >= Size()) return 0;
    const int64_t n = std::min(count, Size() - position_);
    std::memcpy(dest, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void* source, int64_t count) {
    if (count <= 0 || position_ < 0) return 0;
    // Writing past the end grows the vector, and resize zero-fills any gap: with 10 bytes,
    // position 15 and 4 bytes written, the size becomes 19 and bytes 10 to 14 are zero.
    if (position_ + count > Size()) data_.resize(static_cast<size_t>(position_ + count));
    std::memcpy(data_.data() + position_, source, static_cast<size_t>(count));
    position_ += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    switch (origin) {
        case soBeginning: position_ = offset; break;
        case soCurrent: position_ += offset; break;
        case soEnd: position_ = Size() + offset; break;
    }
    return position_;
}

void TMemoryStream::SetSize(int64_t size) {
    data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
    if (position_ > size) position_ = size;
}

}  // namespace kelpar
