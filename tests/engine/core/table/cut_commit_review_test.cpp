// What the data-lost hook hears of a cut commit, tried from outside: a
// transaction over two tables with notes (a third one only read) that
// modifies, deletes and appends, committed finally or part way, on shared
// and exclusive tables, killed at every write; the same changes made outside
// a transaction; and the commit meeting a failing disk. A fresh process then
// opens each table with the hook and reads what of the change stands.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "engine/core/table/cut_commit_support.h"
#include "engine/core/table/data_table.h"
#include "engine/library/files/write_undo.h"
#include "platform/fault_injection.h"
#include "platform/manual_services.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/table_check.h"

namespace kelpar::testing {
namespace {

const std::vector<std::string> kTables = {"ledger", "stock", "lookup"};  // lookup is only read
constexpr int kBefore = 4;    // records A000..A003 before the change
constexpr int kAppended = 3;  // T0..T2
constexpr int kPieces = 2 + kAppended;  // A001 modified, A002 deleted, the appends
constexpr int kChangedQty = 777;

enum class Mode { kFinalCommit, kIntermediateCommit, kNoTransaction };

std::string Note(int i) { return std::string(900 + i * 150, static_cast<char>('a' + i % 26)); }

class CutCommitReviewTest : public EditingFixture {
protected:
    void MakeTables() {
        cursors_.clear();
        for (const std::string& name : kTables) {
            for (const char* extension : {".DAT", ".IDX", ".BLB"}) std::filesystem::remove(Folder() + name + extension);
            MakeStock(name, true);
            TDataCursor& c = Open(name);
            for (int i = 0; i < kBefore; ++i) {
                std::vector<uint8_t> image = Image(c, {"A00" + std::to_string(i), "before", i});
                PutNote(c, image, Note(i));
                c.AppendRecord(image.data(), false);
            }
            c.CloseCursor(false);
            cursors_.clear();
        }
    }

    static void PutNote(TDataCursor& c, std::vector<uint8_t>& image, const std::string& note) {
        ASSERT_EQ(c.OpenBlob(c.GetFieldNumber("Notes"), image.data(), 2, false, true), 0);
        ASSERT_EQ(c.PutBlob(c.GetFieldNumber("Notes"), image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                            static_cast<int32_t>(note.size()), false),
                  0);
    }

    // Modifies A001 (a new quantity and note), deletes A002, appends T0..T2.
    static void Change(TDataCursor& c) {
        std::vector<uint8_t> image(c.RecordSize());
        const auto go_to = [&](const std::string& code) {
            c.SelectIndex(0);
            c.SetToBegin();
            while (c.GetNextRecord(image.data()) == 0) {
                if (Row(c, image.data()).code != code) continue;
                if (c.GetCurRecord(image.data(), true) != 0) break;
                return;
            }
            throw std::runtime_error(code);
        };
        go_to("A001");
        Put(c, image, {"A001", "changed", kChangedQty});
        PutNote(c, image, Note(20));
        c.ModifyRecord(image.data(), true, true);
        go_to("A002");
        c.DeleteRecord(image.data(), true);
        for (int i = 0; i < kAppended; ++i) {
            std::vector<uint8_t> row = Image(c, {"T" + std::to_string(i), "txn", i});
            PutNote(c, row, Note(10 + i));
            c.AppendRecord(row.data(), false);
        }
    }

