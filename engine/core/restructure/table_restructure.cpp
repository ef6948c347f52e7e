#include "engine/core/restructure/table_restructure.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/core/restructure/restructure_values.h"
#include "engine/core/restructure/work_table_hold.h"
#include "engine/core/session/data_session.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/table/data_table.h"
#include "engine/files/blob/blob_buffer.h"
#include "engine/files/blob/blob_format.h"
#include "engine/files/data/data_header.h"
#include "engine/files/data/record.h"
#include "engine/files/data/record_image.h"
#include "engine/files/names/table_name_lock.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/utils.h"
#include "engine/core/table/table_blob_access.h"
#include "engine/library/files/path_helpers.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "platform/file_names.h"
#include "platform/file_system.h"

namespace kelpar {

namespace {

bool IsBlobField(const TFieldDesc& d) { return d.FieldType == kFieldTypeBlob; }
bool IsAutoIncField(const TFieldDesc& d) { return d.FieldType == kFieldTypeInteger && d.SubType == kSubTypeAutoInc; }

// The cause of a record that could not be added, from its error.
uint8_t CauseOf(const EKELPAREngineError& error, std::string& context) {
    switch (error.ErrorCode) {
        case KELPAR_KEYVIOL:
            context = error.ErrorIndex;
            return 1;
        case KELPAR_MINVALERR:
        case KELPAR_MAXVALERR:
        case KELPAR_REQDERR:
            context = error.ErrorField;
            return 2;
        default:
            context.clear();
            return 0;
    }
}

// Whether an error's text says that some of a change stands.
bool ClaimsSaved(const std::string& text) {
    return text.starts_with("The change was saved") || text.starts_with("Part of the change");
}

// Value texts compare trimmed and without regard to case.
bool SameValueText(const std::string& a, const std::string& b) { return SameTextAscii(TrimBlanks(a), TrimBlanks(b)); }

}  // namespace

std::vector<int16_t> NumberFieldsByPosition(std::vector<TFieldDesc>& fields, std::vector<TIndexDesc>& indexes,
                                            const std::string& table_name, const std::string& database_name) {
    std::vector<int16_t> numbers;
    numbers.reserve(fields.size());
    for (const TFieldDesc& f : fields) {
        if (std::find(numbers.begin(), numbers.end(), f.FieldNo) != numbers.end() || f.FieldNo <= 0) {
            RaiseEngineError(KELPAR_INVALIDFLDTYPE, {}, {}, database_name, table_name, TrimBlanks(f.FieldName));
        }
        numbers.push_back(f.FieldNo);
    }
    for (TIndexDesc& index : indexes) {
        for (size_t i = 0; i < kMaxKeyFields && index.KeyFields[i] != 0; ++i) {
            const auto found = std::find(numbers.begin(), numbers.end(), index.KeyFields[i]);
            if (found == numbers.end()) {
                RaiseEngineError(KELPAR_INVALIDIDXDESC, {}, {}, database_name, table_name,
                                 std::to_string(index.KeyFields[i]), index.IndexName);
            }
            index.KeyFields[i] = static_cast<int16_t>(found - numbers.begin() + 1);
        }
    }
    for (size_t i = 0; i < fields.size(); ++i) fields[i].FieldNo = static_cast<int16_t>(i + 1);
    return numbers;
}

// ---- Comparisons ----

bool TDataCursor::FieldDefChanged(const TFieldDesc& old_desc, const TFieldDesc& new_desc) {
    return old_desc.FieldNo != new_desc.FieldNo || old_desc.FieldType != new_desc.FieldType ||
           old_desc.SubType != new_desc.SubType || old_desc.StoredSize != new_desc.StoredSize ||
           old_desc.StoredScale != new_desc.StoredScale || old_desc.Required != new_desc.Required ||
           old_desc.CharCase != new_desc.CharCase ||
           !SameValueText(old_desc.DefaultValue, new_desc.DefaultValue) ||
           !SameValueText(old_desc.MinValue, new_desc.MinValue) || !SameValueText(old_desc.MaxValue, new_desc.MaxValue);
}

bool TDataCursor::IndexDefChanged(const TIndexDesc& old_desc, const TIndexDesc& new_desc,
                                  const std::vector<TFieldDesc>& new_fields) const {
    TDataTable& table = OpenTable();
    if (old_desc.KeyLength != new_desc.KeyLength || old_desc.KeyFieldCount != new_desc.KeyFieldCount ||
        old_desc.Descending != new_desc.Descending || old_desc.CaseInsensitive != new_desc.CaseInsensitive ||
        old_desc.Unique != new_desc.Unique || old_desc.Compression != new_desc.Compression) {
        return true;
    }
    for (size_t i = 0; i < kMaxKeyFields && new_desc.KeyFields[i] != 0; ++i) {
        const int16_t number = new_desc.KeyFields[i];
        const auto found = std::find_if(new_fields.begin(), new_fields.end(),
                                        [&](const TFieldDesc& d) { return d.FieldNo == number; });
        if (found == new_fields.end()) {
            RaiseEngineError(KELPAR_OUTOFRANGE, {}, {}, GetDatabaseName(), table_name_, std::to_string(number),
                             new_desc.IndexName);
        }
        if (old_desc.KeyFields[i] != number) return true;
        TFieldDesc old_field;
        if (!table.FindFieldDescByNumber(old_desc.KeyFields[i], old_field)) return true;
        if (FieldDefChanged(old_field, *found)) return true;
    }
    return false;
}

void TDataCursor::RenumberFields() {
    TDataTable& table = OpenTable();
    const std::vector<TFieldDesc> fields = table.DataFile().FieldDescs();
    for (int slot = 0; slot <= table.GetIndexCount(); ++slot) {
        TIndexDesc desc = table.GetIndexDesc(slot);
        bool changed = false;
        for (size_t i = 0; i < kMaxKeyFields && desc.KeyFields[i] != 0; ++i) {
            for (size_t p = 0; p < fields.size(); ++p) {
                if (fields[p].FieldNo != desc.KeyFields[i]) continue;
                if (desc.KeyFields[i] != static_cast<int16_t>(p + 1)) {
                    desc.KeyFields[i] = static_cast<int16_t>(p + 1);
                    changed = true;
                }
                break;
            }
        }
        if (changed) table.UpdateIndexDesc(slot, desc);
    }
    for (size_t p = 0; p < fields.size(); ++p) {
        if (fields[p].FieldNo == static_cast<int16_t>(p + 1)) continue;
        TFieldDesc desc = fields[p];
        desc.FieldNo = static_cast<int16_t>(p + 1);
        table.UpdateFieldDesc(static_cast<int>(p + 1), desc);
    }
    LoadFieldDescs();
    LoadIndexDesc();
}

// ---- The restructure ----

class TTableRestructure {
public:
    TTableRestructure(TDataCursor& cursor, TTableDefinition& definition, int32_t last_auto_inc, bool no_backup)
        : cursor_(cursor), definition_(definition), last_auto_inc_(last_auto_inc), no_backup_(no_backup) {}

