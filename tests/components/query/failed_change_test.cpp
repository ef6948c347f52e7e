// A table component's Post and Delete, and a query's statement, on a disk
// that fails from one write on: the error the caller gets carries the
// engine's text of what stands, and after Cancel and Refresh the dataset
// shows the table as a fresh process reads it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "components/query/kelpar_query.h"
#include "components/session/kelpar_session.h"
#include "components/table/kelpar_table.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "engine/core/table/data_table.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

using os::fault::Call;
using Strings = std::vector<std::string>;

class FailedChangeComponentTest : public ::testing::Test {
protected:
    void TearDown() override { DefaultSession()->SetActive(false); }
    std::string Folder() const { return dir_.path() + "/"; }

    void Exec(const std::string& sql) {
        TKELPARQuery query;
        query.SetDatabaseName(Folder());
        query.SetSQL(sql);
        query.ExecSQL();
    }

    // base: R00 ... R19 with quantities 0 ... 19, a primary index on Name.
    void MakeBase() {
        Exec("CREATE TABLE base (Name CHAR(10), Qty INTEGER, PRIMARY KEY (Name))");
        for (int i = 0; i < 20; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "R%02d", i);
            Exec("INSERT INTO base VALUES ('" + std::string(name) + "', " + std::to_string(i) + ")");
        }
        DefaultSession()->SetActive(false);
    }

    // A copy of base under a name of its own: a table that failed a write is
    // refused further writes in this process until it is opened again.
    std::string Copy(int n) const {
        const std::string name = "t" + std::to_string(n);
        for (const char* extension : {".DAT", ".IDX"}) {
            std::filesystem::copy_file(Folder() + "base" + extension, Folder() + name + extension,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        return name;
    }

    static Strings Rows(TDataSet& data) {
        Strings rows;
        for (data.First(); !data.Eof(); data.Next())
            rows.push_back(data.FieldByName("Name")->AsString() + "|" + data.FieldByName("Qty")->AsString());
        return rows;
    }

    // The rows as a fresh process reads them.
    Strings ReadFresh(const std::string& table) const {
        const std::string folder = Folder(), out = Folder() + "read";
        ChildProcess reader([&](Channel&) {
            FreshEngine();
            TDataCursor cursor(*GetCurrentSession()->OpenDataDirectory("Read", folder));
            cursor.SetTableName(table);
            cursor.OpenCursor();
            std::vector<uint8_t> image(cursor.RecordSize());
            std::string text;
            cursor.SetToBegin();
            while (cursor.GetNextRecord(image.data()) == 0) {
                char name[16] = {};
                int32_t qty = 0;
                bool blank = false;
                cursor.GetField(1, image.data(), reinterpret_cast<uint8_t*>(name), blank);
                cursor.GetField(2, image.data(), reinterpret_cast<uint8_t*>(&qty), blank);
                text += std::string(name) + "|" + std::to_string(qty) + "\n";
            }
            WriteFile(out, text);
            return 0;
        });
        EXPECT_EQ(reader.Wait(), 0);
        Strings rows;
        std::istringstream in(ReadFile(out));
        for (std::string line; std::getline(in, line);) rows.push_back(line);
        return rows;
    }

    // Runs change on a fresh copy failing from each write on; after each
    // failure the message carries the text, and Cancel and Refresh show
    // what a fresh process reads. The number of failures whose text said
    // the change stands.
    template <class Change>
    int EveryFailingWrite(Change&& change) {
        int saved = 0;
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE("from write " + std::to_string(n));
            if (n > 100) {
                ADD_FAILURE() << "the change never ran through";
                break;
            }
            const std::string name = Copy(n);
            TKELPARTable table;
            table.SetTableName(Folder() + name + ".dat");
            table.Open();
            for (int i = 0; i < 4; ++i) table.Next();
            bool failed = false;
            bool fired = false;
            std::string said;
            {
                os::fault::TScopedFault fault({Call::Write, n, EIO, false, true});
                try {
                    change(table);
                } catch (const EKELPAREngineError& e) {
                    failed = true;
                    said = e.ErrorText;
                    if (!e.ErrorText.empty()) {
                        EXPECT_NE(e.Message.find(e.ErrorText), std::string::npos)
                            << "the message lacks the engine's text: " << e.Message;
                    }
                    if (e.ErrorText.starts_with(kSavedButCleanUpFailed)) ++saved;
                }
                fired = fault.Fired();
            }
            std::string step = "Cancel";
            try {
                if (failed) table.Cancel();
                step = "Refresh";
                table.Refresh();
                step = "reading the rows";
                EXPECT_EQ(Rows(table), ReadFresh(name)) << "the dataset after the failed change";
            } catch (const EDatabaseError& e) {
                ADD_FAILURE() << step << " after the change failed with \"" << said << "\": " << e.Message;
            }
            try {
                table.Close();
            } catch (const EDatabaseError&) {
            }
            if (::testing::Test::HasFailure() || !fired) break;
        }
        return saved;
    }

    TempDir dir_;
};

