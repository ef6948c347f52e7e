/*
 * Implements a lazily filled table model: fetchMore grows the row count one block at a time, and
 * data reloads a block on demand when its texts have been evicted. LoadBlock walks the dataset
 * from a block's anchor bookmark, keeps each row's display texts and bookmark, records the next
 * block's anchor and returns the cursor to its saved record. The inner Link turns dataset events
 * into resets, current-row signals or one-row refreshes, and ignores them while reading_ is set
 * because the model itself is moving the cursor.
 */
#include "components/qt/dataset_table_model.h"

#include <algorithm>

#include "components/framework/dataset.h"
#include "components/qt/engine_text.h"

namespace kelpar {

class TDataSetTableModel::Link : public TDataLink {
public:
    explicit Link(TDataSetTableModel& model) : model_(model) {}

protected:
    void ActiveChanged() override { model_.Reset(); }
    void DataSetChanged() override {
        // Events while reading_ is set come from the model's own cursor moves in LoadBlock or
        // SetCurrentRow; handling them would reset the cache in the middle of a read.
        if (!model_.reading_) model_.OnDataSetChanged();
    }
    void LayoutChanged() override {
        if (!model_.reading_) model_.Reset();
    }
    void DataSetScrolled(int) override {
        if (!model_.reading_) model_.OnScrolled();
    }
    void RecordChanged(TField*) override {
        if (!model_.reading_) model_.OnRecordChanged();
    }

private:
    TDataSetTableModel& model_;
};

TDataSetTableModel::TDataSetTableModel(QObject* parent)
    : QAbstractTableModel(parent), link_(std::make_unique<Link>(*this)) {
    // Block 0 needs no bookmark, since LoadBlock reaches it with First, but anchors_ must hold an
    // entry for block 0 to count as reachable.
    anchors_.push_back({});
}

// The link goes first, so no dataset event reaches a half-destroyed model.
TDataSetTableModel::~TDataSetTableModel() { link_.reset(); }

void TDataSetTableModel::SetDataSource(TDataSource* source) {
    link_->SetDataSource(source);
    Reset();
}

TDataSource* TDataSetTableModel::DataSource() const { return link_->DataSource(); }

void TDataSetTableModel::SetBlockSize(int rows) {
    blockSize_ = std::max(rows, 1);
    Reset();
}

void TDataSetTableModel::SetCachedBlocks(int blocks) {
    cachedBlocks_ = std::max(blocks, 2);
    Reset();
}

void TDataSetTableModel::SetColumns(std::vector<TColumn> columns) {
    columns_ = std::move(columns);
    Reset();
}

void TDataSetTableModel::Reset() {
    beginResetModel();
    cache_.clear();
    recent_.clear();
    anchors_.assign(1, TBookmark());
    rows_ = 0;
    // With no active dataset canFetchMore stays false until activation calls Reset again through
    // the link.
    atEnd_ = !link_ || !link_->Active();
    endResetModel();
}

std::vector<TField*> TDataSetTableModel::ColumnFields() const {
    std::vector<TField*> out;
    TDataSet* ds = link_ ? link_->DataSet() : nullptr;
    if (!ds || !link_->Active()) return out;
    // Named columns keep their places even when FindField gives no field; readers treat a null
    // entry as an empty cell.
    if (columns_.empty()) {
        for (TField* f : ds->Fields()) {
            if (f->Visible()) out.push_back(f);
        }
    } else {
        for (const TColumn& c : columns_) out.push_back(ds->FindField(c.FieldName));
    }
    return out;
}

bool TDataSetTableModel::CanRead() const {
    TDataSet* ds = link_ ? link_->DataSet() : nullptr;
    // Reading is refused outside browse state, so an edit in progress is never disturbed, and
    // refused during a read to avoid re-entry.
    return ds && link_->Active() && ds->State() == dsBrowse && !reading_;
}

const TDataSetTableModel::Block* TDataSetTableModel::FindBlock(int number) const {
    auto it = cache_.find(number);
    if (it == cache_.end()) return nullptr;
    // Finding a block counts as using it, so eviction removes the least recently used block.
    recent_.remove(number);
    recent_.push_front(number);
    return &it->second;
}

bool TDataSetTableModel::LoadBlock(int number) const {
    // A block is readable only once its anchor is known, that is after every earlier block has
    // been read at least once.
    if (!CanRead() || number < 0 || number >= static_cast<int>(anchors_.size())) return false;
    TDataSet* ds = link_->DataSet();
    const std::vector<TField*> fields = ColumnFields();
    Block block;
    bool ok = true;
    reading_ = true;
    // Controls are disabled so other links see no scrolling while the cursor walks the block.
    ds->DisableControls();
    const TBookmark saved = ds->GetBookmark();
    try {
        if (number == 0) ds->First();
        else ds->GotoBookmark(anchors_[static_cast<size_t>(number)]);
        while (static_cast<int>(block.Cells.size()) < blockSize_ && !ds->Eof()) {
            std::vector<QString> row;
            row.reserve(fields.size());
            for (TField* f : fields) row.push_back(f ? FromEngineText(f->DisplayText()) : QString());
            block.Cells.push_back(std::move(row));
            block.Marks.push_back(ds->GetBookmark());
            ++recordsRead_;
            ds->Next();
        }
        // The record after the block starts the next one.
        if (!ds->Eof() && static_cast<int>(anchors_.size()) == number + 1) anchors_.push_back(ds->GetBookmark());
    } catch (...) {
        ok = false;
    }
    try {
        // Restoring runs even after a failed read, and a failure here also discards the block.
        if (!saved.empty()) ds->GotoBookmark(saved);
        else ds->First();
    } catch (...) {
        ok = false;
    }
    ds->EnableControls();
    reading_ = false;
    if (!ok) return false;
    // With 8 blocks kept and a ninth loaded, the block at the back of recent_ is erased.
    cache_[number] = std::move(block);
    recent_.remove(number);
    recent_.push_front(number);
    while (static_cast<int>(recent_.size()) > cachedBlocks_) {
        cache_.erase(recent_.back());
        recent_.pop_back();
    }
    return true;
}

int TDataSetTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int TDataSetTableModel::columnCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return static_cast<int>(columns_.empty() ? ColumnFields().size() : columns_.size());
}

