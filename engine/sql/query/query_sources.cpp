/*
 * Opens a query's source tables, steps through their joined rows and reads column values out of
 * each table's record buffer for the expression engine. OpenSourceTables numbers and opens the
 * tables in list order and takes the language and sort ids from the first. FetchSourceValue reads
 * the buffers that AllocRecordBuffers gives each table. IsConditionTrue evaluates a tree against
 * whatever row FirstRow or NextRow has left in those buffers. ResetSourceFilters removes the join
 * filters before each table's own filters.
 */
#include "engine/sql/query/query_sources.h"

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/cursor/field_access.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/expevaluator.h"
#include "engine/library/expressions/exptokenref.h"
#include "engine/library/expressions/expvalue.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/query/data_query.h"

namespace kelpar {

namespace {

// The whole value into the node, read from a copy of the row.
void ReadBlobValue(TSourceTable& table, int position, TExpToken* node) {
    table.Cursor->ReadBlobValue(position, table.RecordBuffer, node, table.TableName);
}

}  // namespace

void FetchSourceValue(void* query, const void*, TExpToken* node) {
    (void)query;
    TSourceTable* table = node->SourceTable;
    const int number = node->FieldNo;
    // FieldNo is 1-based, so 3 reads TableFields[2]; 0, a negative number or one past the field
    // count reads as NULL instead of indexing out of range.
    if (!table || number < 1 || static_cast<size_t>(number) > table->TableFields.size()) {
        node->IsNull = true;
        return;
    }
    const TFieldDesc& field = table->TableFields[static_cast<size_t>(number - 1)];
    if (field.FieldType == kFieldTypeInteger && field.SubType == kSubTypeAutoInc && table->AtEnd) {
        node->IsNull = true;
        return;
    }
    const std::vector<uint8_t>& record = table->RecordBuffer;
    bool blank = true;
    if (field.FieldType == kFieldTypeBlob) {
        // The blob is first read with no destination only to learn whether it is blank; only a
        // non-blank blob is then copied whole into the node.
        TFieldAccess::ReadFieldValue(field, record.data(), static_cast<uint16_t>(record.size()), nullptr, blank);
        node->IsNull = blank;
        if (!blank) ReadBlobValue(*table, number, node);
        return;
    }
    // The node's buffer only grows, to the larger of its current size and the field's value size,
    // before the value is copied in.
    node->SetDataSize(std::max<int32_t>(node->DataSize, TFieldAccess::ValueSize(field)));
    TFieldAccess::ReadFieldValue(field, record.data(), static_cast<uint16_t>(record.size()), node->Value.data(),
                                 blank);
    node->IsNull = blank;
}

bool IsConditionTrue(TDataQuery& query, const TExpToken* tree) {
    if (!tree) return true;
    TokenRef value(EvaluateExpression(tree, nullptr, &query, &FetchSourceValue, query.LanguageId,
                                      static_cast<uint16_t>(query.SortId)));
    // Columns are read through FetchSourceValue from the current buffers; a NULL result counts as
    // false, just as false does.
    return !value->IsNull && TruthValue(*value);
}

void OpenSourceTables(TDataQuery& query, TDataSession& session) {
    uint16_t position = 0;
    for (auto& table : query.SourceTables) {
        // Position is 1-based in list order, so the third table gets 3.
        table->Position = ++position;
        // Tables of one database share its directory: the session would find
        // the same one, after resolving the folder's name once more.
        if (!table->Directory && !session.ServerMode()) {
            // Only earlier tables are searched. The first with a directory, the same InMemory flag
            // and the same database name lends its directory, which gets AddRef so each holder has
            // its own reference.
            for (auto& earlier : query.SourceTables) {
                if (earlier.get() == table.get()) break;
                if (earlier->Directory && earlier->InMemory == table->InMemory &&
                    earlier->DatabaseName == table->DatabaseName) {
                    table->Directory = earlier->Directory;
                    table->Directory->AddRef();
                    break;
                }
            }
        }
        table->Open(session, query.RequestLive);
        // Only the first table's cursor supplies these defaults, and only for ids the statement
        // did not write.
        if (position == 1) {
            if (!query.LanguageGiven) query.LanguageId = table->Cursor->LanguageId();
            if (!query.SortGiven) query.SortId = static_cast<int16_t>(table->Cursor->SortId());
        }
    }
}

void AllocRecordBuffers(TDataQuery& query) {
    for (auto& table : query.SourceTables) table->AllocRecordBuffer();
}

void ResetSourceFilters(TDataQuery& query) noexcept {
    // The links first: their filters sit on other tables' cursors.
    for (auto& table : query.SourceTables) {
        // All links are dropped in a pass of their own before any table resets its own filters.
        for (auto& link : table->Joins) link->DropFilter();
    }
    for (auto& table : query.SourceTables) table->ResetFilters();
}

void RefreshSources(TDataQuery& query) {
    for (auto& table : query.SourceTables) {
        if (table->Cursor) table->Cursor->Refresh();
    }
}

bool FirstRow(TDataQuery& query) {
    // With no source tables there is no row; otherwise the root's First with kJoinCross starts the
    // nested loops.
    return !query.SourceTables.empty() && query.SourceTables.front()->First(kJoinCross);
}

bool NextRow(TDataQuery& query) { return !query.SourceTables.empty() && query.SourceTables.front()->Next(); }

}  // namespace kelpar
