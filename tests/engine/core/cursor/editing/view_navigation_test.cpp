// Navigation of one cursor while another cursor of the process changes the
// table, in physical order and in index order; going to a bookmark and to a
// sequence number; exact searches for records a filter hides; clones that
// carry the range and the filters; switching the index under a range; and
// the header facts of a closed table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "editing_fixture.h"
#include "engine/core/cursor/cursor_test_support.h"
#include "engine/core/filter/filter.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/data_file.h"
#include "engine/library/expressions/exptoken.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

inline constexpr int kByQty = 2;  // descending on Qty

std::string CodeFor(int i) { return std::string(i < 10 ? "C0" : "C") + std::to_string(i); }

// A callback filter that hides the records whose Qty is listed in user data
// (a std::vector<int32_t>).
bool HideQty(void* user_data, TDataCursor& cursor, const uint8_t* record, int32_t) {
    const auto& hidden = *static_cast<const std::vector<int32_t>*>(user_data);
    std::array<uint8_t, 8> value{};
    bool blank = false;
    cursor.GetTableField(kQtyField, record, value.data(), blank);
    return std::find(hidden.begin(), hidden.end(), LoadLE<int32_t>(value.data())) == hidden.end();
}

class ViewNavigationTest : public EditingFixture {
protected:
    // C01..Cn, Qty i, records 1..n in that order.
    TDataCursor& Fill(int n, const std::string& name = "stock") {
        MakeStock(name);
        TDataCursor& c = Open(name);
        for (int i = 1; i <= n; ++i) {
            std::vector<uint8_t> image = Image(c, {CodeFor(i), "n" + std::to_string(i % 3), i});
            c.AppendRecord(image.data(), false);
        }
        return c;
    }
    static std::string Code(TDataCursor& c, const std::vector<uint8_t>& image) { return Row(c, image.data()).code; }
    static std::string Current(TDataCursor& c) {
        std::vector<uint8_t> image(c.RecordSize());
        return c.GetCurRecord(image.data(), false) == 0 ? Code(c, image) : "-";
    }
    static std::string Next(TDataCursor& c) {
        std::vector<uint8_t> image(c.RecordSize());
        return c.GetNextRecord(image.data()) == 0 ? Code(c, image) : "EOF";
    }
    static std::string Prior(TDataCursor& c) {
        std::vector<uint8_t> image(c.RecordSize());
        return c.GetPriorRecord(image.data()) == 0 ? Code(c, image) : "BOF";
    }
    static void Delete(TDataCursor& c, const std::string& code) {
        ASSERT_TRUE(GoTo(c, code));
        std::vector<uint8_t> image(c.RecordSize());
        ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
        c.DeleteRecord(image.data(), false);
    }
    static void RangeOnCodes(TDataCursor& c, const std::string& from, const std::string& to) {
        std::vector<uint8_t> start = Image(c, {from, "", 0});
        std::vector<uint8_t> end = Image(c, {to, "", 0});
        c.SetRange(false, start.data(), 0, end.data(), 0);
    }
    static std::vector<std::string> Walk(TDataCursor& c) {
        std::vector<std::string> codes;
        c.SetToBegin();
        for (std::string code = Next(c); code != "EOF"; code = Next(c)) codes.push_back(code);
        return codes;
    }
};

