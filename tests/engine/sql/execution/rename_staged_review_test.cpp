// A table's name moved, copied or opened while another call has staged
// files beside it, tried from outside: a rename, backup, delete, create or
// SELECT ... INTO in another process or thread beside a sort that stages
// its sorted file or has just committed it; an opening that meets what a
// killed SELECT ... INTO left, under another spelling of the name, in
// another thread beside a live statement, or read-only; a rename beside a
// reader, openers of both names, and inserts in another process. Each
// call's outcome is judged against a fresh read of the files (the records
// in their order, the three-file check) and what is left beside the table.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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

class RenameStagedReview : public PrivateFolderSqlFixture {
protected:
    void SetUp() override {
        PrivateFolderSqlFixture::SetUp();
        MakeTable("books", true);
        const char* titles[] = {"Emma", "Ulysses", "Walden", "Dracula", "Beloved"};
        for (int i = 0; i < 40; ++i) {
            Change("INSERT INTO books VALUES ('" + std::string(titles[i % 5]) + "', " +
                   std::to_string((i * 37) % 500) + ", " + (i % 3 == 0 ? "NULL" : "'note " + std::to_string(i) + "'") +
                   ")");
        }
    }

    // What a fresh reader finds under the name: "none", or the rows in the
    // table's own order, then the three-file check's problems.
    Rows InOrder(const std::string& name) { return FreshRead(name, false); }

    // The files of the folder other than the tables' own three.
    std::string Beside() { return OthersInFolder(); }

    // Runs sql through an engine of the caller's: 0 when done, else the
    // error's code, its text in said.
    static int RunSql(TDataDirectory& directory, const std::string& folder, const std::string& sql,
                      std::string* said = nullptr) {
        FolderFakeDatabase database(folder);
        TCursorBackend backend(directory.Session(), directory);
        TExecutingRunner runner(backend);
        try {
            TQueryStatement statement(database, &runner);
            statement.Prepare(sql);
            TDataCursor* cursor = nullptr;
            statement.Execute(cursor, false);
            return 0;
        } catch (const EKELPAREngineError& e) {
            if (said) *said = std::to_string(e.ErrorCode) + " " + e.ErrorText;
            return e.ErrorCode;
        }
    }

    // Renames t to u through this process's engine: "" when done, else the
    // error's code and text.
    std::string RenameTtoU() {
        try {
            TDataCursor c(*directory_);
            c.SetTableName("t");
            c.RenameTable("u");
            return "";
        } catch (const EKELPAREngineError& e) {
            return std::to_string(e.ErrorCode) + " " + e.ErrorText;
        }
    }
};