    void Run();

private:
    enum class TRoad { Full, Index, Texts };

    TDataTable& Table() const { return *cursor_.Table(); }
    TRoad ChooseRoad();
    // The hook's answer; false stops. Without a hook a dropped record
    // (causes 0 to 2) stops, other losses go on.
    bool DataLost(uint8_t cause, const std::string& context);
    void Progress(int32_t n, int32_t count);

    void FullRebuild();
    void CopyRecords(TDataCursor& work);
    // When an old field's values become the record identifiers (it maps to
    // the new auto-increment field): which record keeps which value.
    void PlanIdentifiers(const std::vector<TFieldDesc>& old_fields, const std::vector<TFieldDesc>& new_fields);
    // The old value as an identifier; false when it cannot be one.
    bool IdentifierOf(const TFieldDesc& old_field, const TFieldDesc& new_field, bool blank, uint8_t* value,
                      int32_t& id) const;
    // Appends the image to the work table with its keys; the record's
    // checks and duplicate keys raise before anything is written.
    void AppendRecord(TDataCursor& work, std::vector<uint8_t>& image);
    void CopyBlob(TDataCursor& work, const TFieldDesc& old_field, const uint8_t* old_image, const TFieldDesc& new_field,
                  std::vector<uint8_t>& image, std::vector<std::pair<int32_t, int32_t>>& written);

    void IndexRebuild();
    // Puts the index file back from its backup and ends the journal.
    void RollBackIndexes(const std::string& data_name) noexcept;
    // The error raised again as the caller's table's, with the text given.
    [[noreturn]] void RaiseForTable(const EKELPAREngineError& error, const std::string& text) const;
    // A failure after an index rebuild's commit: KELPAR_WRITEERR saying the
    // change stands, the rest left to the repair of the next opening.
    [[noreturn]] void RaiseSavedButUnfinished();
    void UpdateTexts();
    // Whether the texts the data file holds (the fields' texts, the table's
    // description, password, versions and counter) differ from the new
    // definition's; with write, those that differ are set.
    bool DataFileTexts(bool write);

