// Field access (see field_access.h).
#include "engine/core/cursor/field_access.h"

#include <cstring>

#include "engine/files/data/field_desc_format.h"
#include "engine/files/data/record_image.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/utils.h"
#include "engine/library/collation/collation.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

namespace {

// A BLOB field's value is a 4-byte reference. An auto-increment value lives in the record's own
// slot of at most 4 bytes.
constexpr uint16_t kBlobRefSize = 4;
constexpr uint16_t kAutoIncSize = 4;

// With no field list attached, lookups see this empty list and raise out of range.
const std::vector<TFieldDesc> kNoFields;

// The fewest stored bytes a type's rules touch.
uint16_t MinStoredSize(const TFieldDesc& desc) {
    // These are the bytes each type's write rule touches. A string needs 1 because PutFieldValue
    // zeroes byte StoredSize - 1, a BLOB needs its 4-byte reference, and a Boolean needs 2 for its
    // uint16. HasRoom rejects fields smaller than this.
    switch (desc.FieldType) {
        case kFieldTypeString: return 1;  // the terminator
        case kFieldTypeBlob: return kBlobRefSize;
        case kFieldTypeBoolean: return 2;
        default: return 0;
    }
}

// The error names the field, with the table and database names the caller passes; these may be
// empty.
[[noreturn]] void RaiseBadField(const TFieldDesc& desc, const std::string& table, const std::string& database) {
    RaiseEngineError(KELPAR_INVALIDFLDTYPE, {}, {}, database, table, desc.FieldName);
}

// The reading rule; names are for the error of a stored field without room.
void ReadValue(const TFieldDesc& desc, const uint8_t* record, uint16_t record_size, uint8_t* dest, bool& is_blank,
               const std::string& table, const std::string& database) {
    // A stored field is one marker byte at Offset, with its value bytes right after it. An
    // auto-increment field is instead read from the record's fixed slot and is never blank.
    if (!TFieldAccess::HasRoom(desc, record_size)) {
        // A computed column has no bytes in a table's own records.
        if (desc.Computed == 0) RaiseBadField(desc, table, database);
        is_blank = true;
        // A null dest asks only whether the field is blank.
        if (dest != nullptr) std::memset(dest, 0, TFieldAccess::ValueSize(desc));
        return;
    }
    if (IsAutoIncField(desc)) {
        is_blank = false;
        if (dest != nullptr) std::memcpy(dest, record + record_image::kAutoIncOffset, desc.StoredSize);
        return;
    }
    // A marker byte of 0 means NULL.
    is_blank = record[desc.Offset] == 0;
    // A NULL field gives the bytes behind its marker, zeros as the engine writes them.
    if (dest != nullptr) std::memcpy(dest, record + desc.Offset + 1, TFieldAccess::ValueSize(desc));
}

}  // namespace

// A BLOB's value is always its 4-byte reference, whatever its StoredSize.
uint16_t TFieldAccess::ValueSize(const TFieldDesc& desc) {
    return desc.FieldType == kFieldTypeBlob ? kBlobRefSize : desc.StoredSize;
}

// An auto-increment field fits when its value is at most 4 bytes and the record is at least
// kMinRecordSize.
bool TFieldAccess::HasRoom(const TFieldDesc& desc, uint16_t record_size) {
    if (IsAutoIncField(desc)) return desc.StoredSize <= kAutoIncSize && record_size >= kMinRecordSize;
    // Any other field must fit the value buffer and meet its type's minimum size.
    if (desc.StoredSize > kValueBufferSize || desc.StoredSize < MinStoredSize(desc)) return false;
    // The marker and value must end inside the record and must not start before the first field
    // slot. With Offset 10 and StoredSize 8, record_size must be at least 19. The sum is taken in
    // size_t so it cannot wrap.
    return desc.Offset >= record_image::kFields && size_t{desc.Offset} + 1 + desc.StoredSize <= record_size;
}

// Without names, an error for a stored field without room carries an empty table and database.
void TFieldAccess::ReadFieldValue(const TFieldDesc& desc, const uint8_t* record, uint16_t record_size, uint8_t* dest,
                                  bool& is_blank) {
    ReadValue(desc, record, record_size, dest, is_blank, {}, {});
}