// Runs body beside this thread: in a child process with an engine of its
// own, or in a thread of this process with a session of its own; Wait()
// gives body's result.
class TBeside {
public:
    TBeside(bool thread, const std::string& folder, const std::string& work,
            const std::function<int(TDataDirectory&)>& body) {
        if (thread) {
            thread_ = std::thread([this, folder, body] {
                TDataSession* session = nullptr;
                CreateSession(session);
                TDataDirectory* d = session->OpenDataDirectory("Beside", folder);
                try {
                    result_ = body(*d);
                } catch (...) {
                    result_ = 99;
                }
                session->CloseDataDirectory(d);
                FreeSession(session);
            });
            return;
        }
        child_ = std::make_unique<ChildProcess>([folder, work, body](Channel&) {
            kelpar::testing::FreshEngine();
            TDataSession* session = GetCurrentSession();
            session->SetPrivateDir(work);
            return body(*session->OpenDataDirectory("Beside", folder));
        });
    }
    int Wait() {
        if (child_) return child_->Wait();
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    ~TBeside() { Wait(); }

private:
    std::unique_ptr<ChildProcess> child_;
    std::thread thread_;
    int result_ = -1;
};

// Whether the file is there within 20 seconds.
bool Appears(const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
}

// A sort of t (held exclusively, no index) stages the sorted data file as
// t.NDT, then commits with its journal t.RJN and copies the staged file in.
// A rename of t to u, or its backup, in another process or thread once the
// sort's file is staged (or once its journal stands) is refused because t
// is open (11013): refused, it changes nothing, the sort's staged file
// included, and its text does not tell of a table cut off. The sort then
// either stands (done, or "saved") with t's records in the sorted order,
// or fails with t as it was; t passes the three-file check and nothing is
// left beside it.
class RenameBesideASort : public RenameStagedReview {
protected:
    struct TRacer {
        const char* what;
        std::function<void(TDataCursor&)> run;
    };
    void Race(const std::vector<TRacer>& racers, const std::vector<bool>& phases) {
        // A table big enough that the sort stays a while in its staging.
        Change("SELECT a.Title, b.Pages INTO big FROM books a, books b, books c WHERE c.Pages < 100");
        const Rows before = InOrder("big");
        ASSERT_GT(before.size(), 10000u);
        Rows sorted = before;
        std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
            return std::stoi(a.substr(a.find('|') + 1)) > std::stoi(b.substr(b.find('|') + 1));
        });
        const std::string folder = Folder();
        const std::string work = work_;
        std::filesystem::create_directory(folder + "stock");
        for (const char* ext : {".DAT", ".IDX"}) {
            std::filesystem::copy_file(folder + "big" + ext, folder + "stock/t" + ext);
        }
        for (const bool committed : phases) {
        const std::string trigger = folder + (committed ? "t.RJN" : "t.NDT");
        for (const bool thread : {false, true}) {
            for (const TRacer& racer : racers) {
                const std::string what =
                    std::string(racer.what) + (thread ? " in another thread" : " in another process");
                SCOPED_TRACE(what);
                Restart();
                for (const char* ext : {".DAT", ".IDX"}) {
                    std::filesystem::copy_file(folder + "stock/t" + ext, folder + "t" + ext,
                                               std::filesystem::copy_options::overwrite_existing);
                }
                // The racer runs once the trigger is there; after the
                // commit, the sort waits for it.
                TBeside other(thread, folder, work, [&](TDataDirectory& d) {
                    if (!Appears(trigger)) return 97;
                    int code = 0;
                    try {
                        TDataCursor c(d);
                        c.SetTableName("t");
                        racer.run(c);
                    } catch (const EKELPAREngineError& e) {
                        std::ofstream(work + "/said") << e.ErrorCode << " " << e.ErrorText;
                        code = 1;
                    }
                    std::ofstream(work + "/raced").put('x');
                    return code;
                });
                SetRestructureStepHook([&](const std::string& step) {
                    if (step == "sort journal") Appears(work + "/raced");
                });
                std::string sort_said;
                bool stands = false;
                {
                    TDataCursor c(*directory_);
                    c.SetTableName("t");
                    c.SetExclusive(true);
                    c.OpenCursor();
                    TFieldDesc key;
                    ASSERT_TRUE(c.Table()->FindFieldDescByName("Pages", key));
                    key.Descending = 1;
                    try {
                        ASSERT_TRUE(c.SortRecords({key}, TSortOptions{}));
                        stands = true;
                    } catch (const EKELPAREngineError& e) {
                        sort_said = std::to_string(e.ErrorCode) + " " + e.ErrorText;
                        stands = Saved(e.ErrorText);
                    }
                    SetRestructureStepHook(nullptr);
                    try {
                        c.CloseCursor(true);
                    } catch (const EKELPAREngineError&) {
                    }
                }
                const int raced = other.Wait();
                std::string said;
                std::getline(std::ifstream(work + "/said"), said);
                std::filesystem::remove(work + "/said");
                std::filesystem::remove(work + "/raced");
                const Rows seen = InOrder("t");
                const char* holds =
                    seen == sorted ? "the sorted order" : seen == before ? "the old order" : "neither order";
                std::cout << "[" << what << (committed ? " after the sort's commit" : " while the sort stages")
                          << "] it said: " << said << "; the sort said: " << (sort_said.empty() ? "done" : sort_said)
                          << "; t holds " << holds << "\n";
                EXPECT_EQ(raced, 1) << "not refused beside the open table";
                EXPECT_TRUE(said.starts_with(std::to_string(KELPAR_OSEACCES) + " ")) << said;
                EXPECT_TRUE(seen == (stands ? sorted : before))
                    << "the sort said: " << (sort_said.empty() ? "done" : sort_said) << "; t holds " << holds << " ("
                    << seen.size() << " rows)";
                EXPECT_FALSE(std::filesystem::exists(folder + "u.DAT"));
                EXPECT_FALSE(std::filesystem::exists(folder + "t.DBK"));
                EXPECT_EQ(Beside(), "");
            }
        }
        }
    }
    // Renaming t to u, backing it up.
    static std::vector<TRacer> Moves() {
        return {{"rename", [](TDataCursor& c) { c.RenameTable("u"); }},
                {"backup", [](TDataCursor& c) { c.BackupTableFiles(); }}};
    }
};

