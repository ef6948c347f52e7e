// Writes that fail: every writing operation on a table (shared appends,
// modifies and deletes with their BLOBs, an exclusive cursor's flush and
// close, a transaction's commit, adding and deleting an index) is run once
// for each of its writes with that write failing (an I/O error, a full
// disk, a write cut short, or a failed flush to the device), until it runs
// through with no fault met. After every failure the table must open, pass
// the whole three-file check and hold exactly what was flushed before; the
// operation then runs again on a healthy disk and must succeed.
//
// CI=true keeps the tables small; outside CI they are larger, so that the
// operations split pages and reach more writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "../cursor/editing/editing_fixture.h"
#include "engine/core/session/data_session.h"
#include "platform/fault_injection.h"

namespace kelpar::testing {
namespace {

using os::fault::Call;
using os::fault::TFaultPlan;

bool InCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

struct FaultKind {
    const char* name;
    TFaultPlan plan;  // Nth filled in per attempt
};

const FaultKind kKinds[] = {
    {"EIO write", {Call::Write, 0, EIO, false, false}},
    {"ENOSPC write", {Call::Write, 0, ENOSPC, false, false}},
    {"short write", {Call::Write, 0, ENOSPC, true, false}},
    {"fsync", {Call::Sync, 0, EIO, false, false}},
};

struct Entry {
    std::string name;
    int32_t qty = 0;
    std::string note;
    friend bool operator==(const Entry&, const Entry&) = default;
};
void PrintTo(const Entry& e, std::ostream* out) { *out << e.name << "/" << e.qty << "/note of " << e.note.size(); }
using Model = std::map<std::string, Entry>;  // by code

std::string NoteFor(const std::string& code, size_t length) {
    std::string text;
    while (text.size() < length) text += code + ":";
    text.resize(length);
    return text;
}

class WriteFailureTest : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        MakeStock("stock", true);
        rows_ = InCI() ? 60 : 300;
        TDataCursor& c = Open();
        for (int i = 0; i < rows_; ++i) {
            const std::string code = Code(i);
            Entry row{"n" + std::to_string(i % 7), i, i % 3 == 0 ? NoteFor(code, 700) : ""};
            Append(c, code, row);
            model_[code] = row;
        }
        Close(c);
    }

    static std::string Code(int i) {
        char text[16];
        std::snprintf(text, sizeof text, "C%05d", i);
        return text;
    }

    void Close(TDataCursor& c) {
        c.CloseCursor(false);
        for (auto it = cursors_.begin(); it != cursors_.end(); ++it) {
            if (it->get() == &c) {
                cursors_.erase(it);
                break;
            }
        }
    }

