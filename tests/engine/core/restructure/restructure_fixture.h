// Book tables restructured with the session's private folder (work_) set,
// and no restructure step hook left behind by a test.
#pragma once

#include <filesystem>

#include "engine/core/cursor/indexes/book_cursor_fixture.h"
#include "engine/core/restructure/restructure_files.h"
#include "support/temp_dir.h"

namespace kelpar::testing {

class RestructureFixture : public BookCursorFixture {
protected:
    void SetUp() override {
        BookCursorFixture::SetUp();
        session_->SetPrivateDir(work_.path());
    }
    void TearDown() override {
        SetRestructureStepHook(nullptr);
        BookCursorFixture::TearDown();
    }

    // The tables' folder emptied, the fixture's cursor closed first.
    void EmptyFolder() {
        cursor_.reset();
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
    }

    // The session's private folder.
    TempDir work_;
};

}  // namespace kelpar::testing
