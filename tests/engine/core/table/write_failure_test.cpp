// Writes that fail: every writing operation on a table (shared appends,
// modifies and deletes with their BLOBs, an exclusive cursor's flush and
// close, a transaction's commit, adding and deleting an index) is run once
// for each of its writes with that write failing (an I/O error, a full
// disk, a write cut short, or a failed flush to the device), until it runs
// through with no fault met. After every failure the table must open, pass
// the whole three-file check and hold exactly what was flushed before; the
// operation then runs again on a healthy disk and must succeed.
//
// A failing disk (every write from one point on fails, while the file sizes
// can still be changed) cannot even take the failed writes back: there the
// operation reports its error, the table refuses every further write in
// this process, and once every cursor is closed the table's next opening
// repairs it: the three-file check then passes, and every record holds
// what was flushed before or (where the failed change reached the files)
// what the change made of it. The error says what of the change stands, as
// a fresh process then reads it: all of it, the records it names, or
// (neither text) nothing; a rollback after a failed commit takes back only
// what stands nowhere. FailedChangeStandsTest holds that account to every
// failing write of a few changes (a record deleted and another appended
// into its slot across a page boundary, a note saved again in place,
// commits over two tables), with writes that fail whole or after moving
// half of their bytes.
//
// CI=true keeps the tables small; outside CI they are larger, so that the
// operations split pages and reach more writes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "engine/core/session/data_session.h"
#include "engine/library/files/write_undo.h"
#include "platform/fault_injection.h"
#include "platform/os_file.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/file_bytes.h"

namespace kelpar::testing {
namespace {

using os::fault::Call;
using os::fault::TFaultPlan;

struct FaultKind {
    const char* name;
    TFaultPlan plan;  // Nth filled in per attempt
};

const FaultKind kKinds[] = {
    {"EIO write", {Call::Write, 0, EIO, false, false}},
    {"ENOSPC write", {Call::Write, 0, ENOSPC, false, false}},
    {"short write", {Call::Write, 0, ENOSPC, true, false}},
    {"fsync", {Call::Sync, 0, EIO, false, false}},
    {"failing disk", {Call::Write, 0, ENOSPC, false, true}},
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

// What a change cut off part way may leave: the change whole or nothing of
// it (one record's change); each record it touched as it was or as the
// change made it (several records' changes); and inside a transaction,
// whose notes are saved again in place, also a touched record that lost
// its note.
enum class Reach { kWholeChange, kEachRecord, kEachRecordNotesInPlace };

// Whether a failing disk can leave the records read: every record that the
// change did not touch as it was, and the others as `reach` says.
bool ReachableByCut(const Model& before, const Model& after, const Model& read, Reach reach) {
    if (read == before || read == after) return true;
    if (reach == Reach::kWholeChange) return false;
    for (const auto& [code, row] : read) {
        const auto b = before.find(code);
        const auto a = after.find(code);
        if (b != before.end() && b->second == row) continue;
        if (a != after.end() && a->second == row) continue;
        const bool touched = b == before.end() || a == after.end() || !(a->second == b->second);
        const auto without_note = [](Entry e) {
            e.note.clear();
            return e;
        };
        if (reach == Reach::kEachRecordNotesInPlace && touched && row.note.empty() &&
            ((b != before.end() && without_note(b->second) == row) || (a != after.end() && without_note(a->second) == row)))
            continue;
        return false;
    }
    for (const auto& [code, row] : before) {
        const auto a = after.find(code);
        if (a != after.end() && a->second == row && !read.contains(code)) return false;
    }
    return true;
}

// The records read that are neither as before nor as after, and those
// missing: one line each.
std::string Differences(const Model& before, const Model& after, const Model& read) {
    std::ostringstream out;
    auto show = [&](const Model& m, const std::string& code) {
        const auto it = m.find(code);
        if (it == m.end()) return std::string("none");
        std::ostringstream text;
        PrintTo(it->second, &text);
        return text.str();
    };
    std::set<std::string> codes;
    for (const Model* m : {&before, &after, &read}) {
        for (const auto& entry : *m) codes.insert(entry.first);
    }
    for (const std::string& code : codes) {
        const std::string b = show(before, code), a = show(after, code), r = show(read, code);
        if (r != b || r != a) out << code << ": before " << b << ", after " << a << ", read " << r << "\n";
    }
    return out.str();
}

// The code and the explaining text of the engine error an action raises.
std::pair<uint16_t, std::string> ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EKELPAREngineError& e) {
        return {e.ErrorCode, e.ErrorText};
    }
    return {0, {}};
}

// What the error text of a failed change says stands of it: all of it,
// the records it names (by number), perhaps some of it, or nothing.
struct Said {
    enum What { kNothing, kAll, kNamed, kMaybe } what = kNothing;
    std::set<int32_t> records;  // kNamed
    bool all_named = true;      // kNamed: false when the list was cut short
};

Said StandingSaid(const std::string& text) {
    Said said;
    if (text == kSavedButCleanUpFailed) said.what = Said::kAll;
    if (text == kPartMayBeSaved) said.what = Said::kMaybe;
    const std::string prefix = kPartSavedPrefix;
    if (text.rfind(prefix, 0) != 0) return said;
    said.what = Said::kNamed;
    // "only record 7 of it stands", "only records 3, 7-9 and 2 more of it stand"
    const size_t from = text.find_first_of("0123456789", prefix.size());
    const size_t to = text.find(" of it", prefix.size());
    if (from == std::string::npos || to == std::string::npos || to < from) {
        ADD_FAILURE() << "no records named: " << text;
        return said;
    }
    std::string list = text.substr(from, to - from);
    if (const size_t more = list.find(" and "); more != std::string::npos) {
        said.all_named = false;
        list.resize(more);
    }
    std::istringstream in(list);
    for (std::string run; std::getline(in, run, ',');) {
        const size_t dash = run.find('-');
        const int32_t first = std::stoi(run.substr(0, dash));
        const int32_t last = dash == std::string::npos ? first : std::stoi(run.substr(dash + 1));
        for (int32_t n = first; n <= last; ++n) said.records.insert(n);
    }
    return said;
}

// The record numbers whose contents differ between two reads of the table
// (a record gone or new counts, by the number it had or has).
std::set<int32_t> ChangedRecords(const Model& was, const std::map<std::string, int32_t>& was_numbers,
                                 const Model& is, const std::map<std::string, int32_t>& is_numbers) {
    using Slots = std::map<int32_t, std::pair<std::string, Entry>>;
    auto by_number = [](const Model& m, const std::map<std::string, int32_t>& numbers) {
        Slots slots;
        for (const auto& [code, row] : m) {
            const auto n = numbers.find(code);
            if (n == numbers.end()) {
                ADD_FAILURE() << "no record number read for " << code;
                continue;
            }
            slots[n->second] = {code, row};
        }
        return slots;
    };
    const Slots a = by_number(was, was_numbers), b = by_number(is, is_numbers);
    std::set<int32_t> changed;
    for (const auto& [n, v] : a) {
        const auto it = b.find(n);
        if (it == b.end() || it->second != v) changed.insert(n);
    }
    for (const auto& entry : b) {
        if (!a.contains(entry.first)) changed.insert(entry.first);
    }
    return changed;
}

class WriteFailureTest : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        MakeStock("stock", true);
        rows_ = RowCount();
        TDataCursor& c = Open();
        for (int i = 0; i < rows_; ++i) {
            const std::string code = Code(i);
            Entry row{"n" + std::to_string(i % 7), i, i % 3 == 0 ? NoteFor(code, 700) : ""};
            Append(c, code, row);
            model_[code] = row;
        }
        Close(c);
    }

    virtual int RowCount() const { return InCI() ? 60 : 300; }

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

    // What a fresh shared cursor reads, notes included; with numbers, also
    // the record number of each code.
    Model ReadModel(std::map<std::string, int32_t>* numbers = nullptr, const std::string& table = "stock") {
        TDataCursor& c = Open(table);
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
            if (numbers != nullptr) (*numbers)[row.code] = c.PhysicalRecordNo();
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
        numbers_.clear();
        const uint16_t code = CodeOf([&] { read = ReadModel(&numbers_); });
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
    // The record number of each code of model_, as last read.
    std::map<std::string, int32_t> numbers_;
    bool extra_index_ = false;
    int tables_checked_ = 0;
};