// Another cursor deletes the record this one stands on: the next read
// returns the neighbour of the deleted record in the direction read, and a
// forward scan meets every other record exactly once.
TEST_F(ViewNavigationTest, TheNextReadAfterAnotherCursorDeletedTheCurrentRecord) {
    struct Case {
        const char* name;
        int index;
        bool forward;
    };
    for (const Case& k : {Case{"physical", kNoIndex, true}, Case{"physical", kNoIndex, false},
                          Case{"primary", 0, true}, Case{"primary", 0, false}, Case{"descending", kByQty, true},
                          Case{"descending", kByQty, false}}) {
        SCOPED_TRACE(std::string(k.name) + (k.forward ? " forward" : " backward"));
        const std::string table = std::string(k.name) + (k.forward ? "f" : "b");
        TDataCursor& reader = Fill(10, table);
        TDataCursor& writer = Open(table);
        std::vector<std::string> order;
        for (int i = 1; i <= 10; ++i) order.push_back(CodeFor(i));
        if (k.index == kByQty) std::reverse(order.begin(), order.end());
        reader.SwitchIndex(k.index);
        reader.SetToBegin();
        for (int i = 0; i < 4; ++i) ASSERT_EQ(Next(reader), order[i]);
        Delete(writer, order[3]);
        if (k.forward) {
            std::vector<std::string> rest;
            for (std::string code = Next(reader); code != "EOF"; code = Next(reader)) rest.push_back(code);
            EXPECT_EQ(rest, std::vector<std::string>(order.begin() + 4, order.end()));
        } else {
            EXPECT_EQ(Prior(reader), order[2]);
            EXPECT_EQ(Prior(reader), order[1]);
        }
        // The same once more in the middle of the table, read after a
        // locked read of the current record told the reader of the change.
        reader.SetToBegin();
        for (int i = 0; i < 6; ++i) Next(reader);
        const std::string current = Current(reader);
        Delete(writer, current);
        const std::string after = Current(reader);
        EXPECT_NE(after, current);
        EXPECT_NE(Next(reader), after);
        cursors_.clear();
    }
}

// The same between processes: with strict change detection the reader's
// next read finds the table changed under its record, in either order.
TEST_F(ViewNavigationTest, TheNextReadAfterAnotherProcessDeletedTheCurrentRecord) {
    TDataCursor& reader = Fill(8);
    session_->SetStrictChangeDetection(true);
    const std::string folder = dir_.path();
    for (int index : {0, kNoIndex}) {
        SCOPED_TRACE(index);
        reader.SwitchIndex(index);
        reader.SetToBegin();
        const std::string gone = index == 0 ? "C03" : "C06";
        std::string code;
        do {
            code = Next(reader);
        } while (code != gone && code != "EOF");
        ASSERT_EQ(code, gone);
        ChildProcess child([&](Channel&) {
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            TDataCursor writer(*directory);
            writer.SetTableName("stock");
            writer.OpenCursor();
            Delete(writer, gone);
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        ASSERT_EQ(child.Wait(), 0);
        const std::string expected = index == 0 ? "C04" : "C07";
        EXPECT_EQ(Next(reader), expected);
        EXPECT_FALSE(reader.Table()->ReadLockB());
    }
    EXPECT_TRUE(TableFilesSound(*reader.Table()));
}

// In physical order a bookmark of a deleted record leads to the record that
// followed it; any bookmark sets the sequence number of the record reached.
TEST_F(ViewNavigationTest, PhysicalBookmarksMoveAndNumberTheRecord) {
    TDataCursor& c = Fill(10);
    TDataCursor& writer = Open();
    c.SwitchIndex(kNoIndex);
    ASSERT_TRUE(c.GoToPhysicalRecord(7));
    std::vector<uint8_t> seventh(c.GetKeyLength());
    c.GetBookmark(seventh);
    c.SetToBegin();
    EXPECT_TRUE(c.SetToBookmark(seventh));
    EXPECT_EQ(c.GetSequenceNo(), 7);
    EXPECT_EQ(Next(c), "C08");
    EXPECT_EQ(c.GetSequenceNo(), 8);
    Delete(writer, "C07");
    c.SetToBegin();
    EXPECT_TRUE(c.SetToBookmark(seventh, true));
    EXPECT_EQ(Current(c), "C08");
    EXPECT_EQ(c.GetSequenceNo(), 7);
    c.SetToBegin();
    EXPECT_FALSE(c.SetToBookmark(seventh));
    EXPECT_EQ(Current(c), "C08");
}

// Sequence numbers in physical order over a table with deleted slots: each
// record's number is its place among the live records, both ways.
TEST_F(ViewNavigationTest, PhysicalSequenceNumbersOverDeletedSlots) {
    TDataCursor& c = Fill(12);
    for (const char* code : {"C01", "C05", "C06", "C12"}) Delete(c, code);
    c.SwitchIndex(kNoIndex);
    const std::vector<std::string> live = {"C02", "C03", "C04", "C07", "C08", "C09", "C10", "C11"};
    for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        c.GoToPhysicalRecord(n);
        const std::string code = Current(c);
        const auto at = std::find(live.begin(), live.end(), code);
        ASSERT_NE(at, live.end());
        EXPECT_EQ(c.GetSequenceNo(), at - live.begin() + 1);
    }
    for (int n = 1; n <= 8; ++n) {
        c.SetToRecNo(n);
        EXPECT_EQ(Current(c), live[n - 1]);
        EXPECT_EQ(c.GetSequenceNo(), n);
    }
    c.SetToRecNo(9);
    EXPECT_TRUE(c.Eof());
}

// Going to a physical record reads that record, not every record before
// it: a fresh table object's record cache holds a few runs afterwards.
TEST_F(ViewNavigationTest, PhysicalRepositioningReadsNoRecordsBeforeIt) {
    constexpr int kRecords = 3000;
    Fill(kRecords);
    cursors_.clear();
    TDataCursor& c = Open();
    c.SwitchIndex(kNoIndex);
    c.Table()->DiscardBuffers(false, true);
    ASSERT_TRUE(c.GoToPhysicalRecord(kRecords - 10));
    EXPECT_EQ(c.GetSequenceNo(), kRecords - 10);
    std::vector<uint8_t> bookmark(c.GetKeyLength());
    c.GetBookmark(bookmark);
    c.SetToRecNo(kRecords / 2);
    EXPECT_EQ(Current(c), CodeFor(kRecords / 2));
    ASSERT_TRUE(c.SetToBookmark(bookmark));
    EXPECT_EQ(c.GetSequenceNo(), kRecords - 10);
    // A few read-ahead runs; a walk from record 1 leaves hundreds.
    EXPECT_LT(c.Table()->DataFile().RecordCache().CachedCount(), 100);
}

// With a range and a filter, every sequence number the view reported leads
// back to its record.
TEST_F(ViewNavigationTest, SequenceNumbersOfAFilteredRangeLeadBack) {
    TDataCursor& c = Fill(10);
    RangeOnCodes(c, "C03", "C08");
    std::vector<int32_t> hidden = {3, 5, 7};
    c.ActivateFilter(c.AddFilter(&hidden, {}, nullptr, false, HideQty, false, false));
    std::vector<std::pair<std::string, int32_t>> seen;
    c.SetToBegin();
    for (std::string code = Next(c); code != "EOF"; code = Next(c)) seen.emplace_back(code, c.GetSequenceNo());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back().second, 6);
    for (const auto& [code, number] : seen) {
        SCOPED_TRACE(code);
        c.SetToRecNo(number);
        EXPECT_FALSE(c.Eof());
        EXPECT_EQ(Current(c), code);
        EXPECT_EQ(c.GetSequenceNo(), number);
    }
}

