// A row's note changed inside a transaction, where notes are written in place,
// failing part way (out of memory in a forked child, or a failing disk): the
// change says what stands, and after "the row's note was partly overwritten"
// nothing commits the damaged note, through a second table's work, the
// engine's stop, or a new transaction after the rollback; the row then reads
// whole in the process and in a fresh one, the three files sound.
// The address space is bounded in a forked child; the sanitizers reserve
// more than any bound, so their builds leave the out-of-memory cases out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/failing_disk.h"
#include "support/memory_squeeze.h"
#include "support/table_check.h"
#include "threads_out_of_memory.h"

namespace kelpar::testing {
namespace {

constexpr int kRows = 12;

std::string OldNote() { return std::string(450, 'a'); }
std::string Old() { return "A005|n|" + OldNote(); }

class TransactionNoteReviewTest : public EditingFixture {
protected:
    bool in_transaction_ = true;
    TDataCursor& Open(const char* name) {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName(name);
        c->SetInMemory(false);
        c->SetExclusive(true);
        c->OpenCursor();
        cursors_.push_back(std::move(c));
        return *cursors_.back();
    }
    void Make(const char* name) {
        if (directory_->TableExists(name, false)) {
            ASSERT_EQ(directory_->DeleteTable(name, false), 0);
        }
        ASSERT_EQ(directory_->CreateTable(name, false, false, StockDefinition(true)), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable(name, false), true), 0);
        TDataCursor& w = Open(name);
        for (int i = 0; i < kRows; ++i) {
            const std::string note = i == 5 ? OldNote() : std::string(300, static_cast<char>('b' + i));
            ASSERT_NO_FATAL_FAILURE(AppendWithNote(w, {CodeOfRow(i), "n", i}, note));
        }
        w.CloseCursor(false);
        cursors_.clear();
    }
    // Row A005 of shelf as "code|name|note", and the rows of a table.
    std::string ReadFive(const char* name = "shelf", int* rows_out = nullptr) {
        TDataCursor& c = Open(name);
        std::vector<uint8_t> image(c.RecordSize());
        std::string five = "missing";
        int rows = 0;
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            ++rows;
            if (Row(c, image.data()).code != "A005") continue;
            int32_t size = 0;
            std::string note;
            if (c.OpenBlob(kNotesField, image.data(), 1, false, true) == 0 &&
                c.GetBlobSize(kNotesField, image.data(), false, size) == 0 && size > 0) {
                note.assign(static_cast<size_t>(size), '\0');
                int32_t read = 0;
                c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()), size, read, false);
                note.resize(static_cast<size_t>(read));
                c.FreeBlob(kNotesField, image.data(), false, false);
            }
            five = "A005|" + Row(c, image.data()).name + "|" + note;
        }
        if (rows_out != nullptr) *rows_out = rows;
        cursors_.clear();
        return five;
    }
    // Changes A005 with a 6000-byte note inside a transaction under fail
    // (which arms and lifts the fault); the error's code and text, 0 on success.
    uint16_t ChangeFive(const std::function<void(const std::function<void()>&)>& under, std::string& text) {
        const std::string big(6000, 'z');
        TDataCursor& c = Open("shelf");
        if (in_transaction_) directory_->StartTransaction();
        if (!GoTo(c, "A005")) return 1;
        std::vector<uint8_t> row(c.RecordSize());
        if (c.GetCurRecord(row.data(), true) != 0) return 1;
        Put(c, row, {"A005", "mod", 5});
        if (c.OpenBlob(kNotesField, row.data(), 2, false, true) != 0 ||
            c.PutBlob(kNotesField, row.data(), 0, reinterpret_cast<const uint8_t*>(big.data()),
                      static_cast<int32_t>(big.size()), false) != 0) {
            return 1;
        }
        uint16_t code = 0;
        under([&] {
            try {
                c.ModifyRecord(row.data(), true, false);
            } catch (const EKELPAREngineError& e) {
                code = e.ErrorCode;
                text = e.ErrorText;
            }
        });
        return code;
    }
};

// A005 with its slot written up to a cut of the name field, the rest old:
// the name "mo" or "m" (bytes of "mod" before the cut, the old "n" field's
// after it) beside its old note.
bool TornBetween(const std::string& five) {
    return five == "A005|m|" + OldNote() || five == "A005|mo|" + OldNote() || five == "A005|mod|" + OldNote();
}

