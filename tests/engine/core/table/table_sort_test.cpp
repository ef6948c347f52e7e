// The external sort of a table's data file, run under its session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/fault_injection.h"
#include "platform/os_file.h"
#include "support/child_process.h"

#include "engine/core/support/core_fixture.h"
#include "engine/files/data/data_sort.h"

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

// A sort killed while it wrote its runs leaves them in the private folder:
// the next sort that writes runs removes them, and leaves alone a run file
// another sort has open and a user's file named like a temporary file (the
// private folder is the tables' folder unless one is set).
TEST_F(TableSortTest, RunFilesOfAKilledSortGoAtTheNextSort) {
    MakeTable("books");
    const std::string private_dir = dir_ / "private";
    ASSERT_EQ(::mkdir(private_dir.c_str(), 0755), 0);
    auto fill = [&] {
        TDataDirectory* d = OpenDirectory();
        TDataTable* t = nullptr;
        EXPECT_EQ(d->OpenTable("books", t, Exclusive()), 0);
        for (int32_t i = 0; i < 9000; ++i) AppendBook(*t, "t", static_cast<int16_t>((i * 7919) % 1000));
        t->FlushBuffers(false, true, true, false, false);
        t->SetRecordCount(9000);
        d->CloseTable(t, true);
    };
    fill();
    // Sorts the table with runs, as above.
    auto sort = [&] {
        session_ = GetCurrentSession();
        session_->SetPrivateDir(private_dir);
        TDataDirectory* d = OpenDirectory();
        TDataTable* t = nullptr;
        EXPECT_EQ(d->OpenTable("books", t, Exclusive()), 0);
        t->DataFile().SetCacheBudget(0);
        t->DiscardBuffers(true, true);
        TFieldDesc pages;
        EXPECT_TRUE(t->FindFieldDescByName("Pages", pages));
        t->SortRecords({pages}, TSortOptions{});
        d->CloseTable(t, true);
    };
    const int code = RunInChild([&] {
        FreshEngine();
        os::fault::Arm({.Kind = os::fault::Call::Write, .Nth = 2, .Kill = true, .File = ".TMP"});
        sort();
        return 0;
    });
    ASSERT_EQ(code, -1);
    ASSERT_GT(EntriesIn(private_dir), 0u) << "the killed sort left no run file";
    // A run file of a sort that is alive: open exclusively elsewhere.
    ChildProcess live([&](Channel& channel) {
        os::OsFile file;
        if (file.Create(private_dir + "/" + kSortRunFilePrefix + "99990.TMP") != os::OsError::None) return 1;
        channel.Send('o');
        channel.Receive();
        return 0;
    });
    ASSERT_EQ(live.Receive(), 'o');
    const std::string users = private_dir + "/1234.TMP";
    {
        os::OsFile file;
        ASSERT_EQ(file.Create(users), os::OsError::None);
    }
    StopEngine();
    StartEngine();
    sort();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(private_dir)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"1234.TMP", std::string(kSortRunFilePrefix) + "99990.TMP"}));
    live.Send('x');
    EXPECT_EQ(live.Wait(), 0);
}

}  // namespace
}  // namespace kelpar::testing