// An exact search for a record the view hides misses and keeps the
// position: Find on a whole key, and SetToRecBuf in either order.
TEST_F(ViewNavigationTest, ExactSearchesForAHiddenRecordKeepThePosition) {
    TDataCursor& c = Fill(8);
    TDataCursor& other = Open();
    ASSERT_TRUE(GoTo(other, "C05"));
    std::vector<int32_t> hidden = {5};
    for (int index : {0, kNoIndex}) {
        SCOPED_TRACE(index);
        c.SwitchIndex(index);
        c.DropAllFilters();
        c.ActivateFilter(c.AddFilter(&hidden, {}, nullptr, false, HideQty, false, false));
        c.SetToBegin();
        ASSERT_EQ(Next(c), "C01");
        ASSERT_EQ(Next(c), "C02");
        if (index == 0) {
            std::vector<uint8_t> wanted = Image(c, {"C05", "", 0});
            std::vector<uint8_t> out(c.RecordSize());
            EXPECT_FALSE(c.Find(false, wanted.data(), 0, false, 0, out.data()));
            EXPECT_EQ(Current(c), "C02");
        }
        EXPECT_EQ(c.SetToRecBuf(other), KELPAR_RECNOTFOUND);
        EXPECT_EQ(Current(c), "C02");
        EXPECT_EQ(Next(c), "C03");
    }
}

