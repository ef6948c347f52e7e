// A process whose opening repaired a cut-off write keeps the table open like
// any other: it sees what other processes write afterwards and repairs what
// a writer that dies later leaves, whether or not its change detection is
// strict. Each case runs the repairing reader, and the writer after it, in
// processes of their own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "engine/files/cache/lock_bytes.h"
#include "engine/files/cache/object_cache.h"
#include "platform/fault_injection.h"
#include "platform/manual_services.h"
#include "platform/system.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/file_bytes.h"

namespace kelpar::testing {
namespace {

class RepairedOpenerTest : public EditingFixture {
protected:
    std::string Path(const std::string& extension) const { return Folder() + "stock" + extension; }
    // The data file's size against the size its stored header accounts for.
    int64_t Unaccounted() const { return UnaccountedBytes(Path(".DAT")); }

    // count records A000.. with a note each; then the write mark, as a
    // flush killed at its first write leaves it.
    void FillAndCut(int count) {
        TDataCursor& c = Open();
        for (int i = 0; i < count; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "A%03d", i);
            std::vector<uint8_t> image = Image(c, {code, "n" + std::to_string(i % 7), i});
            const std::string note(300 + i * 40, static_cast<char>('a' + i % 26));
            ASSERT_EQ(c.OpenBlob(kNotesField, image.data(), 2, false, true), 0);
            ASSERT_EQ(c.PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                                static_cast<int32_t>(note.size()), false),
                      0);
            c.AppendRecord(image.data(), false);
        }
        cursors_.clear();
        std::ofstream(Path(".DAT"), std::ios::binary | std::ios::app).put('\0');
    }

    // The third record's note made to start at block 5000, past the BLOB
    // file's end, so that the repair reports it to the data-lost hook while
    // it holds the write lock; with_mark adds the byte a writer that died
    // after its mark leaves.
    void LeadTheThirdNotePastTheEnd(bool with_mark) {
        std::string data = ReadFile(Path(".DAT"));
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
        const int64_t start = 127 + 768 * int64_t{LoadLE<uint16_t>(bytes + 23)};
        const size_t notes = static_cast<size_t>(start + LoadLE<uint16_t>(bytes + 21) * 2 + 36);
        ASSERT_EQ(data[notes], 1);
        StoreLE<int32_t>(reinterpret_cast<uint8_t*>(data.data()) + notes + 1, 5000);
        if (with_mark) data.push_back('\0');
        WriteFile(Path(".DAT"), data);
    }

    // A child that opens the table, and so repairs it, and stops in its
    // data-lost hook: it sends 'H' there and goes on at the next word, sends
    // 'D' once open, and exits 0 when the table then holds rows records.
    std::function<int(Channel&)> RepairerStoppedInItsHook(int rows) const {
        const std::string folder = dir_.path();
        return [folder, rows](Channel& channel) {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            TDataCursor c(*directory);
            c.SetTableName("stock");
            c.SetDataLostHook([&](TDataCursor&, uint8_t, const std::string&, bool&, bool&) {
                channel.Send('H');
                channel.Receive();
            });
            c.OpenCursor();
            channel.Send('D');
            return c.GetRecordCount() == rows ? 0 : 3;
        };
    }

    // Appends record code through a shared cursor of a fresh engine, its
    // flush killed at the kill_at-th write when kill_at > 0.
    static int Writer(const std::string& folder, const std::string& code, int kill_at) {
        FreshEngine();
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
        TDataCursor c(*directory);
        c.SetTableName("stock");
        c.OpenCursor();
        std::vector<uint8_t> image = Image(c, {code, "late", 7});
        const std::string note(900, 'z');
        if (c.OpenBlob(kNotesField, image.data(), 2, false, true) != 0) return 2;
        if (c.PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()), 900, false) != 0) {
            return 2;
        }
        os::fault::TFaultPlan plan;
        plan.Kill = true;
        plan.Nth = kill_at;
        if (kill_at > 0) os::fault::Arm(plan);
        c.AppendRecord(image.data(), false);
        return 0;
    }
};

