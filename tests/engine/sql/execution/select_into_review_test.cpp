// SELECT ... INTO and the calls that move a table's files, tried from
// outside: INTO the statement's own source, INTO a table another process
// has open, one prepared statement run twice, with the private folder on another file system (killed at
// each write and sync, and on a failing disk), two processes making one result name at once, an opening beside a
// live statement's staged files, and a rename racing a restructure, an emptying, a sort, a drop, a create or
// another statement on one name. A fresh
// reader then finds one whole table under one name, and the three-file
// check passes.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/sql/execution/private_folder_sql_fixture.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"

namespace kelpar::sqltest {
namespace {

using kelpar::testing::Channel;
using kelpar::testing::ChildProcess;
using kelpar::testing::InCI;
using Rows = std::vector<std::string>;

class SelectIntoReview : public PrivateFolderSqlFixture {
protected:
    void SetUp() override {
        PrivateFolderSqlFixture::SetUp();
        MakeTable("books", true);
        Fill("books");
    }

    // What the name holds after a restart: "none", or its rows sorted,
    // after the three-file check.
    Rows Holds(const std::string& name) { return FreshRead(name, true); }

    // The files of the folder and of the private folder other than the
    // tables' own three (and what the test made).
    std::string Leftovers() {
        std::string left = OthersInFolder();
        for (const auto& entry : std::filesystem::directory_iterator(work_)) left += " work/" + entry.path().filename().string();
        return left;
    }

    // Runs sql; the error's text, or "" when done.
    std::string Outcome(const std::string& sql) {
        try {
            Change(sql);
            return "";
        } catch (const EKELPAREngineError& e) {
            return "error " + std::to_string(e.ErrorCode) + ": " + e.ErrorText;
        }
    }

