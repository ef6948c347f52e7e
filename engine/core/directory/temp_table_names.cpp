#include "engine/core/directory/temp_table_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/library/base/errors.h"
#include "engine/library/files/file_list.h"
#include "engine/library/files/os_wrappers.h"
#include "engine/library/files/path_helpers.h"
#include "platform/file_names.h"
#include "platform/system.h"

namespace kelpar {

namespace {

enum class TReserve { Taken, Clash };

// Creates the file only when no file of the name exists: O_EXCL on disk, and
// the registry's own lock around the look-up and the creation in memory.
TReserve Reserve(const std::string& name, bool in_memory) {
    TFileList* list = FileList();
    if (list == nullptr) RaiseEngineError(KELPAR_NOTINITIALIZED);
    list->Lock();
    struct Unlock {
        TFileList* list;
        ~Unlock() { list->Unlock(); }
    } unlock{list};
    // A registered file, or one that differs only in letter case, is a clash.
    if (EngineFileExists(name, in_memory)) return TReserve::Clash;
    if (in_memory) {
        TAbstractFile* file = nullptr;
        const int32_t handle = list->CreateFile(name, true, file, false);
        if (handle < 0) RaiseEngineError(static_cast<uint16_t>(-handle), {}, {}, {}, name);
        list->CloseFile(file, true, handle);
        return TReserve::Taken;
    }
    const int fd = ::open(os::ResolveName(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return TReserve::Clash;
        RaiseEngineError(errno == ENOENT ? KELPAR_OSENOENT : KELPAR_OSEACCES, {}, {}, {}, name);
    }
    ::close(fd);
    return TReserve::Taken;
}

}  // namespace

std::string TempNamePrefix() {
    const int64_t thread = static_cast<int32_t>(os::CurrentThreadId());
    return std::to_string(std::llabs(thread)).substr(0, 5);
}

bool TryReserveTempTableName(const std::string& data_name, bool in_memory) {
    return Reserve(data_name, in_memory) == TReserve::Taken;
}

std::string ReserveTempTableName(const std::string& folder, bool in_memory, int tries) {
    const std::string prefix = TempNamePrefix();
    const std::string base = IncludeTrailingBackslash(folder);
    for (int n = 0; n < tries; ++n) {
        std::string candidate = prefix + std::to_string(n) + ".DAT";
        if (Reserve(base + candidate, in_memory) == TReserve::Taken) return candidate;
    }
    RaiseEngineError(KELPAR_OSUNKNOWN, {}, {}, folder);
}

}  // namespace kelpar