// One kind of writing operation: Run makes its change (arming the fault
// where its writes begin) and updates the model as the change would; what
// was flushed before is the model as it was.
struct Operation {
    using Run = std::function<void(Model&, bool& extra_index, const std::function<void()>& arm)>;
    Operation(const char* op_name, Run op_run, bool op_kept = false, Reach op_reach = Reach::kWholeChange)
        : name(op_name), run(std::move(op_run)), kept(op_kept), reach(op_reach) {}

    const char* name;
    // Runs the operation; arm() arms the fault where the writes under test begin.
    Run run;
    // An exclusive cursor's own flush: what failed stays cached and is
    // written by the close that follows, so the change is all there after it.
    bool kept = false;
    // What a failing disk may leave of the change.
    Reach reach = Reach::kWholeChange;
    // After each failing disk, a process of its own also reads what stands
    // (a commit's several records; a fork each, so not for every operation).
    bool fresh_process = false;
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
    // After a failure the undo could not take back: while the operation's
    // table is still open here (shared), a further append is refused with
    // the error that says why; then every cursor closes, an opening while
    // the disk still fails leaves the files to the next opening, which repairs,
    // and the table is sound with what the failure may leave of the change
    // (the model becomes what it holds).
    void ExpectRefusedThenRepaired(const Model& before, const Model& after, Reach reach, bool expect_refusal);
    // Appends a row through a shared cursor left open: the error code and
    // text.
    std::pair<uint16_t, std::string> ProbeAppend(const std::string& code);

    // What the error text said of the change that failed on a failing disk
    // (the table now repaired: model_ holds what stands), checked against
    // what stands; counted in said_.
    void ExpectSaidStands(const std::string& text, const Model& before,
                          const std::map<std::string, int32_t>& before_numbers, const Model& after);
    // A process of its own, started now, reads what this one does.
    void ExpectFreshProcessReads(const Model& model);
    // Commits the transaction; when that fails, rolls back as a caller
    // would, keeping what the rollback reported in rollback_.
    void CommitThenRollBack(const std::function<void()>& arm);

    std::vector<Operation> Operations();
    std::optional<std::pair<uint16_t, std::string>> rollback_;
    std::map<Said::What, int> said_;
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
                       // The model is what the change makes (a failure
                       // leaves the caller's copy of it behind).
                       m[code] = row;
                       arm();
                       c.AppendRecord(image.data(), true);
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
                       m.erase(old_code);
                       m[code] = row;
                       arm();
                       c.ModifyRecord(image.data(), true, true);
                   }});
    ops.push_back({"shared delete", [this](Model& m, bool&, const std::function<void()>& arm) {
                       TDataCursor& c = Open();
                       // A record with a note, so its chain is freed.
                       auto it = m.begin();
                       while (it != m.end() && it->second.note.empty()) ++it;
                       if (it == m.end()) it = m.begin();
                       const std::string code = it->first;
                       std::vector<uint8_t> image = Find(c, code);
                       m.erase(code);
                       arm();
                       c.DeleteRecord(image.data(), true);
                   }});
    // The exclusive cursor's changes, one of them a note larger than the
    // BLOB block cache (its blocks are written to make room as it grows).
    auto exclusive_changes = [this](TDataCursor& c, Model& after) {
        for (int k = 0; k < 3; ++k) {
            const std::string code = NewCode();
            const Entry row{"ex", k, NoteFor(code, k == 0 ? 48000 : 2000)};
            after[code] = row;
            Append(c, code, row);
        }
        const std::string first = after.begin()->first;
        after.erase(first);
        Delete(c, first);
    };
    ops.push_back({"exclusive close", [this, exclusive_changes](Model& m, bool&, const std::function<void()>& arm) {
                       TDataCursor& c = Open("stock", true);
                       arm();
                       exclusive_changes(c, m);
                       Close(c);
                   },
                   false, Reach::kEachRecord});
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
                       m = after;
                       CommitThenRollBack(arm);
                   },
                   false, Reach::kEachRecordNotesInPlace});
    ops.back().fresh_process = true;
    // A commit that changes records in place: a quantity and a note of one
    // in the middle, with a record appended, or the quantities of the first
    // and the last. A failing disk may leave some of them new and no other;
    // a note saved again in place may be gone from a record left as it was.
    auto commit_changes = [this](bool append) {
        return [this, append](Model& m, bool&, const std::function<void()>& arm) {
            TDataCursor& c = Open();
            Model after = m;
            directory_->StartTransaction();
            try {
                // Two records far apart are written one by one, not in one
                // span (the test fills the table for that).
                const std::string other =
                    append ? std::next(m.begin(), static_cast<std::ptrdiff_t>(m.size() / 2))->first : m.rbegin()->first;
                for (const std::string& code : {other, m.begin()->first}) {
                    Entry row = after[code];
                    row.qty = -(++serial_);
                    if (append) {
                        row.note = NoteFor(NewCode(), 2000);
                        Modify(c, code, code, row);
                    } else {
                        std::vector<uint8_t> image = Find(c, code);
                        c.LockRecord(0);
                        Put(c, image, {code, row.name, row.qty});
                        c.ModifyRecord(image.data(), true, true);
                    }
                    after[code] = row;
                    if (append) break;
                }
                if (append) {
                    const std::string code = NewCode();
                    const Entry row{"tx", 1, NoteFor(code, 300)};
                    Append(c, code, row);
                    after[code] = row;
                }
            } catch (...) {
                directory_->Rollback();
                throw;
            }
            m = after;
            CommitThenRollBack(arm);
        };
    };
    ops.push_back({"commit of a modify and an append", commit_changes(true), false, Reach::kEachRecordNotesInPlace});
    ops.back().fresh_process = true;
    ops.push_back({"commit of two modifies", commit_changes(false), false, Reach::kEachRecordNotesInPlace});
    ops.back().fresh_process = true;
    return ops;
}

