#include "engine/core/restructure/restructure_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "engine/core/restructure/work_table_hold.h"
#include "engine/core/table/data_table.h"
#include "engine/files/names/table_name_lock.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/os_wrappers.h"
#include "engine/library/files/path_helpers.h"
#include "platform/durable_files.h"
#include "platform/file_names.h"
#include "platform/file_system.h"
#include "platform/os_file.h"

namespace kelpar {

namespace {

constexpr const char* kStagedDataExtension = ".NDT";
constexpr const char* kStagedIndexExtension = ".NIX";
constexpr const char* kStagedBlobExtension = ".NBL";
constexpr const char* kJournalExtension = ".RJN";
constexpr const char* kWorkNoteExtension = ".RWT";
// A note longer than this is not one of ours: a path.
constexpr ssize_t kMaxWorkNoteSize = 4096;
constexpr char kJournalFullRebuild = 'F';
constexpr char kJournalIndexRebuild = 'I';
constexpr char kJournalSort = 'S';
constexpr char kJournalNewHasBlob = 0x01;

std::function<void(const std::string&)>& StepHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

std::string WithExtension(const std::string& data_name, const char* extension) {
    return ForceExtension(data_name, kDataFileExtension, extension);
}

// The name as the file system knows it (case-blind match of an existing file).
std::string OnDisk(const std::string& name) { return os::ResolveName(name); }

void Check(os::OsError error, const std::string& name) {
    if (error != os::OsError::None) RaiseEngineError(MapOSError(error), {}, {}, {}, name);
}

// The journal's two bytes; false when there is none (or it is unreadable).
bool ReadJournal(const std::string& name, char& kind, char& flags) {
    // The exact name only: looked for at every opening, it must not cost a
    // search of the folder.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char bytes[2] = {0, 0};
    const ssize_t got = ::read(fd, bytes, 2);
    ::close(fd);
    if (got != 2) return false;
    kind = bytes[0];
    flags = bytes[1];
    return true;
}

// Writes the bytes to the file whole or not at all, synced.
void WriteWhole(const std::string& name, const std::string& bytes) {
    const std::string temporary = name + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Check(os::ErrorFromErrno(errno), temporary);
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        Check(os::ErrorFromErrno(error), name);
    }
    // The file appears whole or not at all.
    Check(os::ReplaceFileDurably(temporary, name), name);
}

void WriteJournal(const std::string& name, char kind, char flags) { WriteWhole(name, std::string{kind, flags}); }

// Replaces target by the staged file when that is still there; a staged file
// already gone was moved by an earlier try.
void PutInPlace(const std::string& staged, const std::string& target) {
    const std::string from = OnDisk(staged);
    if (!os::FileExists(from)) return;
    Check(os::ReplaceFileDurably(from, OnDisk(target)), target);
}

// The staged files of the table whose data file is data_name, in any letter
// case (every spelling of a name is one table's), from one listing of its
// folder; journal becomes the journal's name on disk when there is one.
std::vector<std::string> StagedInAnyCase(const std::string& data_name, std::string& journal) {
    std::vector<std::string> found;
    const std::string stem = WithExtension(os::ToSlashes(data_name), "");
    const size_t slash = stem.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : OnDisk(stem.substr(0, slash + 1));
    const std::string base = stem.substr(slash == std::string::npos ? 0 : slash + 1);
    std::vector<os::FolderEntry> entries;
    if (os::FindFiles(folder.empty() ? "." : folder, entries) != os::OsError::None) return found;
    for (const os::FolderEntry& entry : entries) {
        if (entry.Directory) continue;
        if (os::SameTextCaseBlind(entry.Name, base + kJournalExtension)) journal = folder + entry.Name;
        for (const char* extension : {kStagedDataExtension, kStagedIndexExtension, kStagedBlobExtension}) {
            if (os::SameTextCaseBlind(entry.Name, base + extension)) found.push_back(folder + entry.Name);
        }
    }
    return found;
}

}  // namespace

void SetRestructureStepHook(std::function<void(const std::string&)> hook) { StepHook() = std::move(hook); }

void RestructureStep(const std::string& step) {
    if (StepHook()) StepHook()(step);
}

TStagedTableNames StagedNames(const std::string& given_name) {
    // Beside the data file as it is spelt on disk, whatever spelling opened it.
    const std::string data_name = OnDisk(given_name);
    TStagedTableNames names;
    names.Data = WithExtension(data_name, kStagedDataExtension);
    names.Index = WithExtension(data_name, kStagedIndexExtension);
    names.Blob = WithExtension(data_name, kStagedBlobExtension);
    names.Journal = WithExtension(data_name, kJournalExtension);
    return names;
}