    static int RunSql(TDataDirectory& directory, const std::string& folder, const std::string& sql,
                      std::string* said = nullptr) {
        FolderFakeDatabase database(folder);
        TCursorBackend backend(*GetCurrentSession(), directory);
        TExecutingRunner runner(backend);
        try {
            TQueryStatement statement(database, &runner);
            statement.Prepare(sql);
            TDataCursor* cursor = nullptr;
            statement.Execute(cursor, false);
            return 0;
        } catch (const EKELPAREngineError& e) {
            if (said) *said = std::to_string(e.ErrorCode) + " " + e.ErrorText;
            return Saved(e.ErrorText) ? 2 : 1;
        }
    }
};

// INTO the table it reads from: the result replaces the table whole, or
// the statement is refused and the table is as it was (this dialect
// refuses it when bound).
TEST_F(SelectIntoReview, IntoItsOwnSourceReplacesItWholeOrLeavesIt) {
    const Rows before = Holds("books");
    Change("SELECT Title, Pages INTO expected FROM books WHERE Pages < 200");
    const Rows expected = Holds("expected");
    const std::string outcome = Outcome("SELECT Title, Pages INTO books FROM books WHERE Pages < 200");
    const Rows seen = Holds("books");
    std::cout << "[into its own source] " << (outcome.empty() ? "done" : outcome) << "\n";
    if (outcome.empty()) {
        EXPECT_EQ(seen, expected);
    } else {
        // Refused (before anything changed, or with the text saying nothing
        // was saved): the table as it was.
        EXPECT_EQ(seen, before) << outcome;
    }
    EXPECT_EQ(Leftovers(), "");
}

// INTO a table another process has open: refused, the table as it was,
// the text saying so, nothing left in either folder.
TEST_F(SelectIntoReview, IntoATableOpenInAnotherProcessLeavesItAsItWas) {
    Change("SELECT Title, Pages INTO r FROM books WHERE Pages < 100");
    const Rows before = Holds("r");
    ChildProcess reader([&](Channel& channel) {
        TDataDirectory* d = ChildDirectory();
        TDataCursor c(*d);
        c.SetTableName("r");
        c.OpenCursor();
        channel.Send('o');
        channel.Receive();
        return 0;
    });
    ASSERT_EQ(reader.Receive(), 'o');
    const std::string outcome = Outcome("SELECT Title, Pages INTO r FROM books ORDER BY Title");
    reader.Send('g');
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_NE(outcome.find("Nothing of the result was saved: the table r is as it was"), std::string::npos) << outcome;
    EXPECT_EQ(Holds("r"), before);
    EXPECT_EQ(Leftovers(), "");
}

// One prepared SELECT ... INTO run twice, the source changed between: the
// table holds each run's whole result after it, nothing left beside it.
TEST_F(SelectIntoReview, OnePreparedStatementRunTwiceReplacesItsResultEachTime) {
    auto statement = std::make_unique<TQueryStatement>(*database_, runner_.get());
    statement->Prepare("SELECT Title, Pages, Notes INTO r FROM books WHERE Pages < 300 ORDER BY Pages");
    TDataCursor* cursor = nullptr;
    statement->Execute(cursor, false);
    const int32_t first = cursor->GetRecordCount();
    Change("INSERT INTO books VALUES ('Added', 1, 'a note')");
    cursor = nullptr;
    statement->Execute(cursor, false);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->GetRecordCount(), first + 1);
    statement.reset();
    const Rows seen = Holds("r");
    EXPECT_EQ(seen.size(), static_cast<size_t>(first + 1));
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Added|1|?"), seen.end()) << ::testing::PrintToString(seen).substr(0, 300);
    EXPECT_EQ(Leftovers(), "");
}

// The private folder on another file system than the table's (the result
// is copied into place, not moved): SELECT ... INTO an existing table,
// killed at each write and sync and on a disk failing from each of them on,
// leaves the old table or the whole result, the text saying which; the
// statement run again leaves nothing beside the table or in the private
// folder.
TEST_F(SelectIntoReview, IntoFromAPrivateFolderOnAnotherFileSystemKilledOrFailing) {
    namespace fault = os::fault;
    const std::string other_disk = "/dev/shm/kelpar-review-" + std::to_string(::getpid());
    std::filesystem::create_directory(other_disk);
    struct stat here {}, there {};
    ::stat(Folder().c_str(), &here);
    ::stat(other_disk.c_str(), &there);
    if (here.st_dev == there.st_dev) {
        std::filesystem::remove_all(other_disk);
        GTEST_SKIP() << "no second file system";
    }
    work_ = other_disk;
    session_->SetPrivateDir(work_);
    const std::string sql = "SELECT Title, Pages, Notes INTO r FROM books ORDER BY Title, Pages";
    Change("SELECT Pages, Title INTO r FROM books WHERE Pages < 200 ORDER BY Pages");
    const Rows old_rows = Holds("r");
    Change(sql);
    const Rows expected = Holds("r");
    const std::filesystem::path saved_old = Folder() + "old";
    std::filesystem::create_directory(saved_old);
    Change("SELECT Pages, Title INTO r FROM books WHERE Pages < 200 ORDER BY Pages");
    Restart();
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) {
        if (std::filesystem::exists(Folder() + "r" + ext)) std::filesystem::copy_file(Folder() + "r" + ext, saved_old / (std::string("r") + ext));
    }
    const std::string fired = Folder() + "fired";
    const std::string folder = Folder();
    int runs = 0;
    for (const bool kill : {true, false}) {
        for (const fault::Call kind : {fault::Call::Write, fault::Call::Sync}) {
            if (InCI() && (!kill || kind != fault::Call::Sync)) continue;
            for (int n = 1;; ++n) {
                SCOPED_TRACE(std::string(kill ? "killed at " : "disk failing from ") +
                             (kind == fault::Call::Write ? "write " : "sync ") + std::to_string(n));
                ASSERT_LT(n, 600) << "never completes";
                for (const char* ext : {".DAT", ".IDX", ".BLB", ".NDT", ".NIX", ".NBL", ".RJN"}) std::filesystem::remove(Folder() + "r" + ext);
                for (const auto& entry : std::filesystem::directory_iterator(saved_old))
                    std::filesystem::copy_file(entry.path(), Folder() + entry.path().filename().string());
                const fault::TFaultPlan plan{kind, n, kill ? 0 : EIO, false, !kill, kill};
                std::string said;
                const int code = kelpar::testing::RunInChild([&] {
                    TDataDirectory* d = ChildDirectory();
                    fault::Arm(plan);
                    const int result = RunSql(*d, folder, sql, &said);
                    fault::Disarm();
                    if (fault::Fired()) std::fclose(std::fopen(fired.c_str(), "w"));
                    return result == 1 && said.find("Nothing of the result was saved") == std::string::npos ? 3 : result;
                });
                ++runs;
                const bool reached = code == -1 || std::filesystem::exists(fired);
                std::filesystem::remove(fired);
                const Rows seen = Holds("r");
                // -1 killed, 0 done, 1 "nothing saved", 2 "saved", 3 another text.
                const bool ok = (seen == expected && (code == -1 || code == 0 || code == 2)) ||
                                (seen == old_rows && (code == -1 || code == 1));
                EXPECT_TRUE(ok) << "code " << code << "; seen " << ::testing::PrintToString(seen).substr(0, 300);
                Change(sql);
                EXPECT_EQ(Holds("r"), expected);
                EXPECT_EQ(Leftovers(), "");
                if (HasFailure() || !reached) break;
            }
            if (HasFailure()) break;
        }
    }
    std::cout << "[into from another file system] " << runs << " runs\n";
    std::filesystem::remove_all(other_disk);
}