void WriteFailureMatrix::CommitThenRollBack(const std::function<void()>& arm) {
    arm();
    try {
        directory_->Commit(true, true);
    } catch (...) {
        rollback_ = ErrorOf([&] { directory_->Rollback(); });
        throw;
    }
}

void WriteFailureMatrix::ExpectSaidStands(const std::string& text, const Model& before,
                                          const std::map<std::string, int32_t>& before_numbers, const Model& after) {
    const Said said = StandingSaid(text);
    ++said_[said.what];
    if (before == after) return;
    const std::string shown = "error text \"" + text + "\"\n" + Differences(before, after, model_);
    switch (said.what) {
        case Said::kAll: EXPECT_EQ(model_, after) << "said saved, " << shown; break;
        case Said::kNothing: EXPECT_EQ(model_, before) << "said nothing stands, " << shown; break;
        case Said::kMaybe: break;
        case Said::kNamed: {
            EXPECT_NE(model_, before) << "said part stands, " << shown;
            EXPECT_NE(model_, after) << "said part stands, " << shown;
            const std::set<int32_t> changed = ChangedRecords(before, before_numbers, model_, numbers_);
            if (said.all_named) {
                EXPECT_EQ(said.records, changed) << "the records named, " << shown;
            } else {
                EXPECT_TRUE(std::includes(changed.begin(), changed.end(), said.records.begin(), said.records.end()))
                    << "the records named, " << shown;
            }
            break;
        }
    }
}

void WriteFailureMatrix::ExpectFreshProcessReads(const Model& model) {
    const std::string folder = Folder();
    ChildProcess child([&](Channel&) -> int {
        FreshEngine();
        cursors_.clear();
        directory_ = GetCurrentSession()->OpenDataDirectory("Books", folder);
        Model read;
        if (CodeOf([&] { read = ReadModel(); }) != 0) return 2;
        return read == model ? 0 : 1;
    });
    EXPECT_EQ(child.Wait(), 0) << "1: a fresh process reads other records, 2: it cannot read the table";
}

std::pair<uint16_t, std::string> WriteFailureMatrix::ProbeAppend(const std::string& code) {
    // Through a cursor the operation left open: a new one would read the
    // index that the failure left disagreeing with the records.
    for (auto& c : cursors_) {
        if (c->IsOpen()) return ErrorOf([&] { Append(*c, code, Entry{"probe", 1, ""}); });
    }
    ADD_FAILURE() << "no cursor open";
    return {};
}

void WriteFailureMatrix::ExpectRefusedThenRepaired(const Model& before, const Model& after, Reach reach,
                                                   bool expect_refusal) {
    // An exclusive cursor keeps what it failed to write for its next flush
    // (its close), rather than taking it back: only a shared table is left
    // refusing writes while open.
    bool open = false;
    for (auto& c : cursors_) {
        if (c->IsOpen() && c->Exclusive()) expect_refusal = false;
        open = open || c->IsOpen();
    }
    const std::string probe = "P" + std::to_string(++serial_);
    if (expect_refusal && open) {
        const auto [code, text] = ProbeAppend(probe);
        EXPECT_EQ(code, KELPAR_WRITEERR) << "a further write in this process";
        EXPECT_NE(text.find("open it again"), std::string::npos) << text;
    }
    while (!cursors_.empty()) {
        CodeOf([&] { Close(*cursors_.back()); });
    }
    {
        // An opening while the disk still fails cannot repair: it leaves
        // the files to the next one.
        os::fault::TScopedFault still_failing({Call::Write, 1, ENOSPC, false, true});
        CodeOf([&] { Close(Open()); });
        while (!cursors_.empty()) {
            CodeOf([&] { Close(*cursors_.back()); });
        }
    }
    // The first opening on a healthy disk repairs.
    EXPECT_EQ(CodeOf([&] { Close(Open()); }), 0) << "the table no longer opens";
    while (!cursors_.empty()) {
        CodeOf([&] { Close(*cursors_.back()); });
    }
    ++tables_checked_;
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
    Model read;
    numbers_.clear();
    EXPECT_EQ(CodeOf([&] { read = ReadModel(&numbers_); }), 0) << "the table no longer reads";
    EXPECT_TRUE(ReachableByCut(before, after, read, reach)) << Differences(before, after, read);
    EXPECT_FALSE(read.contains(probe)) << "the refused append was written";
    model_ = read;
}

