// Sorting a table through the cursor, checked whole: a table held
// exclusively with no index of its own, with deleted slots (with and without
// notes), a password, DISTINCT, descending keys and NOCASE. After the sort
// every live record is there once, in the order asked, no deleted slot among
// them, every index (the internal one too) and the deleted chain sound, and
// nothing is left in the private folder or beside the table. The same sort
// failing at each write of the disk says what stands, and the table then
// holds the old order or the new, whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "engine/core/table/data_table.h"
#include "platform/fault_injection.h"
#include "support/ci_mode.h"
#include "support/table_check.h"

namespace kelpar::testing {

// A stock table without any index of its own, as the sort needs it.
inline TTableDefinition UnindexedStock(bool notes, bool encrypted) {
    TTableDefinition d = StockDefinition(notes);
    d.Indexes.clear();
    d.Indexes.push_back(TIndexDesc{});
    d.AllowNoPrimaryIndex = true;
    if (encrypted) {
        d.Encrypted = true;
        d.Password = "Quill";
    }
    return d;
}

// One live record as the model holds it.
struct TSortedRow {
    int32_t id = 0;
    StockRow row;
    std::string note;
    friend bool operator==(const TSortedRow&, const TSortedRow&) = default;
};

inline std::string NoteOf(int i) { return std::string(40 + (i * 53) % 700, static_cast<char>('a' + i % 26)); }

inline std::string FirstIn(const std::string& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) return entry.path().filename().string();
    return {};
}

