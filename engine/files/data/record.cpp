#include "engine/files/data/record.h"

#include <algorithm>
#include <cstring>

#include "engine/files/data/data_bytes.h"
#include "engine/files/data/data_file.h"
#include "engine/files/data/record_image.h"
#include "engine/library/base/scrambler.h"

namespace kelpar {

namespace {

constexpr size_t kImageStep = 256;

// Grows buffer to hold size bytes (rounded up to the step); new bytes are zero.
void Grow(std::unique_ptr<uint8_t[]>& buffer, size_t& capacity, size_t size) {
    if (size <= capacity && buffer) return;
    const size_t rounded = std::max<size_t>((size + kImageStep - 1) / kImageStep * kImageStep, kImageStep);
    auto grown = std::make_unique<uint8_t[]>(rounded);  // zeroed
    if (buffer) std::memcpy(grown.get(), buffer.get(), capacity);
    buffer = std::move(grown);
    capacity = rounded;
}

// Copies an image: record images are short, and a call to the library's
// copy costs as much as the copy itself.
inline void CopyImage(uint8_t* to, const uint8_t* from, size_t count) {
    size_t i = 0;
    for (; i + 32 <= count; i += 32) std::memcpy(to + i, from + i, 32);
    for (; i + 8 <= count; i += 8) std::memcpy(to + i, from + i, 8);
    for (; i < count; ++i) to[i] = from[i];
}

// The allocator behind operator new keeps a header of this many bytes before
// each block and hands out blocks in steps of kAllocationStep bytes (glibc's
// malloc); a record's room is sized to end where its block ends, so the
// bytes the block has anyway serve a later growth of the record size.
constexpr size_t kAllocationHeader = sizeof(size_t);
constexpr size_t kAllocationStep = 16;

size_t AllocationBlock(size_t request) {
    return (request + kAllocationHeader + kAllocationStep - 1) / kAllocationStep * kAllocationStep;
}

// The image room behind a record of this size (at least the smallest image).
size_t RoomFor(uint16_t record_size) {
    const size_t size = std::max(record_size, kMinRecordSize);
    return AllocationBlock(sizeof(TRecord) + size) - kAllocationHeader - sizeof(TRecord);
}

}  // namespace

// A private table's budget counts this per record (Footprint): a few bytes
// more would cost some record sizes a whole allocation step.
static_assert(sizeof(TRecord) <= 88, "a cached record's fields grew");

void* TRecord::operator new(size_t size, TImageRoom room) { return ::operator new(size + room.bytes); }

void TRecord::operator delete(void* object, TImageRoom) { ::operator delete(object); }

void TRecord::operator delete(void* object) { ::operator delete(object); }

std::unique_ptr<TRecord> TRecord::Create(TDataFile* owner) {
    const size_t room = RoomFor(owner ? owner->GetRecordSize() : kMinRecordSize);
    return std::unique_ptr<TRecord>(new (TImageRoom{room}) TRecord(owner, room));
}

size_t TRecord::Footprint(uint16_t record_size) {
    // The cache's table by number keeps 16-byte entries at most 70% full and
    // doubles: about two entries per cached record.
    constexpr size_t kTableShare = 32;
    return AllocationBlock(sizeof(TRecord) + RoomFor(record_size)) + kTableShare;
}

TRecord::TRecord(TDataFile* owner, size_t room) : owner_(owner) {
    image_ = Room();
    image_capacity_ = static_cast<uint32_t>(room);
    std::memset(image_, 0, room);
    SetRecordSize(owner_ ? owner_->GetRecordSize() : kMinRecordSize);
}

TRecord::~TRecord() { FreeHeapImage(); }

void TRecord::FreeHeapImage() {
    if (image_ != nullptr && image_ != Room()) delete[] image_;
    image_ = Room();
}

void TRecord::SetRecordSize(uint16_t size) {
    // Every image holds at least its flag, link and identifier.
    size = std::max(size, kMinRecordSize);
    if (size == record_size_) return;
    if (size > image_capacity_) {
        std::unique_ptr<uint8_t[]> grown;
        size_t capacity = 0;
        Grow(grown, capacity, size);
        std::memcpy(grown.get(), image_, image_capacity_);
        FreeHeapImage();
        image_ = grown.release();  // owned by the record from here on
        image_capacity_ = static_cast<uint32_t>(capacity);
    }
    record_size_ = size;
}

void TRecord::EnsureKeySize(uint16_t size) {
    if (key_ && key_size_ >= size) return;
    size_t capacity = key_capacity_;
    Grow(key_, capacity, size);
    key_capacity_ = static_cast<uint32_t>(capacity);
    key_size_ = size;
}

void TRecord::WriteOwnNumber() {
    if (image_[record_image::kDeletedFlag] == 0) data_bytes::PutI32(&image_[record_image::kLink], Number());
}

void TRecord::LoadFrom(uint8_t* buffer) {
    if (owner_->GetEncrypted()) UnscrambleBuffer(buffer, record_size_, GetTableKeyPair());
    CopyImage(image_, buffer, record_size_);
    WriteOwnNumber();
    taken_ = false;
    MarkClean();
}

void TRecord::EncodeTo(uint8_t* buffer) const {
    CopyImage(buffer, image_, record_size_);
    if (owner_->GetEncrypted()) ScrambleBuffer(buffer, record_size_, GetTableKeyPair());
}

void TRecord::StoreTo(uint8_t* buffer) {
    EncodeTo(buffer);
    MarkClean();
}

void TRecord::Clear(bool new_id) {
    std::memset(image_, 0, record_size_);
    if (new_id) data_bytes::PutI32(&image_[record_image::kRecordId], owner_->NextAutoInc());
    WriteOwnNumber();
    MarkClean();
}

void TRecord::ClearImage() {
    // The file's record size may have changed since this record was pooled.
    if (owner_) SetRecordSize(owner_->GetRecordSize());
    std::memset(image_, 0, record_size_);
    WriteOwnNumber();
    fresh_ = false;
    taken_ = false;
}

void TRecord::NumberAssigned() { WriteOwnNumber(); }

bool TRecord::GetDeleted() const { return image_[record_image::kDeletedFlag] != 0; }

void TRecord::SetDeleted(bool deleted) {
    image_[record_image::kDeletedFlag] = deleted ? 1 : 0;
    SetModified();
}

int32_t TRecord::GetNextDeleted() const {
    return GetDeleted() ? data_bytes::GetI32(&image_[record_image::kLink]) : 0;
}

void TRecord::SetNextDeleted(int32_t next) {
    data_bytes::PutI32(&image_[record_image::kLink], next);
    SetModified();
}

int32_t TRecord::GetRecordId() const { return data_bytes::GetI32(&image_[record_image::kRecordId]); }

void TRecord::SetRecordId(int32_t id) {
    data_bytes::PutI32(&image_[record_image::kRecordId], id);
    SetModified();
}

void TRecord::SetRecordNo(int32_t n) {
    if (RenumberLoose(n)) WriteOwnNumber();
}

void TRecord::SetData(const uint8_t* image) {
    if (record_size_ > record_image::kFields) {
        std::memmove(&image_[record_image::kFields], image + record_image::kFields,
                     record_size_ - record_image::kFields);
    }
    SetModified();
}

bool TRecord::SameImage(const uint8_t* buffer) const {
    return std::memcmp(image_, buffer, record_size_) == 0;
}

void TRecord::Assign(const TRecord& source) {
    if (&source == this) return;
    owner_ = source.owner_;
    SetModified(source.IsModified());
    RenumberLoose(source.Number());
    std::memcpy(image_, source.image_, std::min(record_size_, source.record_size_));
}

}  // namespace kelpar
