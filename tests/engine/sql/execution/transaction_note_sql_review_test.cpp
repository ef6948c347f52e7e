// Notes (BLOB columns) changed by UPDATE, DELETE and INSERT inside a user's
// transaction, with and without COMMIT INTERVAL: a row's note set twice, set
// to NULL and back, a row deleted and inserted again with a note; the
// transaction committed, rolled back, or committed part way and then rolled
// back. Every note reads back as the statements left it, the note file stops
// growing, and a fresh process reads the same.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "engine/core/cursor/data_cursor.h"
#include "engine/sql/execution/cursor_sql_fixture.h"
#include "support/child_process.h"
#include "support/ci_mode.h"

namespace kelpar::sqltest {
namespace {

using Notes = std::map<int, std::string>;  // pages -> note

// A note's text, of a length that changes with the tag.
std::string Text(const std::string& tag, int n) {
    const size_t length = 200 + static_cast<size_t>((n * 523) % 2800);
    std::string text;
    while (text.size() < length) text += tag + std::to_string(n) + ";";
    text.resize(length);
    return text;
}

class TransactionNoteSqlReview : public CursorSqlFixture {
protected:
    static Notes ReadNotes(TDataDirectory& directory) {
        TDataCursor c(directory);
        c.SetTableName("notes");
        c.OpenCursor();
        Notes out;
        std::vector<uint8_t> image(c.RecordSize());
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            uint8_t pages[2] = {};
            bool blank = true;
            c.GetField(2, image.data(), pages, blank);
            std::string note;
            int32_t size = 0;
            if (c.OpenBlob(3, image.data(), 1, false, true) == 0 && c.GetBlobSize(3, image.data(), false, size) == 0 &&
                size > 0) {
                note.assign(static_cast<size_t>(size), '\0');
                int32_t read = 0;
                c.GetBlob(3, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()), size, read, false);
                note.resize(static_cast<size_t>(read));
            }
            c.FreeBlob(3, image.data(), false, false);
            const int p = pages[0] | (pages[1] << 8);
            if (!out.emplace(p, note).second) out[1000 + p] = "twice";
        }
        c.CloseCursor(false);
        return out;
    }
    int64_t NoteFileSize() const {
        struct stat st {};
        return ::stat((Folder() + "notes.BLB").c_str(), &st) == 0 ? st.st_size : -1;
    }
};

std::string Differences(const Notes& found, const Notes& expect) {
    std::string out;
    for (const auto& [p, note] : expect) {
        auto f = found.find(p);
        if (f == found.end()) {
            out += std::to_string(p) + " missing; ";
        } else if (f->second != note) {
            out += std::to_string(p) + " holds " + f->second.substr(0, 12) + " (" + std::to_string(f->second.size()) +
                   " bytes); ";
        }
    }
    for (const auto& [p, note] : found) {
        if (expect.count(p) == 0) out += std::to_string(p) + " stands with " + note.substr(0, 12) + "; ";
    }
    return out;
}

