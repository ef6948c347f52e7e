// The reader's book table: the table component (TKELPARTable on the
// default session) behind the window's book-table interface.
//
// The grid's rows come from a clone of the table's cursor (TCursorRowsModel,
// read in blocks as the grid scrolls), so browsing the grid never moves the
// table's own record and never reads the whole table. The table's record
// moves only when the grid's row does (SetCurrentRow, by sequence number),
// and only then does the window reload the text pane.
#pragma once

#include <cstdint>
#include <string>

#include "app/forms/book_source.h"
#include "app/table/cursor_rows_model.h"
#include "components/table/kelpar_table.h"

namespace kelpar::reader {

class TBookTableSource : public TBookSource {
    Q_OBJECT

public:
    explicit TBookTableSource(QObject* parent = nullptr);
    ~TBookTableSource() override;

    void Close() override;
    void SetTableName(const std::string& name) override;
    void Open() override;
    bool Active() const override;
    QAbstractItemModel* Model() override { return &rows_; }
    uint16_t LanguageId() const override;
    void SetCurrentRow(int row) override;
    int CurrentRow() const override { return current_row_; }
    std::string CurrentText() override;

    TKELPARTable& Table() { return table_; }
    TCursorRowsModel& Rows() { return rows_; }
    // Times the memo was read (tests).
    int TextReads() const { return text_reads_; }

private:
    void ChangeRow(int row);

    TKELPARTable table_;
    TCursorRowsModel rows_;
    int current_row_ = -1;
    int text_reads_ = 0;
};

}  // namespace kelpar::reader
