// Restructuring a table: the road taken for each kind of change (texts only
// leave the files as they were, a new index builds only that index, a
// dropped field rebuilds every record), what the data-lost hook is told and
// what it decides, values that do not convert, the counter after a rebuild,
// a work folder on another file system, and crashes: a child killed at each
// step of the swap leaves a table that opens with the old or the new data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/cursor/cursor_test_support.h"
#include "engine/core/cursor/indexes/book_cursor_fixture.h"
#include "engine/core/restructure/raw_books.h"
#include "engine/core/restructure/restructure_fixture.h"
#include "engine/core/restructure/restructure_values.h"
#include "engine/core/restructure/step_waiter.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/core/session/data_session.h"
#include "engine/core/table/table_blob_access.h"
#include "engine/files/blob/blob_buffer.h"
#include "engine/files/blob/blob_file.h"
#include "engine/library/files/path_helpers.h"
#include "engine/library/values/datetime.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/failing_disk.h"
#include "support/file_bytes.h"

namespace kelpar::testing {
namespace {

struct Loss {
    uint8_t cause;
    std::string context;
};

class RestructureTest : public RestructureFixture {
protected:
    // "books" with count records (titles t0000.., pages i) and the indexes.
    void MakeBooks(int count, const std::vector<TIndexDesc>& secondary = {}, int distinct = 0,
                   bool primary = false) {
        CreateBooks(secondary, false, primary);
        cursor_ = OpenBooks();
        for (int i = 0; i < count; ++i) {
            char title[16];
            std::snprintf(title, sizeof title, "t%04d", distinct > 0 ? i % distinct : i);
            Add(title, static_cast<int16_t>(i));
        }
        cursor_.reset();
    }

    // The table's definition as it stands (numbers are positions).
    TTableDefinition CurrentDefinition() {
        auto c = OpenBooks();
        TTableDefinition d;
        d.Fields = c->Table()->DataFile().FieldDescs();
        d.AllowNoPrimaryIndex = true;
        for (int slot = 0; slot <= c->GetIndexCount(); ++slot) d.Indexes.push_back(c->GetIndexDesc(slot));
        if (c->GetNoPrimaryIndex()) d.Indexes[0] = TIndexDesc{};
        d.Description = c->GetDescription();
        return d;
    }

    std::unique_ptr<TDataCursor> Restructurer(std::vector<Loss>* losses = nullptr, int stop_asking_after = 0,
                                              bool go_on = true) {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName("books");
        c->SetExclusive(true);
        c->SetInMemory(in_memory_);
        if (losses != nullptr) {
            c->SetDataLostHook([=](TDataCursor&, uint8_t cause, const std::string& context, bool& stop, bool& cont) {
                losses->push_back({cause, context});
                if (stop_asking_after > 0 && static_cast<int>(losses->size()) >= stop_asking_after) stop = true;
                cont = go_on;
            });
        }
        return c;
    }

    std::string File(const std::string& extension) const { return ReadText(Folder() + "books" + extension); }

    // Titles of every record in physical order.
    std::vector<std::string> Titles() {
        cursor_ = OpenBooks(false);
        std::vector<std::string> titles = Walk();
        cursor_.reset();
        return titles;
    }

    // What a child's restructure of "books" to the definition said, with a
    // fault applied from the step named (empty: from the start): kDone, or the
    // text of its error (kSaidSaved, kSaidNothing, kSaidOther), plus
    // kNotReached when the fault never fired (a size limit: when nothing
    // failed); -1 when it was killed. A failure's error must name "books".
    enum : int { kDone = 0, kSaidSaved = 1, kSaidNothing = 2, kSaidOther = 3, kSaidMaybe = 4, kNotReached = 10 };
    int RestructureWithFault(const Fault& fault, const std::string& arm_at, const TTableDefinition& definition) {
        return WithFault(fault, arm_at, [&](TDataCursor& c) {
            TTableDefinition d = definition;
            c.RestructureTable(d, -1, false);
        });
    }
    // The same for any operation on a closed exclusive cursor on "books".
    // The disk stays failing until the process ends: the cursor's own close
    // after a failure meets it too.
    int WithFault(const Fault& fault, const std::string& arm_at,
                  const std::function<void(TDataCursor&)>& operation) {
        ChildProcess child([&](Channel&) {
            FreshEngine();
            TDataSession* session = GetCurrentSession();
            session->SetPrivateDir(work_.path());
            TDataDirectory* directory = session->OpenDataDirectory("Books", dir_.path());
            SetRestructureStepHook([&](const std::string& s) {
                if (s == arm_at) Apply(fault);
            });
            auto c = std::make_unique<TDataCursor>(*directory);
            c->SetTableName("books");
            c->SetExclusive(true);
            c->SetDataLostHook([](TDataCursor&, uint8_t, const std::string&, bool&, bool& go_on) { go_on = true; });
            if (arm_at.empty()) Apply(fault);
            int code = kDone;
            try {
                operation(*c);
                c->CloseCursor(true);
            } catch (const EKELPAREngineError& e) {
                code = e.ErrorText.starts_with("The change was saved")          ? kSaidSaved
                       : e.ErrorText.starts_with("Part of the change may have") ? kSaidMaybe
                       : e.ErrorText.empty()                                     ? kSaidNothing
                                                                                 : kSaidOther;
                if (e.ErrorTable != "books") code = kSaidOther;
            }
            const bool reached = FaultReached(fault, code != kDone);
            c.reset();
            return code + (reached ? 0 : kNotReached);
        });
        return child.Wait();
    }

    // A child's full rebuild of "books" (the field Pages dropped, the index
    // ByTitle kept) that waits once at the step named ('k' sent, then a byte
    // awaited; "progress": half the records copied) and sends 'd' once done.
    std::function<int(Channel&)> RestructurerWaitingAt(const std::string& target) {
        return [this, target](Channel& channel) {
            FreshEngine();
            TDataSession* session = GetCurrentSession();
            session->SetPrivateDir(work_.path());
            TDataDirectory* directory = session->OpenDataDirectory("Books", dir_.path());
            TStepWaiter waiter(channel, target);
            TDataCursor c(*directory);
            c.SetTableName("books");
            c.SetExclusive(true);
            c.SetRestructureProgressHook([&](TDataCursor&, int16_t percent) { waiter.Progress(percent); });
            TTableDefinition d;
            d.AllowNoPrimaryIndex = true;
            d.Fields = {Field(1, "Title", kFieldTypeString, 10, 11, 0)};
            d.Indexes = {TIndexDesc{}, KeyOn("ByTitle", {1})};
            c.RestructureTable(d, -1, false);
            channel.Send('d');
            return 0;
        };
    }

