// The ways a record reaches a slot that crosses a file page boundary, each
// writer killed at every one of its writes (torn at the first and the second
// boundary the write crosses) or failed at each write with EIO: a shared
// append with or without its own identifier, a shared change in place with a
// new identifier, a record deleted and appended again in one transaction, an
// append deleted again and its slot taken once more, appends after a rolled
// back transaction that took the slots, an exclusive cursor's close, an
// encrypted table, a table without a primary index, an append whose record
// the cache let go of meanwhile, an append after a repair, and an append
// changed in place after it was written. A fresh opener must find the three
// files sound, every record that was there before whole with its old or its
// new values, and every appended record whole or not at all.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "platform/fault_injection.h"
#include "platform/os_file.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/field_builders.h"
#include "support/file_bytes.h"
#include "slot_codes.h"

namespace kelpar::testing {
namespace {

constexpr const char* kTable = "slots";
constexpr const char* kPassword = "s3cret";

// Id, Code (8), Pad (20), Qty, Notes: the note and the quantity after the
// pad, so that a slot cut at a boundary splits the code from them.
constexpr int kCode = 2;
constexpr int kPad = 3;
constexpr int kQty = 4;
constexpr int kNotes = 5;

struct TTableKind {
    bool encrypted = false;
    bool no_primary = false;
    int records = 300;
};

TTableDefinition SlotDefinition(const TTableKind& kind) {
    TTableDefinition d;
    d.Description = "Slots";
    d.Fields.push_back(Field(1, "Id", kFieldTypeInteger, 0, 4, record_image::kAutoIncOffset, kSubTypeAutoInc));
    d.Fields.push_back(Field(2, "Code", kFieldTypeString, 8, 9, 9));
    d.Fields.push_back(Field(3, "Pad", kFieldTypeString, 20, 21, 19));
    d.Fields.push_back(Field(4, "Qty", kFieldTypeInteger, 0, 4, 41));
    d.Fields.push_back(Field(5, "Notes", kFieldTypeBlob, 0, 8, 46, kSubTypeMemo));
    d.Indexes.push_back(kind.no_primary ? TIndexDesc{} : OneFieldIndex(d.Fields[1], true));
    d.Indexes.push_back(OneFieldIndex(d.Fields[3], false, "ByQty"));
    d.AllowNoPrimaryIndex = kind.no_primary;
    d.Encrypted = kind.encrypted;
    if (kind.encrypted) d.Password = kPassword;
    return d;
}

// Records are made with identifiers 1..N and quantities 0..N-1 in slot order.
int32_t OldId(int i) { return i + 1; }
constexpr int32_t kNewQtyBase = 9000;
constexpr int32_t kChangedQtyBase = 20000;
constexpr int32_t kChangedIdBase = 100000;

// ---- In the child ----

os::fault::TFaultPlan g_plan;
TTableKind g_kind;

void ArmNow() { os::fault::Arm(g_plan); }

std::vector<uint8_t> RowImage(TDataCursor& c, const std::string& code, int32_t qty) {
    std::vector<uint8_t> image(c.RecordSize(), 0);
    c.ApplyDefaults(image.data());
    uint8_t text[16] = {};
    std::memcpy(text, code.data(), code.size());
    c.PutField(kCode, image.data(), text);
    const uint8_t pad[21] = "padding-padding-pad";
    c.PutField(kPad, image.data(), pad);
    uint8_t value[4];
    StoreLE<int32_t>(value, qty);
    c.PutField(kQty, image.data(), value);
    return image;
}

std::string CodeOf(TDataCursor& c, const uint8_t* image) {
    uint8_t text[16] = {};
    bool blank = false;
    c.GetField(kCode, image, text, blank);
    return reinterpret_cast<const char*>(text);
}

// The cursor on the record of the code, image its locked current image.
bool Find(TDataCursor& c, const std::string& code, std::vector<uint8_t>& image) {
    image.assign(c.RecordSize(), 0);
    if (g_kind.no_primary) {
        c.SetToBegin();
        bool found = false;
        while (c.GetNextRecord(image.data()) == 0) {
            if (CodeOf(c, image.data()) == code) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    } else {
        c.SelectIndex(0);
        std::vector<uint8_t> probe = RowImage(c, code, 0);
        TKeyBuffer key{};
        c.BuildKey(probe.data(), key.data(), probe.data());
        if (!c.SearchKey(key.data(), false, false)) return false;
    }
    return c.GetCurRecord(image.data(), false) == 0 && c.GetCurRecord(image.data(), true) == 0;
}

void Delete(TDataCursor& c, const std::string& code) {
    std::vector<uint8_t> image;
    if (!Find(c, code, image)) throw std::runtime_error("no " + code);
    c.DeleteRecord(image.data(), false);
}

// Appends a record of the code with its own note; id 0: the next identifier,
// otherwise that one kept (the cursor's SuppressAutoInc).
void Append(TDataCursor& c, const std::string& code, int32_t qty, int32_t id = 0, bool with_note = true) {
    std::vector<uint8_t> image = RowImage(c, code, qty);
    const std::string note = OwnNote(code);
    if (with_note && (c.OpenBlob(kNotes, image.data(), 2, false, true) != 0 ||
                      c.PutBlob(kNotes, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                                static_cast<int32_t>(note.size()), false) != 0)) {
        throw std::runtime_error("note");
    }
    if (id != 0) TDataCursor::SetRecordId(id, image.data());
    c.SuppressAutoInc(id != 0);
    c.AppendRecord(image.data(), false);
    c.SuppressAutoInc(false);
}

// Changes the quantity of the record in place, and its identifier when id != 0.
void Change(TDataCursor& c, const std::string& code, int32_t qty, int32_t id = 0) {
    std::vector<uint8_t> image;
    if (!Find(c, code, image)) throw std::runtime_error("no " + code);
    uint8_t value[4];
    StoreLE<int32_t>(value, qty);
    c.PutField(kQty, image.data(), value);
    if (id != 0) TDataCursor::SetRecordId(id, image.data());
    c.SuppressAutoInc(id != 0);
    c.ModifyRecord(image.data(), true, false);
    c.SuppressAutoInc(false);
}

std::unique_ptr<TDataCursor> OpenCursor(TDataDirectory& directory, bool exclusive) {
    auto c = std::make_unique<TDataCursor>(directory);
    c->SetTableName(kTable);
    c->SetExclusive(exclusive);
    c->OpenCursor();
    return c;
}

// ---- What a fresh opener may find ----

struct TExpect {
    // Old records (by slot index) that may be gone (deleted by the change).
    std::set<int> may_go;
    // Other quantities and identifiers an old record may hold after the change.
    std::map<int, int32_t> changed_qty;
    std::map<int, int32_t> changed_id;
    // Records appended: code -> quantity; each whole or absent.
    std::map<std::string, int32_t> appended;
    // Appended codes that must not come back (deleted again by the change).
    std::set<std::string> never;
    // Appended records that must be there (written before the change), and
    // the other quantity one may hold.
    std::set<std::string> must;
    std::map<std::string, int32_t> appended_alt;
    // Appended without a note.
    bool bare = false;
};

struct TScenario {
    const char* name;
    TTableKind kind;
    // Records deleted before the change (committed, flushed).
    std::vector<int> deleted_before;
    // The change in a child; it arms the fault (ArmNow) where the writes to
    // count begin. slots: the crossing slots.
    std::function<void(TDataDirectory&, const std::vector<int>& slots)> change;
    std::function<TExpect(const std::vector<int>& slots)> expect;
    // Run in the parent on the table before it is saved as the base of each
    // run (after the deletes).
    std::function<void(const std::string& folder, const std::vector<int>& slots)> prepare = nullptr;
    // Both boundaries in CI too.
    bool both_tears_in_ci = false;
};

class SlotRulePathsTest : public EditingFixture {
protected:
    std::string Path(const std::string& extension) const { return Folder() + kTable + extension; }

    void MakeTable(const TTableKind& kind) {
        cursors_.clear();
        if (directory_->FindTable(kTable, false) != nullptr) {
            directory_->CloseTable(directory_->FindTable(kTable, false), true);
        }
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) std::remove(Path(extension).c_str());
        g_kind = kind;
        if (kind.encrypted) session_->AddPassword(kPassword);
        const TTableDefinition d = SlotDefinition(kind);
        MakeStock(kTable, true, &d);
        TDataCursor& c = Open(kTable, true);
        for (int i = 0; i < kind.records; ++i) Append(c, OldCode(i), i);
        record_size_ = c.Table()->DataFile().GetRecordSize();
        data_start_ = c.Table()->DataFile().DataStart();
        cursors_.clear();
        slots_.clear();
        for (int i = 0; i < kind.records; ++i) {
            const int64_t at = data_start_ + i * record_size_;
            if (os::CrossesWritePage(at, record_size_)) slots_.push_back(i);
        }
    }

    void DeleteBefore(const std::vector<int>& slots) {
        if (slots.empty()) return;
        TDataCursor& c = Open(kTable, false);
        for (const int i : slots) Delete(c, OldCode(i));
        cursors_.clear();
    }

    std::vector<std::string> Check(const TExpect& expect, const std::vector<int>& deleted_before) {
        std::vector<std::string> problems;
        int lost = 0;
        const std::unique_ptr<TDataCursor> opened = OpenChecked(*directory_, kTable, lost, problems);
        if (!opened) return problems;
        TDataCursor& c = *opened;
        struct TFound {
            int32_t qty;
            int32_t id;
            std::string note;
        };
        std::map<std::string, TFound> found;
        std::vector<uint8_t> image(c.RecordSize());
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            const std::string code = CodeOf(c, image.data());
            uint8_t value[4] = {};
            bool blank = false;
            c.GetField(kQty, image.data(), value, blank);
            TFound got{LoadLE<int32_t>(value), TDataCursor::GetRecordId(image.data()), {}};
            int32_t size = 0;
            if (c.OpenBlob(kNotes, image.data(), 1, false, true) != 0 ||
                c.GetBlobSize(kNotes, image.data(), false, size) != 0) {
                problems.push_back(code + ": its note does not open");
            } else {
                got.note.assign(static_cast<size_t>(size), '\0');
                int32_t read = 0;
                if (size > 0 && c.GetBlob(kNotes, image.data(), 0, reinterpret_cast<uint8_t*>(got.note.data()), size,
                                          read, false) != 0) {
                    problems.push_back(code + ": its note does not read");
                }
                c.FreeBlob(kNotes, image.data(), false, true);
            }
            if (!found.emplace(code, got).second) problems.push_back(code + " met twice");
        }
        auto note_ok = [&](const std::string& code, const TFound& f) {
            if (f.note != OwnNote(code) && !(f.note.empty() && lost > 0)) {
                problems.push_back(code + " holds a note of " + std::to_string(f.note.size()) + " bytes starting '" +
                                   f.note.substr(0, 5) + "'");
            }
        };
        const std::set<int> gone_before(deleted_before.begin(), deleted_before.end());
        for (int i = 0; i < g_kind.records; ++i) {
            const std::string code = OldCode(i);
            auto f = found.find(code);
            if (gone_before.count(i) != 0 && expect.appended.count(code) == 0) {
                if (f != found.end()) problems.push_back(code + " came back after its committed delete");
                continue;
            }
            if (expect.appended.count(code) != 0) continue;  // checked as an appended record
            if (f == found.end()) {
                if (expect.may_go.count(i) == 0) problems.push_back(code + " is missing");
                continue;
            }
            const auto q = expect.changed_qty.find(i);
            if (f->second.qty != i && (q == expect.changed_qty.end() || f->second.qty != q->second)) {
                problems.push_back(code + " holds the quantity " + std::to_string(f->second.qty));
            }
            const auto d = expect.changed_id.find(i);
            if (f->second.id != OldId(i) && (d == expect.changed_id.end() || f->second.id != d->second)) {
                problems.push_back(code + " holds the identifier " + std::to_string(f->second.id));
            }
            note_ok(code, f->second);
            found.erase(f);
        }
        for (const auto& [code, qty] : expect.appended) {
            auto f = found.find(code);
            if (f == found.end()) {
                if (expect.must.count(code) != 0) problems.push_back(code + " (appended before) is missing");
                continue;
            }
            const auto alt = expect.appended_alt.find(code);
            if (f->second.qty != qty && (alt == expect.appended_alt.end() || alt->second != f->second.qty)) {
                problems.push_back(code + " (appended) holds the quantity " + std::to_string(f->second.qty));
            }
            if (!(expect.bare && f->second.note.empty())) note_ok(code, f->second);
            found.erase(f);
        }
        for (const std::string& code : expect.never) {
            if (found.erase(code) != 0) problems.push_back(code + " came back after its delete");
        }
        for (const auto& [code, f] : found) problems.push_back("a record of the code '" + code + "' came back");
        return problems;
    }

