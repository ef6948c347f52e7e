// Records deleted and records appended into their slots in one batch (a
// commit, an exclusive cursor's forced flush) or a shared append after a
// flushed delete, the writer killed inside each of its writes: whole before
// it, or torn at the first or second file page boundary the write crosses,
// as the kernel leaves a write that a kill stops part way. Where the slot
// crosses such a boundary, its bytes before it are the new record's and those
// after it the old one's. A fresh opener repairs the table; it must pass the
// whole three-file check, keep every other record with its own fields and
// note, and give back each deleted and each appended record whole or not at
// all. A note missing from a record that comes back is reported to the
// data-lost hook; a record holding another record's note or fields never
// comes back.
//
// The table layouts: the note field last or first, with a pad field between
// the code and the quantity or without. Outside CI every slot that crosses a
// page boundary is taken in turn; CI takes the first of each layout, in one
// way each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr int kNewQtyBase = 9000;

// The fields' numbers in the current layout (numbers follow the offsets).
struct TFieldNumbers {
    int code = 0;
    int qty = 0;
    int notes = 0;
    int pad = 0;
};
TFieldNumbers g_fields;

struct TLayout {
    const char* name;
    bool note_first;
    bool pad;
};

const TLayout kLayouts[] = {
    {"note last, pad", false, true},
    {"note last, no pad", false, false},
    {"note first, pad", true, true},
    {"note first, no pad", true, false},
};

enum class TWay { Commit, ExclusiveFlush, SharedAfterFlushedDelete };

const char* NameOf(TWay way) {
    switch (way) {
        case TWay::Commit: return "a commit";
        case TWay::ExclusiveFlush: return "an exclusive forced flush";
        case TWay::SharedAfterFlushedDelete: return "shared appends after flushed deletes";
    }
    return "";
}

// How a record comes into a slot.
enum class TEntry {
    AppendNextId,            // an append with the next identifier, into a deleted slot
    AppendOwnId,             // an append that keeps its own (lower) identifier, into a deleted slot
    ChangeInPlace,           // a change of a field, nothing else
    ChangeInPlaceNewId,      // a change that raises the record's identifier too
    ChangeInPlaceBehindLast, // a change where the stored last identifier is below the records'
    AppendAfterRestructure,  // an append into a deleted slot after a restructure in the same process
};

const char* NameOf(TEntry entry) {
    switch (entry) {
        case TEntry::AppendNextId: return "an append with the next identifier";
        case TEntry::AppendOwnId: return "an append that keeps its identifier";
        case TEntry::ChangeInPlace: return "a change in place";
        case TEntry::ChangeInPlaceNewId: return "a change in place with a new identifier";
        case TEntry::ChangeInPlaceBehindLast: return "a change in place behind the last identifier";
        case TEntry::AppendAfterRestructure: return "an append after a restructure";
    }
    return "";
}

bool InPlace(TEntry entry) {
    return entry == TEntry::ChangeInPlace || entry == TEntry::ChangeInPlaceNewId ||
           entry == TEntry::ChangeInPlaceBehindLast;
}

// A record changed in place: its new quantity and identifier (records are
// made with identifiers 1..N in slot order).
constexpr int kChangedQtyBase = 20000;
constexpr int32_t kChangedIdBase = 100000;
int32_t OldId(int i) { return i + 1; }

