// Restructures tried from outside: values carried through a full rebuild
// (kept whole and untold, or told when they change); a field made the
// auto-increment field near the last identifier; a second process that
// creates, renames, deletes or restructures the table during the copy and
// the swap; two restructures sharing one private folder; kills (torn too),
// a failing disk and a file size limit, each judged by a later opening.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/cursor/cursor_test_support.h"
#include "engine/core/cursor/indexes/book_cursor_fixture.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/core/restructure/raw_books.h"
#include "engine/core/restructure/restructure_fixture.h"
#include "engine/core/restructure/restructure_values.h"
#include "engine/core/session/data_session.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/keybytes.h"
#include "platform/fault_injection.h"
#include "platform/manual_services.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/table_check.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

std::vector<uint8_t> I16(int16_t v) { std::vector<uint8_t> b(2); StoreLE(b.data(), v); return b; }
std::vector<uint8_t> U16(uint16_t v) { std::vector<uint8_t> b(2); StoreLE(b.data(), v); return b; }
// A BCD value of the places, from its text.
std::vector<uint8_t> Bcd(const std::string& text, uint8_t places) {
    uint8_t value[kValueBufferSize] = {};
    std::memcpy(value, text.data(), text.size());
    EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 20, 0, kFieldTypeBCD, 0, places, value));
    return std::vector<uint8_t>(value, value + FixedStoredSize(kFieldTypeBCD));
}
std::vector<uint8_t> U32(uint32_t v) { std::vector<uint8_t> b(4); StoreLE(b.data(), v); return b; }
std::vector<uint8_t> I32(int32_t v) { std::vector<uint8_t> b(4); StoreLE(b.data(), v); return b; }
std::vector<uint8_t> I64(int64_t v) { std::vector<uint8_t> b(8); StoreLE(b.data(), v); return b; }
std::vector<uint8_t> Dbl(double v) { std::vector<uint8_t> b(8); StoreDouble(b.data(), v); return b; }
std::vector<uint8_t> Txt(const std::string& t) { std::vector<uint8_t> b(t.begin(), t.end()); b.push_back(0); return b; }
// A 10-byte float by its parts.
// Field descriptors; a BCD field's size is its places.
std::vector<TFieldDesc> Fields(const std::vector<FieldSpec>& specs) {
    uint16_t record_size = 0;
    std::vector<TFieldDesc> fields = MakeFields(specs, record_size);
    for (TFieldDesc& f : fields) {
        if (f.FieldType == kFieldTypeBCD) f.Scale = f.StoredScale = f.Size;
    }
    return fields;
}

std::vector<uint8_t> Ext(uint64_t mantissa, uint16_t sign_exponent) {
    std::vector<uint8_t> b(10);
    StoreLE(b.data(), mantissa);
    StoreLE(b.data() + 8, sign_exponent);
    return b;
}

// One value carried from a field of one type into another while a field is
// added (a full rebuild): whether the data-lost hook is told (cause 4, the
// field), and what the new field holds.
struct Carry {
    const char* what;
    uint8_t from;
    uint8_t from_size;
    std::vector<uint8_t> value;
    uint8_t to;
    uint8_t to_size;
    bool told;
    std::vector<uint8_t> result;  // empty: not compared
    std::string bcd_text = {};    // a BCD target's value as text
};

enum class Call { Create, Rename, Delete, Restructure, AddIndex, Backup, Empty };

struct Loss {
    uint8_t cause;
    std::string context;
};

class RestructureReviewTest : public RestructureFixture {
protected:
    void MakeBooks(int count) {
        CreateBooks();
        cursor_ = OpenBooks();
        for (int i = 0; i < count; ++i) Add("t" + std::to_string(i), static_cast<int16_t>(i));
        cursor_.reset();
    }

    // "books" with the fields, one record per value (an empty value: NULL)
    // in the first field.
    void MakeTable(const std::vector<FieldSpec>& fields, const std::vector<std::vector<uint8_t>>& values) {
        TTableDefinition d;
        d.AllowNoPrimaryIndex = true;
        d.Fields = Fields(fields);
        d.Indexes = {TIndexDesc{}};
        CreateBooksAs(*directory_, d);
        cursor_ = OpenBooks();
        TDataTable& table = *cursor_->Table();
        for (const std::vector<uint8_t>& value : values) {
            ASSERT_TRUE(PutRawRecord(table, *cursor_, [&](std::vector<uint8_t>& image) {
                if (!value.empty()) {
                    image[d.Fields[0].Offset] = 1;
                    std::memcpy(image.data() + d.Fields[0].Offset + 1, value.data(), value.size());
                }
            }));
        }
        cursor_.reset();
    }

