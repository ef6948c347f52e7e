// The header of a data file (.DAT): 127 bytes at offset 0, never scrambled as
// a whole. Integers are little-endian; Description and Password hold their
// characters scrambled with the password key pair when Encrypted is 1 (the
// length bytes stay plain).
//
//   offset size  type             field
//   0      4     int32            ChangeCount
//   4      4     uint32           BlobBlockSize     (0 reads as 512)
//   8      1     uint8            Version           (always 5)
//   9      4     int32            DeletedHead       (0: no deleted record)
//   13     4     int32            NextRecordNo      (records held + 1)
//   17     4     int32            LastAutoInc
//   21     2     uint16           RecordSize
//   23     2     uint16           FieldCount        (at most 1024)
//   25     2     int16            BlobFieldCount    (at most 64)
//   27     8     double           WriteStamp
//   35     51    ShortString[50]  Description
//   86     1     uint8            Encrypted
//   87     16    ShortString[15]  Password
//   103    2     int16            LanguageId
//   105    2     uint16           SortId
//   107    2     int16            UserMajorVersion
//   109    2     int16            UserMinorVersion
//   111    1     uint8            Modified
//   112    4     int32            LastBlobId
//   116    4     int32            EngineVersion     (30300)
//   120    4     int32            reserved (0)
//   124    1     uint8            CommitMark        (1: a commit is being written; else 0)
//   125    2     bytes            reserved (0)
//
// CommitMark is 1 only in the header that a commit's first write puts down
// (TDataFile::WriteMark), and every
// header written after it, the commit's last, holds 0 again; a commit that
// fails and says what stands writes 0 over the byte alone
// (TDataFile::ClearStoredCommitMark). A file whose header still holds 1 was
// cut off during a commit, which the repair tells.
// Readers that know nothing of it read the byte as reserved and pass it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/files/blob/blob_format.h"

namespace kelpar {

inline constexpr size_t kDataHeaderSize = 127;
inline constexpr uint8_t kDataFileVersion = 5;
inline constexpr int32_t kEngineVersionNumber = 30300;
inline constexpr size_t kHeaderDescriptionLength = 50;
inline constexpr size_t kHeaderPasswordLength = 15;
inline constexpr uint16_t kMaxFieldCount = 1024;
inline constexpr int16_t kMaxBlobFieldCount = 64;

namespace data_header {
inline constexpr size_t kChangeCount = 0;
inline constexpr size_t kBlobBlockSize = 4;
inline constexpr size_t kVersion = 8;
inline constexpr size_t kDeletedHead = 9;
inline constexpr size_t kNextRecordNo = 13;
inline constexpr size_t kLastAutoInc = 17;
inline constexpr size_t kRecordSize = 21;
inline constexpr size_t kFieldCount = 23;
inline constexpr size_t kBlobFieldCount = 25;
inline constexpr size_t kWriteStamp = 27;
inline constexpr size_t kDescription = 35;
inline constexpr size_t kEncrypted = 86;
inline constexpr size_t kPassword = 87;
inline constexpr size_t kLanguageId = 103;
inline constexpr size_t kSortId = 105;
inline constexpr size_t kUserMajorVersion = 107;
inline constexpr size_t kUserMinorVersion = 109;
inline constexpr size_t kModified = 111;
inline constexpr size_t kLastBlobId = 112;
inline constexpr size_t kEngineVersion = 116;
inline constexpr size_t kReserved = 120;
inline constexpr size_t kCommitMark = 124;
}  // namespace data_header

struct TDataFileHeader {
    int32_t ChangeCount = 0;
    uint32_t BlobBlockSize = 0;
    uint8_t Version = 0;
    int32_t DeletedHead = 0;
    int32_t NextRecordNo = 0;
    int32_t LastAutoInc = 0;
    uint16_t RecordSize = 0;
    uint16_t FieldCount = 0;
    int16_t BlobFieldCount = 0;
    double WriteStamp = 0;
    std::string Description;  // as stored: scrambled when Encrypted
    uint8_t Encrypted = 0;
    std::string Password;     // as stored: scrambled when Encrypted
    int16_t LanguageId = 0;
    uint16_t SortId = 0;
    int16_t UserMajorVersion = 0;
    int16_t UserMinorVersion = 0;
    uint8_t Modified = 0;
    int32_t LastBlobId = 0;
    int32_t EngineVersion = 0;
    int32_t Reserved = 0;
    uint8_t CommitMark = 0;
};

// Writes the 127 bytes. Texts longer than their slots are cut (the file
// object cuts them before they get here).
void EncodeDataHeader(const TDataFileHeader& header, uint8_t* bytes);

// Why a stored header was refused; None for a sound one.
enum class THeaderFault {
    None,
    TextLength,       // a length byte beyond its slot
    FieldCount,       // above 1024
    RecordSize,       // below the 9 bytes every record image begins with
    NextRecordNo,     // below 1
    DeletedHead,      // negative, or not below NextRecordNo
    BlobFieldCount,   // negative or above 64
};

// Reads the 127 bytes, checking every count, size and link the rest of the
// file object relies on; the header is filled only when the result is None.
THeaderFault DecodeDataHeader(const uint8_t* bytes, TDataFileHeader& header);

}  // namespace kelpar
