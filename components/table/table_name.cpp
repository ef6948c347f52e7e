/*
 * Cuts the name after its last separator, e.g. "data/x:y" gives folder "data/x:" and table "y"; a
 * name with no separator is all table.
 */
#include "components/table/table_name.h"

namespace kelpar {

TTableNameParts SplitTableName(const std::string& name) {
    TTableNameParts parts;
    const size_t last = name.find_last_of("\\/:");
    if (last == std::string::npos) {
        parts.Table = name;
        return parts;
    }
    parts.HasFolder = true;
    parts.Folder = name.substr(0, last + 1);
    parts.Table = name.substr(last + 1);
    return parts;
}

}  // namespace kelpar