inline std::string Upper(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

struct TSortCase {
    const char* name;
    bool notes = false;
    int delete_every = 0;  // every n-th record deleted (0: none)
    bool password = false;
    bool distinct = false;
    bool descending = false;
    bool nocase = false;
    bool by_name = false;  // the key: Name, else Qty
    int records = 300;
};

class SortThroughCursorFixture : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        private_dir_ = dir_.path() + "/private";
        ::mkdir(private_dir_.c_str(), 0755);
        session_->SetPrivateDir(private_dir_);
        session_->AddPassword("Quill");
    }

    // 300 records, Name repeating in several letter cases and Qty in runs,
    // the cases' n-th ones deleted (their keys equal to live ones'); the
    // live records as the model, in physical order.
    std::vector<TSortedRow> Fill(const std::string& table, const TSortCase& c) {
        const TTableDefinition d = UnindexedStock(c.notes, c.password);
        EXPECT_EQ(directory_->CreateTable(table, false, false, d), 0);
        EXPECT_EQ(directory_->CloseTable(directory_->FindTable(table, false), true), 0);
        TDataCursor& cursor = Open(table, true);
        static const char* kNames[] = {"pine", "PINE", "Oak", "oak", "elm", "Ash", "ash", "birch"};
        std::vector<TSortedRow> live;
        for (int i = 0; i < c.records; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "C%05d", i);
            const StockRow row{code, kNames[(i * 5) % 8], (i * 37) % 41};
            std::vector<uint8_t> image = Image(cursor, row);
            std::string note;
            if (c.notes) {
                note = NoteOf(i);
                EXPECT_EQ(cursor.OpenBlob(cursor.GetFieldNumber("Notes"), image.data(), 2, false, true), 0);
                EXPECT_EQ(cursor.PutBlob(cursor.GetFieldNumber("Notes"), image.data(), 0,
                                         reinterpret_cast<const uint8_t*>(note.data()),
                                         static_cast<int32_t>(note.size()), false),
                          0);
            }
            cursor.AppendRecord(image.data(), false);
            live.push_back({Id(image.data()), row, note});
        }
        if (c.delete_every > 0) {
            cursor.SelectIndex(kNoIndex);
            cursor.SetToBegin();
            std::vector<uint8_t> image(cursor.RecordSize());
            int n = 0;
            std::vector<TSortedRow> kept;
            while (cursor.GetNextRecord(image.data()) == 0) {
                if (n % c.delete_every == 1) {
                    cursor.DeleteRecord(image.data(), false);
                } else {
                    kept.push_back(live[static_cast<size_t>(n)]);
                }
                ++n;
            }
            live = kept;
        }
        cursor.FlushBuffers(true, true, true, true, true);
        cursor.CloseCursor(false);
        cursors_.clear();
        for (TSortedRow& r : live) r.id = IdOf(table, r.row.code);
        return live;
    }

    // The record identifier of a code, read back (the append gave it).
    int32_t IdOf(const std::string& table, const std::string& code) {
        if (ids_.empty() || ids_table_ != table) {
            ids_.clear();
            ids_table_ = table;
            for (const TSortedRow& r : ReadPhysical(table)) ids_[r.row.code] = r.id;
        }
        return ids_[code];
    }

    // The model of the sort: live records only, stable by identifier,
    // DISTINCT keeping the first of each run of equal keys.
    static std::vector<TSortedRow> Sorted(std::vector<TSortedRow> rows, const TSortCase& c) {
        auto key_less = [&](const TSortedRow& a, const TSortedRow& b) {
            if (c.by_name) {
                const std::string x = c.nocase ? Upper(a.row.name) : a.row.name;
                const std::string y = c.nocase ? Upper(b.row.name) : b.row.name;
                return c.descending ? y < x : x < y;
            }
            return c.descending ? b.row.qty < a.row.qty : a.row.qty < b.row.qty;
        };
        std::sort(rows.begin(), rows.end(), [&](const TSortedRow& a, const TSortedRow& b) {
            if (key_less(a, b)) return true;
            if (key_less(b, a)) return false;
            return a.id < b.id;
        });
        if (c.distinct) {
            std::vector<TSortedRow> kept;
            for (const TSortedRow& r : rows) {
                if (kept.empty() || key_less(kept.back(), r)) kept.push_back(r);
            }
            rows = kept;
        }
        return rows;
    }

    TSortOptions Options(const TSortCase& c) const {
        TSortOptions o;
        o.Distinct = c.distinct;
        o.UpperCase = c.nocase;
        return o;
    }
    std::vector<TFieldDesc> Keys(TDataCursor& cursor, const TSortCase& c) const {
        TFieldDesc key;
        EXPECT_TRUE(cursor.Table()->FindFieldDescByName(c.by_name ? "Name" : "Qty", key));
        key.Descending = c.descending ? 1 : 0;
        return {key};
    }

    // Every live record in physical order through a fresh cursor, notes too.
    std::vector<TSortedRow> ReadPhysical(const std::string& table) {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName(table);
        c->OpenCursor();
        c->SelectIndex(kNoIndex);
        c->SetToBegin();
        std::vector<uint8_t> image(c->RecordSize());
        std::vector<TSortedRow> rows;
        const bool notes = c->GetFieldNumber("Notes") > 0;
        while (c->GetNextRecord(image.data()) == 0) {
            TSortedRow r{Id(image.data()), Row(*c, image.data()), {}};
            if (notes) {
                const int field = c->GetFieldNumber("Notes");
                int32_t size = 0;
                if (c->OpenBlob(field, image.data(), 1, false, true) == 0 &&
                    c->GetBlobSize(field, image.data(), false, size) == 0 && size > 0) {
                    r.note.resize(static_cast<size_t>(size));
                    int32_t got = 0;
                    c->GetBlob(field, image.data(), 0, reinterpret_cast<uint8_t*>(r.note.data()), size, got, false);
                    r.note.resize(static_cast<size_t>(got));
                }
                c->FreeBlob(field, image.data(), false, true);
            }
            rows.push_back(r);
        }
        c->CloseCursor(false);
        return rows;
    }

    // Reads through the internal index of record identifiers: it either
    // reads to its end, every live record once, or is refused plainly.
    void ExpectRecordIdIndexReads(const std::string& table, size_t live) {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName(table);
        c->OpenCursor();
        std::vector<uint8_t> image(c->RecordSize());
        try {
            c->SelectIndex(kRecordIdIndex);
            c->SetToBegin();
            size_t n = 0;
            while (c->GetNextRecord(image.data()) == 0) ++n;
            EXPECT_EQ(n, live);
        } catch (const EKELPAREngineError& e) {
            EXPECT_STRNE(e.what(), "") << "refused with code " << e.ErrorCode;
            EXPECT_NE(e.ErrorCode, KELPAR_INDEXCORRUPT);
        }
        c->CloseCursor(false);
    }

    // Only the table's own files beside it; nothing in the private folder.
    void ExpectNothingLeft(const std::string& table) {
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(table + ".")) continue;
            const std::string ext = Upper(entry.path().extension().string());
            EXPECT_TRUE(ext == ".DAT" || ext == ".IDX" || ext == ".BLB") << name << " left beside the table";
        }
        EXPECT_TRUE(std::filesystem::is_empty(private_dir_)) << "the private folder is not empty: " << FirstIn(private_dir_);
    }

    std::string private_dir_;
    std::map<std::string, int32_t> ids_;
    std::string ids_table_;
};

