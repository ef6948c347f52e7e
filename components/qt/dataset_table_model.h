// A Qt table model over a dataset, through a data link. Rows are read from
// the dataset in blocks as the view scrolls (Qt's canFetchMore / fetchMore),
// and only the texts of a few recent blocks are kept, with one bookmark per
// row of those blocks and one per block to find it again: the model never
// copies the whole table. Columns are the dataset's visible fields, or the
// ones named, titled with their display labels.
//
// Reading a block moves the dataset's cursor with its controls disabled and
// puts it back on its record afterwards; it is skipped while the dataset is
// being edited. The dataset's own scroll events still fire (BeforeScroll /
// AfterScroll handlers see the block reads).
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "components/framework/data_source.h"

namespace kelpar {

class TDataSetTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    struct TColumn {
        std::string FieldName;
        QString Title;  // empty: the field's display name
    };

    explicit TDataSetTableModel(QObject* parent = nullptr);
    ~TDataSetTableModel() override;

    void SetDataSource(TDataSource* source);
    TDataSource* DataSource() const;
    // Rows read at a time (at least 1; 64 by default) and blocks of texts
    // kept (at least 2; 8 by default).
    void SetBlockSize(int rows);
    int BlockSize() const { return blockSize_; }
    void SetCachedBlocks(int blocks);
    // The columns to show; empty shows every visible field.
    void SetColumns(std::vector<TColumn> columns);

    // Moves the dataset to the record shown in `row`; false when the row is
    // unknown or the dataset cannot move now.
    bool SetCurrentRow(int row);
    // The row of the dataset's active record among the rows read, or -1.
    int CurrentRow() const;
    // Records read from the dataset for display so far (for tests and
    // diagnostics).
    long RecordsRead() const { return recordsRead_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

signals:
    // The dataset's active record is now shown in `row` (-1: not among the
    // rows read).
    void CurrentRowChanged(int row);

private:
    class Link;
    struct Block {
        std::vector<std::vector<QString>> Cells;
        std::vector<TBookmark> Marks;
    };

    void Reset();
    std::vector<TField*> ColumnFields() const;
    // Reads block `number` from the dataset into the cache; false when it
    // could not (editing, or the records are gone).
    bool LoadBlock(int number) const;
    const Block* FindBlock(int number) const;
    bool CanRead() const;
    void OnDataSetChanged();
    void OnScrolled();
    void OnRecordChanged();

    std::unique_ptr<Link> link_;
    std::vector<TColumn> columns_;
    int blockSize_ = 64;
    int cachedBlocks_ = 8;
    int rows_ = 0;
    bool atEnd_ = true;
    mutable bool reading_ = false;
    mutable long recordsRead_ = 0;
    // Bookmark of the first record of each block reached so far.
    mutable std::vector<TBookmark> anchors_;
    mutable std::map<int, Block> cache_;
    mutable std::list<int> recent_;  // most recent first
};

}  // namespace kelpar
