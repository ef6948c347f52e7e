// A BCD field's declared size and scale at creation and at the first
// opening: the definition checks store the size as 0 (a BCD value always
// takes 34 bytes), so whatever size is asked for the table opens; and a
// descriptor handed to the table files without those checks is refused
// before any file is made, instead of making a table that its own
// first-opening check then calls corrupt.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/definitions/table_definitions.h"
#include "engine/core/support/core_fixture.h"

namespace kelpar::testing {
namespace {

// Bytes of a BCD value in the record: precision, sign and places, 32 digit
// bytes.
constexpr uint8_t kBcdStoredSize = 34;

// Amount (BCD) alone; no primary index.
TTableDefinition Money(uint8_t size, uint8_t scale) {
    TTableDefinition d;
    d.Fields.push_back(Field(1, "Amount", kFieldTypeBCD, size, kBcdStoredSize, 9));
    d.Fields[0].Scale = scale;
    d.AllowNoPrimaryIndex = true;
    return d;
}

class BcdFieldSizeTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        directory_ = OpenDirectory();
    }
    // Opens the table through a cursor, which as its first user checks the
    // files, and returns the stored descriptor.
    TFieldDesc OpenAndRead() {
        TDataCursor cursor(*directory_);
        cursor.SetTableName("money");
        cursor.OpenCursor();
        const TFieldDesc stored = cursor.FieldDescs().at(0);
        EXPECT_EQ(cursor.RecordSize(), 9 + 1 + kBcdStoredSize);
        cursor.CloseCursor(true);
        return stored;
    }

    TDataDirectory* directory_ = nullptr;
};

TEST_F(BcdFieldSizeTest, EverySizeIsStoredAsZeroAndTheTableOpens) {
    struct Case {
        uint8_t size;
        uint8_t scale;
    };
    // Sizes around the 32 digits of a BCD value, and the scales up to it
    // (the dataset components give a BCD field's size as its scale).
    const Case cases[] = {{1, 2}, {31, 2}, {32, 2}, {33, 2}, {250, 0}, {0, 1}, {0, 31}, {0, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", scale " + std::to_string(c.scale));
        TTableDefinitions definitions(*directory_, "money", false);
        definitions.Exclusive = true;
        TTableDefinition definition = Money(c.size, c.scale);
        ASSERT_EQ(CodeOf([&] { definitions.CreateTable(definition); }), 0);
        TFieldDesc stored;
        ASSERT_EQ(CodeOf([&] { stored = OpenAndRead(); }), 0);
        EXPECT_EQ(stored.Size, 0);
        EXPECT_EQ(stored.Scale, c.scale);
        EXPECT_EQ(stored.StoredSize, kBcdStoredSize);
        ASSERT_EQ(directory_->DeleteTable("money", false), 0);
    }
}

// Straight to the table files, without the definition checks: a layout
// the first-opening check would refuse is not written at all.
TEST_F(BcdFieldSizeTest, TheTableFilesRefuseALayoutTheirCheckWouldRefuse) {
    struct Case {
        const char* what;
        TFieldDesc field;
    };
    TFieldDesc bcd_size = Field(1, "Amount", kFieldTypeBCD, 32, kBcdStoredSize, 9);
    TFieldDesc integer_scale = Field(1, "Amount", kFieldTypeInteger, 0, 4, 9);
    integer_scale.Scale = 2;
    const Case cases[] = {
        {"BCD with a size", bcd_size},
        {"scale on an integer", integer_scale},
        {"stored size not of its type", Field(1, "Amount", kFieldTypeBCD, 0, 32, 9)},
        {"string longer than 250", Field(1, "Title", kFieldTypeString, 251, 252, 9)},
        {"no type", Field(1, "Amount", 0, 0, 0, 9)},
        {"gap before the value", Field(1, "Amount", kFieldTypeInteger, 0, 4, 12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TTableDefinition definition;
        definition.Fields.push_back(c.field);
        const uint16_t created = CodeOf([&] { directory_->CreateTable("money", false, false, definition); });
        EXPECT_EQ(created, KELPAR_INVALIDFLDTYPE);
        if (created == 0) {
            // Made after all: what its first opening says of it.
            ASSERT_EQ(directory_->CloseTable(directory_->FindTable("money", false), true), 0);
            EXPECT_EQ(CodeOf([&] { OpenAndRead(); }), 0);
            ASSERT_EQ(directory_->DeleteTable("money", false), 0);
        }
        EXPECT_FALSE(directory_->TableExists("money", false));
        EXPECT_TRUE(directory_->Tables().empty());
    }
    // The sound layout of the same field is made and opens.
    TTableDefinition sound;
    sound.Fields.push_back(Field(1, "Amount", kFieldTypeBCD, 0, kBcdStoredSize, 9));
    ASSERT_EQ(directory_->CreateTable("money", false, false, sound), 0);
    ASSERT_EQ(directory_->CloseTable(directory_->FindTable("money", false), true), 0);
    EXPECT_EQ(OpenAndRead().StoredSize, kBcdStoredSize);
}

}  // namespace
}  // namespace kelpar::testing
