// The remote forms of a shared table: the header images and descriptors the
// server sends when a cursor opens the table, and the counters that come
// back with every cursor state. A remote table has no files behind them.
#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "engine/core/remote/cursor/cursor_wire.h"
#include "engine/core/remote/message_format.h"
#include "engine/core/table/data_table.h"
#include "engine/files/blob/blob_format.h"
#include "engine/files/data/data_header.h"
#include "engine/files/data/field_desc_format.h"
#include "engine/files/data/record_image.h"
#include "engine/files/index/index_header.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/scrambler.h"
#include "engine/library/values/fielddesc.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

namespace {

[[noreturn]] void BrokenReply() { RaiseEngineError(KELPAR_UNCOMPRESS); }

// A value of exactly bytes.size() bytes.
void ReadImage(TReplyMessage& reply, std::span<uint8_t> bytes) {
    if (reply.ReadReplyBlock(bytes.data(), static_cast<int32_t>(bytes.size())) != static_cast<int32_t>(bytes.size())) {
        BrokenReply();
    }
}

// A descriptor whose value would lie outside the record image cannot be
// used to read records the server sends.
bool DescriptorFits(const TFieldDesc& d, uint16_t record_size) {
    if (IsAutoIncField(d)) return d.Offset == record_image::kAutoIncOffset;
    if (d.Computed != 0) return true;
    const int32_t size = std::max<int32_t>(d.StoredSize, StoredSizeOf(d.FieldType, d.Size));
    return d.Offset >= record_image::kFields && d.Offset + 1 + size <= record_size;
}

}  // namespace

void TDataTable::ReadRemoteOpenReply(TReplyMessage& reply) {
    const bool files_read_only = reply.ReadInt8() != 0;
    std::array<uint8_t, kDataHeaderSize> data_image{};
    ReadImage(reply, data_image);
    TDataFileHeader header;
    if (DecodeDataHeader(data_image.data(), header) != THeaderFault::None) BrokenReply();
    if (header.FieldCount > kMaxFieldCount) BrokenReply();
    std::vector<TFieldDesc> descs(header.FieldCount);
    std::array<uint8_t, kFieldDescSize> desc_image{};
    for (TFieldDesc& d : descs) {
        ReadImage(reply, desc_image);
        if (header.Encrypted != 0) {
            UnscrambleBuffer(desc_image.data(), static_cast<int32_t>(desc_image.size()), GetTableKeyPair());
        }
        if (DecodeFieldDesc(desc_image.data(), d) != TFieldDescFault::None) BrokenReply();
        if (!DescriptorFits(d, header.RecordSize)) BrokenReply();
    }
    std::vector<uint8_t> index_image(kIndexHeaderSize);
    ReadImage(reply, index_image);
    TIndexFileHeader index_header;
    if (!DecodeIndexHeader(index_image.data(), index_header)) BrokenReply();
    std::array<uint8_t, kBlobHeaderSize> blob_image{};
    // The BLOB calls run on the server: its header is passed over once checked.
    ReadImage(reply, blob_image);
    // Adopted only once the whole reply was read.
    index_file_.AdoptHeader(index_image.data());
    data_file_.AdoptRemoteHeader(header, std::move(descs));
    files_read_only_ = files_read_only;
    if (files_read_only) read_only_ = true;
}

void TDataTable::ReadRemoteCounters(const TRemoteTableCounters& counters) {
    data_file_.SetRemoteCounters(counters.PhysicalRecordCount, counters.LastAutoInc, counters.Stamp);
    index_file_.SetRecordCount(counters.ActiveRecordCount);
}

}  // namespace kelpar