    TDataCursor& cursor_;
    TTableDefinition& definition_;
    int32_t last_auto_inc_;
    bool no_backup_;
    // The caller's field numbers, by position of the new definition.
    std::vector<int16_t> matching_;
    bool stop_asking_ = false;
    bool continue_ = true;
    // The error of a dropped record that stopped a restructure without hook.
    std::exception_ptr stopping_error_;
    int16_t reported_ = 0;
    int32_t highest_id_ = 0;
    // The old field whose values become identifiers (0: none), the record
    // that keeps each value, and the last identifier given.
    int16_t identifier_field_ = 0;
    std::unordered_map<int32_t, int32_t> identifier_owner_;
    int32_t last_identifier_ = 0;
    // Set while a record that reached the work table gets its keys.
    bool record_written_ = false;
};

void TDataCursor::RestructureTable(TTableDefinition& definition, int32_t last_auto_inc, bool no_backup,
                                   uint8_t option1, uint8_t option2) try {
    // One call from start to end: the engine's stop waits for the whole
    // restructure (the table swapped in, or the work table gone), and one
    // refused at the start has made nothing.
    TSessionCall call(SessionOf(directory_));
    CheckNotOpen();
    CheckExclusive();
    CheckNotReadOnly();
    // The two option bytes mean something only to a server.
    if (IsRemote()) return RemoteRestructureTable(definition, last_auto_inc, no_backup, option1, option2);
    TTableRestructure(*this, definition, last_auto_inc, no_backup).Run();
} catch (...) {
    LeaveFailedCall();
}

void TTableRestructure::Run() {
    // A definition without index descriptors has no primary index.
    if (definition_.Indexes.empty()) {
        definition_.Indexes.push_back(TIndexDesc{});
        definition_.AllowNoPrimaryIndex = true;
    }
    matching_ = NumberFieldsByPosition(definition_.Fields, definition_.Indexes, cursor_.TableName(),
                                       cursor_.GetDatabaseName());
    cursor_.ValidateTableDef(definition_, last_auto_inc_);
    // The table's name is held from before the table is opened until its
    // swap is done, so a rename, backup, delete or create of it waits for
    // the whole restructure instead of moving files that the swap then
    // puts a new table beside (two tables of one, or staged files taken
    // for leftovers).
    std::optional<TTableNameLock> name_hold;
    if (!cursor_.InMemory()) name_hold.emplace(std::vector<std::string>{cursor_.Definitions().FileNames(false).Data});
    cursor_.OpenCursor();
    struct TCloseAtEnd {
        TDataCursor& cursor;
        ~TCloseAtEnd() {
            try {
                cursor.CloseCursor(true);
            } catch (...) {
            }
        }
    } close_at_end{cursor_};
    if (last_auto_inc_ == -1) last_auto_inc_ = cursor_.GetLastAutoInc();
    try {
        switch (ChooseRoad()) {
            case TRoad::Full:
                FullRebuild();
                break;
            case TRoad::Index:
                IndexRebuild();
                break;
            case TRoad::Texts:
                UpdateTexts();
                cursor_.CloseCursor(true);
                break;
        }
    } catch (const EKELPAREngineError& error) {
        // A failure of a file or of the work table names that: the caller's
        // table is the one meant.
        if (error.ErrorTable == cursor_.TableName()) throw;
        RaiseForTable(error, error.ErrorText);
    }
    if (stopping_error_) {
        // A record's error names the work table: the caller's is the one meant.
        try {
            std::rethrow_exception(stopping_error_);
        } catch (const EKELPAREngineError& error) {
            RaiseForTable(error, error.ErrorText);
        }
    }
}

TTableRestructure::TRoad TTableRestructure::ChooseRoad() {
    TDataTable& table = Table();
    const std::vector<TFieldDesc>& old_fields = table.DataFile().FieldDescs();
    const uint16_t new_block = definition_.BlobBlockSize == 0 ? kDefaultBlobBlockSize : definition_.BlobBlockSize;
    bool same = table.IsEncrypted() == definition_.Encrypted && table.GetBlobBlockSize() == new_block &&
                table.GetLanguageId() == definition_.LanguageId && table.GetSortId() == definition_.SortId &&
                old_fields.size() == definition_.Fields.size();
    for (size_t i = 0; same && i < old_fields.size(); ++i) {
        TFieldDesc wanted = definition_.Fields[i];
        wanted.FieldNo = matching_[i];
        same = !TDataCursor::FieldDefChanged(old_fields[i], wanted);
    }
    if (!same) return TRoad::Full;
    // The index rebuild in place journals the index file only: the texts
    // of the data file change with the indexes through the full rebuild,
    // whose swap takes every file at once, so that no kill or failure
    // leaves the new indexes with the old texts or the other way round.
    const TRoad road_of_indexes = !cursor_.InMemory() && DataFileTexts(false) ? TRoad::Full : TRoad::Index;
    const size_t secondary = definition_.Indexes.size() - 1;
    if (secondary != table.GetIndexCount()) return road_of_indexes;
    const bool new_primary = KeyFieldListLength(definition_.Indexes[0]) > 0;
    if (new_primary && table.GetNoPrimaryIndex()) return road_of_indexes;
    if (!new_primary && !table.GetNoPrimaryIndex()) return road_of_indexes;
    for (size_t slot = table.GetNoPrimaryIndex() ? 1 : 0; slot < definition_.Indexes.size(); ++slot) {
        if (cursor_.IndexDefChanged(table.GetIndexDesc(static_cast<int>(slot)), definition_.Indexes[slot],
                                    definition_.Fields)) {
            return road_of_indexes;
        }
    }
    return TRoad::Texts;
}

bool TTableRestructure::DataLost(uint8_t cause, const std::string& context) {
    if (stop_asking_) return continue_;
    if (!cursor_.data_lost_hook_) {
        if (cause <= 2) continue_ = false;
        return continue_;
    }
    cursor_.DoDataLost(cause, context, stop_asking_, continue_);
    return continue_;
}

void TTableRestructure::Progress(int32_t n, int32_t count) {
    const int16_t percent = count <= 0 ? int16_t{100} : static_cast<int16_t>(int64_t{n} * 100 / count);
    if (percent >= reported_ + cursor_.GetProgressStep()) {
        cursor_.DoRestructureProgress(percent);
        reported_ = percent;
    }
}

// ---- Full rebuild ----

void TTableRestructure::FullRebuild() {
    TDataSession& session = cursor_.Directory().Session();
    const bool in_memory = cursor_.InMemory();
    TDataDirectory* work_directory = nullptr;
    if (in_memory) {
        std::string memory_path;
        session.DoGetMemoryPath(memory_path);
        work_directory = session.OpenDataDirectory(kMemoryDatabaseName, memory_path);
    } else {
        work_directory = session.OpenDataDirectory("", session.GetPrivateDir());
    }
    // Declared before the directory's close: the name is held until the
    // work table is gone and its directory closed.
    TWorkTable work_table;
    struct TCloseDirectory {
        TDataSession& session;
        TDataDirectory* directory;
        ~TCloseDirectory() {
            try {
                session.CloseDataDirectory(directory);
            } catch (...) {
            }
        }
    } close_directory{session, work_directory};

    const std::string data_name = cursor_.Definitions().FileNames(false).Data;
    if (in_memory) {
        work_table.Name = work_directory->GetTempTableName(true);
    } else {
        // A name that no live rebuild holds and no note names: the removal
        // of another rebuild's leftovers never takes this one's files.
        work_table = ReserveWorkTable(*work_directory, data_name);
    }
    const std::string& work_name = work_table.Name;
    auto work = std::make_unique<TDataCursor>(*work_directory);
    work->SetTableName(work_name);
    work->SetExclusive(true);
    work->SetInMemory(in_memory);
    bool work_table_exists = true;
    bool added_password = false;
    bool committed = false;
    const std::string work_data_name = TTableDefinitions(*work_directory, work_name, false).FileNames(false).Data;
    bool noted = false;
    auto cleanup = [&] {
        // Each step on its own, so that one failing (the work table's files
        // already moved to the staged names, a failing disk) never keeps
        // the next from running.
        try {
            work->SetRestructuring(false);
            work->SuppressAutoInc(false);
        } catch (...) {
        }
        try {
            work->CloseCursor(true);
        } catch (...) {
        }
        if (work_table_exists) {
            try {
                work->DeleteTable();
            } catch (...) {
            }
        }
        // The rest of the work table, the staged files and last the note.
        // A work table still there (open, or not removable) keeps its note,
        // as does anything that cannot go now: the next opening of the
        // table or session start removes them.
        if (noted && !os::FileExists(os::ResolveName(work_data_name)) &&
            RemoveRebuildFiles(data_name, work_data_name)) {
            noted = false;
        }
        if (added_password) session.RemovePassword(TrimBlanks(definition_.Password));
    };
    try {
        // Noted first: a process killed from here leaves a work table that
        // the next call on the table removes.
        if (!in_memory) {
            NoteWorkTable(data_name, work_data_name);
            noted = true;
        }
        TTableDefinition create = definition_;
        create.Overwrite = true;
        work->CreateTable(create);
        if (definition_.Encrypted && !session.HasPassword(TrimBlanks(definition_.Password))) {
            session.AddPassword(TrimBlanks(definition_.Password));
            added_password = true;
        }
        work->SetRestructuring(true);
        work->OpenCursor();
        work->SuppressAutoInc(true);
        work->SelectIndex(kNoIndex);
        CopyRecords(*work);
        if (!continue_) {
            cleanup();
            return;
        }
        work->RenumberFields();
        // Record identifiers came from the old records: the counter must
        // not hand out one of them again.
        work->SetLastAutoInc(std::max(last_auto_inc_, highest_id_));
        work->SetRestructuring(false);
        work->CloseCursor(true);
        const TTableDefinitions old_files = cursor_.Definitions();
        const bool new_has_blob =
            std::any_of(definition_.Fields.begin(), definition_.Fields.end(), IsBlobField);
        if (in_memory) {
            // An in-memory table keeps no backup, and no other process sees it.
            cursor_.CloseCursor(true);
            cursor_.DeleteTable();
            work->RenameTable(cursor_.Directory().Path() + cursor_.TableName());
        } else {
            TTableSwap swap;
            swap.DataName = old_files.FileNames(false).Data;
            swap.NewDataName = work_data_name;
            swap.NewHasBlob = new_has_blob;
            swap.KeepBackup = !no_backup_;
            // The old table stays open exclusively until the new one is in
            // its place: another process let in between would write to files
            // that the swap then throws away.
            swap.ReleaseOldTable = [this] { cursor_.CloseCursor(true); };
            try {
                SwapInNewTable(swap);
            } catch (const EKELPAREngineError& error) {
                if (!swap.Committed) throw;
                // The new table stands: its next opening completes the swap.
                work_table_exists = false;
                committed = true;
                RaiseForTable(error, kSavedButCleanUpFailed);
            }
        }
        work_table_exists = false;
        if (added_password) session.RemovePassword(TrimBlanks(definition_.Password));
        added_password = false;
        // The table is whole: a note that cannot go now goes at its next opening.
        if (noted) {
            try {
                ForgetWorkTable(data_name);
            } catch (...) {
            }
        }
    } catch (const EKELPAREngineError& error) {
        cleanup();
        if (committed) throw;
        // Nothing of the restructure stands: the old table is as it was,
        // whatever the work table's own failure said of the work table.
        RaiseForTable(error, ClaimsSaved(error.ErrorText) ? std::string() : error.ErrorText);
    } catch (...) {
        cleanup();
        throw;
    }
}

void TTableRestructure::RaiseForTable(const EKELPAREngineError& error, const std::string& text) const {
    RaiseEngineError(error.ErrorCode, error.ErrorServer, error.ErrorUser, cursor_.GetDatabaseName(),
                     cursor_.TableName(), error.ErrorField, error.ErrorIndex, text);
}

void TTableRestructure::CopyRecords(TDataCursor& work) {
    TDataTable& old_table = Table();
    TDataTable& new_table = *work.Table();
    const std::vector<TFieldDesc> old_fields = old_table.DataFile().FieldDescs();
    const std::vector<TFieldDesc> new_fields = new_table.DataFile().FieldDescs();
    std::vector<uint8_t> old_image;
    std::vector<uint8_t> image;
    uint8_t value[kValueBufferSize];
    PlanIdentifiers(old_fields, new_fields);
    for (int32_t n = 1; n <= old_table.GetPhysicalRecordCount(); ++n) {
        if (!cursor_.ReadRecordSlot(n, old_image)) {
            Progress(n, old_table.GetPhysicalRecordCount());
            continue;
        }
        image.assign(std::max<size_t>(new_table.GetRecordSize(), work.RecordSize()), 0);
        // A new record: the defaults first, the old values over them.
        work.ApplyDefaults(image.data());
        bool id_from_field = false;
        std::vector<std::pair<int32_t, int32_t>> blobs;
        for (const TFieldDesc& old_field : old_fields) {
            if (old_field.Computed != 0) continue;
            const auto at = std::find(matching_.begin(), matching_.end(), old_field.FieldNo);
            if (at == matching_.end()) {
                if (!DataLost(3, old_field.FieldName)) break;
                continue;
            }
            const TFieldDesc& new_field = new_fields[static_cast<size_t>(at - matching_.begin())];
            bool blank = false;
            std::memset(value, 0, sizeof value);
            cursor_.GetFieldValue(old_field, old_image.data(), value, blank);
            if (old_field.FieldNo == identifier_field_) {
                // The value becomes the record's identifier: one that cannot
                // be one (none, not positive, another record's) is replaced
                // by a new one above them all, and told.
                int32_t id = 0;
                const bool own = IdentifierOf(old_field, new_field, blank, value, id) &&
                                 identifier_owner_.at(id) == n;
                if (!own) {
                    if (last_identifier_ == INT32_MAX) {
                        RaiseEngineError(KELPAR_KEYVIOL, {}, {}, cursor_.GetDatabaseName(), cursor_.TableName(),
                                         TrimBlanks(old_field.FieldName));
                    }
                    id = ++last_identifier_;
                }
                StoreLE<int32_t>(value, id);
                work.PutFieldValue(new_field, image.data(), value);
                id_from_field = true;
                if (!own && !DataLost(4, old_field.FieldName)) break;
                continue;
            }
            if (blank) continue;
            if (IsBlobField(old_field) || IsBlobField(new_field)) {
                if (IsBlobField(old_field) && IsBlobField(new_field)) {
                    CopyBlob(work, old_field, old_image.data(), new_field, image, blobs);
                } else if (!DataLost(4, old_field.FieldName)) {
                    break;
                }
                continue;
            }
            // A value that does not convert stays NULL: never half-converted
            // bytes. One that changed on the way is kept and told.
            const TValueCarry carry = CarryFieldValue(old_field, new_field, value);
            if (carry != TValueCarry::Failed) {
                work.PutFieldValue(new_field, image.data(), value);
                if (IsAutoIncField(new_field)) id_from_field = true;
            }
            if (carry != TValueCarry::Kept && !DataLost(4, old_field.FieldName)) break;
        }
        if (!continue_) {
            for (auto& [first, id] : blobs) {
                int32_t block = first;
                (void)new_table.FreeBlobChain(&work, block, id);
            }
            break;
        }
        if (!id_from_field) {
            std::memcpy(image.data() + record_image::kRecordId, old_image.data() + record_image::kRecordId, 4);
        }
        try {
            AppendRecord(work, image);
        } catch (const EKELPAREngineError& error) {
            if (record_written_) throw;
            // Its BLOBs are taken back with it.
            for (auto& [first, id] : blobs) {
                int32_t block = first;
                for (int attempt = 0; !new_table.FreeBlobChain(&work, block, id) && attempt < 8; ++attempt) {
                }
            }
            std::string context;
            const uint8_t cause = CauseOf(error, context);
            if (!DataLost(cause, context)) {
                if (!cursor_.data_lost_hook_) stopping_error_ = std::current_exception();
                break;
            }
        }
        Progress(n, old_table.GetPhysicalRecordCount());
    }
}

bool TTableRestructure::IdentifierOf(const TFieldDesc& old_field, const TFieldDesc& new_field, bool blank,
                                     uint8_t* value, int32_t& id) const {
    if (blank || IsBlobField(old_field)) return false;
    if (CarryFieldValue(old_field, new_field, value) != TValueCarry::Kept) return false;
    id = LoadLE<int32_t>(value);
    return id > 0;
}

void TTableRestructure::PlanIdentifiers(const std::vector<TFieldDesc>& old_fields,
                                        const std::vector<TFieldDesc>& new_fields) {
    identifier_field_ = 0;
    identifier_owner_.clear();
    last_identifier_ = 0;
    const TFieldDesc* old_id = nullptr;
    const TFieldDesc* new_id = nullptr;
    for (const TFieldDesc& old_field : old_fields) {
        if (old_field.Computed != 0) continue;
        const auto at = std::find(matching_.begin(), matching_.end(), old_field.FieldNo);
        if (at == matching_.end()) continue;
        const TFieldDesc& new_field = new_fields[static_cast<size_t>(at - matching_.begin())];
        // An auto-increment field that stays one keeps identifiers that are
        // unique and positive already.
        if (IsAutoIncField(new_field) && !IsAutoIncField(old_field)) {
            old_id = &old_field;
            new_id = &new_field;
        }
    }
    if (old_id == nullptr) return;
    // The first record of each value that can be an identifier keeps it;
    // the others get identifiers above every value kept.
    TDataTable& old_table = Table();
    std::vector<uint8_t> old_image;
    uint8_t value[kValueBufferSize];
    for (int32_t n = 1; n <= old_table.GetPhysicalRecordCount(); ++n) {
        if (!cursor_.ReadRecordSlot(n, old_image)) continue;
        bool blank = false;
        std::memset(value, 0, sizeof value);
        cursor_.GetFieldValue(*old_id, old_image.data(), value, blank);
        int32_t id = 0;
        if (!IdentifierOf(*old_id, *new_id, blank, value, id)) continue;
        identifier_owner_.emplace(id, n);
        last_identifier_ = std::max(last_identifier_, id);
    }
    if (last_identifier_ == INT32_MAX) {
        RaiseEngineError(KELPAR_KEYVIOL, {}, {}, cursor_.GetDatabaseName(), cursor_.TableName(),
                         TrimBlanks(old_id->FieldName));
    }
    identifier_field_ = old_id->FieldNo;
}

void TTableRestructure::CopyBlob(TDataCursor& work, const TFieldDesc& old_field, const uint8_t* old_image,
                                 const TFieldDesc& new_field, std::vector<uint8_t>& image,
                                 std::vector<std::pair<int32_t, int32_t>>& written) {
    const int32_t first = LoadLE<int32_t>(old_image + old_field.Offset + 1);
    const int32_t blob_id = LoadLE<int32_t>(old_image + old_field.Offset + 5);
    if (first <= 0) return;
    TTableBlobAccess old_access(Table(), cursor_);
    TBlobBuffer source(old_access);
    source.SetStoredValue(first, blob_id);
    source.Load();
    if (source.Size() == 0) return;
    TTableBlobAccess new_access(*work.Table(), work);
    TBlobBuffer target(new_access);
    const int32_t new_id = work.NextBlobId();
    target.SetStoredValue(0, new_id);
    target.SetSize(source.Size());
    std::memcpy(target.GetData(), source.GetData(), static_cast<size_t>(source.Size()));
    target.Save();
    uint8_t* slot = image.data() + new_field.Offset;
    slot[0] = 1;
    StoreLE<int32_t>(slot + 1, target.FirstBlock());
    StoreLE<int32_t>(slot + 5, new_id);
    written.emplace_back(target.FirstBlock(), new_id);
}

void TTableRestructure::AppendRecord(TDataCursor& work, std::vector<uint8_t>& image) {
    TDataTable& table = *work.Table();
    work.CheckValidity(image.data());
    std::vector<int> slots;
    if (!table.GetNoPrimaryIndex()) slots.push_back(0);
    for (int slot = 1; slot <= table.GetIndexCount(); ++slot) slots.push_back(slot);
    std::vector<TKeyBuffer> keys(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        work.SelectIndex(slots[i]);
        work.BuildKey(image.data(), keys[i].data(), image.data());
        if (work.KeyExists(keys[i].data())) {
            // The primary index has no name of its own to report.
            RaiseEngineError(KELPAR_KEYVIOL, {}, {}, work.GetDatabaseName(), work.TableName(), {},
                             table.GetIndexDesc(slots[i]).IndexName);
        }
    }
    work.SelectIndex(kNoIndex);
    const int32_t id = LoadLE<int32_t>(image.data() + record_image::kRecordId);
    TRecord* record = nullptr;
    for (int attempt = 0; !table.AllocateRecord(&work, record); ++attempt) work.CheckRestart(attempt);
    int32_t n = 0;
    {
        struct TRelease {
            TDataTable& table;
            TRecord* record;
            ~TRelease() { table.ReleaseRecord(record); }
        } release{table, record};
        record->Clear(false);
        record->SetRecordId(id);
        record->SetData(image.data());
        n = record->RecordNo();
    }
    highest_id_ = std::max(highest_id_, id);
    // From here a failure is no longer one record's: it ends the restructure.
    record_written_ = true;
    for (size_t i = 0; i < slots.size(); ++i) {
        work.SelectIndex(slots[i]);
        work.InsertKeyInTree(keys[i].data(), n);
    }
    TKeyBuffer id_key{};
    work.SelectRecordIdIndex();
    TDataCursor::BuildRecordIdKey(image.data(), id_key.data(), image.data());
    work.InsertKeyInTree(id_key.data(), n);
    work.SelectIndex(kNoIndex);
    table.IncRecordCount();
    record_written_ = false;
}

// ---- Index rebuild ----

void TTableRestructure::IndexRebuild() {
    TDataTable& table = Table();
    const bool in_memory = cursor_.InMemory();
    const std::string data_name = cursor_.Definitions().FileNames(false).Data;
    cursor_.BackupIndexFile();
    if (!in_memory) BeginIndexRebuild(data_name);
    std::vector<int> changed;
    std::vector<int32_t> to_remove;
    std::vector<int> violated;
    try {
        const int old_count = table.GetIndexCount();
        const int new_count = static_cast<int>(definition_.Indexes.size()) - 1;
        for (int slot = old_count; slot > new_count; --slot) cursor_.DeleteIndexByNumber(slot, true);
        cursor_.SelectIndex(kNoIndex);
        for (int slot = new_count; slot > old_count; --slot) {
            TIndexDesc desc = definition_.Indexes[static_cast<size_t>(slot)];
            const TIndexDesc parked = table.GetIndexDesc(slot);
            desc.RootPage = 0;
            desc.FreePageHead = parked.FreePageHead;
            table.SetIndexDesc(slot, desc);
            changed.push_back(slot);
        }
        for (int slot = 0; slot <= std::min(old_count, new_count); ++slot) {
            const TIndexDesc& wanted = definition_.Indexes[static_cast<size_t>(slot)];
            const TIndexDesc current = table.GetIndexDesc(slot);
            bool differs = cursor_.IndexDefChanged(current, wanted, definition_.Fields);
            if (slot == 0) {
                const bool new_primary = KeyFieldListLength(wanted) > 0;
                differs = differs || new_primary == table.GetNoPrimaryIndex();
            }
            if (!differs) continue;
            cursor_.EmptyIndexPages(slot);
            TIndexDesc desc = wanted;
            desc.RootPage = 0;
            desc.FreePageHead = table.GetIndexDesc(slot).FreePageHead;
            table.SetIndexDesc(slot, desc);
            if (slot == 0) table.SetNoPrimaryIndex(KeyFieldListLength(wanted) == 0);
            changed.push_back(slot);
        }
        table.SetIndexCount(static_cast<uint8_t>(new_count));
        std::sort(changed.begin(), changed.end());
        // The primary slot takes part only when the table has a primary index.
        if (table.GetNoPrimaryIndex() && !changed.empty() && changed.front() == 0) changed.erase(changed.begin());

        if (!changed.empty() && table.GetRecordCount() > 0) {
            std::vector<uint8_t> image;
            std::vector<TKeyBuffer> keys(changed.size());
            for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
                if (!cursor_.ReadRecordSlot(n, image)) {
                    Progress(n, table.GetPhysicalRecordCount());
                    continue;
                }
                int failed_slot = -1;
                try {
                    for (size_t i = 0; i < changed.size(); ++i) {
                        failed_slot = changed[i];
                        cursor_.SelectIndex(changed[i]);
                        cursor_.BuildKey(image.data(), keys[i].data(), image.data());
                        if (cursor_.KeyExists(keys[i].data())) cursor_.RaiseKeyViolation();
                    }
                    failed_slot = -1;
                    for (size_t i = 0; i < changed.size(); ++i) {
                        cursor_.SelectIndex(changed[i]);
                        cursor_.InsertKeyInTree(keys[i].data(), n);
                    }
                } catch (const EKELPAREngineError& error) {
                    // A failure while inserting leaves a half-keyed record:
                    // that is no single record's loss.
                    if (failed_slot < 0) throw;
                    std::string context;
                    const uint8_t cause = CauseOf(error, context);
                    const bool go_on = DataLost(cause, context);
                    if (cause == 1 && go_on) {
                        // Taken out only when the whole rebuild completes,
                        // so that a stopped one leaves every record.
                        to_remove.push_back(n);
                        violated.push_back(failed_slot);
                    }
                    if (!go_on) {
                        if (!cursor_.data_lost_hook_) stopping_error_ = std::current_exception();
                        break;
                    }
                }
                Progress(n, table.GetPhysicalRecordCount());
            }
        }
        cursor_.SelectIndex(kNoIndex);
    } catch (...) {
        // The old index file comes back whole.
        RollBackIndexes(data_name);
        throw;
    }
    if (!continue_) {
        cursor_.RestoreIndexFile(false, true);
        table.DiscardBuffers(false, true);
        if (!in_memory) EndIndexRebuild(data_name);
        cursor_.CloseCursor(true);
        return;
    }
    try {
        table.FlushBuffers(false, false, true, false, true);
        // The write mark goes on before the journal goes: from the commit
        // until the last record that broke a new unique index is deleted,
        // a process killed leaves a table that the next opening repairs
        // (its indexes built again from the records, those records taken
        // out and told), never an index that lacks live records for good.
        if (!in_memory && !to_remove.empty()) table.MarkForRepairUntilFlushed();
    } catch (...) {
        RollBackIndexes(data_name);
        throw;
    }
    if (!in_memory) {
        try {
            EndIndexRebuild(data_name);
        } catch (...) {
            // The journal still there: the old index file comes back; gone
            // (only its folder's sync failed): the new one stands.
            if (IndexRebuildPending(data_name)) {
                RollBackIndexes(data_name);
                throw;
            }
            RaiseSavedButUnfinished();
        }
    }
    try {
        // The records that broke a unique index go once the new index file
        // stands: a rollback of the index file must never meet records that
        // were deleted under it. They go as ordinary deletions do.
        const int32_t counter = table.GetLastAutoInc();
        for (size_t i = 0; i < to_remove.size(); ++i) {
            cursor_.RemoveRecordAfterKeyViolation(to_remove[i], violated[i], changed);
        }
        if (!to_remove.empty()) table.FlushBuffers(false, true, true, true, true);
        // A record taken out may have needed an identifier of its own above
        // the counter: the counter the restructure sets stays above it.
        if (table.GetLastAutoInc() > counter) last_auto_inc_ = std::max(last_auto_inc_, table.GetLastAutoInc());
        cursor_.RestoreIndexFile(true, no_backup_ || in_memory);
        UpdateTexts();
        // Written here, while a failure can still leave the table to the
        // repair: the close then has nothing to write.
        table.FlushBuffers(false, false, false, false, true);
        cursor_.CloseCursor(true);
    } catch (...) {
        RaiseSavedButUnfinished();
    }
}