    // A fresh process that only starts a session on the tables' folder, the
    // fault armed first (none: Nth 0); 1 when the fault never fired.
    int StartSessionInAChild(const os::fault::TFaultPlan& fault = {os::fault::Call::Sync, 0}) {
        return RunInChild([&] {
            FreshEngine();
            TDataSession* session = GetCurrentSession();
            session->SetPrivateDir(work_.path());
            if (fault.Nth > 0) os::fault::Arm(fault);
            session->OpenDataDirectory("Books", dir_.path());
            return fault.Nth > 0 && !os::fault::Fired() ? 1 : 0;
        });
    }

    // Nothing of a full rebuild of "books" is left: work table, staged
    // files, journal, note.
    void ExpectNoRebuildLeftovers() {
        EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
        for (const char* extension : {".NDT", ".NIX", ".NBL", ".RJN", ".RWT"}) {
            EXPECT_FALSE(PathExists(Folder() + "books" + extension)) << extension;
        }
    }
};

// Renaming a field and an index touches no record and no index page.
TEST_F(RestructureTest, RenameTakesTheTextRoad) {
    MakeBooks(50, {KeyOn("ByTitle", {1})});
    const std::string data = File(".DAT");
    const std::string index = File(".IDX");
    TTableDefinition d = CurrentDefinition();
    d.Fields[0].FieldName = "Name";
    d.Description = "Renamed";
    Restructurer()->RestructureTable(d, -1, false);
    EXPECT_TRUE(File(".IDX") == index);
    const std::string after = File(".DAT");
    ASSERT_EQ(after.size(), data.size());
    const size_t records = 127 + 768 * 2;
    EXPECT_TRUE(after.substr(records) == data.substr(records));
    EXPECT_FALSE(PathExists(Folder() + "books.IBK"));
    cursor_ = OpenBooks();
    EXPECT_EQ(cursor_->GetFieldDescByPosition(1).FieldName, "Name");
    EXPECT_EQ(cursor_->GetDescription(), "Renamed");
    cursor_.reset();
    // The same definition again changes nothing at all.
    const std::string now = File(".DAT");
    TTableDefinition same = CurrentDefinition();
    Restructurer()->RestructureTable(same, -1, false);
    EXPECT_TRUE(File(".DAT") == now);
    EXPECT_TRUE(File(".IDX") == index);
}

TEST_F(RestructureTest, NewIndexBuildsOnlyThatIndex) {
    MakeBooks(300, {KeyOn("ByTitle", {1})});
    const std::string data = File(".DAT");
    cursor_ = OpenBooks();
    const int32_t title_root = cursor_->GetIndexDesc(1).RootPage;
    cursor_.reset();
    TTableDefinition d = CurrentDefinition();
    d.Indexes.push_back(KeyOn("ByPages", {2}));
    Restructurer()->RestructureTable(d, -1, false);
    EXPECT_TRUE(File(".DAT") == data);
    EXPECT_TRUE(PathExists(Folder() + "books.IBK"));
    EXPECT_FALSE(PathExists(Folder() + "books.RJN"));
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    cursor_ = OpenBooks();
    ASSERT_EQ(cursor_->GetIndexCount(), 2);
    EXPECT_EQ(cursor_->GetIndexDesc(1).RootPage, title_root);
    cursor_->SetIndexName("ByPages");
    EXPECT_EQ(Walk().size(), 300u);
    cursor_.reset();
    // Dropping it again, without a backup.
    d = CurrentDefinition();
    d.Indexes.pop_back();
    Restructurer()->RestructureTable(d, -1, true);
    EXPECT_FALSE(PathExists(Folder() + "books.IBK"));
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
}

TEST_F(RestructureTest, PrimaryIndexAddedAndDroppedInPlace) {
    MakeBooks(60, {KeyOn("ByTitle", {1})});
    const std::string data = File(".DAT");
    TTableDefinition d = CurrentDefinition();
    d.Indexes[0] = KeyOn("", {2}, true);
    Restructurer()->RestructureTable(d, -1, true);
    EXPECT_TRUE(File(".DAT") == data);
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    cursor_ = OpenBooks();
    EXPECT_FALSE(cursor_->GetNoPrimaryIndex());
    EXPECT_EQ(cursor_->IndexNo(), 0);
    EXPECT_EQ(Walk().size(), 60u);
    cursor_.reset();
    d = CurrentDefinition();
    d.Indexes[0] = TIndexDesc{};
    Restructurer()->RestructureTable(d, -1, true);
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    cursor_ = OpenBooks();
    EXPECT_TRUE(cursor_->GetNoPrimaryIndex());
    EXPECT_EQ(cursor_->GetRecordCount(), 60);
}

TEST_F(RestructureTest, DroppedFieldAsksPerRecordUntilToldToStop) {
    MakeBooks(20, {KeyOn("ByTitle", {1})});
    TTableDefinition d = CurrentDefinition();
    d.Fields.pop_back();  // Pages
    std::vector<Loss> losses;
    Restructurer(&losses, 5)->RestructureTable(d, -1, false);
    ASSERT_EQ(losses.size(), 5u);
    for (const Loss& l : losses) {
        EXPECT_EQ(l.cause, 3);
        EXPECT_EQ(l.context, "Pages");
    }
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    // The old files are kept as backups.
    for (const char* backup : {"books.DBK", "books.IBK"}) EXPECT_TRUE(PathExists(Folder() + backup)) << backup;
    cursor_ = OpenBooks();
    EXPECT_EQ(cursor_->FieldCount(), 1);
    EXPECT_EQ(cursor_->GetRecordCount(), 20);
    cursor_->SetIndexName("ByTitle");
    const std::vector<std::string> titles = Walk();
    ASSERT_EQ(titles.size(), 20u);
    EXPECT_EQ(titles.front(), "t0000");
    cursor_.reset();
    // Nothing stays in the work folder.
    EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
}

// Stopped by the hook: the old files stay exactly as they were.
TEST_F(RestructureTest, StoppedRebuildLeavesTheOldFiles) {
    MakeBooks(40, {KeyOn("ByTitle", {1})});
    const std::string data = File(".DAT");
    const std::string index = File(".IDX");
    TTableDefinition d = CurrentDefinition();
    d.Fields.pop_back();
    std::vector<Loss> losses;
    Restructurer(&losses, 0, false)->RestructureTable(d, -1, false);
    EXPECT_EQ(losses.size(), 1u);
    EXPECT_TRUE(File(".DAT") == data);
    EXPECT_TRUE(File(".IDX") == index);
    EXPECT_FALSE(PathExists(Folder() + "books.DBK"));
    EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
}

TEST_F(RestructureTest, UniqueIndexOverDuplicates) {
    // 30 records, 10 titles: 20 duplicates; a primary index, so that the
    // removed records go to the deleted chain.
    MakeBooks(30, {KeyOn("ByTitle", {1}), KeyOn("ByPages", {2})}, 10, true);
    const std::string data = File(".DAT");
    const std::string index = File(".IDX");
    TTableDefinition d = CurrentDefinition();
    d.Indexes[1].Unique = 1;
    // Without a hook: refused with the duplicate's error, nothing changed.
    EXPECT_EQ(CodeOf([&] { Restructurer()->RestructureTable(d, -1, false); }), KELPAR_KEYVIOL);
    EXPECT_TRUE(File(".DAT") == data);
    EXPECT_TRUE(File(".IDX") == index);
    EXPECT_FALSE(PathExists(Folder() + "books.RJN"));
    // With a hook that goes on: the later records of each title go.
    d = CurrentDefinition();
    d.Indexes[1].Unique = 1;
    std::vector<Loss> losses;
    Restructurer(&losses)->RestructureTable(d, -1, false);
    ASSERT_EQ(losses.size(), 20u);
    EXPECT_EQ(losses[0].cause, 1);
    EXPECT_EQ(losses[0].context, "ByTitle");
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    cursor_ = OpenBooks();
    EXPECT_EQ(cursor_->GetRecordCount(), 10);
    EXPECT_EQ(cursor_->GetIndexDesc(1).Unique, 1);
    cursor_->SetIndexName("ByPages");
    EXPECT_EQ(Walk().size(), 10u);
}

// A new minimum that records do not meet: each one is reported (cause 2)
// and left out; without a hook the first one stops the restructure.
TEST_F(RestructureTest, ValidityChecksOfTheNewDefinition) {
    MakeBooks(20, {KeyOn("ByTitle", {1})});
    const std::string data = File(".DAT");
    TTableDefinition d = CurrentDefinition();
    d.Fields[1].MinValue = "10";
    EXPECT_EQ(CodeOf([&] { Restructurer()->RestructureTable(d, -1, false); }), KELPAR_MINVALERR);
    EXPECT_TRUE(File(".DAT") == data);
    EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
    d = CurrentDefinition();
    d.Fields[1].MinValue = "10";
    std::vector<Loss> losses;
    Restructurer(&losses)->RestructureTable(d, -1, false);
    ASSERT_EQ(losses.size(), 10u);
    EXPECT_EQ(losses[0].cause, 2);
    EXPECT_EQ(losses[0].context, "Pages");
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    cursor_ = OpenBooks();
    EXPECT_EQ(cursor_->GetRecordCount(), 10);
}

// A value that does not convert becomes NULL and is reported (cause 4).
TEST_F(RestructureTest, ConversionFailureStoresNull) {
    CreateBooks();
    cursor_ = OpenBooks();
    Add("42", 1);
    Add("forty", 2);
    Add("7", 3);
    cursor_.reset();
    TTableDefinition d = CurrentDefinition();
    d.Fields[0] = Field(1, "Title", kFieldTypeInteger, 0, 4, 0);
    std::vector<Loss> losses;
    Restructurer(&losses)->RestructureTable(d, -1, true);
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].cause, 4);
    EXPECT_EQ(losses[0].context, "Title");
    EXPECT_FALSE(PathExists(Folder() + "books.DBK"));
    cursor_ = OpenBooks();
    std::vector<std::pair<bool, int32_t>> values;
    ASSERT_TRUE(cursor_->GoToFirst());
    do {
        int32_t v = 0;
        bool blank = false;
        cursor_->GetField(1, cursor_->CurrentRecord(), reinterpret_cast<uint8_t*>(&v), blank);
        values.emplace_back(blank, blank ? 0 : v);
    } while (cursor_->Skip(1) == 1);
    const std::vector<std::pair<bool, int32_t>> expected = {{false, 42}, {true, 0}, {false, 7}};
    EXPECT_EQ(values, expected);
}