// A clone has the original's range and both its filters (the inactive one
// inactive, each its own), the same view and the same record.
TEST_F(ViewNavigationTest, ACloneCarriesTheRangeAndTheFilters) {
    TDataCursor& c = Fill(10);
    RangeOnCodes(c, "C03", "C08");
    std::vector<int32_t> hidden = {4};
    c.ActivateFilter(c.AddFilter(&hidden, {}, nullptr, false, HideQty, false, false));
    c.AddFilter(nullptr, "Qty > 100", nullptr, false, nullptr, false, false);
    c.SetToBegin();
    Next(c);
    Next(c);
    ASSERT_EQ(Current(c), "C05");
    std::unique_ptr<TDataCursor> clone = c.CloneCursor();
    EXPECT_TRUE(clone->RangeActive());
    EXPECT_EQ(clone->GetRecordCount(), 5);
    ASSERT_EQ(clone->FilterCount(), 2u);
    EXPECT_TRUE(clone->FilterAt(0)->Active);
    EXPECT_FALSE(clone->FilterAt(1)->Active);
    EXPECT_EQ(Current(*clone), "C05");
    EXPECT_EQ(Walk(*clone), Walk(c));
    // The inactive expression filter works on the clone alone.
    clone->ActivateFilter(clone->FilterAt(1));
    EXPECT_EQ(clone->GetRecordCount(), 0);
    EXPECT_EQ(c.GetRecordCount(), 5);
}

// Find reads the record found as every read does: computed columns are
// filled in the record copied out.
TEST_F(ViewNavigationTest, FindCopiesOutComputedColumns) {
    TDataCursor& c = Fill(5);
    std::vector<TFieldDesc> fields = c.FieldDescs();
    TFieldDesc calc =
        Field(static_cast<int16_t>(fields.size() + 1), "QtyCopy", kFieldTypeInteger, 0, 4, c.RecordSize());
    calc.Computed = 1;
    calc.Expression = 1;
    fields.push_back(calc);
    c.SetFieldDefs(fields, static_cast<uint16_t>(c.RecordSize() + 5));
    TExpToken* column = AllocToken();
    column->TokenClass = TExpTokenClass::Column;
    column->FieldNo = kQtyField;
    column->DataType = kFieldTypeInteger;
    column->DataSize = 4;
    c.SetCalcExpressions({column});
    for (bool nearest : {false, true}) {
        std::vector<uint8_t> wanted = Image(c, {"C04", "", 0});
        std::vector<uint8_t> out(c.RecordSize(), 0xEE);
        EXPECT_TRUE(c.Find(false, wanted.data(), 0, nearest, 0, out.data()));
        std::array<uint8_t, 8> value{};
        bool blank = true;
        c.GetField(static_cast<int>(fields.size()), out.data(), value.data(), blank);
        EXPECT_FALSE(blank);
        EXPECT_EQ(LoadLE<int32_t>(value.data()), 4);
        c.SetToBegin();
    }
    c.SetCalcExpressions({});
    ReleaseToken(column);
}

// Switching the index drops the range and rebuilds a filtered view for the
// new order; so does a name no index carries, before it fails.
TEST_F(ViewNavigationTest, SwitchingTheIndexClearsTheRange) {
    TDataCursor& c = Fill(10);
    std::vector<int32_t> hidden = {};
    c.ActivateFilter(c.AddFilter(&hidden, {}, nullptr, false, HideQty, false, false));
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        c.SwitchIndex(0);
        RangeOnCodes(c, "C03", "C05");
        ASSERT_EQ(Walk(c).size(), 3u);
        if (step == 0) {
            c.SwitchIndex(kByQty);
        } else if (step == 1) {
            c.SetIndexName("ByName");
        } else {
            EXPECT_EQ(CodeOf([&] { c.SetIndexName("Nowhere"); }), KELPAR_INVALIDINDEXNAME);
        }
        EXPECT_FALSE(c.RangeActive());
        EXPECT_EQ(c.GetRecordCount(), 10);
        EXPECT_EQ(Walk(c).size(), 10u);
    }
}

// The header facts of a closed table come from its data file.
TEST_F(ViewNavigationTest, AClosedCursorAnswersTheTablesHeaderFacts) {
    Fill(3);
    cursors_.clear();
    TDataCursor c(*directory_);
    c.SetTableName("stock");
    EXPECT_EQ(c.GetDescription(), "Stock");
    EXPECT_FALSE(c.GetEncrypted());
    EXPECT_EQ(c.GetPassword(), "");
    EXPECT_EQ(c.GetLastAutoInc(), 3);
    c.OpenCursor();
    EXPECT_EQ(c.GetDescription(), "Stock");
    EXPECT_EQ(c.GetLastAutoInc(), 3);
}

}  // namespace
}  // namespace kelpar::testing
