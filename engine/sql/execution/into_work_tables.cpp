/*
 * Marks SELECT ... INTO work tables with a small note file beside the table's files, so tables
 * left by a statement that never finished can be found and removed. NoteWorkTable writes the note
 * durably, and ForgetWorkTable removes it once no table file remains. WorkTableNameFree refuses a
 * name that has a table or a note. RemoveDeadWorkTables scans a directory for note names, skips
 * those whose name lock can't be held, deletes the table behind a whole note and then forgets it.
 */
#include "engine/sql/execution/into_work_tables.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/core/definitions/table_definitions.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/files/names/table_name_lock.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/utils.h"
#include "engine/library/files/os_wrappers.h"
#include "platform/durable_files.h"
#include "platform/file_names.h"
#include "platform/file_system.h"
#include "platform/os_file.h"

namespace kelpar {

namespace {

const std::string kPrefix = "INTO";
const std::string kNoteExtension = kSelectIntoNoteExtension;
constexpr char kNoteText[] = "KELPAR SELECT INTO work table\n";
constexpr size_t kNoteSize = sizeof(kNoteText) - 1;

// The table's ".DAT" path, resolved.
std::string DataPath(TDataDirectory& directory, const std::string& name) {
    return os::ResolveName(TTableDefinitions(directory, name, false).FileNames(false).Data);
}

// Drops the last four characters, the extension of a ".DAT" path, so a note sits beside the
// table's files under the same base name.
std::string WithoutExtension(const std::string& path) { return path.substr(0, path.size() - 4); }

std::string NotePath(TDataDirectory& directory, const std::string& name) {
    return WithoutExtension(DataPath(directory, name)) + kNoteExtension;
}

// Whether file is a note's name: "INTO", digits, "x", digits, ".IWT".
bool IsNoteName(const std::string& file) {
    // For "INTO12x3.IWT" the middle is "12x3": digits before an 'x' that is neither first nor
    // last, and only digits after it. By contrast, "INTOx3.IWT" and "INTO12x.IWT" fail.
    if (file.size() <= kPrefix.size() + kNoteExtension.size()) return false;
    if (!SameNameText(file.substr(0, kPrefix.size()), kPrefix)) return false;
    if (!SameNameText(file.substr(file.size() - kNoteExtension.size()), kNoteExtension)) return false;
    const std::string middle = file.substr(kPrefix.size(), file.size() - kPrefix.size() - kNoteExtension.size());
    const size_t x = middle.find('x');
    return x != std::string::npos && x > 0 && x + 1 < middle.size() &&
           middle.find_first_not_of("0123456789", 0) == x &&
           middle.find_first_not_of("0123456789", x + 1) == std::string::npos;
}

// What the note holds: 'w' whole, 'p' a part of the text (cut short), 'o'
// anything else or unreadable.
char NoteState(const std::string& note) {
    std::FILE* f = std::fopen(note.c_str(), "rb");
    if (f == nullptr) return 'o';
    // One byte more than the text is read, so a longer file is told apart. More than kNoteSize
    // bytes or a mismatch gives 'o', and the exact text gives 'w'. A matching shorter prefix gives
    // 'p', and an empty file also gives 'p', since a zero-length compare matches.
    char text[kNoteSize + 1] = {};
    const size_t got = std::fread(text, 1, sizeof(text), f);
    std::fclose(f);
    if (got > kNoteSize || std::memcmp(text, kNoteText, got) != 0) return 'o';
    return got == kNoteSize ? 'w' : 'p';
}

bool AnyTableFile(const std::string& data_path) {
    const std::string base = WithoutExtension(data_path);
    // Any one of the three table files counts, so a table deleted only in part still has files.
    for (const char* extension : {".DAT", ".IDX", ".BLB"}) {
        if (os::FileExists(base + extension)) return true;
    }
    return false;
}

}  // namespace

void NoteWorkTable(TDataDirectory& directory, const std::string& name) {
    const std::string note = NotePath(directory, name);
    os::OsError error = os::OsError::None;
    {
        os::OsFile file;
        error = file.Create(note);
        if (error == os::OsError::None) {
            if (file.WriteAt(0, kNoteText, kNoteSize) != static_cast<int64_t>(kNoteSize)) {
                error = file.LastError();
            } else {
                error = file.Flush();
            }
        }
    }
    // The folder is synced so the note's directory entry survives a crash; when there is no slash,
    // an empty path is passed.
    if (error == os::OsError::None) {
        const size_t slash = note.find_last_of('/');
        error = os::SyncFolder(slash == std::string::npos ? std::string() : note.substr(0, slash));
    }
    // On any failure the note is removed, and the OS error is raised with the note's path.
    if (error != os::OsError::None) {
        os::DeleteFile(note);
        RaiseEngineError(MapOSError(error), {}, {}, {}, note);
    }
}

void ForgetWorkTable(TDataDirectory& directory, const std::string& name) noexcept {
    try {
        // The note goes only when no table file is left, so it outlives a half-deleted table;
        // every error is swallowed.
        if (!AnyTableFile(DataPath(directory, name))) os::RemoveFileDurably(NotePath(directory, name));
    } catch (...) {
    }
}

bool WorkTableNameFree(TDataDirectory& directory, const std::string& name) {
    // A name is free only when no table has it and no note for it is recorded in the directory.
    return !directory.TableExists(name, false) && !WorkTableNoted(DataPath(directory, name), {directory.Path()});
}

void RemoveDeadWorkTables(TDataDirectory& directory) noexcept {
    try {
        std::vector<os::FolderEntry> entries;
        // A folder that can't be listed is left alone.
        if (os::FindFiles(directory.Path(), entries) != os::OsError::None) return;
        for (const os::FolderEntry& entry : entries) {
            if (entry.Directory || !IsNoteName(entry.Name)) continue;
            const std::string name = entry.Name.substr(0, entry.Name.size() - kNoteExtension.size());
            try {
                const std::string data = DataPath(directory, name);
                // When the name lock can't be held, the table is skipped.
                const auto hold = TTableNameLock::TryHold({data});
                if (!hold) continue;  // a live statement's
                const char state = NoteState(NotePath(directory, name));
                if (state == 'o') continue;  // not a note of the engine's
                if (AnyTableFile(data)) {
                    // A table whose note is cut short was never made by a statement.
                    if (state != 'w') continue;
                    // Refused while the table is open anywhere: a live statement's.
                    directory.DeleteTable(name, false);
                }
                // Also reached when no table file exists, so a leftover note goes whether whole or
                // cut short; after a refused delete the files remain, so the note stays.
                ForgetWorkTable(directory, name);
            } catch (...) {
                // Tried again by the next statement.
            }
        }
    } catch (...) {
    }
}

}  // namespace kelpar
