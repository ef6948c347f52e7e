// The external sort of a table's data file, run under its session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/core/support/core_fixture.h"

namespace kelpar::testing {
namespace {

class TableSortTest : public CoreFixture {};

size_t EntriesIn(const std::string& folder) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST_F(TableSortTest, RunsInThePrivateFolderAndLeavesNothingThere) {
    MakeTable("books");
    TDataDirectory* d = OpenDirectory();
    TDataTable* t = nullptr;
    ASSERT_EQ(d->OpenTable("books", t, Exclusive()), 0);
    // The shared cache rules, so that the records do not all stay cached and
    // the sort has to write runs.
    t->DataFile().SetCacheBudget(0);
    // More records than one in-memory run holds, with many equal keys.
    const int32_t records = 9000;
    for (int32_t i = 0; i < records; ++i) AppendBook(*t, "t", static_cast<int16_t>((i * 7919) % 1000));
    t->FlushBuffers(false, true, true, false, false);
    t->SetRecordCount(records);

    TFieldDesc pages;
    ASSERT_TRUE(t->FindFieldDescByName("Pages", pages));
    TSortOptions distinct;
    distinct.Distinct = true;

    // Runs go to the private folder: one that does not exist fails the sort.
    session_->SetPrivateDir(dir_ / "missing");
    EXPECT_NE(CodeOf([&] { t->SortRecords({pages}, distinct); }), 0);

    const std::string private_dir = dir_ / "private";
    ASSERT_EQ(::mkdir(private_dir.c_str(), 0755), 0);
    session_->SetPrivateDir(private_dir);
    t->DiscardBuffers(true, true);
    t->SortRecords({pages}, distinct);
    EXPECT_EQ(EntriesIn(private_dir), 0u);
    // One record per distinct key, and the index count follows.
    EXPECT_EQ(t->GetPhysicalRecordCount(), 1000);
    EXPECT_EQ(t->GetRecordCount(), 1000);
    d->CloseTable(t, true);
}

}  // namespace
}  // namespace kelpar::testing
