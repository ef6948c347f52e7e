// The repair of a cut write relies only on what it has checked, and where
// the files show damage that no cut-off write leaves it refuses with 8961
// before it writes a byte; where it repairs, it keeps each record whole and
// leaves every file matching its header. Openings that are refused leave the
// folder as they found it, and a reader that may not write is told what the
// table needs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "support/child_process.h"
#include "support/file_bytes.h"

namespace kelpar::testing {
namespace {

int32_t I32(const std::string& bytes, size_t at) { return LoadLE<int32_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + at); }
void PutI32(std::string& bytes, size_t at, int32_t value) {
    StoreLE<int32_t>(reinterpret_cast<uint8_t*>(bytes.data()) + at, value);
}

// Layout numbers of the stored files.
constexpr size_t kDataBlockSizeAt = 4;
constexpr size_t kDataDeletedHeadAt = 9;
constexpr size_t kDataNextRecordAt = 13;
constexpr size_t kIndexSlotsAt = 14;
constexpr size_t kIndexSlotSize = 120;
constexpr size_t kSlotKeyLengthAt = 31;
constexpr size_t kBlobNextBlockAt = 13;
constexpr int64_t kBlobHeader = 512;
constexpr int64_t kBlockSize = 512;

class CutWriteRefusalTest : public EditingFixture {
protected:
    std::string Path(const std::string& extension) const { return Folder() + "stock" + extension; }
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

    // Each report "cause context", and where it names a record
    // " [slot, identifier it held, identifier now]".
    std::unique_ptr<TDataCursor> OpenHearingLosses(std::vector<std::string>& lost) {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName("stock");
        c->SetDataLostHook([&lost](TDataCursor& cursor, uint8_t cause, const std::string& context, bool&, bool&) {
            std::string line = std::to_string(cause) + " " + context;
            if (const TDataCursor::TLostRecord* r = cursor.LostRecord()) {
                line += " [" + std::to_string(r->RecordNo) + ", " + std::to_string(r->RecordId) + ", " +
                        std::to_string(r->NewRecordId) + "]";
            }
            lost.push_back(line);
        });
        c->OpenCursor();
        return c;
    }

    // The data file written with the write mark after it, so that the next
    // opening repairs it; the data-lost hook must hear exactly what is
    // expected (nothing by default) and the files must be sound. Every
    // index's rows afterwards: code -> note.
    std::map<std::string, std::string> RepairQuietly(std::string data, const std::vector<std::string>& heard = {}) {
        SetMark(data);
        WriteFile(Path(".DAT"), data);
        std::vector<std::string> lost;
        auto c = OpenHearingLosses(lost);
        EXPECT_EQ(lost, heard);
        EXPECT_TRUE(TableFilesSound(*c->Table()));
        return ReadEveryIndex(*c);
    }

    void Remake(bool notes, int count, const TTableDefinition* definition = nullptr) {
        cursors_.clear();
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) std::filesystem::remove(Path(extension));
        MakeStock("stock", notes, definition);
        FillWithNotes(count, notes);
    }

    // Every index in turn: the same records as the primary; code -> note.
    std::map<std::string, std::string> ReadEveryIndex(TDataCursor& c) {
        std::map<std::string, std::string> primary;
        for (int slot = 0; slot <= c.GetIndexCount(); ++slot) {
            c.SelectIndex(slot);
            c.SetToBegin();
            std::vector<uint8_t> image(c.RecordSize());
            std::map<std::string, std::string> seen;
            while (c.GetNextRecord(image.data()) == 0) {
                std::string note;
                if (c.FieldCount() >= kNotesField) {
                    int32_t size = 0;
                    EXPECT_EQ(c.OpenBlob(kNotesField, image.data(), 1, false, true), 0);
                    EXPECT_EQ(c.GetBlobSize(kNotesField, image.data(), false, size), 0);
                    note.resize(static_cast<size_t>(size));
                    int32_t read = 0;
                    if (size > 0) {
                        EXPECT_EQ(c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()),
                                            size, read, false),
                                  0);
                    }
                    c.FreeBlob(kNotesField, image.data(), false, true);
                }
                seen[Row(c, image.data()).code] = note;
            }
            if (slot == 0) {
                primary = seen;
            } else {
                EXPECT_EQ(seen, primary) << "index " << slot;
            }
        }
        return primary;
    }
};

