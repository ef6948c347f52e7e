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
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <utility>
#include <string>

#include "../cursor/editing/editing_fixture.h"
#include "engine/core/session/data_session.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"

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
        bool extra = false;
        EXPECT_EQ(CodeOf([&] { extra = HasExtraIndex(); }), 0);
        EXPECT_EQ(extra, extra_index_) << "the index Extra";
    }

    bool HasExtraIndex() {
        TDataCursor& c = Open();
        const bool found = CodeOf([&] { c.SetIndexName("Extra"); }) == 0;
        Close(c);
        return found;
    }
    static TIndexDesc ExtraIndex() {
        TIndexDesc desc;
        desc.IndexName = "Extra";
        desc.KeyFields[0] = kQtyField;
        desc.KeyFields[1] = kNameField;
        return desc;
    }

    int rows_ = 0;
    Model model_;
    bool extra_index_ = false;
    int tables_checked_ = 0;
};

// One kind of writing operation: Run makes its change (arming the fault
// where its writes begin) and updates the model as the change would; what
// was flushed before is the model as it was.
struct Operation {
    using Run = std::function<void(Model&, bool& extra_index, const std::function<void()>& arm)>;
    Operation(const char* op_name, Run op_run, bool op_kept = false)
        : name(op_name), run(std::move(op_run)), kept(op_kept) {}

    const char* name;
    // Runs the operation; arm() arms the fault where the writes under test begin.
    Run run;
    // An exclusive cursor's own flush: what failed stays cached and is
    // written by the close that follows, so the change is all there after it.
    bool kept = false;
    // Brings the table to where the operation starts (no fault armed).
    std::function<void(bool& extra_index)> prepare;
};

}  // namespace

class WriteFailureMatrix : public WriteFailureTest {
protected:
    void SetUp() override {
        WriteFailureTest::SetUp();
        session_->SetPrivateDir(work_.path());
    }
    TempDir work_;
    void RunMatrix(const Operation& op);

    std::vector<Operation> Operations();
    int serial_ = 0;
    std::string NewCode() { return "N" + std::to_string(++serial_); }
};

