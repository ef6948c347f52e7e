// StopEngine with tables still open in sessions the caller has not freed:
// every table of this process's sessions (the default one, those made with
// CreateSession, a forked child's own) is written and closed, its
// transaction rolled back and its locks given back, before the engine's
// file registry goes, exactly as freeing the session would leave it. A
// later close of its cursors, CloseDataDirectory or FreeSession, after the
// stop or after a new start, succeeds and writes nothing more; a change
// through such a cursor is refused.
//
// Each case runs in a process of its own that ends as the case says and
// stays alive while a fresh process reads the table back: its rows (notes
// included), a lock on its first record, an append and an exclusive open.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "engine/core/session/data_session.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

constexpr int kRows = 20;

// What the case leaves open at the stop.
enum class Kind { ExclusiveCursor, SharedCursor, OpenTransaction, HeldRecordLock, Notes };
// How the case's process ends, the engine stopped.
enum class End { Stop, StopThenClose, StopThenFree, RestartThenClose, RestartThenFree };
// Whose process and session.
enum class Where { CreatedSession, DefaultSession, ForkedChildsOwnSession };

const char* NameOf(Kind kind) {
    switch (kind) {
        case Kind::ExclusiveCursor: return "an exclusive cursor";
        case Kind::SharedCursor: return "a shared cursor";
        case Kind::OpenTransaction: return "an open transaction";
        case Kind::HeldRecordLock: return "a held record lock";
        case Kind::Notes: return "a table with notes";
    }
    return "";
}
const char* NameOf(End end) {
    switch (end) {
        case End::Stop: return "StopEngine alone";
        case End::StopThenClose: return "StopEngine, then the cursors and the directory closed and the session freed";
        case End::StopThenFree: return "StopEngine, then the session freed";
        case End::RestartThenClose:
            return "StopEngine and StartEngine, then the cursors and the directory closed and the session freed";
        case End::RestartThenFree: return "StopEngine and StartEngine, then the session freed";
    }
    return "";
}
const char* NameOf(Where where) {
    switch (where) {
        case Where::CreatedSession: return "a session made with CreateSession";
        case Where::DefaultSession: return "the default session";
        case Where::ForkedChildsOwnSession: return "a forked child's own session";
    }
    return "";
}

std::string RowCode(int i) { return "R" + std::to_string(i); }
std::string NoteOf(int i) { return std::string(200 + i * 37, static_cast<char>('a' + i % 26)); }

// What a fresh process found, as a bit set (0: everything as expected).
enum Finding : int {
    kRowsWrong = 1,
    kNotesWrong = 2,
    kRecordLocked = 4,
    kAppendRefused = 8,
    kExclusiveRefused = 16,
    kReaderFailed = 32,
};