// A field made the auto-increment field: its values become the records'
// identifiers. The first record of each positive value keeps it; a repeated,
// zero or negative value (or none) gets a new identifier above them all and
// is told (cause 4, the field), so every identifier stays unique and positive.
TEST_F(RestructureTest, FieldMadeTheAutoIncrementFieldKeepsIdentifiersUnique) {
    CreateBooks();
    cursor_ = OpenBooks();
    for (const int16_t pages : {5, 5, 0, -3, 7, 2}) Add("b", pages);
    cursor_.reset();
    TTableDefinition d = CurrentDefinition();
    d.Fields[1] = Field(2, "Pages", kFieldTypeInteger, 0, 4, record_image::kAutoIncOffset, kSubTypeAutoInc);
    std::vector<Loss> losses;
    Restructurer(&losses)->RestructureTable(d, -1, true);
    ASSERT_EQ(losses.size(), 3u);
    for (const Loss& loss : losses) {
        EXPECT_EQ(loss.cause, 4);
        EXPECT_EQ(loss.context, "Pages");
    }
    cursor_ = OpenBooks();
    std::vector<int32_t> ids;
    ASSERT_TRUE(cursor_->GoToFirst());
    do {
        ids.push_back(LoadLE<int32_t>(cursor_->CurrentRecord() + record_image::kRecordId));
    } while (cursor_->Skip(1) == 1);
    const std::vector<int32_t> expected = {5, 8, 9, 10, 7, 2};
    EXPECT_EQ(ids, expected);
    EXPECT_GE(cursor_->GetLastAutoInc(), 10);
    cursor_.reset();
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
}

// Stored forms of values, as a record's field holds them.
std::vector<uint8_t> I16(int16_t v) { std::vector<uint8_t> b(2); StoreLE(b.data(), v); return b; }
std::vector<uint8_t> I32(int32_t v) { std::vector<uint8_t> b(4); StoreLE(b.data(), v); return b; }
std::vector<uint8_t> U32(uint32_t v) { std::vector<uint8_t> b(4); StoreLE(b.data(), v); return b; }
std::vector<uint8_t> I64(int64_t v) { std::vector<uint8_t> b(8); StoreLE(b.data(), v); return b; }
std::vector<uint8_t> Dbl(double v) { std::vector<uint8_t> b(8); StoreDouble(b.data(), v); return b; }
std::vector<uint8_t> Ext(double v) { std::vector<uint8_t> b(10); DoubleToExtended(v, b.data()); return b; }
std::vector<uint8_t> Txt(const std::string& t) { std::vector<uint8_t> b(t.begin(), t.end()); b.push_back(0); return b; }

