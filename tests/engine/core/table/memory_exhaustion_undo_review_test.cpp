// A change of a row and its note inside a transaction, run out of memory at
// each point its allocations can fail, and then committed or rolled back by
// the caller once memory is back: after "nothing of it stands" the row and
// its old note read as before whatever the caller then does, in the process
// itself and (on disk) in a fresh one, and the three files stay sound.
// The address space is bounded in a forked child; the sanitizers reserve
// more than any bound, so their builds leave this out.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/memory_squeeze.h"
#include "support/table_check.h"
#include "threads_out_of_memory.h"

namespace kelpar::testing {
namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

constexpr int kRows = 12;

std::string OldNote() { return std::string(450, 'a'); }

// What the caller does with its transaction once memory is back.
enum class After { Nothing, Commit, Rollback };

std::string Old() { return "A005|n|" + OldNote(); }
// The row after the change: its note replaced by 6000 bytes, or cut to 100.
std::string Changed(bool key_change, bool truncate = false) {
    return std::string(key_change ? "B005" : "A005") + "|mod|" + (truncate ? OldNote().substr(0, 100) : std::string(6000, 'z'));
}

class MemoryUndoReviewTest : public EditingFixture {
protected:
    void RunChange(bool key_change, const std::vector<After>& afters);
    bool in_memory_ = false;
    bool shared_ = false;
    // The change cuts the note to 100 bytes instead of replacing it.
    bool truncate_ = false;

    TDataCursor& OpenShelf() {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName("shelf");
        c->SetInMemory(in_memory_);
        c->SetExclusive(!shared_);
        c->OpenCursor();
        cursors_.push_back(std::move(c));
        return *cursors_.back();
    }
    void MakeShelf() {
        if (directory_->TableExists("shelf", in_memory_)) {
            ASSERT_EQ(directory_->DeleteTable("shelf", in_memory_), 0);
        }
        ASSERT_EQ(directory_->CreateTable("shelf", in_memory_, false, StockDefinition(true)), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable("shelf", in_memory_), true), 0);
        TDataCursor& w = OpenShelf();
        for (int i = 0; i < kRows; ++i) {
            const std::string note = i == 5 ? OldNote() : std::string(300, static_cast<char>('b' + i));
            ASSERT_NO_FATAL_FAILURE(AppendWithNote(w, {CodeOfRow(i), "n", i}, note));
        }
        w.CloseCursor(false);
        cursors_.clear();
    }
    // Row A005 (or B005) as "code|name|note", every row read through every index (count
    // each), "" and a message on stderr where a read fails.
    std::string ReadFive(int* rows_everywhere) {
        TDataCursor& c = OpenShelf();
        std::vector<uint8_t> image(c.RecordSize());
        std::string five = "missing";
        int least = 1 << 30;
        for (int index = 0; index < c.GetIndexCount(); ++index) {
            c.SelectIndex(index);
            c.SetToBegin();
            int rows = 0;
            while (c.GetNextRecord(image.data()) == 0) {
                ++rows;
                const std::string code = Row(c, image.data()).code;
                if (index != 0 || (code != "A005" && code != "B005")) continue;
                int32_t size = 0;
                std::string note;
                if (c.OpenBlob(kNotesField, image.data(), 1, false, true) == 0 &&
                    c.GetBlobSize(kNotesField, image.data(), false, size) == 0 && size > 0) {
                    note.assign(static_cast<size_t>(size), '\0');
                    int32_t read = 0;
                    c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()), size, read,
                              false);
                    note.resize(static_cast<size_t>(read));
                    c.FreeBlob(kNotesField, image.data(), false, false);
                }
                five = code + "|" + Row(c, image.data()).name + "|" + note;
            }
            least = std::min(least, rows);
        }
        c.SelectIndex(0);
        if (rows_everywhere != nullptr) *rows_everywhere = least;
        cursors_.clear();
        return five;
    }
};

