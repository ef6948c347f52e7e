// A repair that is itself cut off is run again. A writer of a note change
// or an append is killed at each of its writes in turn; then a process that
// repairs what it left is killed at each of the repair's own writes and
// truncates in turn; then a fresh process opens the table: it must repair
// it, the whole three-file check must pass, and every record must be as it
// was or (the one the writer touched) as the writer made it. Every process
// is a forked one, killed through the fault seam.
//
// CI=true takes every writer's kill but the repairer's only at its first
// writes and truncates and a few spread over the rest; KELPAR_REPAIR_KILLS=all
// (or outside CI) takes every one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/file_bytes.h"

namespace kelpar::testing {
namespace {

using os::fault::Call;


bool EveryKill() {
    if (const char* all = std::getenv("KELPAR_REPAIR_KILLS")) return std::string(all) == "all";
    return !InCI();
}

// The calls a child made (writes and truncates, kill_at 0) or the exit code
// when killed; the pipe carries the counts as decimal text ending in ';'.
struct TCounts {
    int64_t writes = 0;
    int64_t truncates = 0;
};

class RepairCutOffTest : public EditingFixture {
protected:
    static constexpr int kRows = 24;

    std::string Path(const std::string& extension) const { return Folder() + "stock" + extension; }
    // The data file's size against the size its stored header accounts for.
    int64_t Unaccounted() const { return UnaccountedBytes(Path(".DAT")); }

    // The code, quantity and note length of each record a fresh cursor reads.
    using TRows = std::map<std::string, std::pair<int32_t, int32_t>>;
    TRows ReadRows() {
        TDataCursor& c = Open();
        TRows rows;
        std::vector<uint8_t> image(c.RecordSize());
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            int32_t size = 0;
            EXPECT_EQ(c.OpenBlob(kNotesField, image.data(), 1, false, true), 0);
            EXPECT_EQ(c.GetBlobSize(kNotesField, image.data(), false, size), 0);
            EXPECT_EQ(c.FreeBlob(kNotesField, image.data(), false, true), 0);
            const StockRow row = Row(c, image.data());
            rows[row.code] = {row.qty, size};
        }
        cursors_.clear();
        return rows;
    }

    static void SendCounts(Channel& channel) {
        for (const Call kind : {Call::Write, Call::Truncate}) {
            for (const char ch : std::to_string(os::fault::CallCount(kind))) channel.Send(ch);
            channel.Send(';');
        }
    }
    static TCounts ReceiveCounts(ChildProcess& child) {
        TCounts counts;
        for (int64_t* value : {&counts.writes, &counts.truncates}) {
            std::string text;
            for (char ch = child.Receive(); ch != ';' && ch != 0; ch = child.Receive()) text += ch;
            *value = std::atoll(text.c_str());
        }
        return counts;
    }

    // In a child: one change through a shared cursor, killed at its
    // kill_at-th write (0: not killed; the counts are sent).
    static int Writer(const std::string& folder, bool append, int64_t kill_at, Channel& channel) {
        FreshEngine();
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
        TDataCursor c(*directory);
        c.SetTableName("stock");
        c.OpenCursor();
        std::vector<uint8_t> image(c.RecordSize());
        if (append) {
            image = Image(c, {"NEW", "late", 999});
        } else {
            c.SetToBegin();
            for (int i = 0; i < 3; ++i) {
                if (c.GetNextRecord(image.data()) != 0) return 2;
            }
            c.LockRecord(0);
            Put(c, image, {Row(c, image.data()).code, "changed", 999});
        }
        // A note of other blocks than the old one: the old chain is freed
        // after the data header.
        const std::string note(1300, 'w');
        if (c.OpenBlob(kNotesField, image.data(), 2, false, true) != 0) return 3;
        if (c.TruncateBlob(kNotesField, image.data(), 0, false) != 0) return 3;
        if (c.PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()), 1300, false) !=
            0) {
            return 3;
        }
        os::fault::Arm({Call::Write, kill_at > 0 ? kill_at : int64_t{1} << 40, 0, false, false, kill_at > 0});
        if (append) {
            c.AppendRecord(image.data(), true);
        } else {
            c.ModifyRecord(image.data(), true, true);
        }
        os::fault::Disarm();
        SendCounts(channel);
        c.CloseCursor(false);
        return 0;
    }

    // In a child: the opening that repairs, killed at its kill_at-th call of
    // the kind (0: not killed; the counts are sent).
    static int Repairer(const std::string& folder, Call kind, int64_t kill_at, Channel& channel) {
        FreshEngine();
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
        TDataCursor c(*directory);
        c.SetTableName("stock");
        os::fault::Arm({kind, kill_at > 0 ? kill_at : int64_t{1} << 40, 0, false, false, kill_at > 0});
        c.OpenCursor();
        os::fault::Disarm();
        SendCounts(channel);
        c.CloseCursor(false);
        return 0;
    }
};