// One value carried from a field of one type into another: whether the
// data-lost hook is told (cause 4, the field's name), and what the new field
// holds (nothing: NULL). Every value that is cut, wrapped, rounded or read
// from raw bytes is told; one that keeps its value is not; a 32-bit unsigned
// or 10-byte float field converts by its value.
TEST_F(RestructureTest, ConversionsThatChangeAValueAreTold) {
    struct Case {
        const char* what;
        uint8_t from;
        uint8_t from_size;
        std::vector<uint8_t> value;
        uint8_t to;
        uint8_t to_size;
        bool told;
        std::vector<uint8_t> result;  // empty: NULL
    };
    const std::vector<Case> cases = {
        {"integer into a short string", kFieldTypeInteger, 0, I32(-2147483647 - 1), kFieldTypeString, 5, true,
         Txt("-2147")},
        {"integer into a string", kFieldTypeInteger, 0, I32(-2147483647 - 1), kFieldTypeString, 20, false,
         Txt("-2147483648")},
        {"integer wrapped into a small integer", kFieldTypeInteger, 0, I32(70000), kFieldTypeSmallInt, 0, true,
         I16(4464)},
        {"integer into a small integer", kFieldTypeInteger, 0, I32(-300), kFieldTypeSmallInt, 0, false, I16(-300)},
        {"large integer wrapped", kFieldTypeLargeInt, 0, I64(4294967301), kFieldTypeInteger, 0, true, I32(5)},
        {"float wrapped into a word", kFieldTypeFloat, 0, Dbl(-2.7), kFieldTypeWord, 0, true, I16(-2)},
        {"whole float into an integer", kFieldTypeFloat, 0, Dbl(2.0), kFieldTypeInteger, 0, false, I32(2)},
        {"date into a short string", kFieldTypeDate, 0, I32(TextToStoredDate("2024-02-29")), kFieldTypeString, 5,
         true, Txt(StoredDateToText(TextToStoredDate("2024-02-29")).substr(0, 5))},
        {"midnight into a short string", kFieldTypeTime, 0, I32(0), kFieldTypeString, 5, true,
         Txt(StoredTimeToText(0).substr(0, 5))},
        {"text wrapped into a small integer", kFieldTypeString, 10, Txt("70000"), kFieldTypeSmallInt, 0, true,
         I16(4464)},
        {"text into an integer", kFieldTypeString, 10, Txt("007"), kFieldTypeInteger, 0, false, I32(7)},
        {"bytes read as an integer", kFieldTypeBytes, 4, {1, 0, 0, 0}, kFieldTypeInteger, 0, true, I32(1)},
        {"unsigned into a large integer", kFieldTypeLongWord, 0, U32(4294967295u), kFieldTypeLargeInt, 0, false,
         I64(4294967295)},
        {"unsigned into a string", kFieldTypeLongWord, 0, U32(70000), kFieldTypeString, 20, false, Txt("70000")},
        {"unsigned into a float", kFieldTypeLongWord, 0, U32(65), kFieldTypeFloat, 0, false, Dbl(65)},
        {"unsigned wrapped into an integer", kFieldTypeLongWord, 0, U32(4294967295u), kFieldTypeInteger, 0, true,
         I32(-1)},
        {"10-byte float into a float", kFieldTypeExtended, 0, Ext(2.5), kFieldTypeFloat, 0, false, Dbl(2.5)},
        {"10-byte float into an integer", kFieldTypeExtended, 0, Ext(-2.7), kFieldTypeInteger, 0, true, I32(-2)},
        {"integer into an unsigned", kFieldTypeInteger, 0, I32(5), kFieldTypeLongWord, 0, false, U32(5)},
        {"negative integer into an unsigned", kFieldTypeInteger, 0, I32(-1), kFieldTypeLongWord, 0, true, {}},
        {"float into a 10-byte float", kFieldTypeFloat, 0, Dbl(-0.1), kFieldTypeExtended, 0, false, Ext(-0.1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmptyFolder();
        uint16_t record_size = 0;
        TTableDefinition d;
        d.AllowNoPrimaryIndex = true;
        d.Fields = MakeFields({{"V", c.from, c.from_size}}, record_size);
        d.Indexes = {TIndexDesc{}};
        CreateBooksAs(*directory_, d);
        cursor_ = OpenBooks();
        {
            TDataTable& table = *cursor_->Table();
            ASSERT_TRUE(PutRawRecord(table, *cursor_, [&](std::vector<uint8_t>& image) {
                image[d.Fields[0].Offset] = 1;
                std::memcpy(image.data() + d.Fields[0].Offset + 1, c.value.data(), c.value.size());
            }));
        }
        cursor_.reset();
        TTableDefinition wanted = d;
        wanted.Fields = MakeFields({{"V", c.to, c.to_size}}, record_size);
        std::vector<Loss> losses;
        Restructurer(&losses)->RestructureTable(wanted, -1, true);
        EXPECT_EQ(losses.size(), c.told ? 1u : 0u);
        if (!losses.empty()) {
            EXPECT_EQ(losses[0].cause, 4);
            EXPECT_EQ(losses[0].context, "V");
        }
        cursor_ = OpenBooks();
        ASSERT_TRUE(cursor_->GoToFirst());
        uint8_t value[kValueBufferSize] = {};
        bool blank = false;
        cursor_->GetField(1, cursor_->CurrentRecord(), value, blank);
        EXPECT_EQ(blank, c.result.empty());
        if (!c.result.empty()) {
            EXPECT_EQ(std::vector<uint8_t>(value, value + c.result.size()), c.result);
        }
        cursor_.reset();
    }
}

// A new field (any number no old field has) starts with its default; the
// counter is never below the record identifiers the records kept.
TEST_F(RestructureTest, NewFieldTakesItsDefaultAndTheCounterCoversTheRecords) {
    MakeBooks(25);
    TTableDefinition d = CurrentDefinition();
    TFieldDesc shelf = Field(9, "Shelf", kFieldTypeSmallInt, 0, 2, 0);
    shelf.DefaultValue = "7";
    d.Fields.insert(d.Fields.begin(), shelf);
    Restructurer()->RestructureTable(d, 3, false);
    cursor_ = OpenBooks();
    EXPECT_EQ(cursor_->FieldCount(), 3);
    EXPECT_EQ(cursor_->GetFieldDescByPosition(1).FieldNo, 1);
    EXPECT_EQ(cursor_->GetFieldDescByPosition(1).FieldName, "Shelf");
    EXPECT_GE(cursor_->GetLastAutoInc(), 25);
    EXPECT_EQ(cursor_->GetRecordCount(), 25);
    ASSERT_TRUE(cursor_->GoToFirst());
    int16_t value = 0;
    bool blank = true;
    cursor_->GetField(1, cursor_->CurrentRecord(), reinterpret_cast<uint8_t*>(&value), blank);
    EXPECT_FALSE(blank);
    EXPECT_EQ(value, 7);
    char title[12] = {};
    cursor_->GetField(2, cursor_->CurrentRecord(), reinterpret_cast<uint8_t*>(title), blank);
    EXPECT_STREQ(title, "t0000");
}

// The work folder on another file system: the new files are copied next
// to the old ones, synced, and the work files removed.
TEST_F(RestructureTest, WorkFolderOnAnotherFileSystem) {
    struct stat shm, table;
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &table) != 0 || shm.st_dev == table.st_dev) {
        GTEST_SKIP() << "no tmpfs on another device than the test folder";
    }
    char pattern[] = "/dev/shm/kelpar-work-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string private_dir = pattern;
    session_->SetPrivateDir(private_dir);
    MakeBooks(60, {KeyOn("ByTitle", {1})});
    TTableDefinition d = CurrentDefinition();
    d.Fields.push_back(Field(3, "Shelf", kFieldTypeSmallInt, 0, 2, 0));
    Restructurer()->RestructureTable(d, -1, false);
    EXPECT_TRUE(std::filesystem::is_empty(private_dir));
    std::filesystem::remove_all(private_dir);
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    EXPECT_EQ(Titles().size(), 60u);
}