// A005 changed (its Name, with key_change its Code to B005 as well) with a
// 6000-byte note, out of memory at growing headrooms, in a transaction when
// after says how it ends. After a success (and a commit) the change stands;
// after 11016 "nothing of it stands" A005 reads with its old code, name and
// note, whatever the caller then does with the transaction, through every
// index, in the process and in a fresh one, the three files sound. The new
// note goes to fresh blocks, in a transaction too: no failure ever says the
// old note was partly overwritten (were one to, every commit would have to
// be refused, changing nothing, until the rollback, which restores it).
void MemoryUndoReviewTest::RunChange(bool key_change, const std::vector<After>& afters) {
    std::vector<long> headrooms = {0, 256, 1024};
    for (long h = 4096; h <= (InCI() ? (256L << 10) : (1L << 20)); h += InCI() ? 32768 : 4096) headrooms.push_back(h);
    for (const bool in_memory : {false, true}) {
        in_memory_ = in_memory;
        for (const After after : afters) {
            int failures = 0;
            int overwrites = 0;
            for (const long headroom : headrooms) {
                const std::string where = std::string(in_memory ? "in memory" : "on disk") +
                                          (after == After::Commit ? ", committed" : after == After::Rollback ? ", rolled back" : "") +
                                          (key_change ? ", key changed" : "") + (truncate_ ? ", note cut" : "") + ", headroom " +
                                          std::to_string(headroom);
                SCOPED_TRACE(where);
                MakeShelf();
                // 0: the change went through and stands; 1: 11016 "nothing
                // of it stands" and the old row stands.
                const int result = RunInChild([&] {
                    const std::string big(6000, 'z');
                    TDataCursor& c = OpenShelf();
                    if (after != After::Nothing) directory_->StartTransaction();
                    if (!GoTo(c, "A005")) return 30;
                    std::vector<uint8_t> row(c.RecordSize());
                    if (c.GetCurRecord(row.data(), true) != 0) return 31;
                    Put(c, row, {key_change ? "B005" : "A005", "mod", 5});
                    if (c.OpenBlob(kNotesField, row.data(), 2, false, true) != 0 ||
                        (truncate_ ? c.TruncateBlob(kNotesField, row.data(), 100, false)
                                   : c.PutBlob(kNotesField, row.data(), 0, reinterpret_cast<const uint8_t*>(big.data()),
                                               static_cast<int32_t>(big.size()), false)) != 0) {
                        return 32;
                    }
                    uint16_t code = 0;
                    std::string text;
                    {
                        MemorySqueeze squeeze(headroom);
                        if (!squeeze.Active()) return 21;
                        try {
                            c.ModifyRecord(row.data(), true, false);
                        } catch (const EKELPAREngineError& e) {
                            code = e.ErrorCode;
                            text = e.ErrorText;
                        } catch (const std::exception& e) {
                            squeeze.Release();
                            std::fprintf(stderr, "%s: not an engine error: %s\n", where.c_str(), e.what());
                            return 22;
                        }
                    }
                    // In a transaction the note is written over the old one in
                    // place: a failure after that began says so.
                    const bool overwritten = code == KELPAR_OSENOMEM && text == kOutOfMemoryNoteOverwritten;
                    if (code != 0 && (code != KELPAR_OSENOMEM || text != kOutOfMemoryNothingStands) &&
                        (!overwritten || after == After::Nothing)) {
                        std::fprintf(stderr, "%s: %u %s\n", where.c_str(), code, text.c_str());
                        return 23;
                    }
                    uint16_t ended = 0;
                    std::string ended_text;
                    try {
                        c.CloseCursor(false);
                        cursors_.clear();
                        if (after == After::Commit && overwritten) {
                            // Refused, changing nothing, until the rollback;
                            // a new transaction then commits again.
                            for (const bool final : {false, true}) {
                                try {
                                    directory_->Commit(final, false);
                                    std::fprintf(stderr, "%s: a commit after \"%s\" went through\n", where.c_str(),
                                                 text.c_str());
                                    return 26;
                                } catch (const EKELPAREngineError& e) {
                                    if (e.ErrorCode != KELPAR_WRITEERR || e.ErrorText != kCommitAfterNoteOverwritten) {
                                        std::fprintf(stderr, "%s: the commit was refused with %u \"%s\"\n",
                                                     where.c_str(), e.ErrorCode, e.ErrorText.c_str());
                                        return 27;
                                    }
                                }
                            }
                            if (!directory_->InTransaction()) return 28;
                            directory_->Rollback();
                            directory_->StartTransaction();
                            directory_->Commit(true, false);
                        } else if (after == After::Commit) {
                            directory_->Commit(true, false);
                        } else if (after == After::Rollback) {
                            directory_->Rollback();
                        }
                    } catch (const EKELPAREngineError& e) {
                        ended = e.ErrorCode;
                        ended_text = e.ErrorText;
                    } catch (const std::exception& e) {
                        ended = 1;
                        ended_text = std::string("not an engine error: ") + e.what();
                    }
                    int rows = 0;
                    std::string five;
                    try {
                        five = ReadFive(&rows);
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "%s: the change ended %u \"%s\", then %u \"%s\"; reading: %s\n",
                                     where.c_str(), code, text.c_str(), ended, ended_text.c_str(), e.what());
                        return 25;
                    }
                    const std::string expected = code == 0 && after != After::Rollback ? Changed(key_change, truncate_) : Old();
                    if (five != expected || rows != kRows) {
                        std::fprintf(stderr, "%s: the change ended %u \"%s\", then %u \"%s\"; A005 reads '%s' (%zu), %d rows\n",
                                     where.c_str(), code, text.c_str(), ended, ended_text.c_str(),
                                     five.substr(0, five.rfind('|') + 3).c_str(), five.size(), rows);
                        return 24;
                    }
                    return code == 0 ? 0 : overwritten ? 2 : 1;
                });
                EXPECT_TRUE(result >= 0 && result <= 2) << "the child ended with " << result;
                if (!in_memory) {
                    EXPECT_TRUE(TableFilesSound(CheckFolderTables(Folder())));
                    // A fresh process finds what the child found.
                    const int fresh = RunInChild([&] {
                        FreshEngine();
                        session_ = GetCurrentSession();
                        directory_ = OpenDirectory();
                        int rows = 0;
                        std::string five;
                        try {
                            five = ReadFive(&rows);
                        } catch (const std::exception& e) {
                            std::fprintf(stderr, "fresh process reading: %s\n", e.what());
                            return 2;
                        }
                        const bool changed = result == 0 && after != After::Rollback;
                        return five == (changed ? Changed(key_change, truncate_) : Old()) && rows == kRows
                                   ? 0
                                   : 1;
                    });
                    EXPECT_EQ(fresh, 0) << "a fresh process reads A005 other than the call said";
                }
                failures += result == 1 || result == 2 ? 1 : 0;
                overwrites += result == 2 ? 1 : 0;
                if (result == 0 || result < 0 || result > 2) break;
            }
            // Memory ran out under the change at the lower headrooms.
            EXPECT_GT(failures, 0);
            // The new note goes to fresh blocks, in a transaction too: the
            // old one is never written over.
            EXPECT_EQ(overwrites, 0);
        }
    }
}

