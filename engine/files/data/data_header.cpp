/*
 * Converts the data file's 127-byte header between its stored layout and TDataFileHeader.
 * EncodeDataHeader lays each field down at its fixed offset from the data_header namespace.
 * DecodeDataHeader reads every field into a local copy, then checks the counts and links, so the
 * caller's header changes only when the stored one is sound.
 */
#include "engine/files/data/data_header.h"

#include <algorithm>
#include <cstring>

#include "engine/files/data/data_bytes.h"
#include "engine/files/data/record_image.h"

namespace kelpar {

using namespace data_bytes;

void EncodeDataHeader(const TDataFileHeader& h, uint8_t* bytes) {
    using namespace data_header;
    // Zeroing first leaves the trailing reserved bytes, and the unused bytes behind each text, at
    // 0 whatever the buffer held before.
    std::memset(bytes, 0, kDataHeaderSize);
    PutI32(bytes + kChangeCount, h.ChangeCount);
    PutU32(bytes + kBlobBlockSize, h.BlobBlockSize);
    bytes[kVersion] = h.Version;
    PutI32(bytes + kDeletedHead, h.DeletedHead);
    PutI32(bytes + kNextRecordNo, h.NextRecordNo);
    PutI32(bytes + kLastAutoInc, h.LastAutoInc);
    PutU16(bytes + kRecordSize, h.RecordSize);
    PutU16(bytes + kFieldCount, h.FieldCount);
    PutI16(bytes + kBlobFieldCount, h.BlobFieldCount);
    PutF64(bytes + kWriteStamp, h.WriteStamp);
    // substr cuts an overlong text to its slot, so a Description longer than 50 bytes is stored as
    // its first 50 rather than refused.
    PutShortString(bytes + kDescription, kHeaderDescriptionLength,
                   h.Description.substr(0, kHeaderDescriptionLength));
    bytes[kEncrypted] = h.Encrypted;
    PutShortString(bytes + kPassword, kHeaderPasswordLength, h.Password.substr(0, kHeaderPasswordLength));
    PutI16(bytes + kLanguageId, h.LanguageId);
    PutU16(bytes + kSortId, h.SortId);
    PutI16(bytes + kUserMajorVersion, h.UserMajorVersion);
    PutI16(bytes + kUserMinorVersion, h.UserMinorVersion);
    bytes[kModified] = h.Modified;
    PutI32(bytes + kLastBlobId, h.LastBlobId);
    PutI32(bytes + kEngineVersion, h.EngineVersion);
    PutI32(bytes + kReserved, h.Reserved);
    bytes[kCommitMark] = h.CommitMark;
}

THeaderFault DecodeDataHeader(const uint8_t* bytes, TDataFileHeader& out) {
    using namespace data_header;
    TDataFileHeader h;
    h.ChangeCount = GetI32(bytes + kChangeCount);
    h.BlobBlockSize = GetU32(bytes + kBlobBlockSize);
    h.Version = bytes[kVersion];
    h.DeletedHead = GetI32(bytes + kDeletedHead);
    h.NextRecordNo = GetI32(bytes + kNextRecordNo);
    h.LastAutoInc = GetI32(bytes + kLastAutoInc);
    h.RecordSize = GetU16(bytes + kRecordSize);
    h.FieldCount = GetU16(bytes + kFieldCount);
    h.BlobFieldCount = GetI16(bytes + kBlobFieldCount);
    h.WriteStamp = GetF64(bytes + kWriteStamp);
    // A length byte beyond its slot returns at once, before the fields behind the texts are read;
    // out is untouched because only the local h has been filled.
    if (!GetShortString(bytes + kDescription, kHeaderDescriptionLength, h.Description) ||
        !GetShortString(bytes + kPassword, kHeaderPasswordLength, h.Password)) {
        return THeaderFault::TextLength;
    }
    h.Encrypted = bytes[kEncrypted];
    h.LanguageId = GetI16(bytes + kLanguageId);
    h.SortId = GetU16(bytes + kSortId);
    h.UserMajorVersion = GetI16(bytes + kUserMajorVersion);
    h.UserMinorVersion = GetI16(bytes + kUserMinorVersion);
    h.Modified = bytes[kModified];
    h.LastBlobId = GetI32(bytes + kLastBlobId);
    h.EngineVersion = GetI32(bytes + kEngineVersion);
    h.Reserved = GetI32(bytes + kReserved);
    h.CommitMark = bytes[kCommitMark];

    // The checks run in this order and the first failure is the one reported; Version,
    // EngineVersion, BlobBlockSize and CommitMark are kept as stored and not checked here.
    if (h.FieldCount > kMaxFieldCount) return THeaderFault::FieldCount;
    if (h.RecordSize < kMinRecordSize) return THeaderFault::RecordSize;
    if (h.NextRecordNo < 1) return THeaderFault::NextRecordNo;
    // DeletedHead 0 means no deleted record, otherwise it must be a number already given out: with
    // NextRecordNo 5, DeletedHead may be 0 to 4, and 5 is refused.
    if (h.DeletedHead < 0 || h.DeletedHead >= h.NextRecordNo) return THeaderFault::DeletedHead;
    if (h.BlobFieldCount < 0 || h.BlobFieldCount > kMaxBlobFieldCount) return THeaderFault::BlobFieldCount;
    out = std::move(h);
    return THeaderFault::None;
}

}  // namespace kelpar
