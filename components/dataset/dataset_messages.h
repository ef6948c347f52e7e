// Messages of the dataset components, raised as the database error ("%s" is
// filled by DatabaseErrorFmt).
#pragma once

namespace kelpar::messages {
inline constexpr const char* SHandleError = "Error creating table handle.";
inline constexpr const char* SNotEditingTable = "Table is not in edit or insert mode.";
inline constexpr const char* SNotIndexField = "Field %s is not in the current index.";
inline constexpr const char* SFieldCannotBeModified = "Field %s cannot be modified.";
inline constexpr const char* SFieldIndexError = "Field index out of range.";
inline constexpr const char* SIndexFieldMissing = "Cannot access index field %s.";
}  // namespace kelpar::messages