    // mode: kill torn at 1 or 2, or 0 for EIO at the write (no kill).
    int RunEach(const TScenario& s, int mode, int& runs) {
        const auto base = SaveTableFiles(Path(""));
        const std::string folder = dir_.path();
        const TExpect expect = s.expect(slots_);
        int failed = 0;
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(s.name) + (mode == 0 ? ", EIO at write " : ", killed in write ") +
                         std::to_string(n) + (mode == 0 ? "" : " torn at boundary " + std::to_string(mode)));
            if (n > 1000) {
                ADD_FAILURE() << "the change never ends";
                break;
            }
            RestoreTableFiles(Path(""), base);
            g_plan = {};
            g_plan.Kind = os::fault::Call::Write;
            g_plan.Nth = n;
            g_plan.Kill = mode != 0;
            g_plan.Tear = mode;
            g_plan.Error = EIO;
            const std::vector<int> slots = slots_;
            ChildProcess child([&](Channel&) {
                FreshEngine();
                if (g_kind.encrypted) GetCurrentSession()->AddPassword(kPassword);
                TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
                try {
                    s.change(*directory, slots);
                } catch (...) {
                }
                const bool fired = os::fault::Fired();
                os::fault::Disarm();
                return fired ? 10 : 0;
            });
            const int ended = child.Wait();
            if (ended != 0 && ended != -1 && ended != 10) {
                ADD_FAILURE() << "the writer ended with " << ended;
                break;
            }
            ++runs;
            const std::vector<std::string> problems = Check(expect, s.deleted_before);
            if (!problems.empty()) {
                ++failed;
                std::cout << "[slot-rule] " << s.name << (mode == 0 ? ", EIO at write " : ", kill at write ") << n
                          << (mode == 0 ? "" : " tear " + std::to_string(mode)) << ":";
                for (const std::string& p : problems) std::cout << "\n    " << p;
                std::cout << "\n";
            }
            EXPECT_TRUE(TableFilesSound(problems));
            if (ended == 0) break;
        }
        RestoreTableFiles(Path(""), base);
        return failed;
    }

    void RunScenario(const TScenario& s) {
        MakeTable(s.kind);
        ASSERT_GE(slots_.size(), 3u);
        std::vector<int> before;
        for (const int k : s.deleted_before) before.push_back(slots_[static_cast<size_t>(k)]);
        DeleteBefore(before);
        if (s.prepare) s.prepare(dir_.path(), slots_);
        TScenario resolved = s;
        resolved.deleted_before = before;
        int kills = 0;
        int failures = 0;
        int failed = 0;
        // CI: one boundary a scenario, by turns, and no EIO runs (the failing
        // writes have tests of their own below).
        static int turn = 0;
        const bool short_run = InCI();
        const std::vector<int> modes =
            short_run && !s.both_tears_in_ci ? std::vector<int>{1 + turn++ % 2} : std::vector<int>{1, 2};
        for (const int mode : modes) failed += RunEach(resolved, mode, kills);
        if (!short_run) failed += RunEach(resolved, 0, failures);
        std::cout << "[slot-rule] " << s.name << ": " << kills << " kills, " << failures << " EIO runs, " << failed
                  << " failed\n";
    }

    int64_t record_size_ = 0;
    int64_t data_start_ = 0;
    std::vector<int> slots_;
};