    void Restructure(const std::vector<FieldSpec>& fields, std::vector<Loss>& losses) {
        TTableDefinition d;
        d.AllowNoPrimaryIndex = true;
        d.Fields = Fields(fields);
        d.Indexes = {TIndexDesc{}};
        TDataCursor c(*directory_);
        c.SetTableName("books");
        c.SetExclusive(true);
        c.SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string& context, bool&, bool& go_on) {
            losses.push_back({cause, context});
            go_on = true;
        });
        c.RestructureTable(d, -1, true);
    }

    // The first field of each record in physical order (empty: NULL), with
    // the record identifiers.
    std::vector<std::vector<uint8_t>> Values(size_t bytes, std::vector<int32_t>* ids = nullptr) {
        cursor_ = OpenBooks(false);
        std::vector<std::vector<uint8_t>> values;
        if (cursor_->GoToFirst()) {
            do {
                uint8_t value[kValueBufferSize] = {};
                bool blank = false;
                cursor_->GetField(1, cursor_->CurrentRecord(), value, blank);
                values.push_back(blank ? std::vector<uint8_t>{} : std::vector<uint8_t>(value, value + bytes));
                if (ids) ids->push_back(LoadLE<int32_t>(cursor_->CurrentRecord() + record_image::kRecordId));
            } while (cursor_->Skip(1) == 1);
        }
        cursor_.reset();
        return values;
    }

    void CheckCarries(const std::vector<Carry>& cases) {
        for (const Carry& c : cases) {
            SCOPED_TRACE(c.what);
            EmptyFolder();
            MakeTable({{"V", c.from, c.from_size}}, {c.value});
            std::vector<Loss> losses;
            Restructure({{"V", c.to, c.to_size}, {"W", kFieldTypeInteger}}, losses);
            EXPECT_EQ(losses.size(), c.told ? 1u : 0u);
            for (const Loss& loss : losses) {
                EXPECT_EQ(loss.cause, 4);
                EXPECT_EQ(loss.context, "V");
            }
            if (c.to == kFieldTypeBCD) {
                // What the new field holds, as text.
                auto values = Values(kValueBufferSize);
                ASSERT_EQ(values.size(), 1u);
                ASSERT_TRUE(ConvertFieldValue(kFieldTypeBCD, 0, 0, kFieldTypeString, 20, 0, values[0].data()));
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(values[0].data())), c.bcd_text);
            }
            if (!c.result.empty()) {
                const auto values = Values(c.result.size());
                ASSERT_EQ(values.size(), 1u);
                EXPECT_EQ(values[0], c.result);
            }
        }
    }

    // Another process creates the table over (overwrite), renames or
    // deletes it while a full rebuild (a field dropped) waits at the step:
    // it is refused, and the rebuild stands whole if it said it was done,
    // the old table whole if it said it failed; a fresh reader counts.
    // With index_road the rebuild adds an index instead (the index-only
    // road, which holds the table the same way).
    void CallBesideTheSwap(Call call, const std::string& step, bool index_road = false) {
        const char* names[] = {"create at ",      "rename at ",      "delete at ", "restructure at ",
                               "index added at ", "backed up at ", "emptied at "};
        SCOPED_TRACE(names[static_cast<int>(call)] + step);
        EmptyFolder();
        std::filesystem::remove(work_.path() + "/books.RWT");
        MakeBooks(80);
        const std::string target = step;
        ChildProcess child([&](Channel& channel) {
            FreshEngine();
            TDataSession* session = GetCurrentSession();
            session->SetPrivateDir(work_.path());
            TDataDirectory* directory = session->OpenDataDirectory("Books", dir_.path());
            SetRestructureStepHook([&](const std::string& s) {
                if (s == target) {
                    channel.Send('k');
                    channel.Receive();
                }
            });
            TDataCursor c(*directory);
            c.SetTableName("books");
            c.SetExclusive(true);
            bool waited = false;
            c.SetRestructureProgressHook([&](TDataCursor&, int16_t percent) {
                if (target == "progress" && percent >= 50 && !waited) {
                    waited = true;
                    channel.Send('k');
                    channel.Receive();
                }
            });
            TTableDefinition d;
            d.AllowNoPrimaryIndex = true;
            d.Fields = {Field(1, "Title", kFieldTypeString, 10, 11, 0)};
            d.Indexes = {TIndexDesc{}};
            if (index_road) {
                d = BookDefinition(false);
                d.AllowNoPrimaryIndex = true;
                d.Indexes = {TIndexDesc{}, KeyOn("ByTitle", {1})};
            }
            try {
                c.RestructureTable(d, -1, false);
            } catch (...) {
                channel.Send('e');
                return 0;
            }
            channel.Send('d');
            return 0;
        });
        ASSERT_EQ(child.Receive(), 'k');
        bool refused = false;
        // A call that waits for the table's name (held by the restructure)
        // runs out its retries at once.
        os::ManualServices instant_retries;
        os::ScopedServices retries_scope{instant_retries};
        try {
            TDataCursor other(*directory_);
            other.SetTableName("books");
            if (call == Call::Create) {
                TTableDefinition d = BookDefinition(false);
                d.AllowNoPrimaryIndex = true;
                d.Indexes.push_back(TIndexDesc{});
                d.Overwrite = true;
                other.CreateTable(d);
            } else if (call == Call::Rename) {
                other.RenameTable("other");
            } else if (call == Call::Restructure) {
                TTableDefinition d = BookDefinition(false);
                d.AllowNoPrimaryIndex = true;
                d.Indexes = {TIndexDesc{}, KeyOn("ByPages", {2})};
                other.SetExclusive(true);
                other.RestructureTable(d, -1, false);
            } else if (call == Call::Backup) {
                other.BackupTableFiles();
            } else if (call == Call::Empty) {
                other.SetExclusive(true);
                other.OpenCursor();
                other.EmptyTable();
            } else if (call == Call::AddIndex) {
                other.OpenCursor();
                other.AddSecondaryIndex(KeyOn("ByPages", {2}));
            } else {
                other.DeleteTable();
            }
        } catch (const EKELPAREngineError&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
        child.Send('g');
        const char said = child.Receive();
        EXPECT_EQ(child.Wait(), 0);
        ASSERT_TRUE(said == 'd' || said == 'e');
        // The refused call leaves the rebuild alone.
        EXPECT_EQ(said, 'd');
        // A fresh reader.
        ChildProcess reader([&](Channel& channel) {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", dir_.path());
            TDataCursor c(*directory);
            c.SetTableName("books");
            c.OpenCursor();
            channel.Send(static_cast<char>(c.FieldCount()));
            channel.Send(static_cast<char>(c.GetRecordCount()));
            channel.Send(static_cast<char>(c.GetIndexCount()));
            return 0;
        });
        const char fields = reader.Receive();
        const char records = reader.Receive();
        const char indexes = reader.Receive();
        EXPECT_EQ(reader.Wait(), 0);
        if (index_road) {
            EXPECT_EQ(fields, 2);
            EXPECT_EQ(indexes, said == 'd' ? 1 : 0) << "the rebuild said " << (said == 'd' ? "done" : "failed");
        } else {
            EXPECT_EQ(fields, said == 'd' ? 1 : 2) << "the rebuild said " << (said == 'd' ? "done" : "failed");
        }
        EXPECT_EQ(records, 80);
        EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    }

    // A restructure of "books" (60 records, index ByTitle) to the definition,
    // in a child killed at each write and sync from the step named (empty:
    // from the start) or the disk failing there; then whether an opening
    // finds the new description with the index count it should have, and
    // what the child said: the change is whole or not there, and a failure
    // that says nothing was saved leaves the old table.
    void DescriptionChangeOnAFailingDisk(const TTableDefinition& d, const std::string& arm_at) {
        struct Kind {
            const char* what;
            os::fault::Call call;
            bool kill;
            bool short_write;
        };
        const Kind kinds[] = {{"killed at write", os::fault::Call::Write, true, false},
                              {"killed at sync", os::fault::Call::Sync, true, false},
                              {"EIO from write", os::fault::Call::Write, false, false},
                              {"half write", os::fault::Call::Write, false, true},
                              {"EIO from sync", os::fault::Call::Sync, false, false}};
        for (const Kind& kind : kinds) {
            for (int64_t n = 1;; n += (InCI() && n > 3) ? 3 : 1) {
                SCOPED_TRACE(std::string(kind.what) + " " + std::to_string(n));
                EmptyFolder();
                CreateBooks({KeyOn("ByTitle", {1})});
                cursor_ = OpenBooks();
                for (int i = 0; i < 60; ++i) Add("t" + std::to_string(i), static_cast<int16_t>(i));
                cursor_.reset();
                const os::fault::TFaultPlan plan{kind.call, n, EIO, kind.short_write, !kind.kill, kind.kill};
                ChildProcess child([&](Channel&) {
                    FreshEngine();
                    TDataSession* session = GetCurrentSession();
                    session->SetPrivateDir(work_.path());
                    TDataDirectory* directory = session->OpenDataDirectory("Books", dir_.path());
                    SetRestructureStepHook([&](const std::string& s) {
                        if (s == arm_at) os::fault::Arm(plan);
                    });
                    if (arm_at.empty()) os::fault::Arm(plan);
                    TDataCursor c(*directory);
                    c.SetTableName("books");
                    c.SetExclusive(true);
                    int code = 0;
                    try {
                        TTableDefinition wanted = d;
                        c.RestructureTable(wanted, -1, false);
                    } catch (const EKELPAREngineError& e) {
                        code = e.ErrorText.starts_with("The change was saved") ? 1 : 2;
                    }
                    const bool fired = os::fault::Fired();
                    os::fault::Disarm();
                    return code + (fired ? 0 : 10);
                });
                const int code = child.Wait();
                ASSERT_NO_THROW(cursor_ = OpenBooks(false));
                const int indexes = cursor_->GetIndexCount();
                const bool texts = cursor_->GetDescription() == "renewed";
                cursor_.reset();
                const bool whole = indexes == static_cast<int>(d.Indexes.size()) - 1 && texts;
                const bool old = indexes == 1 && !texts;
                EXPECT_TRUE(whole || old) << "said " << code << ", " << indexes << " indexes, description "
                                          << (texts ? "new" : "old");
                if (code >= 0) {
                    // Done or "saved": the change stands; another failure: nothing does.
                    EXPECT_TRUE(code % 10 == 2 ? old : whole) << "said " << code;
                }
                EXPECT_TRUE(TableFilesSound(Folder(), "books"));
                if (code >= 10) break;
            }
        }
    }
};