class EngineStop : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        ASSERT_EQ(::mkdir(OwnFolder().c_str(), 0700), 0);
    }

    std::string OwnFolder() const { return dir_ / "cases"; }
    // In a fresh engine, a session of its own with table name made in the
    // cases' folder: its directory (null: the table could not be made).
    TDataDirectory* FreshSessionWithTable(const std::string& name) {
        FreshEngine();
        TDataSession* session = nullptr;
        CreateSession(session);
        TDataDirectory* directory = session->OpenDataDirectory("Cases", OwnFolder());
        if (directory->CreateTable(name, false, false, StockDefinition(true)) != 0 ||
            directory->CloseTable(directory->FindTable(name, false), true) != 0) {
            return nullptr;
        }
        return directory;
    }

    static void Append(TDataCursor& c, int i, bool note) {
        std::vector<uint8_t> image = Image(c, {RowCode(i), "n" + std::to_string(i % 3), i});
        if (note) {
            const std::string text = NoteOf(i);
            if (c.OpenBlob(kNotesField, image.data(), 2, false, true) != 0 ||
                c.PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(text.data()),
                          static_cast<int32_t>(text.size()), false) != 0) {
                std::_Exit(81);
            }
        }
        c.AppendRecord(image.data(), false);
    }

    // In the case's process: opens the table in the directory as the kind
    // says and leaves it so.
    void LeaveOpen(Kind kind, TDataDirectory& directory, const std::string& name) {
        const bool notes = kind == Kind::Notes;
        if (directory.CreateTable(name, false, false, StockDefinition(notes)) != 0 ||
            directory.CloseTable(directory.FindTable(name, false), true) != 0) {
            std::_Exit(80);
        }
        const bool exclusive = kind == Kind::ExclusiveCursor || kind == Kind::Notes;
        TDataCursor& c = Open(name, exclusive, &directory);
        for (int i = 0; i < kRows; ++i) Append(c, i, notes);
        if (kind == Kind::OpenTransaction) {
            directory.StartTransaction();
            for (int i = kRows; i < 2 * kRows; ++i) Append(c, i, false);
        }
        if (kind == Kind::HeldRecordLock) {
            if (!GoTo(c, RowCode(0))) std::_Exit(82);
            c.LockRecord(0);
        }
    }

    // In a fresh process: what it finds of the table (see Finding).
    int Inspect(const std::string& name, bool notes, int rows) {
        int found = 0;
        try {
            TDataCursor& c = Open(name);
            std::set<std::string> codes;
            std::vector<uint8_t> image(c.RecordSize());
            c.SetToBegin();
            while (c.GetNextRecord(image.data()) == 0) {
                const StockRow row = Row(c, image.data());
                codes.insert(row.code);
                if (!notes) continue;
                int32_t size = 0;
                int32_t read = 0;
                std::string text;
                if (c.OpenBlob(kNotesField, image.data(), 1, false, true) != 0 ||
                    c.GetBlobSize(kNotesField, image.data(), false, size) != 0 || size <= 0 ||
                    (text.resize(static_cast<size_t>(size)),
                     c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(text.data()), size, read,
                               false) != 0) ||
                    text != NoteOf(row.qty)) {
                    found |= kNotesWrong;
                }
                c.FreeBlob(kNotesField, image.data(), false, true);
            }
            std::set<std::string> expected;
            for (int i = 0; i < rows; ++i) expected.insert(RowCode(i));
            if (codes != expected) found |= kRowsWrong;
            if (!GoTo(c, RowCode(0)) || CodeOf([&] { c.LockRecord(0); }) != 0) found |= kRecordLocked;
            if (CodeOf([&] { Append(c, 1000, false); }) != 0) found |= kAppendRefused;
            c.CloseCursor(false);
            cursors_.pop_back();
            TDataCursor exclusive(*directory_);
            exclusive.SetTableName(name);
            exclusive.SetExclusive(true);
            if (CodeOf([&] { exclusive.OpenCursor(); }) != 0) found |= kExclusiveRefused;
        } catch (...) {
            found |= kReaderFailed;
        }
        return found;
    }

    struct Reading {
        std::string name;
        bool notes = false;
        int rows = kRows;
    };
    // One fresh process reads each table back; what it found of each.
    std::vector<int> ReadBack(const std::vector<Reading>& tables) {
        const std::string folder = OwnFolder();
        std::fflush(nullptr);
        ChildProcess reader([&](Channel& channel) {
            FreshEngine();
            GetCurrentSession()->SetLockRetryCount(0);
            directory_ = GetCurrentSession()->OpenDataDirectory("Look", folder);
            for (const Reading& table : tables) {
                channel.Send(static_cast<char>(Inspect(table.name, table.notes, table.rows) + 1));
            }
            return 0;
        });
        std::vector<int> found;
        for (size_t i = 0; i < tables.size(); ++i) found.push_back(reader.Receive() - 1);
        EXPECT_EQ(reader.Wait(), 0);
        return found;
    }
};

struct Case {
    Kind kind;
    End end;
    Where where;
};