// The crossing slot k's old code.
std::string Slot(const std::vector<int>& slots, int k) { return OldCode(slots[static_cast<size_t>(k)]); }
int SlotNo(const std::vector<int>& slots, int k) { return slots[static_cast<size_t>(k)]; }

TExpect AppendsOnly(std::map<std::string, int32_t> appended) {
    TExpect e;
    e.appended = std::move(appended);
    return e;
}

// Slot 0's record deleted and S000 appended into its slot (with the given
// identifier, 0: the next), slot 1's record changed in place with a new
// identifier; and what a kill may leave of that.
void DeleteAppendChange(TDataCursor& c, const std::vector<int>& slots, int32_t id = 0) {
    Delete(c, Slot(slots, 0));
    Append(c, NewCode(0), kNewQtyBase, id);
    const int i = SlotNo(slots, 1);
    Change(c, OldCode(i), kChangedQtyBase + i, kChangedIdBase + i);
}
TExpect DeleteAppendChangeExpected(const std::vector<int>& slots) {
    TExpect e = AppendsOnly({{NewCode(0), kNewQtyBase}});
    e.may_go.insert(SlotNo(slots, 0));
    const int i = SlotNo(slots, 1);
    e.changed_qty[i] = kChangedQtyBase + i;
    e.changed_id[i] = kChangedIdBase + i;
    return e;
}