// Inside a transaction, then committed or rolled back.
TEST_F(MemoryUndoReviewTest, ARowChangedWithItsNoteInATransactionOutOfMemoryThenCommittedKeepsItsOldNote) {
    RunChange(false, {After::Commit, After::Rollback});
}

// Outside a transaction, the row's key changed with its name and note
// (replaced, then cut short).
TEST_F(MemoryUndoReviewTest, ARowsKeyChangedWithItsNoteOutOfMemoryKeepsTheOldRowInEveryIndex) {
    RunChange(true, {After::Nothing});
    truncate_ = true;
    RunChange(true, {After::Nothing});
}

// Inside a transaction, the note cut short, then committed or rolled back.
TEST_F(MemoryUndoReviewTest, ARowWithItsNoteCutShortInATransactionOutOfMemoryThenCommittedKeepsItsOldNote) {
    truncate_ = true;
    RunChange(false, {After::Commit, After::Rollback});
}

// More threads than the undo has pools for (20), each with a session and an
// exclusive table of its own, appending rows (a note with every other) while
// memory runs out under all of them: each append ends in success or 11016;
// memory back, a failure that says nothing of it stands left nothing, each
// table holds exactly its acknowledged rows through every index, and its
// three files are sound with nothing on no chain or free list.
TEST_F(MemoryUndoReviewTest, MoreThreadsThanUndoPoolsAppendingOutOfMemoryEachSayWhatStands) {
    const int rounds = InCI() ? 2 : 10;
    for (int round = 0; round < rounds; ++round) {
        for (const bool in_memory : {false, true}) {
            for (const long headroom : {0L, 64L << 10, 1L << 20}) {
                SCOPED_TRACE(std::string(in_memory ? "in memory" : "on disk") + ", headroom " +
                             std::to_string(headroom) + ", round " + std::to_string(round));
                const std::string folder = Folder();
                EXPECT_EQ(RunInChild([&] {
                              return AppendOnThreadsOutOfMemory(folder, in_memory, headroom, 20, 4000, "mt", false, Image);
                          }),
                          0);
            }
        }
    }
}

