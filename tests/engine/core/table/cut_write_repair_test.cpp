// The first opening of a table whose files a cut-off write left disagreeing
// brings them back from what the data file holds: each case below makes
// the files as a writer killed at some write would leave them, and the
// table must open, pass the whole check and keep every record. Damage of
// another kind still fails verification and changes no byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/file_bytes.h"

namespace kelpar::testing {
namespace {

class CutWriteRepairTest : public EditingFixture {
protected:
    std::string Path(const std::string& extension) const { return Folder() + "stock" + extension; }
    // Opens "stock" with a data-lost hook that notes "cause context" in `lost`.
    std::unique_ptr<TDataCursor> OpenHearingLosses(std::vector<std::string>& lost) {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName("stock");
        c->SetDataLostHook([&lost](TDataCursor&, uint8_t cause, const std::string& context, bool&, bool&) {
            lost.push_back(std::to_string(cause) + " " + context);
        });
        c->OpenCursor();
        return c;
    }
    // Layout numbers read from the stored data header.
    int64_t DataStart() const {
        const std::string d = ReadFile(Path(".DAT"));
        return 127 + 768 * int64_t{LoadLE<uint16_t>(reinterpret_cast<const uint8_t*>(d.data()) + 23)};
    }
    int64_t RecordSize() const {
        const std::string d = ReadFile(Path(".DAT"));
        return LoadLE<uint16_t>(reinterpret_cast<const uint8_t*>(d.data()) + 21);
    }
    // The byte a flush writes past the accounted end before anything else.
    static void SetMark(std::string& data) { data.push_back('\0'); }
    int64_t AccountedSize() const {
        const std::string d = ReadFile(Path(".DAT"));
        return DataStart() + RecordSize() * (LoadLE<int32_t>(reinterpret_cast<const uint8_t*>(d.data()) + 13) - 1);
    }


