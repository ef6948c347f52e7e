#include "engine/core/restructure/work_table_hold.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/core/definitions/table_definitions.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/directory/temp_table_names.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/files/names/table_name_lock.h"
#include "engine/library/base/errors.h"
#include "platform/file_names.h"
#include "platform/file_system.h"

namespace kelpar {

namespace {

// One key for every spelling of a name.
std::string KeyOf(const std::string& data_name) {
    std::string key = os::CanonicalName(data_name);
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

// The work table names this process's live rebuilds use, and the table
// each rebuilds. The name lock alone does not keep them from a removal in
// the holding thread itself (its hooks run there), which may take the name
// again.
std::mutex& InUseMutex() {
    static std::mutex mutex;
    return mutex;
}
std::map<std::string, std::string>& InUse() {
    static std::map<std::string, std::string> names;
    return names;
}

std::string FolderOf(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
}

}  // namespace

std::unique_ptr<TWorkTableHold> TWorkTableHold::TryHold(const std::string& work_data_name,
                                                        const std::string& data_name) {
    std::string key = KeyOf(work_data_name);
    {
        std::lock_guard<std::mutex> guard(InUseMutex());
        if (!InUse().emplace(key, data_name).second) return nullptr;
    }
    std::unique_ptr<TTableNameLock> lock;
    try {
        lock = TTableNameLock::TryHold({work_data_name});
    } catch (...) {
        std::lock_guard<std::mutex> guard(InUseMutex());
        InUse().erase(key);
        throw;
    }
    if (!lock) {
        std::lock_guard<std::mutex> guard(InUseMutex());
        InUse().erase(key);
        return nullptr;
    }
    return std::unique_ptr<TWorkTableHold>(new TWorkTableHold(std::move(key), std::move(lock)));
}

TWorkTableHold::TWorkTableHold(std::string key, std::unique_ptr<TTableNameLock> lock)
    : key_(std::move(key)), lock_(std::move(lock)) {}

TWorkTableHold::~TWorkTableHold() {
    lock_.reset();
    std::lock_guard<std::mutex> guard(InUseMutex());
    InUse().erase(key_);
}

std::string TWorkTableHold::RebuiltHere(const std::string& work_data_name) {
    const std::string key = KeyOf(work_data_name);
    std::lock_guard<std::mutex> guard(InUseMutex());
    const auto found = InUse().find(key);
    return found == InUse().end() ? std::string() : found->second;
}

TWorkTable ReserveWorkTable(TDataDirectory& work_directory, const std::string& data_name) {
    const std::string prefix = TempNamePrefix();
    const std::vector<std::string> note_folders{FolderOf(os::ResolveName(data_name)), work_directory.Path()};
    for (int n = 0; n < kMaxTempNameTries; ++n) {
        TWorkTable work;
        work.Name = prefix + std::to_string(n) + ".DAT";
        work.DataName = TTableDefinitions(work_directory, work.Name, false).FileNames(false).Data;
        // Held before its file is made: a removal of leftovers that holds
        // the name never meets a reservation of it.
        work.Hold = TWorkTableHold::TryHold(work.DataName, data_name);
        if (!work.Hold) continue;
        if (!TryReserveTempTableName(work.DataName, false)) continue;
        bool noted = true;
        try {
            noted = WorkTableNoted(work.DataName, note_folders);
        } catch (...) {
            (void)os::DeleteFile(os::ResolveName(work.DataName));
            throw;
        }
        if (!noted) return work;
        // A note of a rebuild that failed or was killed names it: left to
        // the removal of that rebuild's leftovers.
        (void)os::DeleteFile(os::ResolveName(work.DataName));
    }
    RaiseEngineError(KELPAR_OSUNKNOWN, {}, {}, work_directory.Path());
}

}  // namespace kelpar