enum class Then { SecondTableCommitted, StoppedThenCommitted, RolledBackThenNewTransaction };

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// Out of memory at growing headrooms: every failure says nothing of it
// stands or that the note was partly overwritten; after the latter: a second table's append and a commit (refused,
// then rolled back: neither table changed); the engine's stop, then Commit
// and Rollback (refused as rolled back at the stop); or a rollback and a new
// transaction changing A005's name only (commits: A005 reads with the new
// name and its old note). A fresh process reads the same.
TEST_F(TransactionNoteReviewTest, AfterANotePartlyOverwrittenNothingCommitsTheDamagedNote) {
    for (const Then then : {Then::SecondTableCommitted, Then::StoppedThenCommitted, Then::RolledBackThenNewTransaction}) {
        SCOPED_TRACE(static_cast<int>(then));
        const std::string expect = then == Then::RolledBackThenNewTransaction ? "A005|new|" + OldNote() : Old();
        bool marked = false;
        // Growing headrooms; where the change first goes through, back one
        // step and on in finer ones, to the point where it failed part way.
        long step = 4096;
        long last_failed = -1;
        for (long headroom = 0; headroom <= (1L << 20) && !marked; headroom += step) {
            Make("shelf");
            Make("other");
            const int result = RunInChild([&] {
                std::string text;
                const uint16_t code = ChangeFive(
                    [&](const std::function<void()>& call) {
                        MemorySqueeze squeeze(headroom);
                        if (squeeze.Active()) call();
                        else text = "no squeeze";
                    },
                    text);
                if (text == "no squeeze") return 21;
                if (code == 0) return 0;
                if (text != kOutOfMemoryNoteOverwritten) {
                    // Nothing of it stands: a commit keeps A005 as it was.
                    if (code != KELPAR_OSENOMEM || text != kOutOfMemoryNothingStands) {
                        std::fprintf(stderr, "%u %s\n", code, text.c_str());
                        return 25;
                    }
                    cursors_.clear();
                    directory_->Commit(true, false);
                    const std::string five = ReadFive("shelf");
                    if (five != Old()) {
                        std::fprintf(stderr, "after nothing stands: A005 %.20s (%zu bytes)\n", five.c_str(), five.size());
                        return 26;
                    }
                    return 1;
                }
                cursors_.clear();
                if (then == Then::SecondTableCommitted) {
                    TDataCursor& o = Open("other");
                    std::vector<uint8_t> image = Image(o, {"Z999", "x", 99});
                    o.AppendRecord(image.data(), false);
                    cursors_.clear();
                    try {
                        directory_->Commit(true, false);
                        std::fprintf(stderr, "the commit with a second table went through\n");
                        return 40;
                    } catch (const EKELPAREngineError& e) {
                        if (e.ErrorText != kCommitAfterNoteOverwritten) return 41;
                    }
                    directory_->Rollback();
                } else if (then == Then::StoppedThenCommitted) {
                    StopEngine();
                    for (const bool commit : {true, false}) {
                        try {
                            commit ? directory_->Commit(true, false) : directory_->Rollback();
                            std::fprintf(stderr, "%s after the stop went through\n", commit ? "Commit" : "Rollback");
                            return 50;
                        } catch (const EKELPAREngineError& e) {
                            if (e.ErrorText != kRolledBackAtStop) {
                                std::fprintf(stderr, "after the stop: %u %s\n", e.ErrorCode, e.ErrorText.c_str());
                                return 51;
                            }
                        }
                    }
                    return 2;
                } else {
                    directory_->Rollback();
                    directory_->StartTransaction();
                    TDataCursor& c = Open("shelf");
                    if (!GoTo(c, "A005")) return 60;
                    std::vector<uint8_t> row(c.RecordSize());
                    if (c.GetCurRecord(row.data(), true) != 0) return 61;
                    Put(c, row, {"A005", "new", 5});
                    c.ModifyRecord(row.data(), true, false);
                    cursors_.clear();
                    directory_->Commit(true, false);
                }
                int rows = 0;
                const std::string five = ReadFive("shelf");
                const std::string other_five = ReadFive("other", &rows);
                if (five != expect || rows != kRows) {
                    std::fprintf(stderr, "in the child: A005 %.20s (%zu bytes), other %d rows\n", five.c_str(),
                                 five.size(), rows);
                    return 24;
                }
                return 2;
            });
            ASSERT_TRUE(result >= 0 && result <= 2) << "the child ended with " << result << " at " << headroom;
            if (result == 0) {
                if (step <= 8 || last_failed < 0) break;
                headroom = last_failed;
                step /= 4;
                continue;
            }
            last_failed = headroom;
            if (result != 2) continue;
            marked = true;
            EXPECT_TRUE(TableFilesSound(CheckFolderTables(Folder())));
            const int fresh = RunInChild([&] {
                FreshEngine();
                session_ = GetCurrentSession();
                directory_ = OpenDirectory();
                int rows = 0;
                const std::string five = ReadFive("shelf");
                ReadFive("other", &rows);
                if (five != expect || rows != kRows) {
                    std::fprintf(stderr, "fresh: A005 %.20s (%zu bytes), other %d rows\n", five.c_str(), five.size(),
                                 rows);
                    return 1;
                }
                return 0;
            });
            EXPECT_EQ(fresh, 0);
        }
        // Here memory ran out before the old note began to change, or not
        // at all: every failure said nothing of it stands (checked above).
        std::printf("partly overwritten reached: %d\n", marked ? 1 : 0);
    }
}

