// The repair after a cut write tells the data-lost hook of every record it
// takes out of the table or gives a new identifier, naming each (its slot,
// the identifier it held, the one it has now), and of nothing else. A writer
// moves records between two slots pages apart (K1010 in slot 10 with
// identifier 10, K1150 in slot 150 with identifier 150) and is killed at
// every write, or torn at the first or second page boundary of each data
// file write that crosses one:
//   - one commit trades the two records' contents (note included) and
//     identifiers, so that their slots change places;
//   - one commit trades only their identifiers;
//   - an import that keeps identifiers (an exclusive cursor, then a forced
//     flush) takes K1010 out, gives K1150 identifier 10 and appends K2000
//     under identifier 150.
// A cut there leaves two live slots of one identifier, even with equal
// fields, that are two records: the repair must not take one out as a copy
// unheard. Tables with and without a unique index, with and without a note.
// A fresh opener sets the hook, and the slots of the data file before and
// after its repair show what the repair took out or renumbered: exactly that
// is heard. Every record then reads whole, and the three files are sound.
// A process that kept the table open since before the move repairs too, once
// it refreshes, and its own hook hears the same. In CI the plain kills are
// those of data file writes, in two of the four kinds of table (see Kinds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "engine/core/table/slot_codes.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"

namespace kelpar::testing {
namespace {

constexpr int kRows = 200;
constexpr int kFirst = 10;
constexpr int kSecond = 150;
constexpr int32_t kSpareId = 7000;

// Data file layout: the header's next record number, record size and field
// count; each slot's deleted flag and record identifier.
constexpr size_t kNextRecordAt = 13;
constexpr size_t kRecordSizeAt = 21;
constexpr size_t kFieldCountAt = 23;

std::string Code(int slot) { return "K" + std::to_string(1000 + slot); }
// The code a trade of contents parks K1150's contents under for a moment.
const std::string kSpareCode = "KSPARE";
// The fields each code holds wherever it stands.
StockRow RowOf(const std::string& code) {
    const std::string own = code == kSpareCode ? Code(kSecond) : code;
    return {code, "n" + own.substr(1), std::atoi(own.c_str() + 1)};
}
// Its note: the parked contents keep K1150's.
std::string NoteOf(const std::string& code) { return OwnNote(code == kSpareCode ? Code(kSecond) : code); }

enum class TMove { TradeContents, TradeIdentifiers, Import };

const char* NameOf(TMove move) {
    switch (move) {
        case TMove::TradeContents: return "a commit trading contents and identifiers";
        case TMove::TradeIdentifiers: return "a commit trading identifiers";
        case TMove::Import: return "an import moving identifiers";
    }
    return "";
}

struct TKind {
    const char* name;
    bool unique;
    bool note;
};

// One slot as the data file holds it.
struct TSlot {
    bool live = false;
    int32_t id = 0;
};

std::vector<TSlot> ReadSlots(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t count = LoadLE<int32_t>(b + kNextRecordAt) - 1;
    const size_t size = LoadLE<uint16_t>(b + kRecordSizeAt);
    const size_t start = 127 + 768 * size_t{LoadLE<uint16_t>(b + kFieldCountAt)};
    std::vector<TSlot> slots;
    for (int32_t n = 0; n < count && start + (n + 1) * size <= bytes.size(); ++n) {
        const uint8_t* slot = b + start + n * size;
        slots.push_back({slot[record_image::kDeletedFlag] == 0, LoadLE<int32_t>(slot + record_image::kRecordId)});
    }
    return slots;
}

// What the hook heard of one record: cause, slot, old and new identifier.
using THeardRecord = std::tuple<int, int32_t, int32_t, int32_t>;

class RepairTellsRecordsTest : public EditingFixture {
protected:
    std::string Path(const std::string& table, const char* extension) const { return Folder() + table + extension; }

    // The base table of a kind: records K1001.. in slots 1.., identifier =
    // slot, each with its own note where the table has notes.
    std::string MakeBase(const TKind& kind) {
        const std::string base = std::string("base_") + (kind.unique ? "u" : "n") + (kind.note ? "b" : "p");
        TTableDefinition d = StockDefinition(kind.note);
        if (!kind.unique) {
            d.Indexes[0] = TIndexDesc{};
            d.AllowNoPrimaryIndex = true;
        }
        MakeStock(base, kind.note, &d);
        TDataCursor& c = Open(base);
        for (int slot = 1; slot <= kRows; ++slot) {
            const StockRow row = RowOf(Code(slot));
            std::vector<uint8_t> image = Image(c, row);
            if (kind.note) PutNote(c, image, OwnNote(row.code));
            c.AppendRecord(image.data(), false);
        }
        c.CloseCursor(false);
        cursors_.clear();
        return base;
    }

