#include "engine/core/restructure/table_file_moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <initializer_list>
#include <vector>

#include "engine/core/restructure/restructure_files.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/handled_error.h"
#include "engine/library/files/file_handler.h"
#include "engine/library/files/os_wrappers.h"
#include "engine/library/files/path_helpers.h"
#include "platform/durable_files.h"
#include "platform/file_names.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/os_file.h"

namespace kelpar {

namespace {

constexpr char kJournalMoveTarget = 'T';
constexpr char kJournalMoveSource = 'M';
constexpr char kJournalBackup = 'B';
constexpr char kJournalFullRebuild = 'F';
constexpr char kJournalIndexRebuild = 'I';
// A journal longer than this is not one of ours: a path and two bytes.
constexpr size_t kMaxJournalSize = 8192;

constexpr const char* kStagedDataExtension = ".NDT";
constexpr const char* kStagedIndexExtension = ".NIX";
constexpr const char* kStagedBlobExtension = ".NBL";
constexpr const char* kJournalExtension = ".RJN";

// The error text of a move or delete whose commit stands while a step after
// it failed (the README's rule for a change that was saved).
constexpr const char* kSavedButUnfinished =
    "The change was saved, but a write after it failed: the next opening of the table, or the next call on "
    "its name, finishes it";
// The same when the process ran out of memory after the commit.
constexpr const char* kSavedButOutOfMemory =
    "The change was saved, but the process ran out of memory before it was finished: the next opening of the "
    "table, or the next call on its name, finishes it";

struct TJournal {
    char Kind = 0;
    std::string Other;  // the other name's data file path ('T', 'M')
};

struct TFileKind {
    const char* Extension;
    const char* BackupExtension;
};
// In the order they move: the data file first, so that a table open
// anywhere refuses the move before anything else moved.
constexpr TFileKind kTableFiles[] = {{kDataFileExtension, kDataBackupExtension},
                                     {kIndexFileExtension, kIndexBackupExtension},
                                     {kBlobFileExtension, kBlobBackupExtension}};

std::string WithExtension(const std::string& data_name, const char* extension) {
    return ForceExtension(data_name, kDataFileExtension, extension);
}

std::string OnDisk(const std::string& name) { return os::ResolveName(name); }

bool ExistsOnDisk(const std::string& name) { return os::FileExists(name); }

std::string FolderOf(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

[[noreturn]] void RaiseFor(os::OsError error, const std::string& name) {
    RaiseEngineError(MapOSError(error), {}, {}, {}, name);
}

void Check(os::OsError error, const std::string& name) {
    if (error != os::OsError::None) RaiseFor(error, name);
}

// The journal of a name: exact names only unless resolve (an opening
// must not cost a search of the folder).
std::string JournalName(const std::string& data_name, bool resolve) {
    // The data file's own spelling costs no search where it exists as named.
    if (!resolve) return WithExtension(OnDisk(data_name), kJournalExtension);
    const std::string journal = StagedNames(data_name).Journal;
    return ExistsOnDisk(journal) ? OnDisk(journal) : journal;
}

// Whether the folder holds a file of the name with the extension, in any
// letter case: one listing of the folder, where a look-up of each missing
// name would search it once per name.
bool FolderHolds(const std::string& data_name, std::initializer_list<const char*> extensions) {
    const std::string folder = FolderOf(data_name);
    std::vector<os::FolderEntry> entries;
    if (os::FindFiles(folder, entries) != os::OsError::None) return true;
    const size_t slash = data_name.find_last_of('/');
    for (const char* extension : extensions) {
        const std::string wanted = WithExtension(data_name, extension).substr(slash == std::string::npos ? 0 : slash + 1);
        for (const os::FolderEntry& entry : entries) {
            if (!entry.Directory && os::SameTextCaseBlind(entry.Name, wanted)) return true;
        }
    }
    return false;
}

// Refuses a move between two folders that no rename joins (two file
// systems): committed, it could never be finished.
void CheckOneFileSystem(const std::string& source, const std::string& target) {
    struct stat from{}, to{};
    if (::stat(FolderOf(source).c_str(), &from) != 0) RaiseFor(os::ErrorFromErrno(errno), source);
    if (::stat(FolderOf(target).c_str(), &to) != 0) RaiseFor(os::ErrorFromErrno(errno), target);
    if (from.st_dev != to.st_dev) RaiseFor(os::OsError::NotSameDevice, target);
}

bool ReadJournal(const std::string& name, TJournal& journal) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> bytes(kMaxJournalSize + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < 2 || got > kMaxJournalSize) return false;
    journal.Kind = bytes[0];
    journal.Other.assign(bytes.data() + 2, got - 2);
    return true;
}

void WriteJournal(const std::string& name, char kind, const std::string& other) {
    const std::string temporary = name + ".tmp";
    std::string bytes(1, kind);
    bytes += '\0';
    bytes += other;
    {
        os::OsFile file;
        Check(file.Create(temporary), temporary);
        const bool written = file.WriteAt(0, bytes.data(), static_cast<int64_t>(bytes.size())) ==
                                 static_cast<int64_t>(bytes.size()) &&
                             file.Flush() == os::OsError::None;
        if (!written) {
            const os::OsError error = file.LastError();
            file.Close(true);
            RaiseFor(error == os::OsError::None ? os::OsError::Other : error, temporary);
        }
    }
    // The journal appears whole or not at all.
    Check(os::ReplaceFileDurably(temporary, name), name);
}

void RemoveDurably(const std::string& name) {
    const std::string on_disk = OnDisk(name);
    Check(os::RemoveFileDurably(on_disk), name);
}

// Whatever spelling of its folder each process reached it by (a link to
// it, another letter case): a journal written by one must be read as the
// same move by every other.
bool SameFile(const std::string& a, const std::string& b) { return os::CanonicalName(a) == os::CanonicalName(b); }

// Whether another caller rolling the same committed move forward (an
// opening of either name, settling it) moved the file from from_name to
// to_name meanwhile.
bool MovedByAnother(const std::string& from, const std::string& to_name) {
    return !ExistsOnDisk(from) && ExistsOnDisk(OnDisk(to_name));
}

// One file of a committed move: renamed (never over another file) unless it
// is gone already, then both folders synced. held: the caller holds the file
// exclusively itself.
void MoveOne(const std::string& from_name, const std::string& to_name, bool replace, bool held = false) {
    const std::string from = OnDisk(from_name);
    if (!ExistsOnDisk(from)) return;
    try {
        if (replace) {
            Check(os::ReplaceFileDurably(from, to_name), to_name);
        } else {
            // Through the registry, which lets go of descriptors it keeps of
            // closed files first and refuses a file open anywhere.
            TFileHandler file;
            file.FileName = from;
            if (held) {
                file.RenameHeldFile(to_name);
            } else {
                file.RenameFile(to_name);
            }
        }
    } catch (...) {
        if (!MovedByAnother(from, to_name)) throw;
    }
    if (!replace) Check(os::SyncFolder(FolderOf(to_name)), to_name);
    if (FolderOf(from) != FolderOf(to_name)) Check(os::SyncFolder(FolderOf(from)), from);
}

// Completes a committed move from source to target (both ".DAT" paths;
// target empty: the backup names), then removes the journals: the source's
// first, so that a lone target journal always means "nothing to do".
// held: the caller holds the source's files exclusively.
void RollMoveForward(const std::string& source, const std::string& target, bool held = false) {
    for (const TFileKind& kind : kTableFiles) {
        const std::string from = WithExtension(source, kind.Extension);
        if (target.empty()) {
            MoveOne(from, WithExtension(source, kind.BackupExtension), true);
        } else {
            MoveOne(from, WithExtension(target, kind.Extension), false, held);
        }
    }
    RemoveDurably(JournalName(source, true));
    if (!target.empty()) RemoveDurably(JournalName(target, true));
}

// Whether the journal of a rename found at data_name has its partner at
// the other name: the move is committed.
bool MoveCommitted(const std::string& data_name, const TJournal& journal) {
    const bool source_here = journal.Kind == kJournalMoveSource;
    const std::string& other = journal.Other;
    TJournal partner;
    return !other.empty() && ReadJournal(JournalName(other, true), partner) &&
           partner.Kind == (source_here ? kJournalMoveTarget : kJournalMoveSource) &&
           SameFile(partner.Other, data_name);
}

// Settles a move journalled at data_name; false when the journal there is
// none of a move's. held: the caller holds the files at data_name
// exclusively.
bool SettleMove(const std::string& data_name, bool resolve, bool held = false) {
    const std::string journal_name = JournalName(data_name, resolve);
    TJournal journal;
    if (!ReadJournal(journal_name, journal)) return false;
    switch (journal.Kind) {
        case kJournalBackup:
            RollMoveForward(data_name, {}, held);
            return true;
        case kJournalMoveSource:
        case kJournalMoveTarget: {
            const bool source_here = journal.Kind == kJournalMoveSource;
            const std::string& other = journal.Other;
            if (MoveCommitted(data_name, journal)) {
                if (source_here) {
                    RollMoveForward(data_name, other, held);
                } else {
                    RollMoveForward(other, data_name);
                }
            } else {
                // Alone, a journal of a move that never began or ended.
                RemoveDurably(journal_name);
            }
            return true;
        }
        default:
            return false;
    }
}

// Whether the committed move from source to target (empty: the backup
// names) stands finished on disk, synced: nothing of the table and no
// journal left at the source, its data file at the target and no journal
// there. Never raises.
bool MoveStandsFinished(const std::string& source, const std::string& target) {
    try {
        for (const TFileKind& kind : kTableFiles) {
            if (ExistsOnDisk(OnDisk(WithExtension(source, kind.Extension)))) return false;
        }
        if (ExistsOnDisk(JournalName(source, true))) return false;
        const std::string data = target.empty() ? WithExtension(source, kDataBackupExtension) : target;
        if (!ExistsOnDisk(OnDisk(data))) return false;
        if (!target.empty() && ExistsOnDisk(JournalName(target, true))) return false;
        return os::SyncFolder(FolderOf(OnDisk(data))) == os::OsError::None &&
               os::SyncFolder(FolderOf(source)) == os::OsError::None;
    } catch (...) {
        return false;
    }
}

void RemoveStagedFiles(const std::string& data_name) {
    for (const char* extension : {kStagedDataExtension, kStagedIndexExtension, kStagedBlobExtension}) {
        RemoveDurably(WithExtension(data_name, extension));
    }
}

// The error of a step after a commit: the change stands and the next call
// finishes it.
// Called while the step's error is being handled: names its file. Out of
// memory it is the out-of-memory error, saying the same.
[[noreturn]] void RaiseSavedButUnfinished(const std::string& name) {
    if (IsOutOfMemory(std::current_exception())) RaiseOutOfMemory({}, name, kSavedButOutOfMemory);
    std::string file = name;
    try {
        throw;
    } catch (const EKELPAREngineError& error) {
        if (!error.ErrorTable.empty()) file = error.ErrorTable;
    } catch (...) {
    }
    RaiseEngineError(KELPAR_WRITEERR, {}, {}, {}, file, {}, {}, kSavedButUnfinished);
}

}  // namespace

bool TableMoveJournalled(const std::string& data_name) {
    TJournal journal;
    return ReadJournal(JournalName(data_name, false), journal) &&
           (journal.Kind == kJournalMoveSource || journal.Kind == kJournalMoveTarget || journal.Kind == kJournalBackup);
}

void SettleTableMoves(const std::string& data_name) {
    try {
        SettleMove(data_name, false);
    } catch (...) {
        // A rename to this name committed and not finished: what is here
        // may be the data file without its index and note files, and an
        // opening would build an index anew beside it, in the way of the
        // table's own for good. Opened once the move is finished.
        const std::string journal_name = JournalName(data_name, false);
        TJournal journal;
        if (ReadJournal(journal_name, journal) && journal.Kind == kJournalMoveTarget &&
            MoveCommitted(data_name, journal)) {
            const uint16_t code = HandledErrorCode(KELPAR_WRITEERR);
            RaiseEngineError(code, {}, {}, {}, journal_name, {}, {},
                             "The table's files are being moved here from " + journal.Other +
                                 ", and the move could not be finished: nothing was opened");
        }
    }
    try {
        // A committed restructure whose table was deleted since is no
        // table's: never rolled forward into a new one of its name.
        const std::string journal_name = JournalName(data_name, false);
        TJournal journal;
        if (ReadJournal(journal_name, journal) &&
            (journal.Kind == kJournalFullRebuild || journal.Kind == kJournalIndexRebuild) &&
            !ExistsOnDisk(data_name)) {
            RemoveDurably(journal_name);
            RemoveStagedFiles(data_name);
        }
    } catch (...) {
        // Tried again at the next call.
    }
}

void SettleTableFiles(const std::string& data_name) {
    if (!FolderHolds(data_name, {kJournalExtension})) return;
    SettleMove(data_name, true);
    const std::string journal_name = JournalName(data_name, true);
    TJournal journal;
    if (!ReadJournal(journal_name, journal)) return;
    const std::string data_on_disk = OnDisk(data_name);
    if (!ExistsOnDisk(data_on_disk)) {
        if (journal.Kind == kJournalFullRebuild || journal.Kind == kJournalIndexRebuild) {
            RemoveDurably(journal_name);
            RemoveStagedFiles(data_name);
        }
        return;
    }
    if (journal.Kind == kJournalFullRebuild) {
        RollForwardRestructure(data_on_disk);
    } else if (journal.Kind == kJournalIndexRebuild) {
        // Only while nobody has the table: the restructure may still run.
        TFileHandler holder;
        holder.FileName = data_on_disk;
        holder.Exclusive = true;
        holder.Open();
        RollBackIndexRebuild(data_on_disk);
        holder.Close();
    }
    if (ReadJournal(journal_name, journal) &&
        (journal.Kind == kJournalFullRebuild || journal.Kind == kJournalIndexRebuild)) {
        RaiseEngineError(KELPAR_WRITEERR, {}, {}, {}, journal_name, {}, {},
                         "An unfinished restructure of the table could not be ended");
    }
}

void RemoveTableLeftovers(const std::string& data_name) {
    if (ExistsOnDisk(OnDisk(data_name))) return;
    // A journal's temporary file, cut before it became the journal.
    const std::string journal_temporary = OnDisk(WithExtension(data_name, kJournalExtension) + ".tmp");
    if (ExistsOnDisk(journal_temporary)) RemoveDurably(journal_temporary);
    if (!FolderHolds(data_name, {kIndexFileExtension, kBlobFileExtension, kJournalExtension, kStagedDataExtension,
                                 kStagedIndexExtension, kStagedBlobExtension})) {
        return;
    }
    for (const char* extension : {kIndexFileExtension, kBlobFileExtension, kJournalExtension,
                                  kStagedDataExtension, kStagedIndexExtension, kStagedBlobExtension}) {
        RemoveDurably(WithExtension(data_name, extension));
    }
}

void MoveTableFiles(const std::string& data_name, const std::string& given_target, bool to_backup) {
    // The journals name each other's table for processes working in other
    // folders: never relative to this one's.
    const std::string target_data_name = given_target.empty() ? given_target : os::AbsoluteName(given_target);
    // What a cut move or restructure left is settled first, also before a
    // rename to another spelling of the name: a journal left beside the old
    // spelling would no longer be found beside the files.
    SettleTableFiles(OnDisk(data_name));
    if (!to_backup) SettleTableFiles(target_data_name);
    const std::string source = OnDisk(data_name);
    if (!ExistsOnDisk(source)) RaiseEngineError(KELPAR_OSENOENT, {}, {}, {}, data_name);
    {
        // Open anywhere: refused before anything moves.
        TFileHandler holder;
        holder.FileName = source;
        holder.Exclusive = true;
        holder.Open();
        holder.Close();
    }
    // The table's files are held exclusively from here until the move is
    // done: an opening of the table between the check and a file's move
    // would keep the file where the committed move must take it (the move
    // then left to a later call), or follow the data file to the new name
    // half way; so would a closing that let go of the data file and not
    // yet of the others. Such a user refuses the move here, before anything
    // moved; later openers meet the holds and are refused.
    os::OsFile holds[std::size(kTableFiles)];
    for (size_t i = 0; i < std::size(kTableFiles); ++i) {
        const std::string file = OnDisk(WithExtension(source, kTableFiles[i].Extension));
        if (i > 0 && !ExistsOnDisk(file)) continue;
        os::OsError held = holds[i].Open(file, os::FileAccess::ReadWrite, os::FileSharing::Exclusive);
        if (held == os::OsError::AccessDenied) {
            held = holds[i].Open(file, os::FileAccess::ReadOnly, os::FileSharing::Exclusive);
        }
        Check(held, file);
    }
    // Only now that nobody else has the table is what lies beside it a
    // killed call's, never a live sort's or restructure's: a committed sort
    // cut off holds the table's records in its staged file until an opening
    // copies them in (moved now, the data file would leave them behind).
    if (SortPending(source)) {
        RaiseEngineError(KELPAR_HEADERCORRUPT, {}, {}, {}, source, {}, {},
                         "The table was cut off during a sort; one opening with write access completes it");
    }
    // Staged files without a journal are what a restructure cut before its
    // commit left: no table's.
    RemoveStagedFiles(source);
    // A new spelling of the same name: every spelling opens the same files,
    // so a cut between two renames still leaves one table.
    if (!to_backup && SameFile(source, target_data_name)) {
        for (const TFileKind& kind : kTableFiles) {
            const std::string from = OnDisk(WithExtension(source, kind.Extension));
            if (!ExistsOnDisk(from)) continue;
            TFileHandler file;
            file.FileName = from;
            file.RenameHeldFile(WithExtension(target_data_name, kind.Extension));
            Check(os::SyncFolder(FolderOf(from)), from);
        }
        return;
    }
    if (to_backup) {
        for (const TFileKind& kind : kTableFiles) RemoveDurably(WithExtension(source, kind.BackupExtension));
    } else {
        for (const char* extension : {kDataFileExtension, kIndexFileExtension, kBlobFileExtension, kJournalExtension,
                                      kStagedDataExtension, kStagedIndexExtension, kStagedBlobExtension}) {
            const std::string taken = WithExtension(target_data_name, extension);
            if (ExistsOnDisk(taken)) {
                RaiseEngineError(KELPAR_TABLEEXISTS, {}, {}, {}, OnDisk(taken), {}, {},
                                 "The file " + OnDisk(taken) + " is in the way: nothing was moved");
            }
        }
        CheckOneFileSystem(source, target_data_name);
    }
    const std::string source_journal = JournalName(source, true);
    const std::string target_journal = to_backup ? std::string() : JournalName(target_data_name, true);
    bool committed = false;
    try {
        if (to_backup) {
            WriteJournal(source_journal, kJournalBackup, {});
        } else {
            WriteJournal(target_journal, kJournalMoveTarget, source);
            WriteJournal(source_journal, kJournalMoveSource, target_data_name);
            // An opener of the new name that found the target's journal
            // alone before the source's was written took it for a stale
            // one: without it the move would not be committed.
            TJournal partner;
            if (!ReadJournal(target_journal, partner) || partner.Kind != kJournalMoveTarget) {
                RemoveDurably(source_journal);
                RaiseEngineError(KELPAR_OSEACCES, {}, {}, {}, target_data_name, {}, {},
                                 "Another process opened the new name during the rename: nothing was moved");
            }
        }
        committed = true;
        RestructureStep("move committed");
        RollMoveForward(source, to_backup ? std::string() : target_data_name, true);
    } catch (...) {
        // The commit is the source's journal on disk: a write that failed
        // after moving it into place counts as one that did.
        TJournal journal;
        if (!committed && ReadJournal(source_journal, journal)) committed = true;
        if (committed) {
            // Finished now where the failure was passing; else the next
            // call finishes it.
            try {
                SettleMove(source, true, true);
            } catch (...) {
            }
            // What stands is told from the files: a move that another
            // caller finished meanwhile (an opening of either name settles
            // it) is done, once its folders are synced.
            if (MoveStandsFinished(source, to_backup ? std::string() : target_data_name)) return;
            RaiseSavedButUnfinished(source);
        }
        // Nothing moved: the target's journal goes (alone it would be
        // removed by the next call anyway).
        if (!target_journal.empty()) {
            try {
                RemoveDurably(target_journal);
            } catch (...) {
            }
        }
        throw;
    }
}

void DeleteTableFiles(const std::string& data_name) {
    SettleTableFiles(data_name);
    const std::string data = OnDisk(data_name);
    if (!ExistsOnDisk(data)) {
        // What a cut delete left goes now; nothing at all is an error.
        bool any = false;
        for (const char* extension : {kIndexFileExtension, kBlobFileExtension, kJournalExtension,
                                      kStagedDataExtension, kStagedIndexExtension, kStagedBlobExtension}) {
            any = any || ExistsOnDisk(OnDisk(WithExtension(data_name, extension)));
        }
        if (!any) RaiseEngineError(KELPAR_OSENOENT, {}, {}, {}, data_name);
        RemoveTableLeftovers(data_name);
        return;
    }
    {
        // Through the registry: a table open anywhere refuses here, before
        // anything went.
        TFileHandler file;
        file.FileName = data;
        file.DeleteFile();
    }
    try {
        Check(os::SyncFolder(FolderOf(data)), data);
        RestructureStep("data deleted");
        RemoveTableLeftovers(data);
    } catch (...) {
        RaiseSavedButUnfinished(data);
    }
}

}  // namespace kelpar