// The reader repairs at its opening and stands on its second record; then
// another process appends a record (or dies part way through the flush of
// one); then the reader reads on to the end of its primary index. It must
// meet the appended record, or repair what the dead writer left, before
// its reads end. A reader that is not strict hears of other processes on a
// cache miss: the table holds more records than one read brings in, fewer
// than the record cache holds, so that a plain opening misses on the way
// and the caches the repair leaves behind decide.
TEST_F(RepairedOpenerTest, ItSeesLaterWritesAndLaterCuts) {
    MakeStock("stock", true);
    const TObjectCacheSizing sizing = RecordCacheSizing(Open().Table()->GetRecordSize());
    const int rows = (sizing.ReadAheadCount + sizing.DefaultCapacity) / 2;
    ASSERT_GT(rows, sizing.ReadAheadCount + 2);
    struct Case {
        const char* what;
        bool strict;
        int kill_at;  // 0: the writer completes
    };
    const Case cases[] = {
        {"an append, strict", true, 0},
        {"an append, not strict", false, 0},
        {"a writer killed after its mark, strict", true, 3},
        {"a writer killed after its mark, not strict", false, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        cursors_.clear();
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) std::filesystem::remove(Path(extension));
        MakeStock("stock", true);
        FillAndCut(rows);
        const std::string folder = dir_.path();
        const bool strict = k.strict;
        ChildProcess reader([&](Channel& channel) {
            FreshEngine();
            TDataSession* session = GetCurrentSession();
            session->SetStrictChangeDetection(strict);
            TDataDirectory* directory = session->OpenDataDirectory("Books", folder);
            TDataCursor c(*directory);
            c.SetTableName("stock");
            c.OpenCursor();
            std::vector<uint8_t> image(c.RecordSize());
            c.SelectIndex(0);
            c.SetToBegin();
            for (int i = 0; i < 2; ++i) {
                if (c.GetNextRecord(image.data()) != 0) return 3;
            }
            channel.Send('R');
            if (channel.Receive() != 'W') return 4;
            std::set<std::string> codes;
            while (c.GetNextRecord(image.data()) == 0) codes.insert(Row(c, image.data()).code);
            // What the reader met: 'L' the late record, 'n' neither.
            channel.Send(codes.count("LATE") == 1 ? 'L' : 'n');
            c.CloseCursor(false);
            return 0;
        });
        ASSERT_EQ(reader.Receive(), 'R');
        ASSERT_EQ(Unaccounted(), 0) << "the reader's opening repaired the table";
        {
            const int kill_at = k.kill_at;
            ChildProcess writer([&](Channel&) { return Writer(folder, "LATE", kill_at); });
            EXPECT_EQ(writer.Wait(), k.kill_at > 0 ? -1 : 0);
        }
        if (k.kill_at > 0) {
            ASSERT_GT(Unaccounted(), 0) << "the writer died after its mark";
        }
        reader.Send('W');
        const char met = reader.Receive();
        EXPECT_EQ(reader.Wait(), 0);
        if (k.kill_at == 0) {
            EXPECT_EQ(met, 'L') << "the reader missed the appended record";
        } else {
            EXPECT_EQ(Unaccounted(), 0) << "the reader left the dead writer's tail";
        }
    }
}

