/*
 * Keeps clause records in step with their parsed expression nodes. A select column's alias follows
 * its column name while no alias is set. A column definition copies its type attributes out of its
 * definition tree. An index builds its column chain and then its list of names. AppendColumn
 * builds the chain that BuildColumnList later reads.
 */
#include "engine/sql/query/clause_records.h"

#include "engine/library/values/fieldtypes.h"

namespace kelpar {

void TResultField::SetColumnName(const std::string& name) {
    if (name == ColumnName) return;
    ColumnName = name;
    // Once an alias has been defaulted it is no longer empty, so a later name change leaves it as
    // it was.
    if (Alias.empty() && name != "*") Alias = name;
}

void TCreateField::LoadType(int16_t fieldNumber) {
    const TExpToken* node = Definition.get();
    if (!node) return;
    Name = node->ColumnName;
    FieldNumber = fieldNumber;
    FieldType = node->DataType;
    FieldSubType = node->SubType;
    // Sizes were checked against the type's limits (1 to 250) when parsed.
    if (node->DataType == kFieldTypeString) {
        // A string's field size is one less than the parsed DataSize, e.g. 31 gives 30; a DataSize
        // of 0 stays 0 instead of wrapping.
        FieldSize = static_cast<uint8_t>(node->DataSize > 0 ? node->DataSize - 1 : 0);
    } else if (node->DataType == kFieldTypeBytes || node->DataType == kFieldTypeVarBytes) {
        FieldSize = static_cast<uint8_t>(node->DataSize);
    }
    if (node->DataType == kFieldTypeBCD) FieldScale = node->Scale;
    // With a new name, the node holds that new name and its Left holds the existing one, so the
    // two names are moved into NewName and Name.
    if (IsRedefine && node->Left) {
        NewName = node->ColumnName;
        Name = node->Left->ColumnName;
    }
}

void TCreateIndex::AppendColumn(TExpToken* node) {
    if (!Columns) {
        Columns.reset(node);
    } else {
        // New nodes hang off the tail kept in lastColumn_, so appending never walks the chain.
        lastColumn_->Left = node;
    }
    lastColumn_ = node;
}

void TCreateIndex::BuildColumnList() {
    ColumnNames.clear();
    for (const TExpToken* node = Columns.get(); node; node = node->Left) {
        const bool stringConstant = node->TokenClass == TExpTokenClass::Constant &&
                                    node->DataType == kFieldTypeString && !node->IsParam;
        ColumnNames.push_back(stringConstant ? node->Text : node->ColumnName);
    }
}

}  // namespace kelpar
