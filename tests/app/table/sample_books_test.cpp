// The invented books: split over the tables, keys unique, surnames by the
// table's letters, texts long enough to scroll now and then, and the same
// books on every run.
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <tuple>

#include "app/sample_books/sample_books.h"

namespace kelpar::samples {
namespace {

TEST(SampleBooks, SplitGivesEveryBookToATableAndLeavesSomeEmpty) {
    for (const int total : {0, 1, 17, 360, 100000}) {
        SCOPED_TRACE(total);
        const auto counts = SplitBookCount(total);
        EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), total);
        for (size_t i = 0; i < kBookTables.size(); ++i) {
            if (IsEmptySampleTable(kBookTables[i].Table)) {
                EXPECT_EQ(counts[i], 0);
            }
        }
        if (total > 0) {
            EXPECT_GT(counts[0], 0);  // the table the reader opens first
        }
    }
}

TEST(SampleBooks, KeysAreUniqueAndSurnamesFollowTheLetters) {
    const std::vector<TSampleBook> books = MakeSampleBooks("TUV", 5000);
    std::set<std::tuple<std::string, std::string, std::string>> keys;
    int long_texts = 0;
    for (const TSampleBook& book : books) {
        EXPECT_TRUE(keys.emplace(book.Surname, book.FirstName, book.Title).second) << book.Title;
        EXPECT_NE(std::string("TUV").find(book.Surname[0]), std::string::npos) << book.Surname;
        EXPECT_LE(book.Surname.size(), 40u);
        EXPECT_LE(book.Title.size(), 120u);
        if (book.Text.size() > 3000) ++long_texts;
    }
    EXPECT_GT(long_texts, 300);
    // A slice is the same books as the whole run's.
    const std::vector<TSampleBook> slice = MakeSampleBooks("TUV", 10, 4990);
    EXPECT_EQ(slice[0].Title, books[4990].Title);
    EXPECT_EQ(slice[9].Text, books[4999].Text);
}

}  // namespace
}  // namespace kelpar::samples