// Values that keep their meaning come back whole and untold; one rounded to
// the places of the new field is told.
TEST_F(RestructureReviewTest, ValuesCarriedThroughAFullRebuild) {
    CheckCarries({
        {"2.5 in a 10-byte float kept", kFieldTypeExtended, 0, Ext(0xA000000000000000ull, 16384), kFieldTypeExtended,
         0, false, Ext(0xA000000000000000ull, 16384)},
        {"text with two places into a BCD of two", kFieldTypeString, 10, Txt("1.25"), kFieldTypeBCD, 2, false, {},
         "1.25"},
        {"integer kept", kFieldTypeInteger, 0, I32(-2147483647 - 1), kFieldTypeInteger, 0, false,
         I32(-2147483647 - 1)},
        {"minus one into a large integer", kFieldTypeSmallInt, 0, I16(-1), kFieldTypeLargeInt, 0, false, I64(-1)},
        {"a large integer past 2^53 into a float", kFieldTypeLargeInt, 0, I64((int64_t{1} << 53) + 1), kFieldTypeFloat,
         0, true, Dbl(9007199254740992.0)},
        {"true into a word", kFieldTypeBoolean, 0, U16(1), kFieldTypeWord, 0, false, U16(1)},
        {"the largest unsigned into a 10-byte float", kFieldTypeLongWord, 0, U32(4294967295u), kFieldTypeExtended, 0,
         false, Ext(0xFFFFFFFF00000000ull, 16383 + 31)},
        {"text 1.5 into an unsigned", kFieldTypeString, 12, Txt("1.5"), kFieldTypeLongWord, 0, true, {}},
    });
}

