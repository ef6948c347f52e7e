// A process made by fork (single-threaded parent) owns what it made since the
// fork, whatever inherited object it made it through: its tables are closed,
// flushed and freed at exit, StopEngine, FreeSession and the last
// CloseDataDirectory as in a process that started the engine itself. And
// whatever order it closes the cursors, sessions and directories it
// inherited in, before or after StopEngine or StopEngine and StartEngine, it
// neither crashes nor writes, locks or unlocks through the parent's files.
//
// The parent holds "stock" exclusively in the default session, with rows it
// has not written yet, an in-memory table, and "shared" in a session it
// created, with a record lock. Its files are compared after each child; a
// fresh process finds both tables still held after the last child (a lock a
// child gave back would stay so).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "engine/core/session/data_session.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

constexpr int kParentRows = 5;
constexpr int kOwnRows = 50;

class ForkedChildEnds : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        ASSERT_EQ(::mkdir(OwnFolder().c_str(), 0700), 0);
        MakeStock("stock");
        MakeStock("shared");
        CreateSession(other_);
        other_directory_ = other_->OpenDataDirectory("Other", dir_.path());
        held_ = &Open("stock", true);
        shared_ = &Open("shared", false, other_directory_);
        ASSERT_EQ(directory_->CreateTable("scratch", true, false, StockDefinition(false)), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable("scratch", true), true), 0);
        auto in_memory = std::make_unique<TDataCursor>(*directory_);
        in_memory->SetTableName("scratch");
        in_memory->SetInMemory(true);
        in_memory->OpenCursor();
        in_memory_ = in_memory.get();
        cursors_.push_back(std::move(in_memory));
        for (int i = 0; i < kParentRows; ++i) {
            Append(*held_, i);
            Append(*shared_, i);
            Append(*in_memory_, i);
        }
        ASSERT_TRUE(GoTo(*shared_, "K1"));
        shared_->LockRecord(0);
        stock_files_ = StockFiles();
        ASSERT_EQ(ParentsLocksSeenFromOutside(), 0);
    }
    void TearDown() override {
        if (shared_ == nullptr) return EditingFixture::TearDown();
        // The parent goes on with both tables, and keeps everything.
        shared_->WriteUnlockRecord(0);
        Append(*held_, kParentRows);
        Append(*shared_, kParentRows);
        Append(*in_memory_, kParentRows);
        EXPECT_EQ(in_memory_->GetRecordCount(), kParentRows + 1);
        cursors_.clear();
        other_->CloseDataDirectory(other_directory_);
        FreeSession(other_);
        for (const char* name : {"stock", "shared"}) {
            EXPECT_EQ(ReadAll(name).size(), static_cast<size_t>(kParentRows + 1)) << name;
            EXPECT_EQ(CheckTableFiles(Folder(), name), std::vector<std::string>{}) << name;
        }
        EditingFixture::TearDown();
    }

    std::string OwnFolder() const { return dir_ / "own"; }
    static StockRow RowOf(int i) { return {"K" + std::to_string(i), "n" + std::to_string(i % 3), i}; }
    static void Append(TDataCursor& c, int i) { c.AppendRecord(Image(c, RowOf(i)).data(), true); }
    std::string StockFiles() const {
        std::string all;
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) all += ReadText(Folder() + "stock" + extension) + "|";
        return all;
    }

    // In a child: creates the table through the directory and appends rows
    // through an exclusive cursor, which stays open.
    void MakeOwnTable(TDataDirectory& directory, const std::string& name, int rows) {
        if (directory.CreateTable(name, false, false, StockDefinition(false)) != 0 ||
            directory.CloseTable(directory.FindTable(name, false), true) != 0) {
            std::_Exit(90);
        }
        TDataCursor& c = Open(name, true, &directory);
        for (int i = 0; i < rows; ++i) Append(c, i);
    }

    // The rows a fresh process finds in each table (folder, name); -1 for
    // one that did not open.
    std::vector<int> RowsSeenFromOutside(const std::vector<std::pair<std::string, std::string>>& tables) {
        std::fflush(nullptr);
        ChildProcess child([&](Channel& channel) {
            FreshEngine();
            for (const auto& [folder, name] : tables) {
                directory_ = GetCurrentSession()->OpenDataDirectory("Look", folder);
                int rows = -1;
                try {
                    rows = static_cast<int>(ReadAll(name).size());
                } catch (const EKELPAREngineError&) {
                }
                channel.Send(static_cast<char>(rows + 1));
            }
            return 0;
        });
        std::vector<int> rows;
        for (size_t i = 0; i < tables.size(); ++i) rows.push_back(child.Receive() - 1);
        EXPECT_EQ(child.Wait(), 0);
        return rows;
    }

    // What a fresh process gets of the parent's tables, as a bit set: 1 it
    // opened "stock", 2 it opened "shared" exclusively, 4 it locked the
    // parent's record of "shared".
    int ParentsLocksSeenFromOutside() {
        const std::string folder = dir_.path();
        std::fflush(nullptr);
        return RunInChild([&] {
            FreshEngine();
            GetCurrentSession()->SetLockRetryCount(0);
            TDataDirectory* theirs = GetCurrentSession()->OpenDataDirectory("Look", folder);
            int found = 0;
            TDataCursor stock(*theirs);
            stock.SetTableName("stock");
            if (CodeOf([&] { stock.OpenCursor(); }) == 0) found |= 1;
            TDataCursor exclusive(*theirs);
            exclusive.SetTableName("shared");
            exclusive.SetExclusive(true);
            if (CodeOf([&] { exclusive.OpenCursor(); }) == 0) found |= 2;
            exclusive.CloseCursor(false);
            TDataCursor shared(*theirs);
            shared.SetTableName("shared");
            shared.OpenCursor();
            if (!GoTo(shared, "K1")) return 64;
            if (CodeOf([&] { shared.LockRecord(0); }) == 0) found |= 4;
            return found;
        });
    }

    // After each child: the parent's cached rows were not written.
    void ExpectTheParentsFilesUntouched() {
        EXPECT_TRUE(StockFiles() == stock_files_) << "the child wrote the parent's cached rows";
    }

    TDataSession* other_ = nullptr;
    TDataDirectory* other_directory_ = nullptr;
    TDataCursor* held_ = nullptr;
    TDataCursor* shared_ = nullptr;
    TDataCursor* in_memory_ = nullptr;
    std::string stock_files_;
};

