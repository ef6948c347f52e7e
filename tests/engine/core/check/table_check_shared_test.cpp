// The whole-table check through a shared table and through its stored files
// opened by name: what a cursor has changed in the caches but not yet
// written is checked as it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/cursor/cursor_keys.h"
#include "engine/core/support/core_fixture.h"
#include "engine/files/index/btree_test_cursor.h"
#include "support/table_check.h"

namespace kelpar {
namespace {

using testing::CheckTableFiles;
using testing::TableFilesSound;

class TableCheckSharedTest : public testing::CoreFixture {};

bool Mentions(const std::vector<std::string>& problems, const std::string& part) {
    return std::any_of(problems.begin(), problems.end(),
                       [&](const std::string& p) { return p.find(part) != std::string::npos; });
}

TEST_F(TableCheckSharedTest, OpenTableIsCheckedWithItsUnwrittenChanges) {
    MakeTable("books", true);
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    TDataDirectory* d = OpenDirectory();
    TDataTable* t = nullptr;
    ASSERT_EQ(d->OpenTable("books", t, Exclusive()), 0);
    EXPECT_TRUE(TableFilesSound(*t));

    // A record appended without its deleted-records key or its count.
    const int32_t n = AppendBook(*t, "Emma", 300);
    std::vector<std::string> problems = CheckTableFiles(*t);
    EXPECT_TRUE(Mentions(problems, "index \"Sys Deleted\": the key of record " + std::to_string(n) + " is missing"))
        << TableFilesSound(problems).message();
    EXPECT_TRUE(Mentions(problems, "active-record count 0, the data file holds 1")) << TableFilesSound(problems).message();

    // Completed as the cursor completes an append, the table is sound again.
    TRecord* r = nullptr;
    ASSERT_TRUE(t->GetRecord(nullptr, n, false, false, true, r));
    uint8_t key[kDeletedIndexKeyLength];
    TCursorKeys::BuildRecordIdKey(r->GetImage(), key, r->GetImage());
    t->ReleaseRecord(r);
    testing::TestTreeCursor cursor(t->IndexFile(), kDeletedIndexSlot);
    cursor.InsertKeyInTree(key, n);
    t->IncRecordCount();
    EXPECT_TRUE(TableFilesSound(*t));

    t->FlushBuffers(false, true, true, true, false);
    d->CloseTable(t, true);
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
}

}  // namespace
}  // namespace kelpar
