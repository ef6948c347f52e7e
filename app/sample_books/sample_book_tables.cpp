// Writing the sample book tables: the table component makes each table from
// its field and index definitions; the books go in through an exclusive
// engine cursor, each text as a memo written into the record's BLOB before
// the record is appended.
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "app/sample_books/sample_books.h"
#include "components/table/kelpar_table.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar::samples {
namespace {

// Open modes of a BLOB on a record buffer.
constexpr uint8_t kBlobWrite = 2;

std::string TablePath(const std::string& folder, const std::string& table) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    return path + table + ".dat";
}

void DefineBookTable(TKELPARTable& table) {
    table.FieldDefs().Clear();
    table.FieldDefs().Add("BookNo", ftAutoInc);
    table.FieldDefs().Add("AuthorSurname", ftString, 40, true);
    table.FieldDefs().Add("AuthorFirstName", ftString, 40);
    table.FieldDefs().Add("Title", ftString, 120, true);
    table.FieldDefs().Add("TextKettril", ftMemo);
    table.IndexDefs().Clear();
    table.IndexDefs().Add("", "AuthorSurname;AuthorFirstName;Title", {ixPrimary, ixUnique});
    table.IndexDefs().Add("ByTitle", "Title", {ixCaseInsensitive});
}

// The engine takes a string field's whole stored size from the value, so
// the text goes in through a buffer of that size.
void PutText(TDataCursor& cursor, uint8_t* record, const char* field, const std::string& text) {
    std::array<uint8_t, kValueBufferSize + 1> value{};
    std::memcpy(value.data(), text.data(), std::min(text.size(), static_cast<size_t>(kMaxFieldSize)));
    cursor.PutField(cursor.GetFieldNumber(field), record, value.data());
}

void Check(uint16_t status, const char* what) {
    if (status != 0) throw std::runtime_error(std::string(what) + " failed with engine code " + std::to_string(status));
}

}  // namespace

void CreateBookTable(const std::string& folder, const std::string& table_name) {
    std::filesystem::create_directories(folder);
    TKELPARTable table;
    table.SetTableName(TablePath(folder, table_name));
    if (table.Exists()) table.DeleteTable();
    DefineBookTable(table);
    table.CreateTable();
}

void WriteBookTable(const std::string& folder, const std::string& table_name, const std::vector<TSampleBook>& books) {
    CreateBookTable(folder, table_name);
    TKELPARTable table;
    table.SetTableName(TablePath(folder, table_name));
    table.SetExclusive(true);
    TDBFlagScope hold(table, kDBFlagMaintenance);
    std::unique_ptr<TDataCursor> cursor = table.GetTableCursor(true, true);
    const int text_field = cursor->GetFieldNumber("TextKettril");
    std::vector<uint8_t> record(cursor->RecordSize());
    for (const TSampleBook& book : books) {
        cursor->ClearRecordBuffer(record.data());
        PutText(*cursor, record.data(), "AuthorSurname", book.Surname);
        PutText(*cursor, record.data(), "AuthorFirstName", book.FirstName);
        PutText(*cursor, record.data(), "Title", book.Title);
        Check(cursor->OpenBlob(text_field, record.data(), kBlobWrite, false, true), "OpenBlob");
        Check(cursor->PutBlob(text_field, record.data(), 0, reinterpret_cast<const uint8_t*>(book.Text.data()),
                              static_cast<int32_t>(book.Text.size()), false),
              "PutBlob");
        cursor->AppendRecord(record.data(), false);
    }
    cursor->CloseCursor(true);
}

int WriteSampleTables(const std::string& folder, int total_books) {
    const std::array<int, kBookTables.size()> counts = SplitBookCount(total_books);
    int written = 0;
    for (size_t i = 0; i < kBookTables.size(); ++i) {
        const TBookTableName& t = kBookTables[i];
        WriteBookTable(folder, t.Table, MakeSampleBooks(t.Letters, counts[i]));
        written += counts[i];
    }
    return written;
}

}  // namespace kelpar::samples
