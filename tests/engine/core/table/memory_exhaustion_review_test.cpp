// Calls beyond the first families run while the process is out of memory:
// changes and deletions of rows, definitions (dropping an index, a new
// layout, emptying, renaming and deleting a table), transactions over two
// tables and the session's own calls. Each ends in success or the
// out-of-memory engine error, and what a reader then finds is what the call
// said: after a success its work, after "nothing of it stands" none of it.
// The address space is bounded in a forked child; the sanitizers reserve
// more than any bound, so their builds leave this out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "engine/core/session/engine_state.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/memory_squeeze.h"
#include "support/table_check.h"
#include "threads_out_of_memory.h"

namespace kelpar::testing {
namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

constexpr int kRows = 30;

// What a reader finds.
struct Found {
    bool shelf = false;           // the table under its own name
    bool renamed = false;         // the table under its new name
    std::set<std::string> codes;  // rows of shelf (or of its new name)
    std::string name5;            // Name of A005, "" when missing
    std::string note5;            // its note
    int indexes = 0;
    int fields = 0;
    std::set<std::string> other;  // rows of the second table
};

// A call and what must be found after it: on success, and after an error
// whose text says nothing of it stands.
struct Case {
    const char* name;
    // Before the squeeze (memory plenty): a transaction started, rows added.
    std::function<void(class ReviewCall&)> before;
    std::function<void(class ReviewCall&)> call;
    std::function<bool(const Found&, const Found& before, bool succeeded)> holds;
};

class MemoryExhaustionReviewTest : public EditingFixture {
protected:
    bool in_memory_ = false;
    // Shared: every write flushed at once, beside other processes.
    bool shared_ = false;

    TDataCursor& OpenTable(const std::string& name) {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName(name);
        c->SetInMemory(in_memory_);
        c->SetExclusive(!shared_);
        c->OpenCursor();
        cursors_.push_back(std::move(c));
        return *cursors_.back();
    }
    void Make(const std::string& name, bool notes) {
        if (directory_->TableExists(name, in_memory_)) {
            ASSERT_EQ(directory_->DeleteTable(name, in_memory_), 0);
        }
        const TTableDefinition d = StockDefinition(true);
        ASSERT_EQ(directory_->CreateTable(name, in_memory_, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable(name, in_memory_), true), 0);
        TDataCursor& w = OpenTable(name);
        for (int i = 0; i < (notes ? kRows : 3); ++i) {
            ASSERT_NO_FATAL_FAILURE(AppendWithNote(w, {CodeOfRow(i), "n", i}, std::string(200 + i * 50, 'a')));
        }
        w.CloseCursor(false);
        cursors_.clear();
    }
    std::set<std::string> Codes(TDataCursor& c, std::string* name5 = nullptr, std::string* note5 = nullptr) {
        std::set<std::string> codes;
        std::vector<uint8_t> image(c.RecordSize());
        c.SelectIndex(0);
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            const StockRow row = Row(c, image.data());
            codes.insert(row.code);
            if (row.code == "A005" && name5 != nullptr) {
                *name5 = row.name;
                int32_t size = 0;
                if (c.OpenBlob(kNotesField, image.data(), 1, false, true) == 0 &&
                    c.GetBlobSize(kNotesField, image.data(), false, size) == 0 && size > 0) {
                    std::string note(static_cast<size_t>(size), '\0');
                    int32_t read = 0;
                    c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()), size, read, false);
                    note.resize(static_cast<size_t>(read));
                    *note5 = note;
                }
            }
        }
        return codes;
    }
    // The cases named, on the media given; fine: every 4 KiB of headroom up
    // to 1 MiB besides, the loop going on past a success.
    void RunCases(const std::vector<std::string>& names, std::vector<bool> media = {false, true}, bool fine = false);
    std::vector<std::string> FolderFiles() {
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(Folder()))
            files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        return files;
    }
    Found Read() {
        cursors_.clear();
        Found f;
        f.shelf = directory_->TableExists("shelf", in_memory_);
        f.renamed = directory_->TableExists("shelf2", in_memory_);
        if (f.shelf || f.renamed) {
            TDataCursor& c = OpenTable(f.shelf ? "shelf" : "shelf2");
            f.codes = Codes(c, &f.name5, &f.note5);
            f.indexes = c.GetIndexCount();
            f.fields = c.GetTableFieldCount();
        }
        if (directory_->TableExists("other", in_memory_)) f.other = Codes(OpenTable("other"));
        cursors_.clear();
        return f;
    }
};