// How the child comes to the directory of its own table.
enum class Reach {
    InheritedDirectory,         // the parent's directory, through the pointer it inherited
    InheritedDirectoryOpened,   // the same, opened again through the inherited session
    OwnDirectory,               // a directory of its own in the inherited session
    OwnSession,                 // a session and directory of its own
};
// How the child ends, its exclusive cursor still open.
enum class End { Exit, StopAndExit, Stop, FreeSession, LastCloseDirectory };

const char* NameOf(Reach reach) {
    switch (reach) {
        case Reach::InheritedDirectory: return "through the inherited directory";
        case Reach::InheritedDirectoryOpened: return "through the inherited directory opened again";
        case Reach::OwnDirectory: return "in a directory of its own";
        case Reach::OwnSession: return "in a session of its own";
    }
    return "";
}
const char* NameOf(End end) {
    switch (end) {
        case End::Exit: return "exit";
        case End::StopAndExit: return "StopEngine and exit";
        case End::Stop: return "StopEngine";
        case End::FreeSession: return "FreeSession";
        case End::LastCloseDirectory: return "the last CloseDataDirectory";
    }
    return "";
}

TEST_F(ForkedChildEnds, AChildsOwnTableKeepsItsRowsWhicheverInheritedObjectItWasMadeThrough) {
    struct Case {
        bool default_session;  // else the session the parent created
        Reach reach;
        End end;
    };
    // Each end that frees the session or directory in a process that made
    // it. An exit frees the default session as StopEngine does: both are
    // tried on the inherited directory, StopEngine alone on the others (an
    // exit costs the sanitizer's leak check).
    std::vector<Case> cases;
    for (const Reach reach : {Reach::InheritedDirectory, Reach::InheritedDirectoryOpened, Reach::OwnDirectory}) {
        if (reach == Reach::InheritedDirectory) {
            cases.push_back({true, reach, End::Exit});
            cases.push_back({true, reach, End::StopAndExit});
        }
        for (const End end : {End::Stop, End::LastCloseDirectory}) cases.push_back({true, reach, end});
        for (const End end : {End::FreeSession, End::LastCloseDirectory}) cases.push_back({false, reach, end});
    }
    for (const End end : {End::FreeSession, End::LastCloseDirectory}) cases.push_back({false, Reach::OwnSession, end});

    std::vector<std::pair<std::string, std::string>> tables;  // folder, name
    std::vector<std::string> names;
    for (const Case& k : cases) {
        const std::string table = "u" + std::to_string(tables.size());
        const bool in_own_folder = k.reach == Reach::OwnDirectory || k.reach == Reach::OwnSession;
        tables.emplace_back(in_own_folder ? OwnFolder() : dir_.path(), table);
        names.push_back(std::string(k.default_session ? "default session, " : "created session, ") +
                        NameOf(k.reach) + ", ends by " + NameOf(k.end));
        SCOPED_TRACE(names.back());
        std::fflush(nullptr);
        EXPECT_EQ(RunInChild([&] {
                      TDataSession* session = k.default_session ? session_ : other_;
                      TDataDirectory* directory = k.default_session ? directory_ : other_directory_;
                      int references = 1;  // the parent's
                      switch (k.reach) {
                          case Reach::InheritedDirectory: break;
                          case Reach::InheritedDirectoryOpened:
                              if (session->OpenDataDirectory("Again", dir_.path()) != directory) return 91;
                              references = 2;
                              break;
                          case Reach::OwnSession:
                              CreateSession(session);
                              [[fallthrough]];
                          case Reach::OwnDirectory:
                              directory = session->OpenDataDirectory("Own", OwnFolder());
                              break;
                      }
                      MakeOwnTable(*directory, table, kOwnRows);
                      switch (k.end) {
                          case End::Exit: std::exit(0);
                          case End::StopAndExit:
                              StopEngine();
                              std::exit(0);
                          case End::Stop: StopEngine(); break;
                          case End::FreeSession: FreeSession(session); break;
                          case End::LastCloseDirectory:
                              while (references-- > 0) session->CloseDataDirectory(directory);
                              break;
                      }
                      return 0;
                  }),
                  0);
        ExpectTheParentsFilesUntouched();
    }
    // One fresh process reads every child's table.
    const std::vector<int> rows = RowsSeenFromOutside(tables);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], kOwnRows) << names[i];
    EXPECT_EQ(ParentsLocksSeenFromOutside(), 0);
}