void TTableRestructure::RollBackIndexes(const std::string& data_name) noexcept {
    try {
        cursor_.SelectIndex(kNoIndex);
        cursor_.RestoreIndexFile(false, true);
        Table().DiscardBuffers(false, true);
        if (!cursor_.InMemory()) EndIndexRebuild(data_name);
    } catch (...) {
        // The journal stays where the index file could not be put back:
        // the next opening puts it back. Nothing more is written here.
        if (cursor_.Table() != nullptr) Table().LeaveSavedChangeForRepair();
    }
}

void TTableRestructure::RaiseSavedButUnfinished() {
    // The new indexes stand; what the failure left (records still to be
    // taken out, texts) is for the repair of the next opening: the table
    // refuses writes until then.
    if (cursor_.Table() != nullptr) Table().LeaveSavedChangeForRepair();
    if (IsOutOfMemory(std::current_exception())) {
        RaiseOutOfMemory(cursor_.GetDatabaseName(), cursor_.TableName(),
                         "The change was saved, but the process ran out of memory before it was finished: close "
                         "every cursor on the table and open it again, which repairs it, before writing to it again");
    }
    RaiseEngineError(KELPAR_WRITEERR, {}, {}, cursor_.GetDatabaseName(), cursor_.TableName(), {}, {},
                     kSavedButCleanUpFailed);
}