QVariant TDataSetTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_) return {};
    if (role == Qt::TextAlignmentRole) {
        const std::vector<TField*> fields = ColumnFields();
        TField* f = index.column() < static_cast<int>(fields.size()) ? fields[static_cast<size_t>(index.column())] : nullptr;
        if (!f) return {};
        switch (f->DataType()) {
            case ftSmallint: case ftInteger: case ftWord: case ftLongWord: case ftAutoInc: case ftLargeint:
            case ftFloat: case ftCurrency: case ftBCD:
                return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
            default: return {};
        }
    }
    if (role != Qt::DisplayRole) return {};
    // With 64 rows per block, row 130 lies in block 2 at offset 2.
    const int number = index.row() / blockSize_;
    const Block* block = FindBlock(number);
    if (!block) {
        // An evicted block is read again from its anchor, so showing a cell can move the dataset
        // cursor even inside a const call.
        if (!LoadBlock(number)) return {};
        block = FindBlock(number);
    }
    const size_t row = static_cast<size_t>(index.row() % blockSize_);
    if (!block || row >= block->Cells.size()) return {};
    const auto& cells = block->Cells[row];
    const size_t column = static_cast<size_t>(index.column());
    return column < cells.size() ? QVariant(cells[column]) : QVariant();
}

QVariant TDataSetTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Vertical) return section + 1;
    if (section < static_cast<int>(columns_.size()) && !columns_[static_cast<size_t>(section)].Title.isEmpty()) {
        return columns_[static_cast<size_t>(section)].Title;
    }
    const std::vector<TField*> fields = ColumnFields();
    if (section < 0 || section >= static_cast<int>(fields.size()) || !fields[static_cast<size_t>(section)]) return {};
    return FromEngineText(fields[static_cast<size_t>(section)]->DisplayName());
}

bool TDataSetTableModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && !atEnd_ && CanRead();
}

void TDataSetTableModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) return;
    // rows_ is a whole number of blocks until the last, short block arrives, so this is the next
    // block to read.
    const int number = rows_ / blockSize_;
    if (!LoadBlock(number)) {
        atEnd_ = true;
        return;
    }
    const Block* block = FindBlock(number);
    const int count = block ? static_cast<int>(block->Cells.size()) : 0;
    // With 150 records and 64 per block, fetches give 64, 64 and 22 rows, the short one ending it;
    // with exactly 128, the second block reaches Eof, adds no anchor, and that ends it.
    atEnd_ = count < blockSize_ || static_cast<int>(anchors_.size()) <= number + 1;
    if (count == 0) return;
    beginInsertRows(QModelIndex(), rows_, rows_ + count - 1);
    rows_ += count;
    endInsertRows();
    // The active record may have just come into view (a table that opened).
    const int current = CurrentRow();
    // A row of -1 never passes, since rows_ - count is at least 0.
    if (current >= rows_ - count) emit CurrentRowChanged(current);
}

int TDataSetTableModel::CurrentRow() const {
    TDataSet* ds = link_ ? link_->DataSet() : nullptr;
    if (!ds || !link_->Active()) return -1;
    const TBookmark mark = ds->GetBookmark();
    if (mark.empty()) return -1;
    // Only cached blocks are searched, so a record in an evicted block reports -1.
    for (const auto& [number, block] : cache_) {
        for (size_t i = 0; i < block.Marks.size(); ++i) {
            if (block.Marks[i] == mark) return number * blockSize_ + static_cast<int>(i);
        }
    }
    return -1;
}

bool TDataSetTableModel::SetCurrentRow(int row) {
    if (row < 0 || row >= rows_ || !CanRead()) return false;
    const int number = row / blockSize_;
    const Block* block = FindBlock(number);
    if (!block) {
        if (!LoadBlock(number)) return false;
        block = FindBlock(number);
    }
    const size_t i = static_cast<size_t>(row % blockSize_);
    if (!block || i >= block->Marks.size()) return false;
    const TBookmark mark = block->Marks[i];
    // Other links hear the move; this model already knows where it went.
    reading_ = true;
    try {
        link_->DataSet()->GotoBookmark(mark);
    } catch (...) {
        reading_ = false;
        return false;
    }
    reading_ = false;
    emit CurrentRowChanged(row);
    return true;
}

void TDataSetTableModel::OnDataSetChanged() {
    // Any other dataset change drops every row, so the view fetches again from the start.
    Reset();
    emit CurrentRowChanged(CurrentRow());
}

void TDataSetTableModel::OnScrolled() { emit CurrentRowChanged(CurrentRow()); }

void TDataSetTableModel::OnRecordChanged() {
    const int row = CurrentRow();
    if (row < 0) return;
    auto it = cache_.find(row / blockSize_);
    if (it == cache_.end()) return;
    // CurrentRow found this row among the block's bookmarks, so the index into Cells is in range.
    auto& cells = it->second.Cells[static_cast<size_t>(row % blockSize_)];
    const std::vector<TField*> fields = ColumnFields();
    for (size_t c = 0; c < fields.size() && c < cells.size(); ++c) {
        cells[c] = fields[c] ? FromEngineText(fields[c]->DisplayText()) : QString();
    }
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

}  // namespace kelpar
