// An in-memory dataset over a vector of rows, implementing the framework's
// virtual contract the way the engine-backed datasets do: one record buffer
// = for each column a not-null byte and the native value, then the
// calculated-field area, the record number and bookmark flag, and a 4-byte
// bookmark (the row's id). Master-detail follows the master through a range
// on one column; BLOB columns are read and written through a stream.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "components/framework/data_source.h"
#include "components/framework/dataset.h"
#include "components/framework/db_errors.h"
#include "components/framework/streams.h"

namespace kelpar::testing {

struct FakeColumn {
    std::string Name;
    TFieldType Type;
    int Size = 0;
    bool Required = false;
};

// Bytes of a column's native value in the fake's buffers and rows.
inline int FakeValueSize(const FakeColumn& c) {
    switch (c.Type) {
        case ftString: return c.Size + 1;
        case ftSmallint:
        case ftWord:
        case ftBoolean: return 2;
        case ftInteger:
        case ftAutoInc:
        case ftLongWord:
        case ftDate:
        case ftTime: return 4;
        case ftLargeint:
        case ftFloat:
        case ftCurrency:
        case ftDateTime: return 8;
        case ftBCD: return 34;
        case ftBytes:
        case ftVarBytes: return c.Size;
        default: return 0;  // BLOBs live beside the buffer
    }
}

class FakeDataSet : public TDataSet {
public:
    using Value = std::optional<std::vector<uint8_t>>;
    struct Row {
        int32_t Id;
        std::vector<Value> Values;
    };

    explicit FakeDataSet(TComponent* owner = nullptr) : TDataSet(owner), masterLink_(this) {
        masterLink_.OnMasterChange = [this] { MasterChanged(); };
        masterLink_.OnMasterDisable = [this] { MasterDisabled(); };
    }
    ~FakeDataSet() override {
        BeginDestroy();
        Close();
    }

    std::vector<FakeColumn> Columns;
    std::vector<Row> Rows;
    bool ReadOnlyData = false;
    int Fetches = 0;       // records copied into buffers
    std::string DetailField;  // column that follows the master's fields

    // ---- Test set-up ----
    int AddRow() {
        Row row{nextId_++, std::vector<Value>(Columns.size())};
        Rows.push_back(row);
        RebuildView();
        return static_cast<int>(Rows.size()) - 1;
    }
    void Put(int row, int col, const void* data, size_t size) {
        Rows[static_cast<size_t>(row)].Values[static_cast<size_t>(col)] =
            std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        RebuildView();
    }
    void PutInt(int row, int col, int32_t v) { Put(row, col, &v, 4); }
    void PutString(int row, int col, const std::string& s) {
        std::vector<uint8_t> b(static_cast<size_t>(FakeValueSize(Columns[static_cast<size_t>(col)])), 0);
        std::memcpy(b.data(), s.data(), std::min(s.size(), b.size() - 1));
        Put(row, col, b.data(), b.size());
    }
    void PutBlob(int row, int col, const std::string& s) { Put(row, col, s.data(), s.size()); }
    const Value& Raw(int row, int col) const {
        return Rows[static_cast<size_t>(row)].Values[static_cast<size_t>(col)];
    }

    // ---- Master-detail ----
    TMasterDataLink& MasterLink() { return masterLink_; }
    void SetMasterSource(TDataSource* source) {
        if (source && IsLinkedTo(source)) DatabaseError("Circular data links are not allowed.", this);
        masterLink_.SetDataSource(source);
    }
    TDataSource* GetDataSource() override { return masterLink_.DataSource(); }