// ---- Texts ----

bool TTableRestructure::DataFileTexts(bool write) {
    // Only what differs is written, so that a restructure that changes
    // nothing leaves the files as they were.
    TDataTable& table = Table();
    bool differ = false;
    const std::vector<TFieldDesc> fields = table.DataFile().FieldDescs();
    for (size_t p = 0; p < definition_.Fields.size() && p < fields.size(); ++p) {
        const TFieldDesc& now = fields[p];
        const TFieldDesc& wanted = definition_.Fields[p];
        if (now.FieldNo != wanted.FieldNo || now.FieldName != wanted.FieldName || now.SubType != wanted.SubType ||
            now.Description != wanted.Description || now.Required != wanted.Required ||
            now.MinValue != wanted.MinValue || now.MaxValue != wanted.MaxValue ||
            now.DefaultValue != wanted.DefaultValue) {
            differ = true;
            if (write) table.UpdateFieldDesc(static_cast<int>(p + 1), wanted);
        }
    }
    const std::string password = definition_.Encrypted ? TrimBlanks(definition_.Password) : std::string();
    if (table.GetPasswordText() != password || table.GetDescription() != definition_.Description.substr(0, kHeaderDescriptionLength) ||
        table.GetLastAutoInc() != last_auto_inc_ || table.GetUserMajorVersion() != definition_.UserMajorVersion ||
        table.GetUserMinorVersion() != definition_.UserMinorVersion) {
        differ = true;
        if (write) {
            table.SetDescriptionAndPassword(password, definition_.Description, last_auto_inc_,
                                            definition_.UserMajorVersion, definition_.UserMinorVersion);
        }
    }
    return differ;
}

void TTableRestructure::UpdateTexts() {
    TDataTable& table = Table();
    DataFileTexts(true);
    for (size_t slot = 0; slot < definition_.Indexes.size() && slot <= table.GetIndexCount(); ++slot) {
        const TIndexDesc now = table.GetIndexDesc(static_cast<int>(slot));
        const TIndexDesc& wanted = definition_.Indexes[slot];
        if (now.IndexName != wanted.IndexName || now.KeyFields != wanted.KeyFields) {
            table.UpdateIndexDesc(static_cast<int>(slot), wanted);
        }
    }
}

}  // namespace kelpar