class SortThroughCursorTest : public SortThroughCursorFixture,
                              public ::testing::WithParamInterface<TSortCase> {};

TEST_P(SortThroughCursorTest, KeepsEveryLiveRecordOnceInOrderWithSoundFiles) {
    const TSortCase& c = GetParam();
    const std::vector<TSortedRow> live = Fill("sorted", c);
    const std::vector<TSortedRow> expected = Sorted(live, c);
    {
        TDataCursor& cursor = Open("sorted", true);
        int lost = 0;
        cursor.SetDataLostHook([&](TDataCursor&, uint8_t, const std::string&, bool&, bool&) { ++lost; });
        ASSERT_TRUE(cursor.SortRecords(Keys(cursor, c), Options(c)));
        EXPECT_EQ(lost, 0);
        EXPECT_TRUE(TableFilesSound(*cursor.Table()));
        cursor.CloseCursor(false);
        cursors_.clear();
    }
    EXPECT_TRUE(TableFilesSound(dir_.path(), "sorted"));
    const std::vector<TSortedRow> got = ReadPhysical("sorted");
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], expected[i]) << "position " << i << ": got " << got[i].row.code << ", expected "
                                       << expected[i].row.code;
    }
    ExpectRecordIdIndexReads("sorted", expected.size());
    ExpectNothingLeft("sorted");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SortThroughCursorTest,
    ::testing::Values(TSortCase{.name = "DeletedSlots", .delete_every = 10},
                      TSortCase{.name = "DeletedSlotsWithNotes", .notes = true, .delete_every = 10},
                      TSortCase{.name = "DistinctOverDeletedEqualKeys", .delete_every = 6, .distinct = true},
                      TSortCase{.name = "DistinctWithNotes", .notes = true, .delete_every = 10, .distinct = true},
                      TSortCase{.name = "PasswordDescending", .delete_every = 7, .password = true, .descending = true},
                      TSortCase{.name = "NocaseDistinct", .delete_every = 9, .distinct = true, .nocase = true,
                                .by_name = true},
                      TSortCase{.name = "NamesDescendingWithNotesAndPassword", .notes = true, .delete_every = 4,
                                .password = true, .descending = true, .by_name = true},
                      TSortCase{.name = "NoDeletedSlots"},
                      // More than a run file holds and than one piece of the copy.
                      TSortCase{.name = "SeveralRunsAndPieces", .delete_every = 7, .descending = true,
                                .records = 32000}),
    [](const ::testing::TestParamInfo<TSortCase>& info) { return std::string(info.param.name); });

// The internal index of record identifiers keys deleted slots too: a walk
// on it reads every live record once and ends, or is refused plainly.
TEST_F(SortThroughCursorFixture, RecordIdIndexReadsToItsEndOrIsRefused) {
    for (const TSortCase& c : {TSortCase{.name = "deleted", .delete_every = 10}, TSortCase{.name = "none"}}) {
        const std::string table = std::string("ids_") + c.name;
        const std::vector<TSortedRow> live = Fill(table, c);
        ExpectRecordIdIndexReads(table, live.size());
    }
}

