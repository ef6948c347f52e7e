// A failed flush taken back when the putting back itself fails part way: the
// notes' blocks of the new chains come from a free list whose blocks lie on
// both sides of the blocks of the chains they replace, so that the old
// chains' blocks are read and kept before the data header is written (as the
// bytes between two new blocks) and only freed after it. Each write to one of
// the three files fails from the n-th on (the putting back meets the same
// failing file): every row keeps its old note or its new one whole, in a
// fresh process, and the three files are sound.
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

class TakeBackOrderTest : public NoteVersionFixture {
protected:
    static constexpr size_t kNoteSize = 120;
    static void SetNote(TDataCursor& c, const std::string& code, int v) { SetNoteVersion(c, code, v, kNoteSize); }
    static std::map<std::string, std::pair<int, int>> Versions(TDataCursor& c) { return NoteVersions(c, kNoteSize); }
    // R010..R039 with notes; a commit frees the blocks of two rows' notes;
    // in a child, a transaction gives R011..R013 new notes and its commit
    // meets the failing file; then a fresh process reads every row.
    void CutShort(bool beside);
};

void TakeBackOrderTest::CutShort(bool beside) {
    std::vector<std::string> codes;
    for (int i = 0; i < 30; ++i) codes.push_back("R0" + std::to_string(10 + i).substr(0, 2));
    // The blocks freed first lie on both sides of R011..R013's (read with
    // them as one), or far from them.
    const std::pair<std::string, std::string> freed = beside ? std::pair{"R010", "R014"} : std::pair{"R030", "R034"};
    for (const bool exclusive : {false, true})
    for (const bool half : {false, true})
    for (const char* file : {".BLB", ".DAT", ".IDX", "size limit", "killed"}) {
        // A size limit of n KiB less 256 bytes, for the commit alone; a kill
        // at the commit's n-th write (torn at a page boundary for half).
        const bool limit = file[0] == 's', kill = file[0] == 'k';
        if (limit && half) continue;
        for (int64_t n = limit ? 4 : 1; n <= (limit ? 22 : InCI() ? 8 : 14); n += limit && InCI() ? 3 : 1) {
            SCOPED_TRACE(std::string(beside ? "freed beside, " : "freed far, ") + (exclusive ? "exclusive, " : "") +
                         (half ? "half write, " : "") + file + " from write/KiB " + std::to_string(n));
            if (directory_->TableExists("stock", false)) {
                ASSERT_EQ(directory_->DeleteTable("stock", false), 0);
            }
            ASSERT_NO_FATAL_FAILURE(MakeStock("stock", true));
            {
                TDataCursor& c = Open("stock", exclusive);
                for (const std::string& code : codes) {
                    ASSERT_NO_FATAL_FAILURE(AppendWithNote(c, {code, "v0", 0}, VersionNote(code, 0, kNoteSize)));
                }
                // Two rows' old blocks go to the free list.
                directory_->StartTransaction();
                ASSERT_NO_FATAL_FAILURE(SetNote(c, freed.first, 1));
                ASSERT_NO_FATAL_FAILURE(SetNote(c, freed.second, 1));
                directory_->Commit(true, true);
                cursors_.clear();
            }
            const int run = RunInChild([&] {
                TDataCursor& c = Open("stock", exclusive);
                directory_->StartTransaction();
                for (const char* code : {"R011", "R012", "R013"}) SetNote(c, code, 2);
                const Fault fault = limit  ? Fault{{}, n * 1024 - 256}
                                    : kill ? Fault{{.Kind = os::fault::Call::Write, .Nth = n, .Kill = true,
                                                    .Tear = half ? 1 : 0}}
                                           : Fault{{.Kind = os::fault::Call::Write, .Nth = n, .Error = EIO,
                                                    .ShortWrite = half, .Sticky = true, .File = file}};
                bool fired = false;
                const std::string said = CommitUnder(fault, fired);
                std::printf("%s%s%s %lld: %s\n", exclusive ? "exclusive " : "", half ? "half " : "", file,
                            static_cast<long long>(n), said.c_str());
                std::fflush(stdout);
                return fired ? 0 : 2;
            });
            ASSERT_NE(run, 1);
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
                if (found.size() != codes.size()) bad += std::to_string(found.size()) + " rows; ";
                for (const auto& [code, v] : found) {
                    const bool changed = code == "R011" || code == "R012" || code == "R013";
                    const int old = code == freed.first || code == freed.second ? 1 : 0;
                    if (v.second != old && !(changed && v.second == 2)) {
                        bad += code + " fields v" + std::to_string(v.first) + " note v" + std::to_string(v.second) + "; ";
                    }
                }
                r->CloseCursor(true);
                if (bad.empty()) return 0;
                std::fprintf(stderr, "fresh (the data-lost hook told %d times): %s\n", lost, bad.c_str());
                return 1;
            });
            EXPECT_EQ(fresh, 0);
            EXPECT_TRUE(FolderTablesSound(Folder()));
            if (run == 2 && !limit) break;  // the commit wrote no more to this file
        }
    }
}

// The blocks of the replaced chains kept with the new ones around them.
// Fails today: with the note file failing from its 6th write of the commit
// (its header after the freed blocks; the 5th as a half write), the commit
// says "Part of the change may have been saved ..." and a fresh process reads
// R011..R013 with their old fields and no note at all (the data-lost hook told
// of each): their old notes, committed before, are gone. The old chains'
// blocks lie between the new chains' blocks taken from the free list, so the
// flush's one read before the data header (TBlobFile::BeforeWriteRuns ->
// TWriteUndo::KeepAhead, ranges within kMergeGap read as one) kept them then,
// not after MarkLaterWrites; TWriteUndo::Restore puts them back with the rest
// of the note file, after the data file, so once the data file's records go
// back to the old chains and the note file's putting back fails, those
// chains' blocks keep the free-list bytes the failed flush wrote into them.
TEST_F(TakeBackOrderTest, FreedBlocksBesideTheNewOnesComeBackWithTheRecords) { CutShort(true); }

TEST_F(TakeBackOrderTest, FreedBlocksFarFromTheNewOnesComeBackWithTheRecords) { CutShort(false); }

}  // namespace
}  // namespace kelpar::testing