    TTableFiles SaveFiles() const { return SaveTableFiles(Path("")); }
    void RestoreFiles(const TTableFiles& files) const { RestoreTableFiles(Path(""), files); }
    // Slots (0-based) of the first count whose note reference crosses a file page boundary.
    std::vector<int> TornSlots(int count) const {
        std::vector<int> slots;
        for (int slot = 0; slot < count; ++slot) {
            const int64_t at = DataStart() + slot * RecordSize() + 36;
            if (at / 4096 != (at + 8) / 4096) slots.push_back(slot);
        }
        return slots;
    }
    // A record's own note: it starts with its code.
    static std::string OwnNote(const std::string& code, int length) {
        std::string note(static_cast<size_t>(length), static_cast<char>('a' + (code.back() + code.size()) % 26));
        note.replace(0, code.size(), code);
        return note;
    }
    static std::string Code(int i) {
        char code[16];
        std::snprintf(code, sizeof code, "B%04d", i);
        return code;
    }
    // count records B0000.. with a note of one block each.
    void FillOneBlockNotes(int count) {
        TDataCursor& c = Open("stock", true);
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> image = Image(c, {Code(i), "n" + std::to_string(i % 7), i});
            const std::string note = OwnNote(Code(i), 100);
            ASSERT_EQ(c.OpenBlob(kNotesField, image.data(), 2, false, true), 0);
            ASSERT_EQ(c.PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                                static_cast<int32_t>(note.size()), false),
                      0);
            c.AppendRecord(image.data(), false);
        }
        cursors_.clear();
    }
    // code -> note of every live record.
    static std::map<std::string, std::string> Notes(TDataCursor& c) {
        std::map<std::string, std::string> notes;
        std::vector<uint8_t> image(c.RecordSize());
        c.SelectIndex(0);
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            int32_t size = 0;
            EXPECT_EQ(c.OpenBlob(kNotesField, image.data(), 1, false, true), 0);
            EXPECT_EQ(c.GetBlobSize(kNotesField, image.data(), false, size), 0);
            std::string note(static_cast<size_t>(size), '\0');
            int32_t read = 0;
            if (size > 0) {
                EXPECT_EQ(c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()), size, read,
                                    false),
                          0);
            }
            c.FreeBlob(kNotesField, image.data(), false, true);
            notes[Row(c, image.data()).code] = note;
        }
        return notes;
    }
    // In a child: record code's note replaced (by note, in a transaction
    // when asked) or, with an empty note, the record deleted (unless code is
    // empty) and S1 appended with a note of one block; the process dies at
    // its kill_at-th write from the commit or flush on. 0 when it got through.
    static int CutChange(const std::string& folder, const std::string& code, bool transaction, const std::string& note,
                         int64_t kill_at) {
        FreshEngine();
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
        TDataCursor c(*directory);
        c.SetTableName("stock");
        c.OpenCursor();
        if (transaction) directory->StartTransaction();
        std::vector<uint8_t> image(c.RecordSize());
        // No code: S1 appended alone.
        if (!code.empty() && (!GoTo(c, code) || c.GetCurRecord(image.data(), false) != 0 ||
                              c.GetCurRecord(image.data(), true) != 0)) {
            return 3;
        }
        os::fault::TFaultPlan kill;
        kill.Kind = os::fault::Call::Write;
        kill.Nth = kill_at;
        kill.Kill = true;
        if (!transaction) os::fault::Arm(kill);
        if (note.empty()) {
            if (!code.empty()) c.DeleteRecord(image.data(), false);
            std::vector<uint8_t> added = Image(c, {"S1", "s", 1});
            const std::string own = OwnNote("S1", 100);
            if (c.OpenBlob(kNotesField, added.data(), 2, false, true) != 0 ||
                c.PutBlob(kNotesField, added.data(), 0, reinterpret_cast<const uint8_t*>(own.data()),
                          static_cast<int32_t>(own.size()), false) != 0) {
                return 4;
            }
            c.AppendRecord(added.data(), false);
        } else {
            if (c.OpenBlob(kNotesField, image.data(), 2, false, true) != 0 ||
                c.TruncateBlob(kNotesField, image.data(), 0, false) != 0 ||
                c.PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                          static_cast<int32_t>(note.size()), false) != 0) {
                return 4;
            }
            c.ModifyRecord(image.data(), true, false);
        }
        if (transaction) {
            os::fault::Arm(kill);
            directory->Commit(true, false);
        }
        os::fault::Disarm();
        return 0;
    }
    // Runs CutChange in a child: -1 when it died at the write.
    int RunCutChange(const std::string& code, bool transaction, const std::string& note, int64_t kill_at) {
        const std::string folder = dir_.path();
        ChildProcess child([&](Channel&) { return CutChange(folder, code, transaction, note, kill_at); });
        return child.Wait();
    }

    // Opens the table afresh; the check's problems (empty: sound) and the codes met.
    std::vector<std::string> OpenAndCheck(std::map<int32_t, StockRow>& rows) {
        TDataCursor& c = Open();
        std::vector<std::string> problems = CheckTableFiles(*c.Table());
        rows.clear();
        for (int slot = 0; slot <= c.GetIndexCount(); ++slot) {
            c.SelectIndex(slot);
            c.SetToBegin();
            std::vector<uint8_t> image(c.RecordSize());
            std::map<int32_t, StockRow> seen;
            while (c.GetNextRecord(image.data()) == 0) seen.emplace(Id(image.data()), Row(c, image.data()));
            if (slot == 0) {
                rows = seen;
            } else if (seen != rows) {
                problems.push_back("index " + std::to_string(slot) + " holds other records than the primary");
            }
        }
        return problems;
    }
};

TEST_F(CutWriteRepairTest, ATailBeyondTheHeaderIsCutOff) {
    MakeStock("stock", true);
    FillWithNotes(20, true);
    std::string data = ReadFile(Path(".DAT"));
    const size_t whole = data.size();
    // One record and a half written, the header not.
    data.append(static_cast<size_t>(RecordSize() * 3 / 2), '\x01');
    WriteFile(Path(".DAT"), data);
    std::map<int32_t, StockRow> rows;
    EXPECT_TRUE(TableFilesSound(OpenAndCheck(rows)));
    EXPECT_EQ(rows.size(), 20u);
    cursors_.clear();
    EXPECT_EQ(ReadFile(Path(".DAT")).size(), whole);
}