uint16_t TFieldAccess::FieldCount() const { return static_cast<uint16_t>(List().size()); }

uint16_t TFieldAccess::TableFieldCount() const { return static_cast<uint16_t>(Table().size()); }

const std::vector<TFieldDesc>& TFieldAccess::List() const { return list_ != nullptr ? *list_ : kNoFields; }

const std::vector<TFieldDesc>& TFieldAccess::Table() const { return table_ != nullptr ? *table_ : kNoFields; }

void TFieldAccess::RaiseOutOfRange(const std::string& what) const {
    RaiseEngineError(KELPAR_OUTOFRANGE, {}, {}, database_name_, table_name_, {}, {}, what);
}

const TFieldDesc& TFieldAccess::ByPosition(const std::vector<TFieldDesc>& fields, int position) const {
    // Positions are 1-based. 0, or anything past the end, raises with the position as text.
    if (position < 1 || static_cast<size_t>(position) > fields.size()) RaiseOutOfRange(std::to_string(position));
    return fields[static_cast<size_t>(position) - 1];
}

// This is a linear search for the first field with that FieldNo; if two share a number, the later
// one is never found.
const TFieldDesc& TFieldAccess::ByNumber(const std::vector<TFieldDesc>& fields, int number) const {
    for (const TFieldDesc& d : fields) {
        if (d.FieldNo == number) return d;
    }
    RaiseOutOfRange(std::to_string(number));
}

// The first name that SameNameText matches wins; when none does, the name is raised.
const TFieldDesc& TFieldAccess::ByName(const std::vector<TFieldDesc>& fields, const std::string& name) const {
    for (const TFieldDesc& d : fields) {
        if (SameNameText(d.FieldName, name)) return d;
    }
    RaiseOutOfRange(name);
}

const TFieldDesc& TFieldAccess::GetFieldDesc(int field_no) const {
    // While restructuring_ is set, field_no is a field number rather than a 1-based position.
    return restructuring_ ? ByNumber(List(), field_no) : ByPosition(List(), field_no);
}

const TFieldDesc& TFieldAccess::GetTableFieldDesc(int field_no) const {
    return restructuring_ ? ByNumber(Table(), field_no) : ByPosition(Table(), field_no);
}

const TFieldDesc& TFieldAccess::GetFieldDescByPosition(int position) const { return ByPosition(List(), position); }

const TFieldDesc& TFieldAccess::FindFieldDescByNumber(int number) const { return ByNumber(List(), number); }

const TFieldDesc& TFieldAccess::FindFieldDescByName(const std::string& name) const { return ByName(List(), name); }

const TFieldDesc& TFieldAccess::GetTableFieldDescByPosition(int position) const {
    return ByPosition(Table(), position);
}

const TFieldDesc& TFieldAccess::FindTableFieldDescByNumber(int number) const { return ByNumber(Table(), number); }

const TFieldDesc& TFieldAccess::FindTableFieldDescByName(const std::string& name) const {
    return ByName(Table(), name);
}

// The result is the 1-based position in the table list, not FieldNo. Unlike the Find calls, an
// unknown name gives 0 instead of raising.
uint16_t TFieldAccess::GetFieldNumber(const std::string& name) const {
    const std::vector<TFieldDesc>& fields = Table();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (SameNameText(fields[i].FieldName, name)) return static_cast<uint16_t>(i + 1);
    }
    return 0;
}

bool TFieldAccess::GetLinkedFieldDesc(const std::string& name, TFieldDesc& desc) const {
    // This raises if the name is not in the cursor's list, or if a non-zero BaseField names no
    // table field.
    const TFieldDesc& column = FindFieldDescByName(name);
    if (column.BaseField == 0) return false;
    desc = FindTableFieldDescByNumber(column.BaseField);
    return true;
}

void TFieldAccess::GetField(int field_no, const uint8_t* record, uint8_t* dest, bool& is_blank) const {
    GetFieldValue(GetFieldDesc(field_no), record, dest, is_blank);
}

void TFieldAccess::GetTableField(int field_no, const uint8_t* record, uint8_t* dest, bool& is_blank) const {
    GetFieldValue(GetTableFieldDesc(field_no), record, dest, is_blank);
}