// Rounds of a transaction's statements over the notes: 12 rows' notes set
// to one text, row 20's to NULL or a text, row 3's set again, row 29 deleted
// and inserted again with a note; ended by a final commit (the statements
// with COMMIT INTERVAL 5 there), a rollback, or an intermediate commit then a
// rollback. After each every note reads as it must; the note file grows no
// more after the first third of the rounds; a fresh process reads the same.
TEST_F(TransactionNoteSqlReview, NotesChangedBySqlInTransactionsReadBackAndTheNoteFileStaysBounded) {
    MakeTable("notes", true);
    Notes committed;
    for (int p = 0; p < 30; ++p) {
        committed[p] = Text("i", p);
        ASSERT_EQ(Change("INSERT INTO notes VALUES ('t" + std::to_string(p) + "', " + std::to_string(p) + ", '" +
                         committed[p] + "')"),
                  1);
    }
    const int rounds = kelpar::testing::InCI() ? 12 : 45;
    int64_t size_at_third = -1, largest = 0;
    for (int t = 0; t < rounds; ++t) {
        SCOPED_TRACE(t);
        Notes work = committed;
        const int end = t % 3;
        const std::string interval = end == 0 ? " COMMIT INTERVAL 5" : "";
        directory_->StartTransaction();
        for (int p = 0; p < 12; ++p) work[p] = Text("u", t);
        Change("UPDATE notes SET Notes = '" + Text("u", t) + "' WHERE Pages < 12" + interval);
        work[20] = t % 2 == 0 ? "" : Text("e", t);
        Change((t % 2 == 0 ? std::string("UPDATE notes SET Notes = NULL WHERE Pages = 20")
                           : "UPDATE notes SET Notes = '" + Text("e", t) + "' WHERE Pages = 20") +
               interval);
        work[3] = Text("s", t);
        Change("UPDATE notes SET Notes = '" + Text("s", t) + "' WHERE Pages = 3" + interval);
        work.erase(29);
        Change("DELETE FROM notes WHERE Pages = 29" + interval);
        work[29] = Text("n", t);
        Change("INSERT INTO notes VALUES ('t29', 29, '" + Text("n", t) + "')");
        ASSERT_EQ(Differences(ReadNotes(*directory_), work), "");
        if (end == 0) {
            directory_->Commit(true, t % 2 == 0);
            committed = work;
        } else if (end == 1) {
            directory_->Rollback();
        } else {
            directory_->Commit(false, true);
            committed = work;
            directory_->Rollback();
        }
        ASSERT_EQ(Differences(ReadNotes(*directory_), committed), "");
        const int64_t size = NoteFileSize();
        if (t == rounds / 3) size_at_third = size;
        if (t > rounds / 3) largest = std::max(largest, size);
    }
    // Room for one more round's notes at most.
    EXPECT_LE(largest, size_at_third + 64 * 1024) << "the note file grew from " << size_at_third;
    const std::string folder = Folder();
    const int fresh = kelpar::testing::RunInChild([&] {
        kelpar::testing::FreshEngine();
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Fresh", folder);
        const std::string d = Differences(ReadNotes(*directory), committed);
        if (d.empty()) return 0;
        std::fprintf(stderr, "fresh: %s\n", d.c_str());
        return 1;
    });
    EXPECT_EQ(fresh, 0);
}

// Inside a user's transaction, statements after an intermediate commit (the
// user's own, or one of a statement's COMMIT INTERVAL) stay in it: the
// rollback takes back a note set after it and a row inserted after it with
// its note, and of the interval statement the rows after its last interval
// commit; what the commits saved stands. A fresh process reads the same.
// Fails today: after the intermediate commit the directory reports no
// transaction (TDataDirectory::Commit clears in_transaction_ for an
// intermediate commit too), so each later statement starts a transaction of
// its own and commits it, the user's pending work with it: the rollback
// then returns success and the inserted row and the later notes stand.
TEST_F(TransactionNoteSqlReview, StatementsAfterAnIntermediateCommitStayInTheUsersTransaction) {
    for (const bool statement_interval : {false, true}) {
        SCOPED_TRACE(statement_interval ? "COMMIT INTERVAL" : "the user's intermediate commit");
        if (directory_->TableExists("notes", false)) {
            ASSERT_EQ(directory_->DeleteTable("notes", false), 0);
        }
        MakeTable("notes", true);
        Notes committed;
        for (int p = 0; p < 12; ++p) {
            committed[p] = Text("i", p);
            ASSERT_EQ(Change("INSERT INTO notes VALUES ('t', " + std::to_string(p) + ", '" + committed[p] + "')"), 1);
        }
        directory_->StartTransaction();
        if (statement_interval) {
            // Rows 0-9 are committed by the intervals, 10 and 11 are not.
            Change("UPDATE notes SET Notes = '" + Text("u", 1) + "' WHERE Pages < 12 COMMIT INTERVAL 5");
            for (int p = 0; p < 10; ++p) committed[p] = Text("u", 1);
        } else {
            Change("UPDATE notes SET Notes = '" + Text("u", 1) + "' WHERE Pages < 12");
            directory_->Commit(false, true);
            for (int p = 0; p < 12; ++p) committed[p] = Text("u", 1);
        }
        EXPECT_TRUE(directory_->InTransaction());
        Change("UPDATE notes SET Notes = '" + Text("v", 2) + "' WHERE Pages = 3");
        Change("INSERT INTO notes VALUES ('z', 100, '" + Text("z", 3) + "')");
        std::string said = "nothing";
        try {
            directory_->Rollback();
        } catch (const EKELPAREngineError& e) {
            said = e.ErrorText;
        }
        EXPECT_EQ(Differences(ReadNotes(*directory_), committed), "") << "the rollback said " << said;
        const std::string folder = Folder();
        const int fresh = kelpar::testing::RunInChild([&] {
            kelpar::testing::FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Fresh", folder);
            const std::string d = Differences(ReadNotes(*directory), committed);
            if (d.empty()) return 0;
            std::fprintf(stderr, "fresh: %s\n", d.c_str());
            return 1;
        });
        EXPECT_EQ(fresh, 0);
    }
}

}  // namespace
}  // namespace kelpar::sqltest