// Damage that no cut-off write leaves, with the write mark beside it: the
// opening refuses with 8961 and no byte of any file changes (no new mark
// first, no emptied index file). The descriptor cases are refused the same
// way without the mark.
TEST_F(CutWriteRefusalTest, DamageTheRepairCannotExplainIsRefusedBeforeAnyWrite) {
    struct Case {
        const char* what;
        bool marked_only;
        void (*damage)(std::string& data, std::string& index, std::string& blob);
    };
    const Case cases[] = {
        {"a key length of a secondary index", false,
         [](std::string&, std::string& i, std::string&) {
             i[kIndexSlotsAt + 1 * kIndexSlotSize + kSlotKeyLengthAt] ^= 0x01;
         }},
        {"the key length of the internal index", false,
         [](std::string&, std::string& i, std::string&) {
             i[kIndexSlotsAt + 31 * kIndexSlotSize + kSlotKeyLengthAt] ^= 0x02;
         }},
        {"a larger BLOB block size", true, [](std::string& d, std::string&, std::string&) { PutI32(d, kDataBlockSizeAt, 1024); }},
        {"a smaller BLOB block size", true, [](std::string& d, std::string&, std::string&) { PutI32(d, kDataBlockSizeAt, 256); }},
        {"an odd BLOB block size", true, [](std::string& d, std::string&, std::string&) { PutI32(d, kDataBlockSizeAt, 500); }},
        {"a counted BLOB block missing", true,
         [](std::string&, std::string&, std::string& b) { b.resize(b.size() - kBlockSize); }},
    };
    for (const bool mark : {false, true}) {
        for (const Case& k : cases) {
            if (k.marked_only && !mark) continue;
            SCOPED_TRACE(std::string(k.what) + (mark ? ", marked" : ""));
            Remake(true, 30);
            std::string data = ReadFile(Path(".DAT"));
            std::string index = ReadFile(Path(".IDX"));
            std::string blob = ReadFile(Path(".BLB"));
            if (mark) SetMark(data);
            k.damage(data, index, blob);
            WriteFile(Path(".DAT"), data);
            WriteFile(Path(".IDX"), index);
            WriteFile(Path(".BLB"), blob);
            for (int attempt = 0; attempt < 2; ++attempt) {
                EXPECT_EQ(CodeOf([&] { Open(); }), KELPAR_HEADERCORRUPT);
                cursors_.clear();
                EXPECT_TRUE(ReadFile(Path(".DAT")) == data);
                EXPECT_TRUE(ReadFile(Path(".IDX")) == index);
                EXPECT_TRUE(ReadFile(Path(".BLB")) == blob);
            }
        }
    }
}