void WriteFailureMatrix::RunMatrix(const Operation& op) {
    int points = 0;
    int failures = 0;
    int absorbed = 0;
    numbers_.clear();
    ASSERT_EQ(ReadModel(&numbers_), model_);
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
            rollback_.reset();
            const auto [code, text] = ErrorOf([&] {
                op.run(after, extra_after, [&] {
                    os::fault::Arm(plan);
                    armed = true;
                });
            });
            const bool fired = armed && os::fault::Fired();
            os::fault::Disarm();
            const bool failing_disk = kind.plan.Sticky && fired && code != 0 && !op.kept;
            if (rollback_) {
                // A rollback after a failed commit takes nothing back: it
                // succeeds where nothing of the commit stands, and otherwise
                // says that what stands is not undone.
                if (StandingSaid(text).what == Said::kNothing) {
                    EXPECT_EQ(rollback_->first, 0) << "the rollback after \"" << text << "\": " << rollback_->second;
                } else {
                    EXPECT_EQ(rollback_->first, KELPAR_WRITEERR) << "the rollback after \"" << text << "\"";
                    EXPECT_EQ(rollback_->second, std::string(kRollbackAfterSavedCommit) + text);
                }
            }
            if (failing_disk) {
                // The index and BLOB files may disagree with the data file
                // until the repair: no reads are promised before it.
                ++points;
                ++failures;
                SCOPED_TRACE("after the failure");
                const Model before = model_;
                const std::map<std::string, int32_t> before_numbers = numbers_;
                ExpectRefusedThenRepaired(model_, after, op.reach, true);
                // The error says what of the change stands as every process
                // then reads it: a caller that retries or undoes on the
                // error acts on what is so.
                ExpectSaidStands(text, before, before_numbers, after);
                if (op.fresh_process) ExpectFreshProcessReads(model_);
                if (::testing::Test::HasFailure()) return;
                // The index added or deleted may be there or not.
                bool extra = extra_index_;
                EXPECT_EQ(CodeOf([&] { extra = HasExtraIndex(); }), 0);
                EXPECT_TRUE(extra == extra_index_ || extra == extra_after);
                extra_index_ = extra;
            }
            // A shared cursor that saw its edit fail goes on reading what
            // the files hold (it stood on a record that may be gone).
            if (code != 0 && !failing_disk) {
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
            if (!fired && !failing_disk) {
                ASSERT_EQ(code, 0) << "failed with no fault met";
                model_ = after;
                extra_index_ = extra_after;
                ExpectTable(model_, "after the run with no fault");
                break;
            }
            if (!failing_disk) ++points;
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
            if (!failing_disk) ++failures;
            if (op.kept) {
                // Written again by the close on a healthy disk.
                model_ = after;
                extra_index_ = extra_after;
                ExpectTable(model_, "after the failure and the close");
                if (::testing::Test::HasFailure()) return;
                continue;
            }
            if (!failing_disk) ExpectTable(model_, "after the failure");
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
    std::printf("[ matrix ] %s: %d failure points, %d failures reported (of them saved: %d whole, %d in part, "
                "%d perhaps in part), %d written again, %d tables checked\n",
                op.name, points, failures, said_[Said::kAll], said_[Said::kNamed], said_[Said::kMaybe], absorbed,
                tables_checked_);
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
TEST_F(WriteFailureMatrix, CommitModifyAndAppend) { RunMatrix(Operations()[9]); }
TEST_F(WriteFailureMatrix, CommitTwoModifies) {
    // Records enough that the first and the last are further apart than one
    // write spans across records left unchanged.
    TDataCursor& c = Open("stock", true);
    for (int i = 0; i < 500; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "F%05d", i);
        const Entry row{"f", i, ""};
        Append(c, code, row);
        model_[code] = row;
    }
    Close(c);
    RunMatrix(Operations()[10]);
}

// Past the undo's cap a failed commit cannot be taken back: the files are
// left to the repair, with the data file's tail that calls for it. The
// process must not write again before that repair, or its next flush cuts
// the tail off over index and BLOB files that disagree with the records,
// for good. A cap of a few hundred bytes stands for the hundreds of
// megabytes; the commit fails once (a transient fault) at each of its
// writes in turn, and one more append follows in the same process.
TEST_F(WriteFailureMatrix, CommitPastTheUndoCap) {
    struct TCap {
        TCap() { TWriteUndo::SetMaxKeptBytes(512); }
        ~TCap() { TWriteUndo::SetMaxKeptBytes(TWriteUndo::kMaxKeptBytes); }
    } cap;
    const Operation commit = Operations()[8];
    int refused = 0, whole = 0;
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE("EIO at write " + std::to_string(n));
        ASSERT_LT(n, 400) << "the commit never ran through";
        Model after = model_;
        bool extra = extra_index_;
        bool armed = false;
        const uint16_t code = CodeOf([&] {
            commit.run(after, extra, [&] {
                os::fault::Arm({Call::Write, n, EIO, false, false});
                armed = true;
            });
        });
        const bool fired = armed && os::fault::Fired();
        os::fault::Disarm();
        if (!fired || code == 0) {
            ASSERT_EQ(code, 0) << "failed with no fault met";
            while (!cursors_.empty()) Close(*cursors_.back());
            model_ = after;
            ExpectTable(model_, "after the commit");
            if (!fired) break;
            continue;
        }
        // One more change in the same process, the commit's cursor still open.
        const std::string probe = "P" + std::to_string(++serial_);
        const auto [probe_code, text] = ProbeAppend(probe);
        if (probe_code == 0) {
            // Taken back whole (before the cap was passed): the append went
            // to files that agree.
            ++whole;
            while (!cursors_.empty()) Close(*cursors_.back());
            model_[probe] = Entry{"probe", 1, ""};
            ExpectTable(model_, "after the failure and an append");
        } else {
            ++refused;
            EXPECT_EQ(probe_code, KELPAR_WRITEERR);
            EXPECT_NE(text.find("open it again"), std::string::npos) << text;
            ExpectRefusedThenRepaired(model_, after, Reach::kEachRecordNotesInPlace, false);
        }
        if (::testing::Test::HasFailure()) return;
    }
    std::printf("[ matrix ] commit past the cap: %d failures left to the repair, %d taken back whole\n", refused,
                whole);
    EXPECT_GT(refused, 0) << "the cap was never passed";
}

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