// The index file of an earlier moment beside a newer data file: records
// appended, changed and deleted since, as when the writer died between the
// data file's writes and the index file's.
TEST_F(CutWriteRepairTest, AnIndexFileBehindTheRecordsIsBuiltAgain) {
    MakeStock("stock", true);
    FillWithNotes(10, true);
    const std::string old_index = ReadFile(Path(".IDX"));
    {
        TDataCursor& c = Open();
        std::vector<uint8_t> image = Image(c, {"Z1", "late", 99});
        c.AppendRecord(image.data(), false);
        c.SetToBegin();
        ASSERT_EQ(c.GetNextRecord(image.data()), 0);
        c.DeleteRecord(image.data(), false);
        cursors_.clear();
    }
    std::string data = ReadFile(Path(".DAT"));
    SetMark(data);
    WriteFile(Path(".DAT"), data);
    WriteFile(Path(".IDX"), old_index);
    std::map<int32_t, StockRow> rows;
    EXPECT_TRUE(TableFilesSound(OpenAndCheck(rows)));
    EXPECT_EQ(rows.size(), 10u);
    bool late = false;
    for (const auto& [id, row] : rows) late = late || row.code == "Z1";
    EXPECT_TRUE(late);
    cursors_.clear();
    EXPECT_EQ(static_cast<int64_t>(ReadFile(Path(".DAT")).size()), AccountedSize());
}

// A record whose note chain runs past the BLOB file's end keeps its fields;
// the note goes, and the data-lost hook hears of it.
TEST_F(CutWriteRepairTest, AChainPastTheEndIsDroppedAndReported) {
    MakeStock("stock", true);
    FillWithNotes(4, true);
    std::string data = ReadFile(Path(".DAT"));
    SetMark(data);
    const size_t notes = static_cast<size_t>(DataStart() + RecordSize() * 2 + 36);
    ASSERT_EQ(data[notes], 1);
    StoreLE<int32_t>(reinterpret_cast<uint8_t*>(data.data()) + notes + 1, 5000);
    WriteFile(Path(".DAT"), data);
    std::vector<std::string> lost;
    auto c = OpenHearingLosses(lost);
    EXPECT_EQ(lost, std::vector<std::string>{"4 Notes"});
    EXPECT_TRUE(TableFilesSound(*c->Table()));
    c.reset();
    std::map<int32_t, StockRow> rows;
    EXPECT_TRUE(TableFilesSound(OpenAndCheck(rows)));
    EXPECT_EQ(rows.size(), 4u);
}

// A chain whose first block counts more bytes than its blocks hold: the
// note goes (reported), and the blocks it met, claimed by no value, are
// free again; the other notes keep theirs.
TEST_F(CutWriteRepairTest, AChainShorterThanItsLengthIsDroppedAndItsBlocksFreed) {
    MakeStock("stock", true);
    FillWithNotes(12, true);
    std::string data = ReadFile(Path(".DAT"));
    SetMark(data);
    WriteFile(Path(".DAT"), data);
    // Record 11's note (700 bytes) takes two blocks.
    const size_t notes = static_cast<size_t>(DataStart() + RecordSize() * 10 + 36);
    ASSERT_EQ(data[notes], 1);
    const int32_t first = LoadLE<int32_t>(reinterpret_cast<const uint8_t*>(data.data()) + notes + 1);
    std::string blob = ReadFile(Path(".BLB"));
    uint8_t* length = reinterpret_cast<uint8_t*>(blob.data()) + 512 + (first - 1) * 512 + 14;
    ASSERT_EQ(LoadLE<int32_t>(length), 700);
    StoreLE<int32_t>(length, 700 + 494);
    WriteFile(Path(".BLB"), blob);
    std::vector<std::string> lost;
    auto c = OpenHearingLosses(lost);
    EXPECT_EQ(lost, std::vector<std::string>{"4 Notes"});
    EXPECT_TRUE(TableFilesSound(*c->Table()));
    c.reset();
    std::map<int32_t, StockRow> rows;
    EXPECT_TRUE(TableFilesSound(OpenAndCheck(rows)));
    EXPECT_EQ(rows.size(), 12u);
}