void SwapInNewTable(TTableSwap& swap) {
    const TStagedTableNames staged = StagedNames(swap.DataName);
    const std::string index_name = WithExtension(swap.DataName, kIndexFileExtension);
    const std::string blob_name = WithExtension(swap.DataName, kBlobFileExtension);
    for (const std::string& stale : {staged.Journal, staged.Data, staged.Index, staged.Blob}) {
        Check(os::RemoveFileDurably(OnDisk(stale)), stale);
    }
    // 2. The new files beside the old ones.
    Check(os::MoveFileDurably(OnDisk(swap.NewDataName), staged.Data, swap.ForceCopy), staged.Data);
    // The new data file is held from here: whoever opens the table's name
    // before the swap ends meets this lock or the old table's.
    os::OsFile hold_new;
    Check(hold_new.Open(staged.Data, os::FileAccess::ReadWrite, os::FileSharing::Exclusive), staged.Data);
    RestructureStep("staged data");
    Check(os::MoveFileDurably(OnDisk(WithExtension(swap.NewDataName, kIndexFileExtension)), staged.Index,
                              swap.ForceCopy),
          staged.Index);
    if (swap.NewHasBlob) {
        Check(os::MoveFileDurably(OnDisk(WithExtension(swap.NewDataName, kBlobFileExtension)), staged.Blob,
                                  swap.ForceCopy),
              staged.Blob);
    }
    RestructureStep("staged");
    // 3. Backups by copy: the old files stay in place until the commit.
    if (swap.KeepBackup) {
        const std::pair<std::string, const char*> backups[] = {{swap.DataName, kDataBackupExtension},
                                                                {index_name, kIndexBackupExtension},
                                                                {blob_name, kBlobBackupExtension}};
        for (const auto& [name, extension] : backups) {
            const std::string backup = WithExtension(swap.DataName, extension);
            Check(os::RemoveFileDurably(OnDisk(backup)), backup);
            if (os::FileExists(OnDisk(name))) Check(os::CopyFileDurably(OnDisk(name), backup), backup);
        }
        RestructureStep("backups");
    }
    // 4. The commit.
    try {
        WriteJournal(staged.Journal, kJournalFullRebuild, swap.NewHasBlob ? kJournalNewHasBlob : 0);
    } catch (...) {
        // A journal that reached the folder all the same (its rename ran,
        // the folder's sync failed) stands unless it can be taken away.
        const std::string journal = OnDisk(staged.Journal);
        if (os::FileExists(journal)) {
            (void)os::RemoveFileDurably(journal);
            swap.Committed = os::FileExists(journal);
        }
        throw;
    }
    swap.Committed = true;
    RestructureStep("journal");
    // 5. and 6.
    PutInPlace(staged.Data, swap.DataName);
    RestructureStep("data in place");
    PutInPlace(staged.Index, index_name);
    if (swap.NewHasBlob) {
        PutInPlace(staged.Blob, blob_name);
    } else {
        Check(os::RemoveFileDurably(OnDisk(blob_name)), blob_name);
    }
    RestructureStep("in place");
    Check(os::RemoveFileDurably(OnDisk(staged.Journal)), staged.Journal);
    if (swap.ReleaseOldTable) swap.ReleaseOldTable();
    RestructureStep("old table released");
}

namespace {

// Whether another user holds the table's data file exclusively: the process
// that restructures it, mid-swap.
bool HeldElsewhere(const std::string& data_name) {
    os::OsFile probe;
    return probe.Open(OnDisk(data_name), os::FileAccess::ReadWrite, os::FileSharing::Exclusive) ==
           os::OsError::SharingViolation;
}

}  // namespace

void RollForwardRestructure(const std::string& data_name) {
    const TStagedTableNames staged = StagedNames(data_name);
    char kind = 0, flags = 0;
    if (!ReadJournal(staged.Journal, kind, flags) || kind != kJournalFullRebuild) return;
    // The restructuring process finishes its own swap; the opening is then
    // refused by its hold.
    if (HeldElsewhere(data_name)) return;
    try {
        PutInPlace(staged.Data, data_name);
        PutInPlace(staged.Index, WithExtension(data_name, kIndexFileExtension));
        const std::string blob_name = WithExtension(data_name, kBlobFileExtension);
        if ((flags & kJournalNewHasBlob) != 0) {
            PutInPlace(staged.Blob, blob_name);
        } else {
            Check(os::RemoveFileDurably(OnDisk(blob_name)), blob_name);
        }
        Check(os::RemoveFileDurably(OnDisk(staged.Journal)), staged.Journal);
    } catch (...) {
        // Tried again at the next opening; the opening itself reports what
        // it finds.
    }
}