TEST_F(RenameBesideASort, WhileItStagesLeavesTheSortWhole) { Race(Moves(), {false}); }

TEST_F(RenameBesideASort, AfterItsCommitIsRefusedAsInUse) { Race(Moves(), {true}); }

// The other calls of the family beside a sort, staging or committed: a
// delete, a create over t and a SELECT ... INTO t are refused (11013) and
// the sort stands whole.
TEST_F(RenameBesideASort, DeleteCreateOrSelectIntoLeaveTheSortWhole) {
    const std::string folder = Folder();
    Race({{"delete", [](TDataCursor& c) { c.DeleteTable(); }},
          {"create", [](TDataCursor& c) {
               TTableDefinition definition = kelpar::testing::BookDefinition(false);
               definition.AllowNoPrimaryIndex = true;
               definition.Overwrite = true;
               c.SetExclusive(true);
               c.CreateTable(definition);
           }},
          {"select into", [folder](TDataCursor& c) {
               std::string said;
               if (RunSql(c.Directory(), folder, "SELECT Title, Pages INTO t FROM books", &said) != 0) {
                   RaiseEngineError(static_cast<uint16_t>(std::stoi(said)), {}, {}, {}, {}, {}, {},
                                    said.substr(said.find(' ') + 1));
               }
           }}},
         {false, true});
}

// A SELECT ... INTO a new name killed once its result is staged beside the
// name (no journal yet) leaves the staged files and no table. A fresh
// process that opens the name in another letter case (one table on a
// case-blind folder) finds no table and removes them, as an opening in the
// statement's own spelling does.
TEST_F(RenameStagedReview, AnOpeningInAnotherLetterCaseRemovesAKilledStatementsStagedFiles) {
    const std::string folder = Folder();
    struct TCase {
        const char* into;
        const char* opened;
    };
    for (const TCase& c : {TCase{"n", "n"}, TCase{"N", "n"}, TCase{"m", "M"}}) {
        SCOPED_TRACE(std::string("INTO ") + c.into + ", opened as " + c.opened);
        Restart();
        const int killed = kelpar::testing::RunInChild([&] {
            TDataDirectory* d = ChildDirectory();
            SetRestructureStepHook([](const std::string& step) {
                if (step == "staged") ::raise(SIGKILL);
            });
            FolderFakeDatabase database(folder);
            TCursorBackend backend(*GetCurrentSession(), *d);
            TExecutingRunner runner(backend);
            TQueryStatement statement(database, &runner);
            statement.Prepare(std::string("SELECT Title, Pages, Notes INTO ") + c.into + " FROM books ORDER BY Title");
            TDataCursor* cursor = nullptr;
            statement.Execute(cursor, false);
            return 0;
        });
        ASSERT_EQ(killed, -1);
        ASSERT_TRUE(std::filesystem::exists(folder + c.into + ".NDT"));
        const int opened = kelpar::testing::RunInChild([&] {
            TDataDirectory* d = ChildDirectory();
            try {
                TDataCursor cursor(*d);
                cursor.SetTableName(c.opened);
                cursor.OpenCursor();
                return 0;
            } catch (const EKELPAREngineError& e) {
                return e.ErrorCode == KELPAR_OSENOENT ? 1 : 2;
            }
        });
        EXPECT_EQ(opened, 1) << "the opening did not find 'no table'";
        EXPECT_EQ(Beside(), "") << "after an opening of " << c.opened;
        for (const char* ext : {".NDT", ".NIX", ".NBL"}) std::filesystem::remove(folder + c.into + ext);
    }
}