// A record deleted and another appended in one commit cut off after the BLOB
// blocks: the deleted record's slot, never written, still names its first
// block, which now starts the new record's note. The chain carries another
// BlobId: the old record's note goes (reported), the new record keeps its own.
TEST_F(CutWriteRepairTest, AChainOfAnotherValueIsNotTheRecords) {
    MakeStock("stock", true);
    FillWithNotes(4, true);
    std::string data = ReadFile(Path(".DAT"));
    SetMark(data);
    const size_t notes = static_cast<size_t>(DataStart() + 36);
    const size_t r = static_cast<size_t>(RecordSize());
    // Slot 2 takes slot 3's first block and keeps its own BlobId.
    std::memcpy(data.data() + notes + r + 1, data.data() + notes + 2 * r + 1, 4);
    WriteFile(Path(".DAT"), data);
    std::vector<std::string> lost;
    auto c = OpenHearingLosses(lost);
    EXPECT_EQ(lost, std::vector<std::string>{"4 Notes"});
    EXPECT_TRUE(TableFilesSound(*c->Table()));
    std::map<std::string, std::string> found;
    std::vector<uint8_t> image(c->RecordSize());
    c->SetToBegin();
    while (c->GetNextRecord(image.data()) == 0) {
        int32_t size = 0;
        ASSERT_EQ(c->OpenBlob(kNotesField, image.data(), 1, false, true), 0);
        ASSERT_EQ(c->GetBlobSize(kNotesField, image.data(), false, size), 0);
        std::string note(static_cast<size_t>(size), '\0');
        int32_t read = 0;
        if (size > 0) {
            ASSERT_EQ(c->GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()), size, read,
                                 false),
                      0);
        }
        c->FreeBlob(kNotesField, image.data(), false, true);
        found[Row(*c, image.data()).code] = note;
    }
    EXPECT_EQ(found["A001"], "");
    EXPECT_EQ(found["A002"], std::string(380, 'c'));
    EXPECT_EQ(found["A003"], std::string(420, 'd'));
}

// A note changed outside a transaction goes to fresh blocks, the old chain
// freed only after the data header; a record appended goes into the first
// free slot, which the data header, written after the records, still names.
// The writer killed inside the record's write, stopped at the file page
// boundary that its note reference crosses: the new first block beside the
// old BlobId. The chain is the record's new note, and the old one goes free.
// A record that had no note and gets one the same way: past the boundary its
// reference is still empty, which no note's reference is; the chain is the
// record's new note too.
TEST_F(CutWriteRepairTest, AReferenceTornAtAPageBoundaryKeepsItsNewChain) {
    enum class TWay { Changed, NoneBefore, Appended };
    for (const TWay way : {TWay::Changed, TWay::NoneBefore, TWay::Appended}) {
        const bool append = way == TWay::Appended;
        SCOPED_TRACE(append ? "appended into a free slot" : way == TWay::Changed ? "note changed" : "note given");
        cursors_.clear();
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) std::filesystem::remove(Path(extension));
        MakeStock("stock", true);
        FillWithNotes(4, true);
        const int slot = TornSlots(4).at(0);
        const std::string code = "A00" + std::to_string(slot);
        const std::string note = append ? "" : std::string(600, 'z');
        if (way == TWay::NoneBefore) {
            TDataCursor& c = Open();
            ASSERT_TRUE(GoTo(c, code));
            std::vector<uint8_t> image(c.RecordSize());
            ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
            ASSERT_EQ(c.GetCurRecord(image.data(), true), 0);
            ASSERT_EQ(c.OpenBlob(kNotesField, image.data(), 2, false, true), 0);
            ASSERT_EQ(c.TruncateBlob(kNotesField, image.data(), 0, false), 0);
            c.ModifyRecord(image.data(), true, false);
            cursors_.clear();
        }
        if (append) {
            TDataCursor& c = Open();
            ASSERT_TRUE(GoTo(c, code));
            std::vector<uint8_t> image(c.RecordSize());
            ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
            ASSERT_EQ(c.GetCurRecord(image.data(), true), 0);
            c.DeleteRecord(image.data(), false);
            cursors_.clear();
        }
        const auto base = SaveFiles();
        ASSERT_EQ(RunCutChange(append ? "" : code, false, note, 1000), 0);
        const std::string whole = ReadFile(Path(".DAT"));
        // The last write before the record's: the blocks and the BLOB header went.
        const size_t at = static_cast<size_t>(DataStart() + slot * RecordSize());
        const size_t r = static_cast<size_t>(RecordSize());
        std::optional<std::map<std::string, std::string>> cut;
        for (int64_t n = 1; n < 100; ++n) {
            RestoreFiles(base);
            if (RunCutChange(append ? "" : code, false, note, n) == 0) break;
            const std::string data = ReadFile(Path(".DAT"));
            if (data.compare(at, r, base.at(".DAT"), at, r) != 0) break;
            if (ReadFile(Path(".BLB")) != base.at(".BLB")) cut = SaveFiles();
        }
        ASSERT_TRUE(cut.has_value());
        const size_t boundary = (at + 36) / 4096 * 4096 + 4096;
        cut->at(".DAT").replace(at, boundary - at, whole, at, boundary - at);
        RestoreFiles(*cut);
        std::vector<std::string> lost;
        auto c = OpenHearingLosses(lost);
        EXPECT_TRUE(lost.empty());
        EXPECT_TRUE(TableFilesSound(*c->Table()));
        const auto notes = Notes(*c);
        if (append) {
            EXPECT_EQ(notes.at("S1"), OwnNote("S1", 100));
        } else {
            EXPECT_EQ(notes.at(code), note);
        }
        EXPECT_EQ(notes.size(), 4u);
    }
}