// Faults found: a 10-byte float field the restructure does not change loses
// its last bits (a third) or becomes 0 (2^1328), told as if converted; text
// read into a BCD field is rounded to its places untold; a small integer and
// a word (same width, one signed) wrap into each other untold; a BCD field
// made to keep fewer places keeps all of them, untold; minus zero into an
// integer (0) is told though the value is the same; text read as a float
// that underflows to 0 is not told.
TEST_F(RestructureReviewTest, ValuesChangedUntoldOrChangedWhereKept) {
    CheckCarries({
        {"a third in a 10-byte float kept", kFieldTypeExtended, 0, Ext(0xAAAAAAAAAAAAAAABull, 16381),
         kFieldTypeExtended, 0, false, Ext(0xAAAAAAAAAAAAAAABull, 16381)},
        {"2^1328 in a 10-byte float kept", kFieldTypeExtended, 0, Ext(0x8000000000000000ull, 16383 + 1328),
         kFieldTypeExtended, 0, false, Ext(0x8000000000000000ull, 16383 + 1328)},
        {"text with four places into a BCD of two", kFieldTypeString, 10, Txt("1.2345"), kFieldTypeBCD, 2, true, {},
         "1.23"},
        {"text with a half into a BCD of no places", kFieldTypeString, 10, Txt("1.5"), kFieldTypeBCD, 0, true, {},
         "2"},
        {"minus one into a word", kFieldTypeSmallInt, 0, I16(-1), kFieldTypeWord, 0, true, U16(65535)},
        {"40000 into a small integer", kFieldTypeWord, 0, U16(40000), kFieldTypeSmallInt, 0, true, I16(-25536)},
        {"a BCD of four places into one of two", kFieldTypeBCD, 4, Bcd("1.2345", 4), kFieldTypeBCD, 2, true, {},
         "1.23"},
        {"minus zero into an integer", kFieldTypeFloat, 0, Dbl(-0.0), kFieldTypeInteger, 0, false, I32(0)},
        {"text 1e-400 into a float", kFieldTypeString, 10, Txt("1e-400"), kFieldTypeFloat, 0, true, Dbl(0)},
    });
}