// Id, Code (10 bytes), Qty (5), Notes (9) and, with a pad, Pad (22) between
// the code and the quantity; the note before the code or after the quantity.
// Sets g_fields.
TTableDefinition TornDefinition(const TLayout& layout) {
    TTableDefinition d;
    d.Description = "Torn";
    d.Fields.push_back(Field(1, "Id", kFieldTypeInteger, 0, 4, record_image::kAutoIncOffset, kSubTypeAutoInc));
    uint16_t at = record_image::kFields;
    auto place = [&](const char* name, uint8_t type, uint8_t size, uint8_t stored, uint8_t sub_type) {
        const auto no = static_cast<int16_t>(d.Fields.size() + 1);
        d.Fields.push_back(Field(no, name, type, size, stored, at, sub_type));
        at = static_cast<uint16_t>(at + stored + 1);
        return no;
    };
    g_fields = {};
    if (layout.note_first) g_fields.notes = place("Notes", kFieldTypeBlob, 0, 8, kSubTypeMemo);
    g_fields.code = place("Code", kFieldTypeString, 8, 9, 0);
    if (layout.pad) g_fields.pad = place("Pad", kFieldTypeString, 20, 21, 0);
    g_fields.qty = place("Qty", kFieldTypeInteger, 0, 4, 0);
    if (!layout.note_first) g_fields.notes = place("Notes", kFieldTypeBlob, 0, 8, kSubTypeMemo);
    const TFieldDesc& code = d.Fields[static_cast<size_t>(g_fields.code - 1)];
    const TFieldDesc& qty = d.Fields[static_cast<size_t>(g_fields.qty - 1)];
    TIndexDesc primary;
    primary.KeyLength = static_cast<uint16_t>(FieldKeyLength(code) + 1);
    primary.Unique = 1;
    primary.KeyFieldCount = 1;
    primary.KeyFields[0] = static_cast<int16_t>(g_fields.code);
    d.Indexes.push_back(primary);
    TIndexDesc by_qty;
    by_qty.IndexName = "ByQty";
    by_qty.KeyLength = static_cast<uint16_t>(FieldKeyLength(qty) + 1 + kRecordIdLength);
    by_qty.KeyFieldCount = 1;
    by_qty.KeyFields[0] = static_cast<int16_t>(g_fields.qty);
    d.Indexes.push_back(by_qty);
    return d;
}

struct TFound {
    int32_t qty = 0;
    std::string note;
    int32_t id = 0;
};

class TornSlotTest : public EditingFixture {
protected:
    static constexpr const char* kTable = "torn";
    // CI: a table of two page boundaries or more, each kill's repair cheap.
    static int Records() { return InCI() ? 200 : 500; }

    std::string Path(const std::string& extension) const { return Folder() + kTable + extension; }

    static std::vector<uint8_t> RowImage(TDataCursor& c, const std::string& code, int32_t qty) {
        std::vector<uint8_t> image(c.RecordSize(), 0);
        c.ApplyDefaults(image.data());
        uint8_t text[16] = {};
        std::memcpy(text, code.data(), code.size());
        c.PutField(g_fields.code, image.data(), text);
        uint8_t value[4];
        StoreLE<int32_t>(value, qty);
        c.PutField(g_fields.qty, image.data(), value);
        if (g_fields.pad != 0) {
            const uint8_t pad[21] = "padding-padding-pad";
            c.PutField(g_fields.pad, image.data(), pad);
        }
        return image;
    }
    static bool PutNote(TDataCursor& c, std::vector<uint8_t>& image, const std::string& note) {
        return c.OpenBlob(g_fields.notes, image.data(), 2, false, true) == 0 &&
               c.PutBlob(g_fields.notes, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                         static_cast<int32_t>(note.size()), false) == 0;
    }
    static bool GoToCode(TDataCursor& c, const std::string& code) {
        c.SelectIndex(0);
        std::vector<uint8_t> image = RowImage(c, code, 0);
        TKeyBuffer key{};
        c.BuildKey(image.data(), key.data(), image.data());
        return c.SearchKey(key.data(), false, false);
    }

