// An index page pinned for one cursor operation and released when the
// operation leaves it, also when an error passes.
#pragma once

#include <utility>

#include "engine/core/table/data_table.h"
#include "engine/files/index/index_page.h"

namespace kelpar {

class THeldIndexPage {
public:
    THeldIndexPage(TDataTable& table, TPage* page) : table_(table), page_(page) {}
    ~THeldIndexPage() { Release(); }
    THeldIndexPage(const THeldIndexPage&) = delete;
    THeldIndexPage& operator=(const THeldIndexPage&) = delete;

    TPage* operator->() const { return page_; }
    TPage& operator*() const { return *page_; }
    TPage* Get() const { return page_; }
    // Holds another page (the one held is released first).
    void Hold(TPage* page) {
        Release();
        page_ = page;
    }
    // Hands the page to the caller, who releases it.
    TPage* Take() { return std::exchange(page_, nullptr); }
    void Release() {
        if (page_ != nullptr) table_.ReleaseIndexPage(std::exchange(page_, nullptr));
    }

private:
    TDataTable& table_;
    TPage* page_;
};

}  // namespace kelpar