    // ---- Contract: field data ----
    bool GetFieldData(TField* field, void* buffer) override {
        uint8_t* rec = GetActiveRecBuf();
        if (!rec) return false;
        if (field->FieldNo() > 0) {
            const size_t col = static_cast<size_t>(field->FieldNo() - 1);
            // A BLOB counts as non-null when bytes are kept beside the buffer or its not-null byte
            // is set, so a BLOB written with zero bytes still reads as non-null.
            if (IsBlobType(Columns[col].Type)) return !BlobOf(rec, col).empty() || rec[offsets_[col]] != 0;
            if (rec[offsets_[col]] == 0) return false;
            if (buffer) std::memcpy(buffer, rec + offsets_[col] + 1, static_cast<size_t>(FakeValueSize(Columns[col])));
            return true;
        }
        // The calc area is readable only in these states; any other state reports the calculated
        // field as null.
        if (State() != dsBrowse && State() != dsEdit && State() != dsInsert && State() != dsCalcFields) return false;
        uint8_t* slot = rec + recordSize_ + field->Offset();
        if (slot[0] == 0) return false;
        if (buffer) std::memcpy(buffer, slot + 1, static_cast<size_t>(field->DataSize()));
        return true;
    }

    // The first check accepts only states in which the framework writes into a buffer. Calculated
    // fields bypass the read-only and validation checks, while data fields go through Validate
    // before any byte changes.
    void SetFieldData(TField* field, const void* buffer) override {
        const TDataSetState s = State();
        if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsCalcFields && s != dsFilter &&
            s != dsNewValue && s != dsInternalCalc) {
            DatabaseError("Table is not in edit or insert mode.", this);
        }
        uint8_t* rec = GetActiveRecBuf();
        if (field->FieldNo() < 1) {
            uint8_t* slot = rec + recordSize_ + field->Offset();
            // The slot's first byte is the not-null flag; a null buffer clears it and leaves the
            // old value bytes in place.
            slot[0] = buffer ? 1 : 0;
            if (buffer) std::memcpy(slot + 1, buffer, static_cast<size_t>(field->DataSize()));
        } else {
            // While calculating, only calculated fields may be set; a data column would silently
            // change the fetched record.
            if (s == dsCalcFields) DatabaseError("Table is not in edit or insert mode.", this);
            if (field->ReadOnly() && s != dsSetKey && s != dsFilter) {
                DatabaseError("Field " + field->DisplayName() + " cannot be modified.", this);
            }
            field->Validate(buffer);
            const size_t col = static_cast<size_t>(field->FieldNo() - 1);
            rec[offsets_[col]] = buffer ? 1 : 0;
            const size_t size = static_cast<size_t>(FakeValueSize(Columns[col]));
            if (buffer) std::memcpy(rec + offsets_[col] + 1, buffer, size);
            else std::memset(rec + offsets_[col] + 1, 0, size);
            if (IsBlobType(Columns[col].Type) && !buffer) BlobOf(rec, col).clear();
        }
        // Internal states (calculating, filtering, new value) change buffers without telling
        // linked controls.
        if (s != dsCalcFields && s != dsFilter && s != dsNewValue) DataEvent(deFieldChange, FieldInfo(field));
    }

    std::unique_ptr<TBlobStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;

    // The record buffer for the current state (as the engine datasets do).
    uint8_t* GetActiveRecBuf() {
        switch (State()) {
            case dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
            case dsEdit:
            case dsInsert:
            case dsNewValue: return ActiveBuffer();
            case dsCalcFields: return CalcBuffer();
            case dsFilter: return TempBuffer();
            case dsOldValue: return oldBuffer_.empty() ? nullptr : oldBuffer_.data();
            default: return nullptr;
        }
    }