// A field made the auto-increment field near the top of the identifiers:
// every identifier stays unique and positive, or the restructure is refused
// and leaves the table as it was.
TEST_F(RestructureReviewTest, AutoIncrementFieldNearTheLastIdentifier) {
    struct Case {
        const char* what;
        std::vector<int32_t> values;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"one renumbered to the last", {2147483646, 0}, false},
        {"two renumbered past the last", {2147483646, 0, -1}, true},
        {"the last kept, one repeated", {2147483647, 2147483647}, true},
        {"wrapped large values renumbered", {5, -2147483647 - 1, 2147483647 - 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmptyFolder();
        std::vector<std::vector<uint8_t>> values;
        for (int32_t v : c.values) values.push_back(I32(v));
        MakeTable({{"V", kFieldTypeInteger}}, values);
        std::vector<Loss> losses;
        bool refused = false;
        try {
            Restructure({{"V", kFieldTypeInteger, 0, kSubTypeAutoInc}}, losses);
        } catch (const EKELPAREngineError& e) {
            refused = true;
            EXPECT_EQ(e.ErrorTable, "books");
        }
        EXPECT_EQ(refused, c.refused);
        std::vector<int32_t> ids;
        const auto after = Values(4, &ids);
        ASSERT_EQ(after.size(), c.values.size());
        if (refused) {
            EXPECT_EQ(after, values);
        } else {
            std::vector<int32_t> seen;
            for (size_t i = 0; i < after.size(); ++i) {
                const int32_t id = LoadLE<int32_t>(after[i].data());
                EXPECT_EQ(id, ids[i]);
                EXPECT_GT(id, 0);
                EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0);
                seen.push_back(id);
            }
            // A record appended after them takes a new identifier or is refused.
            cursor_ = OpenBooks();
            std::vector<uint8_t> image(cursor_->RecordSize(), 0);
            bool appended = true;
            try {
                cursor_->AppendRecord(image.data(), false);
            } catch (const EKELPAREngineError&) {
                appended = false;
            }
            cursor_.reset();
            std::vector<int32_t> ids_after;
            Values(4, &ids_after);
            EXPECT_EQ(ids_after.size(), ids.size() + (appended ? 1 : 0));
            for (const int32_t id : ids_after) {
                EXPECT_GT(id, 0);
                EXPECT_EQ(std::count(ids_after.begin(), ids_after.end(), id), 1);
            }
        }
        EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    }
}

// A second process's create, rename, delete, restructure, new index, empty
// or backup during the copy and the swap of a full rebuild, and beside an
// index-only rebuild.
TEST_F(RestructureReviewTest, CreateRenameOrDeleteBesideTheSwap) {
    const std::vector<const char*> steps =
        InCI() ? std::vector<const char*>{"progress", "staged", "journal"}
               : std::vector<const char*>{"progress", "staged data", "staged", "backups", "journal", "data in place"};
    for (const char* step : steps) {
        CallBesideTheSwap(Call::Create, step);
        CallBesideTheSwap(Call::Delete, step);
        CallBesideTheSwap(Call::Restructure, step);
        CallBesideTheSwap(Call::AddIndex, step);
        CallBesideTheSwap(Call::Empty, step);
    }
    for (const char* step : {"progress", "journal", "data in place"}) CallBesideTheSwap(Call::Backup, step);
    for (const char* step : {"progress", "journal", "data in place"}) CallBesideTheSwap(Call::Rename, step);
    for (const char* step : {"index journal", "index written"}) {
        for (const Call call : {Call::Create, Call::Rename, Call::Delete, Call::Restructure, Call::AddIndex}) {
            CallBesideTheSwap(call, step, true);
        }
    }
}