    static void PutNote(TDataCursor& c, std::vector<uint8_t>& image, const std::string& note) {
        const uint16_t field = c.GetFieldNumber("Notes");
        if (c.OpenBlob(field, image.data(), 2, false, true) != 0 || c.TruncateBlob(field, image.data(), 0, false) != 0 ||
            c.PutBlob(field, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                      static_cast<int32_t>(note.size()), false) != 0) {
            std::abort();
        }
    }

    // In the writer: the move and its writes, killed as planned (armed
    // before the move, so that the import's writes before its flush count
    // too). 0 when it ran through, 3 when the move could not be made.
    int Move(const std::string& table, TMove move, bool note, const os::fault::TFaultPlan& plan) {
        FreshEngine();
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", dir_.path());
        TDataCursor k(*directory);
        k.SetTableName(table);
        k.SetExclusive(move == TMove::Import);
        k.OpenCursor();
        k.SelectIndex(kNoIndex);
        k.SuppressAutoInc(true);
        std::vector<uint8_t> image(k.RecordSize());
        // Stands on the record of the code and reads it.
        const auto find = [&](const std::string& code) {
            k.SetToBegin();
            while (k.GetNextRecord(image.data()) == 0) {
                if (Row(k, image.data()).code == code) return k.GetCurRecord(image.data(), true) == 0;
            }
            return false;
        };
        // The record of code takes the contents of as (or keeps its own),
        // and the identifier id.
        const auto change = [&](const std::string& code, const std::string& as, int32_t id) {
            if (!find(code)) return false;
            Put(k, image, RowOf(as));
            if (note && as != code) PutNote(k, image, OwnNote(as));
            TDataCursor::SetRecordId(id, image.data());
            k.ModifyRecord(image.data(), true, false);
            return true;
        };
        const std::string a = Code(kFirst), b = Code(kSecond);
        bool made = true;
        os::fault::Arm(plan);
        if (move == TMove::Import) {
            made = find(a);
            if (made) k.DeleteRecord(image.data(), false);
            made = made && change(b, b, kFirst);
            if (made) {
                std::vector<uint8_t> added = Image(k, RowOf("K2000"));
                if (note) PutNote(k, added, OwnNote("K2000"));
                TDataCursor::SetRecordId(kSecond, added.data());
                k.AppendRecord(added.data(), false);
            }
        } else {
            directory->StartTransaction();
            // Through a spare code and identifier: a unique index refuses
            // two records of one code even for a moment.
            const bool contents = move == TMove::TradeContents;
            const StockRow spare = RowOf(kSpareCode);
            if (contents) {
                made = find(b);
                if (made) {
                    Put(k, image, spare);
                    TDataCursor::SetRecordId(kSpareId, image.data());
                    k.ModifyRecord(image.data(), true, false);
                }
            } else {
                made = change(b, b, kSpareId);
            }
            made = made && change(a, contents ? b : a, kSecond);
            made = made && change(contents ? kSpareCode : b, contents ? a : b, kFirst);
        }
        if (!made) return 3;
        if (move == TMove::Import) {
            k.FlushBuffers(true, false, true, true, true);
        } else {
            directory->Commit(true, true);
        }
        os::fault::Disarm();
        return 0;
    }

