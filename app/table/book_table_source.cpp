#include "app/table/book_table_source.h"

#include <memory>

#include "app/forms/book_grid_model.h"
#include "components/framework/fields.h"
#include "components/framework/streams.h"
#include "engine/core/cursor/data_cursor.h"

namespace kelpar::reader {

TBookTableSource::TBookTableSource(QObject* parent) : TBookSource(parent), rows_(this) {
    table_.SetName("Table1");
}

TBookTableSource::~TBookTableSource() {
    rows_.SetCursor(nullptr);
}

void TBookTableSource::ChangeRow(int row) {
    if (row == current_row_) return;
    current_row_ = row;
    emit CurrentRowChanged(row);
}

void TBookTableSource::Close() {
    // The clone goes first: it uses the table the dataset's cursor holds.
    rows_.SetCursor(nullptr);
    table_.Close();
    ChangeRow(-1);
}

void TBookTableSource::SetTableName(const std::string& name) { table_.SetTableName(name); }

void TBookTableSource::Open() {
    table_.Open();
    try {
        rows_.SetCursor(table_.Handle()->CloneCursor());
    } catch (...) {
        table_.Close();
        throw;
    }
    // Set again after the open, so the pane shows the first book even when
    // the previous table also stood on row 0.
    current_row_ = -1;
    ChangeRow(table_.IsEmpty() ? -1 : 0);
}

bool TBookTableSource::Active() const { return table_.Active(); }

uint16_t TBookTableSource::LanguageId() const {
    const TDataCursor* cursor = table_.Handle();
    return cursor ? cursor->LanguageId() : 0;
}

void TBookTableSource::SetCurrentRow(int row) {
    if (!table_.Active() || row < 0 || row == current_row_) return;
    table_.SetRecNoValue(row + 1);
    ChangeRow(table_.IsEmpty() ? -1 : table_.RecNo() - 1);
}

std::string TBookTableSource::CurrentText() {
    if (!table_.Active() || table_.IsEmpty()) return {};
    TField* field = table_.FindField(kFieldText);
    if (field == nullptr) return {};
    ++text_reads_;
    // The dataset's read-mode BLOB stream on the current record.
    std::unique_ptr<TBlobStream> stream = table_.CreateBlobStream(field, bmRead);
    return stream ? stream->ReadAll() : std::string();
}

}  // namespace kelpar::reader
