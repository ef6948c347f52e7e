// The whole-table operations on a table's files (rename, backup, delete,
// emptying, the index backup and its restore, the rebuild of the identifier
// index), each killed at every write and sync of its files (the fault seam)
// and run on a disk failing from each of them on. Every step runs in a
// process of its own: one makes the table (records with notes telling whose
// they are), one runs the operation, and a fresh one opens every name the
// operation touched, reads every record and note, and runs the three-file
// check. Each name must hold one whole table (the one it held before, or the
// one the operation moved there) or none, never files of two tables; a
// failure must say what stands. Also: targets taken by any file of another
// table, restructure journals left by a kill, and index backups that do not
// match the data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "engine/core/definitions/table_definitions.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/library/files/file_handler.h"
#include "engine/library/files/path_helpers.h"
#include "engine/core/session/data_session.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

namespace fault = os::fault;

bool AllExist(const TTableFileNames& names) {
    return EngineFileExists(names.Data, true) && EngineFileExists(names.Index, true) &&
           EngineFileExists(names.Blob, true);
}

constexpr int kRecords = 12;

// Child exit codes.
constexpr int kDone = 0;
constexpr int kFailedSaved = 10;      // the error said the change stands
constexpr int kFailedNothing = 11;    // the error said nothing of it stands
constexpr int kCloseSaidSaved = 12;   // the close after a failed emptying told of it again
constexpr int kFailedPartMaybe = 13;  // the error said part of it may stand

bool SaysSaved(const std::string& text) { return text.starts_with("The change was saved"); }

class TableFileMovesTest : public EditingFixture {
protected:
    void TearDown() override {
        SetRestructureStepHook(nullptr);
        EditingFixture::TearDown();
    }

    static TDataDirectory* Directory(const std::string& folder) {
        return GetCurrentSession()->OpenDataDirectory("Moves", folder);
    }

    static std::string NoteOf(const std::string& tag, int i) {
        return "note of " + tag + std::to_string(i) + std::string(200 + i * 37, static_cast<char>('a' + i % 26));
    }

    // A stock table of count records, each with a note naming tag; tag
    // kPlain: a table without notes.
    static constexpr const char* kPlain = "P";
    static void MakeTagged(TDataDirectory& d, const std::string& name, const std::string& tag, int count,
                           bool indexed = true) {
        const bool notes = tag != kPlain;
        TDataCursor creator(d);
        creator.SetTableName(name);
        creator.SetExclusive(true);
        TTableDefinition definition = StockDefinition(notes);
        if (!indexed) {
            // No index of its own (an empty primary slot), as a sort needs.
            definition.Indexes.assign(1, TIndexDesc{});
            definition.AllowNoPrimaryIndex = true;
        }
        creator.CreateTable(definition);
        TDataCursor c(d);
        c.SetTableName(name);
        c.OpenCursor();
        for (int i = 0; i < count; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "%s%03d", tag.c_str(), i);
            std::vector<uint8_t> image = Image(c, {code, tag, i});
            const std::string note = NoteOf(tag, i);
            if (notes && c.OpenBlob(kNotesField, image.data(), 2, false, true) != 0) {
                throw std::runtime_error("open blob");
            }
            if (notes && c.PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                          static_cast<int32_t>(note.size()), false) != 0) {
                throw std::runtime_error("put blob");
            }
            c.AppendRecord(image.data(), false);
        }
        c.CloseCursor(true);
    }

    // What the name holds, seen by this process: "none" (no table), or
    // "<tag> <count>" when every record is the tag's with its own note and
    // the files pass the check, else what is wrong.
    static std::string Inspect(TDataDirectory& d, const std::string& folder, const std::string& name) {
        TDataCursor c(d);
        c.SetTableName(name);
        try {
            c.OpenCursor();
        } catch (const EKELPAREngineError& e) {
            if (e.ErrorCode == KELPAR_OSENOENT) return "none";
            return "open failed " + std::to_string(e.ErrorCode) + " " + e.ErrorText;
        }
        std::string tag;
        int count = 0;
        std::string wrong;
        try {
            std::vector<uint8_t> image(c.RecordSize());
            c.SetToBegin();
            while (c.GetNextRecord(image.data()) == 0) {
                const StockRow row = Row(c, image.data());
                if (tag.empty()) tag = row.name;
                if (row.name != tag) wrong += " record of " + row.name;
                std::string note;
                if (row.name != kPlain && c.OpenBlob(kNotesField, image.data(), 1, false, true) == 0) {
                    int32_t size = 0;
                    c.GetBlobSize(kNotesField, image.data(), false, size);
                    note.assign(static_cast<size_t>(size), '\0');
                    int32_t read = 0;
                    c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()), size, read, false);
                    c.FreeBlob(kNotesField, image.data(), false, true);
                }
                if (row.name != kPlain && note != NoteOf(row.name, row.qty)) wrong += " note of " + row.code + " is not its own";
                ++count;
            }
        } catch (const EKELPAREngineError& e) {
            wrong += " read failed " + std::to_string(e.ErrorCode);
        }
        c.CloseCursor(true);
        const std::vector<std::string> problems = CheckTableFiles(folder, name);
        if (!problems.empty()) wrong += " check: " + problems.front();
        if (count == 0) tag = "empty";
        return wrong.empty() ? tag + " " + std::to_string(count) : tag + " " + std::to_string(count) + ":" + wrong;
    }

    // Runs work on an exclusive cursor of table t in a process of its own
    // that dies at the restructure step named; its exit code (-1: killed).
    int KilledAtStep(const std::string& step, const std::function<void(TDataCursor&)>& work) {
        return InChild([&](TDataDirectory& d) {
            SetRestructureStepHook([step](const std::string& at) {
                if (at == step) fault::Die();
            });
            GetCurrentSession()->SetPrivateDir(dir_.path() + "/work");
            std::filesystem::create_directory(dir_.path() + "/work");
            TDataCursor c(d);
            c.SetTableName("t");
            c.SetExclusive(true);
            work(c);
            return 0;
        });
    }

    // Runs body in a process of its own with a fresh engine; its exit code.
    int InChild(const std::function<int(TDataDirectory&)>& body) {
        const std::string folder = dir_.path();
        return RunInChild([&] {
            FreshEngine();
            TDataDirectory* d = Directory(folder);
            const int code = body(*d);
            fault::Disarm();
            return code;
        });
    }

    // What each name holds, seen as a fresh process sees it: this one's
    // engine started anew (nothing of the files cached or kept open).
    std::vector<std::string> InspectAll(const std::vector<std::string>& names) {
        cursors_.clear();
        StopEngine();
        StartEngine();
        TDataDirectory* d = Directory(dir_.path());
        std::vector<std::string> seen;
        for (const std::string& name : names) seen.push_back(Inspect(*d, dir_.path(), name));
        GetCurrentSession()->CloseDataDirectory(d);
        return seen;
    }

    void Fresh() {
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
    }

    // The exit code of an operation run with the fault armed: kDone,
    // kFailed..., or -1 when killed.
    static int RunWithFault(const fault::TFaultPlan& plan, const std::function<void()>& operation) {
        fault::Arm(plan);
        try {
            operation();
        } catch (const EKELPAREngineError& e) {
            fault::Disarm();
            if (SaysSaved(e.ErrorText)) return kFailedSaved;
            if (e.ErrorText.starts_with(kPartMayBeSaved)) return kFailedPartMaybe;
            return kFailedNothing;
        }
        fault::Disarm();
        return kDone;
    }

    // Kills, then a disk failing from that call on, at each write, sync and
    // size change.
    struct TPlanKind {
        std::string what;
        fault::Call kind;
        bool kill;
    };
    static std::vector<TPlanKind> Plans() {
        std::vector<TPlanKind> plans;
        for (fault::Call kind : {fault::Call::Write, fault::Call::Sync, fault::Call::Truncate}) {
            const std::string what = kind == fault::Call::Write  ? "write "
                                     : kind == fault::Call::Sync ? "sync "
                                                                 : "size change ";
            plans.push_back({"killed at " + what, kind, true});
            plans.push_back({"disk failing from " + what, kind, false});
        }
        return plans;
    }
};