TEST_F(EngineStop, EveryTableOfTheProcessSessionsIsWrittenAndClosedAndItsLaterCloseWritesNothing) {
    // This process (the forked children's parent) holds a table exclusively
    // with rows it has not written yet, and one shared in a session of its
    // own with a record lock: a child's stop must leave both as they are.
    MakeStock("held");
    MakeStock("theirs");
    TDataSession* parents = nullptr;
    CreateSession(parents);
    TDataDirectory* parents_directory = parents->OpenDataDirectory("Parent", dir_.path());
    TDataCursor& held = Open("held", true);
    TDataCursor& theirs = Open("theirs", false, parents_directory);
    for (int i = 0; i < kRows; ++i) {
        Append(held, i, false);
        Append(theirs, i, false);
    }
    ASSERT_TRUE(GoTo(theirs, RowCode(0)));
    theirs.LockRecord(0);
    const std::string held_files = ReadText(Folder() + "held.DAT") + "|" + ReadText(Folder() + "held.IDX");

    std::vector<Case> cases;
    for (const Kind kind : {Kind::ExclusiveCursor, Kind::SharedCursor, Kind::OpenTransaction, Kind::HeldRecordLock,
                            Kind::Notes}) {
        for (const End end : {End::Stop, End::StopThenClose, End::StopThenFree, End::RestartThenClose,
                              End::RestartThenFree}) {
            cases.push_back({kind, end, Where::CreatedSession});
            cases.push_back({kind, end, Where::ForkedChildsOwnSession});
            // The engine's own session is never freed by its caller.
            if (end != End::StopThenFree && end != End::RestartThenFree) {
                cases.push_back({kind, end, Where::DefaultSession});
            }
        }
    }
    // Every case's process at once, each alive, its end behind it, until
    // one fresh process has read every table back.
    std::vector<std::unique_ptr<ChildProcess>> children;
    std::vector<Reading> tables;
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case k = cases[n];
        const std::string name = "t" + std::to_string(n);
        tables.push_back({name, k.kind == Kind::Notes, kRows});
        std::fflush(nullptr);
        children.push_back(std::make_unique<ChildProcess>([&, k, name](Channel& channel) {
            // A process of its own, or a child that inherited the parent's
            // engine, sessions and tables.
            if (k.where != Where::ForkedChildsOwnSession) FreshEngine();
            TDataSession* session = nullptr;
            if (k.where == Where::DefaultSession) {
                session = GetCurrentSession();
            } else {
                CreateSession(session);
            }
            TDataDirectory* directory = session->OpenDataDirectory("Cases", OwnFolder());
            LeaveOpen(k.kind, *directory, name);
            TDataCursor& cursor = *cursors_.back();
            std::vector<uint8_t> late = Image(cursor, {RowCode(2000), "late", 2000});
            StopEngine();
            // Nothing is written through a table the stop closed.
            const bool refused = CodeOf([&] { cursor.AppendRecord(late.data(), false); }) == KELPAR_NOTINITIALIZED;
            if (k.end == End::RestartThenClose || k.end == End::RestartThenFree) StartEngine();
            if (k.end == End::StopThenClose || k.end == End::RestartThenClose) {
                cursor.CloseCursor(false);
                session->CloseDataDirectory(directory);
                if (k.where != Where::DefaultSession) FreeSession(session);
            }
            if (k.end == End::StopThenFree || k.end == End::RestartThenFree) {
                // The cursor is never used again.
                (void)cursors_.back().release();
                FreeSession(session);
            }
            channel.Send('s');
            if (channel.Receive() != 'e') return 71;
            return refused ? 0 : 70;
        }));
    }
    std::vector<bool> ended;
    for (const auto& child : children) ended.push_back(child->Receive() == 's');
    const std::vector<int> found = ReadBack(tables);
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case k = cases[n];
        SCOPED_TRACE(std::string(NameOf(k.kind)) + " in " + NameOf(k.where) + ", ended by " + NameOf(k.end));
        EXPECT_EQ(found[n], 0);
        if (ended[n]) {
            children[n]->Send('e');
            EXPECT_EQ(children[n]->Wait(), 0);
        } else {
            ADD_FAILURE() << "the process did not get through its end: it exited with " << children[n]->Wait();
        }
        EXPECT_TRUE(TableFilesSound(OwnFolder() + "/", tables[n].name)) << tables[n].name;
    }
    EXPECT_TRUE(ReadText(Folder() + "held.DAT") + "|" + ReadText(Folder() + "held.IDX") == held_files)
        << "a child wrote the parent's cached rows";
    // No child gave back the parent's record lock.
    const std::string folder = dir_.path();
    std::fflush(nullptr);
    EXPECT_EQ(RunInChild([&] {
                  FreshEngine();
                  GetCurrentSession()->SetLockRetryCount(0);
                  directory_ = GetCurrentSession()->OpenDataDirectory("Look", folder);
                  TDataCursor& c = Open("theirs");
                  if (!GoTo(c, RowCode(0))) return 2;
                  return CodeOf([&] { c.LockRecord(0); }) == KELPAR_RECLOCKFAILED ? 0 : 1;
              }),
              0);
    theirs.WriteUnlockRecord(0);
    cursors_.clear();
    parents->CloseDataDirectory(parents_directory);
    FreeSession(parents);
    EXPECT_EQ(ReadAll("held").size(), static_cast<size_t>(kRows));
    EXPECT_EQ(ReadAll("theirs").size(), static_cast<size_t>(kRows));
}