    // operator[] creates an empty byte vector on first access, so BLOB data is keyed by buffer
    // address. Every place that frees or reinitialises a buffer must erase its entry, or a new
    // buffer at the same address would inherit old bytes.
    std::vector<uint8_t>& BlobOf(uint8_t* rec, size_t col) { return blobs_[rec][col]; }

protected:
    bool IsCursorOpen() override { return open_; }
    void InternalInitFieldDefs() override {
        FieldDefs().Clear();
        for (const FakeColumn& c : Columns) FieldDefs().Add(c.Name, c.Type, c.Size, c.Required);
    }
    // Layout example: an Integer column and a String of Size 5 give offsets 0 and 5 and
    // recordSize_ 12. With no calculated fields, recInfoOffset_ is 12, bookmarkOffset_ is 17 and
    // recBufSize_ is 21.
    void InternalOpen() override {
        open_ = true;
        FieldDefs().SetUpdated(false);
        FieldDefs().Update();
        if (DefaultFields()) CreateFields();
        BindFields(true);
        offsets_.clear();
        int at = 0;
        for (const FakeColumn& c : Columns) {
            offsets_.push_back(at);
            at += 1 + FakeValueSize(c);
        }
        recordSize_ = at;
        recInfoOffset_ = recordSize_ + CalcFieldsSize();
        // The five bytes are a 4-byte record number followed by the 1-byte bookmark flag.
        bookmarkOffset_ = recInfoOffset_ + 5;
        SetBookmarkSize(4);
        recBufSize_ = bookmarkOffset_ + 4;
        oldBuffer_.assign(static_cast<size_t>(recBufSize_), 0);
        // The master range must be applied before the view is built, or a detail opened under an
        // active master would show every row.
        if (masterLink_.Active() && !masterLink_.Fields().empty()) SetMasterRange();
        RebuildView();
        // -1 means before the first visible row, so the first gmNext lands on index 0.
        pos_ = -1;
    }
    void InternalClose() override {
        BindFields(false);
        if (DefaultFields()) DestroyFields();
        oldBuffer_.clear();
        blobs_.clear();
        open_ = false;
    }
    int GetRecordBufferSize() override { return recBufSize_; }
    void FreeRecordBuffer(uint8_t*& buffer) override {
        // The BLOB entry is erased before the base class releases the memory, while the address
        // still identifies this buffer.
        blobs_.erase(buffer);
        TDataSet::FreeRecordBuffer(buffer);
    }
    void InternalInitRecord(uint8_t* buffer) override {
        // Only the column area is zeroed, which sets every column to null; the calc area and
        // record info are left to the framework.
        std::memset(buffer, 0, static_cast<size_t>(recordSize_));
        blobs_.erase(buffer);
    }
    void ClearCalcFields(uint8_t* buffer) override {
        std::memset(buffer + recordSize_, 0, static_cast<size_t>(CalcFieldsSize()));
    }

    // pos_ moves one step per call. With three visible rows, gmNext at pos_ 2 parks pos_ at 3 and
    // returns grEOF, and gmPrior at 0 parks it at -1 with grBOF. Fetches counts only grOK results.
    TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool) override {
        const int n = static_cast<int>(view_.size());
        switch (mode) {
            case gmCurrent:
                if (pos_ < 0 || pos_ >= n) return grError;
                break;
            case gmNext:
                if (pos_ >= n - 1) {
                    pos_ = n;
                    return grEOF;
                }
                ++pos_;
                break;
            case gmPrior:
                if (pos_ <= 0) {
                    pos_ = -1;
                    return grBOF;
                }
                --pos_;
                break;
        }
        FillBuffer(buffer, pos_);
        GetCalcFields(buffer);
        ++Fetches;
        return grOK;
    }
    // Every column's native bytes are zeroed before copying, so a stored value shorter than the
    // column leaves zeros rather than bytes from the buffer's previous record.
    void FillBuffer(uint8_t* buffer, int viewIndex) {
        const Row& row = Rows[static_cast<size_t>(view_[static_cast<size_t>(viewIndex)])];
        for (size_t c = 0; c < Columns.size(); ++c) {
            static const Value kNone;
            const Value& v = c < row.Values.size() ? row.Values[c] : kNone;  // a column added later is null
            buffer[offsets_[c]] = v ? 1 : 0;
            const size_t size = static_cast<size_t>(FakeValueSize(Columns[c]));
            std::memset(buffer + offsets_[c] + 1, 0, size);
            if (IsBlobType(Columns[c].Type)) {
                // BLOB bytes are copied whole into the side map; the not-null byte alone records
                // whether the row held a value.
                BlobOf(buffer, c) = v ? *v : std::vector<uint8_t>();
            } else if (v) {
                std::memcpy(buffer + offsets_[c] + 1, v->data(), std::min(size, v->size()));
            }
        }
        // Record numbers are 1-based positions in the view, not in Rows, so under a master range
        // they count only the visible rows.
        const int32_t recNo = viewIndex + 1;
        std::memcpy(buffer + recInfoOffset_, &recNo, 4);
        buffer[recInfoOffset_ + 4] = static_cast<uint8_t>(bfCurrent);
        // The row's id is the 4-byte bookmark that InternalPost, InternalDelete and GotoId use to
        // find the row again.
        std::memcpy(buffer + bookmarkOffset_, &row.Id, 4);
    }