void RollBackIndexRebuild(const std::string& data_name) {
    const TStagedTableNames staged = StagedNames(data_name);
    char kind = 0, flags = 0;
    if (!ReadJournal(staged.Journal, kind, flags) || kind != kJournalIndexRebuild) return;
    const std::string backup = OnDisk(WithExtension(data_name, kIndexBackupExtension));
    const std::string index_name = WithExtension(data_name, kIndexFileExtension);
    try {
        if (os::FileExists(backup)) {
            const std::string copy = staged.Index;
            Check(os::CopyFileDurably(backup, copy), copy);
            Check(os::ReplaceFileDurably(copy, OnDisk(index_name)), index_name);
        }
        Check(os::RemoveFileDurably(OnDisk(staged.Journal)), staged.Journal);
    } catch (...) {
    }
}

bool SortPending(const std::string& data_name) {
    char kind = 0, flags = 0;
    return ReadJournal(StagedNames(data_name).Journal, kind, flags) && kind == kJournalSort;
}

void CommitSort(const std::string& data_name) {
    const TStagedTableNames staged = StagedNames(data_name);
    WriteJournal(staged.Journal, kJournalSort, 0);
    RestructureStep("sort journal");
}

void EndSort(const std::string& data_name) {
    // The staged file first: a journal without it says the copy was made.
    const TStagedTableNames staged = StagedNames(data_name);
    Check(os::RemoveFileDurably(OnDisk(staged.Data)), staged.Data);
    RestructureStep("sort staged file removed");
    Check(os::RemoveFileDurably(OnDisk(staged.Journal)), staged.Journal);
}

bool SortCopied(const std::string& data_name) { return !os::FileExists(OnDisk(StagedNames(data_name).Data)); }

void BeginIndexRebuild(const std::string& data_name) {
    const std::string backup = OnDisk(WithExtension(data_name, kIndexBackupExtension));
    Check(os::SyncFile(backup), backup);
    WriteJournal(StagedNames(data_name).Journal, kJournalIndexRebuild, 0);
    RestructureStep("index journal");
}

void NoteWorkTable(const std::string& data_name, const std::string& work_data_name) {
    WriteWhole(WithExtension(OnDisk(data_name), kWorkNoteExtension), work_data_name);
}

void ForgetWorkTable(const std::string& data_name) {
    const std::string note = WithExtension(OnDisk(data_name), kWorkNoteExtension);
    Check(os::RemoveFileDurably(note), note);
}