    // One kill: the move killed as planned, then the fresh opener's checks
    // (with survivor_, those of a cursor open since before the move, whose
    // refresh finds the cut and repairs). False once the writer ran
    // through (no write left to kill at).
    bool KillOnce(const std::string& base, const std::string& table, TMove move, const TKind& kind,
                  const os::fault::TFaultPlan& plan) {
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) {
            if (!std::filesystem::exists(Path(base, extension))) continue;
            std::filesystem::copy_file(Path(base, extension), Path(table, extension),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        std::set<THeardRecord> heard;
        std::vector<std::string> unnamed;
        int notes_dropped = 0;
        TDataCursor c(*directory_);
        c.SetTableName(table);
        c.SetDataLostHook([&](TDataCursor& cursor, uint8_t cause, const std::string& context, bool&, bool&) {
            const TDataCursor::TLostRecord* r = cursor.LostRecord();
            if (r != nullptr) {
                EXPECT_TRUE(heard.emplace(cause, r->RecordNo, r->RecordId, r->NewRecordId).second)
                    << "slot " << r->RecordNo << " told twice";
                if (cause == TDataCursor::kDataLostNewIdentifier) {
                    // Where the identifier may be torn the text adds that
                    // the old one is not known.
                    EXPECT_TRUE(context.starts_with("Record identifier " + std::to_string(r->RecordId) + " is now " +
                                                    std::to_string(r->NewRecordId)))
                        << context;
                }
            } else if (cause == 4 && context == "Notes") {
                ++notes_dropped;
            } else if (cause == TDataCursor::kDataLostCutCommit) {
                // The cut commit itself, told before its records
                // (cut_commit_told_test.cpp).
            } else {
                unnamed.push_back(std::to_string(cause) + " " + context);
            }
        });
        if (survivor_) c.OpenCursor();
        ChildProcess writer([&](Channel&) { return Move(table, move, kind.note, plan); });
        const int ended = writer.Wait();
        EXPECT_TRUE(ended == -1 || ended == 0) << ended;
        if (ended != -1 && ended != 0) return false;

        const std::vector<TSlot> before = ReadSlots(Path(table, ".DAT"));
        if (survivor_) {
            // A cursor that is not strict hears of other processes' writes
            // on a cache miss or when it refreshes.
            c.Refresh();
            c.SetToBegin();
            c.GetNextRecord(image_.data());
        } else {
            c.OpenCursor();
        }
        const std::vector<TSlot> after = ReadSlots(Path(table, ".DAT"));
        EXPECT_TRUE(TableFilesSound(*c.Table()));
        EXPECT_TRUE(unnamed.empty()) << unnamed.front();

        // What the repair did, from the slots: each live record taken out
        // (a key violation) or kept under another identifier.
        EXPECT_EQ(before.size(), after.size());
        std::set<THeardRecord> done;
        int live = 0;
        for (size_t n = 0; n < std::min(before.size(), after.size()); ++n) {
            const auto no = static_cast<int32_t>(n + 1);
            live += after[n].live;
            if (!before[n].live) {
                EXPECT_FALSE(after[n].live) << "slot " << no << " came back live";
                continue;
            }
            if (!after[n].live) {
                done.emplace(1, no, before[n].id, 0);
            } else if (after[n].id != before[n].id) {
                done.emplace(TDataCursor::kDataLostNewIdentifier, no, before[n].id, after[n].id);
            }
        }
        EXPECT_EQ(heard, done) << "the hook heard other than what the repair did";
        for (const THeardRecord& r : done) ++told_[std::get<0>(r)];

        // Every record reads, whole: its code's own fields and note (a note
        // the hook heard dropped may be empty).
        int rows = 0, empty_notes = 0;
        std::set<int32_t> ids;
        c.SetToBegin();
        while (c.GetNextRecord(image_.data()) == 0) {
            ++rows;
            const StockRow row = Row(c, image_.data());
            EXPECT_TRUE(ids.insert(Id(image_.data())).second) << "identifier " << Id(image_.data()) << " twice";
            EXPECT_EQ(row, RowOf(row.code)) << "record " << row.code << " not whole";
            if (!kind.note) continue;
            const std::string text = ReadNote(c);
            if (text.empty()) {
                ++empty_notes;
            } else {
                EXPECT_EQ(text, NoteOf(row.code)) << "the note of " << row.code;
            }
        }
        EXPECT_EQ(rows, live);
        EXPECT_LE(empty_notes, notes_dropped) << "a note gone unheard";
        c.CloseCursor(false);
        EXPECT_TRUE(TableFilesSound(Folder(), table));
        return ended == -1;
    }

    // The note of the record in image_.
    std::string ReadNote(TDataCursor& c) {
        const uint16_t field = c.GetFieldNumber("Notes");
        int32_t size = 0, read = 0;
        std::string text;
        EXPECT_EQ(c.OpenBlob(field, image_.data(), 1, false, true), 0);
        EXPECT_EQ(c.GetBlobSize(field, image_.data(), false, size), 0);
        text.assign(static_cast<size_t>(std::max(size, 0)), '\0');
        if (size > 0) {
            EXPECT_EQ(c.GetBlob(field, image_.data(), 0, reinterpret_cast<uint8_t*>(text.data()), size, read, false), 0);
        }
        c.FreeBlob(field, image_.data(), false, true);
        return text;
    }

    // Every kill of a move: at each write of any file, and torn at the first
    // and second page boundary of each data file write that crosses them.
    // In CI the plain kills are those of the data file's writes. The
    // records told, summed over the kills.
    int KillEverywhere(TMove move, const TKind& kind) {
        const std::string base = MakeBase(kind);
        struct TWay {
            const char* name;
            int tear;
            const char* file;
        };
        const TWay ways[] = {{"killed at write", 0, InCI() ? ".DAT" : ""},
                             {"torn at the first boundary of data write", 1, ".DAT"},
                             {"torn at the second boundary of data write", 2, ".DAT"}};
        int kills = 0;
        const int told_before = Told();
        for (const TWay& way : ways) {
            for (int nth = 1;; ++nth) {
                SCOPED_TRACE(std::string(NameOf(move)) + ", " + kind.name + ", " + way.name + " " +
                             std::to_string(nth));
                os::fault::TFaultPlan plan;
                plan.Nth = nth;
                plan.Kill = true;
                plan.Tear = way.tear;
                plan.File = way.file;
                const std::string table = "t" + std::to_string(++kills);
                if (!KillOnce(base, table, move, kind, plan)) break;
                if (nth >= 200) {
                    ADD_FAILURE() << "the writer never ran through";
                    break;
                }
            }
        }
        std::cout << "[   KILLS  ] " << NameOf(move) << ", " << kind.name << ": " << kills << " kills, "
                  << Told() - told_before << " records told\n";
        return Told() - told_before;
    }
    int Told() const {
        int sum = 0;
        for (const auto& [cause, count] : told_) sum += count;
        return sum;
    }

    std::vector<uint8_t> image_ = std::vector<uint8_t>(512);
    // Records the repairs took out (cause 1) and renumbered, over a test.
    std::map<int, int> told_;
    // The repair is a survivor's: a cursor open since before the move,
    // which refreshes after the kill.
    bool survivor_ = false;
};

// In CI two kinds, which between them have and lack a unique index and a
// note; outside it every one.
std::vector<TKind> Kinds() {
    if (InCI()) return {{"a unique index", true, false}, {"a note and no unique index", false, true}};
    return {{"a unique index", true, false},
            {"no unique index", false, false},
            {"a unique index and a note", true, true},
            {"a note and no unique index", false, true}};
}

// A cut trade leaves two live slots of one identifier in every kind of
// table: some kill must have the repair tell a record.
TEST_F(RepairTellsRecordsTest, ATradeOfContentsAndIdentifiersCutAnywhere) {
    for (const TKind& kind : Kinds()) EXPECT_GT(KillEverywhere(TMove::TradeContents, kind), 0) << kind.name;
}

TEST_F(RepairTellsRecordsTest, ATradeOfIdentifiersCutAnywhere) {
    for (const TKind& kind : Kinds()) EXPECT_GT(KillEverywhere(TMove::TradeIdentifiers, kind), 0) << kind.name;
}

// A process that keeps the table open repairs once it refreshes, and its
// own hook hears the same. (The import opens the table exclusively, so only the
// trades run beside it.)
TEST_F(RepairTellsRecordsTest, ASurvivorRepairingAfterItsRefreshTellsItsHook) {
    survivor_ = true;
    // In CI one kind: the fresh opener's runs cover the others.
    std::vector<TKind> kinds = Kinds();
    if (InCI()) kinds.resize(1);
    for (const TKind& kind : kinds) {
        EXPECT_GT(KillEverywhere(TMove::TradeContents, kind), 0) << kind.name;
        if (!InCI()) {
            EXPECT_GT(KillEverywhere(TMove::TradeIdentifiers, kind), 0) << kind.name;
        }
    }
}

TEST_F(RepairTellsRecordsTest, AnImportMovingIdentifiersCutAnywhere) {
    for (const TKind& kind : Kinds()) KillEverywhere(TMove::Import, kind);
}

}  // namespace
}  // namespace kelpar::testing