// An opening in another thread of the statement's process, while a
// SELECT ... INTO (an existing table r, a new name n) has staged its
// result and not yet committed its swap: the opening is refused or finds
// no table, leaves the statement's staged files, and the statement puts
// its whole result in place.
TEST_F(RenameStagedReview, AnOpeningInAnotherThreadLeavesALiveStatementsStagedFiles) {
    const std::string folder = Folder();
    Change("SELECT Title, Pages INTO r FROM books WHERE Pages < 100");
    for (const char* name : {"r", "n"}) {
        SCOPED_TRACE(name);
        Restart();
        bool met = false, left = false;
        int opened = -1;
        SetRestructureStepHook([&](const std::string& step) {
            if (step != "staged") return;
            met = std::filesystem::exists(folder + name + ".NDT");
            std::thread opener([&] {
                TDataSession* session = nullptr;
                CreateSession(session);
                TDataDirectory* d = session->OpenDataDirectory("Opener", folder);
                try {
                    TDataCursor c(*d);
                    c.SetTableName(name);
                    c.OpenCursor();
                    c.CloseCursor(true);
                    opened = 0;
                } catch (const EKELPAREngineError& e) {
                    opened = e.ErrorCode;
                }
                session->CloseDataDirectory(d);
                FreeSession(session);
            });
            opener.join();
            left = std::filesystem::exists(folder + name + ".NDT");
        });
        const std::string sql = std::string("SELECT Title, Pages, Notes INTO ") + name + " FROM books ORDER BY Pages";
        std::string said;
        try {
            Change(sql);
        } catch (const EKELPAREngineError& e) {
            said = std::to_string(e.ErrorCode) + " " + e.ErrorText;
        }
        SetRestructureStepHook(nullptr);
        EXPECT_TRUE(met);
        EXPECT_NE(opened, 0) << "the opening took the table mid-swap";
        EXPECT_TRUE(left) << "the opening removed the live statement's staged file";
        EXPECT_EQ(said, "");
        Change(std::string("SELECT Title, Pages, Notes INTO expected FROM books ORDER BY Pages"));
        EXPECT_EQ(InOrder(name), InOrder("expected"));
        EXPECT_EQ(Beside(), "");
    }
}

