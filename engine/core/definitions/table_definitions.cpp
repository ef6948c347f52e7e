#include "engine/core/definitions/table_definitions.h"

#include <optional>
#include <utility>
#include <vector>

#include "engine/core/directory/data_directory.h"
#include "engine/core/restructure/table_file_moves.h"
#include "engine/files/names/table_name_lock.h"
#include "engine/core/session/data_session.h"
#include "engine/core/table/data_table.h"
#include "engine/files/blob/blob_format.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/scrambler.h"
#include "engine/library/files/file_handler.h"
#include "engine/library/files/path_helpers.h"

namespace kelpar {

TTableDefinitions::TTableDefinitions(TDataDirectory& directory, std::string table_name, bool in_memory)
    : directory_(directory), table_name_(TrimBlanks(table_name)), in_memory_(in_memory) {}

TDefinitionContext TTableDefinitions::Context() const {
    TDefinitionContext context;
    context.TableName = table_name_;
    context.DatabaseName = directory_.IsRemote() ? directory_.DatabaseName() : directory_.Path();
    context.QueryResult = QueryResult;
    return context;
}

void TTableDefinitions::Raise(uint16_t code) const {
    const TDefinitionContext context = Context();
    RaiseEngineError(code, {}, {}, context.DatabaseName, context.TableName);
}

void TTableDefinitions::CheckResult(int32_t result) const {
    if (result < 0) Raise(static_cast<uint16_t>(-result));
}

void TTableDefinitions::CheckExclusive() const {
    if (!Exclusive) Raise(KELPAR_NEEDEXCLACCESS);
}

void TTableDefinitions::CheckNotReadOnly() const {
    if (ReadOnly) Raise(KELPAR_OSEACCES);
}

void TTableDefinitions::CheckNotOpen() const {
    if (Table != nullptr) Raise(KELPAR_TABLEOPEN);
}

void TTableDefinitions::CheckOpen() const {
    if (Table == nullptr) Raise(KELPAR_NEEDEXCLACCESS);
}

void TTableDefinitions::ValidateTableDef(TTableDefinition& definition, int32_t last_auto_inc) const {
    kelpar::ValidateTableDef(definition, last_auto_inc, Context());
}

uint32_t TTableDefinitions::ValidateFieldDefs(std::vector<TFieldDesc>& fields, bool assign_offsets) const {
    return kelpar::ValidateFieldDefs(fields, assign_offsets, Context());
}

void TTableDefinitions::ValidateIndexDefs(bool allow_no_primary, std::vector<TIndexDesc>& indexes,
                                          const std::vector<TFieldDesc>& fields) const {
    kelpar::ValidateIndexDefs(allow_no_primary, indexes, fields, Context());
}

TTableFileNames TTableDefinitions::FileNames(bool backup) const {
    const std::string base = directory_.Path() + table_name_;
    TTableFileNames names;
    names.Data = ForceExtension(base, kDataFileExtension, backup ? kDataBackupExtension : kDataFileExtension);
    names.Index = ForceExtension(base, kDataFileExtension, backup ? kIndexBackupExtension : kIndexFileExtension);
    names.Blob = ForceExtension(base, kDataFileExtension, backup ? kBlobBackupExtension : kBlobFileExtension);
    return names;
}

void TTableDefinitions::CreateTable(TTableDefinition& definition) {
    CheckExclusive();
    CheckNotReadOnly();
    ValidateTableDef(definition, 0);
    // A remote table's server decides about an existing table; the local
    // step below touches no files for it.
    const bool on_disk = !directory_.IsRemote() && !in_memory_;
    // The name is held from the look at what is there to the new table's
    // files: no other call deletes, moves or makes a table of it between.
    std::optional<TTableNameLock> name_lock;
    if (!directory_.IsRemote()) name_lock.emplace(std::vector<std::string>{FileNames(false).Data}, in_memory_);
    // A move or restructure of this name that a crash cut off is settled
    // first: it may bring a table here, or take one away.
    if (on_disk) SettleTableFiles(FileNames(false).Data);
    if (!directory_.IsRemote() && directory_.TableExists(table_name_, in_memory_)) {
        if (!definition.Overwrite) Raise(KELPAR_TABLEEXISTS);
        // The old table goes as a whole, so none of its files (an index or
        // BLOB file the new table does not make) is left to the new one.
        CheckResult(directory_.DeleteTable(table_name_, in_memory_));
    }
    // A failure here leaves no file made by it and nothing listed (the
    // directory and the table clean up after a part-way creation).
    CheckResult(directory_.CreateTable(table_name_, in_memory_, Temporary, definition));
    if (TDataTable* created = directory_.FindTable(table_name_, in_memory_)) {
        CheckResult(directory_.CloseTable(created, false));
    }
}

void TTableDefinitions::DeleteTable() {
    CheckNotOpen();
    CheckResult(directory_.DeleteTable(table_name_, in_memory_));
}

void TTableDefinitions::RenameTable(const std::string& new_name) {
    CheckNotOpen();
    CheckResult(directory_.RenameTable(table_name_, new_name, in_memory_, false));
}

void TTableDefinitions::BackupTableFiles() {
    CheckNotOpen();
    CheckResult(directory_.RenameTable(table_name_, table_name_, in_memory_, true));
}

void TTableDefinitions::EmptyTable() {
    CheckOpen();
    CheckExclusive();
    CheckNotReadOnly();
    Table->Empty();
}

void TTableDefinitions::BackupIndexFile() {
    CheckOpen();
    CheckExclusive();
    CheckNotReadOnly();
    Table->BackupIndexFile();
}

void TTableDefinitions::RestoreIndexFile(bool skip, bool delete_backup) {
    CheckOpen();
    CheckExclusive();
    Table->RestoreIndexFile(skip, delete_backup);
}

bool TTableDefinitions::SortRecords(const std::vector<TFieldDesc>& keys, const TSortOptions& options) {
    CheckOpen();
    CheckExclusive();
    // Refused before anything is staged: the sort rewrites the data file.
    CheckNotReadOnly();
    if (Table->GetIndexCount() != 0 || !Table->GetNoPrimaryIndex()) return false;
    Table->SortRecords(keys, options);
    return true;
}

TDataFileHeader TTableDefinitions::ReadClosedHeader(uint8_t* image) const {
    if (directory_.IsRemote()) {
        // Only a remote cursor can ask its server.
        if (!RemoteHeader) Raise(KELPAR_REMOTECOMMLOST);
        RemoteHeader(image);
        TDataFileHeader header;
        // A header the client cannot read is a broken reply, not a damaged file.
        if (DecodeDataHeader(image, header) != THeaderFault::None || header.BlobBlockSize > UINT16_MAX) {
            RaiseEngineError(KELPAR_UNCOMPRESS);
        }
        return header;
    }
    TFileHandler file;
    file.FileName = FileNames(false).Data;
    file.InMemory = in_memory_;
    file.Open();
    int32_t read = 0;
    {
        TFileObjectLock lock(file);
        file.Seek(kSeekFromStart, 0);
        read = file.Read(image, static_cast<int32_t>(kDataHeaderSize), true);
    }
    file.Close();
    TDataFileHeader header;
    if (read != static_cast<int32_t>(kDataHeaderSize) || DecodeDataHeader(image, header) != THeaderFault::None ||
        header.BlobBlockSize > UINT16_MAX) {
        Raise(KELPAR_HEADERCORRUPT);
    }
    return header;
}

void TTableDefinitions::CheckPassword(const TDataFileHeader& header) const {
    // A remote session's passwords live on its server, which asked for a
    // missing one (through the hook) before it sent the header.
    if (header.Encrypted == 0 || directory_.IsRemote()) return;
    std::string password = header.Password;
    ScrambleBuffer(password.data(), static_cast<int32_t>(password.size()), GetPasswordKeyPair());
    // A hook that keeps answering "try again" without adding the password
    // gives up after as many tries as an open allows.
    for (int tries = 0; !directory_.Session().HasPassword(password); ++tries) {
        if (tries >= kMaxPasswordRetries || !PasswordHook || !PasswordHook()) Raise(KELPAR_NOTSUFFTABLERIGHTS);
    }
}

void TTableDefinitions::GetDataHeader(uint8_t* header) {
    if (Table != nullptr) {
        Table->GetDataHeader(header);
        return;
    }
    CheckPassword(ReadClosedHeader(header));
}

std::array<uint8_t, kDataHeaderSize> TTableDefinitions::GetDataHeader() {
    std::array<uint8_t, kDataHeaderSize> header{};
    GetDataHeader(header.data());
    return header;
}

TDataFileHeader TTableDefinitions::Header() {
    uint8_t image[kDataHeaderSize];
    if (Table != nullptr) {
        Table->GetDataHeader(image);
        TDataFileHeader header;
        if (DecodeDataHeader(image, header) != THeaderFault::None) Raise(KELPAR_HEADERCORRUPT);
        return header;
    }
    TDataFileHeader header = ReadClosedHeader(image);
    CheckPassword(header);
    return header;
}

uint16_t TTableDefinitions::GetBlobBlockSize() {
    if (Table != nullptr) return Table->GetBlobBlockSize();
    const uint32_t size = Header().BlobBlockSize;
    // As the open table reads it.
    return size == 0 ? kDefaultBlobBlockSize : static_cast<uint16_t>(size);
}

uint16_t TTableDefinitions::GetBlobBlockDataSize() {
    return static_cast<uint16_t>(GetBlobBlockSize() - kBlockHeaderSize);
}

int16_t TTableDefinitions::GetLanguageId() {
    return Table != nullptr ? Table->GetLanguageId() : Header().LanguageId;
}

uint16_t TTableDefinitions::GetSortId() { return Table != nullptr ? Table->GetSortId() : Header().SortId; }

int16_t TTableDefinitions::GetUserMajorVersion() {
    return Table != nullptr ? Table->GetUserMajorVersion() : Header().UserMajorVersion;
}

int16_t TTableDefinitions::GetUserMinorVersion() {
    return Table != nullptr ? Table->GetUserMinorVersion() : Header().UserMinorVersion;
}

std::string TTableDefinitions::GetDescription() {
    if (Table != nullptr) return Table->GetDescription();
    const TDataFileHeader header = Header();
    std::string text = header.Description;
    if (header.Encrypted != 0) ScrambleBuffer(text.data(), static_cast<int32_t>(text.size()), GetPasswordKeyPair());
    return text;
}

bool TTableDefinitions::GetEncrypted() {
    return Table != nullptr ? Table->IsEncrypted() : Header().Encrypted != 0;
}

std::string TTableDefinitions::GetPassword() {
    if (Table != nullptr) return Table->GetPasswordText();
    const TDataFileHeader header = Header();
    if (header.Encrypted == 0) return {};
    std::string text = header.Password;
    ScrambleBuffer(text.data(), static_cast<int32_t>(text.size()), GetPasswordKeyPair());
    return text;
}

int32_t TTableDefinitions::GetLastAutoInc() {
    return Table != nullptr ? Table->GetLastAutoInc() : Header().LastAutoInc;
}

TFieldListLayout TTableDefinitions::SetFieldDefs(std::vector<TFieldDesc>& fields) const {
    CheckOpen();
    return LayOutFieldList(fields, Table->GetFieldCount(), Table->GetRecordSize(), Context());
}

}  // namespace kelpar