    void MakeTable(const TLayout& layout) {
        cursors_.clear();
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) std::remove(Path(extension).c_str());
        const TTableDefinition d = TornDefinition(layout);
        MakeStock(kTable, true, &d);
        TDataCursor& c = Open(kTable, true);
        for (int i = 0; i < Records(); ++i) {
            std::vector<uint8_t> image = RowImage(c, OldCode(i), i);
            ASSERT_TRUE(PutNote(c, image, OwnNote(OldCode(i))));
            c.AppendRecord(image.data(), false);
        }
        record_size_ = c.Table()->DataFile().GetRecordSize();
        data_start_ = c.Table()->DataFile().DataStart();
        cursors_.clear();
    }
    // The records (0-based, in slot order) whose slot crosses a file page boundary.
    std::vector<int> CrossingSlots() const {
        std::vector<int> slots;
        for (int i = 0; i < Records(); ++i) {
            const int64_t at = data_start_ + i * record_size_;
            if (os::CrossesWritePage(at, record_size_)) slots.push_back(i);
        }
        return slots;
    }

    TTableFiles SaveFiles() const { return SaveTableFiles(Path("")); }
    void RestoreFiles(const TTableFiles& files) const { RestoreTableFiles(Path(""), files); }

    // In a child: the victims deleted and as many records appended (into
    // their slots), in the given way; the process dies at the armed write.
    static int Change(const std::string& folder, TWay way, const std::vector<int>& victims, int appends,
                      const os::fault::TFaultPlan& kill, TEntry entry = TEntry::AppendNextId) {
        FreshEngine();
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
        if (entry == TEntry::AppendAfterRestructure) Restructure(*directory);
        TDataCursor c(*directory);
        c.SetTableName(kTable);
        c.SetExclusive(way == TWay::ExclusiveFlush);
        c.OpenCursor();
        if (way == TWay::Commit) directory->StartTransaction();
        std::vector<uint8_t> image(c.RecordSize());
        if (entry == TEntry::AppendOwnId || entry == TEntry::ChangeInPlaceNewId) c.SuppressAutoInc(true);
        for (const int victim : victims) {
            if (!GoToCode(c, OldCode(victim)) || c.GetCurRecord(image.data(), false) != 0 ||
                c.GetCurRecord(image.data(), true) != 0) {
                return 3;
            }
            if (!InPlace(entry)) {
                c.DeleteRecord(image.data(), false);
                continue;
            }
            uint8_t value[4];
            StoreLE<int32_t>(value, kChangedQtyBase + victim);
            c.PutField(g_fields.qty, image.data(), value);
            if (entry == TEntry::ChangeInPlaceNewId) TDataCursor::SetRecordId(kChangedIdBase + victim, image.data());
            c.ModifyRecord(image.data(), true, false);
        }
        if (way == TWay::SharedAfterFlushedDelete) os::fault::Arm(kill);
        for (int j = 0; j < appends; ++j) {
            std::vector<uint8_t> added = RowImage(c, NewCode(j), kNewQtyBase + j);
            if (!PutNote(c, added, OwnNote(NewCode(j)))) return 4;
            // The identifier of the record deleted from the slot it takes.
            if (entry == TEntry::AppendOwnId) TDataCursor::SetRecordId(OldId(victims[static_cast<size_t>(j)]), added.data());
            c.AppendRecord(added.data(), false);
        }
        if (way == TWay::Commit) {
            os::fault::Arm(kill);
            directory->Commit(true, false);
        } else if (way == TWay::ExclusiveFlush) {
            os::fault::Arm(kill);
            c.FlushBuffers(true, false, true, true, true);
        }
        os::fault::Disarm();
        return 0;
    }

    // The table rewritten whole (its BLOB block size changed), as a restructure does.
    static void Restructure(TDataDirectory& directory) {
        TDataCursor r(directory);
        r.SetTableName(kTable);
        r.SetExclusive(true);
        r.OpenCursor();
        TTableDefinition d;
        d.Fields = r.Table()->DataFile().FieldDescs();
        for (int slot = 0; slot <= r.GetIndexCount(); ++slot) d.Indexes.push_back(r.GetIndexDesc(slot));
        d.BlobBlockSize = r.GetBlobBlockSize() == 512 ? 1024 : 512;
        r.CloseCursor(false);
        r.RestructureTable(d, -1, true);
    }
    // The stored last identifier set below the records', as a table whose
    // counter fell behind holds it.
    void PutLastIdBehind() {
        TDataCursor& c = Open(kTable, true);
        c.SetLastAutoInc(1);
        cursors_.clear();
    }

    // The table as a fresh opener finds it: the problems, none when sound.
    // A record changed in place must be there, each field old or new.
    std::vector<std::string> Check(const std::vector<int>& victims, int appends,
                                   TEntry entry = TEntry::AppendNextId) {
        std::vector<std::string> problems;
        int lost = 0;
        const std::unique_ptr<TDataCursor> opened = OpenChecked(*directory_, kTable, lost, problems);
        if (!opened) return problems;
        TDataCursor& c = *opened;
        std::map<std::string, TFound> found;
        std::vector<uint8_t> image(c.RecordSize());
        c.SelectIndex(0);
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            uint8_t text[16] = {};
            bool blank = false;
            c.GetField(g_fields.code, image.data(), text, blank);
            const std::string code(reinterpret_cast<const char*>(text));
            uint8_t value[4] = {};
            c.GetField(g_fields.qty, image.data(), value, blank);
            TFound got{LoadLE<int32_t>(value), {}, TDataCursor::GetRecordId(image.data())};
            int32_t size = 0;
            if (c.OpenBlob(g_fields.notes, image.data(), 1, false, true) != 0 ||
                c.GetBlobSize(g_fields.notes, image.data(), false, size) != 0) {
                problems.push_back(code + ": its note does not open");
            } else {
                got.note.assign(static_cast<size_t>(size), '\0');
                int32_t read = 0;
                if (size > 0 && c.GetBlob(g_fields.notes, image.data(), 0, reinterpret_cast<uint8_t*>(got.note.data()), size,
                                          read, false) != 0) {
                    problems.push_back(code + ": its note does not read");
                }
                c.FreeBlob(g_fields.notes, image.data(), false, true);
            }
            if (!found.emplace(code, got).second) problems.push_back(code + " met twice");
        }
        const std::set<int> touched(victims.begin(), victims.end());
        // What a record may hold: its own quantity and its own note, or no
        // note when a loss was reported.
        auto whole = [&](const std::string& code, int32_t qty, const TFound& f) {
            if (f.qty != qty) {
                problems.push_back(code + " holds the quantity " + std::to_string(f.qty));
            } else if (f.note != OwnNote(code) && !(f.note.empty() && lost > 0)) {
                problems.push_back(code + " holds a note of " + std::to_string(f.note.size()) + " bytes starting '" +
                                   f.note.substr(0, 5) + "'" + (f.note.empty() ? ", not reported" : ""));
            }
        };
        for (int i = 0; i < Records(); ++i) {
            auto f = found.find(OldCode(i));
            if (f == found.end()) {
                if (touched.count(i) == 0 || InPlace(entry)) problems.push_back(OldCode(i) + " is missing");
                continue;
            }
            if (touched.count(i) != 0 && InPlace(entry)) {
                // Each field old or new, the note its own.
                TFound& got = f->second;
                const int32_t new_id = entry == TEntry::ChangeInPlaceNewId ? kChangedIdBase + i : OldId(i);
                if (got.id != OldId(i) && got.id != new_id) {
                    problems.push_back(OldCode(i) + " holds the identifier " + std::to_string(got.id));
                }
                if (got.qty == kChangedQtyBase + i) got.qty = i;
            }
            whole(f->first, i, f->second);
            found.erase(f);
        }
        for (int j = 0; j < appends; ++j) {
            auto f = found.find(NewCode(j));
            if (f == found.end()) continue;
            whole(f->first, kNewQtyBase + j, f->second);
            found.erase(f);
        }
        for (const auto& [code, f] : found) problems.push_back("a record of the code '" + code + "' came back");
        return problems;
    }

    // Kills the change at each of its writes in turn, torn at the first and
    // the second page boundary of that write; the runs that failed.
    int KillAtEachWrite(TWay way, const std::vector<int>& victims, int appends, const std::string& what,
                        const std::vector<int>& tears = {1, 2}, TEntry entry = TEntry::AppendNextId) {
        const auto base = SaveFiles();
        const std::string folder = dir_.path();
        int failed = 0;
        for (const int tear : tears) {
            for (int64_t n = 1;; ++n) {
                SCOPED_TRACE(what + ", killed in write " + std::to_string(n) + " torn at boundary " +
                             std::to_string(tear));
                if (n > 2000) {
                    ADD_FAILURE() << "the change never ends";
                    break;
                }
                RestoreFiles(base);
                os::fault::TFaultPlan kill;
                kill.Kind = os::fault::Call::Write;
                kill.Nth = n;
                kill.Kill = true;
                kill.Tear = tear;
                ChildProcess child([&](Channel&) { return Change(folder, way, victims, appends, kill, entry); });
                const int ended = child.Wait();
                if (ended != 0 && ended != -1) {
                    ADD_FAILURE() << "the writer ended with " << ended;
                    break;
                }
                ++kills_;
                const std::vector<std::string> problems = Check(victims, appends, entry);
                if (!problems.empty()) ++failed;
                EXPECT_TRUE(TableFilesSound(problems));
                if (ended == 0) break;
            }
        }
        RestoreFiles(base);
        return failed;
    }

    int64_t record_size_ = 0;
    int64_t data_start_ = 0;
    int kills_ = 0;
};

