// A table component's fields laid out by a test in one list: the table's
// file and one field definition per column, in order.
#pragma once

#include <initializer_list>
#include <string>

#include "components/table/kelpar_table.h"

namespace kelpar::testing {

struct TableColumn {
    const char* name;
    TFieldType type;
    int size = 0;  // strings and BCDs
};

inline void LayOut(TKELPARTable& table, const std::string& file, std::initializer_list<TableColumn> columns) {
    table.SetTableName(file);
    for (const TableColumn& column : columns) table.FieldDefs().Add(column.name, column.type, column.size);
}

}  // namespace kelpar::testing