// The state a call works on, made while memory was plenty.
class ReviewCall {
public:
    ReviewCall(TDataDirectory& d, TDataSession& s) : directory(d), session(s) {}
    TDataDirectory& directory;
    TDataSession& session;
    TDataCursor* shelf = nullptr;
    TDataCursor* other = nullptr;
    std::vector<uint8_t> row5;      // A005 as read, the cursor on it
    std::vector<uint8_t> changed5;  // A005 with Name "mod"
    std::vector<uint8_t> fresh;     // the row NEW
    TTableDefinition layout;        // the table with one field more
    std::string note = std::string(6000, 'z');
    bool in_memory = false;
    std::vector<std::string> passwords;
    TIndexDesc index;  // an index the call may add
    int hook_calls = 0;
    TKeyBuffer low{}, high{};  // keys A003 and A020
};

// The table as it was before the call (rows, note and layout).
bool Whole(const Found& f, const Found& b) {
    return f.shelf && f.codes == b.codes && f.note5 == b.note5 && f.fields == b.fields && f.indexes == b.indexes;
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"modify a row and its note", nullptr,
         [](ReviewCall& r) {
             CheckEngineResult(r.shelf->OpenBlob(kNotesField, r.changed5.data(), 2, false, true));
             CheckEngineResult(r.shelf->PutBlob(kNotesField, r.changed5.data(), 0,
                                                reinterpret_cast<const uint8_t*>(r.note.data()),
                                                static_cast<int32_t>(r.note.size()), false));
             r.shelf->ModifyRecord(r.changed5.data(), true, false);
         },
         [](const Found& f, const Found& b, bool ok) {
             return f.codes == b.codes && f.name5 == (ok ? "mod" : "n") &&
                    f.note5 == (ok ? std::string(6000, 'z') : b.note5);
         }},
        {"append a row with a note", nullptr,
         [](ReviewCall& r) {
             CheckEngineResult(r.shelf->OpenBlob(kNotesField, r.fresh.data(), 2, false, true));
             CheckEngineResult(r.shelf->PutBlob(kNotesField, r.fresh.data(), 0,
                                                reinterpret_cast<const uint8_t*>(r.note.data()),
                                                static_cast<int32_t>(r.note.size()), false));
             r.shelf->AppendRecord(r.fresh.data(), false);
         },
         [](const Found& f, const Found& b, bool ok) {
             return f.codes.size() == b.codes.size() + (ok ? 1u : 0u) && f.codes.count("NEW") == (ok ? 1u : 0u);
         }},
        {"delete a row with a note", nullptr, [](ReviewCall& r) { r.shelf->DeleteRecord(r.row5.data(), false); },
         [](const Found& f, const Found& b, bool ok) {
             return f.shelf && f.codes.size() == b.codes.size() - (ok ? 1u : 0u) &&
                    f.codes.count("A005") == (ok ? 0u : 1u);
         }},
        {"delete an index", nullptr, [](ReviewCall& r) { r.shelf->DeleteIndex("ByQty", true); },
         [](const Found& f, const Found& b, bool ok) {
             return f.codes == b.codes && f.indexes == b.indexes - (ok ? 1 : 0);
         }},
        {"restructure", [](ReviewCall& r) { r.shelf->CloseCursor(false); },
         [](ReviewCall& r) { r.shelf->RestructureTable(r.layout, -1, true); },
         [](const Found& f, const Found& b, bool ok) {
             return f.codes == b.codes && f.note5 == b.note5 && f.fields == b.fields + (ok ? 1 : 0);
         }},
        {"empty the table", nullptr, [](ReviewCall& r) { r.shelf->EmptyTable(); },
         [](const Found& f, const Found& b, bool ok) { return f.shelf && (ok ? f.codes.empty() : Whole(f, b)); }},
        {"rename the table", [](ReviewCall& r) { r.shelf->CloseCursor(false); },
         [](ReviewCall& r) {
             CheckEngineResult(static_cast<uint16_t>(r.directory.RenameTable("shelf", "shelf2", r.in_memory, false)));
         },
         [](const Found& f, const Found& b, bool ok) {
             return f.shelf != ok && f.renamed == ok && f.codes == b.codes && f.note5 == b.note5;
         }},
        {"delete the table", [](ReviewCall& r) { r.shelf->CloseCursor(false); },
         [](ReviewCall& r) { CheckEngineResult(static_cast<uint16_t>(r.directory.DeleteTable("shelf", r.in_memory))); },
         [](const Found& f, const Found& b, bool ok) { return ok ? !f.shelf : Whole(f, b); }},
        {"commit a transaction over two tables",
         [](ReviewCall& r) {
             r.directory.StartTransaction();
             r.shelf->AppendRecord(r.fresh.data(), false);
             r.other->AppendRecord(r.fresh.data(), false);
         },
         [](ReviewCall& r) { r.directory.Commit(true, false); },
         [](const Found& f, const Found& b, bool ok) {
             return f.shelf && f.codes.size() == b.codes.size() + (ok ? 1u : 0u) &&
                    f.codes.count("NEW") == (ok ? 1u : 0u) && f.other.count("NEW") == (ok ? 1u : 0u) &&
                    f.other.size() == b.other.size() + (ok ? 1u : 0u);
         }},
        {"roll a transaction over two tables back",
         [](ReviewCall& r) {
             r.directory.StartTransaction();
             r.shelf->AppendRecord(r.fresh.data(), false);
             r.other->AppendRecord(r.fresh.data(), false);
         },
         [](ReviewCall& r) { r.directory.Rollback(); },
         [](const Found& f, const Found& b, bool) { return Whole(f, b) && f.other == b.other; }},
        {"append in a transaction", [](ReviewCall& r) { r.directory.StartTransaction(); },
         [](ReviewCall& r) {
             r.shelf->AppendRecord(r.fresh.data(), false);
             r.directory.Commit(true, false);
         },
         [](const Found& f, const Found& b, bool ok) {
             return f.shelf && f.codes.size() == b.codes.size() + (ok ? 1u : 0u) &&
                    f.codes.count("NEW") == (ok ? 1u : 0u);
         }},
        {"a range read", nullptr,
         [](ReviewCall& r) {
             r.shelf->SetRange(false, r.low.data(), 1, r.high.data(), 1);
             r.shelf->SetToBegin();
             std::vector<uint8_t> image(r.shelf->RecordSize());
             while (r.shelf->GetNextRecord(image.data()) == 0) {
             }
             r.shelf->SetToEnd();
             while (r.shelf->GetPriorRecord(image.data()) == 0) {
             }
         },
         [](const Found& f, const Found& b, bool) { return Whole(f, b); }},
        {"add an index with a hook that calls the engine",
         [](ReviewCall& r) {
             r.shelf->SetIndexProgressHook([&r](TDataCursor& c, int16_t) {
                 ++r.hook_calls;
                 // A nested call: the table's size and another table's being.
                 c.GetTableRecordSize();
                 r.directory.TableExists("other", r.in_memory);
             });
         },
         [](ReviewCall& r) { r.shelf->AddSecondaryIndex(r.index); },
         [](const Found& f, const Found& b, bool ok) {
             return f.codes == b.codes && f.note5 == b.note5 && f.indexes == b.indexes + (ok ? 1 : 0);
         }},
        {"a session password", nullptr,
         [](ReviewCall& r) {
             for (const std::string& p : r.passwords) r.session.AddPassword(p);
         },
         [](const Found& f, const Found& b, bool) { return Whole(f, b); }},
    };
    return cases;
}