// The disk fails one write of the stop's flush, each in turn: StopEngine
// stops the engine and then raises the write error; the cached rows are
// taken back whole, the rows written before stay, and closing the cursor
// and freeing the session afterwards succeed.
TEST_F(EngineStop, AWriteFailingAtTheStopIsRaisedAndTheTableKeepsWhatItHeld) {
    bool fired = true;
    for (int64_t n = 1; fired; ++n) {
        const std::string name = "f" + std::to_string(n);
        SCOPED_TRACE("write " + std::to_string(n) + " of the stop fails");
        std::fflush(nullptr);
        ChildProcess child([&](Channel& channel) {
            TDataDirectory* directory = FreshSessionWithTable(name);
            if (directory == nullptr) return 80;
            TDataCursor& c = Open(name, true, directory);
            for (int i = 0; i < kRows; ++i) Append(c, i, true);
            c.CloseCursor(false);
            TDataCursor& cached = Open(name, true, directory);
            for (int i = kRows; i < 2 * kRows; ++i) Append(cached, i, true);
            // What the stop said: 'w' written, 'n' nothing of the cached
            // rows stands, 'a' all of them do (a write after them failed).
            char said = 'w';
            bool hit = false;
            {
                os::fault::TScopedFault fault({os::fault::Call::Write, n, EIO});
                try {
                    StopEngine();
                } catch (const EKELPAREngineError& e) {
                    // Named by the table, or by the file whose write failed.
                    if (e.ErrorCode != KELPAR_WRITEERR ||
                        (e.ErrorTable != name && e.ErrorTable.find("/" + name + ".") == std::string::npos)) {
                        return 73;
                    }
                    said = e.ErrorText.starts_with(kSavedButCleanUpFailed) ? 'a' : 'n';
                }
                hit = fault.Fired();
            }
            if (EngineStarted()) return 72;
            if (hit != (said != 'w')) return 74;
            cached.CloseCursor(false);
            TDataSession* session = &directory->Session();
            session->CloseDataDirectory(directory);
            FreeSession(session);
            channel.Send(said);
            return channel.Receive() == 'e' ? 0 : 71;
        });
        const char said = child.Receive();
        ASSERT_TRUE(said == 'w' || said == 'n' || said == 'a')
            << "the process did not get through its end: " << child.Wait();
        fired = said != 'w';
        EXPECT_EQ(ReadBack({{name, true, said == 'n' ? kRows : 2 * kRows}}), std::vector<int>{0});
        child.Send('e');
        EXPECT_EQ(child.Wait(), 0);
        EXPECT_TRUE(TableFilesSound(OwnFolder() + "/", name)) << name;
    }
}