struct TOperationCase {
    const char* name;
    // Whether it moves or removes files (rather than writing inside them).
    bool moves;
    // Run in the operating process on table "t" (and "u").
    std::function<void(TDataDirectory&)> operation;
    // The names looked at afterwards.
    std::vector<std::string> names;
    // Whether what a fresh process sees is one of the outcomes allowed:
    // before (nothing done) or after (the operation completed); saved: the
    // operation's error said the change stands (or it succeeded).
    std::function<std::string(const std::vector<std::string>& seen, int code)> judge;
};

std::string Expect(bool ok, const std::vector<std::string>& seen, int code) {
    if (ok) return {};
    std::string text = "code " + std::to_string(code) + ", seen:";
    for (const std::string& s : seen) text += " [" + s + "]";
    return text;
}

TEST_F(TableFileMovesTest, EveryOperationKilledOrFailingAtEachStepLeavesWholeTables) {
    const std::string whole_t = "T " + std::to_string(kRecords);
    const std::vector<TOperationCase> cases = {
        {"rename",
         true,
         [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.RenameTable("u");
         },
         {"t", "u"},
         [&](const std::vector<std::string>& seen, int code) {
             const bool before = seen[0] == whole_t && seen[1] == "none";
             const bool after = seen[0] == "none" && seen[1] == whole_t;
             return Expect((before && code != kDone && code != kFailedSaved) ||
                               (after && (code == kDone || code == kFailedSaved || code == -1)) ||
                               (before && code == -1),
                           seen, code);
         }},
        {"backup",
         true,
         [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.BackupTableFiles();
         },
         {"t", "restored"},
         [&](const std::vector<std::string>& seen, int code) {
             const bool before = seen[0] == whole_t && seen[1] == "none";
             const bool after = seen[0] == "none" && seen[1] == whole_t;
             return Expect((before && code != kDone && code != kFailedSaved) ||
                               (after && (code == kDone || code == kFailedSaved || code == -1)),
                           seen, code);
         }},
        {"delete",
         true,
         [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.DeleteTable();
         },
         {"t", "fresh t"},
         [&](const std::vector<std::string>& seen, int code) {
             const bool before = seen[0] == whole_t;
             const bool after = seen[0] == "none" && seen[1] == "N 3";
             return Expect((before && code != kDone && code != kFailedSaved) ||
                               (after && (code == kDone || code == kFailedSaved || code == -1)),
                           seen, code);
         }},
        {"empty",
         false,
         [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.SetExclusive(true);
             c.OpenCursor();
             try {
                 c.EmptyTable();
             } catch (const EKELPAREngineError& e) {
                 // The close must not tell of the change a second time.
                 try {
                     c.CloseCursor(true);
                 } catch (const EKELPAREngineError& closing) {
                     if (SaysSaved(closing.ErrorText)) std::_Exit(kCloseSaidSaved);
                 }
                 throw;
             }
             c.CloseCursor(true);
         },
         {"t"},
         [&](const std::vector<std::string>& seen, int code) {
             const bool before = seen[0] == whole_t;
             const bool after = seen[0] == "empty 0";
             return Expect((before && code != kDone && code != kFailedSaved && code != kCloseSaidSaved) ||
                               (after && code != kFailedNothing && code != kCloseSaidSaved),
                           seen, code);
         }},
        {"index backup and restore",
         true,
         [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.SetExclusive(true);
             c.OpenCursor();
             c.BackupIndexFile();
             c.RestoreIndexFile(false, true);
             c.CloseCursor(true);
         },
         {"t"},
         [&](const std::vector<std::string>& seen, int code) { return Expect(seen[0] == whole_t, seen, code); }},
        {"rebuild the identifier index",
         false,
         [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.SetExclusive(true);
             c.OpenCursor();
             c.RebuildRecordIdIndex();
             c.CloseCursor(true);
         },
         {"t"},
         [&](const std::vector<std::string>& seen, int code) { return Expect(seen[0] == whole_t, seen, code); }},
    };
    // The table is made once; each run starts from a copy of its files.
    Fresh();
    ASSERT_EQ(InChild([&](TDataDirectory& d) {
                  MakeTagged(d, "t", "T", kRecords);
                  return 0;
              }),
              0);
    TempDir made;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        std::filesystem::copy_file(entry.path(), made.path() + "/" + entry.path().filename().string());
    }
    for (const TOperationCase& operation : cases) {
        for (const auto& [what, kind, kill] : Plans()) {
            // In CI the operations that move files are cut at each sync only
            // (each step of theirs ends with one; a journal's write is cut by
            // the sync after it all the same), those that move none at each
            // write only (their syncs and size changes are any flush's).
            if (InCI() && kind != (operation.moves ? fault::Call::Sync : fault::Call::Write)) continue;
            // At the first call of the kind, the second, ... until the
            // operation no longer reaches the n-th.
            for (int n = 1;; ++n) {
                SCOPED_TRACE(std::string(operation.name) + ", " + what + std::to_string(n));
                ASSERT_LT(n, 100) << "never completes";
                Fresh();
                for (const auto& entry : std::filesystem::directory_iterator(made.path())) {
                    std::filesystem::copy_file(entry.path(), Folder() + entry.path().filename().string());
                }
                const fault::TFaultPlan plan{kind, n, kill ? 0 : EIO, false, !kill, kill};
                const std::string fired = dir_.path() + "/fired";
                const int code = InChild([&](TDataDirectory& d) {
                    const int result = RunWithFault(plan, [&] { operation.operation(d); });
                    if (fault::Fired()) std::fclose(std::fopen(fired.c_str(), "w"));
                    return result;
                });
                const bool reached = code == -1 || std::filesystem::exists(fired);
                if (!reached) {
                    EXPECT_EQ(code, kDone);
                }
                std::filesystem::remove(fired);
                if (std::string(operation.name) == "backup") {
                    // The first call on the name settles a cut backup; the
                    // backup then becomes a table again under a name of its own.
                    std::vector<std::string> seen = InspectAll({"t"});
                    for (const char* ext : {".DBK", ".IBK", ".BBK"}) {
                        const std::string from = Folder() + "t" + ext;
                        std::string to = Folder() + "restored";
                        to += ext[1] == 'D' ? ".DAT" : ext[1] == 'I' ? ".IDX" : ".BLB";
                        if (std::filesystem::exists(from)) std::filesystem::copy_file(from, to);
                    }
                    seen.push_back(InspectAll({"restored"})[0]);
                    EXPECT_EQ(operation.judge(seen, code), "");
                } else if (std::string(operation.name) == "delete") {
                    // Settles a cut delete (a first call on the name), then
                    // a new table of the name takes nothing of the old one.
                    std::vector<std::string> seen = InspectAll({"t"});
                    if (seen[0] == "none") {
                        MakeTagged(*Directory(dir_.path()), "t", "N", 3);
                        seen.push_back(InspectAll({"t"})[0]);
                    } else {
                        seen.push_back("");
                    }
                    EXPECT_EQ(operation.judge(seen, code), "");
                } else {
                    EXPECT_EQ(operation.judge(InspectAll(operation.names), code), "");
                }
                if (!reached) break;
            }
        }
    }
}

