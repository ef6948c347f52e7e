/*
 * Looks up a source table's field by case-blind name or by field number, scanning the catalogue's
 * field list on every call.
 */
#include "engine/sql/binding/source_catalogue.h"

#include "engine/library/base/utils.h"

namespace kelpar {

int16_t FindFieldNumber(TSourceCatalogue& catalogue, const TSourceTable& table, const std::string& name) {
    // An empty name matches nothing, so the scan is skipped and 0, the not-found value, is
    // returned.
    if (name.empty()) return 0;
    for (const TFieldDesc& field : catalogue.Fields(table)) {
        if (SameNameText(field.FieldName, name)) return field.FieldNo;
    }
    return 0;
}

const TFieldDesc* FieldOf(TSourceCatalogue& catalogue, const TSourceTable& table, int16_t number) {
    const std::vector<TFieldDesc>& fields = catalogue.Fields(table);
    // Matches on FieldNo rather than indexing by position; the pointer refers into the list the
    // catalogue returned.
    for (const TFieldDesc& field : fields) {
        if (field.FieldNo == number) return &field;
    }
    return nullptr;
}

}  // namespace kelpar
