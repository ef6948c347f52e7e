// A book source over rows made in memory by Rows (Open(count)), for
// showing the reader's window without a table behind it.
#pragma once

#include <string>

#include "app/forms/book_source.h"

namespace kelpar::bench {

template <class Rows>
class TModelSource : public kelpar::reader::TBookSource {
public:
    explicit TModelSource(int books) : books_(books) {}
    void Close() override {}
    void SetTableName(const std::string&) override {}
    void Open() override { model_.Open(books_); }
    bool Active() const override { return true; }
    QAbstractItemModel* Model() override { return &model_; }
    uint16_t LanguageId() const override { return 0; }
    void SetCurrentRow(int row) override { row_ = row; }
    int CurrentRow() const override { return row_; }
    std::string CurrentText() override { return "text"; }

private:
    int books_;
    Rows model_;
    int row_ = 0;
};

}  // namespace kelpar::bench