// A child restructures and is killed at one step; the table then opens
// with the old definition (before the commit) or the new one (after it),
// every record in place.
TEST_F(RestructureTest, KilledAtAnyStepLeavesOneWholeTable) {
    struct Point {
        const char* step;
        bool new_data;
    };
    const Point points[] = {{"progress", false},     {"staged data", false}, {"staged", false},
                            {"backups", false},      {"journal", true},      {"data in place", true},
                            {"in place", true}};
    for (const Point& point : points) {
        SCOPED_TRACE(point.step);
        EmptyFolder();
        MakeBooks(80, {KeyOn("ByTitle", {1})});
        ChildProcess child(RestructurerWaitingAt(point.step));
        ASSERT_EQ(child.Receive(), 'k');
        child.Kill();
        cursor_ = OpenBooks(false);
        EXPECT_EQ(cursor_->FieldCount(), point.new_data ? 1 : 2);
        EXPECT_EQ(cursor_->GetRecordCount(), 80);
        cursor_->SetIndexName("ByTitle");
        EXPECT_EQ(Walk().size(), 80u);
        cursor_.reset();
        EXPECT_TRUE(TableFilesSound(Folder(), "books"));
        EXPECT_FALSE(PathExists(Folder() + "books.RJN"));
        // The opening removed what the cut rebuild left: its work table and
        // the staged files.
        EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
        for (const char* extension : {".NDT", ".NIX", ".NBL", ".RWT"}) {
            EXPECT_FALSE(PathExists(Folder() + "books" + extension)) << extension;
        }
    }
}

// A full rebuild killed at a step, then a fresh process that only starts a
// session on the folder: the work table, the staged files and the note are
// gone before the table is opened (the staged files stay where the journal
// still needs them), and the table is whole. Beside a live rebuild in
// another process, the session start removes nothing of it and the rebuild
// completes.
TEST_F(RestructureTest, SessionStartRemovesWhatAKilledRestructureLeft) {
    struct Point {
        const char* step;
        bool killed;
        bool committed;
    };
    const Point points[] = {{"progress", true, false},     {"staged", true, false},  {"journal", true, true},
                            {"progress", false, false},    {"staged data", false, false},
                            {"staged", false, false},      {"backups", false, false}, {"journal", false, true}};
    const std::vector<const char*> staged = {".NDT", ".NIX"};
    for (const Point& point : points) {
        SCOPED_TRACE(std::string(point.killed ? "killed at " : "live at ") + point.step);
        EmptyFolder();
        MakeBooks(80, {KeyOn("ByTitle", {1})});
        ChildProcess child(RestructurerWaitingAt(point.step));
        ASSERT_EQ(child.Receive(), 'k');
        ASSERT_TRUE(PathExists(Folder() + "books.RWT"));
        const bool staged_before = PathExists(Folder() + "books.NDT");
        const bool work_before = !std::filesystem::is_empty(work_.path());
        if (point.killed) child.Kill();
        EXPECT_EQ(StartSessionInAChild(), 0);
        if (point.killed) {
            EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
            EXPECT_FALSE(PathExists(Folder() + "books.RWT"));
            for (const char* extension : staged) {
                EXPECT_EQ(PathExists(Folder() + "books" + extension), point.committed) << extension;
            }
        } else {
            EXPECT_TRUE(PathExists(Folder() + "books.RWT"));
            EXPECT_EQ(PathExists(Folder() + "books.NDT"), staged_before);
            EXPECT_EQ(!std::filesystem::is_empty(work_.path()), work_before);
            child.Send('g');
            ASSERT_EQ(child.Receive(), 'd');
            EXPECT_EQ(child.Wait(), 0);
        }
        EXPECT_TRUE(TableFilesSound(Folder(), "books"));
        cursor_ = OpenBooks(false);
        EXPECT_EQ(cursor_->FieldCount(), point.committed || !point.killed ? 1 : 2);
        EXPECT_EQ(cursor_->GetRecordCount(), 80);
        cursor_.reset();
        EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
        for (const char* extension : {".NDT", ".NIX", ".NBL", ".RWT", ".RJN"}) {
            EXPECT_FALSE(PathExists(Folder() + "books" + extension)) << extension;
        }
    }
}