// Each call run out of memory at each point its allocations can fail (the
// headroom grows until it goes through), on disk and in memory: it ends in
// success or 11016; a failure's text says nothing stands or names what
// does; what the table then holds is what the call said, in the process
// itself and (on disk) in a fresh one, and the three files are sound.
void MemoryExhaustionReviewTest::RunCases(const std::vector<std::string>& names, std::vector<bool> media, bool fine) {
    const long step = InCI() ? 16 : 4;
    const long largest = InCI() ? 1L << 20 : 8L << 20;
    std::vector<long> headrooms;
    for (long h = 0; h <= largest; h = h == 0 ? 256 : h * step) headrooms.push_back(h);
    if (fine) {
        for (long h = 4096; h <= (1L << 20); h += InCI() ? 16384 : 4096) headrooms.push_back(h);
    }
    for (const bool in_memory : media) {
        in_memory_ = in_memory;
        for (const Case& call : Cases()) {
            if (std::find(names.begin(), names.end(), call.name) == names.end()) continue;
            for (const long headroom : headrooms) {
                SCOPED_TRACE(std::string(call.name) + (in_memory ? " in memory" : " on disk") + ", headroom " +
                             std::to_string(headroom));
                for (const char* name : {"shelf2"}) {
                    if (directory_->TableExists(name, in_memory)) {
                        ASSERT_EQ(directory_->DeleteTable(name, in_memory), 0);
                    }
                }
                Make("shelf", true);
                Make("other", false);
                const int result = RunInChild([&] {
                    ReviewCall r(*directory_, *session_);
                    {
                        TDataCursor& k = OpenTable("shelf");
                        k.AppendRecord(Image(k, {"KEPT", "n", -2}).data(), false);
                    }
                    const Found before = Read();
                    if (before.codes.size() != kRows + 1 || before.note5.size() != 450 || before.other.size() != 3) {
                        return 32;
                    }
                    TDataCursor& c = OpenTable("shelf");
                    r.shelf = &c;
                    r.other = &OpenTable("other");
                    r.fresh = Image(c, {"NEW", "n", -1});
                    if (!GoTo(c, "A005")) return 30;
                    r.row5.resize(c.RecordSize());
                    // Read, then locked: a shared table's lock checks the row read.
                    if (c.GetCurRecord(r.row5.data(), false) != 0 || c.GetCurRecord(r.row5.data(), true) != 0) {
                        return 31;
                    }
                    r.changed5 = r.row5;
                    Put(c, r.changed5, {"A005", "mod", 5});
                    r.layout = StockDefinition(true);
                    r.index = OneFieldIndex(r.layout.Fields[3], false, "ByQty2");
                    r.layout.Fields.push_back(Field(6, "Extra", kFieldTypeInteger, 0, 4, 44));
                    r.in_memory = in_memory_;
                    for (int i = 0; i < 200; ++i) r.passwords.push_back("secret number " + std::to_string(i));
                    for (auto [code, key] : {std::pair{"A003", &r.low}, std::pair{"A020", &r.high}}) {
                        std::vector<uint8_t> probe = Image(c, {code, "", 0});
                        c.BuildKey(probe.data(), key->data(), probe.data());
                    }
                    if (call.before) call.before(r);
                    uint16_t code = 0;
                    std::string text;
                    {
                        MemorySqueeze squeeze(headroom);
                        if (!squeeze.Active()) return 21;
                        try {
                            call.call(r);
                        } catch (const EKELPAREngineError& e) {
                            code = e.ErrorCode;
                            text = e.ErrorText;
                        } catch (const std::exception& e) {
                            squeeze.Release();
                            std::fprintf(stderr, "%s: not an engine error: %s\n", call.name, e.what());
                            return 22;
                        }
                    }
                    if (code != 0 && code != KELPAR_OSENOMEM) {
                        std::fprintf(stderr, "%s: engine error %u: %s\n", call.name, code, text.c_str());
                        return 23;
                    }
                    // The hook's nested calls ran (where the call got so far).
                    if (code == 0 && std::string(call.name).find("hook") != std::string::npos && r.hook_calls == 0) {
                        return 27;
                    }
                    if (code != 0 && text != kOutOfMemoryNothingStands) {
                        // A text that names what stands: shown, judged by hand.
                        std::fprintf(stderr, "%s: 11016 with: %s\n", call.name, text.c_str());
                    }
                    try {
                        // Memory back: a transaction the call left open ends here.
                        if (directory_->InTransaction()) {
                            std::fprintf(stderr, "%s: left in its transaction\n", call.name);
                            try {
                                directory_->Rollback();
                            } catch (const EKELPAREngineError& e) {
                                std::fprintf(stderr, "%s: rollback %u %s\n", call.name, e.ErrorCode,
                                             e.ErrorText.c_str());
                            }
                        }
                        const Found f = Read();
                        // A text that names part of the change as saved: either state.
                        const bool partial = code != 0 && text != kOutOfMemoryNothingStands;
                        if (!(call.holds(f, before, code == 0) || (partial && call.holds(f, before, true)))) {
                            std::fprintf(stderr,
                                         "%s (%s): found shelf %d renamed %d rows %zu name5 "
                                         "'%s' note5 %zu indexes %d "
                                         "fields %d other %zu, after %u %s\n",
                                         call.name, in_memory_ ? "memory" : "disk", f.shelf, f.renamed, f.codes.size(),
                                         f.name5.c_str(), f.note5.size(), f.indexes, f.fields, f.other.size(), code,
                                         text.c_str());
                            return 24;
                        }
                        // A further append writes only itself.
                        if (f.shelf) {
                            TDataCursor& again = OpenTable("shelf");
                            again.AppendRecord(Image(again, {"LAST", "n", 0}).data(), false);
                            if (Codes(again).size() != f.codes.size() + 1) return 25;
                            cursors_.clear();
                        }
                        // 0: success, 1: nothing of it stands, 2: a text names what does.
                        return code == 0 ? 0 : partial ? 2 : 1;
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "%s (%s): after the call (%u %s), memory back: %s\n", call.name,
                                     in_memory_ ? "memory" : "disk", code, text.c_str(), e.what());
                        return 26;
                    }
                });
                EXPECT_TRUE(result == 0 || result == 1 || result == 2) << "the child ended with " << result;
                if (result != 0 && result != 1 && result != 2 && !fine) break;
                if (!in_memory) {
                    // Room a failed call took (a note, index pages) is on a
                    // chain or free list again, nowhere else.
                    EXPECT_TRUE(TableFilesSound(CheckFolderTables(Folder())))
                        << "after the call ended with " << result;
                }
                if (!in_memory && std::string(call.name) == "rename the table") {
                    // After a rename: the folder as a fresh process finds it.
                    const int fresh = RunInChild([&] {
                        FreshEngine();
                        session_ = GetCurrentSession();
                        directory_ = OpenDirectory();
                        const bool old_name = directory_->TableExists("shelf", false);
                        std::set<std::string> codes, old_codes;
                        uint16_t opened = CodeOf([&] { codes = Codes(OpenTable("shelf2")); });
                        cursors_.clear();
                        const uint16_t old_opened = CodeOf([&] { old_codes = Codes(OpenTable("shelf")); });
                        cursors_.clear();
                        std::fprintf(stderr,
                                     "fresh: shelf exists %d opens %u with %zu rows, "
                                     "shelf2 opens %u with %zu rows\n",
                                     old_name, old_opened, old_codes.size(), opened, codes.size());
                        // One name holds the table whole: the new after a success, the old
                        // (with the row the child added after the call) after a failure.
                        const bool at_new = opened == 0 && codes.size() == kRows + 1 && !old_name;
                        const bool at_old = old_opened == 0 && old_codes.size() == kRows + 2 && opened != 0;
                        return (result == 0 ? at_new : result == 1 ? at_old : at_new || at_old) ? 0 : 1;
                    });
                    EXPECT_EQ(fresh, 0) << "after the rename a fresh process finds the "
                                           "table under one name, whole";
                    if (fresh != 0 || (result != 0 && result != 1 && result != 2)) {
                        for (const std::string& f : FolderFiles()) std::fprintf(stderr, "  file %s\n", f.c_str());
                        break;
                    }
                }
                if (!in_memory) {
                    // So too after a fresh process opened the table and wrote to it.
                    const int later = RunInChild([&] {
                        FreshEngine();
                        session_ = GetCurrentSession();
                        directory_ = OpenDirectory();
                        if (!directory_->TableExists("shelf", false)) return 0;
                        TDataCursor& w = OpenTable("shelf");
                        w.AppendRecord(Image(w, {"LATER", "n", 0}).data(), false);
                        w.CloseCursor(false);
                        cursors_.clear();
                        return 0;
                    });
                    EXPECT_EQ(later, 0);
                    EXPECT_TRUE(TableFilesSound(CheckFolderTables(Folder())))
                        << "after a fresh process's append, the call having ended with " << result;
                }
                if (result == 0 && !fine) break;
            }
        }
    }
}