// What a cut-off write can leave in the BLOB file, with the mark: blocks
// past the header's count (written before a header that never came), or
// part of one. The repair keeps every value and leaves the file holding
// exactly the blocks its header counts.
TEST_F(CutWriteRefusalTest, TheBlobFileMatchesItsHeaderAfterARepair) {
    struct Case {
        const char* what;
        void (*change)(std::string& blob);
    };
    const Case cases[] = {
        {"two blocks past the count", [](std::string& b) { b.append(2 * kBlockSize, '\x07'); }},
        {"a block and a half past the count", [](std::string& b) { b.append(3 * kBlockSize / 2, '\x07'); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Remake(true, 12);
        std::string data = ReadFile(Path(".DAT"));
        std::string blob = ReadFile(Path(".BLB"));
        SetMark(data);
        k.change(blob);
        WriteFile(Path(".DAT"), data);
        WriteFile(Path(".BLB"), blob);
        std::vector<std::string> lost;
        auto c = OpenHearingLosses(lost);
        EXPECT_TRUE(TableFilesSound(*c->Table()));
        const std::map<std::string, std::string> notes = ReadEveryIndex(*c);
        c.reset();
        EXPECT_EQ(notes.size(), 12u);
        for (int i = 0; i < 12; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "A%03d", i);
            EXPECT_EQ(notes.at(code), std::string(300 + i * 40, static_cast<char>('a' + i % 26))) << code;
        }
        EXPECT_TRUE(lost.empty());
        blob = ReadFile(Path(".BLB"));
        EXPECT_EQ(static_cast<int64_t>(blob.size()), kBlobHeader + (I32(blob, kBlobNextBlockAt) - 1) * kBlockSize);
        EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
    }
}

// A second live slot repeating the record before it, record identifier and
// note included, as a cut commit that moved records between slots may leave
// it: nothing proves it a copy, so it is kept as another record and given an
// identifier of its own, then taken out by the unique primary index that
// holds its code already. The first slot stays with every key and its note;
// the hook hears of the later slot by name (and of its note, which the first
// slot's chain holds).
TEST_F(CutWriteRefusalTest, ACopyOfARecordKeepsTheOriginalWithAllItsKeys) {
    for (const bool notes : {false, true}) {
        SCOPED_TRACE(notes ? "with notes" : "without notes");
        Remake(notes, 19);
        std::string data = ReadFile(Path(".DAT"));
        const size_t r = static_cast<size_t>(RecordSize());
        const size_t last = static_cast<size_t>(DataStart()) + 18 * r;
        ASSERT_EQ(data.size(), last + r);
        std::string copy = data.substr(last, r);
        PutI32(copy, 1, 20);
        data += copy;
        PutI32(data, kDataNextRecordAt, 21);
        std::vector<std::string> heard{"1  [20, 19, 0]"};
        if (notes) heard.insert(heard.begin(), "4 Notes");
        const std::map<std::string, std::string> rows = RepairQuietly(data, heard);
        EXPECT_EQ(rows.size(), 19u);
        ASSERT_TRUE(rows.contains("A018"));
        if (notes) {
            EXPECT_EQ(rows.at("A018"), std::string(300 + 18 * 40, 's'));
        }
        EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
    }
}

// Two live slots of one identifier, each another record: an import cut off
// while it moved an identifier between records, or a write torn inside a
// slot's identifier (its bytes of two identifiers then may be another
// record's). Both stay with every key and note, and nothing is lost: the
// one whose identifier a page boundary crosses gets one above every
// identifier met, else the later, and the hook hears it by name; the other
// keeps its own.
TEST_F(CutWriteRefusalTest, TwoRecordsOfOneIdentifierBothStay) {
    // A field of 23 bytes after the note makes records of 69 bytes, so that
    // the identifier of slot 51 crosses the second page boundary.
    TTableDefinition wide = StockDefinition(true);
    wide.Fields.push_back(Field(6, "Pad", kFieldTypeString, 22, 23, 45));
    const struct {
        const char* name;
        bool notes;
        bool torn_first;
    } cases[] = {
        {"moved, no notes", false, false},
        {"moved, with notes", true, false},
        {"the first slot's identifier crosses a page", true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const int count = k.torn_first ? 60 : 19;
        Remake(k.notes, count, k.torn_first ? &wide : nullptr);
        std::string data = ReadFile(Path(".DAT"));
        const int64_t r = RecordSize();
        // Slot n (1-based) holds A<n-1> with identifier n. first: the slot
        // that keeps the identifier unless its own crosses a page boundary.
        const int first = k.torn_first ? 51 : 5;
        const int64_t first_id_at = DataStart() + (first - 1) * r + 5;
        ASSERT_EQ(first_id_at / 4096 != (first_id_at + 3) / 4096, k.torn_first);
        const int later = count;
        const int id = k.torn_first ? later : first;
        const int changed = k.torn_first ? first : later;
        PutI32(data, static_cast<size_t>(DataStart() + (changed - 1) * r + 5), id);
        const int renamed_slot = k.torn_first ? first : later;
        const std::string told = "5 Record identifier " + std::to_string(id) + " is now " + std::to_string(count + 1) +
                                 (k.torn_first ? "; a cut write may have torn the old one: the identifier it had is not known"
                                               : "") +
                                 " [" + std::to_string(renamed_slot) + ", " + std::to_string(id) + ", " +
                                 std::to_string(count + 1) + "]";
        const std::map<std::string, std::string> notes_of = RepairQuietly(data, {told});
        EXPECT_EQ(notes_of.size(), static_cast<size_t>(count));
        auto code = [](int slot) {
            char text[16];
            std::snprintf(text, sizeof text, "A%03d", slot - 1);
            return std::string(text);
        };
        if (k.notes) {
            EXPECT_EQ(notes_of.at(code(changed)),
                      std::string(300 + (changed - 1) * 40, static_cast<char>('a' + (changed - 1) % 26)));
        }
        const std::map<int32_t, StockRow> rows = ReadAll();
        const int keeps = k.torn_first ? later : first;
        const int renamed = k.torn_first ? first : later;
        EXPECT_EQ(rows.count(id) != 0 ? rows.at(id).code : "", code(keeps)) << "keeps its identifier";
        EXPECT_EQ(rows.count(count + 1) != 0 ? rows.at(count + 1).code : "", code(renamed)) << "a new identifier";
        EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
    }
}

// Two records of equal fields in a table that allows them (no unique index,
// no note), left live with one identifier by an import cut off while it moved
// the identifier from one to the other: a copy cannot be told from a second
// record there, so both stay, the later with an identifier of its own, which
// the hook hears.
TEST_F(CutWriteRefusalTest, TwoRecordsOfEqualFieldsWhereTheTableAllowsThemBothStay) {
    TTableDefinition d = StockDefinition(false);
    d.Indexes[0] = TIndexDesc{};
    d.AllowNoPrimaryIndex = true;
    Remake(false, 0, &d);
    {
        TDataCursor& c = Open();
        for (const char* code : {"S", "Z", "S"}) {
            std::vector<uint8_t> image = Image(c, {code, "same", 1});
            c.AppendRecord(image.data(), false);
        }
        cursors_.clear();
    }
    std::string data = ReadFile(Path(".DAT"));
    PutI32(data, static_cast<size_t>(DataStart() + 5), 3);
    RepairQuietly(data, {"5 Record identifier 3 is now 4 [3, 3, 4]"});
    std::map<int32_t, std::string> codes;
    for (const auto& [id, row] : ReadAll()) codes[id] = row.code;
    EXPECT_EQ(codes, (std::map<int32_t, std::string>{{2, "Z"}, {3, "S"}, {4, "S"}}));
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
}

// An opening refused after it created a missing index file removes that
// file again: once the data file is put right, the index is rebuilt as for
// any missing index file.
TEST_F(CutWriteRefusalTest, ARefusedOpeningLeavesNoIndexFileBehind) {
    Remake(true, 8);
    const std::string whole = ReadFile(Path(".DAT"));
    const std::string blob = ReadFile(Path(".BLB"));
    std::filesystem::remove(Path(".IDX"));
    std::string data = whole;
    data.resize(data.size() - static_cast<size_t>(RecordSize()) / 2);
    WriteFile(Path(".DAT"), data);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(CodeOf([&] { Open(); }), KELPAR_HEADERCORRUPT);
        cursors_.clear();
        EXPECT_FALSE(std::filesystem::exists(Path(".IDX")));
        EXPECT_TRUE(ReadFile(Path(".DAT")) == data);
        EXPECT_TRUE(ReadFile(Path(".BLB")) == blob);
    }
    WriteFile(Path(".DAT"), whole);
    EXPECT_EQ(ReadAll().size(), 8u);
    cursors_.clear();
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
}

// A cut table whose files may only be read: the opening says what the table
// needs and changes nothing; the next opening that may write repairs it.
TEST_F(CutWriteRefusalTest, AReaderOfACutTableIsToldItNeedsAWritableOpening) {
    Remake(true, 6);
    std::string data = ReadFile(Path(".DAT"));
    SetMark(data);
    WriteFile(Path(".DAT"), data);
    const std::string index = ReadFile(Path(".IDX"));
    const std::string blob = ReadFile(Path(".BLB"));
    for (const char* extension : {".DAT", ".IDX", ".BLB"}) ASSERT_EQ(::chmod(Path(extension).c_str(), 0444), 0);
    try {
        Open();
        ADD_FAILURE() << "a cut table opened read-only";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_HEADERCORRUPT);
        EXPECT_NE(e.ErrorText.find("cut off during a write"), std::string::npos) << e.ErrorText;
        EXPECT_NE(e.ErrorText.find("write access"), std::string::npos) << e.ErrorText;
    }
    cursors_.clear();
    EXPECT_TRUE(ReadFile(Path(".DAT")) == data);
    EXPECT_TRUE(ReadFile(Path(".IDX")) == index);
    EXPECT_TRUE(ReadFile(Path(".BLB")) == blob);
    for (const char* extension : {".DAT", ".IDX", ".BLB"}) ASSERT_EQ(::chmod(Path(extension).c_str(), 0644), 0);
    EXPECT_EQ(ReadAll().size(), 6u);
    cursors_.clear();
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
}

