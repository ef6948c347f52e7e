#include "engine/library/base/library_globals.h"

#include <gtest/gtest.h>

#include "engine/library/collation/collation.h"
#include "engine/library/expressions/exptoken.h"
#include "engine/library/files/file_list.h"
#include "engine/library/bitmaps/records_bitmap_stack.h"

namespace kelpar {
namespace {

TEST(LibraryGlobals, ExistOnlyBetweenStartAndStop) {
    FinalizeLibraryGlobals();  // whatever an earlier test left
    EXPECT_FALSE(LibraryGlobalsInitialized());
    EXPECT_EQ(FileList(), nullptr);
    EXPECT_EQ(LanguageCharMaps, nullptr);
    EXPECT_EQ(RecordsBitmapStack(), nullptr);

    InitializeLibraryGlobals();
    ASSERT_TRUE(LibraryGlobalsInitialized());
    TFileList* registry = FileList();
    ASSERT_NE(registry, nullptr);
    ASSERT_NE(LanguageCharMaps, nullptr);
    ASSERT_NE(RecordsBitmapStack(), nullptr);

    // A second start keeps the objects it has.
    InitializeLibraryGlobals();
    EXPECT_EQ(FileList(), registry);

    TCharMap map;
    GetCharMap(0x0407, 0, map);
    EXPECT_EQ(LanguageCharMaps->Count(), 1u);

    // A tree node taken while the engine runs may be released after it stops.
    TExpToken* node = AllocToken();
    FinalizeLibraryGlobals();
    EXPECT_FALSE(LibraryGlobalsInitialized());
    EXPECT_EQ(FileList(), nullptr);
    EXPECT_EQ(LanguageCharMaps, nullptr);
    EXPECT_EQ(RecordsBitmapStack(), nullptr);
    ReleaseToken(node);
    EXPECT_EQ(node, nullptr);
    FinalizeLibraryGlobals();  // stopping twice is harmless
}

}  // namespace
}  // namespace kelpar
