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

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "engine/core/session/data_session.h"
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

    // A fresh process's reading of the table (see Finding).
    int ReadBack(const std::string& name, bool notes) {
        const std::string folder = OwnFolder();
        std::fflush(nullptr);
        return RunInChild([&] {
            FreshEngine();
            GetCurrentSession()->SetLockRetryCount(0);
            directory_ = GetCurrentSession()->OpenDataDirectory("Look", folder);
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
                for (int i = 0; i < kRows; ++i) expected.insert(RowCode(i));
                if (codes != expected) found |= kRowsWrong;
                if (!GoTo(c, RowCode(0)) || CodeOf([&] { c.LockRecord(0); }) != 0) found |= kRecordLocked;
                if (CodeOf([&] { Append(c, 1000, false); }) != 0) found |= kAppendRefused;
                c.CloseCursor(false);
                TDataCursor exclusive(*directory_);
                exclusive.SetTableName(name);
                exclusive.SetExclusive(true);
                if (CodeOf([&] { exclusive.OpenCursor(); }) != 0) found |= kExclusiveRefused;
            } catch (...) {
                found |= kReaderFailed;
            }
            return found;
        });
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
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case k = cases[n];
        const std::string name = "t" + std::to_string(n);
        SCOPED_TRACE(std::string(NameOf(k.kind)) + " in " + NameOf(k.where) + ", ended by " + NameOf(k.end));
        std::fflush(nullptr);
        ChildProcess child([&](Channel& channel) {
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
            // Alive until the table was read back.
            if (channel.Receive() != 'e') return 71;
            return refused ? 0 : 70;
        });
        const bool ended = child.Receive() == 's';
        EXPECT_EQ(ReadBack(name, k.kind == Kind::Notes), 0);
        if (ended) {
            child.Send('e');
            EXPECT_EQ(child.Wait(), 0);
        } else {
            ADD_FAILURE() << "the process did not get through its end: it exited with " << child.Wait();
        }
        EXPECT_TRUE(TableFilesSound(OwnFolder() + "/", name)) << name;
        if (k.where == Where::ForkedChildsOwnSession) {
            EXPECT_TRUE(ReadText(Folder() + "held.DAT") + "|" + ReadText(Folder() + "held.IDX") == held_files)
                << "the child wrote the parent's cached rows";
        }
    }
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

}  // namespace
}  // namespace kelpar::testing
