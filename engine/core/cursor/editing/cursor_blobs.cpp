// BLOB access on record buffers: a BLOB is opened on a buffer (its whole
// value loaded into an open BLOB of the cursor), read and changed there, and
// written back to the BLOB file only when the record is posted. The calls
// return their result codes instead of raising (see data_cursor.h).
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/table/data_table.h"
#include "engine/files/blob/blob_format.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

namespace {

// Bytes of a BLOB field's value: the reference, then the BlobId.
constexpr uint16_t kBlobReference = 1;
// The BlobId sits at byte 5 of a BLOB field's value, right after the 4-byte reference that starts
// at byte 1.
constexpr uint16_t kBlobIdInField = 5;

// Reads the reference as a little-endian int32. A negative value names a BLOB open on this cursor
// (minus its identity), a positive value is the first block of a stored chain, and 0 means nothing
// is stored.
int32_t FieldReference(const TFieldDesc& desc, const uint8_t* record) {
    return LoadLE<int32_t>(record + desc.Offset + kBlobReference);
}

}  // namespace

// ---- The list of open BLOBs ----

bool TCursorBlobs::Contains(const TBlobBuffer* blob) const {
    // Matches by buffer address, not by reference.
    return std::any_of(open_.begin(), open_.end(), [&](const TOpenBlob& o) { return o.Buffer.get() == blob; });
}

TBlobBuffer* TCursorBlobs::Find(int32_t reference) const {
    // Only negative references can name an open BLOB, so a stored first block or 0 always gives
    // nullptr. For example, reference -7 finds the entry with Identity 7.
    if (reference >= 0) return nullptr;
    for (const TOpenBlob& o : open_) {
        if (-o.Identity == reference) return o.Buffer.get();
    }
    return nullptr;
}

// Returns 0 for a buffer that is not in the list, which is the same value as "no BLOB" in a field.
int32_t TCursorBlobs::ReferenceOf(const TBlobBuffer* blob) const {
    for (const TOpenBlob& o : open_) {
        if (o.Buffer.get() == blob) return -o.Identity;
    }
    return 0;
}

TBlobBuffer& TCursorBlobs::Add(int32_t& reference) {
    // Identities run from 1 up and wrap; one still open is never given twice.
    do {
        // The identity stays at most INT32_MAX - 1 and then restarts at 1, so its negation always
        // fits in an int32. The loop skips identities that are still open.
        next_identity_ = next_identity_ >= INT32_MAX - 1 ? 1 : next_identity_ + 1;
    } while (Find(-next_identity_) != nullptr);
    TOpenBlob entry;
    entry.Identity = next_identity_;
    // The new buffer is given this list, so its block calls come back through the forwarding
    // methods below.
    entry.Buffer = std::make_unique<TBlobBuffer>(*this);
    open_.push_back(std::move(entry));
    // The caller gets the negated identity, ready to be written into the field.
    reference = -next_identity_;
    return *open_.back().Buffer;
}

// Erasing the entry destroys the buffer through its unique_ptr, so any pointer to it that a caller
// still holds dangles after this.
void TCursorBlobs::Remove(const TBlobBuffer* blob) {
    open_.erase(std::remove_if(open_.begin(), open_.end(), [&](const TOpenBlob& o) { return o.Buffer.get() == blob; }),
                open_.end());
}

