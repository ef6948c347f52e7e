// Filters of the dataset over a real table: the Filter text and
// OnFilterRecord as engine filters, active while Filtered is on, a handler
// that raises, and FindRecord applying the filters for one search.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "components/dataset/dataset_fixture.h"
#include "components/framework/db_errors.h"
#include "components/framework/fields.h"

namespace kelpar::testing {
namespace {

// Runs every filter test twice over the same four people rows: once in physical order and once on
// the ByName index, chosen by the test parameter. Open only sets the order on the dataset before
// the test opens it, so the cursor made at open picks it up. Names walks the dataset from First to
// Eof collecting the Name column. The expected lists are alphabetical, so the same expectations
// hold for both orders. Each test turns a filter on or off or changes it, then reads Names again
// to see which rows remain.
class DataSetFilters : public DataSetFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        DataSetFixture::SetUp();
        // Ages 40, 30, 50, 20: "Age > 25" drops only Green, and "City = 'York'" keeps Jones and
        // Green.
        MakePeople({{"Smith", "Leeds", 40}, {"Jones", "York", 30}, {"Brown", "Hull", 50}, {"Green", "York", 20}});
    }
    TestDataSet& Open() {
        TestDataSet& ds = MakeDataSet("people");
        // UsePhysicalOrder wins over IndexName when the cursor is made, so exactly one of the two
        // is set per parameter.
        if (GetParam()) ds.UsePhysicalOrder = true;
        else ds.IndexName = "ByName";
        return ds;
    }
    static std::vector<std::string> Names(TDataSet& ds) {
        std::vector<std::string> names;
        for (ds.First(); !ds.Eof(); ds.Next()) names.push_back(ds.FieldByName("Name")->AsString());
        // ByName order is already alphabetical; physical order is append order, so only that case
        // is sorted to match the expected lists.
        if (!GetParam()) return names;
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_P(DataSetFilters, FilterTextIsActiveWhileFiltered) {
    TestDataSet& ds = Open();
    // The text is set before opening and while Filtered is still off, so it must not narrow the
    // rows yet.
    ds.SetFilter("Age > 25");
    ds.Open();
    EXPECT_EQ(Names(ds).size(), 4u) << "not filtered yet";
    ds.SetFiltered(true);
    EXPECT_EQ(Names(ds), (std::vector<std::string>{"Brown", "Jones", "Smith"}));
    EXPECT_EQ(ds.RecordCount(), 3);
    // Changing the text while Filtered is on applies the new filter at once, with no reopen.
    ds.SetFilter("City = 'York'");
    EXPECT_EQ(Names(ds), (std::vector<std::string>{"Green", "Jones"}));
    ds.SetFilter("");
    EXPECT_EQ(ds.ExprFilter(), nullptr) << "an empty text drops the filter";
    EXPECT_EQ(Names(ds).size(), 4u);
    // The pattern matches names starting with S, which here is Smith only.
    ds.SetFilter("Name = 'S*'");
    EXPECT_EQ(Names(ds), (std::vector<std::string>{"Smith"}));
    ds.SetFiltered(false);
    EXPECT_EQ(Names(ds).size(), 4u);
    // A malformed expression is refused when it is set, with the engine's error type.
    EXPECT_THROW(ds.SetFilter("Age >"), EKELPAREngineError);
}

TEST_P(DataSetFilters, CallbackFilterSurvivesARaisingHandler) {
    int reported = 0;
    // Handler exceptions are routed to this counter instead of escaping navigation; the previous
    // handler is put back at the end of the test.
    const TExceptionHandler previous =
        SetApplicationExceptionHandler([&](std::exception_ptr) { ++reported; });
    TestDataSet& ds = Open();
    ds.SetOnFilterRecord([](TDataSet& d, bool& accept) {
        const std::string name = d.FieldByName("Name")->AsString();
        // Jones raises before accept is assigned, so its accept value is left as the dataset
        // passed it in.
        if (name == "Jones") throw std::runtime_error("handler failed");
        accept = name != "Brown";
    });
    ds.SetFiltered(true);
    ds.Open();
    EXPECT_EQ(Names(ds), (std::vector<std::string>{"Green", "Jones", "Smith"}))
        << "the raising handler's record keeps the answer as it stood";
    // At least once, since the handler may run for Jones on more than one fetch.
    EXPECT_GE(reported, 1);
    // The raising handler leaves the dataset browsing, not stuck in a filter state.
    EXPECT_EQ(ds.State(), dsBrowse);
    // Clearing the callback drops the function filter, so all four rows return although Filtered
    // is still on.
    ds.SetOnFilterRecord(nullptr);
    EXPECT_EQ(ds.FuncFilter(), nullptr);
    EXPECT_EQ(Names(ds).size(), 4u);
    SetApplicationExceptionHandler(previous);
}

// The filter text is set but Filtered stays off; FindFirst, FindNext and FindLast apply it only
// while each one searches.
TEST_P(DataSetFilters, FindRecordAppliesTheFiltersForOneSearch) {
    TestDataSet& ds = Open();
    ds.SetFilter("City = 'York'");
    ds.Open();
    ASSERT_TRUE(ds.FindFirst());
    const std::string first = ds.FieldByName("Name")->AsString();
    EXPECT_EQ(ds.FieldByName("City")->AsString(), "York");
    ASSERT_TRUE(ds.FindNext());
    EXPECT_EQ(ds.FieldByName("City")->AsString(), "York");
    // Which York row comes first depends on the order parameter, so the second find is only
    // checked against the first one's name.
    EXPECT_NE(ds.FieldByName("Name")->AsString(), first);
    // There are just two York rows, so a third FindNext fails.
    EXPECT_FALSE(ds.FindNext());
    ASSERT_TRUE(ds.FindLast());
    EXPECT_EQ(ds.FieldByName("City")->AsString(), "York");
    EXPECT_FALSE(ds.Filtered());
    EXPECT_EQ(Names(ds).size(), 4u) << "the filter is off again";
}

// Instance names follow the parameter: true is Physical, false is ByName.
INSTANTIATE_TEST_SUITE_P(Orders, DataSetFilters, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Physical" : "ByName"; });

}  // namespace
}  // namespace kelpar::testing