// A commit over two tables on a failing disk, from each of its writes on:
// the error tells of the whole transaction. Where one table's change stands
// and the other's does not, it says which (the table committed before the
// failing one stands whole, the one rolled back after it keeps nothing), and
// a Commit and then a rollback after it say they committed and took nothing
// back; all saved reads "saved", nothing saved has no text. A third table
// the transaction only read, which another process changed meanwhile, is
// committed first and named by none of the texts.
class CommitOverTablesTest : public EditingFixture,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(CommitOverTablesTest, AFailureSaysWhichTablesStand) {
    const bool other_changed_logt = GetParam();
    for (const char* name : {"one", "two", "logt"}) {
        MakeStock(name);
        TDataCursor& c = Open(name);
        for (int i = 0; i < 3; ++i) c.AppendRecord(Image(c, {"K" + std::to_string(i), "n", i}).data(), false);
    }
    cursors_.clear();
    const TTableFiles one = SaveTableFiles(Folder() + "one"), two = SaveTableFiles(Folder() + "two"),
                      logt = SaveTableFiles(Folder() + "logt");
    const std::string folder = dir_.path(), said_path = Folder() + "said";
    int first_stood = 0;
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE("the disk fails from write " + std::to_string(n));
        ASSERT_LT(n, 200);
        RestoreTableFiles(Folder() + "one", one);
        RestoreTableFiles(Folder() + "two", two);
        RestoreTableFiles(Folder() + "logt", logt);
        // The tables open in this order; the commit goes through them from the last.
        ChildProcess child([&](Channel&) {
          try {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            std::vector<std::unique_ptr<TDataCursor>> cursors;
            for (const char* name : {"one", "two", "logt"}) {
                cursors.push_back(std::make_unique<TDataCursor>(*directory));
                cursors.back()->SetTableName(name);
                cursors.back()->OpenCursor();
            }
            if (other_changed_logt) {
                // Another process appends to logt; this one then reads it
                // in the transaction.
                const int appended = RunInChild([&] {
                    FreshEngine();
                    TDataDirectory* other = GetCurrentSession()->OpenDataDirectory("Books", folder);
                    TDataCursor c(*other);
                    c.SetTableName("logt");
                    c.OpenCursor();
                    c.AppendRecord(Image(c, {"K9", "n", 9}).data(), false);
                    c.CloseCursor(false);
                    return 0;
                });
                if (appended != 0) return 5;
                directory->StartTransaction();
                std::vector<uint8_t> image(cursors.back()->RecordSize());
                if (!GoTo(*cursors.back(), "K9") || cursors.back()->GetCurRecord(image.data(), false) != 0) return 6;
            } else {
                directory->StartTransaction();
            }
            for (size_t t = 0; t < 2; ++t) {
                TDataCursor* c = cursors[t].get();
                std::vector<uint8_t> image(c->RecordSize());
                if (!GoTo(*c, "K1") || c->GetCurRecord(image.data(), false) != 0 ||
                    c->GetCurRecord(image.data(), true) != 0) {
                    return 3;
                }
                Put(*c, image, {"K1", "n", 101});
                c->ModifyRecord(image.data(), true, false);
            }
            TFaultPlan plan{Call::Write, n, EIO, false, true};
            os::fault::Arm(plan);
            std::string said;
            try {
                directory->Commit(true, false);
                return 0;
            } catch (const EKELPAREngineError& e) {
                said = e.ErrorText + "\n";
            }
            os::fault::Disarm();
            // A Commit in between commits nothing and changes nothing of
            // what the rollback says.
            try {
                directory->Commit(true, false);
                said += "committed\n";
            } catch (const EKELPAREngineError& e) {
                said += e.ErrorText + "\n";
            }
            try {
                directory->Rollback();
                said += "rolled back";
            } catch (const EKELPAREngineError& e) {
                said += e.ErrorText;
            }
            WriteFile(said_path, said);
            return 1;
          } catch (const EKELPAREngineError& e) {
            std::fprintf(stderr, "engine error %u: %s\n", e.ErrorCode, e.what());
            return 4;
          }
        });
        const int ended = child.Wait();
        ASSERT_TRUE(ended == 0 || ended == 1) << ended;
        const bool one_new = ReadAll("one").at(2).qty == 101, two_new = ReadAll("two").at(2).qty == 101;
        if (ended == 0) {
            EXPECT_TRUE(one_new && two_new);
            break;
        }
        const std::string said = ReadFile(said_path);
        const std::string commit_said = said.substr(0, said.find('\n'));
        const std::string commit_again_said = said.substr(said.find('\n') + 1, said.rfind('\n') - said.find('\n') - 1);
        const std::string rollback_said = said.substr(said.rfind('\n') + 1);
        EXPECT_FALSE(one_new && !two_new) << "the table committed last stands alone";
        if (two_new && !one_new) {
            // Either table may have failed: "two" after its change stood, or
            // "one" after "two" was committed.
            ++first_stood;
            const std::string two_failed =
                std::string(kPartSavedPrefix) + "this table's change stands whole; nothing of the tables after it "
                                                "stands (one)";
            const std::string one_failed =
                std::string(kPartSavedPrefix) + "nothing of this table's change stands; the tables committed before "
                                                "it stand whole (two)";
            EXPECT_TRUE(commit_said == two_failed || commit_said == one_failed) << commit_said;
            EXPECT_EQ(commit_again_said, kCommitAfterSavedCommit + commit_said);
            EXPECT_EQ(rollback_said, kRollbackAfterSavedCommit + commit_said);
        } else if (two_new && one_new) {
            EXPECT_TRUE(commit_said.starts_with(kSavedButCleanUpFailed)) << commit_said;
        } else {
            EXPECT_EQ(commit_said, "");
            EXPECT_EQ(commit_again_said, "committed");
            EXPECT_EQ(rollback_said, "rolled back");
        }
    }
    EXPECT_GT(first_stood, 0) << "no failing point fell between the two tables' commits";
    EXPECT_EQ(ReadAll("logt").size(), other_changed_logt ? 4u : 3u);
}

INSTANTIATE_TEST_SUITE_P(ThirdTable, CommitOverTablesTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "ChangedByAnotherProcess" : "Untouched";
});

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// What stands of a failed change, as its error says and as a fresh process
// then reads it. Each change runs in a process of its own on a disk that
// fails every write from the N-th on, whole or after moving half of the
// N-th, for each N until the change runs through. The changes: a record
// whose slot crosses a file page boundary deleted and a new one appended
// into that slot (written deleted first and made live by its flag byte
// last), by a transaction's commit, an exclusive cursor's close or its
// forced flush and the close after it, and in a commit over two tables; a
// note saved again in place by a commit; two records far apart changed in
// a commit over two tables; a commit over two tables whose second or first
// one refuses writes after an earlier failure. After each a fresh
// process opens (repairs) the tables and must read what the error said:
// the tables as before where it says nothing stands, exactly the records
// it names changed where it names some, the whole change where it says
// saved; the tables it names as committed whole, those it names as rolled
// back as before. Wherever some of the transaction stands the text begins
// "Part of the change", and a rollback after a failed commit succeeds
// only where nothing stands. CI takes the slot at the first page boundary;
// outside CI the one at the second as well.
enum class StandsWay {
    kCommit,
    kExclusiveClose,
    kExclusiveFlush,
    kTwoTables,
    kNoteInPlace,
    kTwoRecordsOverTwoTables,
    kSecondRefuses,
    kFirstRefuses
};