// A shared cursor appends into a deleted slot, with the next identifier or its own.
TEST_F(SlotRulePathsTest, SharedAppendNextAndOwnIdentifier) {
    RunScenario({"shared append, next id", {}, {0},
                 [](TDataDirectory& d, const std::vector<int>&) {
                     auto c = OpenCursor(d, false);
                     ArmNow();
                     Append(*c, NewCode(0), kNewQtyBase);
                 },
                 [](const std::vector<int>&) { return AppendsOnly({{NewCode(0), kNewQtyBase}}); }});
    RunScenario({"shared append, own id", {}, {0},
                 [](TDataDirectory& d, const std::vector<int>& slots) {
                     auto c = OpenCursor(d, false);
                     ArmNow();
                     Append(*c, NewCode(0), kNewQtyBase, OldId(SlotNo(slots, 0)));
                 },
                 [](const std::vector<int>&) { return AppendsOnly({{NewCode(0), kNewQtyBase}}); }});
}

// Changes in place through a shared cursor: a field, a field and the identifier.
TEST_F(SlotRulePathsTest, SharedChangeInPlaceNeverComesBackDeleted) {
    RunScenario({"shared change in place with a new id", {}, {},
                 [](TDataDirectory& d, const std::vector<int>& slots) {
                     auto c = OpenCursor(d, false);
                     ArmNow();
                     for (int k = 0; k < 2; ++k) {
                         const int i = SlotNo(slots, k);
                         Change(*c, OldCode(i), kChangedQtyBase + i, kChangedIdBase + i);
                     }
                 },
                 [](const std::vector<int>& slots) {
                     TExpect e;
                     for (int k = 0; k < 2; ++k) {
                         const int i = SlotNo(slots, k);
                         e.changed_qty[i] = kChangedQtyBase + i;
                         e.changed_id[i] = kChangedIdBase + i;
                     }
                     return e;
                 }});
}

