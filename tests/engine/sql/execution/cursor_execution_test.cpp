// SELECT over real tables: source cursors, the nested loops and WHERE
// placement of the planner, results in the in-memory database, and WITH
// LOCKS holding the sources' read locks against another process's writer.
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "engine/sql/execution/cursor_backend.h"
#include "engine/sql/execution/exec_test_support.h"
#include "platform/manual_services.h"
#include "support/child_process.h"

namespace kelpar::sqltest {
namespace {

using kelpar::testing::Channel;
using kelpar::testing::ChildProcess;
using Rows = std::vector<std::string>;

class FolderDatabase : public FakeDatabase {
public:
    explicit FolderDatabase(std::string folder) : folder_(std::move(folder)) {}
    std::string Folder() const override { return folder_; }

private:
    std::string folder_;
};

class CursorExecution : public kelpar::testing::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        MakeTable("books");
        directory_ = OpenDirectory();
        TDataTable* t = nullptr;
        ASSERT_EQ(directory_->OpenTable("books", t, Shared()), 0);
        for (const auto& [title, pages] : std::vector<std::pair<std::string, int16_t>>{
                 {"Emma", 300}, {"Ulysses", 700}, {"Emma", 120}, {"Walden", 300}, {"Ulysses", -5}})
            AppendBook(*t, title, pages), t->IncRecordCount();
        t->FlushBuffers(false, true, false, false, false);
        ASSERT_EQ(directory_->CloseTable(t, true), 0);
        database_ = std::make_unique<FolderDatabase>(Folder());
        backend_ = std::make_unique<TCursorBackend>(*session_, *directory_);
        runner_ = std::make_unique<TExecutingRunner>(*backend_);
    }
    void TearDown() override {
        statement_.reset();
        runner_.reset();
        backend_.reset();
        session_->CloseDataDirectory(directory_);
        CoreFixture::TearDown();
    }

    Rows Run(const std::string& sql, TQueryStatement::TQueryProgressCallback progress = nullptr,
             void* data = nullptr) {
        statement_ = std::make_unique<TQueryStatement>(*database_, runner_.get());
        statement_->Prepare(sql);
        if (progress) statement_->SetQueryProgressCallback(data, progress);
        TDataCursor* cursor = nullptr;
        statement_->Execute(cursor, progress != nullptr);
        Rows rows;
        TResultTable* result = runner_->ResultOf(*statement_->MasterQuery);
        EXPECT_NE(result, nullptr);
        if (!result) return rows;
        result->ForEachRecord([&](const uint8_t* record) {
            std::string line;
            for (const TFieldDesc& f : result->Fields()) {
                if (f.Hidden) continue;
                line += (line.empty() ? "" : "|") + ValueText(f, record);
            }
            rows.push_back(line);
            return true;
        });
        return rows;
    }

    TDataDirectory* directory_ = nullptr;
    std::unique_ptr<FolderDatabase> database_;
    std::unique_ptr<TCursorBackend> backend_;
    std::unique_ptr<TExecutingRunner> runner_;
    std::unique_ptr<TQueryStatement> statement_;
};

TEST_F(CursorExecution, SelectsOverSourceCursors) {
    EXPECT_EQ(Run("SELECT Title, SUM(Pages), COUNT(*) FROM books GROUP BY Title"),
              (Rows{"Emma|420|2", "Ulysses|695|2", "Walden|300|1"}));
    EXPECT_EQ(Run("SELECT Title FROM books WHERE Pages = 300 ORDER BY Title DESC"), (Rows{"Walden", "Emma"}));
    EXPECT_EQ(Run("SELECT COUNT(*) FROM books"), (Rows{"5"}));
    // The count of the filtered view, without reading a row.
    EXPECT_EQ(Run("SELECT COUNT(*) FROM books WHERE Pages = 300"), (Rows{"2"}));
    EXPECT_EQ(Run("SELECT COUNT(*) FROM books WHERE Pages > 0 AND Title = 'Emma'"), (Rows{"2"}));
    EXPECT_EQ(Run("SELECT DISTINCT a.Title FROM books a, books b WHERE a.Pages = b.Pages AND a.Title <> b.Title"),
              (Rows{"Emma", "Walden"}));
    EXPECT_EQ(Run("SELECT Title FROM books WHERE Pages IN (SELECT Pages FROM books WHERE Title = 'Walden') "
                  "ORDER BY Title"),
              (Rows{"Emma", "Walden"}));
}

// While the scan of a SELECT ... WITH LOCKS runs, another process cannot
// take the table's write lock; afterwards it can.
TEST_F(CursorExecution, WithLocksHoldsOffAWriter) {
    os::ManualServices services;
    os::ScopedServices scoped(services);
    const std::string folder = dir_.path();
    ChildProcess child([&](Channel& channel) {
        kelpar::testing::FreshEngine();
        TDataTable* t = nullptr;
        if (GetCurrentSession()->OpenDataDirectory("Books", folder)->OpenTable("books", t, Shared()) != 0) return 1;
        while (channel.Receive() == 't') {
            // The lock is refused by raising (its answer only tells whether
            // the table changed).
            bool got = true;
            try {
                t->LockForWrite();
            } catch (const EKELPAREngineError&) {
                got = false;
            }
            if (got) t->UnlockForWrite();
            channel.Send(got ? 'g' : 'r');
        }
        return 0;
    });
    struct Probe {
        ChildProcess* child;
        std::vector<char> answers;
    } probe{&child, {}};
    database_->progressSteps = 100;
    child.Send('t');
    ASSERT_EQ(child.Receive(), 'g');
    const Rows rows = Run(
        "SELECT Title FROM books WITH LOCKS",
        [](void* data, TQueryStatement&, uint16_t, uint8_t&) {
            auto* p = static_cast<Probe*>(data);
            p->child->Send('t');
            p->answers.push_back(p->child->Receive());
        },
        &probe);
    EXPECT_EQ(rows.size(), 5u);
    ASSERT_FALSE(probe.answers.empty());
    for (char answer : probe.answers) EXPECT_EQ(answer, 'r');
    child.Send('t');
    EXPECT_EQ(child.Receive(), 'g');
    child.Send('x');
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace kelpar::sqltest