// Fault found: a rename or a backup of the files, refused while the swap has
// staged its files but not written its journal, takes the staged files away
// first (as leftovers of a cut restructure); the rebuild then commits, finds
// them gone, counts them as moved, and says it is done while the old table
// stands.
TEST_F(RestructureReviewTest, RenameBesideTheSwapBeforeItsCommit) {
    for (const char* step : {"staged data", "staged", "backups"}) {
        CallBesideTheSwap(Call::Rename, step);
        CallBesideTheSwap(Call::Backup, step);
    }
}

// An index rebuild that also changes the table's description, killed at
// each write and sync from the start or the disk failing there: an opening
// must find the new index with the new description or neither, as the
// rebuild said. (Texts written after the index journal was gone once left
// the new index with the old description for good.)
TEST_F(RestructureReviewTest, IndexRebuildWithTextsKilledOrFailing) {
    TTableDefinition d;
    d.AllowNoPrimaryIndex = true;
    d.Fields = {Field(1, "Title", kFieldTypeString, 10, 11, 0), Field(2, "Pages", kFieldTypeSmallInt, 0, 2, 0)};
    d.Indexes = {TIndexDesc{}, KeyOn("ByTitle", {1}), KeyOn("ByPages", {2})};
    d.Description = "renewed";
    DescriptionChangeOnAFailingDisk(d, "");
}

// A restructure that changes only the description (the texts road), killed
// or failing at each write and sync from the start.
TEST_F(RestructureReviewTest, TextsOnlyKilledOrFailing) {
    TTableDefinition d;
    d.AllowNoPrimaryIndex = true;
    d.Fields = {Field(1, "Title", kFieldTypeString, 10, 11, 0), Field(2, "Pages", kFieldTypeSmallInt, 0, 2, 0)};
    d.Indexes = {TIndexDesc{}, KeyOn("ByTitle", {1})};
    d.Description = "renewed";
    DescriptionChangeOnAFailingDisk(d, "");
}

// Two processes restructure two tables with one private folder: one killed
// during its copy leaves its work table there; the next opening of its
// table removes that work table and never the other's, still in use, which
// then finishes; both tables stand whole and nothing is left behind.
TEST_F(RestructureReviewTest, TwoRestructuresShareAPrivateFolder) {
    MakeBooks(80);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("books.")) {
            std::filesystem::copy_file(entry.path(), Folder() + "other" + name.substr(5));
        }
    }
    // A child that restructures the table (a field dropped) and stops during
    // its copy: waits there, or is killed there.
    auto restructurer = [&](const std::string& table, bool killed) {
        return [=, this](Channel& channel) {
            FreshEngine();
            TDataSession* session = GetCurrentSession();
            session->SetPrivateDir(work_.path());
            TDataDirectory* directory = session->OpenDataDirectory("Books", dir_.path());
            TDataCursor c(*directory);
            c.SetTableName(table);
            c.SetExclusive(true);
            bool waited = false;
            c.SetRestructureProgressHook([&](TDataCursor&, int16_t percent) {
                if (percent >= 50 && !waited) {
                    waited = true;
                    if (killed) ::kill(::getpid(), SIGKILL);
                    channel.Send('k');
                    channel.Receive();
                }
            });
            TTableDefinition d;
            d.AllowNoPrimaryIndex = true;
            d.Fields = {Field(1, "Title", kFieldTypeString, 10, 11, 0)};
            d.Indexes = {TIndexDesc{}};
            try {
                c.RestructureTable(d, -1, false);
            } catch (...) {
                channel.Send('e');
                return 0;
            }
            channel.Send('d');
            return 0;
        };
    };
    ChildProcess first(restructurer("books", false));
    ASSERT_EQ(first.Receive(), 'k');
    ChildProcess second(restructurer("other", true));
    EXPECT_NE(second.Wait(), 0);
    EXPECT_TRUE(PathExists(Folder() + "other.RWT"));
    // The killed one's table opens; its work table goes, the other stays.
    {
        TDataCursor other(*directory_);
        other.SetTableName("other");
        other.OpenCursor();
        EXPECT_EQ(other.FieldCount(), 2);
        EXPECT_EQ(other.GetRecordCount(), 80);
        other.CloseCursor(true);
    }
    EXPECT_FALSE(PathExists(Folder() + "other.RWT"));
    first.Send('g');
    EXPECT_EQ(first.Receive(), 'd');
    EXPECT_EQ(first.Wait(), 0);
    cursor_ = OpenBooks(false);
    EXPECT_EQ(cursor_->FieldCount(), 1);
    EXPECT_EQ(cursor_->GetRecordCount(), 80);
    cursor_.reset();
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    EXPECT_TRUE(TableFilesSound(Folder(), "other"));
    EXPECT_FALSE(PathExists(Folder() + "books.RWT"));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(work_.path())) left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
}