TEST_F(MemoryExhaustionReviewTest, MoreCallsRunOutOfMemoryEndInAnEngineErrorThatSaysWhatStands) {
    RunCases({"modify a row and its note"}, {false});
    RunCases({"append a row with a note", "delete a row with a note", "delete an index", "restructure",
              "empty the table", "delete the table", "commit a transaction over two tables",
              "roll a transaction over two tables back", "append in a transaction", "a range read",
              "add an index with a hook that calls the engine"});
}

TEST_F(MemoryExhaustionReviewTest, ARenameRunOutOfMemoryEndsIn11016AndLeavesTheTableUnderOneName) {
    RunCases({"rename the table"}, {false}, true);
}

// Threads of their own sessions appending while memory runs out under all of
// them (and a note with every other row): each append ends in success or
// 11016, never another exception; then, memory back, every table holds
// exactly the rows acknowledged, on disk and in memory, reads through every
// index without an error or the process's end, and an append that said
// "nothing of it stands" left no key in any index and no room on no chain or
// free list: each taking back draws on room that no other thread out of
// memory can take, so each failed append says nothing of it stands.
TEST_F(MemoryExhaustionReviewTest, ThreadsOfTheirOwnSessionsAppendingOutOfMemoryLeaveTheirTablesReadableAndWhole) {
    // The fault shows in a few runs in a hundred: many rounds.
    const int rounds = InCI() ? 5 : 40;
    for (int round = 0; round < rounds; ++round) {
        for (const bool in_memory : {false, true}) {
            for (const long headroom : {0L, 64L << 10, 1L << 20}) {
                SCOPED_TRACE(std::string(in_memory ? "in memory" : "on disk") + ", headroom " +
                             std::to_string(headroom) + ", round " + std::to_string(round));
                const std::string folder = Folder();
                EXPECT_EQ(RunInChild([&] {
                              return AppendOnThreadsOutOfMemory(folder, in_memory, headroom, 3, 20000, "th", true, Image);
                          }),
                          0);
            }
        }
    }
}

