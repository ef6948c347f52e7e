// One cached record of a data file (TRecord) and the pool of free records
// (TRecordStack). The record keeps its RecordImage (record_image.h) right
// behind its fields, in the one allocation that holds the record, with room
// for the file's record size: a private table caches up to a million records,
// so each costs about its image rather than a fixed block. An image that
// outgrows that room (the file's record size grew) moves to a heap buffer that
// grows in steps of 256 bytes and never shrinks, so pooled records are reused
// without allocating. The cache-side state (number, modified mark, pins, place
// in the recency chain) is TCacheObject's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/files/cache/cache_object.h"
#include "engine/files/cache/object_stack.h"

namespace kelpar {

class TDataFile;

class TRecord : public TCacheObject {
public:
    // LoadFrom writes the whole image and the modified mark (a record of the
    // cache is sized to the file's record size whenever it is cleared).
    static constexpr bool kLoadRebuildsObject = true;

    // A record sized to the owner's record size; number 0, not modified, no
    // pins. Records are only made here: their image room follows the object.
    static std::unique_ptr<TRecord> Create(TDataFile* owner);
    ~TRecord() override;

    // Bytes one cached record of this record size takes: the allocation that
    // holds the record and its image, with the allocator's own overhead, and
    // its share of the cache's table by number.
    static size_t Footprint(uint16_t record_size);

    // The allocation carries the image room; plain new is not offered.
    struct TImageRoom {
        size_t bytes;
    };
    static void* operator new(size_t size, TImageRoom room);
    static void operator delete(void* object, TImageRoom room);  // a throwing constructor
    static void operator delete(void* object);

    int32_t RecordNo() const { return Number(); }
    TDataFile* Owner() const { return owner_; }
    uint16_t RecordSize() const { return record_size_; }

    // Takes the new size when it differs; the buffer grows to hold it.
    void SetRecordSize(uint16_t size);
    // Grows the sort key to at least size bytes (it never shrinks).
    void EnsureKeySize(uint16_t size);
    uint8_t* GetImage() { return image_; }
    const uint8_t* GetImage() const { return image_; }
    uint8_t* GetKey() { return key_.get(); }
    const uint8_t* GetKey() const { return key_.get(); }
    uint16_t KeySize() const { return key_size_; }

    // The image from its stored form (R bytes, unscrambled here in place when
    // the table is encrypted); an active image gets its own number in bytes
    // 1-4. Not modified afterwards.
    void LoadFrom(uint8_t* buffer);
    // The stored form of the image into buffer (R bytes). Not modified
    // afterwards (a fresh record stays modified until it reaches the file).
    void StoreTo(uint8_t* buffer);
    // The stored form without touching the modified mark.
    void EncodeTo(uint8_t* buffer) const;
    // A zero image holding its number in bytes 1-4; with new_id the record
    // identifier is the data file's next auto-increment value. Not modified
    // afterwards (a fresh record stays modified).
    void Clear(bool new_id);

    bool GetDeleted() const;
    void SetDeleted(bool deleted);
    // Bytes 1-4 of a deleted image; 0 for an active one.
    int32_t GetNextDeleted() const;
    void SetNextDeleted(int32_t next);
    int32_t GetRecordId() const;
    void SetRecordId(int32_t id);
    // Renumbers a record that no cache holds (a cached record keeps its
    // number); an active image gets the number in bytes 1-4.
    void SetRecordNo(int32_t n);
    // Copies the field part (bytes 9..R-1) of another image of this size.
    void SetData(const uint8_t* image);
    // Whether R bytes of buffer equal the image.
    bool SameImage(const uint8_t* buffer) const;
    // Copies owner, modified mark, number (when this record may be
    // renumbered) and the image, as much as the smaller size holds.
    void Assign(const TRecord& source);

    // A record appended at the end of the file that has not reached the file
    // yet: it stays modified, whatever clears its image, until it is written.
    bool IsFresh() const { return fresh_; }
    // A deleted slot that an append took since the record was last read or
    // written: the file still holds another record there, or a deleted one.
    bool IsTaken() const { return taken_; }

protected:
    void ClearImage() override;
    void NumberAssigned() override;

private:
    friend class TDataFile;

    TRecord(TDataFile* owner, size_t room);

    void WriteOwnNumber();
    void MarkClean() { SetModified(fresh_); }

    uint8_t* Room() { return reinterpret_cast<uint8_t*>(this) + sizeof(TRecord); }
    // Frees an image that outgrew the room; the image is the room again.
    void FreeHeapImage();

    // What a fetch touches comes first: the fields, then the image right
    // behind them (Room()), unless it has outgrown the room.
    TDataFile* owner_;
    // Room(), or a heap buffer (new[]) that the record owns once the image
    // outgrew the room: one pointer rather than a second owning one, so the
    // record's fields stay within 88 bytes.
    uint8_t* image_ = nullptr;
    uint16_t record_size_ = 0;
    uint16_t key_size_ = 0;
    uint32_t image_capacity_ = 0;
    std::unique_ptr<uint8_t[]> key_;
    uint32_t key_capacity_ = 0;
    bool fresh_ = false;
    bool taken_ = false;
};

// The pool of free records of one data file.
using TRecordStack = TObjectStack<TRecord>;

}  // namespace kelpar
