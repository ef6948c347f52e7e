/*
 * Serves a grid's rows from a table cursor the model owns, a block of block_size_ rows at a time.
 * SetCursor resets the model, takes each non-hidden field as a column and exposes the first block.
 * Each fetchMore grows fetched_ by one block until it reaches total_. data maps a row to a block
 * and an offset and asks Block for it. Block keeps a few blocks in least-recently-used order and
 * calls ReadBlock for a missing one, which positions the cursor by sequence number and converts
 * each field through Cell.
 */
#include "app/table/cursor_rows_model.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/core/cursor/data_cursor.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar::reader {
namespace {

// Room for any stored value the grid shows (the longest string is 250
// characters and its terminator; the other shown types are smaller).
constexpr size_t kCellBufferSize = 512;

// Copies the bytes instead of casting the pointer, so a value at any alignment in the buffer can
// be read.
template <typename T>
T ReadValue(const uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

TCursorRowsModel::TCursorRowsModel(QObject* parent) : QAbstractTableModel(parent) {}

TCursorRowsModel::~TCursorRowsModel() = default;

// Cached blocks are keyed by numbers computed from block_size_, so the size can only change while
// no cursor is set and the cache is empty.
void TCursorRowsModel::SetBlockSize(int rows) {
    if (!cursor_) block_size_ = std::max(rows, 1);
}

void TCursorRowsModel::SetCachedBlocks(int blocks) {
    if (!cursor_) cached_blocks_ = std::max(blocks, 2);
}

// The reset bracket makes views drop every index they hold; moving in the new cursor destroys the
// previous one.
void TCursorRowsModel::SetCursor(std::unique_ptr<TDataCursor> cursor) {
    beginResetModel();
    cache_.clear();
    recent_.clear();
    headers_.clear();
    field_numbers_.clear();
    total_ = 0;
    fetched_ = 0;
    cursor_ = std::move(cursor);
    if (cursor_) {
        for (int position = 1; position <= cursor_->FieldCount(); ++position) {
            const TFieldDesc& desc = cursor_->GetFieldDescByPosition(position);
            if (desc.Hidden != 0) continue;
            headers_.push_back(QString::fromLatin1(desc.FieldName.data(), static_cast<qsizetype>(desc.FieldName.size())));
            field_numbers_.push_back(desc.FieldNo);
        }
        // A negative record count counts as zero; with 150 records and blocks of 64, the first 64
        // rows are exposed.
        total_ = std::max(cursor_->GetRecordCount(), 0);
        fetched_ = std::min(total_, block_size_);
    }
    endResetModel();
}

int TCursorRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : fetched_; }

int TCursorRowsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

QVariant TCursorRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < static_cast<int>(headers_.size())) {
        return headers_[static_cast<size_t>(section)];
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags TCursorRowsModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

bool TCursorRowsModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && fetched_ < total_;
}

// With 150 in total and 128 fetched, more is 22 and rows 128 to 149 are inserted.
void TCursorRowsModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid() || fetched_ >= total_) return;
    const int more = std::min(block_size_, total_ - fetched_);
    beginInsertRows({}, fetched_, fetched_ + more - 1);
    fetched_ += more;
    endInsertRows();
}

QVariant TCursorRowsModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= fetched_ ||
        index.column() >= static_cast<int>(headers_.size())) {
        return {};
    }
    // With blocks of 64, row 130 is block 2, offset 2.
    const std::vector<TRow>* block = Block(index.row() / block_size_);
    const size_t offset = static_cast<size_t>(index.row() % block_size_);
    if (!block || offset >= block->size()) return {};
    return (*block)[offset][static_cast<size_t>(index.column())];
}

const std::vector<TCursorRowsModel::TRow>* TCursorRowsModel::Block(int number) const {
    auto found = cache_.find(number);
    if (found == cache_.end()) {
        // The cache is full, so the least recently used block (the back of recent_) is evicted;
        // the cache therefore never holds more than cached_blocks_ blocks.
        if (static_cast<int>(cache_.size()) >= cached_blocks_ && !recent_.empty()) {
            cache_.erase(recent_.back());
            recent_.pop_back();
        }
        found = cache_.emplace(number, ReadBlock(number)).first;
    } else {
        // The block is moved to the front below, so recent_ keeps each cached number once.
        recent_.remove(number);
    }
    recent_.push_front(number);
    return &found->second;
}

std::vector<TCursorRowsModel::TRow> TCursorRowsModel::ReadBlock(int number) const {
    std::vector<TRow> rows;
    if (!cursor_) return rows;
    // Sequence numbers start at 1, so block 2 of 64 starts at record 129.
    const int32_t first = number * block_size_ + 1;
    // A paint must not fail: a table that cannot be read shows empty cells
    // (the window reports errors where the user acts, not while painting).
    try {
        // If positioning fails the block stays empty, and data then returns an empty value for its
        // rows.
        if (!cursor_->GoToSequenceNo(first)) return rows;
        // The last block is short: with 150 rows, block 2 reads min(64, 150 - 128) = 22 rows.
        const int count = std::min(block_size_, total_ - (first - 1));
        for (int i = 0; i < count; ++i) {
            // A skip that moves less than one record ends the block early.
            if (i > 0 && cursor_->Skip(1) != 1) break;
            TRow row;
            row.reserve(field_numbers_.size());
            for (const int field_no : field_numbers_) row.push_back(Cell(field_no));
            rows.push_back(std::move(row));
            ++records_read_;
        }
    } catch (const std::exception&) {
    }
    return rows;
}

QVariant TCursorRowsModel::Cell(int field_no) const {
    const TFieldDesc& desc = cursor_->GetFieldDesc(field_no);
    if (desc.FieldType == kFieldTypeBlob) {
        return QStringLiteral("(%1)").arg(desc.SubType == kSubTypeMemo ? "MEMO" : "BLOB");
    }
    std::array<uint8_t, kCellBufferSize> value{};
    bool blank = true;
    // A field wider than the buffer less one terminator byte shows as empty.
    if (desc.StoredSize > value.size() - 1) return {};
    cursor_->GetField(field_no, cursor_->CurrentRecord(), value.data(), blank);
    if (blank) return {};
    const uint8_t* v = value.data();
    switch (desc.FieldType) {
        case kFieldTypeString: {
            const char* text = reinterpret_cast<const char*>(v);
            // strnlen stops at the field's width when the stored text has no terminator.
            return QByteArray(text, static_cast<qsizetype>(strnlen(text, desc.StoredSize)));
        }
        case kFieldTypeSmallInt: return ReadValue<int16_t>(v);
        case kFieldTypeWord: return ReadValue<uint16_t>(v);
        case kFieldTypeInteger: return ReadValue<int32_t>(v);
        case kFieldTypeLongWord: return ReadValue<uint32_t>(v);
        case kFieldTypeLargeInt: return static_cast<qlonglong>(ReadValue<int64_t>(v));
        case kFieldTypeFloat: return ReadValue<double>(v);
        case kFieldTypeBoolean: return v[0] != 0;
        default: return {};
    }
}

}  // namespace kelpar::reader