// A shared table on disk written by a second process (appending rows, each
// flushed at once) while this one changes, appends or deletes a row with a
// note out of memory: the failure says what stands, and a fresh process then
// finds the other process's acknowledged rows and this call's work exactly as
// said, the three files sound with nothing on no chain or free list.
TEST_F(MemoryUndoReviewTest, AWriteOutOfMemoryBesideAnotherProcessWritingTheSharedTableSaysWhatStands) {
    struct Call {
        const char* name;
        std::function<void(TDataCursor&, std::vector<uint8_t>&)> call;
        int rows_after_success;     // rows of the table beside the other process's
        const char* five_after_success;
    };
    const std::string big(6000, 'z');
    const std::vector<Call> calls = {
        {"change", [&](TDataCursor& c, std::vector<uint8_t>& row) {
             Put(c, row, {"A005", "mod", 5});
             CheckEngineResult(c.OpenBlob(kNotesField, row.data(), 2, false, true));
             CheckEngineResult(c.PutBlob(kNotesField, row.data(), 0, reinterpret_cast<const uint8_t*>(big.data()),
                                         static_cast<int32_t>(big.size()), false));
             c.ModifyRecord(row.data(), true, false);
         }, kRows, "A005|mod|"},
        {"append", [&](TDataCursor& c, std::vector<uint8_t>&) {
             std::vector<uint8_t> fresh = Image(c, {"NEW", "n", -1});
             CheckEngineResult(c.OpenBlob(kNotesField, fresh.data(), 2, false, true));
             CheckEngineResult(c.PutBlob(kNotesField, fresh.data(), 0, reinterpret_cast<const uint8_t*>(big.data()),
                                         static_cast<int32_t>(big.size()), false));
             c.AppendRecord(fresh.data(), false);
         }, kRows + 1, "A005|n|"},
        {"delete", [&](TDataCursor& c, std::vector<uint8_t>& row) { c.DeleteRecord(row.data(), false); }, kRows - 1,
         "missing"},
    };
    std::vector<long> headrooms = {0, 256, 1024};
    for (long h = 4096; h <= (InCI() ? (64L << 10) : (256L << 10)); h += InCI() ? 16384 : 4096) headrooms.push_back(h);
    shared_ = true;
    for (const Call& call : calls) {
        int failures = 0;
        for (const long headroom : headrooms) {
            const std::string where = std::string(call.name) + ", headroom " + std::to_string(headroom);
            SCOPED_TRACE(where);
            MakeShelf();
            constexpr int kOther = 30;
            ChildProcess other([&](Channel& channel) {
                FreshEngine();
                session_ = GetCurrentSession();
                directory_ = OpenDirectory();
                TDataCursor& w = OpenShelf();
                channel.Receive();
                int acked = 0;
                for (int i = 0; i < kOther; ++i) {
                    try {
                        w.AppendRecord(Image(w, {"O" + std::to_string(100 + i), "o", i}).data(), false);
                        ++acked;
                    } catch (const EKELPAREngineError& e) {
                        std::fprintf(stderr, "the other process's append: %u %s\n", e.ErrorCode, e.ErrorText.c_str());
                    }
                }
                w.CloseCursor(false);
                cursors_.clear();
                return acked;
            });
            const int result = RunInChild([&] {
                TDataCursor& c = OpenShelf();
                if (!GoTo(c, "A005")) return 30;
                std::vector<uint8_t> row(c.RecordSize());
                if (c.GetCurRecord(row.data(), false) != 0 || c.GetCurRecord(row.data(), true) != 0) return 31;
                uint16_t code = 0;
                std::string text;
                {
                    MemorySqueeze squeeze(headroom);
                    if (!squeeze.Active()) return 21;
                    other.Send('g');
                    try {
                        call.call(c, row);
                    } catch (const EKELPAREngineError& e) {
                        code = e.ErrorCode;
                        text = e.ErrorText;
                    } catch (const std::exception& e) {
                        squeeze.Release();
                        std::fprintf(stderr, "%s: not an engine error: %s\n", where.c_str(), e.what());
                        return 22;
                    }
                }
                if (code != 0 && code != KELPAR_OSENOMEM) {
                    std::fprintf(stderr, "%s: %u %s\n", where.c_str(), code, text.c_str());
                    return 23;
                }
                try {
                    c.CloseCursor(false);
                    cursors_.clear();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s: closing after %u \"%s\": %s\n", where.c_str(), code, text.c_str(), e.what());
                    return 24;
                }
                if (code != 0 && text != kOutOfMemoryNothingStands) {
                    std::fprintf(stderr, "%s: 11016 with: %s\n", where.c_str(), text.c_str());
                    return 2;
                }
                return code == 0 ? 0 : 1;
            });
            {
                // Where this process ended before it let the other go (the
                // other may have ended already: no SIGPIPE then).
                void (*was)(int) = std::signal(SIGPIPE, SIG_IGN);
                other.Send('g');
                std::signal(SIGPIPE, was);
            }
            const int acked = other.Wait();
            EXPECT_TRUE(result == 0 || result == 1) << "the child ended with " << result;
            EXPECT_EQ(acked, kOther) << "the other process's appends all go through";
            const int fresh = RunInChild([&] {
                FreshEngine();
                session_ = GetCurrentSession();
                directory_ = OpenDirectory();
                int rows = 0;
                std::string five;
                try {
                    five = ReadFive(&rows);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s: fresh process reading: %s\n", where.c_str(), e.what());
                    return 2;
                }
                const bool done = result == 0;
                const int expected_rows = (done ? call.rows_after_success : kRows) + acked;
                const std::string expected_five = done ? call.five_after_success : "A005|n|";
                if (rows != expected_rows || five.compare(0, expected_five.size(), expected_five) != 0 ||
                    (!done && five != Old())) {
                    std::fprintf(stderr, "%s: call ended %d, other acked %d; fresh reads %d rows, A005 '%s' (%zu)\n",
                                 where.c_str(), result, acked, rows, five.substr(0, 12).c_str(), five.size());
                    return 1;
                }
                return 0;
            });
            EXPECT_EQ(fresh, 0);
            EXPECT_TRUE(TableFilesSound(CheckFolderTables(Folder())));
            failures += result == 1 ? 1 : 0;
            if (result == 0 || result < 0 || result > 1) break;
        }
        EXPECT_GT(failures, 0) << call.name;
    }
}

