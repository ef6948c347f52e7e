#include "engine/library/base/library_globals.h"

#include "engine/library/collation/collation.h"
#include "engine/library/expressions/exptoken.h"
#include "engine/library/files/file_list.h"
#include "engine/library/bitmaps/records_bitmap_stack.h"

namespace kelpar {
namespace {
bool initialized = false;
}  // namespace

void InitializeLibraryGlobals() {
    if (initialized) return;
    InitializeTokenPool();
    CreateRecordsBitmapStack();
    if (LanguageCharMaps == nullptr) LanguageCharMaps = new TLanguageCharMapsList;
    InitializeFileList();
    initialized = true;
}

void FinalizeLibraryGlobals() {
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