TEST_F(ForkedChildEnds, ClosingWhatItInheritedIsSafeInAnyOrderWithStopAndStart) {
    struct Step {
        const char* name;
        std::function<void()> act;
    };
    const Step exclusive_cursor{"closes the exclusive cursor", [&] { held_->CloseCursor(false); }};
    const Step in_memory_cursor{"closes the in-memory cursor", [&] { in_memory_->CloseCursor(false); }};
    const Step shared_cursor{"closes the shared cursor", [&] { shared_->CloseCursor(false); }};
    const Step free_session{"frees the created session", [&] {
                                TDataSession* session = other_;
                                FreeSession(session);
                            }};
    const Step default_directory{"closes the default session's directory",
                                 [&] { session_->CloseDataDirectory(directory_); }};
    const Step other_directory{"closes the created session's directory",
                               [&] { other_->CloseDataDirectory(other_directory_); }};
    // Each session and directory let go before the cursor on it is closed.
    const std::vector<std::vector<Step>> sequences = {
        {exclusive_cursor},
        {shared_cursor, in_memory_cursor},
        {free_session, shared_cursor},
        {default_directory, exclusive_cursor},
        {other_directory, shared_cursor},
        {exclusive_cursor, shared_cursor, in_memory_cursor, default_directory, other_directory, free_session},
    };
    enum class When { BeforeStop, AfterStop, AfterStopAndStart };
    for (const When when : {When::BeforeStop, When::AfterStop, When::AfterStopAndStart}) {
        for (const std::vector<Step>& sequence : sequences) {
            std::string name = when == When::BeforeStop  ? "before StopEngine:"
                               : when == When::AfterStop ? "after StopEngine:"
                                                         : "after StopEngine and StartEngine:";
            for (const Step& step : sequence) name += std::string(" ") + step.name + ";";
            SCOPED_TRACE(name);
            std::fflush(nullptr);
            EXPECT_EQ(RunInChild([&] {
                          TDataCursor* own = nullptr;
                          if (when != When::BeforeStop) StopEngine();
                          if (when == When::AfterStopAndStart) {
                              // A table of its own open meanwhile, on file
                              // objects of the new registry.
                              StartEngine();
                              directory_ = GetCurrentSession()->OpenDataDirectory("Own", OwnFolder());
                              MakeStock("mine");
                              own = &Open("mine");
                              Append(*own, 0);
                          }
                          for (const Step& step : sequence) step.act();
                          if (own != nullptr) {
                              Append(*own, 1);
                              own->CloseCursor(false);
                              if (ReadAll("mine").size() != 2) return 2;
                          }
                          StopEngine();
                          return 0;
                      }),
                      0);
            ExpectTheParentsFilesUntouched();
        }
    }
    EXPECT_EQ(ParentsLocksSeenFromOutside(), 0);
}

}  // namespace
}  // namespace kelpar::testing