// A repairer forks inside its data-lost hook, in the middle of its repair
// and under its write lock, and the child returns into the repair it
// inherited. The files are the repairer's: every write, cut or sync the
// child tries through them is refused with an engine error, so the child
// changes nothing of them, whether the repairer waits until the child has
// ended or both go on at once; and the repairer's repair ends right.
TEST_F(RepairedOpenerTest, AChildForkedInsideTheRepairChangesNothingOfItsParents) {
    const int rounds = InCI() ? 20 : 40;
    const auto files = [this] {
        std::string all;
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) all += ReadFile(Path(extension)) + "|";
        return all;
    };
    // What a repairer's child did, as its exit code.
    constexpr int kRefused = 0, kRepaired = 1, kOtherError = 2;
    for (const bool parent_waits : {true, false}) {
        for (int round = 0; round < (parent_waits ? 3 : rounds); ++round) {
            SCOPED_TRACE(std::string(parent_waits ? "the repairer waits for its child" : "both go on at once") +
                         ", round " + std::to_string(round));
            cursors_.clear();
            for (const char* extension : {".DAT", ".IDX", ".BLB"}) std::filesystem::remove(Path(extension));
            MakeStock("stock", true);
            FillAndCut(4);
            LeadTheThirdNotePastTheEnd(false);
            const std::string folder = dir_.path();
            std::fflush(nullptr);
            // The repairer's exit code: 0, or 10 + its child's code when the
            // child did not end refused (parent_waits), 20 when the child
            // changed the files, 30 + the last two digits of the code of a
            // failed repair (47: a read error, 9217).
            const int code = RunInChild([&] {
                FreshEngine();
                const pid_t repairer = ::getpid();
                pid_t child = 0;
                int found = 0;
                TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
                TDataCursor c(*directory);
                c.SetTableName("stock");
                c.SetDataLostHook([&](TDataCursor&, uint8_t, const std::string&, bool&, bool&) {
                    if (::getpid() != repairer) return;
                    const std::string before = files();
                    std::fflush(nullptr);
                    child = ::fork();
                    if (child != 0 && parent_waits) {
                        int status = 0;
                        while (::waitpid(child, &status, 0) < 0) {
                        }
                        child = 0;
                        const int ended = WIFEXITED(status) ? WEXITSTATUS(status) : 9;
                        if (ended != kRefused) found = 10 + ended;
                        if (files() != before) found = 20;
                    } else if (child == 0) {
                        ::alarm(10);  // a hang ends the child
                    }
                });
                uint16_t error = 0;
                try {
                    c.OpenCursor();
                } catch (const EKELPAREngineError& e) {
                    error = e.ErrorCode;
                }
                if (::getpid() != repairer) {
                    ::_exit(error == KELPAR_WRITEERR ? kRefused : error == 0 ? kRepaired : kOtherError);
                }
                if (child > 0) {
                    while (::waitpid(child, nullptr, 0) < 0) {
                    }
                }
                if (found != 0) return found;
                if (error != 0) return 30 + error % 100;
                return c.GetRecordCount() == 4 ? 0 : 3;
            });
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
            EXPECT_EQ(ReadAll().size(), 4u);
        }
    }
}

// Lock retries that never sleep; at the call given (0: never) the waiter
// lets the repairing process finish and waits until it has.
class TRepairWaitServices : public os::SystemServices {
public:
    TRepairWaitServices(ChildProcess& repairer, int64_t release_at) : repairer_(repairer), release_at_(release_at) {}
    void Sleep(uint32_t) override { Count(); }
    void SleepMicroseconds(uint32_t) override { Count(); }
    int64_t Sleeps() const { return sleeps_; }

private:
    void Count() {
        if (++sleeps_ != release_at_) return;
        repairer_.Send('G');
        EXPECT_EQ(repairer_.Receive(), 'D');
    }
    ChildProcess& repairer_;
    int64_t release_at_;
    int64_t sleeps_ = 0;
};