TEST_F(RepairCutOffTest, ARepairKilledAtAnyOfItsWritesIsRunAgain) {
    MakeStock("stock", true);
    FillWithNotes(kRows, true);
    const TRows before = ReadRows();
    const std::string folder = dir_.path();
    const std::vector<std::string> extensions = {".DAT", ".IDX", ".BLB"};
    std::map<std::string, std::string> original;
    for (const std::string& e : extensions) original[e] = ReadFile(Path(e));
    const auto put_back = [&](const std::map<std::string, std::string>& files) {
        for (const auto& [e, bytes] : files) WriteFile(Path(e), bytes);
    };
    const bool every = EveryKill();
    int cases = 0, repairs_seen = 0;
    for (const bool append : {false, true}) {
        put_back(original);
        TCounts writer_calls;
        {
            ChildProcess writer([&](Channel& channel) { return Writer(folder, append, 0, channel); });
            writer_calls = ReceiveCounts(writer);
            ASSERT_EQ(writer.Wait(), 0);
        }
        ASSERT_GT(writer_calls.writes, 2);
        TRows after = before;
        if (append) {
            after["NEW"] = {999, 1300};
        } else {
            auto third = std::next(after.begin(), 2);
            third->second = {999, 1300};
        }
        for (int64_t w = 1; w <= writer_calls.writes; ++w) {
            put_back(original);
            {
                ChildProcess writer([&](Channel& channel) { return Writer(folder, append, w, channel); });
                ASSERT_EQ(writer.Wait(), -1) << "the writer was not killed at its write " << w;
            }
            std::map<std::string, std::string> cut;
            for (const std::string& e : extensions) cut[e] = ReadFile(Path(e));
            TCounts repair_calls;
            {
                ChildProcess repairer(
                    [&](Channel& channel) { return Repairer(folder, Call::Write, 0, channel); });
                repair_calls = ReceiveCounts(repairer);
                ASSERT_EQ(repairer.Wait(), 0);
            }
            if (repair_calls.writes > 0) ++repairs_seen;
            for (const Call kind : {Call::Write, Call::Truncate}) {
                const int64_t calls = kind == Call::Write ? repair_calls.writes : repair_calls.truncates;
                for (int64_t r = 1; r <= calls; ++r) {
                    if (!every && r > 3 && r != calls && r % 7 != 0) continue;
                    SCOPED_TRACE(std::string(append ? "append" : "note modify") + ", writer killed at write " +
                                 std::to_string(w) + ", repairer at " + (kind == Call::Write ? "write " : "truncate ") +
                                 std::to_string(r) + " of " + std::to_string(calls));
                    ++cases;
                    put_back(cut);
                    {
                        ChildProcess repairer(
                            [&](Channel& channel) { return Repairer(folder, kind, r, channel); });
                        ASSERT_EQ(repairer.Wait(), -1) << "the repairer was not killed";
                    }
                    // The next opener, a process of its own.
                    {
                        ChildProcess opener([&](Channel& channel) { return Repairer(folder, kind, 0, channel); });
                        ReceiveCounts(opener);
                        ASSERT_EQ(opener.Wait(), 0) << "the table no longer opens";
                    }
                    EXPECT_EQ(Unaccounted(), 0) << "the next opener left the tail";
                    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
                    const TRows rows = ReadRows();
                    EXPECT_TRUE(rows == before || rows == after) << "records neither as before nor as after";
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
    std::printf("[ repair cut off ] %d cases, %d cut writes repaired\n", cases, repairs_seen);
    EXPECT_GT(repairs_seen, 4);
}

}  // namespace
}  // namespace kelpar::testing