public:
    // Linear search through the visible rows (one key field).
    TVariant Lookup(const std::string& keyFields, const TVariant& keyValues,
                    const std::string& resultFields) override {
        // keyFields is used whole as one field name. Each visible row is decoded into TempBuffer,
        // and dsFilter makes GetActiveRecBuf read that buffer, so the cursor and the active record
        // stay where they are. An empty variant means no match.
        TField* key = FieldByName(keyFields);
        for (size_t i = 0; i < view_.size(); ++i) {
            FillBuffer(TempBuffer(), static_cast<int>(i));
            TTempState temp(*this, dsFilter);
            if (key->AsVariant().Base() == keyValues.Base()) return FieldValues(resultFields);
        }
        return {};
    }

protected:
    // Before-first and past-end positions let the next gmNext or gmPrior fetch the first or the
    // last visible row.
    void InternalFirst() override { pos_ = -1; }
    void InternalLast() override { pos_ = static_cast<int>(view_.size()); }
    int GetRecordCount() override {
        CheckActive();
        return static_cast<int>(view_.size());
    }
    int GetRecNo() override {
        CheckActive();
        uint8_t* b = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
        // An inserted record has -1 here, written by SetBookmarkFlag.
        if (!b || IsEmpty()) return -1;
        int32_t recNo;
        std::memcpy(&recNo, b + recInfoOffset_, 4);
        return recNo;
    }
    void SetRecNo(int value) override {
        CheckBrowseMode();
        if (value == GetRecNo()) return;
        DoBeforeScroll();
        // Out-of-range numbers are clamped: with three visible rows, 10 selects view index 2 and 0
        // selects index 0.
        pos_ = std::clamp(value - 1, 0, static_cast<int>(view_.size()) - 1);
        Resync({rmCenter});
        DoAfterScroll();
    }
    bool GetCanModify() override { return !ReadOnlyData; }

    void InternalEdit() override {
        // The whole buffer is snapshotted, so old values of calculated fields and BLOB flags are
        // kept too; the BLOB bytes themselves stay only in the side map.
        std::memcpy(oldBuffer_.data(), ActiveBuffer(), static_cast<size_t>(recBufSize_));
    }
    // An edit writes back to the row named by the buffer's bookmark id, while an insert appends a
    // fresh row with the next id. The cursor then goes to that id, and a row that falls outside
    // the master range leaves it on the nearest neighbour.
    void InternalPost() override {
        TDataSet::InternalPost();
        uint8_t* rec = ActiveBuffer();
        int32_t id;
        if (State() == dsEdit) {
            std::memcpy(&id, rec + bookmarkOffset_, 4);
        } else {
            id = nextId_++;
            Rows.push_back(Row{id, std::vector<Value>(Columns.size())});
        }
        Row& row = *std::find_if(Rows.begin(), Rows.end(), [id](const Row& r) { return r.Id == id; });
        for (size_t c = 0; c < Columns.size(); ++c) {
            if (IsBlobType(Columns[c].Type)) {
                const std::vector<uint8_t>& blob = BlobOf(rec, c);
                // A BLOB is stored when its flag is set or it holds bytes; otherwise the row gets
                // null.
                row.Values[c] = rec[offsets_[c]] || !blob.empty() ? Value(blob) : Value();
            } else if (rec[offsets_[c]]) {
                const uint8_t* p = rec + offsets_[c] + 1;
                row.Values[c] = std::vector<uint8_t>(p, p + FakeValueSize(Columns[c]));
            } else {
                row.Values[c].reset();
            }
        }
        RebuildView();
        GotoId(id);
    }
    void InternalDelete() override {
        int32_t id;
        std::memcpy(&id, ActiveBuffer() + bookmarkOffset_, 4);
        Rows.erase(std::find_if(Rows.begin(), Rows.end(), [id](const Row& r) { return r.Id == id; }));
        RebuildView();
        // The position is capped at the past-end slot when deleting shrinks the view.
        pos_ = std::min(pos_, static_cast<int>(view_.size()));
    }

    TBookmarkFlag GetBookmarkFlag(uint8_t* buffer) override {
        return static_cast<TBookmarkFlag>(buffer[recInfoOffset_ + 4]);
    }
    void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) override {
        buffer[recInfoOffset_ + 4] = static_cast<uint8_t>(flag);
        // An inserted buffer has no place in the view, so its record number is set to -1.
        if (flag == bfInserted) {
            const int32_t none = -1;
            std::memcpy(buffer + recInfoOffset_, &none, 4);
        }
    }
    void GetBookmarkData(uint8_t* buffer, uint8_t* data) override { std::memcpy(data, buffer + bookmarkOffset_, 4); }
    void SetBookmarkData(uint8_t* buffer, const uint8_t* data) override {
        std::memcpy(buffer + bookmarkOffset_, data, 4);
    }
    void InternalGotoBookmark(const uint8_t* bookmark) override {
        int32_t id;
        std::memcpy(&id, bookmark, 4);
        GotoId(id);
    }
    void InternalSetToRecord(uint8_t* buffer) override { InternalGotoBookmark(buffer + bookmarkOffset_); }