// A process that opens the table while another one repairs it waits for
// the repair past the longest wait of a lock, and gets an error that says
// so when the repair takes longer than files of the table's size should;
// not the general lock failure.
TEST_F(RepairedOpenerTest, AnOpenerWaitsForAnotherProcesssRepair) {
    struct Case {
        const char* what;
        int64_t release_at;  // the sleep at which the repair may end; 0 never
    };
    const Case cases[] = {
        {"the repair ends in the second round of retries", kLockRetryCount + 100},
        {"the repair does not end", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        cursors_.clear();
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) std::filesystem::remove(Path(extension));
        MakeStock("stock", true);
        FillAndCut(4);
        // The third record's note runs past the BLOB file's end: the repair
        // reports it to the data-lost hook, under the write lock.
        LeadTheThirdNotePastTheEnd(false);
        ChildProcess repairer(RepairerStoppedInItsHook(4));
        ASSERT_EQ(repairer.Receive(), 'H') << "the repair is under way";
        TRepairWaitServices services(repairer, k.release_at);
        uint16_t code = 0;
        std::string text;
        {
            os::ScopedServices scope(services);
            try {
                TDataCursor& c = Open();
                EXPECT_EQ(c.GetRecordCount(), 4);
                EXPECT_FALSE(c.Table()->NeedsRepair());
            } catch (const EKELPAREngineError& e) {
                code = e.ErrorCode;
                text = e.ErrorText;
            }
        }
        if (k.release_at > 0) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(services.Sleeps(), k.release_at);
        } else {
            EXPECT_EQ(code, KELPAR_LOCKED);
            EXPECT_EQ(text, kRepairInProgress);
            EXPECT_GE(services.Sleeps(), 2 * int64_t{kLockRetryCount});
            repairer.Send('G');
            EXPECT_EQ(repairer.Receive(), 'D');
        }
        EXPECT_EQ(repairer.Wait(), 0);
        cursors_.clear();
        std::map<int32_t, StockRow> rows = ReadAll();
        EXPECT_EQ(rows.size(), 4u);
    }
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// Processes that had the table open before another process began to repair
// it read on while the repair holds the write lock: they wait for it as an
// opener does, past the longest wait of a lock, and read on once it ends;
// when it does not end in time they are told that the table is being
// repaired, not the general lock failure; strict or not.
TEST_F(RepairedOpenerTest, ReadersWaitForAnotherProcesssRepair) {
    struct Case {
        const char* what;
        bool strict;
        int64_t release_at;  // the sleep at which the repair may end; 0 never
    };
    const Case cases[] = {
        {"strict, the repair ends in the second round", true, kLockRetryCount + 100},
        {"strict, the repair does not end", true, 0},
        {"not strict, the repair ends in the second round", false, kLockRetryCount + 100},
        {"not strict, the repair does not end", false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        cursors_.clear();
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) std::filesystem::remove(Path(extension));
        MakeStock("stock", true);
        const TObjectCacheSizing sizing = RecordCacheSizing(Open().Table()->GetRecordSize());
        cursors_.clear();
        // More records than the reader's first reads bring in: a reader
        // that is not strict meets the lock on a cache miss.
        const int rows = sizing.ReadAheadCount * 3;
        FillAndCut(rows);
        std::filesystem::resize_file(Path(".DAT"), std::filesystem::file_size(Path(".DAT")) - 1);
        session_->SetStrictChangeDetection(k.strict);
        TDataCursor& reader = Open();
        std::vector<uint8_t> image(reader.RecordSize());
        reader.SelectIndex(0);
        reader.SetToBegin();
        ASSERT_EQ(reader.GetNextRecord(image.data()), 0);
        // Then a writer dies after its mark, with the third record's note
        // running past the BLOB file's end: the repair reports it to the
        // data-lost hook, under the write lock.
        LeadTheThirdNotePastTheEnd(true);
        ChildProcess repairer(RepairerStoppedInItsHook(rows));
        ASSERT_EQ(repairer.Receive(), 'H') << "the repair is under way";
        TRepairWaitServices services(repairer, k.release_at);
        uint16_t code = 0;
        std::string text;
        int read = 1;
        {
            os::ScopedServices scope(services);
            try {
                while (reader.GetNextRecord(image.data()) == 0) ++read;
            } catch (const EKELPAREngineError& e) {
                code = e.ErrorCode;
                text = e.ErrorText;
            }
        }
        if (k.release_at > 0) {
            EXPECT_EQ(code, 0) << code << " " << text;
            EXPECT_EQ(read, rows);
            EXPECT_EQ(services.Sleeps(), k.release_at);
        } else {
            EXPECT_EQ(code, KELPAR_LOCKED);
            EXPECT_EQ(text, kRepairInProgress);
            EXPECT_GE(services.Sleeps(), 2 * int64_t{kLockRetryCount});
        }
        if (k.release_at == 0 || services.Sleeps() < k.release_at) {
            repairer.Send('G');
            EXPECT_EQ(repairer.Receive(), 'D');
        }
        EXPECT_EQ(repairer.Wait(), 0);
        cursors_.clear();
        EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
        EXPECT_EQ(ReadAll().size(), static_cast<size_t>(rows));
    }
    session_->SetStrictChangeDetection(false);
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// A live writer in the middle of its flush leaves the same tail in the data
// file as one that died there, and holds the same locks a repair holds. A
// process whose lock times out behind it gets the plain lock time-out, at
// the end of one round of retries, never the text of a repair that is not
// running; the writer then finishes and its record stands.
TEST_F(RepairedOpenerTest, ALockThatTimesOutBehindALiveFlushIsThePlainTimeOut) {
    enum class Waiter { kOpening, kStrictRead, kAppend, kTransaction };
    struct Case {
        const char* what;
        Waiter waiter;
    };
    const Case cases[] = {
        {"a cursor opened", Waiter::kOpening},
        {"a strict reader reads on", Waiter::kStrictRead},
        {"a cursor appends", Waiter::kAppend},
        {"a transaction starts", Waiter::kTransaction},
    };
    constexpr int kRows = 3;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        cursors_.clear();
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) std::filesystem::remove(Path(extension));
        MakeStock("stock", true);
        FillWithNotes(kRows, true);
        session_->SetStrictChangeDetection(k.waiter == Waiter::kStrictRead);
        TDataCursor* waiter = k.waiter == Waiter::kOpening ? nullptr : &Open();
        std::vector<uint8_t> image(waiter != nullptr ? waiter->RecordSize() : 0);
        if (waiter != nullptr) {
            waiter->SelectIndex(0);
            waiter->SetToBegin();
            ASSERT_EQ(waiter->GetNextRecord(image.data()), 0);
        }
        // The writer stops at its flush's first index write: its mark and
        // its record are in the data file, its header is not.
        const std::string folder = Folder();
        ChildProcess writer([folder](Channel&) {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            TDataCursor c(*directory);
            c.SetTableName("stock");
            c.OpenCursor();
            std::vector<uint8_t> row = Image(c, {"LIVE", "late", 7});
            os::fault::TFaultPlan plan;
            plan.Pause = true;
            plan.File = ".IDX";
            os::fault::Arm(plan);
            c.AppendRecord(row.data(), false);
            os::fault::Disarm();
            return 0;
        });
        ASSERT_TRUE(writer.WaitStopped());
        ASSERT_GT(Unaccounted(), 0) << "the flush is under way";
        os::ManualServices services;
        uint16_t code = 0;
        std::string text;
        {
            os::ScopedServices scope(services);
            try {
                if (k.waiter == Waiter::kOpening) {
                    Open();
                } else if (k.waiter == Waiter::kStrictRead) {
                    while (waiter->GetNextRecord(image.data()) == 0) {
                    }
                } else if (k.waiter == Waiter::kAppend) {
                    std::vector<uint8_t> row = Image(*waiter, {"WAIT", "w", 1});
                    waiter->AppendRecord(row.data(), false);
                } else {
                    directory_->StartTransaction();
                }
            } catch (const EKELPAREngineError& e) {
                code = e.ErrorCode;
                text = e.ErrorText;
            }
        }
        EXPECT_FALSE(directory_->InTransaction());
        EXPECT_EQ(code, KELPAR_LOCKTIMEOUT) << text;
        EXPECT_NE(text, kRepairInProgress);
        EXPECT_LT(services.SleptMicroseconds, 2 * kLongestLockWaitMicroseconds) << "one round of retries";
        writer.Continue();
        EXPECT_EQ(writer.Wait(), 0);
        cursors_.clear();
        session_->SetStrictChangeDetection(false);
        EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
        // A fresh process reads the writer's record beside the others.
        EXPECT_EQ(RunInChild([folder] {
                      FreshEngine();
                      TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
                      TDataCursor c(*directory);
                      c.SetTableName("stock");
                      c.OpenCursor();
                      return c.GetRecordCount() == kRows + 1 ? 0 : 3;
                  }),
                  0);
    }
}

}  // namespace
}  // namespace kelpar::testing