// A SELECT INTO r beside another SELECT INTO r, a DROP TABLE r or a
// rename r -> s in another process, many times: a fresh reader finds what
// some order of the calls that succeeded gives, each table whole, nothing
// left beside them.
TEST_F(SelectIntoReview, IntoOneNameBesideAnotherCallOnItLeavesWholeTables) {
    const std::string a = "SELECT Title, Pages INTO r FROM books WHERE Pages < 250 ORDER BY Pages";
    const std::string b = "SELECT Title, Pages, Notes INTO r FROM books WHERE Pages >= 250 ORDER BY Title";
    Change(a);
    const Rows result_a = Holds("r");
    Change(b);
    const Rows result_b = Holds("r");  // r before each round
    const std::filesystem::path stock = Folder() + "stock";
    std::filesystem::create_directory(stock);
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) std::filesystem::copy_file(Folder() + "r" + ext, stock / (std::string("r") + ext));
    const Rows none{"none"};
    using Outcome = std::pair<Rows, Rows>;  // r, s
    struct TPartner {
        const char* what;
        std::function<int(TDataDirectory&)> run;
        // The outcomes of the orders, by which calls succeeded.
        std::function<std::vector<Outcome>(bool select_done, bool partner_done)> orders;
    };
    const std::string folder = Folder();
    const std::vector<TPartner> partners = {
        {"select into", [&](TDataDirectory& d) { return RunSql(d, folder, b); },
         [&](bool x, bool y) {
             if (x && y) return std::vector<Outcome>{{result_a, none}, {result_b, none}};
             return std::vector<Outcome>{{x ? result_a : result_b, none}};
         }},
        {"drop", [&](TDataDirectory& d) { return RunSql(d, folder, "DROP TABLE r"); },
         [&](bool x, bool y) {
             if (x && y) return std::vector<Outcome>{{none, none}, {result_a, none}};
             if (y) return std::vector<Outcome>{{none, none}};
             return std::vector<Outcome>{{x ? result_a : result_b, none}};
         }},
        {"rename", [](TDataDirectory& d) {
             try {
                 TDataCursor c(d);
                 c.SetTableName("r");
                 c.RenameTable("s");
                 return 0;
             } catch (const EKELPAREngineError& e) {
                 return Saved(e.ErrorText) ? 2 : 1;
             }
         },
         [&](bool x, bool y) {
             if (x && y) return std::vector<Outcome>{{none, result_a}, {result_a, result_b}};
             if (y) return std::vector<Outcome>{{none, result_b}};
             return std::vector<Outcome>{{x ? result_a : result_b, none}};
         }},
    };
    const int rounds = InCI() ? 3 : 25;
    for (const TPartner& partner : partners) {
        int both = 0;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(partner.what) + ", round " + std::to_string(round));
            Restart();
            for (const char* name : {"r", "s"}) {
                for (const char* ext : {".DAT", ".IDX", ".BLB", ".RJN", ".NDT", ".NIX", ".NBL"})
                    std::filesystem::remove(Folder() + name + ext);
            }
            for (const auto& entry : std::filesystem::directory_iterator(stock))
                std::filesystem::copy_file(entry.path(), Folder() + entry.path().filename().string());
            ChildProcess first([&](Channel& channel) {
                TDataDirectory* d = ChildDirectory();
                channel.Send('r');
                if (channel.Receive() != 'g') return 98;
                return RunSql(*d, folder, a);
            });
            ChildProcess second([&](Channel& channel) {
                TDataDirectory* d = ChildDirectory();
                channel.Send('r');
                if (channel.Receive() != 'g') return 98;
                return partner.run(*d);
            });
            ASSERT_EQ(first.Receive(), 'r');
            ASSERT_EQ(second.Receive(), 'r');
            first.Send('g');
            second.Send('g');
            const int code_a = first.Wait(), code_b = second.Wait();
            ASSERT_LT(code_a, 3);
            ASSERT_LT(code_b, 3);
            const bool x = code_a != 1, y = code_b != 1;
            both += x && y;
            const Outcome seen{Holds("r"), Holds("s")};
            const std::vector<Outcome> orders = partner.orders(x, y);
            EXPECT_NE(std::find(orders.begin(), orders.end(), seen), orders.end())
                << code_a << " " << code_b << ": r " << ::testing::PrintToString(seen.first).substr(0, 200) << "; s "
                << ::testing::PrintToString(seen.second).substr(0, 200);
            EXPECT_EQ(Leftovers(), "");
            if (HasFailure()) return;
        }
        std::cout << "[select into beside " << partner.what << "] both done in " << both << " of " << rounds << "\n";
    }
}