// A record deleted and appended again, its own identifier kept or a new one,
// in one transaction.
TEST_F(SlotRulePathsTest, DeletedAndAppendedAgainInOneTransaction) {
    for (const bool own_id : {true, false}) {
        RunScenario({own_id ? "delete and re-append, own id, one commit" : "delete and re-append, new id, one commit",
                     {}, {},
                     [own_id](TDataDirectory& d, const std::vector<int>& slots) {
                         auto c = OpenCursor(d, false);
                         d.StartTransaction();
                         const int i = SlotNo(slots, 0);
                         Delete(*c, OldCode(i));
                         Append(*c, OldCode(i), i, own_id ? OldId(i) : 0);
                         ArmNow();
                         d.Commit(true, false);
                     },
                     [own_id](const std::vector<int>& slots) {
                         TExpect e;
                         e.may_go.insert(SlotNo(slots, 0));
                         // Appended again with the next identifier after the 300 records'.
                         if (!own_id) e.changed_id[SlotNo(slots, 0)] = 301;
                         return e;
                     }});
    }
}

// An append deleted again in its transaction and its slot taken by another
// append; an append into a slot then changed in place in the same commit.
TEST_F(SlotRulePathsTest, AnAppendDeletedOrChangedBeforeItsCommit) {
    RunScenario({"append, delete it, append again, one commit", {}, {0},
                 [](TDataDirectory& d, const std::vector<int>&) {
                     auto c = OpenCursor(d, false);
                     d.StartTransaction();
                     Append(*c, NewCode(0), kNewQtyBase);
                     Delete(*c, NewCode(0));
                     Append(*c, NewCode(1), kNewQtyBase + 1);
                     ArmNow();
                     d.Commit(true, false);
                 },
                 [](const std::vector<int>&) {
                     TExpect e = AppendsOnly({{NewCode(1), kNewQtyBase + 1}});
                     e.never.insert(NewCode(0));
                     return e;
                 }});
    RunScenario({"append then change it, one commit", {}, {0, 1},
                 [](TDataDirectory& d, const std::vector<int>&) {
                     auto c = OpenCursor(d, false);
                     d.StartTransaction();
                     Append(*c, NewCode(0), kNewQtyBase);
                     Append(*c, NewCode(1), 7);
                     Change(*c, NewCode(1), kNewQtyBase + 1);
                     ArmNow();
                     d.Commit(true, false);
                 },
                 [](const std::vector<int>&) {
                     return AppendsOnly({{NewCode(0), kNewQtyBase}, {NewCode(1), kNewQtyBase + 1}});
                 }});
    // Written (taken slot made live), then changed in place: the change is one write.
    RunScenario({"append flushed, then changed in place (exclusive)", {}, {0},
                 [](TDataDirectory& d, const std::vector<int>&) {
                     auto c = OpenCursor(d, true);
                     Append(*c, NewCode(0), 5);
                     c->FlushBuffers(true, false, true, true, true);
                     ArmNow();
                     Change(*c, NewCode(0), kNewQtyBase, 777777);
                     c->FlushBuffers(true, false, true, true, true);
                 },
                  [](const std::vector<int>&) {
                     // Must be there: its append was written before the change.
                     TExpect e = AppendsOnly({{NewCode(0), kNewQtyBase}});
                     e.must.insert(NewCode(0));
                     e.appended_alt[NewCode(0)] = 5;
                     return e;
                 }});
}