struct StandsCase {
    const char* name;
    StandsWay way;
};
void PrintTo(const StandsCase& c, std::ostream* out) { *out << c.name; }

const StandsCase kStandsCases[] = {
    {"DeleteAndAppendByACommit", StandsWay::kCommit},
    {"DeleteAndAppendByAnExclusiveClose", StandsWay::kExclusiveClose},
    {"DeleteAndAppendByAnExclusiveForcedFlush", StandsWay::kExclusiveFlush},
    {"DeleteAndAppendInACommitOverTwoTables", StandsWay::kTwoTables},
    {"NoteSavedAgainInPlaceByACommit", StandsWay::kNoteInPlace},
    {"TwoRecordsInACommitOverTwoTables", StandsWay::kTwoRecordsOverTwoTables},
    {"CommitOverTwoTablesWhoseSecondRefuses", StandsWay::kSecondRefuses},
    {"CommitOverTwoTablesWhoseFirstRefuses", StandsWay::kFirstRefuses},
};

bool DeletesAndAppends(StandsWay way) {
    return way == StandsWay::kCommit || way == StandsWay::kExclusiveClose || way == StandsWay::kExclusiveFlush ||
           way == StandsWay::kTwoTables;
}
bool ChangesOther(StandsWay way) {
    return way == StandsWay::kTwoTables || way == StandsWay::kTwoRecordsOverTwoTables ||
           way == StandsWay::kSecondRefuses;
}

// The other table of the two-table commits, and its record that they change.
constexpr const char* kOther = "u";
constexpr const char* kOtherChanged = "U1";
constexpr const char* kAppended = "NEWREC";

using Tables = std::map<std::string, Model>;
using TableNumbers = std::map<std::string, std::map<std::string, int32_t>>;

// What a failed change's process saw: whether the fault was met, the
// error of the change (for a forced flush, of the close after it) and of
// the rollback after a failed commit.
struct ChangeOutcome {
    bool fired = false;
    uint16_t code = 0;
    std::string text;
    bool rolled_back = false;
    uint16_t rollback_code = 0;
    std::string rollback_text;
};

std::string Encode(const ChangeOutcome& o) {
    return std::to_string(o.fired) + "\n" + std::to_string(o.code) + "\n" + o.text + "\n" +
           std::to_string(o.rolled_back) + "\n" + std::to_string(o.rollback_code) + "\n" + o.rollback_text + "\n";
}

ChangeOutcome DecodeOutcome(const std::string& bytes) {
    std::istringstream in(bytes);
    std::string line;
    ChangeOutcome o;
    std::getline(in, line);
    o.fired = line == "1";
    std::getline(in, line);
    o.code = static_cast<uint16_t>(std::stoi(line));
    std::getline(in, o.text);
    std::getline(in, line);
    o.rolled_back = line == "1";
    std::getline(in, line);
    o.rollback_code = static_cast<uint16_t>(std::stoi(line));
    std::getline(in, o.rollback_text);
    return o;
}

// Tables read, one record a line: table, code, number, name, quantity, note.
std::string Encode(const Tables& tables, const TableNumbers& numbers) {
    std::string out;
    for (const auto& [table, model] : tables) {
        for (const auto& [code, row] : model) {
            out += table + "\t" + code + "\t" + std::to_string(numbers.at(table).at(code)) + "\t" + row.name + "\t" +
                   std::to_string(row.qty) + "\t" + row.note + "\n";
        }
    }
    return out;
}

void DecodeTables(const std::string& bytes, Tables& tables, TableNumbers& numbers) {
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> parts;
        std::istringstream fields(line);
        for (std::string part; std::getline(fields, part, '\t');) parts.push_back(part);
        parts.resize(6);
        tables[parts[0]][parts[1]] = Entry{parts[3], std::stoi(parts[4]), parts[5]};
        numbers[parts[0]][parts[1]] = std::stoi(parts[2]);
    }
}

// What a failed commit's text says of each table: those it names committed
// before the failing one (whole) and rolled back after it (nothing), and
// the failing table's own account (kNothing also where it says nothing of
// it stands, or fails for a reason of its own).
struct TablesSaid {
    Said own;
    std::set<std::string> committed;
    std::set<std::string> rolled_back;
};

TablesSaid TablesSaidBy(std::string text) {
    TablesSaid said;
    auto take = [&text](const std::string& marker, std::set<std::string>& names) {
        const size_t at = text.find(marker);
        if (at == std::string::npos) return;
        const size_t end = text.find(')', at + marker.size());
        if (end == std::string::npos) {
            ADD_FAILURE() << "a list of tables cut short: " << text;
            return;
        }
        std::istringstream list(text.substr(at + marker.size(), end - at - marker.size()));
        for (std::string name; std::getline(list, name, ',');) names.insert(name.substr(name.find_first_not_of(' ')));
        text.erase(at, end + 1 - at);
    };
    take("; nothing of the tables after it stands (", said.rolled_back);
    take("; the tables committed before it stand whole (", said.committed);
    const std::string prefix = kPartSavedPrefix;
    if (text.starts_with(prefix + "nothing of this table's change stands")) return said;
    if (text == prefix + "this table's change stands whole") {
        said.own.what = Said::kAll;
        return said;
    }
    said.own = StandingSaid(text);
    return said;
}