// Processes sharing one private folder, each making its own result names
// over and over: no statement fails (one's removal of the work tables of
// killed statements never takes a live statement's), and a failure's text
// agrees with what the table holds.
TEST_F(SelectIntoReview, ProcessesSharingAPrivateFolderNeverTakeEachOthersWorkTables) {
    const int statements = InCI() ? 10 : 150;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int p = 0; p < 3; ++p) {
        children.push_back(std::make_unique<ChildProcess>([&, p](Channel& channel) {
            TDataDirectory* d = ChildDirectory();
            FolderFakeDatabase database(Folder());
            TCursorBackend backend(*GetCurrentSession(), *d);
            TExecutingRunner runner(backend);
            // The row count of a table, read through a fresh statement.
            auto count = [&](const std::string& sql) {
                TQueryStatement statement(database, &runner);
                statement.Prepare(sql);
                TDataCursor* cursor = nullptr;
                statement.Execute(cursor, false);
                return cursor->GetRecordCount();
            };
            channel.Send('r');
            if (channel.Receive() != 'g') return 98;
            int failed = 0;
            for (int i = 0; i < statements; ++i) {
                const std::string name = "r" + std::to_string(p) + "_" + std::to_string(i % 3);
                const std::string where = " WHERE Pages >= " + std::to_string(i * 5);
                std::string said;
                if (RunSql(*d, Folder(), "SELECT Title, Pages, Notes INTO " + name + " FROM books" + where + " ORDER BY Pages",
                           &said) != 0) {
                    ++failed;
                    const int32_t held = count("SELECT * FROM " + name);
                    const int32_t result = count("SELECT * FROM books" + where);
                    std::cout << "[statement " << i << " of process " << p << "] " << said << "; the table holds "
                              << held << " rows, the result " << result << std::endl;
                }
            }
            return failed;
        }));
    }
    for (auto& child : children) ASSERT_EQ(child->Receive(), 'r');
    for (auto& child : children) child->Send('g');
    for (auto& child : children) EXPECT_EQ(child->Wait(), 0) << "statements failed";
    EXPECT_EQ(Leftovers(), "");
}