// A commit that deletes a record whose note reference crosses a file page
// boundary and appends one whose note takes the freed block (or replaces the
// record's note by a longer one starting there), killed at each of its
// writes. The record's slot is never written part way here, so its chain of
// another BlobId cannot be told from another record's: the record keeps its
// own note, old or new, or none (reported), never another's. The slots
// cross the boundary after each of 3..8 of the reference's 9 bytes; CI takes
// two of them (the first block whole before it, and the BlobId split).
TEST_F(CutWriteRepairTest, ACommitCutOffNeverGivesARecordAnothersNote) {
    MakeStock("stock", true);
    const bool short_run = InCI();
    const int records = short_run ? 370 : 460;
    FillOneBlockNotes(records);
    const auto base = SaveFiles();
    std::vector<int> torn = TornSlots(records);
    ASSERT_GE(torn.size(), short_run ? 5u : 6u);
    if (short_run) torn = {torn[1], torn[4]};
    for (const int slot : torn) {
        const std::string victim = Code(slot);
        for (const bool replace : {false, true}) {
            const std::string new_note = replace ? OwnNote(victim, 700) : "";
            for (int64_t n = 1;; ++n) {
                SCOPED_TRACE(victim + (replace ? " replaced" : " deleted") + ", killed at write " + std::to_string(n));
                ASSERT_LT(n, 100);
                RestoreFiles(base);
                const int ended = RunCutChange(victim, true, new_note, n);
                ASSERT_TRUE(ended == 0 || ended == -1) << ended;
                std::vector<std::string> lost;
                auto c = OpenHearingLosses(lost);
                EXPECT_TRUE(TableFilesSound(*c->Table()));
                const auto notes = Notes(*c);
                c.reset();
                for (int i = 0; i < records; ++i) {
                    if (i == slot) continue;
                    EXPECT_EQ(notes.count(Code(i)) == 1 ? notes.at(Code(i)) : "missing", OwnNote(Code(i), 100));
                }
                if (auto s1 = notes.find("S1"); s1 != notes.end()) {
                    EXPECT_EQ(s1->second, OwnNote("S1", 100));
                }
                if (auto v = notes.find(victim); v != notes.end()) {
                    const bool own = v->second == OwnNote(victim, 100) || (replace && v->second == new_note);
                    EXPECT_TRUE(own || (v->second.empty() && !lost.empty()))
                        << "a note of " << v->second.size() << " bytes starting " << v->second.substr(0, 5);
                } else {
                    EXPECT_FALSE(replace) << "the record is gone";
                }
                if (ended == 0) break;
            }
        }
    }
}