// The removal at a session start killed at each of its syncs, or meeting a
// disk that fails from there: the session starts all the same, the table
// stays whole as it was, and the next session start removes the rest.
TEST_F(RestructureTest, SessionStartRemovalKilledOrFailing) {
    for (const bool kill : {true, false}) {
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(kill ? "killed at sync " : "EIO from sync ") + std::to_string(n));
            EmptyFolder();
            MakeBooks(80, {KeyOn("ByTitle", {1})});
            {
                ChildProcess child(RestructurerWaitingAt("staged"));
                ASSERT_EQ(child.Receive(), 'k');
                child.Kill();
            }
            const os::fault::TFaultPlan plan{os::fault::Call::Sync, n, EIO, false, !kill, kill};
            const int code = StartSessionInAChild(plan);
            // Killed, or started whatever failed (1: the removal is done
            // before the N-th sync).
            EXPECT_TRUE(code == (kill ? -1 : 0) || code == 1) << code;
            EXPECT_EQ(StartSessionInAChild(), 0);
            EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
            for (const char* extension : {".NDT", ".NIX", ".RWT"}) {
                EXPECT_FALSE(PathExists(Folder() + "books" + extension)) << extension;
            }
            EXPECT_TRUE(TableFilesSound(Folder(), "books"));
            cursor_ = OpenBooks(false);
            EXPECT_EQ(cursor_->FieldCount(), 2);
            EXPECT_EQ(cursor_->GetRecordCount(), 80);
            cursor_.reset();
            if (code == 1) break;
        }
    }
}

// Another process that comes while a full rebuild copies or swaps is refused
// the table; none of its writes can go with the old files. Once the
// restructure is done the table opens with every record, under the new
// definition.
TEST_F(RestructureTest, TableHeldFromTheCopyUntilTheSwapIsDone) {
    for (const char* step : {"progress", "staged data", "staged", "backups", "journal", "data in place", "in place",
                             "old table released"}) {
        SCOPED_TRACE(step);
        EmptyFolder();
        MakeBooks(80, {KeyOn("ByTitle", {1})});
        ChildProcess child(RestructurerWaitingAt(step));
        ASSERT_EQ(child.Receive(), 'k');
        EXPECT_THROW(OpenBooks(false), EKELPAREngineError);
        EXPECT_THROW(OpenBooks(true), EKELPAREngineError);
        child.Send('g');
        ASSERT_EQ(child.Receive(), 'd');
        EXPECT_EQ(child.Wait(), 0);
        cursor_ = OpenBooks(false);
        EXPECT_EQ(cursor_->FieldCount(), 1);
        EXPECT_EQ(cursor_->GetRecordCount(), 80);
        cursor_.reset();
        EXPECT_TRUE(TableFilesSound(Folder(), "books"));
        EXPECT_FALSE(PathExists(Folder() + "books.RJN"));
    }
}

TEST_F(RestructureTest, KilledIndexRebuildRollsBack) {
    for (const char* step : {"index journal", "index written"}) {
        SCOPED_TRACE(step);
        EmptyFolder();
        MakeBooks(80, {KeyOn("ByTitle", {1})});
        const std::string target = step;
        ChildProcess child([&](Channel& channel) {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", dir_.path());
            SetRestructureStepHook([&](const std::string& s) {
                if (s != target) return;
                channel.Send('k');
                channel.Receive();
            });
            TDataCursor c(*directory);
            c.SetTableName("books");
            c.SetExclusive(true);
            TTableDefinition d;
            d.AllowNoPrimaryIndex = true;
            d.Fields = {Field(1, "Title", kFieldTypeString, 10, 11, 0), Field(2, "Pages", kFieldTypeSmallInt, 0, 2, 0)};
            d.Indexes = {TIndexDesc{}, KeyOn("ByTitle", {1}), KeyOn("ByPages", {2})};
            d.Description = "Books";  // the texts stay: an index rebuild in place
            c.RestructureTable(d, -1, false);
            return 0;
        });
        ASSERT_EQ(child.Receive(), 'k');
        child.Kill();
        cursor_ = OpenBooks(false);
        EXPECT_EQ(cursor_->GetIndexCount(), 1);
        EXPECT_EQ(cursor_->GetRecordCount(), 80);
        cursor_.reset();
        EXPECT_TRUE(TableFilesSound(Folder(), "books"));
        EXPECT_FALSE(PathExists(Folder() + "books.RJN"));
    }
}

// A unique index added over duplicates, the rebuild killed at each write and
// sync from its journal on, or the disk failing there (EIO, a half write, a
// file-size limit):
// an opening then finds the old table (every record, no new index) or the new
// one (the unique index, one record per key), its three files agreeing, and a
// failure's text says which of the two stands.
TEST_F(RestructureTest, UniqueIndexRebuildCutAfterItsJournal) {
    TTableDefinition d;
    d.AllowNoPrimaryIndex = true;
    d.Fields = {Field(1, "Title", kFieldTypeString, 10, 11, 0), Field(2, "Pages", kFieldTypeSmallInt, 0, 2, 0)};
    d.Indexes = {TIndexDesc{}, KeyOn("ByTitle", {1}, true)};
    d.Description = "Books";  // the texts stay: an index rebuild in place
    for (const FaultKind& kind : FaultKinds()) {
        for (int64_t n = 1;; n = NextCall(n)) {
            SCOPED_TRACE(std::string(kind.what) + " " + std::to_string(n));
            EmptyFolder();
            MakeBooks(60, {}, 25);
            const int code = RestructureWithFault(PlanOf(kind, n), "index journal", d);
            cursor_ = OpenBooks(false);
            const bool new_table = cursor_->GetIndexCount() == 1;
            EXPECT_EQ(cursor_->GetRecordCount(), new_table ? 25 : 60);
            if (new_table) {
                cursor_->SetIndexName("ByTitle");
                EXPECT_EQ(Walk().size(), 25u);
            }
            cursor_.reset();
            EXPECT_TRUE(TableFilesSound(Folder(), "books"));
            EXPECT_FALSE(PathExists(Folder() + "books.RJN"));
            if (!kind.kill || code >= kNotReached) {
                const int said = code % kNotReached;
                EXPECT_NE(said, kSaidOther);
                EXPECT_EQ(new_table, said == kDone || said == kSaidSaved) << "said " << said;
            }
            if (code >= kNotReached) break;
        }
    }
}