// A row of an in-memory table changed with a new note, run out of memory:
// "nothing of it stands", so the row and its old note read as before.
TEST_F(MemoryExhaustionReviewTest, AnInMemoryRowChangedWithItsNoteRunOutOfMemoryKeepsItsOldNote) {
    RunCases({"modify a row and its note"}, {true}, true);
}

// A write on disk run out of memory after it took new room in the note file
// (a changed note, an appended one) or new index pages, on a table held
// exclusively (its writes wait for the close) and on a shared one (each
// write flushed at once): taken back as on a failing disk, the three files
// stay sound, with no room on no chain and on no free list, also after a
// fresh process opened the table and wrote to it.
TEST_F(MemoryExhaustionReviewTest, AWriteOnDiskRunOutOfMemoryLeavesNoRoomOutsideEveryChain) {
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "exclusive");
        shared_ = shared;
        // In CI the shared table's run takes the coarse headrooms only.
        RunCases({"modify a row and its note", "append a row with a note", "delete a row with a note"}, {false},
                 !shared || !InCI());
    }
}

TEST_F(MemoryExhaustionReviewTest, SessionPasswordsAddedOutOfMemoryEndIn11016) {
    RunCases({"a session password"});
}

#endif

}  // namespace
}  // namespace kelpar::testing