    // A child makes the change in ledger and stock (lookup read only) and
    // commits it, its writes failing (or the child killed) as plan says once
    // the change is made. Sends the writes made and the error the commit
    // raised ("<code> <text>", or "0"). Returns the child's exit, -1 killed.
    // undo_cap: the bytes the commit's writes may overwrite and still be
    // taken back (0: as the engine has it).
    int Run(Mode mode, bool exclusive, const os::fault::TFaultPlan& plan, int64_t& writes, std::string& error,
            bool other_writer = false, int64_t undo_cap = 0) {
        const std::string folder = Folder();
        ChildProcess child([&](Channel& channel) {
          try {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            std::vector<std::unique_ptr<TDataCursor>> cursors = OpenEach(*directory, kTables, exclusive);
            if (other_writer) {
                // Another process appends to the table this one only reads,
                // its cursor open.
                const int other = RunInChild([folder] {
                    FreshEngine();
                    TDataDirectory* d = GetCurrentSession()->OpenDataDirectory("Books", folder);
                    TDataCursor o(*d);
                    o.SetTableName(kTables[2]);
                    o.OpenCursor();
                    std::vector<uint8_t> row = Image(o, {"OTHER", "other", 5});
                    o.AppendRecord(row.data(), false);
                    return 0;
                });
                if (other != 0) return 6;
            }
            if (mode != Mode::kNoTransaction) directory->StartTransaction();
            if (mode == Mode::kNoTransaction) os::fault::Arm(plan);
            Change(*cursors[0]);
            Change(*cursors[1]);
            if (cursors[2]->GetRecordCount() != kBefore + (other_writer ? 1 : 0)) return 3;
            if (undo_cap > 0) TWriteUndo::SetMaxKeptBytes(undo_cap);
            if (mode != Mode::kNoTransaction) os::fault::Arm(plan);
            std::string said = "0";
            try {
                if (mode == Mode::kNoTransaction) {
                    for (auto& c : cursors) c->CloseCursor(false);
                } else {
                    directory->Commit(mode == Mode::kFinalCommit, false);
                }
            } catch (const EKELPAREngineError& e) {
                said = std::to_string(e.ErrorCode) + " " + e.ErrorText;
            }
            const int64_t made = os::fault::CallCount(os::fault::Call::Write);
            os::fault::Disarm();
            const std::string message = std::to_string(made) + " " + said;
            for (const char ch : message) channel.Send(ch);
            channel.Send('\n');
            return 0;
          } catch (const EKELPAREngineError& e) {
            for (const char ch : "-1 setup " + std::to_string(e.ErrorCode) + " " + e.ErrorText) channel.Send(ch);
            channel.Send('\n');
            return 4;
          }
        });
        std::string got;
        for (char ch = child.Receive(); ch != 0 && ch != '\n'; ch = child.Receive()) got += ch;
        const int ended = child.Wait();
        writes = -1;
        error.clear();
        if (!got.empty()) {
            const size_t space = got.find(' ');
            writes = std::stoll(got.substr(0, space));
            error = got.substr(space + 1);
        }
        return ended;
    }

    // Opens each table in a fresh process with a hook and reads it. Bits
    // per changed table t (0, 1) at 3t: told of a cut commit; part of the
    // change stands (some pieces, not all); all of it stands. Bit 6: lookup
    // told. Bit 7: a wrong text, a table told twice, a record not whole, or
    // a failed opening.
    int Look() {
        const std::string folder = Folder();
        return RunInChild([folder] {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            int bits = 0;
            for (size_t t = 0; t < kTables.size(); ++t) {
                int told = 0;
                TDataCursor c(*directory);
                c.SetTableName(kTables[t]);
                c.SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string& context, bool&, bool&) {
                    if (cause != TDataCursor::kDataLostCutCommit) return;
                    ++told;
                    if (context != CutCommitText(kTables[t])) bits |= 0x80;
                });
                try {
                    c.OpenCursor();
                    int pieces = 0;
                    bool a001 = false, a002 = false;
                    std::vector<uint8_t> image(c.RecordSize());
                    c.SelectIndex(0);
                    c.SetToBegin();
                    while (c.GetNextRecord(image.data()) == 0) {
                        const StockRow row = Row(c, image.data());
                        if (row.code == "A001") {
                            a001 = true;
                            if (row.qty == kChangedQty) ++pieces;
                        } else if (row.code == "A002") {
                            a002 = true;
                        } else if (row.code.size() == 2 && row.code[0] == 'T') {
                            ++pieces;
                        }
                    }
                    if (!a002) ++pieces;
                    if (!a001) bits |= 0x80;
                    c.CloseCursor(false);
                    if (t == 2) {
                        if (told != 0) bits |= 1 << 6;
                        if (pieces != 0) bits |= 0x80;  // nothing of it changed
                    } else {
                        if (told != 0) bits |= 1 << (3 * t);
                        if (pieces > 0 && pieces < kPieces) bits |= 2 << (3 * t);
                        if (pieces == kPieces) bits |= 4 << (3 * t);
                    }
                    if (told > 1) bits |= 0x80;
                } catch (...) {
                    bits |= 0x80;
                }
            }
            return bits;
        });
    }