// A full rebuild (a field dropped) killed at each write and sync, or the disk
// failing there (EIO, a half write, a file-size limit): an opening then finds
// the old table or the new one, every record in it and its three files
// agreeing; a failure's text says which of the two stands and names the
// caller's table.
TEST_F(RestructureTest, FullRebuildOnAFailingDiskSaysWhatStands) {
    TTableDefinition d;
    d.AllowNoPrimaryIndex = true;
    d.Fields = {Field(1, "Title", kFieldTypeString, 10, 11, 0)};
    d.Indexes = {TIndexDesc{}, KeyOn("ByTitle", {1})};
    for (const FaultKind& kind : FaultKinds()) {
        for (int64_t n = 1;; n = NextCall(n)) {
            SCOPED_TRACE(std::string(kind.what) + " " + std::to_string(n));
            EmptyFolder();
            MakeBooks(40, {KeyOn("ByTitle", {1})});
            const int code = RestructureWithFault(PlanOf(kind, n), "", d);
            // A rebuild that failed with nothing of it standing took away
            // all it had made where only writes failed (a removal writes
            // nothing); else the opening below does.
            if (!kind.kill && kind.kind == os::fault::Call::Write && code % kNotReached == kSaidNothing) {
                ExpectNoRebuildLeftovers();
            }
            cursor_ = OpenBooks(false);
            const bool new_table = cursor_->FieldCount() == 1;
            EXPECT_EQ(cursor_->GetRecordCount(), 40);
            cursor_->SetIndexName("ByTitle");
            EXPECT_EQ(Walk().size(), 40u);
            cursor_.reset();
            EXPECT_TRUE(TableFilesSound(Folder(), "books"));
            ExpectNoRebuildLeftovers();
            if (!kind.kill || code >= kNotReached) {
                const int said = code % kNotReached;
                EXPECT_NE(said, kSaidOther);
                EXPECT_EQ(new_table, said == kDone || said == kSaidSaved) << "said " << said;
            }
            if (code >= kNotReached) break;
        }
    }
}

// CREATE INDEX and DROP INDEX (a secondary index, the primary index) on a
// failing disk (EIO, a half write, a file-size limit; failing on until the
// process ends) or killed at each write and sync: the table opens afterwards
// as it was or as changed, every record listed by each index it has; a
// failure's text says which.
TEST_F(RestructureTest, IndexStatementsOnAFailingDiskSayWhatStands) {
    struct Statement {
        const char* what;
        bool primary;                                // the table has a primary index on Pages
        std::function<void(TDataCursor&)> run;       // on the open cursor
        std::function<bool(TDataCursor&)> done;      // whether the change stands
        int indexes_before;                          // secondary indexes of the old table
        int indexes_after;                           // and of the new one
    };
    const std::vector<Statement> statements = {
        {"create index", false, [](TDataCursor& c) { c.AddSecondaryIndex(KeyOn("ByPages", {2})); },
         [](TDataCursor& c) { return c.GetIndexCount() == 2; }, 1, 2},
        {"drop index", false, [](TDataCursor& c) { c.DeleteIndex("ByTitle", true); },
         [](TDataCursor& c) { return c.GetIndexCount() == 0; }, 1, 0},
        {"drop primary", true, [](TDataCursor& c) { c.DeleteIndex("", true); },
         [](TDataCursor& c) { return c.GetNoPrimaryIndex(); }, 1, 1},
    };
    for (const Statement& statement : statements) {
        for (const FaultKind& kind : FaultKinds()) {
            for (int64_t n = 1;; n = NextCall(n)) {
                SCOPED_TRACE(std::string(statement.what) + ", " + kind.what + " " + std::to_string(n));
                EmptyFolder();
                MakeBooks(40, {KeyOn("ByTitle", {1})}, 0, statement.primary);
                const Fault fault = PlanOf(kind, n);
                const int code = WithFault(fault, "", [&](TDataCursor& c) {
                    Lift(fault);
                    c.OpenCursor();
                    Apply(fault);
                    statement.run(c);
                });
                ASSERT_NO_THROW(cursor_ = OpenBooks(false));
                const bool stands = statement.done(*cursor_);
                EXPECT_EQ(cursor_->GetRecordCount(), 40);
                // The old table or the new one whole: every other index kept,
                // each listing every record.
                EXPECT_EQ(cursor_->GetIndexCount(), stands ? statement.indexes_after : statement.indexes_before);
                for (int slot = cursor_->GetNoPrimaryIndex() ? 1 : 0; slot <= cursor_->GetIndexCount(); ++slot) {
                    cursor_->SelectIndex(slot);
                    EXPECT_EQ(Walk().size(), 40u) << "index " << slot;
                }
                cursor_.reset();
                EXPECT_TRUE(TableFilesSound(Folder(), "books"));
                if (!kind.kill || code >= kNotReached) {
                    const int said = code % kNotReached;
                    EXPECT_NE(said, kSaidOther);
                    // "May have been saved": either.
                    if (said != kSaidMaybe) {
                        EXPECT_EQ(stands, said == kDone || said == kSaidSaved) << "said " << said;
                    }
                }
                if (code >= kNotReached) break;
            }
        }
    }
}

// Every change of the index descriptors, its header write cut at each
// 512-byte sector (the part before new, the rest old) with the data file
// marked as a cut write leaves it: the opening repairs the table to the old
// indexes or the new ones, each listing every record.
TEST_F(RestructureTest, IndexHeaderCutAtAnySectorIsRepaired) {
    struct Change {
        const char* what;
        bool primary;
        std::vector<TIndexDesc> secondary;
        std::function<void(TDataCursor&)> run;
    };
    const std::vector<Change> changes = {
        {"create index", false, {KeyOn("ByTitle", {1})},
         [](TDataCursor& c) { c.AddSecondaryIndex(KeyOn("ByPages", {2})); }},
        {"drop the first of two", false, {KeyOn("ByTitle", {1}), KeyOn("ByPages", {2})},
         [](TDataCursor& c) { c.DeleteIndex("ByTitle", true); }},
        {"drop primary", true, {KeyOn("ByTitle", {1})}, [](TDataCursor& c) { c.DeleteIndex("", true); }},
    };
    // The primary index (or none) and the secondary names.
    const auto indexes = [&] {
        std::string text = cursor_->GetNoPrimaryIndex() ? "-" : "primary";
        for (int slot = 1; slot <= cursor_->GetIndexCount(); ++slot) text += " " + cursor_->GetIndexDesc(slot).IndexName;
        return text;
    };
    const std::string stem = Folder() + "books";
    for (const Change& change : changes) {
        EmptyFolder();
        MakeBooks(40, change.secondary, 0, change.primary);
        const TTableFiles old_files = SaveTableFiles(stem);
        cursor_ = OpenBooks();
        const std::string before = indexes();
        change.run(*cursor_);
        const std::string after = indexes();
        cursor_.reset();
        const std::string new_index = File(".IDX");
        for (size_t cut = 512; cut < kIndexHeaderSize; cut += 512) {
            SCOPED_TRACE(std::string(change.what) + ", cut at " + std::to_string(cut));
            TTableFiles files = old_files;
            files[".DAT"].push_back('\0');
            files[".IDX"].replace(0, cut, new_index, 0, cut);
            RestoreTableFiles(stem, files);
            ASSERT_NO_THROW(cursor_ = OpenBooks(false));
            const std::string now = indexes();
            EXPECT_TRUE(now == before || now == after) << now;
            EXPECT_EQ(cursor_->GetRecordCount(), 40);
            for (int slot = cursor_->GetNoPrimaryIndex() ? 1 : 0; slot <= cursor_->GetIndexCount(); ++slot) {
                cursor_->SelectIndex(slot);
                EXPECT_EQ(Walk().size(), 40u) << "index " << slot;
            }
            cursor_.reset();
            EXPECT_TRUE(TableFilesSound(Folder(), "books"));
        }
    }
}