// The forwarding methods pass the owning cursor, or act on its table, for the buffer's block I/O.
bool TCursorBlobs::ReadBlobBlock(int32_t block_no, bool read_ahead, int32_t count, TBlock*& block) {
    return cursor_.OpenTable().GetBlobBlock(&cursor_, block_no, read_ahead, count, block);
}
void TCursorBlobs::NewBlobBlock(TBlock*& block) { cursor_.OpenTable().AllocateBlobBlock(&cursor_, block); }
// Only sets a flag on the owning cursor, so it cannot throw.
void TCursorBlobs::OverwritingStoredChain() noexcept { cursor_.stored_note_overwritten_ = true; }
void TCursorBlobs::ReleaseBlobBlock(TBlock* block) { cursor_.OpenTable().ReleaseBlobBlock(block); }
bool TCursorBlobs::FreeBlobChain(int32_t& first_block, int32_t blob_id) {
    return cursor_.OpenTable().FreeBlobChain(&cursor_, first_block, blob_id);
}
bool TCursorBlobs::FreeBlobChainFrom(TBlock* block, int32_t blob_id, int32_t count) {
    return cursor_.OpenTable().FreeBlobChainFrom(&cursor_, block, blob_id, count);
}
int32_t TCursorBlobs::GetBlobBlockDataSize() { return cursor_.GetBlobBlockDataSize(); }
int32_t TCursorBlobs::GetLastBlobBlock() { return cursor_.GetLastBlobBlock(); }
int32_t TCursorBlobs::BlobBlocksNeeded(int64_t length) { return cursor_.BlobBlocksNeeded(length); }
std::string TCursorBlobs::BlobTableName() { return cursor_.TableName(); }
std::string TCursorBlobs::BlobDatabaseName() { return cursor_.GetDatabaseName(); }

// ---- Block sizes ----