// A rename t -> u beside a reader in another process that is part way
// through t's records: refused (11013) with nothing moved, and the reader
// reads every record and note on. Once the reader closed, the rename is
// done. During that rename (after its commit), a process opening t or u is
// refused and opens nothing: neither name shows half a table, and a fresh
// reader then finds the table whole under u.
TEST_F(RenameStagedReview, ARenameBesideAReaderOrOpenersInAnotherProcess) {
    const std::string folder = Folder();
    Change("SELECT Title, Pages, Notes INTO t FROM books");
    const Rows whole = InOrder("t");
    Restart();
    ChildProcess reader([&](Channel& channel) {
        TDataDirectory* d = ChildDirectory();
        TDataCursor c(*d);
        c.SetTableName("t");
        c.OpenCursor();
        std::vector<uint8_t> image(c.RecordSize());
        int read = 0;
        while (read < 10 && c.GetNextRecord(image.data()) == 0) ++read;
        channel.Send('o');
        if (channel.Receive() != 'g') return 98;
        while (c.GetNextRecord(image.data()) == 0) ++read;
        c.CloseCursor(true);
        // Every record and every note, read by this opening after the rename.
        std::string said;
        if (RunSql(*d, folder, "SELECT COUNT(*) FROM t WHERE Notes IS NOT NULL", &said) != 0) return 97;
        return read;
    });
    ASSERT_EQ(reader.Receive(), 'o');
    const std::string refused = RenameTtoU();
    EXPECT_TRUE(refused.starts_with(std::to_string(KELPAR_OSEACCES) + " ")) << refused;
    EXPECT_EQ(Beside(), "");
    EXPECT_FALSE(std::filesystem::exists(folder + "u.DAT"));
    reader.Send('g');
    EXPECT_EQ(reader.Wait(), static_cast<int>(whole.size())) << "the reader's records after the refused rename";
    EXPECT_EQ(InOrder("t"), whole);

    // Openers of either name while the rename runs, after its commit.
    const auto open_in_child = [&](const char* name) {
        return kelpar::testing::RunInChild([&] {
            SetRestructureStepHook(nullptr);
            TDataDirectory* d = ChildDirectory();
            try {
                TDataCursor c(*d);
                c.SetTableName(name);
                c.OpenCursor();
                c.CloseCursor(true);
                return 0;
            } catch (const EKELPAREngineError& e) {
                std::ofstream(work_ + "/said." + name) << e.ErrorCode << " " << e.ErrorText;
                return 1;
            }
        });
    };
    Restart();
    int opened_t = -1, opened_u = -1;
    SetRestructureStepHook([&](const std::string& step) {
        if (step != "move committed") return;
        opened_t = open_in_child("t");
        opened_u = open_in_child("u");
    });
    const std::string moved = RenameTtoU();
    SetRestructureStepHook(nullptr);
    for (const char* name : {"t", "u"}) {
        std::string said;
        std::getline(std::ifstream(work_ + "/said." + name), said);
        std::filesystem::remove(work_ + "/said." + name);
        std::cout << "[an opening of " << name << " during the rename] " << (said.empty() ? "opened" : said) << "\n";
    }
    EXPECT_EQ(moved, "");
    EXPECT_EQ(opened_t, 1);
    EXPECT_EQ(opened_u, 1);
    EXPECT_EQ(InOrder("t"), Rows{"none"});
    EXPECT_EQ(InOrder("u"), whole);
    EXPECT_EQ(Beside(), "");
}

// A rename t -> u racing another process that appends to t, one INSERT
// after another (each opens and closes t), over many rounds: every insert
// that said done is in the table, no other; the table is whole under the
// one name the rename's outcome gives, nothing beside it.
TEST_F(RenameStagedReview, ARenameRacingAppendsLosesNoInsert) {
    const std::string folder = Folder();
    Change("SELECT Title, Pages, Notes INTO t FROM books");
    Change("SELECT Title, Pages, Notes INTO stock FROM books");
    const int rounds = InCI() ? 3 : 30;
    int renamed = 0, refused = 0, inserted = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Restart();
        for (const char* name : {"t", "u"}) {
            for (const char* ext : {".DAT", ".IDX", ".BLB"}) std::filesystem::remove(folder + name + ext);
        }
        for (const char* ext : {".DAT", ".IDX", ".BLB"}) {
            std::filesystem::copy_file(folder + "stock" + ext, folder + "t" + ext);
        }
        ChildProcess appender([&](Channel& channel) {
            TDataDirectory* d = ChildDirectory();
            channel.Send('r');
            if (channel.Receive() != 'g') return 98;
            int done = 0;
            for (int i = 0; i < 60; ++i) {
                const int code = RunSql(*d, folder,
                                        "INSERT INTO t VALUES ('A" + std::to_string(i) + "', " + std::to_string(1000 + i) +
                                            ", 'appended " + std::to_string(i) + "')");
                if (code == 0) {
                    ++done;
                    std::ofstream(work_ + "/appended", std::ios::app) << i << "\n";
                }
            }
            return done;
        });
        ASSERT_EQ(appender.Receive(), 'r');
        appender.Send('g');
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 20)));
        std::string said = "not tried";
        for (int tries = 0; tries < 200 && !said.empty(); ++tries) {
            said = RenameTtoU();
            refused += said.empty() ? 0 : 1;
            if (!said.empty()) {
                EXPECT_TRUE(said.starts_with(std::to_string(KELPAR_OSEACCES) + " ")) << said;
            }
        }
        inserted += appender.Wait();
        Rows expected = InOrder("stock");
        {
            std::ifstream in(work_ + "/appended");
            for (std::string line; std::getline(in, line);) {
                expected.push_back("A" + line + "|" + std::to_string(1000 + std::stoi(line)) + "|?");
            }
        }
        std::filesystem::remove(work_ + "/appended");
        const bool moved = said.empty();
        renamed += moved;
        Rows seen = InOrder(moved ? "u" : "t");
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected) << "rename " << (moved ? "done" : said);
        EXPECT_EQ(InOrder(moved ? "t" : "u"), Rows{"none"});
        EXPECT_EQ(Beside(), "");
    }
    std::cout << "[rename racing appends] renamed in " << renamed << " of " << rounds << " rounds, " << refused
              << " tries refused, " << inserted << " inserts done\n";
}

