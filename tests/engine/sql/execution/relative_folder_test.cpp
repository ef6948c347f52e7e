// A data folder named relative to the working folder (or through a link, or
// with "./", ".." and "\" in it) is the same folder as named absolutely: the
// same statements and cursor steps give the same answers and leave the same
// files, also when the working folder changes after the folder was given.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/data_session.h"
#include "engine/sql/execution/cursor_sql_fixture.h"
#include "support/working_folder.h"

namespace kelpar::sqltest {
namespace {

using Rows = std::vector<std::string>;
using kelpar::testing::TempDir;
using kelpar::testing::WorkingFolder;

// A workspace: rel/db (the data folder), rel/other, elsewhere and the link
// "link" to rel.
void MakeWorkspace(const std::string& root) {
    std::filesystem::create_directories(root + "/rel/db");
    std::filesystem::create_directories(root + "/rel/other");
    std::filesystem::create_directories(root + "/elsewhere");
    std::filesystem::create_directory_symlink("rel", root + "/link");
}

// The files below a folder, each with its size; folders end with "/".
std::map<std::string, uintmax_t> FilesBelow(const std::string& folder) {
    std::map<std::string, uintmax_t> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = std::filesystem::relative(entry.path(), folder).string();
        if (entry.is_symlink()) files[name + "@"] = 0;
        else if (entry.is_directory()) files[name + "/"] = 0;
        else files[name] = entry.file_size();
    }
    return files;
}

struct FolderCase {
    const char* name;
    const char* work;     // the working folder when the folders are given (in the workspace)
    const char* given;    // the data folder; "@" stands for the workspace's absolute path
    const char* private_dir;  // the session's private folder (the restructure's work table)
    const char* later;    // the working folder after the directory is opened; empty: kept
};

const FolderCase kCases[] = {
    {"Relative", "", "rel/db", "@/elsewhere", ""},
    {"RelativeWithTrailingSeparator", "", "rel/db/", "elsewhere/", ""},
    {"DotsAndBackslashes", "", ".\\rel\\.\\db", ".\\elsewhere", ""},
    {"UpAndOver", "rel/other", "../db", "../../elsewhere", ""},
    {"RelativeThroughALink", "", "link/db", "@/elsewhere", ""},
    {"AbsoluteThroughALink", "", "@/link/db", "@/elsewhere", ""},
    {"WorkingFolderChangedAfterwards", "", "rel/db", "elsewhere", "elsewhere"},
    {"WorkingFolderChangedToAFolderOfTheSameName", "rel", "db", "../elsewhere", "rel/other"},
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class GivenFolder : public kelpar::testing::CoreFixture {
protected:
    // Every answer of the script, in order: row counts, rows and errors.
    Rows RunScript(TDataDirectory& directory) {
        FolderFakeDatabase database(directory.Path());
        TCursorBackend backend(*session_, directory);
        TExecutingRunner runner(backend);
        Rows answers;
        auto run = [&](const std::string& sql) {
            try {
                TQueryStatement statement(database, &runner);
                statement.Prepare(sql);
                TDataCursor* cursor = nullptr;
                statement.Execute(cursor, false);
                std::string answer = sql + " -> " + std::to_string(statement.RowsAffected);
                if (TResultTable* result = runner.ResultOf(*statement.MasterQuery)) {
                    result->ForEachRecord([&](const uint8_t* record) {
                        answer += " [";
                        for (const TFieldDesc& f : result->Fields())
                            if (!f.Hidden) answer += ValueText(f, record) + ";";
                        answer += "]";
                        return true;
                    });
                }
                answers.push_back(answer);
            } catch (const EKELPAREngineError& e) {
                answers.push_back(sql + " -> error " + std::to_string(e.ErrorCode));
            } catch (const std::exception& e) {
                answers.push_back(sql + " -> failed " + e.what());
            }
        };
        run("CREATE TABLE books (Title CHAR(10), Pages INTEGER)");
        for (const char* row : {"('Emma', 300)", "('Ulysses', 700)", "('Emma', 120)", "('Walden', 300)",
                                "('Gone', -5)"})
            run(std::string("INSERT INTO books VALUES ") + row);
        run("UPDATE books SET Pages = Pages + 1 WHERE Title = 'Emma'");
        run("DELETE FROM books WHERE Pages < 0");
        run("CREATE INDEX ByTitle ON books (Title)");
        run("SELECT Title, Pages FROM books ORDER BY Title, Pages");
        run("SELECT Title, SUM(Pages), COUNT(*) FROM books GROUP BY Title");
        run("SELECT DISTINCT Pages FROM books");
        run("SELECT COUNT(*) FROM books");
        run("SELECT Title, Pages INTO copy FROM books WHERE Pages > 200");
        run("SELECT Title FROM copy ORDER BY Title");
        run("ALTER TABLE books ADD Year INTEGER");
        run("SELECT * FROM books WHERE Pages > 150 ORDER BY Pages");
        run("CREATE TABLE MEMORY notes (a INTEGER)");
        run("INSERT INTO MEMORY notes VALUES (7)");
        run("SELECT a FROM MEMORY notes");
        run("DROP TABLE MEMORY notes");
        run("DROP TABLE copy");
        run("SELECT b.Title FROM books b, books c WHERE b.Pages = c.Pages AND b.Title <> c.Title");

        // Cursor steps: a walk through the table, a restructure that keeps
        // its backup, and a walk through the new table.
        auto walk = [&] {
            TDataCursor cursor(directory);
            cursor.SetTableName("books");
            cursor.OpenCursor();
            std::string line = "walk";
            std::vector<uint8_t> image(cursor.RecordSize());
            cursor.SetToBegin();
            while (cursor.GetNextRecord(image.data()) == 0) {
                line += " [";
                for (const TFieldDesc& f : cursor.FieldDescs()) line += ValueText(f, image.data()) + ";";
                line += "]";
            }
            cursor.CloseCursor(true);
            answers.push_back(line);
        };
        walk();
        try {
            TDataCursor cursor(directory);
            cursor.SetTableName("books");
            cursor.SetExclusive(true);
            cursor.OpenCursor();
            TTableDefinition d;
            d.Fields = cursor.FieldDescs();
            d.AllowNoPrimaryIndex = true;
            for (int slot = 0; slot <= cursor.GetIndexCount(); ++slot) d.Indexes.push_back(cursor.GetIndexDesc(slot));
            if (cursor.GetNoPrimaryIndex()) d.Indexes[0] = TIndexDesc{};
            d.Fields.erase(d.Fields.begin() + 1);  // Pages goes: every record is rebuilt
            cursor.CloseCursor(true);
            cursor.RestructureTable(d, -1, false);
            answers.push_back("restructured");
        } catch (const EKELPAREngineError& e) {
            answers.push_back("restructure -> error " + std::to_string(e.ErrorCode));
        }
        walk();
        return answers;
    }

    // The answers on a folder given absolutely, with its files.
    void RunReference() {
        MakeWorkspace(reference_.path());
        session_->SetPrivateDir(reference_.path() + "/elsewhere");
        TDataDirectory* directory = session_->OpenDataDirectory("Books", reference_.path() + "/rel/db");
        expected_ = RunScript(*directory);
        session_->CloseDataDirectory(directory);
        expected_files_ = FilesBelow(reference_.path());
    }

    TempDir reference_;
    TempDir workspace_;
    Rows expected_;
    std::map<std::string, uintmax_t> expected_files_;
};

class RelativeFolder : public GivenFolder, public ::testing::WithParamInterface<FolderCase> {
protected:
    // "@" at the start stands for the workspace.
    std::string InWorkspace(const std::string& text) const {
        return !text.empty() && text.front() == '@' ? workspace_.path() + text.substr(1) : text;
    }
};

TEST_P(RelativeFolder, AnswersAndFilesAreThoseOfTheAbsoluteFolder) {
    const FolderCase& c = GetParam();
    RunReference();
    for (const std::string& answer : expected_) {
        EXPECT_EQ(answer.find("-> error"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("-> failed"), std::string::npos) << answer;
    }

    const std::string root = workspace_.path();
    MakeWorkspace(root);
    WorkingFolder working;
    WorkingFolder::Change(root + "/" + c.work);
    session_->SetPrivateDir(InWorkspace(c.private_dir));
    const std::string given = InWorkspace(c.given);
    TDataDirectory* directory = session_->OpenDataDirectory("Books", given);
    if (*c.later) WorkingFolder::Change(root + "/" + c.later);
    const Rows answers = RunScript(*directory);
    session_->CloseDataDirectory(directory);

    EXPECT_EQ(answers, expected_);
    EXPECT_EQ(FilesBelow(root), expected_files_);
    EXPECT_TRUE(kelpar::testing::FolderTablesSound(root + "/rel/db/"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelativeFolder, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

// The folder of a directory is resolved when the directory is opened: a
// directory opened again by the same relative text after the working
// folder changed is another folder; its Path is absolute either way.
TEST_F(GivenFolder, TheSameTextAfterAChangeOfWorkingFolderIsAnotherFolder) {
    const std::string root = workspace_.path();
    MakeWorkspace(root);
    std::filesystem::create_directories(root + "/elsewhere/db");
    WorkingFolder working;
    WorkingFolder::Change(root + "/rel");
    TDataDirectory* first = session_->OpenDataDirectory("Books", "db");
    WorkingFolder::Change(root + "/elsewhere");
    TDataDirectory* second = session_->OpenDataDirectory("Books", "db");
    EXPECT_NE(first, second);
    EXPECT_EQ(first->Path(), std::filesystem::canonical(root).string() + "/rel/db/");
    EXPECT_EQ(second->Path(), std::filesystem::canonical(root).string() + "/elsewhere/db/");
    // The same folder named absolutely is the first directory.
    TDataDirectory* again = session_->OpenDataDirectory("Books", root + "/rel/db");
    EXPECT_EQ(again, first);
    for (TDataDirectory* d : {first, second, again}) session_->CloseDataDirectory(d);
}

}  // namespace
}  // namespace kelpar::sqltest