// Two calls on one name at once, from two processes and from two threads
// of one process, for every pair of rename (to u, to v), backup, delete
// and create (over the table): a fresh process then finds the table whole
// under at most one name (exactly one unless a delete or create that
// succeeded ended it), every other name empty, new or without a table, and
// no file of a table without its data file, no journal and no staged file.
TEST_F(TableFileMovesTest, TwoCallsOnOneNameNeverSplitTheTable) {
    struct TRacer {
        const char* name;
        bool ends_table;  // a success may end the stock table
        std::function<void(TDataDirectory&)> run;
    };
    auto rename_to = [](const char* target) {
        return [target](TDataDirectory& d) {
            TDataCursor c(d);
            c.SetTableName("t");
            c.RenameTable(target);
        };
    };
    const std::vector<TRacer> racers = {
        {"rename to u", false, rename_to("u")},
        {"rename to v", false, rename_to("v")},
        {"backup", false,
         [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.BackupTableFiles();
         }},
        {"delete", true,
         [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.DeleteTable();
         }},
        {"create", true,
         [](TDataDirectory& d) {
             TDataCursor c(d);
             c.SetTableName("t");
             c.SetExclusive(true);
             TTableDefinition definition = StockDefinition(true);
             definition.Overwrite = true;
             c.CreateTable(definition);
         }},
    };
    // 0: done, 1: refused with an engine error, 99: anything else.
    auto attempt = [](const TRacer& racer, TDataDirectory& d) {
        try {
            racer.run(d);
            return 0;
        } catch (const EKELPAREngineError&) {
            return 1;
        }
    };
    Fresh();
    ASSERT_EQ(InChild([&](TDataDirectory& d) {
                  MakeTagged(d, "t", "T", kRecords);
                  return 0;
              }),
              0);
    TempDir made;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        std::filesystem::copy_file(entry.path(), made.path() + "/" + entry.path().filename().string());
    }
    const std::string folder = dir_.path();
    const std::string whole_t = "T " + std::to_string(kRecords);
    const int rounds = InCI() ? 2 : 12;
    for (size_t a = 0; a < racers.size(); ++a) {
        for (size_t b = a; b < racers.size(); ++b) {
            for (const bool threads : {false, true}) {
                for (int round = 0; round < rounds; ++round) {
                    SCOPED_TRACE(std::string(racers[a].name) + " beside " + racers[b].name +
                                 (threads ? " (threads)" : " (processes)") + ", round " + std::to_string(round));
                    Fresh();
                    for (const auto& entry : std::filesystem::directory_iterator(made.path())) {
                        std::filesystem::copy_file(entry.path(), Folder() + entry.path().filename().string());
                    }
                    int codes[2] = {-1, -1};
                    if (threads) {
                        // One process, a session of its own for each thread.
                        const int both = InChild([&](TDataDirectory&) {
                            std::atomic<int> ready{0};
                            int results[2] = {99, 99};
                            auto body = [&](int i) {
                                TDataSession* session = nullptr;
                                CreateSession(session);
                                TDataDirectory* d = session->OpenDataDirectory("Race" + std::to_string(i), folder);
                                ready.fetch_add(1);
                                while (ready.load() < 2) std::this_thread::yield();
                                results[i] = attempt(i == 0 ? racers[a] : racers[b], *d);
                                session->CloseDataDirectory(d);
                                FreeSession(session);
                            };
                            std::thread first(body, 0), second(body, 1);
                            first.join();
                            second.join();
                            return results[0] * 10 + results[1];
                        });
                        codes[0] = both / 10;
                        codes[1] = both % 10;
                    } else {
                        auto child_body = [&](const TRacer& racer) {
                            return [&, folder](Channel& channel) {
                                FreshEngine();
                                TDataDirectory* d = Directory(folder);
                                channel.Send('r');
                                if (channel.Receive() != 'g') return 98;
                                return attempt(racer, *d);
                            };
                        };
                        ChildProcess first(child_body(racers[a]));
                        ChildProcess second(child_body(racers[b]));
                        ASSERT_EQ(first.Receive(), 'r');
                        ASSERT_EQ(second.Receive(), 'r');
                        first.Send('g');
                        second.Send('g');
                        codes[0] = first.Wait();
                        codes[1] = second.Wait();
                    }
                    ASSERT_TRUE((codes[0] == 0 || codes[0] == 1) && (codes[1] == 0 || codes[1] == 1))
                        << codes[0] << " " << codes[1];
                    // Leftovers, before any call settles them.
                    std::string stray;
                    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
                        const std::string file = entry.path().filename().string();
                        const std::string ext = entry.path().extension().string();
                        const std::string base = entry.path().stem().string();
                        const bool own = ext == ".DAT" || ext == ".DBK" || ext == ".IBK" || ext == ".BBK" ||
                                         ((ext == ".IDX" || ext == ".BLB") &&
                                          std::filesystem::exists(Folder() + base + ".DAT"));
                        if (!own) stray += " " + file;
                    }
                    EXPECT_EQ(stray, "");
                    std::vector<std::string> seen = InspectAll({"t", "u", "v"});
                    for (const char* ext : {".DBK", ".IBK", ".BBK"}) {
                        const std::string from = Folder() + "t" + ext;
                        std::string to = Folder() + "restored";
                        to += ext[1] == 'D' ? ".DAT" : ext[1] == 'I' ? ".IDX" : ".BLB";
                        if (std::filesystem::exists(from)) std::filesystem::copy_file(from, to);
                    }
                    seen.push_back(InspectAll({"restored"})[0]);
                    int whole = 0;
                    std::string wrong;
                    for (const std::string& held : seen) {
                        if (held == whole_t) {
                            ++whole;
                        } else if (held != "none" && held != "empty 0") {
                            wrong += " [" + held + "]";
                        }
                    }
                    const bool may_end = (codes[0] == 0 && racers[a].ends_table) ||
                                         (codes[1] == 0 && racers[b].ends_table);
                    EXPECT_TRUE(wrong.empty() && whole <= 1 && (whole == 1 || may_end))
                        << "codes " << codes[0] << " " << codes[1] << ", t u v backup:" << " [" << seen[0]
                        << "] [" << seen[1] << "] [" << seen[2] << "] [" << seen[3] << "]";
                    // Two moves of the stock table away from t never both succeed.
                    const bool moves_a = std::string(racers[a].name) != "create";
                    const bool moves_b = std::string(racers[b].name) != "create";
                    if (moves_a && moves_b) {
                        EXPECT_FALSE(codes[0] == 0 && codes[1] == 0);
                    }
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

// A rename onto a name that any file holds (a table, or the index and note
// files a cut delete left) refuses before anything moves, naming the file;
// so does a rename of a table open elsewhere in this directory.
TEST_F(TableFileMovesTest, TakenTargetsRefuseBeforeAnythingMoves) {
    const std::string folder = dir_.path();
    for (const char* left : {"u.DAT", "u.IDX", "u.BLB", "u.RJN", "u.NDT"}) {
        SCOPED_TRACE(left);
        Fresh();
        ASSERT_EQ(InChild([&](TDataDirectory& d) {
                      MakeTagged(d, "t", "T", kRecords);
                      MakeTagged(d, "u", "U", 5);
                      return 0;
                  }),
                  0);
        // What a delete of u cut off leaves: every file of u but this one
        // goes, except the whole table.
        const std::string kept = left;
        if (kept != "u.DAT") {
            for (const char* file : {"u.DAT", "u.IDX", "u.BLB"}) {
                if (kept != file) std::filesystem::remove(Folder() + file);
            }
            if (kept == "u.RJN" || kept == "u.NDT") std::filesystem::copy_file(Folder() + "t.DAT", Folder() + kept);
        }
        std::string error;
        const int code = InChild([&](TDataDirectory& d) {
            TDataCursor c(d);
            c.SetTableName("t");
            try {
                c.RenameTable("u");
            } catch (const EKELPAREngineError& e) {
                FILE* out = std::fopen((folder + "/error.txt").c_str(), "w");
                std::fprintf(out, "%s", e.ErrorText.c_str());
                std::fclose(out);
                return static_cast<int>(e.ErrorCode == KELPAR_TABLEEXISTS);
            }
            return 0;
        });
        EXPECT_EQ(code, 1);
        std::string text(512, '\0');
        if (FILE* in = std::fopen((folder + "/error.txt").c_str(), "r")) {
            text.resize(std::fread(text.data(), 1, text.size(), in));
            std::fclose(in);
        }
        std::filesystem::remove(folder + "/error.txt");
        EXPECT_NE(text.find(kept), std::string::npos) << text;
        EXPECT_EQ(InspectAll({"t"})[0], "T " + std::to_string(kRecords));
        EXPECT_TRUE(std::filesystem::exists(Folder() + kept));
    }
}

// A restructure killed after its commit, then the table deleted or renamed
// and a new table made under its name: the new table holds only its own
// records; a renamed table holds the restructured one's, whole. Renamed to
// another letter case of its name, it is ended first all the same.
TEST_F(TableFileMovesTest, RestructureJournalGoesWithTheTable) {
    for (const char* how : {"delete", "rename", "rename case"}) {
        SCOPED_TRACE(how);
        const bool rename = std::string(how) == "rename";
        const bool recase = std::string(how) == "rename case";
        Fresh();
        ASSERT_EQ(InChild([&](TDataDirectory& d) {
                      MakeTagged(d, "t", "T", kRecords);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(KilledAtStep("journal",
                               [](TDataCursor& c) {
                                   TTableDefinition definition = StockDefinition(true);
                                   definition.Fields[2] = Field(3, "Name", kFieldTypeString, 12, 13, 19);
                                   c.RestructureTable(definition, -1, true);
                               }),
                  -1);
        ASSERT_TRUE(std::filesystem::exists(Folder() + "t.RJN"));
        ASSERT_EQ(InChild([&](TDataDirectory& d) {
                      TDataCursor c(d);
                      c.SetTableName("t");
                      if (recase) {
                          c.RenameTable("T");
                          return 0;
                      }
                      if (rename) {
                          c.RenameTable("u");
                      } else {
                          c.DeleteTable();
                      }
                      MakeTagged(d, "t", "N", 3);
                      return 0;
                  }),
                  0);
        const std::vector<std::string> seen = InspectAll({"t", "u"});
        EXPECT_EQ(seen[0], recase ? "T " + std::to_string(kRecords) : "N 3");
        EXPECT_EQ(seen[1], rename ? "T " + std::to_string(kRecords) : "none");
        for (const char* file : {"t.NDT", "t.NIX", "t.NBL", "t.RJN", "T.NDT", "T.NIX", "T.NBL", "T.RJN"}) {
            EXPECT_FALSE(std::filesystem::exists(Folder() + file)) << file;
        }
        if (recase) {
            EXPECT_TRUE(std::filesystem::exists(Folder() + "T.DAT"));
        }
    }
}

// A sort killed after its commit holds the table's records in its staged
// file until an opening copies them in: a rename or backup before that
// refuses and moves nothing; after an opening the table moves whole.
TEST_F(TableFileMovesTest, ASortCutAfterItsCommitIsCompletedBeforeTheTableMoves) {
    ASSERT_EQ(InChild([&](TDataDirectory& d) {
                  MakeTagged(d, "t", "T", kRecords, false);
                  return 0;
              }),
              0);
    EXPECT_EQ(KilledAtStep("sort journal",
                           [](TDataCursor& c) {
                               c.OpenCursor();
                               TFieldDesc key;
                               if (!c.Table()->FindFieldDescByName("Qty", key)) throw std::runtime_error("no Qty");
                               key.Descending = 1;
                               c.SortRecords({key}, TSortOptions{});
                           }),
              -1);
    ASSERT_TRUE(std::filesystem::exists(Folder() + "t.RJN"));
    for (const bool backup : {false, true}) {
        EXPECT_EQ(InChild([&](TDataDirectory& d) {
                      TDataCursor c(d);
                      c.SetTableName("t");
                      const uint16_t code = CodeOf([&] {
                          if (backup) {
                              c.BackupTableFiles();
                          } else {
                              c.RenameTable("u");
                          }
                      });
                      return code == KELPAR_HEADERCORRUPT ? 0 : 1;
                  }),
                  0)
            << (backup ? "backup" : "rename");
    }
    EXPECT_TRUE(std::filesystem::exists(Folder() + "t.NDT"));
    EXPECT_EQ(InspectAll({"t", "u"}), (std::vector<std::string>{"T " + std::to_string(kRecords), "none"}));
    ASSERT_EQ(InChild([&](TDataDirectory& d) {
                  TDataCursor c(d);
                  c.SetTableName("t");
                  c.RenameTable("u");
                  return 0;
              }),
              0);
    EXPECT_EQ(InspectAll({"t", "u"}), (std::vector<std::string>{"none", "T " + std::to_string(kRecords)}));
}

// A table created over what another table of the name left behind takes
// none of it: a sort cut after its commit (its journal and staged file,
// with and without the old data file), a restructure's journals and staged
// files, a move's lone journals and a journal's temporary file. The new
// table opens empty in a fresh process, passes the check, and nothing of
// the old one is left beside it.
TEST_F(TableFileMovesTest, CreateOverAnyLeftoverOfTheNameTakesNoneOfIt) {
    struct TLeftover {
        const char* what;
        // Leaves it, given the folder (the stock table t stands there).
        std::function<void(const std::string&)> leave;
        bool overwrite;  // the old data file is still there
    };
    auto write = [](const std::string& name, const std::string& bytes) {
        std::FILE* f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    auto cut_sort = [&](const std::string&) {
        ASSERT_EQ(KilledAtStep("sort journal",
                               [](TDataCursor& c) {
                                   c.OpenCursor();
                                   TFieldDesc key;
                                   if (!c.Table()->FindFieldDescByName("Qty", key)) throw std::runtime_error("no Qty");
                                   key.Descending = 1;
                                   c.SortRecords({key}, TSortOptions{});
                               }),
                  -1);
        ASSERT_TRUE(std::filesystem::exists(Folder() + "t.NDT"));
    };
    const std::vector<TLeftover> leftovers = {
        {"a sort cut after its commit", cut_sort, true},
        {"a sort cut after its commit, the data file gone",
         [&](const std::string& folder) {
             cut_sort(folder);
             std::filesystem::remove(folder + "t.DAT");
         },
         false},
        {"a full rebuild's journal and staged files, the data file gone",
         [&](const std::string& folder) {
             std::filesystem::copy_file(folder + "t.DAT", folder + "t.NDT");
             std::filesystem::copy_file(folder + "t.IDX", folder + "t.NIX");
             std::filesystem::copy_file(folder + "t.BLB", folder + "t.NBL");
             write(folder + "t.RJN", std::string("F\x01", 2));
             std::filesystem::remove(folder + "t.DAT");
         },
         false},
        {"staged files without a journal",
         [&](const std::string& folder) {
             std::filesystem::copy_file(folder + "t.DAT", folder + "t.NDT");
             std::filesystem::copy_file(folder + "t.IDX", folder + "t.NIX");
         },
         true},
        {"a move's lone target journal and a journal's temporary file",
         [&](const std::string& folder) {
             write(folder + "t.RJN", std::string("T\0", 2) + folder + "elsewhere.DAT");
             write(folder + "t.RJN.tmp", std::string("M\0", 2) + folder + "elsewhere.DAT");
         },
         true},
    };
    for (const TLeftover& leftover : leftovers) {
        for (const bool through_definitions : {true, false}) {
            SCOPED_TRACE(std::string(leftover.what) + (through_definitions ? ", CreateTable" : ", the directory's create"));
            Fresh();
            ASSERT_EQ(InChild([&](TDataDirectory& d) {
                          MakeTagged(d, "t", "T", kRecords, false);
                          return 0;
                      }),
                      0);
            leftover.leave(Folder());
            if (HasFatalFailure()) return;
            ASSERT_EQ(InChild([&](TDataDirectory& d) {
                          TTableDefinition definition = StockDefinition(true);
                          definition.Overwrite = true;
                          if (through_definitions) {
                              TDataCursor c(d);
                              c.SetTableName("t");
                              c.SetExclusive(true);
                              c.CreateTable(definition);
                          } else {
                              if (d.CreateTable("t", false, false, definition) != 0) return 1;
                              if (d.CloseTable(d.FindTable("t", false), true) != 0) return 2;
                          }
                          return 0;
                      }),
                      0);
            std::string left;
            for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
                const std::string ext = entry.path().extension().string();
                if (entry.is_directory()) continue;
                if (ext != ".DAT" && ext != ".IDX" && ext != ".BLB") left += " " + entry.path().filename().string();
            }
            EXPECT_EQ(left, "");
            EXPECT_EQ(InspectAll({"t"}), (std::vector<std::string>{"empty 0"}));
            // Written and read again by a fresh process: the table is its own.
            ASSERT_EQ(InChild([&](TDataDirectory& d) {
                          MakeTagged(d, "w", "W", 0);
                          TDataCursor c(d);
                          c.SetTableName("t");
                          c.OpenCursor();
                          std::vector<uint8_t> image = Image(c, {"N000", "N", 0});
                          c.AppendRecord(image.data(), false);
                          c.CloseCursor(true);
                          return 0;
                      }),
                      0);
            const std::vector<std::string> after = InspectAll({"t"});
            EXPECT_TRUE(after[0].starts_with("N 1")) << after[0];
        }
    }
}

// An index backup restored over data that changed since is refused, and
// nothing changes; restored over the data it was made from, it stands.
TEST_F(TableFileMovesTest, IndexBackupRestoredOnlyOverItsOwnData) {
    ASSERT_EQ(InChild([&](TDataDirectory& d) {
                  MakeTagged(d, "t", "T", kRecords);
                  TDataCursor c(d);
                  c.SetTableName("t");
                  c.SetExclusive(true);
                  c.OpenCursor();
                  c.BackupIndexFile();
                  for (int i = kRecords; i < kRecords + 3; ++i) {
                      char code[16];
                      std::snprintf(code, sizeof code, "T%03d", i);
                      std::vector<uint8_t> image = Image(c, {code, "T", i});
                      const std::string note = NoteOf("T", i);
                      c.OpenBlob(kNotesField, image.data(), 2, false, true);
                      c.PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                                static_cast<int32_t>(note.size()), false);
                      c.AppendRecord(image.data(), false);
                  }
                  const uint16_t refused = CodeOf([&] { c.RestoreIndexFile(false, false); });
                  c.CloseCursor(true);
                  if (refused != KELPAR_INDEXCORRUPT) return 1;
                  // Of its own data: restored.
                  TDataCursor again(d);
                  again.SetTableName("t");
                  again.SetExclusive(true);
                  again.OpenCursor();
                  again.BackupIndexFile();
                  again.RestoreIndexFile(false, true);
                  again.CloseCursor(true);
                  return 0;
              }),
              0);
    EXPECT_EQ(InspectAll({"t"})[0], "T " + std::to_string(kRecords + 3));
    EXPECT_FALSE(std::filesystem::exists(Folder() + "t.IBK"));
}

// In memory too: a rename onto a name that another table's file holds (a
// note file left without its table) refuses before anything moves.
TEST_F(TableFileMovesTest, InMemoryRenameOntoATakenNameRefuses) {
    TDataDirectory* memory = session_->OpenDataDirectory(kMemoryDatabaseName, "");
    for (const char* name : {"t", "u"}) {
        TDataCursor creator(*memory);
        creator.SetTableName(name);
        creator.SetExclusive(true);
        creator.SetInMemory(true);
        TTableDefinition definition = StockDefinition(true);
        creator.CreateTable(definition);
    }
    const TTableFileNames u = TTableDefinitions(*memory, "u", true).FileNames(false);
    DeleteFileQuietly(u.Data, true);
    DeleteFileQuietly(u.Index, true);
    TDataCursor t(*memory);
    t.SetTableName("t");
    t.SetInMemory(true);
    try {
        t.RenameTable("u");
        ADD_FAILURE() << "renamed over " << u.Blob;
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_TABLEEXISTS);
        EXPECT_NE(e.ErrorText.find(u.Blob), std::string::npos) << e.ErrorText;
    }
    EXPECT_TRUE(AllExist(TTableDefinitions(*memory, "t", true).FileNames(false)));
    t.OpenCursor();
    EXPECT_EQ(t.GetRecordCount(), 0);
    t.CloseCursor(true);
}

// A rename cut after its commit (before any file moved, or after the data
// file moved and before its index and note files did): the next process
// settles it to one whole table under the new name, also when it reaches the
// folder by another spelling of its path (a link to it) and when the first
// settling of it fails on the disk (the opening then refuses: it must not
// build an index beside a data file whose own index is still to come).
TEST_F(TableFileMovesTest, CutRenameSettledByAnotherProcess) {
    const std::string folder = dir_.path();
    const std::string link = folder + "-link";
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(folder, link);
    struct TCase {
        const char* what;
        std::string settler_folder;
        bool failing;
        std::string tag;
    };
    const TCase cases[] = {{"through a link", link, false, "T"},
                           {"failing disk", folder, true, "T"},
                           {"failing disk, no notes", folder, true, kPlain}};
    for (int run = 0; run < 6; ++run) {
        const TCase& settle = cases[run % 3];
        const bool data_moved = run >= 3;
        SCOPED_TRACE(std::string(settle.what) + (data_moved ? ", data moved" : ", committed"));
        // Killed at each sync in turn until the rename is cut where wanted.
        bool reached = false;
        for (int n = 1; n < 40 && !reached; ++n) {
            Fresh();
            ASSERT_EQ(InChild([&](TDataDirectory& d) {
                          MakeTagged(d, "t", settle.tag, kRecords);
                          return 0;
                      }),
                      0);
            InChild([&](TDataDirectory& d) {
                return RunWithFault({fault::Call::Sync, n, 0, false, false, true}, [&] {
                    TDataCursor c(d);
                    c.SetTableName("t");
                    c.RenameTable("u");
                });
            });
            const auto here = [&](const char* file) { return std::filesystem::exists(Folder() + file); };
            reached = data_moved ? here("u.DAT") && here("t.IDX") : here("t.DAT") && here("u.RJN") && here("t.RJN");
        }
        ASSERT_TRUE(reached);
        InChild([&](TDataDirectory& first) {
            GetCurrentSession()->CloseDataDirectory(&first);
            TDataDirectory* d = GetCurrentSession()->OpenDataDirectory("Other", settle.settler_folder);
            if (settle.failing) fault::Arm({fault::Call::Sync, 1, EIO, false, false, false});
            TDataCursor c(*d);
            c.SetTableName("u");
            try {
                c.OpenCursor();
                c.CloseCursor(true);
            } catch (const EKELPAREngineError&) {
            }
            fault::Disarm();
            return 0;
        });
        const std::vector<std::string> seen = InspectAll({"t", "u"});
        EXPECT_EQ(seen[0], "none");
        EXPECT_EQ(seen[1], settle.tag + " " + std::to_string(kRecords));
        for (const char* file : {"t.IDX", "t.RJN", "u.RJN"}) {
            EXPECT_FALSE(std::filesystem::exists(Folder() + file)) << file;
        }
    }
    std::filesystem::remove(link);
}

// A rename into a folder on another file system, where no file can move by
// a rename: refused before anything moves, the table whole under its name.
TEST_F(TableFileMovesTest, RenameOntoAnotherFileSystemRefusesBeforeAnythingMoves) {
    const std::string other = "/dev/shm/kelpar-moves-" + std::to_string(::getpid());
    if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
    std::filesystem::remove_all(other);
    std::filesystem::create_directory(other);
    ASSERT_EQ(InChild([&](TDataDirectory& d) {
                  MakeTagged(d, "t", "T", kRecords);
                  return 0;
              }),
              0);
    TDataDirectory* d = Directory(dir_.path());
    TDataCursor c(*d);
    c.SetTableName("t");
    const uint16_t code = CodeOf([&] { c.RenameTable(other + "/u"); });
    EXPECT_NE(code, 0);
    GetCurrentSession()->CloseDataDirectory(d);
    EXPECT_EQ(InspectAll({"t"})[0], "T " + std::to_string(kRecords));
    EXPECT_TRUE(std::filesystem::is_empty(other));
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_NE(entry.path().extension(), ".RJN") << entry.path();
    }
    std::filesystem::remove_all(other);
}

// In memory: each whole-table operation on a table with notes, the table
// read back whole (or gone) after each.
TEST_F(TableFileMovesTest, InMemoryOperations) {
    TDataDirectory* memory = session_->OpenDataDirectory(kMemoryDatabaseName, "");
    {
        TDataCursor creator(*memory);
        creator.SetTableName("t");
        creator.SetExclusive(true);
        creator.SetInMemory(true);
        TTableDefinition definition = StockDefinition(true);
        creator.CreateTable(definition);
    }
    const auto count = [&](const std::string& name) {
        TDataCursor c(*memory);
        c.SetTableName(name);
        c.SetInMemory(true);
        c.OpenCursor();
        const int64_t n = c.GetRecordCount();
        c.CloseCursor(true);
        return n;
    };
    {
        TDataCursor c(*memory);
        c.SetTableName("t");
        c.SetInMemory(true);
        c.SetExclusive(true);
        c.OpenCursor();
        for (int i = 0; i < 5; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "T%03d", i);
            std::vector<uint8_t> image = Image(c, {code, "T", i});
            c.AppendRecord(image.data(), false);
        }
        c.BackupIndexFile();
        c.RestoreIndexFile(false, true);
        c.RebuildRecordIdIndex();
        EXPECT_EQ(c.GetRecordCount(), 5);
        c.CloseCursor(true);
    }
    EXPECT_EQ(count("t"), 5);
    {
        TDataCursor c(*memory);
        c.SetTableName("t");
        c.SetInMemory(true);
        c.RenameTable("u");
    }
    EXPECT_EQ(count("u"), 5);
    EXPECT_FALSE(AllExist(TTableDefinitions(*memory, "t", true).FileNames(false)));
    {
        TDataCursor c(*memory);
        c.SetTableName("u");
        c.SetInMemory(true);
        c.SetExclusive(true);
        c.OpenCursor();
        c.EmptyTable();
        c.CloseCursor(true);
    }
    EXPECT_EQ(count("u"), 0);
    {
        TDataCursor c(*memory);
        c.SetTableName("u");
        c.SetInMemory(true);
        c.BackupTableFiles();
    }
    {
        TDataCursor c(*memory);
        c.SetTableName("u");
        c.SetInMemory(true);
        EXPECT_EQ(CodeOf([&] { c.DeleteTable(); }), KELPAR_OSENOENT);
    }
}

}  // namespace
}  // namespace kelpar::testing
