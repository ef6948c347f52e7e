// The query and table components with a folder named relative to the working
// folder (as a dataset's database name, inside a table name, or as a database
// component's directory) do what they do with the folder named absolutely,
// also when the working folder changes between naming the folder and using it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "components/query/kelpar_query.h"
#include "components/session/kelpar_database.h"
#include "components/session/kelpar_session.h"
#include "components/support/error_message.h"
#include "components/table/kelpar_table.h"
#include "support/table_check.h"
#include "support/temp_dir.h"
#include "support/working_folder.h"

namespace kelpar::testing {
namespace {

using Strings = std::vector<std::string>;

std::map<std::string, uintmax_t> FilesBelow(const std::string& folder) {
    std::map<std::string, uintmax_t> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = std::filesystem::relative(entry.path(), folder).string();
        files[name] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return files;
}

enum class TNaming {
    DatabaseName,  // both datasets' DatabaseName is the folder
    InTableName,   // the table's name holds the folder; the query's DatabaseName is it
    Directory,     // a database component "Books" has the folder as its Directory
};

struct NameCase {
    const char* name;
    TNaming naming;
    const char* folder;  // the folder text, given with the working folder at the workspace
    const char* later;   // the working folder when the datasets are used; empty: kept
};

const NameCase kCases[] = {
    {"DatabaseName", TNaming::DatabaseName, "rel/db", ""},
    {"DatabaseNameThenWorkingFolderChanged", TNaming::DatabaseName, "rel/db/", "elsewhere"},
    {"FolderInTheTableName", TNaming::InTableName, "rel/db/", ""},
    {"FolderInTheTableNameThenWorkingFolderChanged", TNaming::InTableName, "./rel/db/", "elsewhere"},
    {"DirectoryOfADatabase", TNaming::Directory, "rel/db", ""},
    {"DirectoryOfADatabaseThenWorkingFolderChanged", TNaming::Directory, "rel\\db", "elsewhere"},
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class RelativeNames : public ::testing::TestWithParam<NameCase> {
protected:
    void TearDown() override { DefaultSession()->SetActive(false); }

    static void MakeWorkspace(const std::string& root) {
        std::filesystem::create_directories(root + "/rel/db");
        std::filesystem::create_directories(root + "/elsewhere");
    }

    // Names the folder in the datasets (and the database component) as
    // the case says, then (with a later working folder) changes to it and
    // runs statements through the query and steps through the table.
    Strings Run(const std::string& root, const NameCase& c, const std::string& folder) {
        WorkingFolder working;
        WorkingFolder::Change(root);
        TComponent owner(nullptr);
        TKELPARQuery query;
        TKELPARTable table;
        if (c.naming == TNaming::Directory) {
            auto* database = TComponent::Create<TKELPARDatabase>(&owner);
            database->SetDatabaseName("Books");
            database->SetDirectory(folder);
            query.SetDatabaseName("Books");
            table.SetDatabaseName("Books");
            table.SetTableName("books");
        } else {
            query.SetDatabaseName(folder);
            if (c.naming == TNaming::InTableName) {
                table.SetTableName(folder + "books.dat");
            } else {
                table.SetDatabaseName(folder);
                table.SetTableName("books");
            }
        }
        if (*c.later) WorkingFolder::Change(root + "/" + c.later);

        Strings answers;
        auto exec = [&](const std::string& sql) {
            const std::string error = MessageOf([&] {
                query.SetSQL(sql);
                query.ExecSQL();
                answers.push_back(sql + " -> " + std::to_string(query.RowsAffected()));
            });
            if (!error.empty()) answers.push_back(sql + " -> error");
        };
        auto select = [&](const std::string& sql, const std::string& field) {
            const std::string error = MessageOf([&] {
                query.SetSQL(sql);
                query.Open();
                std::string line = sql + " ->";
                for (query.First(); !query.Eof(); query.Next()) line += " " + query.FieldByName(field)->AsString();
                query.Close();
                answers.push_back(line);
            });
            if (!error.empty()) answers.push_back(sql + " -> error");
        };
        auto walk = [&] {
            const std::string error = MessageOf([&] {
                answers.push_back(std::string("exists ") + (table.Exists() ? "yes" : "no"));
                table.Open();
                std::string line = "table";
                for (table.First(); !table.Eof(); table.Next())
                    line += " " + table.FieldByName("Title")->AsString() + "/" + table.FieldByName("Pages")->AsString();
                table.Close();
                answers.push_back(line);
            });
            if (!error.empty()) answers.push_back("table -> error");
        };
        answers.push_back(std::string("exists ") + (table.Exists() ? "yes" : "no"));
        exec("CREATE TABLE books (Title CHAR(20), Pages INTEGER)");
        for (const char* row : {"('Emma', 300)", "('Ulysses', 700)", "('Walden', 300)", "('Gone', -5)"})
            exec(std::string("INSERT INTO books VALUES ") + row);
        exec("UPDATE books SET Pages = Pages + 1 WHERE Title = 'Emma'");
        exec("DELETE FROM books WHERE Pages < 0");
        exec("CREATE INDEX ByPages ON books (Pages)");
        select("SELECT Title FROM books ORDER BY Title", "Title");
        select("SELECT Pages, COUNT(*) AS n FROM books GROUP BY Pages", "n");
        walk();
        exec("ALTER TABLE books ADD Year INTEGER");
        select("SELECT Title FROM books WHERE Year IS NULL AND Pages > 300", "Title");
        walk();
        return answers;
    }
};

TEST_P(RelativeNames, WorkAsTheAbsoluteFolder) {
    const NameCase& c = GetParam();
    TempDir reference;
    MakeWorkspace(reference.path());
    NameCase absolute = c;
    absolute.later = "";
    const Strings expected = Run(reference.path(), absolute, reference.path() + "/rel/db/");
    for (const std::string& answer : expected) EXPECT_EQ(answer.find("error"), std::string::npos) << answer;
    DefaultSession()->SetActive(false);

    TempDir workspace;
    MakeWorkspace(workspace.path());
    const Strings answers = Run(workspace.path(), c, c.folder);
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(FilesBelow(workspace.path()), FilesBelow(reference.path()));
    EXPECT_TRUE(FolderTablesSound(workspace.path() + "/rel/db/"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelativeNames, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// The names the user gave are the names the components show.
TEST(RelativeNamesShown, PropertiesKeepTheTextAsGiven) {
    TComponent owner(nullptr);
    auto* database = TComponent::Create<TKELPARDatabase>(&owner);
    database->SetDirectory("rel/db");
    EXPECT_EQ(database->Directory(), "rel/db");
    TKELPARTable table;
    table.SetTableName("rel/db/books.dat");
    EXPECT_EQ(table.DatabaseName(), "rel/db/");
    EXPECT_EQ(table.TableName(), "books.dat");
    TKELPARQuery query;
    query.SetDatabaseName("./rel/db");
    EXPECT_EQ(query.DatabaseName(), "./rel/db");
}

// A folder is taken from the working folder of the moment it is given, also
// when the same text is given again after the working folder changed.
TEST(RelativeNamesGivenAgain, TakeTheWorkingFolderOfThen) {
    TempDir first, second;
    for (const TempDir* dir : {&first, &second}) std::filesystem::create_directories(dir->path() + "/rel/db");
    {
        TKELPARQuery query;
        query.SetDatabaseName(first.path() + "/rel/db/");
        query.SetSQL("CREATE TABLE books (Title CHAR(20))");
        query.ExecSQL();
    }
    WorkingFolder working;
    WorkingFolder::Change(first.path());
    TKELPARTable table;
    table.SetTableName("rel/db/books.dat");
    WorkingFolder::Change(second.path());
    EXPECT_TRUE(table.Exists());
    table.SetTableName("rel/db/books.dat");
    EXPECT_FALSE(table.Exists());
    WorkingFolder::Change(first.path());
    EXPECT_FALSE(table.Exists());
    DefaultSession()->SetActive(false);
}

}  // namespace
}  // namespace kelpar::testing
