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

#include "../cursor/editing/editing_fixture.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/failing_disk.h"
#include "support/table_check.h"

namespace kelpar::testing {
namespace {

std::string NoteOf(const std::string& code, int v) {
    std::string note;
    const std::string unit = code + ":" + std::to_string(v) + ";";
    while (note.size() < 300) note += unit;
    note.resize(300);
    return note;
}

class FreedChainsTakeBackTest : public EditingFixture {
protected:
    static void SetNote(TDataCursor& c, const std::string& code, int v) {
        ASSERT_TRUE(GoTo(c, code)) << code;
        std::vector<uint8_t> row(c.RecordSize());
        ASSERT_EQ(c.GetCurRecord(row.data(), false), 0);
        ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
        Put(c, row, {code, "v" + std::to_string(v), v});
        ASSERT_EQ(c.OpenBlob(kNotesField, row.data(), 2, false, true), 0);
        ASSERT_EQ(c.TruncateBlob(kNotesField, row.data(), 0, false), 0);
        const std::string note = NoteOf(code, v);
        ASSERT_EQ(c.PutBlob(kNotesField, row.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                            static_cast<int32_t>(note.size()), false),
                  0);
        c.ModifyRecord(row.data(), true, false);
    }
    static void Delete(TDataCursor& c, const std::string& code) {
        ASSERT_TRUE(GoTo(c, code)) << code;
        std::vector<uint8_t> row(c.RecordSize());
        ASSERT_EQ(c.GetCurRecord(row.data(), false), 0);
        c.DeleteRecord(row.data(), false);
    }
    // {the fields' version, the note's: -1 none, -2 not whole}.
    static std::map<std::string, std::pair<int, int>> Versions(TDataCursor& c) {
        std::map<std::string, std::pair<int, int>> out;
        std::vector<uint8_t> image(c.RecordSize());
        c.SelectIndex(0);
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            const StockRow row = Row(c, image.data());
            std::string note;
            int32_t size = 0;
            if (c.OpenBlob(kNotesField, image.data(), 1, false, true) == 0 &&
                c.GetBlobSize(kNotesField, image.data(), false, size) == 0 && size > 0) {
                note.assign(static_cast<size_t>(size), '\0');
                int32_t read = 0;
                c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()), size, read, false);
                note.resize(static_cast<size_t>(std::max(read, 0)));
            }
            c.FreeBlob(kNotesField, image.data(), false, false);
            out[row.code] = {row.qty, note.empty() ? -1 : note == NoteOf(row.code, row.qty) ? row.qty : -2};
        }
        return out;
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
                    ASSERT_NO_FATAL_FAILURE(AppendWithNote(c, {code, "v0", 0}, NoteOf(code, 0)));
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
                AppendWithNote(c, {"R050", "v3", 3}, NoteOf("R050", 3));
                Delete(c, "R026");
                std::string said = "committed";
                const Fault fault = limit  ? Fault{{}, n * 1024 - 256}
                                    : sync ? Fault{{.Kind = os::fault::Call::Sync, .Nth = n, .Error = EIO,
                                                    .Sticky = !kill, .Kill = kill}}
                                    : kill ? Fault{{.Kind = os::fault::Call::Write, .Nth = n, .Kill = true,
                                                    .Tear = half ? 1 : 0}}
                                           : Fault{{.Kind = os::fault::Call::Write, .Nth = n, .Error = EIO,
                                                    .ShortWrite = half, .Sticky = true, .File = file}};
                Apply(fault);
                try {
                    directory_->Commit(true, true);
                } catch (const EKELPAREngineError& e) {
                    said = e.ErrorText.empty() ? "failed, no text" : e.ErrorText;
                }
                const bool fired = FaultReached(fault, said != "committed");
                Lift(fault);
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