// A full rebuild (a field dropped) and an index rebuild adding a unique
// index over duplicates, each killed at every write with the write torn at a
// page boundary: an opening finds the old table or the new one whole.
TEST_F(RestructureReviewTest, TornAtEveryWrite) {
    for (const bool full : {true, false}) {
        for (int64_t n = 1;; n += (InCI() && n > 3) ? 5 : 1) {
            SCOPED_TRACE(std::string(full ? "full rebuild" : "unique index rebuild") + ", torn at write " +
                         std::to_string(n));
            EmptyFolder();
            CreateBooks({KeyOn("ByTitle", {1})});
            cursor_ = OpenBooks();
            // 300 records, 100 titles.
            for (int i = 0; i < 300; ++i) Add("t" + std::to_string(i % 100), static_cast<int16_t>(i));
            cursor_.reset();
            os::fault::TFaultPlan plan{os::fault::Call::Write, n, 0, false, false, true};
            plan.Tear = 1;
            ChildProcess child([&](Channel&) {
                FreshEngine();
                TDataSession* session = GetCurrentSession();
                session->SetPrivateDir(work_.path());
                TDataDirectory* directory = session->OpenDataDirectory("Books", dir_.path());
                TDataCursor c(*directory);
                c.SetTableName("books");
                c.SetExclusive(true);
                c.SetDataLostHook([](TDataCursor&, uint8_t, const std::string&, bool&, bool& go_on) { go_on = true; });
                TTableDefinition d;
                d.AllowNoPrimaryIndex = true;
                d.Indexes = {TIndexDesc{}, KeyOn("ByTitle", {1}, !full)};
                d.Fields = {Field(1, "Title", kFieldTypeString, 10, 11, 0)};
                if (!full) d.Fields.push_back(Field(2, "Pages", kFieldTypeSmallInt, 0, 2, 0));
                // The texts stay: the unique index is rebuilt in place.
                if (!full) d.Description = "Books";
                os::fault::Arm(plan);
                try {
                    c.RestructureTable(d, -1, false);
                } catch (...) {
                }
                const bool fired = os::fault::Fired();
                os::fault::Disarm();
                return fired ? 1 : 0;
            });
            const int code = child.Wait();
            ASSERT_NO_THROW(cursor_ = OpenBooks(false));
            const int fields = cursor_->FieldCount();
            const int32_t count = cursor_->GetRecordCount();
            cursor_->SetIndexName("ByTitle");
            const size_t by_title = Walk().size();
            const bool unique = cursor_->GetIndexDesc(1).Unique != 0;
            cursor_.reset();
            if (full) {
                EXPECT_EQ(count, 300);
                EXPECT_TRUE(fields == 1 || fields == 2);
            } else {
                EXPECT_EQ(count, unique ? 100 : 300);
            }
            EXPECT_EQ(by_title, static_cast<size_t>(count));
            EXPECT_TRUE(TableFilesSound(Folder(), "books"));
            if (code == 0) break;
        }
    }
}

