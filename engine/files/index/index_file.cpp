// The index file's header and descriptor slots; the page cache is in
// index_page_cache.cpp.
#include "engine/files/index/index_file.h"

#include <algorithm>

#include "engine/files/cache/file_growth.h"
#include "engine/library/base/utils.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/base/ident_chars.h"
#include "engine/library/files/write_undo.h"
#include "engine/library/values/keybytes.h"
#include "engine/library/base/scrambler.h"

namespace kelpar {

namespace {

const TKeyFieldInfo* FindKeyField(TKeyFieldList fields, int16_t field_no) {
    for (const TKeyFieldInfo& f : fields) {
        if (f.FieldNo == field_no) return &f;
    }
    return nullptr;
}

bool HasBlobKeyField(const TIndexDesc& desc, TKeyFieldList fields) {
    const size_t n = KeyFieldListLength(desc);
    for (size_t i = 0; i < n; ++i) {
        const TKeyFieldInfo* f = FindKeyField(fields, desc.KeyFields[i]);
        if (f != nullptr && f->FieldType == kFieldTypeBlob) return true;
    }
    return false;
}

// A descriptor the pages could not be built from.
bool UnusableFormat(const TIndexDesc& desc) {
    return desc.Compression > kCompressBoth || desc.KeyLength == 0 || desc.KeyLength > kMaxKeyLength;
}

// Whether a descriptor, on its own, describes an index of the fields: the
// primary slot unnamed and unique (or the table has none), a secondary one
// named, its key fields the table's and no BLOB, and the stored key length
// the one the fields give (pages laid out by another length would read keys
// out of step, and a rebuild would write pages no reader can use).
bool DescriptorSound(const TIndexDesc& d, bool primary, bool no_primary, TKeyFieldList fields) {
    if (primary) {
        if (!d.IndexName.empty() || !(no_primary || d.Unique != 0)) return false;
    } else {
        const std::string name = TrimIndexName(d.IndexName);
        if (name.empty() || !IsIdentStartChar(FoldNameChar(static_cast<uint8_t>(name[0])))) return false;
    }
    if (d.KeyFieldCount > kMaxKeyFields) return false;
    uint32_t key_size = 0;
    const size_t n = KeyFieldListLength(d);
    for (size_t f = 0; f < n; ++f) {
        const TKeyFieldInfo* field = FindKeyField(fields, d.KeyFields[f]);
        if (field == nullptr) {
            if (primary && no_primary) break;
            return false;
        }
        if (field->FieldType == kFieldTypeBlob) return false;
        key_size += uint32_t{field->KeyLength} + 1;
    }
    if (key_size > kMaxKeyFieldBytes) return false;
    if (key_size == 0 && !(primary && no_primary)) return false;
    const uint32_t key_length = key_size + (d.Unique != 0 ? 0u : uint32_t{kRecordIdLength});
    return (primary && no_primary) || (d.KeyLength == key_length && !UnusableFormat(d));
}

}  // namespace

TIndexFile::TIndexFile(TTableFileOwner* table)
    : table_(table),
      read_buffer_(kIndexHeaderSize),
      write_buffer_(kIndexHeaderSize),
      cache_(*this, kPageCacheSlots, PageCacheSizing()) {}

TIndexFile::~TIndexFile() { TIndexFile::Close(); }

void TIndexFile::RaiseTableError(uint16_t code, const std::string& index) const {
    RaiseEngineError(code, {}, {}, DatabaseName, TableName, {}, index);
}

TIndexDesc& TIndexFile::Slot(int slot) {
    if (slot < 0 || slot >= kIndexSlotCount) RaiseTableError(KELPAR_INVALIDIDXDESC);
    return header_.Slots[static_cast<size_t>(slot)];
}

const TIndexDesc& TIndexFile::Slot(int slot) const {
    if (slot < 0 || slot >= kIndexSlotCount) RaiseTableError(KELPAR_INVALIDIDXDESC);
    return header_.Slots[static_cast<size_t>(slot)];
}

void TIndexFile::MarkTableWritten() {
    if (table_ != nullptr) table_->MarkWrittenSinceOpened();
}

bool TIndexFile::ForceFlush() const { return table_ != nullptr && table_->ForceBufferFlush(); }

// --- Opening, creating, closing ---

void TIndexFile::Open() {
    if (Opened) return;
    TFileHandler::Open();
    ReadHeader();
}

void TIndexFile::Close() {
    if (Opened) cache_.Discard(kAllSlots);
    TFileHandler::Close();
}

void TIndexFile::CreateFile() {
    // Pages cached for an earlier file must not reach the new one.
    cache_.Discard(kAllSlots);
    TFileHandler::CreateFile();
    header_ = TIndexFileHeader{};
    header_.Version = kIndexFileVersion;
    header_.NextPageNo = 1;
    TIndexDesc& deleted = header_.Slots[kDeletedIndexSlot];
    deleted.IndexName = kDeletedIndexName;
    deleted.KeyLength = kDeletedIndexKeyLength;
    deleted.Compression = kCompressNone;
    header_.RecordCount = 0;
    header_.Modified = 1;
}

// --- Header ---

void TIndexFile::ReadHeaderImage(std::vector<uint8_t>& image) {
    image.resize(kIndexHeaderSize);
    {
        TFileObjectLock guard(*this);
        Seek(kSeekFromStart, 0);
        Read(image.data(), static_cast<int32_t>(kIndexHeaderSize));
    }
    stored_header_ = image;
    stored_header_stamp_ = StartWrites;
    stored_header_known_ = true;
    if (Encrypted) UnscrambleBuffer(image.data(), static_cast<int32_t>(kIndexHeaderSize), GetTableKeyPair());
}

void TIndexFile::AdoptImage(const uint8_t* image) {
    if (!DecodeIndexHeader(image, header_)) RaiseTableError(KELPAR_HEADERCORRUPT);
}

void TIndexFile::ReadHeader() {
    ReadHeaderImage(read_buffer_);
    AdoptImage(read_buffer_.data());
    header_.Modified = 0;
}

void TIndexFile::AdoptHeader(const uint8_t* image) { AdoptImage(image); }

bool TIndexFile::HeaderChanged() {
    // The counter alone can miss a change: an opening reads the header with
    // no lock held, and a read that meets a writer's write of it may take
    // the new counter with older roots and counts. So a stored image other
    // than the one this process last read or wrote is a change, whatever
    // its counter; without a kept image the counter decides.
    const bool kept =
        stored_header_known_ && stored_header_stamp_ == StartWrites && stored_header_.size() == kIndexHeaderSize;
    if (kept) kept_image_.assign(stored_header_.begin(), stored_header_.end());
    ReadHeaderImage(read_buffer_);
    if (kept) {
        if (kept_image_ == stored_header_) return false;
    } else if (LoadLE<int32_t>(read_buffer_.data() + index_header_layout::kChangeCount) == header_.ChangeCount) {
        return false;
    }
    // The stored flag is the writer's: this process has only what it
    // changed itself yet to write.
    const uint8_t own_modified = header_.Modified;
    AdoptImage(read_buffer_.data());
    header_.Modified = own_modified;
    return true;
}

void TIndexFile::WriteHeader(bool force, bool flush) {
    if (!force && header_.Modified == 0) return;
    ++header_.ChangeCount;
    write_buffer_.resize(kIndexHeaderSize);
    EncodeIndexHeader(header_, write_buffer_.data());
    if (Encrypted) ScrambleBuffer(write_buffer_.data(), static_cast<int32_t>(kIndexHeaderSize), GetTableKeyPair());
    // The old header need not be read again to be taken back.
    if (Undo != nullptr && stored_header_known_ && stored_header_stamp_ == StartWrites &&
        stored_header_.size() == kIndexHeaderSize) {
        Undo->Offer(*this, 0, stored_header_.data(), static_cast<int64_t>(kIndexHeaderSize));
    }
    stored_header_known_ = false;
    {
        TFileObjectLock guard(*this);
        Seek(kSeekFromStart, 0);
        Write(write_buffer_.data(), static_cast<int32_t>(kIndexHeaderSize));
    }
    stored_header_ = write_buffer_;
    stored_header_stamp_ = StartWrites;
    stored_header_known_ = true;
    if (flush || ForceFlush()) Flush();
    MarkTableWritten();
    header_.Modified = 0;
}

void TIndexFile::MarkChanged() {
    ++header_.ChangeCount;
    SetModified();
    MarkTableWritten();
}

void TIndexFile::EmptyFile(bool header_first) {
    if (table_ != nullptr) table_->BeforeContentWrite(true);
    // Every page is gone: none may be written back over the new ones.
    cache_.Discard(kAllSlots);
    header_.Version = kIndexFileVersion;
    header_.NextPageNo = 1;
    header_.RecordCount = 0;
    for (int i = 0; i <= kDeletedIndexSlot; ++i) {
        header_.Slots[static_cast<size_t>(i)].RootPage = 0;
        header_.Slots[static_cast<size_t>(i)].FreePageHead = 0;
    }
    SetModified();
    // A header may count fewer pages than the file holds, never more.
    if (header_first) WriteHeader(true, false);
    {
        TFileObjectLock guard(*this);
        Seek(kSeekFromStart, static_cast<int64_t>(kIndexHeaderSize));
        Write(nullptr, 0);
    }
    if (ForceFlush()) Flush();
}

void TIndexFile::CheckVersion() const {
    if (header_.Version != kIndexFileVersion) RaiseTableError(KELPAR_OLDVERSION);
}

void TIndexFile::VerifyHeader(TKeyFieldList fields) {
    CheckVersion();
    // Page p lies at 4096 x p, so the pages counted end at 4096 x NextPageNo.
    if (!WithinUnwrittenTail(int64_t{header_.NextPageNo} * kIndexPageSize, GetSize(), kIndexHeaderSize,
                             kIndexPageSize)) {
        RaiseTableError(KELPAR_HEADERCORRUPT);
    }
    const bool no_primary = header_.NoPrimaryIndex != 0;
    const auto page_ok = [&](int32_t page) {
        if (header_.NextPageNo == 1) return page == 0;
        return page == 0 || (page >= 1 && page < header_.NextPageNo);
    };
    for (int i = 0; i <= header_.IndexCount; ++i) {
        const TIndexDesc& d = header_.Slots[static_cast<size_t>(i)];
        if (!DescriptorSound(d, i == kPrimarySlot, no_primary, fields)) RaiseTableError(KELPAR_HEADERCORRUPT);
        for (int j = 1; i != kPrimarySlot && j <= header_.IndexCount; ++j) {
            if (j != i && SameIndexName(d.IndexName, header_.Slots[static_cast<size_t>(j)].IndexName)) {
                RaiseTableError(KELPAR_HEADERCORRUPT);
            }
        }
        if (!page_ok(d.RootPage) || !page_ok(d.FreePageHead)) RaiseTableError(KELPAR_HEADERCORRUPT);
    }
    // The internal index of record identifiers has keys of a fixed length.
    const TIndexDesc& deleted = header_.Slots[kDeletedIndexSlot];
    if (deleted.KeyLength != kDeletedIndexKeyLength || UnusableFormat(deleted)) RaiseTableError(KELPAR_HEADERCORRUPT);
}

bool TIndexFile::VerifyOrSalvageHeader(TKeyFieldList fields) {
    try {
        VerifyHeader(fields);
        return false;
    } catch (const EKELPAREngineError& error) {
        if (error.ErrorCode != KELPAR_HEADERCORRUPT) throw;
    }
    const auto cleared = [](const TIndexDesc& d) {
        return d.IndexName.empty() && d.KeyFieldCount == 0 && d.KeyLength == 0;
    };
    TIndexFileHeader h = header_;
    TIndexDesc& primary = h.Slots[kPrimarySlot];
    if (h.NoPrimaryIndex == 0 && cleared(primary)) h.NoPrimaryIndex = 1;
    if (!DescriptorSound(primary, true, h.NoPrimaryIndex != 0, fields)) RaiseTableError(KELPAR_HEADERCORRUPT);
    if (h.NoPrimaryIndex != 0) ClearIndexDesc(primary);
    std::vector<TIndexDesc> kept;
    for (int i = 1; i <= h.IndexCount; ++i) {
        const TIndexDesc& d = h.Slots[static_cast<size_t>(i)];
        if (cleared(d)) continue;
        if (!DescriptorSound(d, false, false, fields)) RaiseTableError(KELPAR_HEADERCORRUPT);
        const bool named = std::any_of(kept.begin(), kept.end(),
                                       [&](const TIndexDesc& k) { return SameIndexName(k.IndexName, d.IndexName); });
        if (!named) kept.push_back(d);
    }
    const TIndexDesc& deleted = h.Slots[kDeletedIndexSlot];
    if (deleted.KeyLength != kDeletedIndexKeyLength || UnusableFormat(deleted)) RaiseTableError(KELPAR_HEADERCORRUPT);
    // The slots left behind keep what they held, as a removed index's slot does.
    for (size_t i = 1; i <= kept.size(); ++i) h.Slots[i] = kept[i - 1];
    h.IndexCount = static_cast<uint8_t>(kept.size());
    // No page of the file is trusted: the repair builds them all again.
    for (TIndexDesc& slot : h.Slots) slot.RootPage = slot.FreePageHead = 0;
    h.NextPageNo = 1;
    header_ = std::move(h);
    cache_.Discard(kAllSlots);
    SetModified();
    return true;
}

// --- Counters and slot fields ---

void TIndexFile::SetRecordCount(int32_t count) {
    if (count == header_.RecordCount) return;
    header_.RecordCount = count;
    SetModified();
}

void TIndexFile::IncRecordCount() {
    ++header_.RecordCount;
    SetModified();
}

void TIndexFile::DecRecordCount() {
    --header_.RecordCount;
    SetModified();
}

int32_t TIndexFile::GetRootPageNo(int slot) const { return Slot(slot).RootPage; }

void TIndexFile::SetRootPageNo(int slot, int32_t page) {
    TIndexDesc& d = Slot(slot);
    if (d.RootPage == page) return;
    d.RootPage = page;
    SetModified();
}

int32_t TIndexFile::GetFreePageHead(int slot) const {
    const int32_t head = Slot(slot).FreePageHead;
    return head == 0 ? header_.NextPageNo : head;
}

void TIndexFile::SetFreePageHead(int slot, int32_t page) {
    TIndexDesc& d = Slot(slot);
    if (d.FreePageHead == page) return;
    d.FreePageHead = page;
    SetModified();
}

void TIndexFile::SetNoPrimaryIndex(bool none) {
    if (none == (header_.NoPrimaryIndex != 0)) return;
    header_.NoPrimaryIndex = none ? 1 : 0;
    if (none) ClearIndexDesc(header_.Slots[kPrimarySlot]);
    SetModified();
}

void TIndexFile::SetIndexCount(uint8_t count) {
    if (count > kMaxSecondaryIndexes) RaiseTableError(KELPAR_INDEXLIMIT);
    if (count == header_.IndexCount) return;
    header_.IndexCount = count;
    SetModified();
}

// --- Descriptors ---

std::array<int16_t, kMaxKeyFields> TIndexFile::GetIndexFields(int slot) const { return Slot(slot).KeyFields; }

namespace {

// The definition part of a descriptor (name, format and key fields) with an
// empty tree; the slot keeps its free list, marks and reserved bytes.
void CopyDefinition(const TIndexDesc& from, const std::string& name, TIndexDesc& to) {
    to.IndexName = name;
    to.KeyLength = from.KeyLength;
    to.Descending = from.Descending;
    to.CaseInsensitive = from.CaseInsensitive;
    to.Unique = from.Unique;
    to.Compression = from.Compression;
    to.KeyFieldCount = from.KeyFieldCount;
    to.FieldDescending = from.FieldDescending;
    to.KeyFields = from.KeyFields;
    to.RootPage = 0;
}

}  // namespace

TIndexDesc TIndexFile::GetIndexDesc(int slot) const { return Slot(slot); }

void TIndexFile::ClearIndexDesc(TIndexDesc& desc) {
    TIndexDesc cleared;
    cleared.FreePageHead = desc.FreePageHead;
    cleared.Reserved[0] = desc.Reserved[0];
    desc = cleared;
}

void TIndexFile::SetIndexDesc(int slot, const TIndexDesc& desc) {
    TIndexDesc& d = Slot(slot);
    if (desc.IndexName.size() > kIndexNameLength) RaiseTableError(KELPAR_INVALIDINDEXNAME, desc.IndexName);
    CopyDefinition(desc, desc.IndexName, d);
    d.Changed = 0;
    // The first reserved byte stays with the slot, the rest is cleared.
    std::fill(d.Reserved.begin() + 1, d.Reserved.end(), 0);
    SetModified();
}

void TIndexFile::UpdateIndexDesc(int slot, const TIndexDesc& desc) {
    TIndexDesc& d = Slot(slot);
    if (desc.IndexName.size() > kIndexNameLength) RaiseTableError(KELPAR_INVALIDINDEXNAME, desc.IndexName);
    d.IndexName = desc.IndexName;
    d.KeyFields = desc.KeyFields;
    SetModified();
}

void TIndexFile::DefinePrimaryIndex(const TIndexDesc& desc, TKeyFieldList fields) {
    if (header_.Slots[kPrimarySlot].KeyLength != 0) RaiseTableError(KELPAR_PRIMARYKEYREDEFINE, desc.IndexName);
    if (desc.KeyFieldCount > kMaxKeyFields) RaiseTableError(KELPAR_INDEXLIMIT, desc.IndexName);
    if (KeyFieldListLength(desc) == 0) {
        SetNoPrimaryIndex(true);
        SetModified();
        return;
    }
    SetNoPrimaryIndex(false);
    if (HasBlobKeyField(desc, fields)) RaiseTableError(KELPAR_SEARCHCOLREQD, desc.IndexName);
    if (UnusableFormat(desc)) RaiseTableError(KELPAR_INVALIDIDXDESC, desc.IndexName);
    TIndexDesc& d = header_.Slots[kPrimarySlot];
    d.IndexName.clear();
    d.KeyLength = desc.KeyLength;
    d.Descending = desc.Descending;
    d.CaseInsensitive = desc.CaseInsensitive;
    d.Unique = 1;
    d.Compression = desc.Compression;
    d.KeyFieldCount = desc.KeyFieldCount;
    d.KeyFields = desc.KeyFields;
    d.FieldDescending = desc.FieldDescending;
    SetModified();
}

void TIndexFile::DefineSecondaryIndex(const TIndexDesc& desc, TKeyFieldList fields) {
    const std::string& name = desc.IndexName;
    if (header_.IndexCount >= kMaxSecondaryIndexes || desc.KeyFieldCount > kMaxKeyFields) {
        RaiseTableError(KELPAR_INDEXLIMIT, name);
    }
    if (name.empty()) RaiseTableError(KELPAR_INDEXNAMEREQUIRED, name);
    if (!IsIdentStartChar(static_cast<uint8_t>(name[0])) || name.size() > kIndexNameLength) {
        RaiseTableError(KELPAR_INVALIDINDEXNAME, name);
    }
    for (int i = 1; i <= header_.IndexCount; ++i) {
        if (SameIndexName(name, header_.Slots[static_cast<size_t>(i)].IndexName)) {
            RaiseTableError(KELPAR_INDEXEXISTS, name);
        }
    }
    if (HasBlobKeyField(desc, fields)) RaiseTableError(KELPAR_SEARCHCOLREQD, name);
    if (UnusableFormat(desc)) RaiseTableError(KELPAR_INVALIDIDXDESC, name);
    ++header_.IndexCount;
    // The slot's free list, mark and reserved bytes stay: pages freed by an
    // index that once had this slot are used again.
    TIndexDesc& d = header_.Slots[header_.IndexCount];
    CopyDefinition(desc, name, d);
    SetModified();
}

void TIndexFile::DeleteIndexDesc(int slot, bool remove) {
    Slot(slot);
    if (slot == kPrimarySlot) {
        SetNoPrimaryIndex(true);
    } else if (remove) {
        const int last = header_.IndexCount;
        if (slot > last) RaiseTableError(KELPAR_INVALIDINDEXDELETE);
        const TIndexDesc removed = header_.Slots[static_cast<size_t>(slot)];
        for (int s = slot; s < last; ++s) {
            header_.Slots[static_cast<size_t>(s)] = header_.Slots[static_cast<size_t>(s) + 1];
        }
        header_.Slots[static_cast<size_t>(last)] = removed;
        // The cached pages move with their descriptors, so each index finds
        // its own (possibly modified) pages under its new slot and the removed
        // one's freed pages are still written and found through its free list.
        cache_.RotateSlots(slot, last);
        for (int s = slot; s <= last; ++s) {
            cache_.ForEach(s, [s](TPage& page) { page.SetIndexSlot(static_cast<uint8_t>(s)); });
        }
        --header_.IndexCount;
    }
    SetModified();
}

}  // namespace kelpar