// One process running out of memory again and again (the squeeze lifted and
// set anew each round) while it appends rows, a note with every third: the
// undos' room is had again every round (blocks of an earlier undo
// may stay in a cache), so every failure says nothing of it stands and the
// table then holds exactly the acknowledged rows through every index.
TEST_F(MemoryUndoReviewTest, RepeatedRunsOutOfMemoryInOneProcessEachTakeTheirWriteBackWhole) {
    const int rounds = InCI() ? 16 : 40;
    // Each medium twice: the second child starts from what the first left
    // in this process, so its allocations fail at other points.
    for (const bool in_memory : {false, true, false, true}) {
        in_memory_ = in_memory;
        SCOPED_TRACE(in_memory ? "in memory" : "on disk");
        MakeShelf();
        const int result = RunInChild([&] {
            TDataCursor& c = OpenShelf();
            const std::string note(900, 'q');
            int acked = kRows;
            int failures = 0;
            for (int round = 0; round < rounds; ++round) {
                std::vector<std::vector<uint8_t>> images;
                for (int i = 0; i < 3000; ++i) images.push_back(Image(c, {"R" + std::to_string(round * 3000 + i), "r", i}));
                uint16_t code = 0;
                std::string text;
                {
                    MemorySqueeze squeeze(round % 2 == 0 ? 0 : 64L << 10);
                    if (!squeeze.Active()) return 21;
                    for (size_t i = 0; i < images.size(); ++i) {
                        std::vector<uint8_t>& image = images[i];
                        try {
                            if (i % 3 == 0) {
                                CheckEngineResult(c.OpenBlob(kNotesField, image.data(), 2, false, true));
                                CheckEngineResult(c.PutBlob(kNotesField, image.data(), 0,
                                                            reinterpret_cast<const uint8_t*>(note.data()),
                                                            static_cast<int32_t>(note.size()), false));
                            }
                        } catch (const EKELPAREngineError&) {
                            continue;  // before the append: the next row, without a note
                        }
                        try {
                            c.AppendRecord(image.data(), false);
                            ++acked;
                        } catch (const EKELPAREngineError& e) {
                            code = e.ErrorCode;
                            text = e.ErrorText;
                            break;
                        } catch (const std::exception& e) {
                            squeeze.Release();
                            std::fprintf(stderr, "round %d: not an engine error: %s\n", round, e.what());
                            return 22;
                        }
                    }
                }
                if (code != 0) ++failures;
                if (code != 0 && (code != KELPAR_OSENOMEM || text != kOutOfMemoryNothingStands)) {
                    std::fprintf(stderr, "round %d: %u %s\n", round, code, text.c_str());
                    return 23;
                }
                std::vector<uint8_t> image(c.RecordSize());
                for (int index = 0; index < c.GetIndexCount(); ++index) {
                    c.SelectIndex(index);
                    c.SetToBegin();
                    int rows = 0;
                    while (c.GetNextRecord(image.data()) == 0) ++rows;
                    if (rows != acked) {
                        std::fprintf(stderr, "round %d: index %d reads %d rows, %d acknowledged\n", round, index, rows,
                                     acked);
                        return 24;
                    }
                }
                c.SelectIndex(0);
                c.FreeAllBlobs(true);
            }
            if (failures < rounds / 2) {
                std::fprintf(stderr, "only %d rounds ran out of memory\n", failures);
                return 25;
            }
            c.CloseCursor(false);
            cursors_.clear();
            return 0;
        });
        EXPECT_EQ(result, 0);
        if (!in_memory) {
            EXPECT_TRUE(TableFilesSound(CheckFolderTables(Folder())));
        }
    }
}

#endif

}  // namespace
}  // namespace kelpar::testing