namespace {

// The work table's ".DAT" path a note holds; false when there is none or it
// is not one of ours.
bool ReadWorkNote(const std::string& note, std::string& work_data) {
    const int fd = ::open(note.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char bytes[kMaxWorkNoteSize];
    const ssize_t got = ::read(fd, bytes, sizeof bytes);
    ::close(fd);
    if (got <= 0 || got >= kMaxWorkNoteSize) return false;
    work_data.assign(bytes, static_cast<size_t>(got));
    return true;
}

bool SameName(const std::string& a, const std::string& b) {
    return os::SameTextCaseBlind(os::CanonicalName(a), os::CanonicalName(b));
}

}  // namespace

bool WorkTableNoted(const std::string& work_data_name, const std::vector<std::string>& note_folders) {
    if (os::FileExists(OnDisk(WithExtension(work_data_name, kSelectIntoNoteExtension)))) return true;
    const std::string note_extension = kWorkNoteExtension;
    std::vector<std::string> listed;
    for (const std::string& folder : note_folders) {
        if (std::any_of(listed.begin(), listed.end(), [&](const std::string& f) { return SameName(f, folder); })) {
            continue;
        }
        listed.push_back(folder);
        std::vector<os::FolderEntry> entries;
        Check(os::FindFiles(folder, entries), folder);
        for (const os::FolderEntry& entry : entries) {
            if (entry.Directory || entry.Name.size() <= note_extension.size()) continue;
            if (!os::SameTextCaseBlind(entry.Name.substr(entry.Name.size() - note_extension.size()), note_extension)) {
                continue;
            }
            std::string named;
            if (ReadWorkNote(IncludeTrailingBackslash(folder) + entry.Name, named) && SameName(named, work_data_name)) {
                return true;
            }
        }
    }
    return false;
}

bool RemoveRebuildFiles(const std::string& data_name, const std::string& work_data_name) {
    // Each file on its own: one that cannot go leaves the others going.
    bool all_gone = true;
    const auto remove = [&](const std::string& name) {
        if (os::RemoveFileDurably(OnDisk(name)) != os::OsError::None) all_gone = false;
    };
    if (!work_data_name.empty()) {
        for (const char* extension : {kDataFileExtension, kIndexFileExtension, kBlobFileExtension}) {
            remove(ForceExtension(work_data_name, kDataFileExtension, extension));
        }
    }
    // Staged files a journal still needs stay for its roll forward.
    char kind = 0, flags = 0;
    const TStagedTableNames staged = StagedNames(data_name);
    if (!ReadJournal(staged.Journal, kind, flags)) {
        for (const std::string& name : {staged.Data, staged.Index, staged.Blob}) remove(name);
    }
    // The note last: as long as anything it stands for is left, it stays
    // for the next call to find.
    if (!all_gone) return false;
    return os::RemoveFileDurably(WithExtension(OnDisk(data_name), kWorkNoteExtension)) == os::OsError::None;
}

void RemoveRestructureLeftovers(const std::string& data_name) {
    // The exact name only: looked for at every opening.
    const std::string note = WithExtension(OnDisk(data_name), kWorkNoteExtension);
    if (!os::FileExists(note)) return;
    try {
        std::string work_data;
        std::unique_ptr<TTableNameLock> work_hold;
        if (ReadWorkNote(note, work_data)) {
            // A work table still open is a restructure still running.
            if (HeldElsewhere(work_data)) return;
            // The name may have passed to another live rebuild since the
            // note was left: its work table is not this note's to remove.
            const std::string rebuilt = TWorkTableHold::RebuiltHere(work_data);
            if (!rebuilt.empty()) {
                // The table's own rebuild, running in this process.
                if (SameName(rebuilt, data_name)) return;
                work_data.clear();
            } else {
                // Held while its files go: no rebuild takes the name meanwhile.
                work_hold = TTableNameLock::TryHold({work_data});
                if (!work_hold) work_data.clear();
            }
        }
        RemoveRebuildFiles(data_name, work_data);
    } catch (...) {
        // Tried again at the next call.
    }
}

void RemoveKilledRestructures(const std::string& folder) {
    std::vector<os::FolderEntry> entries;
    if (os::FindFiles(folder, entries) != os::OsError::None) return;
    const std::string note_extension = kWorkNoteExtension;
    for (const os::FolderEntry& entry : entries) {
        if (entry.Directory || entry.Name.size() <= note_extension.size()) continue;
        const size_t base = entry.Name.size() - note_extension.size();
        if (!os::SameTextCaseBlind(entry.Name.substr(base), note_extension)) continue;
        const std::string data_name = IncludeTrailingBackslash(folder) + entry.Name.substr(0, base) + kDataFileExtension;
        try {
            // A restructure, create or delete of the table holds its name
            // from before its note is written until its leftovers are gone:
            // a name held elsewhere is a live call, left to finish.
            const std::unique_ptr<TTableNameLock> hold = TTableNameLock::TryHold({data_name});
            if (!hold) continue;
            RemoveRestructureLeftovers(data_name);
        } catch (...) {
            // The lock files cannot be used: the next opening of the table
            // removes them.
        }
    }
}

void RemoveStagedLeftovers(const std::string& data_name) noexcept {
    try {
        const TStagedTableNames staged = StagedNames(data_name);
        std::vector<std::string> found;
        // The exact names (os::FileExists would match any letter case).
        for (const std::string& name : {staged.Data, staged.Index, staged.Blob}) {
            if (::access(name.c_str(), F_OK) == 0) found.push_back(name);
        }
        std::string journal = staged.Journal;
        if (found.empty()) {
            // Without a data file the names are the opener's spelling, and
            // a killed statement may have staged under another: one listing
            // of the folder finds them in any letter case.
            if (os::FileExists(OnDisk(data_name))) return;
            found = StagedInAnyCase(data_name, journal);
            if (found.empty()) return;
        }
        const auto hold = TTableNameLock::TryHold({data_name});
        if (!hold) return;
        // A journal's roll forward or removal settles them.
        if (::access(journal.c_str(), F_OK) == 0) return;
        for (const std::string& name : found) Check(os::RemoveFileDurably(name), name);
    } catch (...) {
        // Tried again at the next opening or call on the name.
    }
}

bool IndexRebuildPending(const std::string& data_name) {
    char kind = 0, flags = 0;
    return ReadJournal(StagedNames(data_name).Journal, kind, flags) && kind == kJournalIndexRebuild;
}

void EndIndexRebuild(const std::string& data_name) {
    const std::string index_name = OnDisk(WithExtension(data_name, kIndexFileExtension));
    Check(os::SyncFile(index_name), index_name);
    // And the write mark the data file may carry, before the journal goes.
    Check(os::SyncFile(OnDisk(data_name)), data_name);
    RestructureStep("index written");
    const std::string journal = StagedNames(data_name).Journal;
    Check(os::RemoveFileDurably(OnDisk(journal)), journal);
}

}  // namespace kelpar