// One record deleted and one appended into its slot, for every slot that
// crosses a page boundary (CI: the first), in every layout and way.
TEST_F(TornSlotTest, ARecordAppendedIntoADeletedSlotComesBackWholeOrNotAtAll) {
    int failed = 0;
    for (const TLayout& layout : kLayouts) {
        MakeTable(layout);
        std::vector<int> slots = CrossingSlots();
        ASSERT_FALSE(slots.empty());
        if (InCI()) slots.resize(1);
        const auto layout_no = static_cast<int>(&layout - kLayouts);
        for (const TWay way : {TWay::Commit, TWay::ExclusiveFlush, TWay::SharedAfterFlushedDelete}) {
            // CI: one way a layout, the shared one twice.
            if (InCI() && static_cast<int>(way) != std::min(layout_no, 2)) continue;
            for (const int slot : slots) {
                const int64_t at = data_start_ + slot * record_size_;
                const std::string what = std::string(layout.name) + ", " + NameOf(way) + ", slot of " + OldCode(slot) +
                                         " crossing after " +
                                         std::to_string(os::kWritePageSize - at % os::kWritePageSize) + " bytes";
                failed += KillAtEachWrite(way, {slot}, 1, what);
            }
        }
    }
    std::cout << "[torn] one record into a deleted slot: " << kills_ << " kills, " << failed << " failed\n";
}