// Slots taken by a rolled-back transaction, then taken again.
TEST_F(SlotRulePathsTest, AppendsAfterARollbackThatTookTheSlots) {
    RunScenario({"rollback, then a shared append", {}, {0},
                 [](TDataDirectory& d, const std::vector<int>&) {
                     auto c = OpenCursor(d, false);
                     d.StartTransaction();
                     Append(*c, NewCode(0), kNewQtyBase);
                     d.Rollback();
                     ArmNow();
                     Append(*c, NewCode(1), kNewQtyBase + 1);
                 },
                 [](const std::vector<int>&) {
                     TExpect e = AppendsOnly({{NewCode(1), kNewQtyBase + 1}});
                     e.never.insert(NewCode(0));
                     return e;
                 }});
    RunScenario({"rollback, then a committed transaction", {}, {0, 1, 2},
                 [](TDataDirectory& d, const std::vector<int>&) {
                     auto c = OpenCursor(d, false);
                     d.StartTransaction();
                     for (int j = 0; j < 3; ++j) Append(*c, NewCode(j), kNewQtyBase + j);
                     d.Rollback();
                     d.StartTransaction();
                     for (int j = 3; j < 6; ++j) Append(*c, NewCode(j), kNewQtyBase + j);
                     ArmNow();
                     d.Commit(true, false);
                 },
                 [](const std::vector<int>&) {
                     TExpect e = AppendsOnly(
                         {{NewCode(3), kNewQtyBase + 3}, {NewCode(4), kNewQtyBase + 4}, {NewCode(5), kNewQtyBase + 5}});
                     for (int j = 0; j < 3; ++j) e.never.insert(NewCode(j));
                     return e;
                 }});
}

// An exclusive cursor's change written by its close (not a forced flush).
TEST_F(SlotRulePathsTest, ExclusiveCloseWritesTheSlots) {
    RunScenario({"exclusive: delete, append, change, close", {}, {},
                 [](TDataDirectory& d, const std::vector<int>& slots) {
                     auto c = OpenCursor(d, true);
                     DeleteAppendChange(*c, slots);
                     ArmNow();
                     c->CloseCursor(false);
                 },
                 DeleteAppendChangeExpected});
}

