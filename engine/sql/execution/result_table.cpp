#include "engine/sql/execution/result_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/definitions/table_definitions.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/core/restructure/table_file_moves.h"
#include "engine/core/session/data_session.h"
#include "engine/core/table/data_table.h"
#include "engine/files/names/table_name_lock.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/utils.h"
#include "engine/library/files/file_handler.h"
#include "engine/library/files/os_wrappers.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/execution/into_work_tables.h"
#include "platform/durable_files.h"
#include "platform/file_names.h"
#include "platform/file_system.h"

namespace kelpar {

namespace {

// A record fetched and pinned for the length of a block.
class TPinnedRecord {
public:
    TPinnedRecord(TDataTable& table, int32_t n) : table_(table) {
        if (!table.GetRecord(nullptr, n, true, false, true, record_) || record_ == nullptr)
            RaiseEngineError(KELPAR_READERR, {}, {}, table.Name());
    }
    ~TPinnedRecord() { table_.ReleaseRecord(record_); }
    TPinnedRecord(const TPinnedRecord&) = delete;
    TPinnedRecord& operator=(const TPinnedRecord&) = delete;
    TRecord* operator->() const { return record_; }
    TRecord* get() const { return record_; }

private:
    TDataTable& table_;
    TRecord* record_ = nullptr;
};

}  // namespace

TTableResult::TTableResult(TDataTable& table, std::vector<TFieldDesc> fields)
    : table_(table), fields_(std::move(fields)) {
    for (const TFieldDesc& f : fields_) hasBlobs_ = hasBlobs_ || f.FieldType == kFieldTypeBlob;
}

uint16_t TTableResult::RecordSize() const { return table_.GetRecordSize(); }

int32_t TTableResult::RecordCount() const { return table_.GetRecordCount(); }

void TTableResult::Empty() {
    if (cursor_ != nullptr) cursor_->EmptyTable();
    else table_.Empty();
}

void TTableResult::Append(const uint8_t* record) {
    if (BlobCursor() != nullptr) {
        std::vector<uint8_t> copy(record, record + table_.GetRecordSize());
        cursor_->AppendRecord(copy.data(), false);
        cursor_->FreeAllBlobs(false);
        return;
    }
    TRecord* r = nullptr;
    if (!table_.AllocateRecord(nullptr, r) || r == nullptr) RaiseEngineError(KELPAR_WRITEERR, {}, {}, table_.Name());
    try {
        r->Clear(true);
        r->SetData(record);
        // Identifiers in append order, as the cursor gives them: the sorts
        // keep equal keys in that order, and the internal index of a named
        // result is built from them.
        const int32_t id = table_.GetLastAutoInc() + 1;
        r->SetRecordId(id);
        table_.SetLastAutoInc(id);
    } catch (...) {
        table_.ReleaseRecord(r);
        throw;
    }
    table_.ReleaseRecord(r);
    table_.IncRecordCount();
}

void TTableResult::ForEachRecord(const std::function<bool(const uint8_t* record)>& visit) {
    const int32_t last = table_.GetPhysicalRecordCount();
    for (int32_t n = 1; n <= last; ++n) {
        TPinnedRecord r(table_, n);
        if (r->GetDeleted()) continue;
        if (!visit(r->GetImage())) return;
    }
}

void TTableResult::Sort(const std::vector<TFieldDesc>& keys, const TSortOptions& options) {
    table_.SortRecords(keys, options);
}

void TTableResult::KeepFirst(int32_t count) {
    const int32_t last = table_.GetPhysicalRecordCount();
    int32_t kept = 0;
    for (int32_t n = 1; n <= last; ++n) {
        TPinnedRecord r(table_, n);
        if (r->GetDeleted()) continue;
        if (kept < count) {
            ++kept;
            continue;
        }
        table_.FreeRecord(r.get());
        table_.DecRecordCount();
    }
}

TTemporaryResult::TTemporaryResult(TDataDirectory& directory, std::vector<TFieldDesc> fields, int16_t languageId,
                                   uint16_t sortId)
    : directory_(directory), name_(directory.GetTempTableName(true)) {
    Make(std::move(fields), languageId, sortId);
}

TTemporaryResult::TTemporaryResult(TDataDirectory& directory, std::vector<TFieldDesc> fields, int16_t languageId,
                                   uint16_t sortId, const std::string& name, bool inMemory)
    : directory_(directory), name_(name), inMemory_(inMemory), keep_(true) {
    if (!inMemory && !directory.IsRemote()) {
        if (name_.size() > 4 && SameNameText(name_.substr(name_.size() - 4), ".DAT")) name_.resize(name_.size() - 4);
        staged_ = true;
        fields_ = std::move(fields);
        languageId_ = languageId;
        sortId_ = sortId;
        try {
            MakeWorkTable();
        } catch (...) {
            CloseWorkDirectory();
            throw;
        }
        return;
    }
    if (inMemory && !directory.IsRemote()) {
        if (name_.size() > 4 && SameNameText(name_.substr(name_.size() - 4), ".DAT")) name_.resize(name_.size() - 4);
        fields_ = std::move(fields);
        languageId_ = languageId;
        sortId_ = sortId;
        MakeMemoryWorkTable();
        return;
    }
    Make(std::move(fields), languageId, sortId);
}

namespace {

// Creates the result table name in directory and opens it exclusively
// through cursor; on a failure removes what it made unless keep.
void CreateResultTable(TDataDirectory& directory, const std::string& name, bool inMemory, bool keep,
                       std::vector<TFieldDesc> fields, int16_t languageId, uint16_t sortId,
                       std::unique_ptr<TDataCursor>& cursor) {
    try {
        TTableDefinitions definitions(directory, name, inMemory);
        definitions.Exclusive = true;
        // Not temporary: a temporary table is dropped at its last close,
        // and the creation closes it once; this object deletes it.
        definitions.QueryResult = true;
        TTableDefinition definition;
        definition.LanguageId = languageId;
        definition.SortId = sortId;
        definition.Fields = std::move(fields);
        definition.AllowNoPrimaryIndex = true;
        // The name was reserved by an empty data file.
        definition.Overwrite = true;
        definitions.CreateTable(definition);
        // The result cursor holds the table open (exclusively) for as long
        // as this object lives; the scan and the sorts work on its table.
        cursor = std::make_unique<TDataCursor>(directory);
        cursor->SetTableName(name);
        cursor->SetInMemory(inMemory);
        cursor->SetExclusive(true);
        cursor->SetQueryResult(true);
        cursor->OpenCursor();
    } catch (...) {
        cursor.reset();
        try {
            if (!keep && directory.TableExists(name, inMemory)) directory.DeleteTable(name, inMemory);
        } catch (...) {
            // The creation's own error is the one reported.
        }
        throw;
    }
}

constexpr const char* kSavedButUnfinished =
    "The change was saved, but a write after it failed: the next opening of the table, or the next call on "
    "its name, finishes it";

constexpr int kMaxWorkNameTries = 65535;

bool JournalSaysRebuild(const std::string& journal) {
    std::FILE* f = std::fopen(journal.c_str(), "rb");
    if (f == nullptr) return false;
    const int kind = std::fgetc(f);
    std::fclose(f);
    return kind == 'F';
}

}  // namespace

void TTemporaryResult::Make(std::vector<TFieldDesc> fields, int16_t languageId, uint16_t sortId) {
    // Named as a cursor names it (without ".DAT").
    if (name_.size() > 4 && SameNameText(name_.substr(name_.size() - 4), ".DAT")) name_.resize(name_.size() - 4);
    CreateResultTable(directory_, name_, inMemory_, keep_, std::move(fields), languageId, sortId, cursor_);
    AdoptCursorTable();
}

void TTemporaryResult::AdoptCursorTable() {
    table_ = cursor_->Table();
    std::vector<TFieldDesc> laidOut;
    for (uint16_t position = 1; position <= table_->GetFieldCount(); ++position) {
        TFieldDesc desc;
        table_->GetFieldDescByPosition(position, desc);
        laidOut.push_back(std::move(desc));
    }
    result_ = std::make_unique<TTableResult>(*table_, std::move(laidOut));
    result_->SetCursor(cursor_.get());
}

void TTemporaryResult::MakeWorkTable() {
    TDataSession& session = directory_.Session();
    if (workDirectory_ == nullptr) workDirectory_ = session.OpenDataDirectory("", session.GetPrivateDir());
    RemoveDeadWorkTables(*workDirectory_);
    // A name of this process's own, held from its choice until the table
    // is open: until then another statement's removal of dead work tables
    // could take it for one.
    const std::string prefix = "INTO" + std::to_string(::getpid()) + "x";
    for (int n = 0;; ++n) {
        if (n > kMaxWorkNameTries) RaiseEngineError(KELPAR_OSUNKNOWN, {}, {}, workDirectory_->Path());
        const std::string candidate = prefix + std::to_string(n);
        const std::string data_name = TTableDefinitions(*workDirectory_, candidate, false).FileNames(false).Data;
        TTableNameLock hold({data_name});
        if (!WorkTableNameFree(*workDirectory_, candidate)) continue;
        // Noted before any of its files is made: only a noted table is
        // ever removed as a work table.
        NoteWorkTable(*workDirectory_, candidate);
        workName_ = candidate;
        try {
            CreateResultTable(*workDirectory_, workName_, false, false, fields_, languageId_, sortId_, cursor_);
        } catch (...) {
            ForgetWorkTable(*workDirectory_, workName_);
            workName_.clear();
            throw;
        }
        break;
    }
    AdoptCursorTable();
}

bool TTemporaryResult::InMemoryStaging() const { return keep_ && inMemory_ && !directory_.IsRemote(); }

void TTemporaryResult::MakeMemoryWorkTable() {
    memoryWork_ = directory_.GetTempTableName(true);
    if (memoryWork_.size() > 4 && SameNameText(memoryWork_.substr(memoryWork_.size() - 4), ".DAT")) {
        memoryWork_.resize(memoryWork_.size() - 4);
    }
    try {
        CreateResultTable(directory_, memoryWork_, true, false, fields_, languageId_, sortId_, cursor_);
    } catch (...) {
        memoryWork_.clear();
        throw;
    }
    AdoptCursorTable();
}

void TTemporaryResult::DropMemoryWorkTable() noexcept {
    if (memoryWork_.empty()) return;
    try {
        directory_.DeleteTable(memoryWork_, true);
    } catch (...) {
        // Only memory is left; it goes with the process.
    }
    memoryWork_.clear();
}

void TTemporaryResult::InstallInMemory() {
    bool removed = false;
    try {
        {
            // No other thread makes, renames or removes a table of either
            // name meanwhile.
            TTableNameLock nameLock({name_, memoryWork_}, true);
            try {
                result_.reset();
                table_ = nullptr;
                cursor_->CloseCursor(true);
                cursor_.reset();
                if (directory_.TableExists(name_, true)) {
                    // Refused while the old table is open: it stands.
                    const int32_t code = directory_.DeleteTable(name_, true);
                    if (code != 0) RaiseEngineError(static_cast<uint16_t>(-code), {}, {}, {}, name_);
                    removed = true;
                }
                const int32_t renamed = directory_.RenameTable(memoryWork_, name_, true, false);
                if (renamed != 0) RaiseEngineError(static_cast<uint16_t>(-renamed), {}, {}, {}, name_);
            } catch (EKELPAREngineError& error) {
                const std::string text =
                    removed ? "Nothing of the result was saved, and the table " + name_ + " was removed"
                            : MemoryNothingSavedText();
                error.ErrorText = error.ErrorText.empty() ? text : text + " (" + error.ErrorText + ")";
                throw;
            }
        }
        installed_ = true;
        memoryWork_.clear();
        cursor_ = std::make_unique<TDataCursor>(directory_);
        cursor_->SetTableName(name_);
        cursor_->SetInMemory(true);
        cursor_->SetExclusive(true);
        cursor_->SetQueryResult(true);
        cursor_->OpenCursor();
        AdoptCursorTable();
    } catch (...) {
        if (!installed_) {
            cursor_.reset();
            DropMemoryWorkTable();
        }
        throw;
    }
}

std::string TTemporaryResult::MemoryNothingSavedText() const {
    if (!directory_.TableExists(name_, true)) return "Nothing of the result was saved: no table " + name_ + " was made";
    return "Nothing of the result was saved: the table " + name_ + " is as it was";
}

void TTemporaryResult::DropWorkTable() noexcept {
    if (workDirectory_ == nullptr || workName_.empty()) return;
    try {
        workDirectory_->DeleteTable(workName_, false);
    } catch (...) {
        // Left with its note: removed by a later statement.
    }
    ForgetWorkTable(*workDirectory_, workName_);
    workName_.clear();
}

void TTemporaryResult::CloseWorkDirectory() noexcept {
    if (workDirectory_ == nullptr) return;
    try {
        directory_.Session().CloseDataDirectory(workDirectory_);
    } catch (...) {
    }
    workDirectory_ = nullptr;
}

std::string TTemporaryResult::NothingSavedText() const {
    return inMemory_ ? MemoryNothingSavedText() : NothingSavedText(directory_, name_);
}

std::string TTemporaryResult::NothingSavedText(TDataDirectory& directory, const std::string& given_name) {
    std::string name = given_name;
    if (name.size() > 4 && SameNameText(name.substr(name.size() - 4), ".DAT")) name.resize(name.size() - 4);
    const std::string target = TTableDefinitions(directory, name, false).FileNames(false).Data;
    if (!os::FileExists(os::ResolveName(target))) return "Nothing of the result was saved: no table " + name + " was made";
    return "Nothing of the result was saved: the table " + name + " is as it was";
}

void TTemporaryResult::IndexNamedTable() {
    if (!keep_ || !cursor_ || staged_) return;
    cursor_->RebuildRecordIdIndex();
}

void TTemporaryResult::StartRun() {
    // After an installed run, or one that failed (its work table gone).
    if (InMemoryStaging() && (installed_ || !cursor_)) {
        result_.reset();
        table_ = nullptr;
        cursor_.reset();
        installed_ = false;
        MakeMemoryWorkTable();
        return;
    }
    if (!staged_ || (!installed_ && cursor_)) return;
    result_.reset();
    table_ = nullptr;
    cursor_.reset();
    installed_ = false;
    MakeWorkTable();
}

void TTemporaryResult::Install() {
    if (InMemoryStaging() && !installed_ && cursor_ && !memoryWork_.empty()) {
        InstallInMemory();
        return;
    }
    if (!staged_ || installed_ || !cursor_) return;
    const std::string target = TTableDefinitions(directory_, name_, false).FileNames(false).Data;
    const std::string work = TTableDefinitions(*workDirectory_, workName_, false).FileNames(false).Data;
    bool hasBlob = false;
    for (const TFieldDesc& f : result_->Fields()) hasBlob = hasBlob || f.FieldType == kFieldTypeBlob;
    try {
        {
            std::optional<TTableNameLock> nameLock;
            try {
                // The scan appends without keys and the sorts renumber
                // records: the internal index is built from what they left.
                cursor_->RebuildRecordIdIndex();
                // Both names are held from before the work table closes
                // until its files are in place: closed, it must not be taken
                // for the work table of a killed statement, and no other call
                // moves, deletes or makes a table of the target's name
                // meanwhile.
                nameLock.emplace(std::vector<std::string>{target, work});
                result_.reset();
                table_ = nullptr;
                cursor_->CloseCursor(true);
                cursor_.reset();
            } catch (EKELPAREngineError& error) {
                // Only the work table was written.
                error.ErrorText = error.ErrorText.empty() ? NothingSavedText()
                                                          : NothingSavedText() + " (" + error.ErrorText + ")";
                throw;
            }
            RestructureStep("work table closed");
            SwapInWorkTable(target, work, hasBlob);
            ForgetWorkTable(*workDirectory_, workName_);
        }
        installed_ = true;
        workName_.clear();
        cursor_ = std::make_unique<TDataCursor>(directory_);
        cursor_->SetTableName(name_);
        cursor_->SetExclusive(true);
        cursor_->SetQueryResult(true);
        try {
            cursor_->OpenCursor();
        } catch (EKELPAREngineError& error) {
            cursor_.reset();
            error.ErrorText = kSavedButUnfinished;
            throw;
        }
        AdoptCursorTable();
    } catch (...) {
        if (!installed_) {
            cursor_.reset();
            DropWorkTable();
        }
        throw;
    }
}

void TTemporaryResult::SwapInWorkTable(const std::string& target, const std::string& work, bool hasBlob) {
    const TStagedTableNames staged = StagedNames(target);
    // The old table is held exclusively (nobody else has it open) until
    // what stands is judged: its data file, open here, keeps its identity
    // from every other file meanwhile.
    TFileHandler holder;
    bool existed = false;
    bool swapping = false;
    struct stat old_data {};
    try {
        SettleTableFiles(target);
        existed = os::FileExists(os::ResolveName(target));
        if (existed) {
            holder.FileName = os::ResolveName(target);
            holder.Exclusive = true;
            holder.Open();
            if (::stat(holder.FileName.c_str(), &old_data) != 0) {
                RaiseEngineError(MapOSError(os::ErrorFromErrno(errno)), {}, {}, {}, target);
            }
        }
        TTableSwap swap;
        swap.DataName = target;
        swap.NewDataName = work;
        swap.NewHasBlob = hasBlob;
        swap.KeepBackup = false;
        swapping = true;
        SwapInNewTable(swap);
    } catch (EKELPAREngineError& error) {
        // What stands is judged from the target's files: the swap's journal
        // (its commit over an old table), or a data file in place that is
        // not the old table's (under a new name: any data file in place; an
        // opening removes a journal whose table has no data file).
        const std::string in_place = os::ResolveName(target);
        bool saved = false;
        if (swapping && os::FileExists(in_place)) {
            struct stat now {};
            saved = !existed || JournalSaysRebuild(os::ResolveName(staged.Journal)) ||
                    (::stat(in_place.c_str(), &now) == 0 &&
                     (now.st_dev != old_data.st_dev || now.st_ino != old_data.st_ino));
        }
        holder.Close();
        if (saved) RaiseEngineError(KELPAR_WRITEERR, {}, {}, {}, target, {}, {}, kSavedButUnfinished);
        // What the swap staged beside the old table (or the new name) goes.
        try {
            if (!swapping) {
                // Nothing staged.
            } else if (existed) {
                for (const std::string& file : {staged.Data, staged.Index, staged.Blob}) {
                    os::RemoveFileDurably(os::ResolveName(file));
                }
            } else {
                RemoveTableLeftovers(target);
            }
        } catch (...) {
            // Removed by the next call on the name.
        }
        error.ErrorText = error.ErrorText.empty() ? NothingSavedText()
                                                  : NothingSavedText() + " (" + error.ErrorText + ")";
        throw;
    }
    holder.Close();
}

TDataCursor& TTemporaryResult::ResultCursor() {
    // The scan and the sorts changed the table under the cursor's view.
    cursor_->Refresh();
    cursor_->SetToBegin();
    return *cursor_;
}

TTemporaryResult::~TTemporaryResult() {
    result_.reset();
    try {
        cursor_.reset();
        if (!keep_) directory_.DeleteTable(name_, true);
    } catch (...) {
        // A result table that cannot be removed only costs memory.
    }
    if (staged_ && !installed_) DropWorkTable();
    if (!installed_) DropMemoryWorkTable();
    CloseWorkDirectory();
}

}  // namespace kelpar