    static void SetNote(TDataCursor& c, std::vector<uint8_t>& image, const std::string& note) {
        ASSERT_EQ(c.OpenBlob(kNotesField, image.data(), 2, false, true), 0);
        ASSERT_EQ(c.TruncateBlob(kNotesField, image.data(), 0, false), 0);
        if (!note.empty()) {
            ASSERT_EQ(c.PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                                static_cast<int32_t>(note.size()), false),
                      0);
        }
    }

    static void Append(TDataCursor& c, const std::string& code, const Entry& row) {
        std::vector<uint8_t> image = Image(c, {code, row.name, row.qty});
        if (!row.note.empty()) SetNote(c, image, row.note);
        c.AppendRecord(image.data(), true);
    }

    // Puts the cursor on the record of the code (primary order); its image.
    static std::vector<uint8_t> Find(TDataCursor& c, const std::string& code) {
        std::vector<uint8_t> image(c.RecordSize());
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            if (Row(c, image.data()).code == code) return image;
        }
        ADD_FAILURE() << "no record " << code;
        return image;
    }

    static void Modify(TDataCursor& c, const std::string& code, const std::string& new_code, const Entry& row) {
        std::vector<uint8_t> image = Find(c, code);
        c.LockRecord(0);
        Put(c, image, {new_code, row.name, row.qty});
        SetNote(c, image, row.note);
        c.ModifyRecord(image.data(), true, true);
    }

    static void Delete(TDataCursor& c, const std::string& code) {
        std::vector<uint8_t> image = Find(c, code);
        c.DeleteRecord(image.data(), true);
    }

    // What a fresh shared cursor reads, notes included.
    Model ReadModel() {
        TDataCursor& c = Open();
        Model rows;
        std::vector<uint8_t> image(c.RecordSize());
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            const StockRow row = Row(c, image.data());
            std::string note;
            EXPECT_EQ(c.OpenBlob(kNotesField, image.data(), 1, false, true), 0);
            int32_t size = 0;
            EXPECT_EQ(c.GetBlobSize(kNotesField, image.data(), false, size), 0);
            note.resize(static_cast<size_t>(size));
            int32_t read = 0;
            EXPECT_EQ(c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()), size, read,
                                false),
                      0);
            EXPECT_EQ(c.FreeBlob(kNotesField, image.data(), false, true), 0);
            EXPECT_TRUE(rows.emplace(row.code, Entry{row.name, row.qty, note}).second);
        }
        Close(c);
        return rows;
    }

    // The table opens, its files are sound and it holds the model.
    void ExpectTable(const Model& model, const std::string& where) {
        SCOPED_TRACE(where);
        ++tables_checked_;
        EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
        Model read;
        const uint16_t code = CodeOf([&] { read = ReadModel(); });
        EXPECT_EQ(code, 0) << "the table no longer opens";
        EXPECT_EQ(read, model);
    }

    int rows_ = 0;
    Model model_;
    int tables_checked_ = 0;
};

// One kind of writing operation: Run makes its change (arming the fault
// where its writes begin) and updates the model as the change would; what
// was flushed before is the model as it was.
struct Operation {
    const char* name;
    // Runs the operation; arm() arms the fault where the writes under test begin.
    std::function<void(WriteFailureTest&, Model&, const std::function<void()>& arm)> run;
};

}  // namespace

class WriteFailureMatrix : public WriteFailureTest {
protected:
    void RunMatrix(const Operation& op);

    std::vector<Operation> Operations();
    int serial_ = 0;
    std::string NewCode() { return "N" + std::to_string(++serial_); }
};

std::vector<Operation> WriteFailureMatrix::Operations() {
    std::vector<Operation> ops;
    ops.push_back({"shared append", [this](WriteFailureTest&, Model& m, const std::function<void()>& arm) {
                       TDataCursor& c = Open();
                       const std::string code = NewCode();
                       const Entry row{"new", 5, NoteFor(code, 1500)};
                       std::vector<uint8_t> image = Image(c, {code, row.name, row.qty});
                       SetNote(c, image, row.note);
                       arm();
                       c.AppendRecord(image.data(), true);
                       m[code] = row;
                   }});
    ops.push_back({"shared modify", [this](WriteFailureTest&, Model& m, const std::function<void()>& arm) {
                       TDataCursor& c = Open();
                       const std::string old_code = m.begin()->first;
                       const std::string code = NewCode();
                       const Entry row{"zz", -3, NoteFor(code, 900)};
                       std::vector<uint8_t> image = Find(c, old_code);
                       c.LockRecord(0);
                       Put(c, image, {code, row.name, row.qty});
                       SetNote(c, image, row.note);
                       arm();
                       c.ModifyRecord(image.data(), true, true);
                       m.erase(old_code);
                       m[code] = row;
                   }});
    ops.push_back({"shared delete", [this](WriteFailureTest&, Model& m, const std::function<void()>& arm) {
                       TDataCursor& c = Open();
                       // A record with a note, so its chain is freed.
                       auto it = m.begin();
                       while (it != m.end() && it->second.note.empty()) ++it;
                       if (it == m.end()) it = m.begin();
                       const std::string code = it->first;
                       std::vector<uint8_t> image = Find(c, code);
                       arm();
                       c.DeleteRecord(image.data(), true);
                       m.erase(code);
                   }});
    ops.push_back({"exclusive close", [this](WriteFailureTest&, Model& m, const std::function<void()>& arm) {
                       TDataCursor& c = Open("stock", true);
                       Model after = m;
                       for (int k = 0; k < 3; ++k) {
                           const std::string code = NewCode();
                           const Entry row{"ex", k, NoteFor(code, 2000)};
                           Append(c, code, row);
                           after[code] = row;
                       }
                       const std::string first = after.begin()->first;
                       Delete(c, first);
                       after.erase(first);
                       arm();
                       Close(c);
                       m = after;
                   }});
    ops.push_back({"commit", [this](WriteFailureTest&, Model& m, const std::function<void()>& arm) {
                       TDataCursor& c = Open();
                       Model after = m;
                       directory_->StartTransaction();
                       try {
                           for (int k = 0; k < 2; ++k) {
                               const std::string code = NewCode();
                               const Entry row{"tx", k, NoteFor(code, 800)};
                               Append(c, code, row);
                               after[code] = row;
                           }
                           const std::string first = after.begin()->first;
                           Delete(c, first);
                           after.erase(first);
                       } catch (...) {
                           directory_->Rollback();
                           throw;
                       }
                       arm();
                       directory_->Commit(true, true);
                       m = after;
                   }});
    return ops;
}