#endif

// The same change on a failing disk (the n-th write or sync and every later
// one fails, or a half write), in a transaction with its commit under the
// fault too, and alone (the exclusive table writes at its close, which the
// test calls to hear what it met): whatever they say, A005 keeps a whole
// note, the new one only where the change or commit went through or said
// what it saved, the old one otherwise; after "partly overwritten" no commit
// goes through and the rollback restores it; the three files sound; a
// fresh process reads it as the process did. A write cut in half with every
// later one failing cannot be taken back: the record slot it was writing may
// hold the new bytes before the cut and the old ones after it (its name
// "mo", between "n" and "mod"), which only a failure saying part of the
// change may have been saved may leave.
TEST_F(TransactionNoteReviewTest, ANoteChangeOnAFailingDiskInATransactionLeavesTheNoteWhole) {
    const std::string changed = "A005|mod|" + std::string(6000, 'z');
    int failed = 0;
    for (const bool in_transaction : {true, false}) {
    in_transaction_ = in_transaction;
    for (const FaultKind& kind : FaultKinds()) {
        if (kind.kill || kind.size_limit) continue;
        for (int64_t n = 1; n <= 40; n = NextCall(n)) {
            SCOPED_TRACE(std::string(in_transaction ? "in a transaction, " : "alone, ") + kind.what + " " + std::to_string(n));
            Make("shelf");
            const int result = RunInChild([&] {
                std::string text;
                const Fault f = PlanOf(kind, n);
                uint16_t code = ChangeFive(
                    [&](const std::function<void()>& call) {
                        Apply(f);
                        call();
                    },
                    text);
                if (!in_transaction && code == 0) {
                    try {
                        cursors_.back()->CloseCursor(true);
                    } catch (const EKELPAREngineError& e) {
                        code = e.ErrorCode;
                        text = e.ErrorText;
                    }
                }
                cursors_.clear();
                const bool overwritten = text.find("partly overwritten") != std::string::npos;
                // The commit meets the failing disk too.
                bool committed = false;
                std::string commit_text;
                try {
                    if (in_transaction) directory_->Commit(true, false);
                    committed = in_transaction || code == 0;
                } catch (const EKELPAREngineError& e) {
                    commit_text = e.ErrorText;
                    if (overwritten && e.ErrorText != kCommitAfterNoteOverwritten) return 41;
                }
                const bool reached = os::fault::Fired();
                Lift(f);
                if (overwritten && committed) return 40;
                if (!committed && in_transaction) {
                    try {
                        directory_->Rollback();
                    } catch (const EKELPAREngineError&) {
                    }
                }
                const std::string five = ReadFive();
                // A commit that failed says what of it stands.
                const bool saved_said = (commit_text + text).find("saved") != std::string::npos;
                const bool may_be_saved = (commit_text + text).find("may have been saved") != std::string::npos;
                const bool whole = five == Old() || ((committed || saved_said) && five == changed) ||
                                   (may_be_saved && kind.short_write && TornBetween(five));
                if (!whole) {
                    std::fprintf(stderr, "%u \"%s\", committed %d (%s): A005 %.30s (%zu bytes)\n", code,
                                 text.c_str(), committed, commit_text.c_str(), five.c_str(), five.size());
                    return 24;
                }
                if (code != 0) return 1;
                return reached ? 3 : 0;
            });
            EXPECT_TRUE(result >= 0 && result <= 3) << "the child ended with " << result;
            EXPECT_TRUE(TableFilesSound(CheckFolderTables(Folder())));
            // A fresh process, after any repair, reads A005 whole too.
            const int fresh = RunInChild([&] {
                FreshEngine();
                session_ = GetCurrentSession();
                directory_ = OpenDirectory();
                const std::string five = ReadFive();
                if (five == Old() || five == changed || (kind.short_write && TornBetween(five))) return 0;
                std::fprintf(stderr, "fresh: A005 %.30s (%zu bytes)\n", five.c_str(), five.size());
                return 1;
            });
            EXPECT_EQ(fresh, 0);
            failed += result == 1 || result == 3 ? 1 : 0;
            if (result == 0) break;
        }
    }
    }
    // The disk failed under the change or its commit.
    EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace kelpar::testing
