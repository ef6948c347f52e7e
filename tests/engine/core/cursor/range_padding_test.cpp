// Bounds and search keys given by their first fields are padded in the
// index's own order: a descending field that follows the given ones is
// filled from its own lowest key, which under a collation is the highest
// character, not the lowest. Checked over a byte-order and a collated table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "engine/library/values/keybytes.h"

namespace kelpar::testing {
namespace {

constexpr size_t kTitleOffset = 10;
constexpr size_t kPagesOffset = 22;

class RangePaddingTest : public CoreFixture, public ::testing::WithParamInterface<int16_t> {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        directory_ = OpenDirectory();
        TTableDefinition d = BookDefinition(false);
        d.LanguageId = GetParam();
        // Pages ascending, then Title descending: unique as a pair.
        TIndexDesc primary;
        primary.KeyLength = static_cast<uint16_t>(FieldKeyLength(d.Fields[1]) + 1 + FieldKeyLength(d.Fields[0]) + 1);
        primary.Unique = 1;
        primary.KeyFieldCount = 2;
        primary.KeyFields[0] = 2;
        primary.KeyFields[1] = 1;
        primary.FieldDescending[1] = 1;
        d.Indexes.push_back(primary);
        ASSERT_EQ(directory_->CreateTable("pad", false, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable("pad", false), true), 0);
        cursor_ = std::make_unique<TDataCursor>(*directory_);
        cursor_->SetTableName("pad");
        cursor_->OpenCursor();
        cursor_->SelectIndex(0);
        TDataTable& table = *cursor_->Table();
        for (int16_t pages : {1, 2, 3}) {
            for (const char* title : {"b", "D", "c"}) {
                const int32_t n = AppendBook(table, title, pages);
                table.IncRecordCount();
                ASSERT_TRUE(cursor_->GoToRecord(n));
                cursor_->InsertKeyInTree(cursor_->CurrentKey(), n);
            }
        }
        cursor_->Resync();
    }
    void TearDown() override {
        cursor_.reset();
        CoreFixture::TearDown();
    }

    std::vector<uint8_t> Record(int16_t pages, const std::string& title) const {
        std::vector<uint8_t> record(cursor_->RecordSize(), 0);
        record[kTitleOffset - 1] = 1;
        std::memcpy(record.data() + kTitleOffset, title.data(), title.size());
        record[kPagesOffset - 1] = 1;
        std::memcpy(record.data() + kPagesOffset, &pages, 2);
        return record;
    }
    std::string Title() const {
        const char* text = reinterpret_cast<const char*>(cursor_->CurrentRecord() + kTitleOffset);
        return std::string(text, strnlen(text, 10));
    }
    int16_t Pages() const { return LoadLE<int16_t>(cursor_->CurrentRecord() + kPagesOffset); }

    TDataDirectory* directory_ = nullptr;
    std::unique_ptr<TDataCursor> cursor_;
};

TEST_P(RangePaddingTest, FirstFieldsBoundAllTheirRecords) {
    ASSERT_EQ(cursor_->GetRecordCount(), 9);
    // The range pages = 2 by the first field: all three titles, in the
    // descending title order.
    const std::vector<uint8_t> two = Record(2, "zzz");
    cursor_->SetRange(false, two.data(), 1, two.data(), 1);
    ASSERT_EQ(cursor_->GetRecordCount(), 3);
    ASSERT_TRUE(cursor_->GoToFirst());
    std::vector<std::string> titles{Title()};
    while (cursor_->Skip(1) == 1) titles.push_back(Title());
    const bool collated = GetParam() != 0;
    // Byte order puts "D" before "b"; the collation puts it after "c".
    EXPECT_EQ(titles, collated ? std::vector<std::string>({"D", "c", "b"}) : std::vector<std::string>({"c", "b", "D"}));
    cursor_->ResetRange();
    // Find by the first field: the first record with pages = 3.
    const std::vector<uint8_t> three = Record(3, "");
    EXPECT_TRUE(cursor_->Find(false, three.data(), 1, false, 0, nullptr));
    EXPECT_EQ(Pages(), 3);
    EXPECT_EQ(Title(), titles.front());
    EXPECT_EQ(cursor_->SequenceNo(), 7);
    // An open start and an end by the first field: pages 1 and 2.
    const std::vector<uint8_t> one = Record(1, "");
    cursor_->SetRange(false, nullptr, 0, two.data(), 1);
    EXPECT_EQ(cursor_->GetRecordCount(), 6);
    cursor_->SetRange(false, two.data(), 1, nullptr, 0);
    EXPECT_EQ(cursor_->GetRecordCount(), 6);
    cursor_->SetRange(false, two.data(), 1, one.data(), 1);
    EXPECT_EQ(cursor_->GetRecordCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, RangePaddingTest, ::testing::Values(int16_t{0}, int16_t{0x0407}),
                         [](const auto& info) { return info.param == 0 ? std::string("Bytes") : std::string("German"); });

}  // namespace
}  // namespace kelpar::testing