private:
    class BlobStream;

    // Like an engine bookmark, a vanished record leaves the cursor on its
    // nearest neighbour (ids grow in row order).
    void GotoId(int32_t id) {
        for (size_t i = 0; i < view_.size(); ++i) {
            if (Rows[static_cast<size_t>(view_[i])].Id >= id) {
                pos_ = static_cast<int>(i);
                return;
            }
        }
        pos_ = static_cast<int>(view_.size());
    }
    void RebuildView() {
        view_.clear();
        for (size_t i = 0; i < Rows.size(); ++i) {
            // Rows are kept only when the range column's stored bytes equal rangeValue_ exactly,
            // and a null value matches only a null value.
            if (rangeCol_ >= 0 && Rows[i].Values[static_cast<size_t>(rangeCol_)] != rangeValue_) continue;
            view_.push_back(static_cast<int>(i));
        }
    }
    void MasterChanged() {
        // A pending edit or insert is settled before the view changes under it.
        CheckBrowseMode();
        SetMasterRange();
        RebuildView();
        First();
    }
    void SetMasterRange() {
        // Only the first master field is used. The detail column is matched by name
        // case-insensitively, the last match winning; with no match rangeCol_ stays -1 and nothing
        // is filtered.
        TField* master = masterLink_.Fields().at(0);
        rangeCol_ = -1;
        for (size_t c = 0; c < Columns.size(); ++c) {
            if (SameText(Columns[c].Name, DetailField)) rangeCol_ = static_cast<int>(c);
        }
        // The buffer holds at least one byte. The master's bytes must match the detail column's
        // stored bytes exactly, e.g. a 4-byte Integer master against values written with PutInt.
        std::vector<uint8_t> value(static_cast<size_t>(std::max(master->DataSize(), 1)));
        rangeValue_ = master->GetData(value.data()) ? Value(value) : Value();
    }
    void MasterDisabled() {
        rangeCol_ = -1;
        RebuildView();
        // Refetching is skipped when the link is disabled while this dataset is closed.
        if (Active()) First();
    }

    TMasterDataLink masterLink_;
    // For each column, the offset of its not-null byte; the native value starts one byte later.
    std::vector<int> offsets_;
    // Indices into Rows of the rows that pass the master range, in Rows order; pos_ indexes this
    // vector.
    std::vector<int> view_;
    std::vector<uint8_t> oldBuffer_;
    std::map<uint8_t*, std::map<size_t, std::vector<uint8_t>>> blobs_;
    int rangeCol_ = -1;
    Value rangeValue_;
    int recordSize_ = 0;
    int recInfoOffset_ = 0;
    int bookmarkOffset_ = 0;
    int recBufSize_ = 0;
    // Ranges from -1 (before first) to view_.size() (past end).
    int pos_ = -1;
    int32_t nextId_ = 1;
    bool open_ = false;
};