// A sort failing at each write (whole, or after half its bytes), sync or
// size change of the disk in turn (every fourth in CI):
// the error says what stands, and the table, opened again, holds the old
// order or the new one whole as that text says, with sound files and
// nothing left in the private folder or beside the table.
class SortWriteFailureTest : public SortThroughCursorFixture {};

TEST_F(SortWriteFailureTest, EveryWriteFailingSaysWhatStands) {
    const TSortCase c{.name = "failing", .notes = true, .delete_every = 5, .password = true, .descending = true};
    const std::vector<TSortedRow> live = Fill("base", c);
    const std::vector<TSortedRow> expected = Sorted(live, c);
    directory_->CloseTable(directory_->FindTable("base", false), true);
    auto copy_base = [&](const std::string& name) {
        for (const char* ext : {".DAT", ".IDX", ".BLB"}) {
            std::filesystem::copy_file(dir_.path() + "/base" + ext, dir_.path() + "/" + name + ext,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    };
    struct TPlan {
        os::fault::Call kind;
        bool short_write;
    };
    int runs = 0, stood = 0, nothing = 0, may = 0;
    for (const TPlan plan : {TPlan{os::fault::Call::Write, false}, TPlan{os::fault::Call::Write, true},
                             TPlan{os::fault::Call::Sync, false}, TPlan{os::fault::Call::Truncate, false}}) {
        // In CI every fourth call, each kind starting at another one.
        const int64_t step = InCI() ? 4 : 1;
        for (int64_t nth = 1 + (InCI() ? static_cast<int64_t>(plan.kind) : 0);; nth += step) {
            const std::string name = "f" + std::to_string(runs++);
            copy_base(name);
            bool fired = false;
            std::string text;
            uint16_t code = 0;
            {
                TDataCursor& cursor = Open(name, true);
                os::fault::TScopedFault fault({.Kind = plan.kind, .Nth = nth, .Error = EIO,
                                               .ShortWrite = plan.short_write});
                try {
                    ASSERT_TRUE(cursor.SortRecords(Keys(cursor, c), Options(c)));
                } catch (const EKELPAREngineError& e) {
                    code = e.ErrorCode;
                    text = e.ErrorText;
                }
                fired = fault.Fired();
                os::fault::Disarm();
                try {
                    cursor.CloseCursor(false);
                } catch (const EKELPAREngineError&) {
                }
                cursors_.clear();
            }
            EXPECT_TRUE(std::filesystem::is_empty(private_dir_))
                << name << ": the private folder is not empty: " << FirstIn(private_dir_);
            // A sort that reports success (a write that failed in a cache's
            // write-back is made again by the flush) stands whole.
            if (!fired || code == 0) {
                EXPECT_EQ(code, 0) << name;
                EXPECT_EQ(ReadPhysical(name), expected) << name;
                EXPECT_TRUE(TableFilesSound(dir_.path(), name));
                ExpectNothingLeft(name);
                if (!fired) break;
                continue;
            }
            const std::vector<TSortedRow> got = ReadPhysical(name);
            EXPECT_TRUE(TableFilesSound(dir_.path(), name)) << name << ": " << text;
            if (text.starts_with(kSavedButCleanUpFailed)) {
                ++stood;
                EXPECT_EQ(got, expected) << name << ": the sort was said to stand";
            } else if (text.starts_with("Part of the change may have been saved")) {
                ++may;
                EXPECT_TRUE(got == expected || got == live) << name;
            } else {
                ++nothing;
                EXPECT_EQ(got, live) << name << ": nothing of the sort was to stand (" << text << ")";
            }
            ExpectNothingLeft(name);
        }
    }
    std::cout << "[sort faults] " << runs << " runs: " << nothing << " nothing stands, " << stood
              << " the sort stands, " << may << " may stand\n";
    EXPECT_GT(stood, 0);
    EXPECT_GT(nothing, 0);
}

}  // namespace kelpar::testing
