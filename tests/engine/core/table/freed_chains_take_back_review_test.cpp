// A failed commit that frees note chains by a delete and a note change, and
// appends a row with a note into blocks from the free list, taken back or cut
// off at each of its writes (a failing note, data or index file, whole or
// half writes, a size limit, a failing fsync, a kill at a write or an fsync):
// in a fresh process every row stands with its old note or its new one whole,
// the deleted rows are gone or whole, the appended row absent or whole, a
// commit that said it went through stands whole and one that said nothing
// stands left nothing, and the three files are sound.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "note_versions.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/failing_disk.h"
#include "support/table_check.h"

namespace kelpar::testing {
namespace {

class FreedChainsTakeBackTest : public NoteVersionFixture {
protected:
    static constexpr size_t kNoteSize = 300;
    static void SetNote(TDataCursor& c, const std::string& code, int v) { SetNoteVersion(c, code, v, kNoteSize); }
    static std::map<std::string, std::pair<int, int>> Versions(TDataCursor& c) { return NoteVersions(c, kNoteSize); }
    static void Delete(TDataCursor& c, const std::string& code) {
        ASSERT_TRUE(GoTo(c, code)) << code;
        std::vector<uint8_t> row(c.RecordSize());
        ASSERT_EQ(c.GetCurRecord(row.data(), false), 0);
        c.DeleteRecord(row.data(), false);
    }
};

TEST_F(FreedChainsTakeBackTest, DeletesChangesAndAppendsWithNotesComeBackWhole) {
    std::vector<std::string> codes;
    for (int i = 10; i < 30; ++i) codes.push_back("R0" + std::to_string(i));
    for (const bool exclusive : {false, true})
    for (const bool half : {false, true})
    for (const char* file : {".BLB", ".DAT", ".IDX", "size limit", "killed", "fsync", "killed at fsync"}) {
        const bool limit = file[0] == 's', kill = file[0] == 'k';
        const bool sync = std::string(file).ends_with("fsync");
        if ((limit || sync) && half) continue;
        for (int64_t n = limit ? 8 : 1; n <= (limit ? 24 : InCI() ? 8 : 16); n += limit && InCI() ? 4 : limit ? 2 : 1) {
            SCOPED_TRACE(std::string(exclusive ? "exclusive, " : "") + (half ? "half write, " : "") + file +
                         " from write/KiB " + std::to_string(n));
            if (directory_->TableExists("stock", false)) {
                ASSERT_EQ(directory_->DeleteTable("stock", false), 0);
            }
            ASSERT_NO_FATAL_FAILURE(MakeStock("stock", true));
            {
                TDataCursor& c = Open("stock", exclusive);
                for (const std::string& code : codes) {
                    ASSERT_NO_FATAL_FAILURE(AppendWithNote(c, {code, "v0", 0}, VersionNote(code, 0, kNoteSize)));
                }
                // R020's and R025's blocks go to the free list.
                directory_->StartTransaction();
                ASSERT_NO_FATAL_FAILURE(Delete(c, "R020"));
                ASSERT_NO_FATAL_FAILURE(SetNote(c, "R025", 1));
                directory_->Commit(true, true);
                cursors_.clear();
            }
            const int run = RunInChild([&] {
                TDataCursor& c = Open("stock", exclusive);
                directory_->StartTransaction();
                Delete(c, "R011");
                SetNote(c, "R012", 2);
                AppendWithNote(c, {"R050", "v3", 3}, VersionNote("R050", 3, kNoteSize));
                Delete(c, "R026");
                const Fault fault = limit  ? Fault{{}, n * 1024 - 256}
                                    : sync ? Fault{{.Kind = os::fault::Call::Sync, .Nth = n, .Error = EIO,
                                                    .Sticky = !kill, .Kill = kill}}
                                    : kill ? Fault{{.Kind = os::fault::Call::Write, .Nth = n, .Kill = true,
                                                    .Tear = half ? 1 : 0}}
                                           : Fault{{.Kind = os::fault::Call::Write, .Nth = n, .Error = EIO,
                                                    .ShortWrite = half, .Sticky = true, .File = file}};
                bool fired = false;
                const std::string said = CommitUnder(fault, fired);
                std::printf("%s%s%s %lld: %s\n", exclusive ? "exclusive " : "", half ? "half " : "", file,
                            static_cast<long long>(n), said.c_str());
                std::fflush(stdout);
                // What the commit said: 'c' committed, 'n' nothing stands, 'p' part or maybe.
                return said == "committed" ? (fired ? 10 : 11)
                       : said.find("saved") != std::string::npos ? 12
                                                                  : (fired ? 13 : 14);
            });
            ASSERT_TRUE(run >= 10 || kill) << "the child failed: " << run;
            const int fresh = RunInChild([&] {
                FreshEngine();
                session_ = GetCurrentSession();
                directory_ = OpenDirectory();
                auto r = std::make_unique<TDataCursor>(*directory_);
                r->SetTableName("stock");
                int lost = 0;
                r->SetDataLostHook([&](TDataCursor&, uint8_t, const std::string&, bool&, bool&) { ++lost; });
                r->OpenCursor();
                std::string bad;
                const auto found = Versions(*r);
                int news = 0, olds = 0;
                for (const auto& [code, v] : found) {
                    const int old = code == "R025" ? 1 : 0;
                    if (code == "R020") bad += "R020 back; ";
                    else if (code == "R050") (v.second == 3 ? ++news : (bad += "R050 note v" + std::to_string(v.second) + "; ", 0));
                    else if (code == "R012" && v.second == 2) ++news;
                    else if (v.second != old) bad += code + " fields v" + std::to_string(v.first) + " note v" + std::to_string(v.second) + "; ";
                    else if (code == "R012") ++olds;
                }
                if (!found.contains("R011")) ++news; else ++olds;
                if (!found.contains("R026")) ++news; else ++olds;
                if (found.contains("R050")) {} else ++olds;
                std::fprintf(stderr, "fresh: %d new, %d old, hook %d%s%s\n", news, olds, lost, bad.empty() ? "" : ": ",
                             bad.c_str());
                r->CloseCursor(true);
                if (!bad.empty()) return 1;
                // A commit that said it went through stands whole; one that
                // said nothing stands left nothing.
                if (run == 10 && news != 4) return 2;
                if ((run == 13 || run == 14) && olds != 4) return 3;
                return 0;
            });
            EXPECT_EQ(fresh, 0) << "commit said " << run;
            EXPECT_TRUE(FolderTablesSound(Folder()));
            if (run == 11 && !limit) break;  // the commit wrote no more to this file
        }
    }
}

}  // namespace
}  // namespace kelpar::testing