// The same change in an encrypted table, in a commit and in an exclusive flush.
TEST_F(SlotRulePathsTest, EncryptedTable) {
    for (const bool exclusive : {false, true}) {
        RunScenario({exclusive ? "encrypted, exclusive forced flush" : "encrypted, commit", {true, false, 300}, {},
                     [exclusive](TDataDirectory& d, const std::vector<int>& slots) {
                         auto c = OpenCursor(d, exclusive);
                         if (!exclusive) d.StartTransaction();
                         DeleteAppendChange(*c, slots, OldId(SlotNo(slots, 0)));
                         ArmNow();
                         if (exclusive) {
                             c->FlushBuffers(true, false, true, true, true);
                         } else {
                             d.Commit(true, false);
                         }
                     },
                     DeleteAppendChangeExpected});
    }
}

// A table without a primary index never reuses a slot.
TEST_F(SlotRulePathsTest, TableWithoutPrimaryIndex) {
    RunScenario({"no primary index, commit", {false, true, 300}, {},
                 [](TDataDirectory& d, const std::vector<int>& slots) {
                     auto c = OpenCursor(d, false);
                     d.StartTransaction();
                     DeleteAppendChange(*c, slots);
                     ArmNow();
                     d.Commit(true, false);
                 },
                 DeleteAppendChangeExpected});
}

// The appended records wait in a transaction while a scan of a larger table
// makes the record cache let go of every clean record (and read them again).
TEST_F(SlotRulePathsTest, CacheLetsGoMeanwhile) {
    RunScenario({"appends, a scan of 1500 records, commit", {false, false, 1500}, {0, 1, 2},
                 [](TDataDirectory& d, const std::vector<int>& slots) {
                     auto c = OpenCursor(d, false);
                     d.StartTransaction();
                     for (int j = 0; j < 3; ++j) Append(*c, NewCode(j), kNewQtyBase + j);
                     const int i = SlotNo(slots, 3);
                     Change(*c, OldCode(i), kChangedQtyBase + i);
                     std::vector<uint8_t> image(c->RecordSize());
                     for (int pass = 0; pass < 2; ++pass) {
                         c->SelectIndex(1);
                         c->SetToBegin();
                         while (c->GetNextRecord(image.data()) == 0) {
                         }
                     }
                     ArmNow();
                     d.Commit(true, false);
                 },
                 [](const std::vector<int>& slots) {
                     TExpect e = AppendsOnly(
                         {{NewCode(0), kNewQtyBase}, {NewCode(1), kNewQtyBase + 1}, {NewCode(2), kNewQtyBase + 2}});
                     const int i = SlotNo(slots, 3);
                     e.changed_qty[i] = kChangedQtyBase + i;
                     return e;
                 }});
}

// A table left for repair by a writer killed part way; the next writer, after
// its opening repaired the table, appends into another deleted slot.
TEST_F(SlotRulePathsTest, AppendAfterARepair) {
    auto prepare = [](const std::string& folder, const std::vector<int>& slots) {
        ChildProcess child([&](Channel&) {
            FreshEngine();
            TDataDirectory* d = GetCurrentSession()->OpenDataDirectory("Books", folder);
            auto c = OpenCursor(*d, true);
            Delete(*c, Slot(slots, 1));
            Append(*c, NewCode(9), kNewQtyBase + 9);
            os::fault::Arm({os::fault::Call::Write, 3, 0, false, false, true, 1});
            c->FlushBuffers(true, false, true, true, true);
            return 0;
        });
        EXPECT_EQ(child.Wait(), -1);
    };
    RunScenario({"append after a repair", {}, {0},
                 [](TDataDirectory& d, const std::vector<int>&) {
                     auto c = OpenCursor(d, false);
                     ArmNow();
                     Append(*c, NewCode(0), kNewQtyBase);
                 },
                 [](const std::vector<int>& slots) {
                     TExpect e = AppendsOnly({{NewCode(0), kNewQtyBase}, {NewCode(9), kNewQtyBase + 9}});
                     e.may_go.insert(SlotNo(slots, 1));
                     return e;
                 },
                 prepare});
}

