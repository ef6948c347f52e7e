#include "engine/library/base/library_globals.h"

#include "engine/library/collation/collation.h"
#include "engine/library/expressions/exptoken.h"
#include "engine/library/files/file_list.h"
#include "engine/library/bitmaps/records_bitmap_stack.h"
#include "platform/fork_guard.h"

#include <mutex>

namespace kelpar {
namespace {
bool initialized = false;

// Held while the objects are made or freed, and over every fork: the fork
// hooks of the registry, the pools and the cache find each as it stands.
std::mutex lifetime;

[[maybe_unused]] const bool globals_fork_hooks = [] {
    os::InstallForkLockHooks(os::ForkLockRank::EngineGlobals, os::ForkHooksOf<&lifetime>());
    return true;
}();
}  // namespace

void InitializeLibraryGlobals() {
    std::lock_guard<std::mutex> guard(lifetime);
    if (initialized) return;
    InitializeTokenPool();
    CreateRecordsBitmapStack();
    if (LanguageCharMaps == nullptr) LanguageCharMaps = new TLanguageCharMapsList;
    InitializeFileList();
    initialized = true;
}

void FinalizeLibraryGlobals() {
    std::lock_guard<std::mutex> guard(lifetime);
    if (!initialized) return;
    FinalizeFileList();
    delete LanguageCharMaps;
    LanguageCharMaps = nullptr;
    FreeRecordsBitmapStack();
    FinalizeTokenPool();
    initialized = false;
}

bool LibraryGlobalsInitialized() { return initialized; }

}  // namespace kelpar
