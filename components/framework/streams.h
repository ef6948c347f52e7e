// Byte streams: the base every BLOB stream derives from, and a memory
// stream. Positions and sizes are 64-bit; Read and Write return how many
// bytes they moved and never raise for a short read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelpar {

enum class TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };
using enum TSeekOrigin;

class TStream {
public:
    virtual ~TStream() = default;

    virtual int64_t Read(void* dest, int64_t count) = 0;
    virtual int64_t Write(const void* source, int64_t count) = 0;
    // Returns the new position; an origin outside the three leaves it.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size();
    // Cuts (or extends) the stream to `size` bytes.
    virtual void SetSize(int64_t size);

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t position) { Seek(position, soBeginning); }

    // Whole transfers: raise EDatabaseError ("Stream read error" / "Stream
    // write error") when fewer bytes moved.
    void ReadBuffer(void* dest, int64_t count);
    void WriteBuffer(const void* source, int64_t count);
    // Copies `count` bytes from `source` at its position (0: all of it, from
    // its start); returns the bytes copied.
    int64_t CopyFrom(TStream& source, int64_t count);

    // The rest of the stream from its position, and the whole of a text.
    std::string ReadAll();
};

// A stream over one BLOB value of one record buffer. The dataset makes it
// (TDataSet::CreateBlobStream); Truncate cuts the value at the position.
class TBlobStream : public TStream {
public:
    virtual void Truncate() = 0;
    void SetSize(int64_t size) override;
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<uint8_t> bytes) : data_(std::move(bytes)) {}

    int64_t Read(void* dest, int64_t count) override;
    int64_t Write(const void* source, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(data_.size()); }
    void SetSize(int64_t size) override;

    const std::vector<uint8_t>& Bytes() const { return data_; }
    std::vector<uint8_t>& Bytes() { return data_; }

private:
    std::vector<uint8_t> data_;
    int64_t position_ = 0;
};

}  // namespace kelpar