// The step between the close of a statement's work table and its swap:
// another process's statement there (and its removal of the work tables of
// killed statements) leaves the work table be, and the result takes the
// table's place. Where the work table vanishes there all the same (a
// foreign hand), the failure says nothing was saved and the table is as
// it was: what stands is judged from the table's files, not from what is
// missing.
TEST_F(SelectIntoReview, AWorkTableClosedForItsSwapIsNotTakenForADeadOne) {
    const std::string into = "SELECT Title, Pages INTO r FROM books WHERE Pages >= 100 ORDER BY Title";
    Change(into);
    const Rows result = Holds("r");
    Change("SELECT Title, Pages INTO r FROM books WHERE Pages < 100");
    const Rows before = Holds("r");
    const std::string folder = Folder();
    std::string step_seen;
    SetRestructureStepHook([&](const std::string& step) {
        if (step != "work table closed") return;
        step_seen = step;
        ChildProcess other([&](Channel&) {
            SetRestructureStepHook(nullptr);
            TDataDirectory* d = ChildDirectory();
            return RunSql(*d, folder, "SELECT Title INTO s FROM books");
        });
        EXPECT_EQ(other.Wait(), 0);
    });
    const std::string beside = Outcome(into);
    SetRestructureStepHook(nullptr);
    EXPECT_EQ(step_seen, "work table closed");
    EXPECT_EQ(beside, "");
    EXPECT_EQ(Holds("r"), result);

    Change("SELECT Title, Pages INTO r FROM books WHERE Pages < 100");
    SetRestructureStepHook([&](const std::string& step) {
        if (step != "work table closed") return;
        for (const auto& entry : std::filesystem::directory_iterator(work_)) {
            if (entry.path().filename().string().starts_with("INTO")) std::filesystem::remove(entry.path());
        }
    });
    const std::string vanished = Outcome(into);
    SetRestructureStepHook(nullptr);
    EXPECT_NE(vanished.find("Nothing of the result was saved: the table r is as it was"), std::string::npos)
        << vanished;
    EXPECT_EQ(Holds("r"), before);
    Change("DROP TABLE s");
    EXPECT_EQ(Leftovers(), "");
}

// An opening in another process that meets a live statement's staged
// files (between their staging and the commit of its swap, into an existing
// table and into a new name) leaves them: the opening is refused or finds
// no table, and the statement puts its whole result in place.
TEST_F(SelectIntoReview, AnOpeningLeavesALiveStatementsStagedFiles) {
    const std::string folder = Folder();
    for (const char* name : {"r", "n"}) {
        SCOPED_TRACE(name);
        const std::string into = std::string("SELECT Title, Pages INTO ") + name + " FROM books ORDER BY Title";
        Change("SELECT Title, Pages INTO expected FROM books ORDER BY Title");
        const Rows result = Holds("expected");
        if (std::string(name) == "r") Change("SELECT Title INTO r FROM books WHERE Pages < 100");
        bool met = false;
        SetRestructureStepHook([&](const std::string& step) {
            if (step != "staged") return;
            met = std::filesystem::exists(folder + name + ".NDT");
            const int opened = kelpar::testing::RunInChild([&] {
                SetRestructureStepHook(nullptr);
                TDataDirectory* d = ChildDirectory();
                try {
                    TDataCursor c(*d);
                    c.SetTableName(name);
                    c.OpenCursor();
                    c.CloseCursor(true);
                    return 0;
                } catch (const EKELPAREngineError&) {
                    return 1;
                }
            });
            EXPECT_EQ(opened, 1);
            EXPECT_TRUE(std::filesystem::exists(folder + name + ".NDT")) << "the live statement's staged file went";
        });
        const std::string said = Outcome(into);
        SetRestructureStepHook(nullptr);
        EXPECT_TRUE(met);
        EXPECT_EQ(said, "");
        EXPECT_EQ(Holds(name), result);
        EXPECT_EQ(Leftovers(), "");
    }
}