// A deleted chain that loops, leaves the file or reaches a live record would
// fail appends (8962) for every process, every time. The opening reads no
// slot of it and leaves every byte as it is; the append that meets the broken
// link links the chain anew from the records' deleted flags under its write
// lock and goes on, in a fresh process that opens the table shared or alone.
TEST_F(CutWriteRefusalTest, ABrokenDeletedChainIsLinkedAnewWhereAnAppendMeetsIt) {
    struct Case {
        const char* what;
        void (*damage)(std::string& data, size_t start, size_t record);
    };
    // Slots 3 and 5 are deleted: the chain runs 5 -> 3 -> 0.
    const Case cases[] = {
        {"a slot linked to itself", [](std::string& d, size_t s, size_t r) { PutI32(d, s + 2 * r + 1, 3); }},
        {"a loop of two", [](std::string& d, size_t s, size_t r) { PutI32(d, s + 2 * r + 1, 5); }},
        {"a link past the end", [](std::string& d, size_t s, size_t r) { PutI32(d, s + 2 * r + 1, 4000); }},
        {"the head linked past the end", [](std::string& d, size_t s, size_t r) { PutI32(d, s + 4 * r + 1, 4000); }},
        {"a link to a live record", [](std::string& d, size_t s, size_t r) { PutI32(d, s + 2 * r + 1, 7); }},
        {"the head on a live record", [](std::string& d, size_t, size_t) { PutI32(d, kDataDeletedHeadAt, 8); }},
    };
    const std::string folder = dir_.path();
    for (const Case& k : cases) {
        for (const bool exclusive : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (exclusive ? ", opened alone" : ", opened shared"));
            Remake(false, 10);
            {
                TDataCursor& c = Open();
                for (const char* code : {"A002", "A004"}) {
                    ASSERT_TRUE(GoTo(c, code));
                    std::vector<uint8_t> image(c.RecordSize());
                    ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
                    c.DeleteRecord(image.data(), false);
                }
                cursors_.clear();
            }
            std::string data = ReadFile(Path(".DAT"));
            ASSERT_EQ(I32(data, kDataDeletedHeadAt), 5);
            k.damage(data, static_cast<size_t>(DataStart()), static_cast<size_t>(RecordSize()));
            WriteFile(Path(".DAT"), data);
            ChildProcess child([&](Channel&) {
                FreshEngine();
                TDataCursor c(*GetCurrentSession()->OpenDataDirectory("Books", folder));
                c.SetTableName("stock");
                c.SetExclusive(exclusive);
                c.OpenCursor();
                if (ReadFile(Path(".DAT")) != data) return 1;
                for (int i = 0; i < 4; ++i) {
                    std::vector<uint8_t> image = Image(c, {"B" + std::to_string(i), "new", i});
                    if (CodeOf([&] { c.AppendRecord(image.data(), false); }) != 0) return 10 + i;
                }
                c.CloseCursor(true);
                return 0;
            });
            // 1: the opening wrote; 10 + i: append i failed.
            EXPECT_EQ(child.Wait(), 0);
            EXPECT_EQ(ReadAll().size(), 12u);
            cursors_.clear();
            EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
            // Both freed slots were taken again.
            EXPECT_EQ(ReadFile(Path(".DAT")).size(), static_cast<size_t>(DataStart() + 12 * RecordSize()));
        }
    }
}