std::vector<Operation> WriteFailureMatrix::Operations() {
    std::vector<Operation> ops;
    ops.push_back({"shared append", [this](Model& m, bool&, const std::function<void()>& arm) {
                       TDataCursor& c = Open();
                       const std::string code = NewCode();
                       const Entry row{"new", 5, NoteFor(code, 1500)};
                       std::vector<uint8_t> image = Image(c, {code, row.name, row.qty});
                       SetNote(c, image, row.note);
                       arm();
                       c.AppendRecord(image.data(), true);
                       m[code] = row;
                   }});
    ops.push_back({"shared modify", [this](Model& m, bool&, const std::function<void()>& arm) {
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
    ops.push_back({"shared delete", [this](Model& m, bool&, const std::function<void()>& arm) {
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
    // The exclusive cursor's changes, one of them a note larger than the
    // BLOB block cache (its blocks are written to make room as it grows).
    auto exclusive_changes = [this](TDataCursor& c, Model& after) {
        for (int k = 0; k < 3; ++k) {
            const std::string code = NewCode();
            const Entry row{"ex", k, NoteFor(code, k == 0 ? 48000 : 2000)};
            Append(c, code, row);
            after[code] = row;
        }
        const std::string first = after.begin()->first;
        Delete(c, first);
        after.erase(first);
    };
    ops.push_back({"exclusive close", [this, exclusive_changes](Model& m, bool&, const std::function<void()>& arm) {
                       TDataCursor& c = Open("stock", true);
                       Model after = m;
                       arm();
                       exclusive_changes(c, after);
                       Close(c);
                       m = after;
                   }});
    ops.push_back({"exclusive flush",
                   [this, exclusive_changes](Model& m, bool&, const std::function<void()>& arm) {
                       TDataCursor& c = Open("stock", true);
                       Model after = m;
                       exclusive_changes(c, after);
                       m = after;
                       arm();
                       c.FlushBuffers(true, false, true, true, true);
                   },
                   true});
    ops.push_back({"add index", [this](Model&, bool& extra, const std::function<void()>& arm) {
                       TDataCursor& c = Open("stock", true);
                       arm();
                       c.AddSecondaryIndex(ExtraIndex());
                       extra = true;
                   }});
    ops.back().prepare = [this](bool& extra) {
        if (!extra) return;
        TDataCursor& c = Open("stock", true);
        c.DeleteIndex("Extra", true);
        Close(c);
        extra = false;
    };
    ops.push_back({"delete index",
                   [this](Model&, bool& extra, const std::function<void()>& arm) {
                       TDataCursor& c = Open("stock", true);
                       arm();
                       extra = false;
                       c.DeleteIndex("Extra", true);
                   },
                   true});
    ops.back().prepare = [this](bool& extra) {
        if (extra) return;
        TDataCursor& c = Open("stock", true);
        c.AddSecondaryIndex(ExtraIndex());
        Close(c);
        extra = true;
    };
    // A restructure that rebuilds every record: a field added at the end,
    // or taken away again.
    ops.push_back({"restructure", [this](Model&, bool&, const std::function<void()>& arm) {
                       TTableDefinition d;
                       {
                           TDataCursor& c = Open();
                           d.Fields = c.Table()->DataFile().FieldDescs();
                           for (int slot = 0; slot <= c.GetIndexCount(); ++slot)
                               d.Indexes.push_back(c.GetIndexDesc(slot));
                           d.Description = c.GetDescription();
                           Close(c);
                       }
                       if (d.Fields.size() == 5) {
                           d.Fields.push_back(Field(6, "More", kFieldTypeSmallInt, 0, 2, 0));
                       } else {
                           d.Fields.pop_back();
                       }
                       TDataCursor c(*directory_);
                       c.SetTableName("stock");
                       c.SetExclusive(true);
                       arm();
                       c.RestructureTable(d, -1, true);
                   }});
    ops.push_back({"commit", [this](Model& m, bool&, const std::function<void()>& arm) {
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
    int absorbed = 0;
    for (const FaultKind& kind : kKinds) {
        // The fsync points exist only where flushes are asked for.
        session_->SetForceBufferFlush(kind.plan.Kind == Call::Sync);
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(op.name) + ", " + kind.name + " at call " + std::to_string(n));
            ASSERT_LT(n, 400) << "the operation never ran through";
            TFaultPlan plan = kind.plan;
            plan.Nth = n;
            if (op.prepare) {
                ASSERT_EQ(CodeOf([&] { op.prepare(extra_index_); }), 0);
            }
            Model after = model_;
            bool extra_after = extra_index_;
            bool armed = false;
            const uint16_t code = CodeOf([&] {
                op.run(after, extra_after, [&] {
                    os::fault::Arm(plan);
                    armed = true;
                });
            });
            const bool fired = armed && os::fault::Fired();
            os::fault::Disarm();
            // A shared cursor that saw its edit fail goes on reading what
            // the files hold (it stood on a record that may be gone).
            if (code != 0) {
                for (auto& c : cursors_) {
                    if (!c->IsOpen() || c->Exclusive() || directory_->InTransaction()) continue;
                    std::vector<uint8_t> image(c->RecordSize());
                    size_t seen = 0;
                    EXPECT_EQ(CodeOf([&] {
                                  c->GetCurRecord(image.data(), false);
                                  c->SetToBegin();
                                  while (c->GetNextRecord(image.data()) == 0) ++seen;
                              }),
                              0);
                    EXPECT_EQ(seen, model_.size()) << "records the failed cursor reads";
                }
            }
            // Whatever the operation left open goes (an exclusive cursor
            // that failed to close is closed already).
            while (!cursors_.empty()) {
                CodeOf([&] { Close(*cursors_.back()); });
            }
            if (!fired) {
                ASSERT_EQ(code, 0) << "failed with no fault met";
                model_ = after;
                extra_index_ = extra_after;
                ExpectTable(model_, "after the run with no fault");
                break;
            }
            ++points;
            if (code == 0) {
                // A write made only to make room in a cache is written
                // again by the flush that ends the operation: the failure
                // cost nothing, and the change is all there.
                ++absorbed;
                model_ = after;
                extra_index_ = extra_after;
                ExpectTable(model_, "after a failure written again");
                if (::testing::Test::HasFailure()) return;
                continue;
            }
            ++failures;
            if (op.kept) {
                // Written again by the close on a healthy disk.
                model_ = after;
                extra_index_ = extra_after;
                ExpectTable(model_, "after the failure and the close");
                if (::testing::Test::HasFailure()) return;
                continue;
            }
            ExpectTable(model_, "after the failure");
            if (::testing::Test::HasFailure()) return;
            // A healthy disk: the same operation succeeds.
            Model retried = model_;
            bool extra_retried = extra_index_;
            if (op.prepare) {
                ASSERT_EQ(CodeOf([&] { op.prepare(extra_retried); }), 0);
            }
            ASSERT_EQ(CodeOf([&] { op.run(retried, extra_retried, [] {}); }), 0) << "the retry failed";
            while (!cursors_.empty()) Close(*cursors_.back());
            model_ = retried;
            extra_index_ = extra_retried;
            ExpectTable(model_, "after the retry");
            if (::testing::Test::HasFailure()) return;
        }
    }
    session_->SetForceBufferFlush(false);
    std::printf("[ matrix ] %s: %d failure points, %d failures reported, %d written again, %d tables checked\n",
                op.name, points, failures, absorbed, tables_checked_);
}

TEST_F(WriteFailureMatrix, SharedAppend) { RunMatrix(Operations()[0]); }
TEST_F(WriteFailureMatrix, SharedModify) { RunMatrix(Operations()[1]); }
TEST_F(WriteFailureMatrix, SharedDelete) { RunMatrix(Operations()[2]); }
TEST_F(WriteFailureMatrix, ExclusiveClose) { RunMatrix(Operations()[3]); }
TEST_F(WriteFailureMatrix, ExclusiveFlush) { RunMatrix(Operations()[4]); }
TEST_F(WriteFailureMatrix, AddIndex) { RunMatrix(Operations()[5]); }
TEST_F(WriteFailureMatrix, DeleteIndex) { RunMatrix(Operations()[6]); }
TEST_F(WriteFailureMatrix, Restructure) { RunMatrix(Operations()[7]); }
TEST_F(WriteFailureMatrix, Commit) { RunMatrix(Operations()[8]); }

}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// A disk that really fills up: a small tmpfs mounted in a child process's
// own namespaces (where the system allows it). Shared appends with notes go
// on until one fails for want of room; the table then opens sound with
// every record appended before, and once room is made the same append
// succeeds.
TEST_F(WriteFailureTest, FullDiskLeavesEveryAppendedRecord) {
    const std::string disk = Folder() + "disk";
    ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
    ChildProcess child([&](Channel&) -> int {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
        WriteText("/proc/self/setgroups", "deny");
        WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        if (::mount("none", disk.c_str(), "tmpfs", 0, "size=256k") != 0) return 77;
        FreshEngine();
        cursors_.clear();
        directory_ = GetCurrentSession()->OpenDataDirectory("Disk", disk);
        if (directory_->CreateTable("stock", false, false, StockDefinition(true)) != 0) return 9;
        directory_->CloseTable(directory_->FindTable("stock", false), true);
        // A filler that the retry removes to make room.
        WriteText(disk + "/filler", std::string(24 * 1024, 'f'));
        Model appended;
        uint16_t failure = 0;
        for (int i = 0; i < 1000 && failure == 0; ++i) {
            TDataCursor& c = Open();
            const std::string code = Code(i);
            const Entry row{"d", i, NoteFor(code, 6000)};
            failure = CodeOf([&] { Append(c, code, row); });
            Close(c);
            if (failure == 0) appended[code] = row;
        }
        if (failure == 0) return 2;  // the disk never filled
        if (!CheckTableFiles(disk + "/", "stock").empty()) return 3;
        Model read;
        if (CodeOf([&] { read = ReadModel(); }) != 0) return 4;
        if (read != appended) return 5;
        ::unlink((disk + "/filler").c_str());
        TDataCursor& c = Open();
        const Entry row{"d", -1, NoteFor("R", 6000)};
        if (CodeOf([&] { Append(c, "RETRY", row); }) != 0) return 6;
        Close(c);
        appended["RETRY"] = row;
        if (!CheckTableFiles(disk + "/", "stock").empty()) return 7;
        if (CodeOf([&] { read = ReadModel(); }) != 0 || read != appended) return 8;
        std::printf("[ full disk ] %zu appends before the disk filled (error %u), table sound\n",
                    appended.size() - 1, failure);
        std::fflush(stdout);
        return 0;
    });
    const int code = child.Wait();
    if (code == 77) GTEST_SKIP() << "no tmpfs can be mounted here (no user or mount namespaces): skipped";
    EXPECT_EQ(code, 0) << "2: never filled, 3/7: files unsound, 4/5/8: records differ, 6: the retry failed";
}

}  // namespace
}  // namespace kelpar::testing