    // What waits behind a lock another process holds: an opening of stock,
    // a record lock, an append or a transaction's start.
    enum class Waiter { kOpening, kRecordLock, kAppend, kTransaction };
    static constexpr std::pair<const char*, Waiter> kWaiters[] = {{"a cursor opened", Waiter::kOpening},
                                                                  {"a record locked", Waiter::kRecordLock},
                                                                  {"a cursor appends", Waiter::kAppend},
                                                                  {"a transaction starts", Waiter::kTransaction}};

    // Tries the waiter's call once, with time that passes only by hand (a
    // lock wait ends at once): "" and code 0 when it went through, else the
    // error's text with its code in code.
    std::string TryAsWaiter(Waiter waiter_kind, TDataCursor* waiter, uint16_t& code) {
        std::string text;
        {
            os::ManualServices services;
            os::ScopedServices scope(services);
            try {
                if (waiter_kind == Waiter::kOpening) {
                    Open("stock");
                } else if (waiter_kind == Waiter::kRecordLock) {
                    std::vector<uint8_t> image(waiter->RecordSize());
                    waiter->SelectIndex(0);
                    waiter->SetToBegin();
                    while (waiter->GetNextRecord(image.data()) == 0) waiter->GetCurRecord(image.data(), true);
                } else if (waiter_kind == Waiter::kAppend) {
                    std::vector<uint8_t> row = Image(*waiter, {"W", "waiter", 1});
                    waiter->AppendRecord(row.data(), false);
                } else {
                    directory_->StartTransaction();
                }
            } catch (const EKELPAREngineError& e) {
                code = e.ErrorCode;
                text = e.ErrorText;
            }
        }
        return text;
    }

    static std::string Bits(int bits) {
        std::string s;
        for (int t = 0; t < 2; ++t) {
            s += kTables[t] + (bits & (1 << (3 * t)) ? " told" : "") + (bits & (2 << (3 * t)) ? " part" : "") +
                 (bits & (4 << (3 * t)) ? " all" : "") + "; ";
        }
        if (bits & 0x40) s += "lookup told; ";
        if (bits & 0x80) s += "bad; ";
        return s;
    }
};

