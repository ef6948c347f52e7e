// A commit over two tables (a third one only read in the transaction) killed
// at every write: a fresh process then opens each table with a data-lost
// hook. The hook hears of a cut commit, naming the table, exactly for the
// tables whose commit the kill cut after its first content reached the file
// and before its data header, and never for a table whose commit finished or
// had written nothing of it, nor for the table the transaction only read,
// nor after a commit that ran through; and once only. Every table is sound
// afterwards.
//
// The commit writes its tables one by one, each from the header that carries
// the commit mark (its first write) to the data header that clears it (its
// last): a count of the writes of a commit of the second table alone gives
// where the first table's writes end.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "engine/core/table/cut_commit_support.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/table_check.h"

namespace kelpar::testing {
namespace {

// Opened in this order; a commit writes them in the reverse one.
const std::vector<std::string> kTables = {"ledger", "stock", "lookup"};
constexpr int kChanged[] = {0, 1};  // ledger and stock; lookup is only read

class CutCommitToldTest : public EditingFixture {
protected:
    void MakeTables() {
        cursors_.clear();
        for (const std::string& name : kTables) {
            for (const char* extension : {".DAT", ".IDX", ".BLB"}) {
                std::filesystem::remove(Folder() + name + extension);
            }
            MakeStock(name);
            TDataCursor& c = Open(name);
            for (int i = 0; i < 3; ++i) {
                std::vector<uint8_t> image = Image(c, {"B" + std::to_string(i), "before", i});
                c.AppendRecord(image.data(), false);
            }
            c.CloseCursor(false);
            cursors_.clear();
        }
    }

    // A child commits a transaction that appends two records to each table
    // of changed (and reads lookup), on tables it holds exclusively or not,
    // killed at its kill_at-th write (0: never). Returns the writes the commit made when it ran through, -1
    // when it was killed.
    int Commit(const std::vector<int>& changed, int64_t kill_at, bool exclusive = false) {
        const std::string folder = Folder();
        ChildProcess writer([&](Channel& channel) {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            std::vector<std::unique_ptr<TDataCursor>> cursors = OpenEach(*directory, kTables, exclusive);
            directory->StartTransaction();
            for (int t : changed) {
                for (int i = 0; i < 2; ++i) {
                    std::vector<uint8_t> image = Image(*cursors[t], {"T" + std::to_string(i), "txn", i});
                    cursors[t]->AppendRecord(image.data(), false);
                }
            }
            if (cursors[2]->GetRecordCount() != 3) return 3;
            os::fault::TFaultPlan plan;
            plan.Nth = kill_at > 0 ? kill_at : INT64_MAX;
            plan.Kill = kill_at > 0;
            os::fault::Arm(plan);
            directory->Commit(true, false);
            const int64_t writes = os::fault::CallCount(os::fault::Call::Write);
            os::fault::Disarm();
            channel.Send(static_cast<char>(writes));
            return 0;
        });
        const char writes = writer.Receive();
        const int ended = writer.Wait();
        if (ended == -1) return -1;
        EXPECT_EQ(ended, 0);
        return writes;
    }

    // Opens each table in a fresh process with a hook: bit t is set when the
    // hook was told of a cut commit in table t with the text naming it; any
    // other report, a wrong text or a failed opening sets bit 7.
    int ToldInAFreshProcess() {
        const std::string folder = Folder();
        return RunInChild([folder] {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            int told = 0;
            for (size_t t = 0; t < kTables.size(); ++t) {
                TDataCursor c(*directory);
                c.SetTableName(kTables[t]);
                c.SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string& context, bool&, bool&) {
                    const bool cut = cause == TDataCursor::kDataLostCutCommit && context == CutCommitText(kTables[t]);
                    told |= cut ? 1 << t : 0x80;
                });
                try {
                    c.OpenCursor();
                    c.CloseCursor(false);
                } catch (...) {
                    told |= 0x80;
                }
            }
            return told;
        });
    }
};

TEST_F(CutCommitToldTest, TheHookHearsOfACommitCutInEachTableItWasWriting) {
    for (const bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "tables held exclusively" : "shared tables");
        MakeTables();
        const int second_alone = Commit({kChanged[0]}, 0, exclusive);
        MakeTables();
        const int whole = Commit({kChanged[0], kChanged[1]}, 0, exclusive);
        // stock (opened after ledger) is written first.
        const int first_writes = whole - second_alone;
        ASSERT_GT(second_alone, 2);
        ASSERT_GT(first_writes, 2);
        int told_first = 0, told_second = 0;
        for (int64_t kill_at = 1; kill_at <= whole + 1; ++kill_at) {
            SCOPED_TRACE("killed at write " + std::to_string(kill_at) + " of " + std::to_string(whole));
            MakeTables();
            const bool killed = Commit({kChanged[0], kChanged[1]}, kill_at, exclusive) < 0;
            EXPECT_EQ(killed, kill_at <= whole);
            // Writes up to kill_at - 1 reached the files; a table's first
            // write is its header with the mark, and no content of the
            // commit yet.
            const bool first_cut = kill_at >= 3 && kill_at <= first_writes;
            const bool second_cut = kill_at >= first_writes + 3 && kill_at <= whole;
            const int expected = (first_cut ? 1 << 1 : 0) | (second_cut ? 1 << 0 : 0);
            const int told = ToldInAFreshProcess();
            EXPECT_EQ(told, expected);
            told_first += (told >> 1) & 1;
            told_second += told & 1;
            for (const std::string& name : kTables) EXPECT_TRUE(TableFilesSound(Folder(), name)) << name;
            // Told once: the repair cleared the mark.
            EXPECT_EQ(ToldInAFreshProcess(), 0);
        }
        EXPECT_EQ(told_first, first_writes - 2);
        EXPECT_EQ(told_second, second_alone - 2);
    }

    // A commit killed at its second write leaves its mark in the first
    // table's header and nothing else; a plain append there, killed after
    // its own mark, is then repaired without a word of a commit.
    SCOPED_TRACE("an append cut after a commit that wrote nothing");
    MakeTables();
    ASSERT_EQ(Commit({kChanged[0], kChanged[1]}, 2), -1);
    const std::string folder = Folder();
    EXPECT_EQ(RunInChild([folder] {
                  FreshEngine();
                  TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
                  TDataCursor c(*directory);
                  c.SetTableName(kTables[kChanged[1]]);
                  c.OpenCursor();
                  std::vector<uint8_t> image = Image(c, {"PLAIN", "append", 1});
                  os::fault::TFaultPlan plan;
                  plan.Nth = 3;
                  plan.Kill = true;
                  os::fault::Arm(plan);
                  c.AppendRecord(image.data(), false);
                  return 0;
              }),
              -1);
    EXPECT_GT(UnaccountedBytes(Folder() + kTables[kChanged[1]] + ".DAT"), 0) << "the append was cut";
    EXPECT_EQ(ToldInAFreshProcess(), 0);
    EXPECT_TRUE(TableFilesSound(Folder(), kTables[kChanged[1]]));
}

}  // namespace
}  // namespace kelpar::testing