// A write that fails (EIO at the k-th write of the flush), then the flush,
// the close or the append tried again, killed at each of its writes.
// Outside CI each write of the flush in turn; CI the slot's own two writes.
TEST_F(SlotRulePathsTest, AFailedWriteTriedAgain) {
    const bool short_run = InCI();
    for (int k = short_run ? 5 : 1; k <= (short_run ? 6 : 8); ++k) {
        const std::string exclusive_name = "exclusive flush failed at write " + std::to_string(k) + ", then closed";
        RunScenario({exclusive_name.c_str(), {}, {},
                     [k](TDataDirectory& d, const std::vector<int>& slots) {
                         auto c = OpenCursor(d, true);
                         DeleteAppendChange(*c, slots);
                         {
                             os::fault::TScopedFault fail({os::fault::Call::Write, k, EIO});
                             try {
                                 c->FlushBuffers(true, false, true, true, true);
                             } catch (const EKELPAREngineError&) {
                             }
                         }
                         ArmNow();
                         c->CloseCursor(false);
                     },
                     DeleteAppendChangeExpected});
        const std::string shared_name = "shared append failed at write " + std::to_string(k) + ", then again";
        RunScenario({shared_name.c_str(), {}, {0},
                     [k](TDataDirectory& d, const std::vector<int>& slots) {
                         auto c = OpenCursor(d, false);
                         {
                             os::fault::TScopedFault fail({os::fault::Call::Write, k, EIO});
                             try {
                                 Append(*c, NewCode(0), kNewQtyBase, OldId(SlotNo(slots, 0)));
                             } catch (const EKELPAREngineError&) {
                                 c->CloseCursor(false);
                                 c = OpenCursor(d, false);
                             }
                         }
                         ArmNow();
                         std::vector<uint8_t> image;
                         if (!Find(*c, NewCode(0), image)) Append(*c, NewCode(0), kNewQtyBase, OldId(SlotNo(slots, 0)));
                     },
                     [](const std::vector<int>&) { return AppendsOnly({{NewCode(0), kNewQtyBase}}); }});
    }
}

// A commit that deletes a record and appends another into its slot, then
// fails further on (a file size limit stops its appends at the end of the
// data file): its writes are taken back, the deleted record's image put back
// over the new one, and the writer killed at each write of that too. The
// take-back puts the deleted record's live image back deleted first and makes
// it live last, so a cut at the slot's page boundary never leaves the old
// record's head over the new one's tail, live.
TEST_F(SlotRulePathsTest, ACommitTakenBackKilledPartWay) {
    RunScenario({"commit taken back (file size limit), killed", {}, {},
                 [](TDataDirectory& d, const std::vector<int>& slots) {
                     auto c = OpenCursor(d, false);
                     const int64_t size = c->Table()->DataFile().DataStart() +
                                          int64_t{g_kind.records} * c->Table()->DataFile().GetRecordSize();
                     d.StartTransaction();
                     Delete(*c, Slot(slots, 0));
                     for (int j = 0; j < 6; ++j) Append(*c, NewCode(j), kNewQtyBase + j, 0, false);
                     std::signal(SIGXFSZ, SIG_IGN);
                     const rlimit limit{static_cast<rlim_t>(size + 2 * c->Table()->DataFile().GetRecordSize()),
                                        RLIM_INFINITY};
                     setrlimit(RLIMIT_FSIZE, &limit);
                     ArmNow();
                     try {
                         d.Commit(true, false);
                     } catch (const EKELPAREngineError& e) {
                         std::cout << "[slot-rule] the commit failed: " << e.ErrorCode << std::endl;
                     }
                 },
                 [](const std::vector<int>& slots) {
                     TExpect e;
                     for (int j = 0; j < 6; ++j) e.appended[NewCode(j)] = kNewQtyBase + j;
                     e.bare = true;
                     e.may_go.insert(SlotNo(slots, 0));
                     return e;
                 },
                 nullptr, true});
}

}  // namespace
}  // namespace kelpar::testing