// After the stop, a cursor whose table it closed is only there to be
// closed: every read, move, lock or blob call through it gets an engine
// error (never a crash or a read of freed memory), and closing it and
// freeing the session afterwards still succeed.
TEST_F(EngineStop, EveryCallThroughACursorTheStopClosedIsRefused) {
    struct Call {
        const char* name;
        std::function<void(TDataCursor&, std::vector<uint8_t>&, std::vector<uint8_t>&)> run;
    };
    const std::vector<Call> calls = {
        {"SetToBegin and GetNextRecord",
         [](TDataCursor& c, auto& image, auto&) {
             c.SetToBegin();
             if (c.GetNextRecord(image.data()) == 0) throw 1;
         }},
        {"SetToEnd and GetPriorRecord",
         [](TDataCursor& c, auto& image, auto&) {
             c.SetToEnd();
             if (c.GetPriorRecord(image.data()) == 0) throw 1;
         }},
        {"GetCurRecord", [](TDataCursor& c, auto& image, auto&) {
             if (c.GetCurRecord(image.data(), false) == 0) throw 1;
         }},
        {"GoToFirst", [](TDataCursor& c, auto&, auto&) { c.GoToFirst(); }},
        {"Skip", [](TDataCursor& c, auto&, auto&) { c.Skip(3); }},
        {"GoToRecord", [](TDataCursor& c, auto&, auto&) { c.GoToRecord(2); }},
        {"GetRecordCount", [](TDataCursor& c, auto&, auto&) { (void)c.GetRecordCount(); }},
        {"GetTotalRecordCount", [](TDataCursor& c, auto&, auto&) { (void)c.GetTotalRecordCount(); }},
        {"SetToBookmark", [](TDataCursor& c, auto&, auto& mark) { c.SetToBookmark(mark); }},
        {"SelectIndex and a key", [](TDataCursor& c, auto&, auto&) { (void)GoTo(c, RowCode(4)); }},
        {"OpenBlob", [](TDataCursor& c, auto& image, auto&) {
             if (c.OpenBlob(kNotesField, image.data(), 1, false, true) == 0) throw 1;
         }},
        {"LockRecord", [](TDataCursor& c, auto&, auto&) { c.LockRecord(0); }},
        {"LockTableForRead", [](TDataCursor& c, auto&, auto&) { c.LockTableForRead(); }},
        {"Refresh", [](TDataCursor& c, auto&, auto&) { c.Refresh(); }},
        {"FlushBuffers", [](TDataCursor& c, auto&, auto&) { c.FlushBuffers(true, false, true, true, true); }},
        {"CloneCursor", [](TDataCursor& c, auto&, auto&) { (void)c.CloneCursor(); }},
    };
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "an exclusive cursor" : "a shared cursor");
        const std::string name = exclusive ? "rx" : "rs";
        std::fflush(nullptr);
        ChildProcess child([&](Channel& channel) {
            TDataDirectory* directory = FreshSessionWithTable(name);
            if (directory == nullptr) return 80;
            TDataCursor& c = Open(name, exclusive, directory);
            for (int i = 0; i < kRows; ++i) Append(c, i, true);
            std::vector<uint8_t> image(c.RecordSize());
            c.SetToBegin();
            if (c.GetNextRecord(image.data()) != 0) return 81;
            std::vector<uint8_t> mark(c.GetKeyLength());
            c.GetBookmark(mark);
            StopEngine();
            // Each call in turn: 'r' refused, 'g' went through.
            for (const Call& call : calls) {
                char said = 'r';
                try {
                    call.run(c, image, mark);
                    said = 'g';
                } catch (const EKELPAREngineError&) {
                } catch (int) {
                    said = 'g';
                }
                channel.Send(said);
            }
            c.CloseCursor(false);
            TDataSession* session = &directory->Session();
            session->CloseDataDirectory(directory);
            FreeSession(session);
            return 0;
        });
        for (const Call& call : calls) EXPECT_EQ(child.Receive(), 'r') << call.name;
        EXPECT_EQ(child.Wait(), 0);
        EXPECT_TRUE(TableFilesSound(OwnFolder() + "/", name)) << name;
    }
}

}  // namespace
}  // namespace kelpar::testing
