// A commit that moves a record identifier from one record to another, as an
// import that keeps identifiers does, killed at each write of the data file
// (torn at the first or second page boundary it crosses). The two records
// hold equal fields in a table without a unique index, so the repair cannot
// tell a copy from a second record by its bytes: after every kill both
// committed records are there, nothing is reported lost (one kept under a
// new identifier is told as such, and is no loss), and the three files are
// sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

class MovedIdentifierKillTest : public EditingFixture {};

TEST_F(MovedIdentifierKillTest, BothRecordsOfEqualFieldsStayAfterEveryKill) {
    TTableDefinition d = StockDefinition(false);
    d.Indexes[0] = TIndexDesc{};
    d.AllowNoPrimaryIndex = true;
    for (int kill_at = 1;; ++kill_at) {
        SCOPED_TRACE("killed at data write " + std::to_string((kill_at + 1) / 2) + ", torn at boundary " +
                     std::to_string(1 + (kill_at + 1) % 2));
        const std::string table = "moved" + std::to_string(kill_at);
        MakeStock(table, false, &d);
        {
            // Y in slot 1 (identifier 1) and X in slot 200 (identifier 200),
            // pages apart, so that a kill can leave one written and not the other.
            TDataCursor& c = Open(table);
            std::vector<uint8_t> image = Image(c, {"S", "same", 1});
            c.AppendRecord(image.data(), false);
            for (int z = 2; z < 200; ++z) {
                image = Image(c, {"Z" + std::to_string(z), "other", 1});
                c.AppendRecord(image.data(), false);
            }
            image = Image(c, {"S", "same", 1});
            c.AppendRecord(image.data(), false);
            c.CloseCursor(false);
            cursors_.clear();
        }
        ChildProcess writer([&](Channel&) {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", dir_.path());
            TDataCursor k(*directory);
            k.SetTableName(table);
            k.OpenCursor();
            k.SelectIndex(kNoIndex);
            k.SuppressAutoInc(true);
            const auto move = [&k](int32_t from, int32_t to) {
                std::vector<uint8_t> image(k.RecordSize());
                k.SetToBegin();
                while (k.GetNextRecord(image.data()) == 0) {
                    if (Id(image.data()) != from) continue;
                    if (k.GetCurRecord(image.data(), true) != 0) return false;
                    TDataCursor::SetRecordId(to, image.data());
                    k.ModifyRecord(image.data(), true, false);
                    return true;
                }
                return false;
            };
            directory->StartTransaction();
            if (!move(200, 7000) || !move(1, 200)) return 3;
            os::fault::TFaultPlan plan;
            plan.Nth = (kill_at + 1) / 2;
            plan.Kill = true;
            plan.Tear = 1 + (kill_at + 1) % 2;
            plan.File = ".DAT";
            os::fault::Arm(plan);
            directory->Commit(true, true);
            os::fault::Disarm();
            return 0;
        });
        const int ended = writer.Wait();
        ASSERT_TRUE(ended == -1 || ended == 0) << ended;
        std::vector<std::string> lost;
        TDataCursor c(*directory_);
        c.SetTableName(table);
        c.SetDataLostHook([&lost](TDataCursor&, uint8_t cause, const std::string& context, bool&, bool&) {
            // The cut commit itself is told as well (cut_commit_told_test.cpp).
            if (cause != TDataCursor::kDataLostNewIdentifier && cause != TDataCursor::kDataLostCutCommit) {
                lost.push_back(std::to_string(cause) + " " + context);
            }
        });
        c.OpenCursor();
        EXPECT_TRUE(TableFilesSound(*c.Table()));
        EXPECT_TRUE(lost.empty()) << lost.front();
        int same = 0, rows = 0;
        std::vector<uint8_t> image(c.RecordSize());
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            ++rows;
            same += Row(c, image.data()).code == "S";
        }
        EXPECT_EQ(same, 2) << "a committed record went";
        EXPECT_EQ(rows, 200);
        c.CloseCursor(false);
        EXPECT_TRUE(TableFilesSound(Folder(), table));
        // The commit went through whole: every write was tried.
        if (ended == 0) break;
    }
}

}  // namespace
}  // namespace kelpar::testing
