// Tests of the component layer run once per locale, the C locale and one
// with a decimal comma (a locale not installed skips them), over an empty
// folder whose tables must all pass the three-file check at their end.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "components/session/kelpar_session.h"
#include "support/table_check.h"
#include "support/temp_dir.h"

namespace kelpar::testing {

class LocaleFolderTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        saved_ = std::setlocale(LC_ALL, nullptr);
        if (std::setlocale(LC_ALL, GetParam()) == nullptr) GTEST_SKIP() << GetParam() << " is not installed";
    }
    void TearDown() override {
        if (!IsSkipped()) {
            DefaultSession()->SetActive(true);  // the check reads through the engine
            EXPECT_TRUE(FolderTablesSound(Folder()));
        }
        DefaultSession()->SetActive(false);
        std::setlocale(LC_ALL, saved_.c_str());
    }
    std::string Folder() const { return dir_.path() + "/"; }

    TempDir dir_;
    std::string saved_;
};

// A locale's name in the names of the tests instantiated with it.
inline std::string LocaleName(const ::testing::TestParamInfo<const char*>& info) {
    return info.param[0] == 'C' ? "C" : "DecimalComma";
}

}  // namespace kelpar::testing