// The append that links a broken deleted chain anew runs the repair, and its
// cursor's data-lost hook hears what that repair did: a record that repeated
// another's identifier is kept under one of its own, and the append takes
// the next.
TEST_F(CutWriteRefusalTest, TheAppendThatLinksABrokenChainTellsItsHook) {
    Remake(false, 10);
    {
        TDataCursor& c = Open();
        ASSERT_TRUE(GoTo(c, "A002"));
        std::vector<uint8_t> image(c.RecordSize());
        ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
        c.DeleteRecord(image.data(), false);
        cursors_.clear();
    }
    std::string data = ReadFile(Path(".DAT"));
    PutI32(data, kDataDeletedHeadAt, 8);
    PutI32(data, static_cast<size_t>(DataStart() + 8 * RecordSize() + 5), 8);
    WriteFile(Path(".DAT"), data);
    std::vector<std::string> lost;
    auto c = OpenHearingLosses(lost);
    EXPECT_TRUE(lost.empty());
    std::vector<uint8_t> image = Image(*c, {"B0", "new", 0});
    c->AppendRecord(image.data(), false);
    EXPECT_EQ(lost, (std::vector<std::string>{"5 Record identifier 8 is now 11 [9, 8, 11]"}));
    c.reset();
    std::map<int32_t, std::string> codes;
    for (const auto& [id, row] : ReadAll()) codes[id] = row.code;
    EXPECT_EQ(codes.at(8), "A007");
    EXPECT_EQ(codes.at(11), "A008");
    EXPECT_EQ(codes.at(12), "B0");
    EXPECT_EQ(codes.size(), 10u);
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
}