// Forty records deleted and forty appended into the freed slots, among them
// every slot that crosses a page boundary, in one commit or one forced flush.
TEST_F(TornSlotTest, FortyRecordsAppendedIntoFreedSlotsComeBackWholeOrNotAtAll) {
    int failed = 0;
    for (const TLayout& layout : kLayouts) {
        if (InCI() && (!layout.pad || layout.note_first)) continue;
        MakeTable(layout);
        std::vector<int> victims = CrossingSlots();
        for (int i = 3; victims.size() < 40; i += Records() / 45) {
            if (std::find(victims.begin(), victims.end(), i) == victims.end()) victims.push_back(i);
        }
        for (const TWay way : {TWay::Commit, TWay::ExclusiveFlush}) {
            if (InCI() && way != TWay::ExclusiveFlush) continue;
            // CI: the second boundary only (the first one is the other test's too).
            const std::vector<int> tears = InCI() ? std::vector<int>{2} : std::vector<int>{1, 2};
            failed += KillAtEachWrite(way, victims, 40, std::string(layout.name) + ", " + NameOf(way), tears);
        }
    }
    std::cout << "[torn] forty records into freed slots: " << kills_ << " kills, " << failed << " failed\n";
}

// Every way a record comes into a slot, for the records whose slots cross a
// page boundary (CI: the first two), killed at every write of a commit and of
// an exclusive forced flush, torn at the first and second boundary (a write
// that crosses none, such as a flag's, is cut before it). Which slots are
// written deleted first follows from what the slot held, never from an
// identifier: a record changed in place never comes back deleted, whatever
// its identifier or the stored last one; an append, whatever identifier it
// carries, comes back whole or not at all.
TEST_F(TornSlotTest, EveryWayARecordComesIntoASlotKeepsItWholeAndLosesNone) {
    const TEntry entries[] = {TEntry::AppendNextId,       TEntry::AppendOwnId,
                              TEntry::ChangeInPlace,      TEntry::ChangeInPlaceNewId,
                              TEntry::ChangeInPlaceBehindLast, TEntry::AppendAfterRestructure};
    int failed = 0;
    const TLayout& layout = kLayouts[0];
    for (const TEntry entry : entries) {
        MakeTable(layout);
        if (entry == TEntry::ChangeInPlaceBehindLast) PutLastIdBehind();
        std::vector<int> victims = CrossingSlots();
        ASSERT_GE(victims.size(), 2u);
        if (InCI()) victims.resize(2);
        const int appends = InPlace(entry) ? 0 : static_cast<int>(victims.size());
        for (const TWay way : {TWay::Commit, TWay::ExclusiveFlush}) {
            const std::string what = std::string(NameOf(entry)) + ", " + NameOf(way);
            failed += KillAtEachWrite(way, victims, appends, what, {1, 2}, entry);
        }
    }
    std::cout << "[torn] every way into a slot: " << kills_ << " kills, " << failed << " failed\n";
}

}  // namespace
}  // namespace kelpar::testing