void TFieldAccess::PutField(int field_no, uint8_t* record, const uint8_t* src, bool force, bool blank) {
    PutFieldValue(GetFieldDesc(field_no), record, src, force, blank);
}

void TFieldAccess::PutTableField(int field_no, uint8_t* record, const uint8_t* src, bool blank) {
    // A table-level put never forces, so computed columns are left alone.
    PutFieldValue(GetTableFieldDesc(field_no), record, src, false, blank);
}

void TFieldAccess::GetFieldValue(const TFieldDesc& desc, const uint8_t* record, uint8_t* dest,
                                 bool& is_blank) const {
    ReadValue(desc, record, record_size_, dest, is_blank, table_name_, database_name_);
}

void TFieldAccess::PutFieldValue(const TFieldDesc& desc, uint8_t* record, const uint8_t* src, bool force,
                                 bool blank) {
    // Computed columns are written only when forced, as CalcExpressionFields does.
    if (desc.Computed != 0 && !force) return;
    if (!HasRoom(desc, record_size_)) {
        // An unforced computed column already returned above, so only forced writes get here.
        if (desc.Computed != 0) return;  // nowhere to put it in this record
        RaiseBadField(desc, table_name_, database_name_);
    }
    if (IsAutoIncField(desc)) {
        // Never NULL: a missing value leaves the record identifier as it is.
        if (src != nullptr) std::memcpy(record + record_image::kAutoIncOffset, src, desc.StoredSize);
    } else {
        uint8_t* marker = record + desc.Offset;
        uint8_t* value = marker + 1;
        // A null src makes the field NULL: marker 0, with the value bytes zeroed.
        if (src == nullptr) {
            *marker = 0;
            std::memset(value, 0, ValueSize(desc));
        } else {
            switch (desc.FieldType) {
                case kFieldTypeString: {
                    // Only the field's own bytes are taken from the caller,
                    // whatever the length of the text behind src.
                    char text[kValueBufferSize + 1] = {};
                    std::memcpy(text, src, desc.StoredSize);
                    // The last byte is forced to a terminator, so at most StoredSize - 1
                    // characters are kept. Trailing spaces are then trimmed. "abc   " is stored as
                    // "abc", and "   " becomes empty text with marker 0, that is, NULL.
                    text[desc.StoredSize - 1] = 0;
                    size_t length = std::strlen(text);
                    while (length > 0 && text[length - 1] == ' ') text[--length] = 0;
                    if (desc.CharCase == kCharCaseUpper) {
                        // The case is converted in place using the cursor's language and sort ids.
                        UpperCaseLocale(language_id_, sort_id_, text, text);
                    } else if (desc.CharCase == kCharCaseLower) {
                        LowerCaseLocale(language_id_, sort_id_, text, text);
                    }
                    std::memcpy(value, text, desc.StoredSize);
                    *marker = text[0] != 0 ? 1 : 0;
                    break;
                }
                case kFieldTypeBlob: {
                    const int32_t ref = LoadLE<int32_t>(src);
                    // A negative reference names a BLOB open in memory, which
                    // may still be empty: the caller knows.
                    *marker = ref < 0 ? (blank ? 0 : 1) : (ref != 0 ? 1 : 0);
                    std::memcpy(value, src, kBlobRefSize);
                    break;
                }
                case kFieldTypeBoolean:
                    // Any non-zero input is stored as 1. The marker is set, so false is a value,
                    // not NULL.
                    StoreLE<uint16_t>(value, LoadLE<uint16_t>(src) != 0 ? 1 : 0);
                    *marker = 1;
                    break;
                default:
                    // Every other type is copied raw, StoredSize bytes; its marker is always set.
                    std::memcpy(value, src, desc.StoredSize);
                    *marker = 1;
                    break;
            }
        }
    }
    // Writing a stored field recomputes the computed columns. Computed-column writes skip this, so
    // CalcExpressionFields' own puts cannot call it again.
    if (desc.Computed == 0 && calc_ != nullptr) calc_->CalcExpressionFields(record);
}

}  // namespace kelpar