// Killed at every write (whole, and torn at its first page boundary): a
// table in which part of a commit's change stands is always told; a change
// made outside a transaction, or a commit that ran through, never; the table
// only read never; nobody twice; every table sound.
TEST_F(CutCommitReviewTest, PartOfACommitStandingIsAlwaysToldAndNothingElse) {
    struct Case {
        const char* what;
        Mode mode;
        bool exclusive;
        bool other_writer = false;  // another process appends to lookup before the commit
    };
    const Case cases[] = {
        {"final commit, shared", Mode::kFinalCommit, false},
        {"final commit, shared, another process wrote lookup", Mode::kFinalCommit, false, true},
        {"final commit, exclusive", Mode::kFinalCommit, true},
        {"intermediate commit, shared", Mode::kIntermediateCommit, false},
        {"intermediate commit, exclusive", Mode::kIntermediateCommit, true},
        {"no transaction, shared", Mode::kNoTransaction, false},
        {"no transaction, exclusive", Mode::kNoTransaction, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        MakeTables();
        int64_t whole = 0;
        std::string error;
        ASSERT_EQ(Run(k.mode, k.exclusive, {.Nth = INT64_MAX}, whole, error, k.other_writer), 0) << error;
        ASSERT_EQ(error, "0");
        ASSERT_EQ(Look(), 4 | (4 << 3)) << Bits(Look());
        int told = 0, part = 0;
        const int64_t stride = InCI() ? 5 : 1;
        for (const int tear : {0, 1}) {
            for (int64_t kill_at = 1; kill_at <= whole; kill_at += stride) {
                SCOPED_TRACE("killed at write " + std::to_string(kill_at) + " of " + std::to_string(whole) +
                             (tear ? ", torn" : ""));
                MakeTables();
                int64_t writes = 0;
                os::fault::TFaultPlan plan{.Nth = kill_at, .Kill = true, .Tear = tear};
                ASSERT_EQ(Run(k.mode, k.exclusive, plan, writes, error, k.other_writer), -1);
                const int bits = Look();
                EXPECT_EQ(bits & 0xC0, 0) << Bits(bits);
                for (int t = 0; t < 2; ++t) {
                    const bool was_told = bits & (1 << (3 * t));
                    const bool in_part = bits & (2 << (3 * t));
                    told += was_told;
                    part += in_part;
                    if (k.mode == Mode::kNoTransaction) {
                        EXPECT_FALSE(was_told) << Bits(bits);
                    } else {
                        EXPECT_TRUE(!in_part || was_told) << Bits(bits);
                    }
                }
                for (const std::string& name : kTables) EXPECT_TRUE(TableFilesSound(Folder(), name)) << name;
                EXPECT_EQ(Look() & 0xC9, 0) << "told once: " << Bits(bits);
            }
        }
        if (k.mode != Mode::kNoTransaction) {
            EXPECT_GT(told, 0);
        }
        EXPECT_GT(part, 0) << "some kill left part of the change";
    }
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// A commit whose writes fail from the n-th on (or only the n-th, or whose
// n-th write goes half way), also one that overwrites more than its writes
// can be taken back from: the commit says what stands, and a fresh
// process's hook hears of no cut commit, whatever of the change stands;
// only where the disk refused every write from the n-th on, and so the one
// that clears the mark, may it hear.
TEST_F(CutCommitReviewTest, AFailedCommitLeavesNoMarkThatTellsOfACutWhereNoneIs) {
    MakeTables();
    int64_t whole = 0;
    std::string error;
    ASSERT_EQ(Run(Mode::kFinalCommit, false, {.Nth = INT64_MAX}, whole, error), 0) << error;
    struct Case {
        const char* what;
        bool sticky;
        bool short_write;
        bool past_undo_cap = false;  // nothing of the failed writes is taken back
    };
    const Case cases[] = {{"failing from the n-th write", true, false},
                          {"only the n-th write failing", false, false},
                          {"the n-th write short, the later ones failing", true, true},
                          {"only the n-th write failing, past the undo's cap", false, false, true},
                          {"only the n-th write short, past the undo's cap", false, true, true}};
    const int64_t stride = InCI() ? 5 : 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (int64_t n = 1; n <= whole; n += stride) {
            SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(whole));
            MakeTables();
            int64_t writes = 0;
            const os::fault::TFaultPlan plan{
                .Nth = n, .Error = EIO, .ShortWrite = k.short_write, .Sticky = k.sticky};
            ASSERT_EQ(Run(Mode::kFinalCommit, false, plan, writes, error, false, k.past_undo_cap ? 1 : 0), 0)
                << error;
            const int bits = Look();
            EXPECT_EQ(bits & 0xC0, 0) << Bits(bits);
            for (int t = 0; t < 2; ++t) {
                const bool told = bits & (1 << (3 * t));
                const bool part = bits & (2 << (3 * t));
                // The caller was told what stands, whatever stands: the
                // mark goes with a one-byte write after the failure, which
                // only a disk that refuses every write from the n-th on
                // refuses as well.
                const bool clearing_refused = k.sticky && error != "0";
                EXPECT_TRUE(!told || clearing_refused) << Bits(bits) << (part ? " (part stands)" : "") << "\n" << error;
            }
            for (const std::string& name : kTables) EXPECT_TRUE(TableFilesSound(Folder(), name)) << name;
            EXPECT_EQ(Look() & 0xC9, 0) << "told once";
        }
    }
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// Another process's commit paused after its mark (at its first index
// write): a lock that times out behind it is never told of a repair, the
// commit then runs through, and a fresh process is told of no cut commit.
TEST_F(CutCommitReviewTest, ALockBehindAPausedCommitTimesOutPlainlyAndTheCommitIsNotTold) {
    for (const auto& [what, waiter_kind] : kWaiters) {
        SCOPED_TRACE(what);
        MakeTables();
        TDataCursor* waiter = waiter_kind == Waiter::kOpening ? nullptr : &Open("stock");
        const std::string folder = Folder();
        ChildProcess committer([folder](Channel&) {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            std::vector<std::unique_ptr<TDataCursor>> cursors;
            for (const std::string& name : kTables) {
                cursors.push_back(std::make_unique<TDataCursor>(*directory));
                cursors.back()->SetTableName(name);
                cursors.back()->OpenCursor();
            }
            directory->StartTransaction();
            Change(*cursors[0]);
            Change(*cursors[1]);
            os::fault::Arm({.Pause = true, .File = ".IDX"});
            directory->Commit(true, false);
            os::fault::Disarm();
            return 0;
        });
        ASSERT_TRUE(committer.WaitStopped());
        uint16_t code = 0;
        const std::string text = TryAsWaiter(waiter_kind, waiter, code);
        EXPECT_EQ(code, KELPAR_LOCKTIMEOUT) << text;
        EXPECT_NE(text, kRepairInProgress);
        EXPECT_FALSE(directory_->InTransaction());
        cursors_.clear();
        committer.Continue();
        EXPECT_EQ(committer.Wait(), 0);
        EXPECT_EQ(Look(), 4 | (4 << 3)) << Bits(Look());
        for (const std::string& name : kTables) EXPECT_TRUE(TableFilesSound(Folder(), name)) << name;
    }
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// The repair of a table where a cut commit left part of its change, killed
// at each of its own writes: the hook is told of the cut commit in the
// killed repair or in the next opening's, which leaves the table sound.
TEST_F(CutCommitReviewTest, ARepairKilledPartWayStillTellsOfTheCutCommit) {
    const std::string folder = Folder();
    bool ran_through = false;
    int killed = 0;
    for (int64_t j = 1; j <= 400 && !ran_through; ++j) {
        SCOPED_TRACE("repair killed at write " + std::to_string(j));
        MakeTables();
        int64_t writes = 0;
        std::string error;
        // At the eighth write, stock (written first) holds part of the change.
        ASSERT_EQ(Run(Mode::kFinalCommit, false, {.Nth = 8, .Kill = true}, writes, error), -1);
        ChildProcess repair([folder, j](Channel& channel) {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            TDataCursor c(*directory);
            c.SetTableName(kTables[1]);
            c.SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string&, bool&, bool&) {
                if (cause == TDataCursor::kDataLostCutCommit) channel.Send('T');
            });
            os::fault::Arm({.Nth = j, .Kill = true});
            c.OpenCursor();
            os::fault::Disarm();
            channel.Send('E');
            return 0;
        });
        const char first = repair.Receive();
        const int ended = repair.Wait();
        ran_through = ended == 0;
        killed += ended == -1;
        const bool told_then = first == 'T';
        const int bits = Look();
        EXPECT_EQ(bits & 0xC0, 0) << Bits(bits);
        EXPECT_TRUE(told_then || (bits & (1 << 3))) << Bits(bits);
        if (ran_through) {
            EXPECT_FALSE(bits & (1 << 3)) << "told again after a whole repair";
        }
        for (const std::string& name : kTables) EXPECT_TRUE(TableFilesSound(Folder(), name)) << name;
    }
    EXPECT_TRUE(ran_through);
    EXPECT_GT(killed, 1) << "the repair was cut at some of its writes";
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// A process that kept the table open (with its hook) through another
// process's commit cut part way: its next write repairs the table and its
// hook is told of the cut commit; a read leaves that to the next writer or
// opener. Told once between it, a third process that also kept the table
// open and appends after it, and a fresh process.
TEST_F(CutCommitReviewTest, AnOpenerThatRepairsAnotherProcesssCutCommitIsTold) {
    enum class Next { kRead, kAppend, kTransactionAppend };
    const std::pair<const char*, Next> cases[] = {
        {"reads", Next::kRead}, {"appends", Next::kAppend}, {"appends in a transaction", Next::kTransactionAppend}};
    for (const auto& [what, next] : cases) {
        SCOPED_TRACE(what);
        MakeTables();
        TDataCursor& c = Open(kTables[1]);
        int told = 0;
        c.SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string& context, bool&, bool&) {
            if (cause == TDataCursor::kDataLostCutCommit) ++told;
            EXPECT_EQ(cause == TDataCursor::kDataLostCutCommit, context == CutCommitText("stock"));
        });
        ASSERT_EQ(c.GetRecordCount(), kBefore);
        const std::string folder = Folder();
        ChildProcess third([folder](Channel& channel) {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            TDataCursor o(*directory);
            o.SetTableName(kTables[1]);
            int heard = 0;
            o.SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string&, bool&, bool&) {
                heard += cause == TDataCursor::kDataLostCutCommit;
            });
            o.OpenCursor();
            if (o.GetRecordCount() != kBefore) return 7;
            channel.Send('R');
            if (channel.Receive() != 'G') return 8;
            std::vector<uint8_t> row = Image(o, {"THIRD", "third", 3});
            o.AppendRecord(row.data(), false);
            return heard;
        });
        ASSERT_EQ(third.Receive(), 'R');
        int64_t writes = 0;
        std::string error;
        ASSERT_EQ(Run(Mode::kFinalCommit, false, {.Nth = 8, .Kill = true}, writes, error), -1);
        std::vector<uint8_t> image(c.RecordSize());
        if (next == Next::kRead) {
            c.SelectIndex(0);
            c.SetToBegin();
            while (c.GetNextRecord(image.data()) == 0) {
            }
        } else {
            if (next == Next::kTransactionAppend) directory_->StartTransaction();
            std::vector<uint8_t> row = Image(c, {"LATE", "after", 9});
            c.AppendRecord(row.data(), false);
            if (next == Next::kTransactionAppend) directory_->Commit(true, false);
        }
        if (next != Next::kRead) {
            EXPECT_EQ(told, 1);
        }
        third.Send('G');
        const int third_told = third.Wait();
        ASSERT_LE(third_told, 1);
        told += third_told;
        cursors_.clear();
        const int bits = Look();
        EXPECT_EQ(bits & 0xC1, 0) << Bits(bits);
        EXPECT_EQ(told + ((bits >> 3) & 1), 1) << Bits(bits);
        for (const std::string& name : kTables) EXPECT_TRUE(TableFilesSound(Folder(), name)) << name;
    }
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// Another process's repair of a cut commit, stopped at each of its writes:
// a lock that times out behind it, whatever waits (an opening, a record
// lock, an append, a transaction's start), is told that the table is being
// repaired; the repair then ends and tells its hook.
TEST_F(CutCommitReviewTest, ALockBehindARepairStoppedAtAnyWriteNamesTheRepair) {
    const std::string folder = Folder();
    for (const auto& [what, waiter_kind] : kWaiters) {
        SCOPED_TRACE(what);
        bool ran_through = false;
        int stopped = 0;
        for (int64_t j = 1; j <= 100 && !ran_through; ++j) {
            SCOPED_TRACE("repair stopped at write " + std::to_string(j));
            MakeTables();
            TDataCursor* waiter = waiter_kind == Waiter::kOpening ? nullptr : &Open("stock");
            if (waiter != nullptr) {
                ASSERT_EQ(waiter->GetRecordCount(), kBefore);
            }
            int64_t writes = 0;
            std::string error;
            ASSERT_EQ(Run(Mode::kFinalCommit, false, {.Nth = 8, .Kill = true}, writes, error), -1);
            ChildProcess repair([folder, j](Channel& channel) {
                FreshEngine();
                TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
                TDataCursor c(*directory);
                c.SetTableName(kTables[1]);
                bool told = false;
                c.SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string&, bool&, bool&) {
                    told = told || cause == TDataCursor::kDataLostCutCommit;
                });
                os::fault::Arm({.Nth = j, .Pause = true});
                c.OpenCursor();
                const bool paused = os::fault::Fired();
                os::fault::Disarm();
                channel.Send(paused ? 'P' : 'E');
                return told ? 0 : 5;
            });
            if (!repair.WaitStopped()) {
                ran_through = true;
                EXPECT_EQ(repair.Wait(), 0);
                break;
            }
            ++stopped;
            uint16_t code = 0;
            const std::string text = TryAsWaiter(waiter_kind, waiter, code);
            EXPECT_EQ(code, KELPAR_LOCKED) << text;
            EXPECT_EQ(text, kRepairInProgress);
            EXPECT_FALSE(directory_->InTransaction());
            cursors_.clear();
            repair.Continue();
            EXPECT_EQ(repair.Receive(), 'P');
            EXPECT_EQ(repair.Wait(), 0) << "the repair told its hook";
            for (const std::string& name : kTables) EXPECT_TRUE(TableFilesSound(Folder(), name)) << name;
        }
        EXPECT_TRUE(ran_through);
        EXPECT_GT(stopped, 1);
    }
}

}  // namespace
}  // namespace kelpar::testing
