// A filtered view kept current by the cursor's own edits: after every
// append, change and deletion through the cursor the view, its record
// count and its navigation equal those of a cursor that builds the view
// from scratch.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filter_fixture.h"

namespace kelpar::testing {
namespace {

TEST_F(CoreFixture, EditsThroughTheCursorKeepAFilteredViewAsARebuildWouldShowIt) {
    TDataDirectory* directory = OpenDirectory();
    FilterTable table(*directory, "edited", 0, true);
    std::mt19937 rng(31);
    auto random_row = [&] {
        FilterRow row;
        if (rng() % 6 != 0) row.n = static_cast<int32_t>(rng() % 8);
        row.w = static_cast<uint16_t>(rng() % 200);
        const char* names[] = {"ab", "AB", "b"};
        row.name = names[rng() % 3];
        return row;
    };
    for (int i = 0; i < 60; ++i) table.Append(random_row());
    const std::vector<std::string> texts = {"N = 3 OR N = 5", "W > 100", "Name = 'ab' OR N IS NULL"};
    auto filtered = [&](TDataCursor& c) {
        for (const std::string& text : texts) {
            c.ActivateFilter(c.AddFilter(nullptr, text, nullptr, false, nullptr, text == texts.back(), true));
        }
    };
    auto cursor = table.Open();
    cursor->SelectIndex(kNoIndex);
    filtered(*cursor);
    int32_t next_id = 1000;
    int done[3] = {};
    for (int step = 0; step < 150; ++step) {
        SCOPED_TRACE(step);
        const int kind = static_cast<int>(rng() % 3);
        const int32_t physical = cursor->GetPhysicalRecordCount();
        const int32_t n = 1 + static_cast<int32_t>(rng() % static_cast<unsigned>(physical));
        std::vector<uint8_t> buffer = table.Image(random_row(), ++next_id);
        if (kind == 0) {
            cursor->AppendRecord(buffer.data(), false);
        } else if (!cursor->GoToRecord(n)) {
            continue;  // deleted already
        } else if (kind == 1) {
            // The new values of the same record (its header kept).
            std::memcpy(buffer.data(), cursor->CurrentRecord(), record_image::kFields);
            cursor->LockRecord(0);
            cursor->ModifyRecord(buffer.data(), true, false);
        } else {
            std::vector<uint8_t> current(cursor->CurrentRecord(), cursor->CurrentRecord() + cursor->RecordSize());
            cursor->DeleteRecord(current.data(), false);
        }
        ++done[kind];
        auto fresh = table.Open();
        fresh->SelectIndex(kNoIndex);
        filtered(*fresh);
        const int32_t now = cursor->GetPhysicalRecordCount();
        ASSERT_EQ(ViewSet(*cursor, now), ViewSet(*fresh, now));
        ASSERT_EQ(cursor->GetRecordCount(), fresh->GetRecordCount());
    }
    EXPECT_GT(done[0], 20);
    EXPECT_GT(done[1], 20);
    EXPECT_GT(done[2], 20);
}

}  // namespace
}  // namespace kelpar::testing