class FailedChangeStandsTest : public WriteFailureTest, public ::testing::WithParamInterface<StandsCase> {
protected:
    void SetUp() override {
        WriteFailureTest::SetUp();
        MakeStock(kOther, true);
        {
            TDataCursor& c = Open(kOther);
            for (int i = 0; i < 3; ++i) Append(c, "U" + std::to_string(i), Entry{"u", i, ""});
            // The slots that cross the first and the second file page boundary.
            const TDataFile& data = Open().Table()->DataFile();
            const int64_t size = data.GetRecordSize();
            for (int64_t n = 1; n <= rows_ && slots_.size() < (InCI() ? 1u : 2u); ++n) {
                const int64_t at = data.DataStart() + (n - 1) * size;
                if (os::CrossesWritePage(at, size)) slots_.push_back(Code(int(n - 1)));
            }
        }
        while (!cursors_.empty()) Close(*cursors_.back());
        ASSERT_FALSE(slots_.empty()) << "no slot crosses a page boundary";
        // Each with a note, so that its delete frees a chain after the data
        // header: failures in that clean-up too.
        for (const std::string& code : slots_) {
            if (!model_[code].note.empty()) continue;
            model_[code].note = NoteFor(code, 700);
            TDataCursor& c = Open();
            Modify(c, code, code, model_[code]);
            Close(c);
        }
        // A record with a note of its own for the note saved again in place.
        note_code_ = std::find_if(model_.begin(), model_.end(), [this](const auto& entry) {
                         return !entry.second.note.empty() &&
                                std::find(slots_.begin(), slots_.end(), entry.first) == slots_.end();
                     })->first;
        for (const std::string table : {"stock", kOther}) before_[table] = ReadModel(&before_numbers_[table], table);
        ASSERT_EQ(before_["stock"], model_);
        base_ = SaveTableFiles(Folder() + "stock");
        other_base_ = SaveTableFiles(Folder() + kOther);
    }

    // Rows enough for the slots at the first page boundary (CI) and the
    // second; each process reads them all.
    int RowCount() const override { return InCI() ? 12 : 120; }

    static void ModifyQty(TDataCursor& c, const std::string& code, int32_t qty) {
        std::vector<uint8_t> image = Find(c, code);
        c.LockRecord(0);
        Put(c, image, {code, Row(c, image.data()).name, qty});
        c.ModifyRecord(image.data(), true, true);
    }

    // The change, in this process (a child): its outcome, or an exit code
    // above 0 when it could not be brought to where its writes begin.
    int RunChange(StandsWay way, const std::string& slot, const TFaultPlan& plan, ChangeOutcome& o);
    // The tables as the change makes them.
    Tables After(StandsWay way, const std::string& slot) const;
    // Runs the change on the failing disk from each write on; checks every
    // outcome against what a fresh process reads.
    void RunEveryFailingWrite(StandsWay way, const std::string& slot);
    void ExpectSaid(const ChangeOutcome& o, const Tables& after, const Tables& read, const TableNumbers& numbers);

    std::vector<std::string> slots_;
    std::string note_code_;
    Tables before_;
    TableNumbers before_numbers_;
    TTableFiles base_, other_base_;
    std::map<Said::What, int> told_;
    int points_ = 0;
};

Tables FailedChangeStandsTest::After(StandsWay way, const std::string& slot) const {
    Tables after = before_;
    Model& t = after["stock"];
    if (DeletesAndAppends(way)) {
        t.erase(slot);
        t[kAppended] = Entry{"new", 77, NoteFor(kAppended, 400)};
    } else if (way == StandsWay::kNoteInPlace) {
        // As long as the note it replaces, so that it goes to the same blocks.
        t[note_code_].note = NoteFor("again", t[note_code_].note.size());
    } else if (way == StandsWay::kTwoRecordsOverTwoTables) {
        t.begin()->second.qty = -7;
        t.rbegin()->second.qty = -8;
    } else if (way == StandsWay::kFirstRefuses) {
        t.begin()->second.qty = -7;
    }
    if (ChangesOther(way)) after[kOther][kOtherChanged].qty = -5;
    return after;
}

int FailedChangeStandsTest::RunChange(StandsWay way, const std::string& slot, const TFaultPlan& plan,
                                      ChangeOutcome& o) {
    const bool exclusive = way == StandsWay::kExclusiveClose || way == StandsWay::kExclusiveFlush;
    const Tables after = After(way, slot);
    // The tables open in this order; a commit goes through them from the last.
    TDataCursor& t = Open("stock", exclusive);
    TDataCursor* u = exclusive || way == StandsWay::kCommit || way == StandsWay::kNoteInPlace ? nullptr : &Open(kOther);
    if (way == StandsWay::kSecondRefuses || way == StandsWay::kFirstRefuses) {
        // A change that fails on a failing disk before it: the table
        // refuses writes until it is opened again.
        TDataCursor& refusing = way == StandsWay::kSecondRefuses ? t : *u;
        const std::string code = way == StandsWay::kSecondRefuses ? note_code_ : kOtherChanged;
        {
            os::fault::TScopedFault fault({Call::Write, 1, EIO, false, true});
            if (CodeOf([&] { ModifyQty(refusing, code, -9); }) != KELPAR_WRITEERR) return 2;
        }
        if (CodeOf([&] { Append(refusing, "PROBE", Entry{"p", 1, ""}); }) != KELPAR_WRITEERR) return 3;
    }
    auto change = [&] {
        const Model& t_after = after.at("stock");
        if (DeletesAndAppends(way)) {
            Delete(t, slot);
            Append(t, kAppended, t_after.at(kAppended));
        } else if (way == StandsWay::kNoteInPlace) {
            Modify(t, note_code_, note_code_, t_after.at(note_code_));
        } else {
            // Two records changed, the first and the last (or only the first).
            for (const auto& [code, row] : t_after) {
                if (row.qty != before_.at("stock").at(code).qty) ModifyQty(t, code, row.qty);
            }
        }
        if (ChangesOther(way)) ModifyQty(*u, kOtherChanged, after.at(kOther).at(kOtherChanged).qty);
    };
    std::pair<uint16_t, std::string> failed;
    if (exclusive) {
        if (CodeOf(change) != 0) return 4;
        os::fault::Arm(plan);
        // What a forced flush fails to write it keeps for the close, whose
        // error then tells what stands.
        if (way == StandsWay::kExclusiveFlush) (void)CodeOf([&] { t.FlushBuffers(true, false, true, true, true); });
        failed = ErrorOf([&] { Close(t); });
        o.fired = os::fault::Fired();
    } else {
        directory_->StartTransaction();
        if (CodeOf(change) != 0) return 5;
        os::fault::Arm(plan);
        failed = ErrorOf([&] { directory_->Commit(true, false); });
        o.fired = os::fault::Fired();
        if (failed.first != 0) {
            // The disk still failing.
            os::fault::Arm({Call::Write, 1, EIO, false, true});
            const auto rollback = ErrorOf([&] { directory_->Rollback(); });
            o.rolled_back = true;
            o.rollback_code = rollback.first;
            o.rollback_text = rollback.second;
        }
    }
    os::fault::Disarm();
    std::tie(o.code, o.text) = failed;
    return 0;
}