// A record whose torn reference leads to the chain that a later record
// names whole: the chain is that record's, the torn one's note goes.
TEST_F(CutWriteRepairTest, AChainNamedWholeIsNotATornReferences) {
    MakeStock("stock", true);
    FillOneBlockNotes(100);
    const std::vector<int> torn = TornSlots(100);
    ASSERT_FALSE(torn.empty());
    const int slot = torn.back();
    std::string data = ReadFile(Path(".DAT"));
    SetMark(data);
    const size_t notes = static_cast<size_t>(DataStart() + 36);
    const size_t r = static_cast<size_t>(RecordSize());
    std::memcpy(data.data() + notes + slot * r + 1, data.data() + notes + (slot + 5) * r + 1, 4);
    WriteFile(Path(".DAT"), data);
    std::vector<std::string> lost;
    auto c = OpenHearingLosses(lost);
    EXPECT_EQ(lost, std::vector<std::string>{"4 Notes"});
    EXPECT_TRUE(TableFilesSound(*c->Table()));
    const auto found = Notes(*c);
    EXPECT_EQ(found.at(Code(slot)), "");
    EXPECT_EQ(found.at(Code(slot + 5)), OwnNote(Code(slot + 5), 100));
}

// Two live records of one unique key (a key change cut off before the old
// record was deleted): the later slot goes, reported with the index.
TEST_F(CutWriteRepairTest, ADuplicateOfAUniqueKeyIsTakenOutAndReported) {
    MakeStock("stock", false);
    FillWithNotes(3, false);
    std::string data = ReadFile(Path(".DAT"));
    SetMark(data);
    const size_t r = static_cast<size_t>(RecordSize());
    const size_t first = static_cast<size_t>(DataStart());
    // Slot 3 takes slot 1's code.
    std::memcpy(data.data() + first + 2 * r + 9, data.data() + first + 9, 10);
    WriteFile(Path(".DAT"), data);
    std::vector<std::string> lost;
    auto c = OpenHearingLosses(lost);
    EXPECT_EQ(lost, std::vector<std::string>{"1 "});
    c.reset();
    std::map<int32_t, StockRow> rows;
    EXPECT_TRUE(TableFilesSound(OpenAndCheck(rows)));
    EXPECT_EQ(rows.size(), 2u);
}

// Copies of slots at the tail, counted by the header: a second live slot of
// one record identifier is kept under an identifier of its own, then taken
// out by the unique primary index that holds its code already, and no two
// slots share a key of the internal index (status and record identifier),
// whatever the copies held. Records appended and deleted afterwards keep it so.
TEST_F(CutWriteRepairTest, CopiesInTheTailLeaveEveryIndexSound) {
    struct Copy {
        int slot;      // 0-based: 0 is live, 1 deleted
        bool deleted;  // the copy's status
    };
    struct Case {
        const char* what;
        std::vector<Copy> copies;
        bool half;  // half a record more, not counted
        size_t live;
    };
    const Case cases[] = {
        {"two copies of a live record", {{0, false}, {0, false}}, false, 5},
        {"a copy of a deleted record", {{1, true}}, false, 5},
        {"two copies of a deleted record", {{1, true}, {1, true}}, false, 5},
        {"a live and a deleted copy of a live record", {{0, false}, {0, true}}, false, 5},
        {"deleted copies of a live record, the record live again", {{0, true}, {1, false}, {0, true}}, false, 6},
        {"three copies of a live record and half a fourth", {{2, false}, {2, false}, {2, false}}, true, 5},
    };
    MakeStock("stock", false);
    FillWithNotes(6, false);
    {
        TDataCursor& c = Open();
        ASSERT_TRUE(GoTo(c, "A001"));
        std::vector<uint8_t> image(c.RecordSize());
        ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
        ASSERT_EQ(c.GetCurRecord(image.data(), true), 0);
        c.DeleteRecord(image.data(), false);
        cursors_.clear();
    }
    const auto base = SaveFiles();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        RestoreFiles(base);
        std::string data = base.at(".DAT");
        const size_t r = static_cast<size_t>(RecordSize());
        for (const Copy& copy : k.copies) {
            std::string slot = data.substr(static_cast<size_t>(DataStart()) + copy.slot * r, r);
            slot[0] = copy.deleted ? 1 : 0;
            data += slot;
        }
        auto* next = reinterpret_cast<uint8_t*>(data.data()) + 13;
        StoreLE<int32_t>(next, LoadLE<int32_t>(next) + static_cast<int32_t>(k.copies.size()));
        if (k.half) data.append(r / 2, '\x01');
        SetMark(data);
        WriteFile(Path(".DAT"), data);
        std::map<int32_t, StockRow> rows;
        EXPECT_TRUE(TableFilesSound(OpenAndCheck(rows)));
        EXPECT_EQ(rows.size(), k.live);
        TDataCursor& c = Open();
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> image = Image(c, {"Z" + std::to_string(i), "z", i});
            c.AppendRecord(image.data(), false);
        }
        ASSERT_TRUE(GoTo(c, "Z1"));
        std::vector<uint8_t> image(c.RecordSize());
        ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
        ASSERT_EQ(c.GetCurRecord(image.data(), true), 0);
        c.DeleteRecord(image.data(), false);
        cursors_.clear();
        EXPECT_TRUE(TableFilesSound(OpenAndCheck(rows)));
        EXPECT_EQ(rows.size(), k.live + 2);
        cursors_.clear();
    }
}