TEST_F(RestructureTest, InMemoryTableKeepsNoBackup) {
    directory_ = session_->OpenDataDirectory(kMemoryDatabaseName, "");
    in_memory_ = true;
    MakeBooks(30, {KeyOn("ByTitle", {1})});
    TTableDefinition d = CurrentDefinition();
    d.Fields.pop_back();
    Restructurer()->RestructureTable(d, -1, false);
    const std::string base = directory_->Path() + "books";
    for (const char* extension : {".DBK", ".IBK", ".BBK"}) {
        EXPECT_FALSE(EngineFileExists(base + extension, true)) << extension;
    }
    cursor_ = OpenBooks();
    EXPECT_EQ(cursor_->FieldCount(), 1);
    EXPECT_EQ(cursor_->GetRecordCount(), 30);
    EXPECT_TRUE(TableFilesSound(*cursor_->Table()));
    // And the index road in memory.
    cursor_.reset();
    d = CurrentDefinition();
    d.Indexes.pop_back();
    Restructurer()->RestructureTable(d, -1, false);
    EXPECT_FALSE(EngineFileExists(base + ".IBK", true));
    cursor_ = OpenBooks();
    EXPECT_EQ(cursor_->GetIndexCount(), 0);
}

// Scrambling the table is a full rebuild; the new password is known to the
// session only while the restructure runs.
TEST_F(RestructureTest, EncryptingRebuildsTheTable) {
    MakeBooks(40, {KeyOn("ByTitle", {1})});
    TTableDefinition d = CurrentDefinition();
    d.Encrypted = true;
    d.Password = "secret";
    Restructurer()->RestructureTable(d, -1, true);
    EXPECT_FALSE(session_->HasPassword("secret"));
    EXPECT_EQ(CodeOf([&] { OpenBooks(); }), KELPAR_NOTSUFFTABLERIGHTS);
    session_->AddPassword("secret");
    cursor_ = OpenBooks();
    EXPECT_TRUE(cursor_->GetEncrypted());
    cursor_->SetIndexName("ByTitle");
    EXPECT_EQ(Walk().size(), 40u);
    cursor_.reset();
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
}


// BLOB values are copied whole into the new table; a BLOB that meets a
// field of another type is reported (cause 4) and left out.
TEST_F(RestructureTest, BlobsAreCopiedWhole) {
    CreateBooks({}, true);
    cursor_ = OpenBooks();
    TDataTable& table = *cursor_->Table();
    const TFieldDesc notes = cursor_->GetFieldDescByPosition(3);
    auto text_of = [](int i) { return std::string(static_cast<size_t>(100 + 37 * i), static_cast<char>('a' + i % 26)); };
    for (int i = 0; i < 12; ++i) {
        const int32_t n = Add("b" + std::to_string(i), static_cast<int16_t>(i));
        TTableBlobAccess access(table, *cursor_);
        TBlobBuffer value(access);
        const int32_t id = cursor_->NextBlobId();
        value.SetStoredValue(0, id);
        const std::string text = text_of(i);
        value.SetSize(static_cast<int32_t>(text.size()));
        std::memcpy(value.GetData(), text.data(), text.size());
        value.Save();
        TRecord* r = nullptr;
        ASSERT_TRUE(table.GetRecord(nullptr, n, false, false, true, r));
        std::vector<uint8_t> image(r->GetImage(), r->GetImage() + table.GetRecordSize());
        image[notes.Offset] = 1;
        StoreLE<int32_t>(image.data() + notes.Offset + 1, value.FirstBlock());
        StoreLE<int32_t>(image.data() + notes.Offset + 5, id);
        r->SetData(image.data());
        table.ReleaseRecord(r);
    }
    table.FlushBuffers(false, true, true, true, false);
    cursor_.reset();
    ASSERT_TRUE(TableFilesSound(Folder(), "books"));
    TTableDefinition d = CurrentDefinition();
    d.Fields.erase(d.Fields.begin() + 1);  // Pages: the BLOB moves to another offset
    Restructurer()->RestructureTable(d, -1, true);
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    cursor_ = OpenBooks();
    TDataTable& rebuilt = *cursor_->Table();
    const TFieldDesc moved = cursor_->GetFieldDescByPosition(2);
    ASSERT_TRUE(cursor_->GoToFirst());
    int i = 0;
    do {
        const uint8_t* image = cursor_->CurrentRecord();
        TTableBlobAccess access(rebuilt, *cursor_);
        TBlobBuffer value(access);
        value.SetStoredValue(LoadLE<int32_t>(image + moved.Offset + 1), LoadLE<int32_t>(image + moved.Offset + 5));
        value.Load();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.GetData()), static_cast<size_t>(value.Size())),
                  text_of(i));
        ++i;
    } while (cursor_->Skip(1) == 1);
    EXPECT_EQ(i, 12);
    cursor_.reset();
    // Into a string field: every value is reported and left out.
    d = CurrentDefinition();
    d.Fields[1] = Field(d.Fields[1].FieldNo, "Notes", kFieldTypeString, 20, 21, 0);
    std::vector<Loss> losses;
    Restructurer(&losses)->RestructureTable(d, -1, true);
    EXPECT_EQ(losses.size(), 12u);
    EXPECT_FALSE(PathExists(Folder() + "books.BLB"));
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
}

TEST_F(RestructureTest, RefusedBeforeAnythingChanges) {
    MakeBooks(5);
    TTableDefinition d = CurrentDefinition();
    EXPECT_EQ(CodeOf([&] {
                  auto c = Restructurer();
                  c->OpenCursor();
                  c->RestructureTable(d, -1, false);
              }),
              KELPAR_TABLEOPEN);
    auto shared = std::make_unique<TDataCursor>(*directory_);
    shared->SetTableName("books");
    EXPECT_EQ(CodeOf([&] { shared->RestructureTable(d, -1, false); }), KELPAR_NEEDEXCLACCESS);
    d.Indexes.push_back(KeyOn("Bad", {7}));
    EXPECT_EQ(CodeOf([&] { Restructurer()->RestructureTable(d, -1, false); }), KELPAR_INVALIDIDXDESC);
}

}  // namespace
}  // namespace kelpar::testing