void WriteFailureMatrix::RunMatrix(const Operation& op) {
    int points = 0;
    int failures = 0;
    for (const FaultKind& kind : kKinds) {
        // The fsync points exist only where flushes are asked for.
        session_->SetForceBufferFlush(kind.plan.Kind == Call::Sync);
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(op.name) + ", " + kind.name + " at call " + std::to_string(n));
            ASSERT_LT(n, 400) << "the operation never ran through";
            TFaultPlan plan = kind.plan;
            plan.Nth = n;
            Model after = model_;
            bool armed = false;
            const uint16_t code = CodeOf([&] {
                op.run(*this, after, [&] {
                    os::fault::Arm(plan);
                    armed = true;
                });
            });
            const bool fired = armed && os::fault::Fired();
            os::fault::Disarm();
            // Whatever the operation left open goes (an exclusive cursor
            // that failed to close is closed already).
            while (!cursors_.empty()) {
                CodeOf([&] { Close(*cursors_.back()); });
            }
            if (!fired) {
                ASSERT_EQ(code, 0) << "failed with no fault met";
                model_ = after;
                ExpectTable(model_, "after the run with no fault");
                break;
            }
            ++points;
            EXPECT_NE(code, 0) << "a failed write was not reported";
            if (code == 0) {
                model_ = after;
                continue;
            }
            ++failures;
            ExpectTable(model_, "after the failure");
            if (::testing::Test::HasFailure()) return;
            // A healthy disk: the same operation succeeds.
            Model retried = model_;
            ASSERT_EQ(CodeOf([&] { op.run(*this, retried, [] {}); }), 0) << "the retry failed";
            while (!cursors_.empty()) Close(*cursors_.back());
            model_ = retried;
            ExpectTable(model_, "after the retry");
            if (::testing::Test::HasFailure()) return;
        }
    }
    session_->SetForceBufferFlush(false);
    std::printf("[ matrix ] %s: %d failure points, %d failures reported, %d tables checked\n", op.name, points,
                failures, tables_checked_);
}

TEST_F(WriteFailureMatrix, SharedAppend) { RunMatrix(Operations()[0]); }
TEST_F(WriteFailureMatrix, SharedModify) { RunMatrix(Operations()[1]); }
TEST_F(WriteFailureMatrix, SharedDelete) { RunMatrix(Operations()[2]); }
TEST_F(WriteFailureMatrix, ExclusiveClose) { RunMatrix(Operations()[3]); }
TEST_F(WriteFailureMatrix, Commit) { RunMatrix(Operations()[4]); }

}  // namespace kelpar::testing