// Where the private folder is the tables' folder (the default: the
// working folder), a user's table whose name looks like a work table's is
// not removed by a statement.
TEST_F(SelectIntoReview, UsersTablesInThePrivateFolderStay) {
    session_->SetPrivateDir(Folder());
    MakeTable("INTO7x1", false);
    Change("SELECT Title, Pages INTO r FROM books ORDER BY Pages");
    EXPECT_TRUE(std::filesystem::exists(Folder() + "INTO7x1.DAT")) << "the user's table INTO7x1 was removed";
}

// A rename t -> u racing a restructure, an emptying, a SELECT INTO t, a
// sort, a backup, a drop or a create of t in another process: the rename is done or
// refused, never "saved" with a step left (no write fails here), and a fresh
// reader finds what some order of the calls that succeeded gives (the table
// whole under one name; after a SELECT INTO or create that followed the
// rename, the new table under t and the old one under u), with nothing left
// beside it.
TEST_F(SelectIntoReview, RenameRacingAnotherChangeOfTheTableLeavesOneWholeTable) {
    Change("SELECT Title, Pages, Notes INTO t FROM books");
    const Rows old_rows = Holds("t");
    const std::filesystem::path stock = Folder() + "stock";
    std::filesystem::create_directory(stock);
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) std::filesystem::copy_file(Folder() + "t" + ext, stock / (std::string("t") + ext));
    auto put_back = [&] {
        for (const char* name : {"t", "u"}) {
            for (const char* ext : {".DAT", ".IDX", ".BLB", ".RJN", ".NDT", ".NIX", ".NBL", ".DBK", ".IBK", ".BBK"})
                std::filesystem::remove(Folder() + name + ext);
        }
        for (const auto& entry : std::filesystem::directory_iterator(stock))
            std::filesystem::copy_file(entry.path(), Folder() + entry.path().filename().string());
    };
    struct TRacer {
        const char* what;
        bool makes_new;  // succeeding after the rename, it makes a new t
        std::function<void(TDataDirectory&)> run;
    };
    const std::string folder = Folder();
    const std::vector<TRacer> racers = {
        {"alter", false, [&](TDataDirectory& d) {
             if (RunSql(d, folder, "ALTER TABLE t ADD Extra INTEGER NOBACKUP") != 0) throw 1;
         }},
        {"empty", false, [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.SetExclusive(true);
             c.OpenCursor();
             c.EmptyTable();
         }},
        {"select into", true, [&](TDataDirectory& d) {
             if (RunSql(d, folder, "SELECT Title, Pages INTO t FROM books WHERE Pages < 100") != 0) throw 1;
         }},
        {"sort", false, [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.SetExclusive(true);
             c.OpenCursor();
             TFieldDesc key;
             if (!c.Table()->FindFieldDescByName("Pages", key)) throw 1;
             key.Descending = 1;
             c.SortRecords({key}, TSortOptions{});
         }},
        {"backup", false, [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.BackupTableFiles();
         }},
        {"drop", false, [&](TDataDirectory& d) {
             if (RunSql(d, folder, "DROP TABLE t") != 0) throw 1;
         }},
        {"create", true, [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.SetExclusive(true);
             TTableDefinition definition = kelpar::testing::BookDefinition(false);
             definition.AllowNoPrimaryIndex = true;
             definition.Overwrite = true;
             c.CreateTable(definition);
         }},
    };
    const Rows none{"none"};
    const int rounds = InCI() ? 4 : 40;
    std::mt19937 random(7);
    for (const TRacer& racer : racers) {
        // What the call alone makes of t.
        put_back();
        Restart();
        racer.run(*directory_);
        const Rows changed_rows = Holds("t");
        int renamed = 0, changed = 0, wrong = 0;
        for (int round = 0; round < rounds && wrong < 3; ++round) {
            SCOPED_TRACE(std::string(racer.what) + ", round " + std::to_string(round));
            Restart();
            put_back();
            const int delay = static_cast<int>(random() % 4000);
            ChildProcess mover([&](Channel& channel) {
                TDataDirectory* d = ChildDirectory();
                channel.Send('r');
                if (channel.Receive() != 'g') return 98;
                try {
                    TDataCursor c(*d);
                    c.SetTableName("t");
                    c.RenameTable("u");
                    return 0;
                } catch (const EKELPAREngineError& e) {
                    std::FILE* f = std::fopen((folder + "work/said").c_str(), "w");
                    std::fprintf(f, "%d %s (%s)", e.ErrorCode, e.ErrorText.c_str(), e.ErrorTable.c_str());
                    std::fclose(f);
                    return Saved(e.ErrorText) ? 2 : 1;
                }
            });
            ChildProcess other([&](Channel& channel) {
                TDataDirectory* d = ChildDirectory();
                channel.Send('r');
                if (channel.Receive() != 'g') return 98;
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                try {
                    racer.run(*d);
                    return 0;
                } catch (...) {
                    return 1;
                }
            });
            ASSERT_EQ(mover.Receive(), 'r');
            ASSERT_EQ(other.Receive(), 'r');
            mover.Send('g');
            other.Send('g');
            const int move_code = mover.Wait();
            const bool moved = move_code == 0, done = other.Wait() == 0;
            std::string said;
            if (std::filesystem::exists(work_ + "/said")) {
                std::ifstream in(work_ + "/said");
                std::getline(in, said);
                std::filesystem::remove(work_ + "/said");
            }
            // No write fails here: the rename is done whole or refused,
            // never "saved" with a step left to a later call.
            EXPECT_NE(move_code, 2) << racer.what << ": the rename said: " << said;
            wrong += move_code == 2 ? 1 : 0;
            renamed += moved;
            changed += done;
            const std::pair<Rows, Rows> seen{Holds("t"), Holds("u")};
            std::vector<std::pair<Rows, Rows>> orders;
            if (moved && done) {
                orders.push_back({none, changed_rows});
                if (racer.makes_new) orders.push_back({changed_rows, old_rows});
            } else if (moved) {
                orders.push_back({none, old_rows});
            } else if (done) {
                orders.push_back({changed_rows, none});
            } else {
                orders.push_back({old_rows, none});
            }
            const bool sound = std::find(orders.begin(), orders.end(), seen) != orders.end();
            wrong += sound ? 0 : 1;
            EXPECT_TRUE(sound) << "rename " << (moved ? "done" : "refused") << ", " << racer.what << " "
                               << (done ? "done" : "refused") << "; the rename said: " << said << "; t: " << ::testing::PrintToString(seen.first).substr(0, 200)
                               << "; u: " << ::testing::PrintToString(seen.second).substr(0, 200);
            // A backup's files are its result, not a leftover.
            for (const char* ext : {".DBK", ".IBK", ".BBK"}) std::filesystem::remove(Folder() + "t" + ext);
            EXPECT_EQ(Leftovers(), "");
        }
        std::cout << "[rename beside " << racer.what << "] renamed " << renamed << ", changed " << changed << " of "
                  << rounds << "\n";
    }
}

}  // namespace
}  // namespace kelpar::sqltest