uint16_t TDataCursor::GetBlobBlockSize() const try {
    // Every entry point holds a TSessionCall for its whole body, and each one routes any exception
    // to LeaveFailedCall.
    TSessionCall call(SessionOf(directory_));
    // A closed cursor reads its table's header.
    return open_ ? OpenTable().GetBlobBlockSize() : Definitions().GetBlobBlockSize();
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataCursor::GetBlobBlockDataSize() const try {
    TSessionCall call(SessionOf(directory_));
    // The data room is the block size minus kBlockHeaderSize.
    return static_cast<int32_t>(GetBlobBlockSize()) - static_cast<int32_t>(kBlockHeaderSize);
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataCursor::BlobBlocksNeeded(int64_t length) const try {
    TSessionCall call(SessionOf(directory_));
    const int64_t data_size = GetBlobBlockDataSize();
    // A non-positive length, or a block with no data room, needs no blocks; this also keeps the
    // division below from dividing by zero.
    if (length <= 0 || data_size <= 0) return 0;
    // Rounds up. With 496 data bytes per block, a length of 1000 gives 2 full blocks plus 1 for
    // the remainder, so 3.
    const int64_t blocks = length / data_size + (length % data_size != 0 ? 1 : 0);
    // A count that does not fit in an int32 is clamped to INT32_MAX.
    return static_cast<int32_t>(std::min<int64_t>(blocks, INT32_MAX));
} catch (...) {
    LeaveFailedCall();
}

// ---- Field helpers ----

const TFieldDesc* TDataCursor::BlobFieldDesc(int field_no, bool by_table_field) const {
    // The field number is either a position in the table's fields or one of this cursor's fields.
    // Non-BLOB fields, computed fields and fields that do not fit within record_size_ all give
    // nullptr.
    const TFieldDesc& desc = by_table_field ? access_.GetTableFieldDesc(field_no) : access_.GetFieldDesc(field_no);
    if (desc.FieldType != kFieldTypeBlob || desc.Computed != 0 || !TFieldAccess::HasRoom(desc, record_size_)) {
        return nullptr;
    }
    return &desc;
}

// The reference goes in as 4 little-endian bytes through PutFieldValue, together with the blank
// flag.
void TDataCursor::PutBlobReference(const TFieldDesc& desc, uint8_t* record, int32_t reference, bool blank) {
    uint8_t bytes[4];
    StoreLE<int32_t>(bytes, reference);
    PutFieldValue(desc, record, bytes, true, blank);
}

// Reads the raw BlobId bytes with no check against open BLOBs. A field that is not a BLOB raises
// KELPAR_NOTABLOB, which the catch handles.
int32_t TDataCursor::GetBlobBlockRef(int field_no, const uint8_t* record, bool by_table_field) const try {
    TSessionCall call(SessionOf(directory_));
    const TFieldDesc* desc = BlobFieldDesc(field_no, by_table_field);
    if (desc == nullptr) Raise(KELPAR_NOTABLOB);
    return LoadLE<int32_t>(record + desc->Offset + kBlobIdInField);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetBlobBlockRef(int field_no, uint8_t* record, int32_t blob_id, bool by_table_field) try {
    TSessionCall call(SessionOf(directory_));
    const TFieldDesc* desc = BlobFieldDesc(field_no, by_table_field);
    if (desc == nullptr) Raise(KELPAR_NOTABLOB);
    // Writes only the BlobId and leaves the reference bytes as they are.
    StoreLE<int32_t>(record + desc->Offset + kBlobIdInField, blob_id);
} catch (...) {
    LeaveFailedCall();
}

// The common first steps: a BLOB field, and an open BLOB of this cursor.
uint16_t TDataCursor::FindOpenBlob(int field_no, const uint8_t* record, bool by_table_field,
                                   const TFieldDesc*& desc, TBlobBuffer*& blob) const {
    // The blob pointer is cleared first, so it is null on every failing return.
    blob = nullptr;
    desc = BlobFieldDesc(field_no, by_table_field);
    if (desc == nullptr) return KELPAR_NOTABLOB;
    // A field still holding a stored first block gives KELPAR_INVALIDBLOBHANDLE. The BLOB must be
    // opened with OpenBlob before the get, put, truncate and size calls.
    blob = blobs_.Find(FieldReference(*desc, record));
    return blob == nullptr ? KELPAR_INVALIDBLOBHANDLE : 0;
}

// ---- The calls ----

uint16_t TDataCursor::OpenBlob(int field_no, uint8_t* record, uint8_t mode, bool by_table_field, bool auto_free) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteOpenBlob(field_no, record, mode, by_table_field, auto_free);
    const TFieldDesc* desc = BlobFieldDesc(field_no, by_table_field);
    if (desc == nullptr) return KELPAR_NOTABLOB;
    const int32_t stored = FieldReference(*desc, record);
    // A negative reference means the BLOB is already open for this buffer, so nothing is loaded
    // again.
    if (stored < 0) {
        TBlobBuffer* open = blobs_.Find(stored);
        // The buffer carries a negative reference that no open BLOB matches, for example after
        // FreeAllBlobs.
        if (open == nullptr) return KELPAR_INVALIDBLOBOFFSET;
        // Auto-free can be switched on by a later open but never off, and a repeat open does not
        // count against the limit.
        if (open->FreeWithRecord == 0) open->FreeWithRecord = auto_free ? 1 : 0;
        return 0;
    }
    // The limit applies only to opens that add a new entry.
    if (blobs_.Count() >= kMaxOpenBlobs) return KELPAR_OPENBLOBLIMIT;
    // The read scope is held while the stored value is loaded.
    TCursorReadScope read(*this);
    int32_t reference = 0;
    TBlobBuffer& blob = blobs_.Add(reference);
    try {
        blob.FieldNo = static_cast<uint16_t>(field_no);
        blob.OpenMode = mode;
        blob.FreeWithRecord = auto_free ? 1 : 0;
        // The record number is taken from bytes 1 to 4 of the record buffer. WriteModifiedBlobs
        // later checks it.
        blob.RecordNo = LoadLE<int32_t>(record + 1);
        // The stored first block and BlobId are kept so that FreeBlob and RestoreBlobRefs can put
        // them back in the field.
        blob.SetStoredValue(stored, LoadLE<int32_t>(record + desc->Offset + kBlobIdInField));
        // A reference of 0 has no chain, so the BLOB starts empty.
        if (stored != 0) blob.Load();
    } catch (...) {
        // A failed load removes the new entry. The record is still untouched because the reference
        // is written only after this block.
        blobs_.Remove(&blob);
        throw;
    }
    // From here on the field holds the negative reference, and it is marked blank while the value
    // is empty.
    PutBlobReference(*desc, record, reference, blob.Size() == 0);
    return 0;
} catch (...) {
    LeaveFailedCall();
}

uint16_t TDataCursor::FreeBlob(int field_no, uint8_t* record, bool by_table_field, bool auto_free) try {
    TSessionCall call(SessionOf(directory_));
    if (IsRemote()) return RemoteFreeBlob(field_no, record, by_table_field, auto_free);
    const TFieldDesc* desc = nullptr;
    TBlobBuffer* blob = nullptr;
    if (const uint16_t code = FindOpenBlob(field_no, record, by_table_field, desc, blob); code != 0) return code;
    // When the buffer's auto-free flag differs from the request, the call does nothing and still
    // returns 0.
    if ((blob->FreeWithRecord != 0) != auto_free) return 0;
    // Changes not yet posted are dropped with the open value.
    PutBlobReference(*desc, record, blob->FirstBlock(), false);
    StoreLE<int32_t>(record + desc->Offset + kBlobIdInField, blob->StoredBlobId());
    // The buffer is destroyed here, so blob must not be used after this line.
    blobs_.Remove(blob);
    return 0;
} catch (...) {
    LeaveFailedCall();
}

uint16_t TDataCursor::GetBlob(int field_no, uint8_t* record, int32_t offset, uint8_t* dest, int32_t count,
                              int32_t& read, bool by_table_field) try {
    TSessionCall call(SessionOf(directory_));
    if (IsRemote()) return RemoteGetBlob(field_no, record, offset, dest, count, read, by_table_field);
    // read is zeroed before any failing return.
    read = 0;
    const TFieldDesc* desc = nullptr;
    TBlobBuffer* blob = nullptr;
    if (const uint16_t code = FindOpenBlob(field_no, record, by_table_field, desc, blob); code != 0) return code;
    // A null dest is accepted only when count is 0.
    if (offset < 0 || count < 0 || (dest == nullptr && count > 0)) return KELPAR_INVALIDBLOBOFFSET;
    const int64_t size = blob->Size();
    // The end is computed in 64 bits so that offset plus count cannot overflow.
    const int64_t end = static_cast<int64_t>(offset) + count;
    uint16_t result = 0;
    int64_t take = count;
    // A read past the end is cut short. With size 10, offset 8 and count 5, end is 13, so 2 bytes
    // are copied, read is 2 and the code is KELPAR_ENDOFBLOB. With an offset beyond the size, 0
    // bytes are read.
    if (end > size) {
        take = std::max<int64_t>(size - offset, 0);
        result = KELPAR_ENDOFBLOB;
    }
    if (take > 0) std::memcpy(dest, blob->GetData() + offset, static_cast<size_t>(take));
    read = static_cast<int32_t>(take);
    return result;
} catch (...) {
    LeaveFailedCall();
}

uint16_t TDataCursor::PutBlob(int field_no, uint8_t* record, int32_t offset, const uint8_t* src, int32_t count,
                              bool by_table_field) try {
    TSessionCall call(SessionOf(directory_));
    if (IsRemote()) return RemotePutBlob(field_no, record, offset, src, count, by_table_field);
    const TFieldDesc* desc = nullptr;
    TBlobBuffer* blob = nullptr;
    if (const uint16_t code = FindOpenBlob(field_no, record, by_table_field, desc, blob); code != 0) return code;
    const int64_t end = static_cast<int64_t>(offset) + count;
    // The 64-bit end also bounds the grown value to INT32_MAX bytes.
    if (offset < 0 || count < 0 || end > INT32_MAX || (src == nullptr && count > 0)) return KELPAR_INVALIDBLOBOFFSET;
    // A write that runs past the current end grows the buffer to exactly the write's end.
    if (end > blob->Size()) blob->SetSize(static_cast<int32_t>(end));
    if (count > 0) {
        std::memcpy(blob->GetData() + offset, src, static_cast<size_t>(count));
        // Only a write of at least one byte marks the value modified here.
        blob->Modified = true;
    }
    // The reference is rewritten so that the field's blank flag follows the new size.
    PutBlobReference(*desc, record, blobs_.ReferenceOf(blob), blob->Size() == 0);
    return 0;
} catch (...) {
    LeaveFailedCall();
}

uint16_t TDataCursor::TruncateBlob(int field_no, uint8_t* record, int32_t new_size, bool by_table_field) try {
    TSessionCall call(SessionOf(directory_));
    if (IsRemote()) return RemoteTruncateBlob(field_no, record, new_size, by_table_field);
    const TFieldDesc* desc = nullptr;
    TBlobBuffer* blob = nullptr;
    if (const uint16_t code = FindOpenBlob(field_no, record, by_table_field, desc, blob); code != 0) return code;
    if (new_size < 0) return KELPAR_INVALIDBLOBOFFSET;
    // Any non-negative size goes to SetSize, so this call can grow the value as well as shrink it.
    blob->SetSize(new_size);
    // Rewritten so that a BLOB truncated to 0 shows as blank.
    PutBlobReference(*desc, record, blobs_.ReferenceOf(blob), blob->Size() == 0);
    return 0;
} catch (...) {
    LeaveFailedCall();
}

uint16_t TDataCursor::GetBlobSize(int field_no, uint8_t* record, bool by_table_field, int32_t& size) try {
    TSessionCall call(SessionOf(directory_));
    if (IsRemote()) return RemoteGetBlobSize(field_no, record, by_table_field, size);
    // size is zeroed before any failing return.
    size = 0;
    const TFieldDesc* desc = nullptr;
    TBlobBuffer* blob = nullptr;
    if (const uint16_t code = FindOpenBlob(field_no, record, by_table_field, desc, blob); code != 0) return code;
    size = blob->Size();
    return 0;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::FreeAllBlobs(bool all) try {
    TSessionCall call(SessionOf(directory_));
    if (IsRemote()) return RemoteFreeAllBlobs(all);
    auto& open = blobs_.Open();
    // The loop walks backwards, so each erase leaves the entries still to be visited in place.
    for (size_t i = open.size(); i > 0; --i) {
        // With all false, only BLOBs opened with auto-free are dropped. Record buffers keep their
        // negative references, which then no longer match any open BLOB.
        if (all || open[i - 1].Buffer->FreeWithRecord != 0) open.erase(open.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
} catch (...) {
    LeaveFailedCall();
}

// ---- Record-level helpers ----

void TDataCursor::EmptyRecordBlobs(uint8_t* record) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    for (int position = 1; position <= table.GetFieldCount(); ++position) {
        if (access_.GetTableFieldDesc(position).FieldType != kFieldTypeBlob) continue;
        // Each BLOB field of the table is opened in mode 2 with auto-free and cut to 0 bytes. A
        // computed BLOB field, or one without room, makes OpenBlob return KELPAR_NOTABLOB, which
        // is raised.
        uint16_t code = OpenBlob(position, record, 2, true, true);
        if (code == 0) code = TruncateBlob(position, record, 0, true);
        if (code != 0) Raise(code);
    }
} catch (...) {
    LeaveFailedCall();
}

// Only BLOBs this image names are touched: a BLOB open on another record
// buffer is that buffer's business.
template <typename Action>
void TDataCursor::ForRecordBlobs(const uint8_t* record, bool by_table_field, Action&& action) {
    // The count matches the numbering that BlobFieldDesc is asked to use.
    const int count = by_table_field ? OpenTable().GetFieldCount() : field_count_;
    for (int position = 1; position <= count; ++position) {
        const TFieldDesc* desc = BlobFieldDesc(position, by_table_field);
        if (desc == nullptr) continue;
        // Fields holding a stored first block or 0 match no open BLOB and are skipped.
        TBlobBuffer* blob = blobs_.Find(FieldReference(*desc, record));
        if (blob != nullptr) action(*desc, *blob);
    }
}

// record is the image about to be posted and current is the stored record, which may be null. The
// returned pairs are the first block and BlobId of each chain in current that record no longer
// keeps.
std::vector<std::pair<int32_t, int32_t>> TDataCursor::DetachForeignBlobs(uint8_t* record, const uint8_t* current) {
    std::vector<std::pair<int32_t, int32_t>> replaced;
    const int count = OpenTable().GetFieldCount();
    const bool fresh_chains = OpenTable().KeepsReplacedChains();
    for (int position = 1; position <= count; ++position) {
        const TFieldDesc* desc = BlobFieldDesc(position, true);
        if (desc == nullptr) continue;
        // Without a current record there is no chain of its own, so own is 0.
        const int32_t own = current != nullptr ? FieldReference(*desc, current) : 0;
        int32_t reference = FieldReference(*desc, record);
        // A positive reference that is not this record's own points at another record's chain. The
        // BLOB is opened so its value is loaded from that chain.
        if (reference > 0 && reference != own) {
            // The value is read from the other chain before it is copied.
            if (const uint16_t code = OpenBlob(position, record, 2, true, true); code != 0) Raise(code);
            // Re-read because OpenBlob replaced the stored block with a negative reference.
            reference = FieldReference(*desc, record);
        }
        TBlobBuffer* blob = blobs_.Find(reference);
        // An open value still tied to a chain that is not this record's loses its stored value and
        // is marked modified, so saving writes a chain of its own.
        if (blob != nullptr && blob->FirstBlock() != 0 && blob->FirstBlock() != own) {
            blob->SetStoredValue(0, 0);
            blob->Modified = true;
        }
        // When the table keeps replaced chains, a changed value on the record's own chain is
        // detached from that chain rather than written over it.
        if (blob != nullptr && blob->Modified && own > 0 && blob->FirstBlock() == own && fresh_chains) {
            blob->DetachChain();
        }
        // For an open BLOB, the chain it will use counts; otherwise the raw reference counts.
        const bool keeps_own = blob != nullptr ? blob->FirstBlock() == own : reference == own;
        // current cannot be null here, because own is positive only when current is given.
        if (own > 0 && !keeps_own) replaced.emplace_back(own, LoadLE<int32_t>(current + desc->Offset + kBlobIdInField));
    }
    return replaced;
}

void TDataCursor::FreeReplacedChains(const std::vector<std::pair<int32_t, int32_t>>& chains) {
    for (auto [first, blob_id] : chains) {
        // Under the write lock no change can be found; a bounded retry all the same.
        for (int attempt = 0; attempt < 16 && first != 0; ++attempt) {
            if (blobs_.FreeBlobChain(first, blob_id)) break;
        }
    }
}

bool TDataCursor::FreeFreshChain(int32_t first_block, int32_t blob_id) noexcept {
    try {
        TDataTable& table = OpenTable();
        // Out-of-range first blocks and a BlobId of 0 are refused without touching the file.
        if (first_block < 1 || first_block > GetLastBlobBlock() || blob_id == 0) return false;
        // Walked by its links, not its length: a save cut short left the
        // length of the whole value in a chain shorter than it. No change
        // check: the write lock is held.
        TBlock* block = nullptr;
        // No cursor is passed for the read and the free, so no cursor-side check applies.
        if (!table.GetBlobBlock(nullptr, first_block, false, 1, block)) return false;
        return table.FreeBlobChainFrom(nullptr, block, blob_id, 1);
    } catch (...) {
        // Any failure turns into false, which keeps the noexcept promise.
        return false;
    }
}

bool TDataCursor::FreeFreshChains(uint8_t* record, const uint8_t* current) noexcept {
    bool freed = true;
    try {
        ForRecordBlobs(record, true, [&](const TFieldDesc& desc, TBlobBuffer& blob) {
            const int32_t own = current != nullptr ? FieldReference(desc, current) : 0;
            const int32_t first = blob.FirstBlock();
            // Skips BLOBs with no stored chain, and those still on the record's own chain, which
            // is not fresh.
            if (first == 0 || first == own) return;
            if (!FreeFreshChain(first, blob.BlobId())) freed = false;
            // The value stays in the buffer, for a chain of its own again.
            blob.SetStoredValue(0, 0);
            blob.Modified = true;
        });
    } catch (...) {
        freed = false;
    }
    // Any chain left unfreed sets fresh_room_left_.
    if (!freed) fresh_room_left_ = true;
    return freed;
}

bool TDataCursor::FreePostedChains(const uint8_t* record, const uint8_t* current) noexcept {
    bool freed = true;
    try {
        const int count = OpenTable().GetFieldCount();
        for (int position = 1; position <= count; ++position) {
            const TFieldDesc* desc = BlobFieldDesc(position, true);
            if (desc == nullptr) continue;
            const int32_t own = current != nullptr ? FieldReference(*desc, current) : 0;
            // Unlike FreeFreshChains, this reads stored first blocks straight from the record, so
            // it expects references already restored to positive blocks.
            const int32_t first = FieldReference(*desc, record);
            if (first <= 0 || first == own) continue;
            if (!FreeFreshChain(first, LoadLE<int32_t>(record + desc->Offset + kBlobIdInField))) freed = false;
        }
    } catch (...) {
        freed = false;
    }
    if (!freed) fresh_room_left_ = true;
    return freed;
}

void TDataCursor::HandOverReplacedChains() {
    // The member is emptied before any freeing, so a list is handed over only once even if freeing
    // throws.
    const std::vector<std::pair<int32_t, int32_t>> chains = std::exchange(replaced_chains_, {});
    if (chains.empty()) return;
    TDataTable& table = OpenTable();
    // A table that keeps replaced chains frees them after a flush; otherwise they are freed at
    // once.
    if (table.KeepsReplacedChains()) {
        table.FreeChainsAfterFlush(chains);
    } else {
        FreeReplacedChains(chains);
    }
}

void TDataCursor::StampModifiedBlobs(uint8_t* record, bool by_table_field) try {
    TSessionCall call(SessionOf(directory_));
    ForRecordBlobs(record, by_table_field, [&](const TFieldDesc& desc, TBlobBuffer& blob) {
        if (!blob.Modified) return;
        // Each modified BLOB gets a new BlobId, written to both the buffer and the field bytes so
        // the two agree.
        blob.SetBlobId(NextBlobId());
        StoreLE<int32_t>(record + desc.Offset + kBlobIdInField, blob.BlobId());
    });
} catch (...) {
    LeaveFailedCall();
}

namespace {

void SaveOpenBlob(TBlobBuffer& blob) {
    // An empty value keeps no blocks: they are freed and the BLOB no longer counts as modified.
    if (blob.Size() == 0) {
        blob.FreeBlocks();
        blob.Modified = false;
    } else {
        blob.Save();
    }
}

}  // namespace

bool TDataCursor::WriteModifiedBlobs() try {
    TSessionCall call(SessionOf(directory_));
    // The first pass checks that all modified BLOBs belong to one record before anything is saved.
    // A mismatch raises KELPAR_MEMOCORRUPT with nothing written.
    int32_t record_no = 0;
    bool any = false;
    for (auto& open : blobs_.Open()) {
        TBlobBuffer& blob = *open.Buffer;
        if (!blob.Modified) continue;
        if (!any) record_no = blob.RecordNo;
        // If the first modified BLOB has RecordNo 0, record_no stays 0 and the check is skipped
        // for the rest.
        if (record_no != 0 && blob.RecordNo != record_no) Raise(KELPAR_MEMOCORRUPT);
        any = true;
    }
    // The second pass saves every modified open BLOB, whichever buffer it is open on.
    for (auto& open : blobs_.Open()) {
        if (open.Buffer->Modified) SaveOpenBlob(*open.Buffer);
    }
    // Tells the caller whether anything needed saving.
    return any;
} catch (...) {
    LeaveFailedCall();
}

// Unlike WriteModifiedBlobs, this saves only BLOBs named by this record, by table field, with no
// record-number check and no session call.
bool TDataCursor::SaveRecordBlobs(const uint8_t* record) {
    bool any = false;
    ForRecordBlobs(record, true, [&](const TFieldDesc&, TBlobBuffer& blob) {
        if (!blob.Modified) return;
        SaveOpenBlob(blob);
        any = true;
    });
    return any;
}

void TDataCursor::RestoreBlobRefs(uint8_t* record, bool by_table_field) try {
    TSessionCall call(SessionOf(directory_));
    ForRecordBlobs(record, by_table_field, [&](const TFieldDesc& desc, TBlobBuffer& blob) {
        // Each open reference is replaced by its buffer's first block, which is 0 when there is no
        // chain; the BLOB itself stays open.
        PutBlobReference(desc, record, blob.FirstBlock(), false);
        // With no chain there is no BlobId either, so it is zeroed to match.
        if (blob.FirstBlock() == 0) StoreLE<int32_t>(record + desc.Offset + kBlobIdInField, 0);
    });
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
