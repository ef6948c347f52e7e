// The table component over a remote session whose server answers rightly:
// a table that holds no record (from the start, or once the last one is
// deleted) opens, scrolls and is edited like any other; no reply of the
// server is thrown out and no change is reported as one that may have run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "components/table/kelpar_table.h"
#include "components/table/served_table.h"

namespace kelpar::testing {
namespace {

uint16_t CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EKELPAREngineError& e) {
        return e.ErrorCode;
    } catch (const std::exception&) {
        return 1;
    }
    return 0;
}

// A remote table without records opens and shows none; deleting the last
// record of a remote table is done, and the table then shows none.
TEST(TableComponentRemoteReview, AnEmptyTableOpensAndItsLastRecordIsDeleted) {
    {
        ServedTable t("EmptyFromTheStart");
        {
            std::lock_guard g(t.mutex);
            t.server.Deleted.assign(kRecords, true);
        }
        EXPECT_EQ(CodeOf([&] { t.table->Open(); }), 0);
        EXPECT_TRUE(t.table->Active());
        if (t.table->Active()) {
            EXPECT_TRUE(t.table->Eof());
            EXPECT_EQ(t.table->RecordCount(), 0);
        }
    }
    {
        ServedTable t("LastOneDeleted");
        t.table->Open();
        int deleted = 0;
        for (int n = 0; n < kRecords; ++n) {
            SCOPED_TRACE(n);
            const uint16_t told = CodeOf([&] { t.table->Delete(); });
            EXPECT_EQ(told, 0);
            if (told != 0) break;
            ++deleted;
        }
        EXPECT_EQ(deleted, kRecords);
        EXPECT_EQ(t.Ran(REQUEST_DELETERECORD), deleted);
        EXPECT_EQ(CodeOf([&] { t.table->First(); }), 0);
        EXPECT_TRUE(t.table->Eof());
    }
}

// A Post or Delete the server refused (another table component deleted the
// record first) whose refusal the link cannot take: the caller hears the
// change may have run; the edit ends, and the dataset shows what the server
// holds: neither the values the server refused nor the record it no longer
// has.
// The test server refuses the read of a current record it no longer holds,
// so the records cannot be read again from where the dataset stood.
TEST(TableComponentRemoteReview, AChangeTheServerRefusedShowsWhatTheServerHoldsAfterItMayHaveRun) {
    for (const uint16_t code : {REQUEST_MODIFYRECORD, REQUEST_DELETERECORD}) {
        for (const THostile mode : {THostile::CallbackKindOnly, THostile::StatusAsCallback, THostile::DoubledAtOnce}) {
            SCOPED_TRACE(RequestCodeName(code) + ", " + NameOf(mode));
            ServedTable t("RefusedChange");
            t.table->Open();
            t.table->First();
            t.table->Next();
            if (code == REQUEST_MODIFYRECORD) {
                t.table->Edit();
                t.table->FieldByName("Name")->SetAsString("changed");
            }
            {
                TKELPARTable other;
                other.SetSessionName("RefusedChange");
                other.SetDatabaseName("Books");
                other.SetTableName("books");
                other.Open();
                other.First();
                other.Next();
                other.Delete();
            }
            t.Spoil(code, mode);
            const uint16_t told = CodeOf([&] {
                if (code == REQUEST_MODIFYRECORD) {
                    t.table->Post();
                } else {
                    t.table->Delete();
                }
            });
            EXPECT_EQ(told, KELPAR_REMOTECONNECT);
            EXPECT_EQ(t.Ran(code), code == REQUEST_DELETERECORD ? 2 : 1);
            EXPECT_EQ(t.table->State(), dsBrowse);
            // The record shown is one the server holds, as it holds it.
            const std::string shown = t.table->FieldByName("Name")->AsString();
            const std::vector<std::string> held = t.ServerNames();
            EXPECT_NE(std::find(held.begin(), held.end(), shown), held.end()) << shown;
            EXPECT_EQ(t.ShownNames(), held);
            EXPECT_EQ(held, (std::vector<std::string>{"name1", "name3", "name4", "name5"}));
        }
    }
}

}  // namespace
}  // namespace kelpar::testing