// Reads and writes the BLOB bytes kept beside one record buffer.
class FakeDataSet::BlobStream : public TBlobStream {
public:
    BlobStream(FakeDataSet& ds, TField* field, uint8_t* rec, size_t col, TBlobStreamMode mode)
        : ds_(ds), field_(field), rec_(rec), col_(col) {
        // A null rec_ makes a detached stream: reads see the always-empty none_ and writes are
        // ignored. Writing to a real record needs edit or insert state, and bmWrite truncates at
        // position 0, emptying the BLOB.
        if (rec_ && mode != bmRead) {
            if (ds.State() != dsEdit && ds.State() != dsInsert) DatabaseError("Table is not in edit or insert mode.");
            if (mode == bmWrite) Truncate();
        }
    }
    ~BlobStream() override {
        // The field change is announced once, on destruction, and only if something was written.
        // An exception is handed to HandleApplicationException so it never leaves the destructor.
        if (!written_) return;
        try {
            ds_.DataEvent(deFieldChange, FieldInfo(field_));
        } catch (...) {
            HandleApplicationException();
        }
    }
    int64_t Read(void* dest, int64_t count) override {
        auto& b = Bytes();
        if (position_ >= static_cast<int64_t>(b.size()) || count <= 0) return 0;
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(b.size()) - position_);
        std::memcpy(dest, b.data() + position_, static_cast<size_t>(n));
        position_ += n;
        return n;
    }
    int64_t Write(const void* source, int64_t count) override {
        if (!rec_) return 0;
        auto& b = Bytes();
        // Writing past the end grows the vector, and resize fills any gap left by a forward Seek
        // with zeros.
        if (position_ + count > static_cast<int64_t>(b.size())) b.resize(static_cast<size_t>(position_ + count));
        std::memcpy(b.data() + position_, source, static_cast<size_t>(count));
        position_ += count;
        written_ = true;
        // Writing sets the not-null byte, so even a later truncation to zero length keeps the BLOB
        // non-null.
        rec_[ds_.offsets_[col_]] = 1;
        return count;
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        // Positions are not clamped; past the end Read returns 0, while Write grows the data up to
        // the position.
        if (origin == soBeginning) position_ = offset;
        else if (origin == soCurrent) position_ += offset;
        else position_ = static_cast<int64_t>(Bytes().size()) + offset;
        return position_;
    }
    void Truncate() override {
        if (!rec_) return;
        // A negative position truncates to empty.
        Bytes().resize(static_cast<size_t>(std::max<int64_t>(position_, 0)));
        written_ = true;
    }

private:
    std::vector<uint8_t>& Bytes() { return rec_ ? ds_.BlobOf(rec_, col_) : none_; }
    std::vector<uint8_t> none_;
    FakeDataSet& ds_;
    TField* field_;
    uint8_t* rec_;
    size_t col_;
    int64_t position_ = 0;
    bool written_ = false;
};

inline std::unique_ptr<TBlobStream> FakeDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
    uint8_t* rec = GetActiveRecBuf();
    // No record buffer (e.g. browsing an empty dataset) or a field without a column gives a
    // detached read-only stream, whatever mode was asked for.
    if (!rec || field->FieldNo() < 1) return std::make_unique<BlobStream>(*this, field, nullptr, 0, bmRead);
    return std::make_unique<BlobStream>(*this, field, rec, static_cast<size_t>(field->FieldNo() - 1), mode);
}

}  // namespace kelpar::testing
