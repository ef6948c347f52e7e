// The grid's rows of an open book table, read from a clone of the table's
// cursor: the dataset's own cursor stays on the record the pane shows while
// the grid reads ahead and back. Rows come in blocks (Qt's canFetchMore /
// fetchMore hand out one block more each time the view reaches the end);
// a cell outside the few blocks kept is read again by positioning the clone
// on its sequence number, so the model never holds the whole table.
//
// Columns are the table's fields, the header naming each field. String
// cells are the stored bytes (QByteArray, in the table's code page; the
// grid converts them), numbers are numbers, BLOB fields show "(MEMO)" or
// "(BLOB)".
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include <QAbstractTableModel>
#include <QVariant>

namespace kelpar {
class TDataCursor;
}

namespace kelpar::reader {

class TCursorRowsModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit TCursorRowsModel(QObject* parent = nullptr);
    ~TCursorRowsModel() override;

    // Shows the rows of cursor (an open clone the model now owns); nullptr
    // empties the model. The first block is read at once.
    void SetCursor(std::unique_ptr<TDataCursor> cursor);
    TDataCursor* Cursor() const { return cursor_.get(); }

    // Rows read at a time (at least 1; 64 by default) and blocks kept (at
    // least 2; 8 by default). Only while no cursor is set.
    void SetBlockSize(int rows);
    void SetCachedBlocks(int blocks);
    int BlockSize() const { return block_size_; }
    // Records read from the clone so far (tests and diagnostics).
    long RecordsRead() const { return records_read_; }
    // Rows the table holds (not all of them need be fetched yet).
    int TotalRows() const { return total_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    using TRow = std::vector<QVariant>;
    // The rows of block number, read when missing; nullptr when the table
    // no longer has them.
    const std::vector<TRow>* Block(int number) const;
    std::vector<TRow> ReadBlock(int number) const;
    QVariant Cell(int field_no) const;

    std::unique_ptr<TDataCursor> cursor_;
    std::vector<QString> headers_;
    std::vector<int> field_numbers_;
    int block_size_ = 64;
    int cached_blocks_ = 8;
    int total_ = 0;
    int fetched_ = 0;
    mutable long records_read_ = 0;
    mutable std::map<int, std::vector<TRow>> cache_;
    mutable std::list<int> recent_;  // most recent first
};

}  // namespace kelpar::reader
