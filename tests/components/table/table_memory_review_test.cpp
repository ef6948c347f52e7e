// The table component over a table on disk while the process is out of
// memory: opening, reading, finding, appending, changing, deleting and
// closing each end in success or the out-of-memory engine error (never
// another exception or the process's end), and a fresh process then reads
// the rows as the call said. The address space is bounded in a forked
// child; the sanitizers reserve more than any bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "components/session/kelpar_session.h"
#include "components/table/kelpar_table.h"
#include "engine/library/base/errors.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/memory_squeeze.h"
#include "support/table_check.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

using Names = std::set<std::string>;

// The call runs under the memory bound; `after` is checked only on success, while a failed call
// must leave the names as before.
struct ComponentCase {
    const char* name;
    // The table component, open on the table (except for "open").
    std::function<void(TKELPARTable&)> call;
    Names after;  // the names after a success
};

class TableMemoryReviewTest : public ::testing::Test {
protected:
    // The default session is switched off so no later test inherits it active.
    void TearDown() override { DefaultSession()->SetActive(false); }
    std::string Folder() const { return dir_.path() + "/"; }
    // Builds a fresh authors.dat with a unique primary index on Name. It holds three rows, each
    // with a memo of 3000 copies of the name's first letter.
    void Make() {
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        TKELPARTable t;
        t.SetTableName(Folder() + "authors.dat");
        t.FieldDefs().Add("Name", ftString, 30, true);
        t.FieldDefs().Add("Notes", ftMemo);
        t.IndexDefs().Add("", "Name", {ixPrimary, ixUnique});
        t.CreateTable();
        t.Open();
        for (const char* n : {"Aldous", "Brennick", "Corvel"}) {
            t.Append();
            t.FieldByName("Name")->SetAsString(n);
            t.FieldByName("Notes")->SetAsString(std::string(3000, n[0]));
            t.Post();
        }
        t.Close();
    }
    // Returns the set of names, adding "bad note X" when X's memo is not 3000 copies of its first
    // letter (10 for "Zed", as the append case writes). A torn memo therefore fails the set
    // comparison, while the edited "Anna" keeps the 'A' memo and passes.
    Names Read() {
        TKELPARTable t;
        t.SetTableName(Folder() + "authors.dat");
        t.Open();
        Names names;
        for (t.First(); !t.Eof(); t.Next()) {
            const std::string n = t.FieldByName("Name")->AsString();
            if (t.FieldByName("Notes")->AsString() != std::string(n == "Zed" ? 10 : 3000, n[0]))
                names.insert("bad note " + n);
            names.insert(n);
        }
        t.Close();
        return names;
    }
    TempDir dir_;
};

TEST_F(TableMemoryReviewTest, ComponentCallsRunOutOfMemoryEndInAnEngineErrorOrTheirResult) {
    const Names before{"Aldous", "Brennick", "Corvel"};
    const std::vector<ComponentCase> cases = {
        {"open and read",
         [](TKELPARTable& t) {
             t.Close();
             t.Open();
             for (t.First(); !t.Eof(); t.Next()) {
             }
             for (t.Last(); !t.Bof(); t.Prior()) {
             }
         },
         before},
        {"locate",
         [](TKELPARTable& t) {
             static const TVariant corvel(std::string("Corvel"));
             static const std::string field("Name");
             t.Locate(field, corvel, {});
         },
         before},
        {"append",
         [](TKELPARTable& t) {
             t.Append();
             t.FieldByName("Name")->SetAsString("Zed");
             t.FieldByName("Notes")->SetAsString(std::string(10, 'Z'));
             t.Post();
         },
         {"Aldous", "Brennick", "Corvel", "Zed"}},
        {"edit",
         [](TKELPARTable& t) {
             t.First();
             t.Edit();
             t.FieldByName("Name")->SetAsString("Anna");
             t.Post();
         },
         {"Anna", "Brennick", "Corvel"}},
        {"delete",
         [](TKELPARTable& t) {
             t.First();
             t.Delete();
         },
         {"Brennick", "Corvel"}},
        {"close", [](TKELPARTable& t) { t.Close(); }, before},
    };
    // Headroom runs 0, 256, then grows by 4 (or 16 in CI) up to 8 MiB. Locally that is 256, 1024 …
    // 4194304, and in CI 256, 4096, 65536, 1048576.
    const long step = InCI() ? 16 : 4;
    for (const ComponentCase& c : cases) {
        for (long headroom = 0; headroom <= (8L << 20); headroom = headroom == 0 ? 256 : headroom * step) {
            SCOPED_TRACE(std::string(c.name) + ", headroom " + std::to_string(headroom));
            DefaultSession()->SetActive(false);
            Make();
            // Make uses the default session; switching it off again leaves the parent with no
            // active session when the child is forked.
            DefaultSession()->SetActive(false);
            // The child returns 0 on success and 1 on the out-of-memory engine error. It returns
            // 20 if the bound could not be set, 21 for any other exception and 22 for any other
            // engine error.
            const int result = RunInChild([&] {
                TKELPARTable t;
                t.SetTableName(Folder() + "authors.dat");
                t.Open();
                uint16_t code = 0;
                std::string what;
                {
                    MemorySqueeze squeeze(headroom);
                    if (!squeeze.Active()) return 20;
                    try {
                        c.call(t);
                    } catch (const EKELPAREngineError& e) {
                        code = e.ErrorCode;
                        what = e.what();
                    } catch (const std::exception& e) {
                        // The bound is lifted before printing so the report itself can allocate;
                        // the other paths report after the squeeze's scope has ended.
                        squeeze.Release();
                        std::fprintf(stderr, "%s: not an engine error: %s\n", c.name, e.what());
                        return 21;
                    }
                }
                if (code != 0 && code != KELPAR_OSENOMEM) {
                    std::fprintf(stderr, "%s: engine error %u: %s\n", c.name, code, what.c_str());
                    return 22;
                }
                try {
                    // A failed Append or Edit can leave the table in an edit state, so it is
                    // cancelled before Close.
                    if (t.State() != dsInactive && t.State() != dsBrowse) t.Cancel();
                    t.Close();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s: closing after: %s\n", c.name, e.what());
                }
                return code == 0 ? 0 : 1;
            });
            EXPECT_TRUE(result == 0 || result == 1) << "the child ended with " << result;
            // Once a child ends in neither success nor the out-of-memory error, larger headroom is
            // not tried for this case.
            if (result != 0 && result != 1) break;
            // A second child reads the table afresh. It needs the case's names after success or
            // the original ones after failure, and no problem reported by CheckFolderTables.
            const int check = RunInChild([&] {
                const Names found = Read();
                const std::vector<std::string> problems = CheckFolderTables(Folder());
                for (const std::string& p : problems) std::fprintf(stderr, "  check: %s\n", p.c_str());
                if (found == (result == 0 ? c.after : before) && problems.empty()) return 0;
                for (const std::string& n : found) std::fprintf(stderr, "  found %s\n", n.c_str());
                return 1;
            });
            EXPECT_EQ(check, 0) << "the rows as the call said (" << result << ")";
            // Once the call succeeds, more headroom would show nothing new.
            if (result == 0) break;
        }
    }
}

#endif

}  // namespace
}  // namespace kelpar::testing