// A read-only opener in a fresh process meets what a killed sort of t
// (before its commit) and a killed SELECT ... INTO r (its result staged,
// no journal) left beside the tables: it opens each table as it was (the
// same records in the same order, the table's own files not written) and
// the staged files go.
TEST_F(RenameStagedReview, AReadOnlyOpenerMeetingLeftoversOpensTheTableAsItWas) {
    const std::string folder = Folder();
    Change("SELECT Title, Pages, Notes INTO t FROM books");
    Change("SELECT Title, Pages INTO r FROM books WHERE Pages < 200");
    const Rows t_rows = InOrder("t"), r_rows = InOrder("r");
    Restart();
    const int sort_killed = kelpar::testing::RunInChild([&] {
        TDataDirectory* d = ChildDirectory();
        TDataCursor c(*d);
        c.SetTableName("t");
        c.SetExclusive(true);
        c.OpenCursor();
        TFieldDesc key;
        if (!c.Table()->FindFieldDescByName("Pages", key)) return 2;
        os::fault::Arm({.Kind = os::fault::Call::Write, .Nth = 1, .Kill = true, .File = ".NDT"});
        c.SortRecords({key}, TSortOptions{});
        return 0;
    });
    const int into_killed = kelpar::testing::RunInChild([&] {
        TDataDirectory* d = ChildDirectory();
        SetRestructureStepHook([](const std::string& step) {
            if (step == "staged") ::raise(SIGKILL);
        });
        return RunSql(*d, folder, "SELECT Title, Pages INTO r FROM books ORDER BY Title");
    });
    ASSERT_EQ(sort_killed, -1);
    ASSERT_EQ(into_killed, -1);
    ASSERT_TRUE(std::filesystem::exists(folder + "t.NDT"));
    ASSERT_TRUE(std::filesystem::exists(folder + "r.NDT"));
    const auto bytes = [&](const std::string& file) {
        std::ifstream in(folder + file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string t_data = bytes("t.DAT"), t_index = bytes("t.IDX"), r_data = bytes("r.DAT");
    const int opened = kelpar::testing::RunInChild([&] {
        TDataDirectory* d = ChildDirectory();
        for (const char* name : {"t", "r"}) {
            TDataCursor c(*d);
            c.SetTableName(name);
            c.SetReadOnly(true);
            try {
                c.OpenCursor();
            } catch (const EKELPAREngineError& e) {
                return 1;
            }
            c.CloseCursor(true);
        }
        return 0;
    });
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(Beside(), "");
    EXPECT_EQ(bytes("t.DAT"), t_data);
    EXPECT_EQ(bytes("t.IDX"), t_index);
    EXPECT_EQ(bytes("r.DAT"), r_data);
    EXPECT_EQ(InOrder("t"), t_rows);
    EXPECT_EQ(InOrder("r"), r_rows);
}

}  // namespace
}  // namespace kelpar::sqltest