void FailedChangeStandsTest::ExpectSaid(const ChangeOutcome& o, const Tables& after, const Tables& read,
                                        const TableNumbers& numbers) {
    const std::string shown = "error " + std::to_string(o.code) + " \"" + o.text + "\"";
    if (o.code == 0) {
        EXPECT_EQ(read, after) << "no error, yet the change is not all there";
        return;
    }
    EXPECT_EQ(o.code, KELPAR_WRITEERR) << shown;
    const TablesSaid said = TablesSaidBy(o.text);
    ++told_[said.own.what];
    // Some of the change stands: the text begins as the README promises.
    const bool some = said.own.what != Said::kNothing || !said.committed.empty();
    const bool whole = said.own.what == Said::kAll && said.rolled_back.empty();
    if (some && !whole) {
        EXPECT_TRUE(o.text.starts_with(kPartSavedPrefix) || o.text.starts_with(kPartMayBeSaved)) << shown;
    }
    for (const auto& [table, model] : read) {
        SCOPED_TRACE("table " + table + ", " + shown);
        const Model& was = before_.at(table);
        const Model& is = after.at(table);
        const std::string differences = Differences(was, is, model);
        if (was == is) {
            EXPECT_EQ(model, was) << "a table the change leaves alone\n" << differences;
            continue;
        }
        if (said.committed.contains(table)) {
            EXPECT_EQ(model, is) << "said committed whole\n" << differences;
            continue;
        }
        if (said.rolled_back.contains(table)) {
            EXPECT_EQ(model, was) << "said rolled back\n" << differences;
            continue;
        }
        switch (said.own.what) {
            case Said::kAll: EXPECT_EQ(model, is) << "said saved\n" << differences; break;
            case Said::kNothing: EXPECT_EQ(model, was) << "said nothing stands\n" << differences; break;
            case Said::kMaybe: break;
            case Said::kNamed: {
                const std::set<int32_t> changed = ChangedRecords(was, before_numbers_.at(table), model, numbers.at(table));
                EXPECT_TRUE(said.own.all_named) << "a list cut short";
                EXPECT_EQ(changed, said.own.records) << "the records named\n" << differences;
                break;
            }
        }
    }
    if (o.rolled_back) {
        // A rollback takes back nothing of what stands, and says so.
        if (!some) {
            EXPECT_EQ(o.rollback_code, 0) << "the rollback after " << shown << ": " << o.rollback_text;
        } else {
            EXPECT_EQ(o.rollback_code, KELPAR_WRITEERR) << "the rollback after " << shown;
            // An error's text holds at most 255 characters.
            EXPECT_EQ(o.rollback_text, (kRollbackAfterSavedCommit + o.text).substr(0, 255));
        }
    }
}

void FailedChangeStandsTest::RunEveryFailingWrite(StandsWay way, const std::string& slot) {
    const Tables after = After(way, slot);
    const std::string folder = Folder(), outcome_path = Folder() + "outcome", read_path = Folder() + "read";
    const struct {
        const char* name;
        bool half;
    } kPlans[] = {{"every write fails", false}, {"half of the first failing write moves", true}};
    for (const auto& plan_kind : kPlans) {
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(plan_kind.name) + ", from write " + std::to_string(n) + ", slot of " + slot);
            ASSERT_LT(n, 200) << "the change never ran through";
            RestoreTableFiles(folder + "stock", base_);
            RestoreTableFiles(folder + kOther, other_base_);
            const TFaultPlan plan{Call::Write, n, EIO, plan_kind.half, true};
            ChildProcess changer([&](Channel&) {
                FreshEngine();
                cursors_.clear();
                directory_ = GetCurrentSession()->OpenDataDirectory("Books", folder);
                ChangeOutcome o;
                const int code = RunChange(way, slot, plan, o);
                if (code == 0) WriteFile(outcome_path, Encode(o));
                return code;
            });
            ASSERT_EQ(changer.Wait(), 0) << "2/3: the table did not refuse writes, 4/5: the change failed before";
            const ChangeOutcome o = DecodeOutcome(ReadFile(outcome_path));
            // A process of its own opens (repairs) the tables and reads them.
            ChildProcess reader([&](Channel&) {
                FreshEngine();
                cursors_.clear();
                directory_ = GetCurrentSession()->OpenDataDirectory("Books", folder);
                Tables tables;
                TableNumbers numbers;
                for (const std::string table : {"stock", kOther}) {
                    if (CodeOf([&] { tables[table] = ReadModel(&numbers[table], table); }) != 0) return 2;
                }
                WriteFile(read_path, Encode(tables, numbers));
                return 0;
            });
            ASSERT_EQ(reader.Wait(), 0) << "a fresh process cannot read the tables";
            Tables read;
            TableNumbers numbers;
            DecodeTables(ReadFile(read_path), read, numbers);
            for (const std::string table : {"stock", kOther}) {
                EXPECT_TRUE(TableFilesSound(folder, table)) << table;
                // A table read empty is compared as well.
                read[table];
                numbers[table];
            }
            ExpectSaid(o, after, read, numbers);
            if (::testing::Test::HasFailure()) return;
            ++points_;
            if (!o.fired) break;
        }
    }
}

TEST_P(FailedChangeStandsTest, SaysWhatAFreshProcessReads) {
    const StandsWay way = GetParam().way;
    for (const std::string& slot : DeletesAndAppends(way) ? slots_ : std::vector<std::string>{slots_.front()}) {
        RunEveryFailingWrite(way, slot);
        if (::testing::Test::HasFailure()) return;
    }
    std::printf("[ stands ] %s: %d outcomes (saved: %d whole, %d in part, %d perhaps in part; %d nothing)\n",
                GetParam().name, points_, told_[Said::kAll], told_[Said::kNamed], told_[Said::kMaybe],
                told_[Said::kNothing]);
}

INSTANTIATE_TEST_SUITE_P(Changes, FailedChangeStandsTest, ::testing::ValuesIn(kStandsCases),
                         [](const ::testing::TestParamInfo<StandsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelpar::testing