TEST_F(FailedChangeComponentTest, PostThatStoodShowsTheTable) {
    MakeBase();
    const int saved = EveryFailingWrite([](TKELPARTable& table) {
        table.Edit();
        table.FieldByName("Qty")->SetAsInteger(999);
        table.Post();
    });
    EXPECT_GT(saved, 0) << "no failure after the change stood";
}

TEST_F(FailedChangeComponentTest, DeleteThatStoodShowsTheTable) {
    MakeBase();
    const int saved = EveryFailingWrite([](TKELPARTable& table) { table.Delete(); });
    EXPECT_GT(saved, 0) << "no failure after the change stood";
}

// While another dataset keeps the table open, a refresh cannot open it again
// (which repairs it): it is refused with the engine's text saying so, never
// read through the index the failed write left; once the other one closes,
// Refresh shows what a fresh process reads.
TEST_F(FailedChangeComponentTest, RefreshBesideAnotherCursorIsRefused) {
    MakeBase();
    bool refused = false;
    for (int64_t n = 1; n < 100 && !refused; ++n) {
        SCOPED_TRACE("from write " + std::to_string(n));
        const std::string name = Copy(n);
        TKELPARTable table, other;
        for (TKELPARTable* each : {&table, &other}) {
            each->SetTableName(Folder() + name + ".dat");
            each->Open();
        }
        for (int i = 0; i < 4; ++i) table.Next();
        bool fired = false;
        {
            os::fault::TScopedFault fault({Call::Write, n, EIO, false, true});
            try {
                table.Delete();
            } catch (const EKELPAREngineError&) {
            }
            fired = fault.Fired();
        }
        if (table.State() != dsBrowse) table.Cancel();
        if (table.Handle()->Table()->WritesRefused()) {
            refused = true;
            try {
                table.Refresh();
                ADD_FAILURE() << "Refresh beside another cursor read on";
            } catch (const EKELPAREngineError& e) {
                EXPECT_EQ(e.ErrorCode, 9218) << e.Message;
                EXPECT_NE(e.ErrorText.find("close every cursor on it and open it again"), std::string::npos)
                    << e.Message;
            }
            other.Close();
            table.Refresh();
            EXPECT_EQ(Rows(table), ReadFresh(name));
        }
        table.Close();
        other.Close();
        if (!fired) break;
    }
    EXPECT_TRUE(refused) << "no failing write left the table refusing writes";
}

// A statement committing every 5 rows that fails part way: the query's
// error tells how many rows stand.
TEST_F(FailedChangeComponentTest, QueryShowsWhatOfItsStatementStands) {
    MakeBase();
    bool told = false;
    for (int64_t n = 1; n < 100 && !told; ++n) {
        const std::string name = Copy(n);
        TKELPARQuery query;
        query.SetDatabaseName(Folder());
        query.SetSQL("UPDATE " + name + " SET Qty = Qty + 100 COMMIT INTERVAL 5");
        os::fault::TScopedFault fault({Call::Write, n, EIO, false, true});
        try {
            query.ExecSQL();
        } catch (const EKELPAREngineError& e) {
            if (e.ErrorText.starts_with("Part of the change was saved: ")) {
                told = true;
                EXPECT_NE(e.Message.find(e.ErrorText), std::string::npos) << e.Message;
            }
        }
        if (!fault.Fired()) break;
    }
    EXPECT_TRUE(told);
}

}  // namespace
}  // namespace kelpar::testing