// Each call of the family in a child whose files may not grow past a limit
// (RLIMIT_FSIZE, the signal ignored: the write that crosses it is cut short,
// the next fails with EFBIG), for limits from nothing to past the largest
// file: an opening then finds the old table or the new one whole, and what
// the call said matches what stands.
TEST_F(RestructureReviewTest, FileSizeLimitSaysWhatStands) {
    struct Operation {
        const char* what;
        std::function<void(TDataCursor&)> run;   // on the closed exclusive cursor
        std::function<bool(TDataCursor&)> done;  // whether the change stands
    };
    const std::vector<Operation> operations = {
        {"full rebuild",
         [](TDataCursor& c) {
             TTableDefinition d;
             d.AllowNoPrimaryIndex = true;
             d.Fields = {Field(1, "Title", kFieldTypeString, 10, 11, 0), Field(2, "Pages", kFieldTypeSmallInt, 0, 2, 0),
                         Field(3, "Note", kFieldTypeString, 60, 61, 0)};
             d.Indexes = {TIndexDesc{}, KeyOn("ByTitle", {1})};
             c.RestructureTable(d, -1, false);
         },
         [](TDataCursor& c) { return c.FieldCount() == 3; }},
        {"unique index rebuild over duplicates",
         [](TDataCursor& c) {
             TTableDefinition d;
             d.AllowNoPrimaryIndex = true;
             d.Fields = {Field(1, "Title", kFieldTypeString, 10, 11, 0), Field(2, "Pages", kFieldTypeSmallInt, 0, 2, 0)};
             d.Indexes = {TIndexDesc{}, KeyOn("ByTitle", {1}), KeyOn("ByPages", {2}, true)};
             c.RestructureTable(d, -1, false);
         },
         [](TDataCursor& c) { return c.GetIndexCount() == 2; }},
        {"drop index",
         [](TDataCursor& c) {
             c.OpenCursor();
             c.DeleteIndex("ByTitle", true);
         },
         [](TDataCursor& c) { return c.GetIndexCount() == 0; }},
        {"create index",
         [](TDataCursor& c) {
             c.OpenCursor();
             c.AddSecondaryIndex(KeyOn("ByPages", {2}));
         },
         [](TDataCursor& c) { return c.GetIndexCount() == 2; }},
    };
    for (const Operation& operation : operations) {
        // Coarse steps up to the first limit that lets the call through,
        // then fine ones below it, where its last files are written.
        int64_t step = InCI() ? 16384 : 2048;
        int64_t fine_until = -1;
        for (int64_t limit = 0;; limit += step) {
            SCOPED_TRACE(std::string(operation.what) + ", files limited to " + std::to_string(limit));
            EmptyFolder();
            std::filesystem::remove_all(work_.path());
            std::filesystem::create_directory(work_.path());
            CreateBooks({KeyOn("ByTitle", {1})});
            cursor_ = OpenBooks();
            // 400 records, pages repeating every 300 (100 duplicates).
            for (int i = 0; i < 400; ++i) Add("t" + std::to_string(i), static_cast<int16_t>(i % 300));
            cursor_.reset();
            enum : int { kDone = 0, kSaidSaved = 1, kSaidNothing = 2, kSaidMaybe = 3, kSaidOther = 4 };
            ChildProcess child([&](Channel&) {
                FreshEngine();
                TDataSession* session = GetCurrentSession();
                session->SetPrivateDir(work_.path());
                TDataDirectory* directory = session->OpenDataDirectory("Books", dir_.path());
                TDataCursor c(*directory);
                c.SetTableName("books");
                c.SetExclusive(true);
                c.SetDataLostHook([](TDataCursor&, uint8_t, const std::string&, bool&, bool& go_on) { go_on = true; });
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit fsize{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
                if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) return 98;
                try {
                    operation.run(c);
                    c.CloseCursor(true);
                } catch (const EKELPAREngineError& e) {
                    if (e.ErrorTable != "books") return static_cast<int>(kSaidOther);
                    if (e.ErrorText.starts_with("The change was saved")) return static_cast<int>(kSaidSaved);
                    if (e.ErrorText.starts_with("Part of the change may have")) return static_cast<int>(kSaidMaybe);
                    return static_cast<int>(e.ErrorText.empty() ? kSaidNothing : kSaidOther);
                }
                return static_cast<int>(kDone);
            });
            const int said = child.Wait();
            ASSERT_NO_THROW(cursor_ = OpenBooks(false));
            const bool stands = operation.done(*cursor_);
            const int32_t count = cursor_->GetRecordCount();
            cursor_.reset();
            EXPECT_EQ(count, stands && operation.what[0] == 'u' ? 300 : 400);
            EXPECT_TRUE(TableFilesSound(Folder(), "books"));
            EXPECT_NE(said, kSaidOther);
            if (said != kSaidMaybe) {
                EXPECT_EQ(stands, said == kDone || said == kSaidSaved) << "said " << said;
            }
            EXPECT_FALSE(PathExists(Folder() + "books.RWT"));
            if (said == kDone) {
                if (fine_until >= 0 || limit == 0) break;
                fine_until = limit;
                limit -= step;
                step = InCI() ? 2048 : 128;
            }
            if (fine_until >= 0 && limit + step >= fine_until) break;
        }
    }
}

}  // namespace
}  // namespace kelpar::testing