// Bytes that no cut-off write leaves: verification fails as before and not a
// byte of any file changes, the write mark set or not.
TEST_F(CutWriteRepairTest, OtherDamageStillFailsAndChangesNothing) {
    struct Case {
        const char* what;
        void (*damage)(std::string& data, std::string& index, int64_t start, int64_t record);
    };
    const Case cases[] = {
        {"a file shorter than its header", [](std::string& d, std::string&, int64_t, int64_t r) {
             d.resize(d.size() - 2 * static_cast<size_t>(r));
         }},
        {"a field descriptor overwritten", [](std::string& d, std::string&, int64_t, int64_t) {
             std::memset(d.data() + 127 + 2, 0xA7, 40);
         }},
        {"a foreign index header", [](std::string&, std::string& i, int64_t, int64_t) {
             std::memset(i.data() + 14, 0x5C, 120);
         }},
    };
    for (const bool mark : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.what) + (mark ? ", marked" : ""));
            for (const char* extension : {".DAT", ".IDX", ".BLB"}) std::filesystem::remove(Path(extension));
            MakeStock("stock", true);
            FillWithNotes(5, true);
            std::string data = ReadFile(Path(".DAT"));
            std::string index = ReadFile(Path(".IDX"));
            if (mark) SetMark(data);
            // One more whole record, as a cut-off append leaves it.
            data.append(static_cast<size_t>(RecordSize()), '\0');
            k.damage(data, index, DataStart(), RecordSize());
            WriteFile(Path(".DAT"), data);
            WriteFile(Path(".IDX"), index);
            const std::string blob = ReadFile(Path(".BLB"));
            EXPECT_EQ(CodeOf([&] { Open(); }), KELPAR_HEADERCORRUPT);
            cursors_.clear();
            EXPECT_TRUE(ReadFile(Path(".DAT")) == data);
            EXPECT_TRUE(ReadFile(Path(".IDX")) == index);
            EXPECT_TRUE(ReadFile(Path(".BLB")) == blob);
        }
    }
}

// Every flush takes its write mark off again, so that a table closed
// normally is not repaired at its next opening; index pages alone leave the
// data file as it was.
TEST_F(CutWriteRepairTest, NormalWritesLeaveNoMark) {
    MakeStock("stock", true);
    FillWithNotes(6, true);
    EXPECT_EQ(static_cast<int64_t>(ReadFile(Path(".DAT")).size()), AccountedSize());
    TDataCursor& c = Open("stock", true);
    std::vector<uint8_t> image = Image(c, {"X", "x", 1});
    c.AppendRecord(image.data(), false);
    c.FlushBuffers(true, false, true, true, true);
    EXPECT_EQ(static_cast<int64_t>(ReadFile(Path(".DAT")).size()), AccountedSize());
    TIndexDesc extra;
    extra.IndexName = "Extra";
    extra.KeyFieldCount = 1;
    extra.KeyFields[0] = kQtyField;
    const std::string before = ReadFile(Path(".DAT"));
    c.AddSecondaryIndex(extra);
    c.DeleteIndex("Extra", true);
    EXPECT_TRUE(ReadFile(Path(".DAT")) == before);
    cursors_.clear();
    const std::string index = ReadFile(Path(".IDX"));
    std::map<int32_t, StockRow> rows;
    EXPECT_TRUE(TableFilesSound(OpenAndCheck(rows)));
    EXPECT_EQ(rows.size(), 7u);
    cursors_.clear();
    // Not rebuilt: the pages stand as they were written.
    EXPECT_TRUE(ReadFile(Path(".IDX")) == index);
}

}  // namespace
}  // namespace kelpar::testing