// Inside a transaction the repair cannot write the files: the append that
// meets a broken deleted chain is refused, says why and changes nothing, and
// the first append after the transaction links the chain anew.
TEST_F(CutWriteRefusalTest, ATransactionLeavesABrokenDeletedChainToTheNextAppend) {
    Remake(false, 10);
    {
        TDataCursor& c = Open();
        ASSERT_TRUE(GoTo(c, "A004"));
        std::vector<uint8_t> image(c.RecordSize());
        ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
        c.DeleteRecord(image.data(), false);
        cursors_.clear();
    }
    std::string data = ReadFile(Path(".DAT"));
    // The head on a live record.
    PutI32(data, kDataDeletedHeadAt, 8);
    WriteFile(Path(".DAT"), data);
    TDataCursor& c = Open();
    directory_->StartTransaction();
    std::vector<uint8_t> image = Image(c, {"T0", "new", 0});
    try {
        c.AppendRecord(image.data(), false);
        ADD_FAILURE() << "an append took a slot from a broken chain inside a transaction";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_FILECORRUPT);
        EXPECT_NE(e.ErrorText.find("outside a transaction"), std::string::npos) << e.ErrorText;
    }
    directory_->Rollback();
    EXPECT_TRUE(ReadFile(Path(".DAT")) == data);
    EXPECT_EQ(CodeOf([&] { c.AppendRecord(image.data(), false); }), 0);
    cursors_.clear();
    EXPECT_EQ(ReadAll().size(), 10u);
    cursors_.clear();
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
    // The freed slot was taken again.
    EXPECT_EQ(ReadFile(Path(".DAT")).size(), static_cast<size_t>(DataStart() + 10 * RecordSize()));
}

// A table as a run of processes left it, its deleted chain running from slot
// 4 to slot 3, which links to itself (tests/fixtures/deleted-chain-cycle): a
// copy opens, takes appends and passes the whole check.
TEST_F(CutWriteRefusalTest, TheSurvivorWithALoopedDeletedChainTakesAppends) {
    const std::string from = std::string(KELPAR_TEST_FIXTURES) + "/deleted-chain-cycle/stock";
    cursors_.clear();
    for (const char* extension : {".DAT", ".IDX", ".BLB"}) {
        std::filesystem::copy_file(from + extension, Path(extension),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(Path(extension), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
    }
    TDataCursor& c = Open();
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> image = Image(c, {"S" + std::to_string(i), "new", i});
        EXPECT_EQ(CodeOf([&] { c.AppendRecord(image.data(), false); }), 0) << i;
    }
    cursors_.clear();
    // The seven records its writers confirmed, and the three new ones.
    EXPECT_EQ(ReadAll().size(), 10u);
    cursors_.clear();
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
    // Both deleted slots were taken again.
    EXPECT_EQ(ReadFile(Path(".DAT")).size(), static_cast<size_t>(DataStart() + 10 * RecordSize()));
}

}  // namespace
}  // namespace kelpar::testing
