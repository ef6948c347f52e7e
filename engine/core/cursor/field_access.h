// Field access: reading and writing one field value inside a record image by
// its descriptor, and finding descriptors by position, number or name.
//
// A field value sits in the record image at its descriptor's Offset:
//
//   Offset      1 byte          null marker: 1 a value follows, 0 NULL
//   Offset + 1  StoredSize      the value in its stored form (fieldtypes.h)
//
// except the auto-increment field (type 6, subtype 29), which has no marker
// of its own: its value is the record identifier at offset 5 and it is never
// NULL. A caller's value buffer holds the value in stored form; for a BLOB
// field that is the 4-byte reference alone (the reference is the first four
// of the field's eight stored bytes).
//
// Rules applied when a value is put:
//   string      cut to StoredSize - 1 characters, trailing blanks removed,
//               lower- or upper-cased by the table's language when the
//               descriptor's CharCase asks; an empty result is NULL
//   BLOB        marker 1 for a reference other than 0; an open BLOB's
//               (negative) reference is marked as the caller's Blank says
//   boolean     any non-zero 16-bit value is stored as 1
//   auto-inc    the stored bytes at offset 5, no marker
//   computed    written only when forced (the computed-column pass does)
// After any stored (non-computed) field is put, the computed columns of the
// record are evaluated again through the cursor.
//
// How the cursor wires it: TDataCursor owns one TFieldAccess and, when it
// loads its descriptors (opening, restructuring, a query's result columns),
// points it at its own field list (SetFieldList) and at the table's data-file
// descriptors (SetTableFields), gives it the table's record size, language
// and sort identifiers, the names that errors carry, and itself as the
// computed-column link when its field list has computed columns. The
// cursor's field operations (GetFieldDesc ... PutFieldValue) forward here
// one to one. The lists are held by pointer: they must outlive this object
// or be set again (the data file replaces its vector when it re-reads its
// descriptors, which keeps the vector object itself).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/library/values/fielddesc.h"

namespace kelpar {

// What field access asks of its cursor after a stored field was written.
class TCalcFieldsLink {
public:
    virtual ~TCalcFieldsLink() = default;
    // Evaluates every computed column of the cursor's field list into the record.
    virtual void CalcExpressionFields(uint8_t* record) = 0;
};

class TFieldAccess {
public:
    // --- Wiring (see the file comment) ---
    void SetFieldList(const std::vector<TFieldDesc>* fields) { list_ = fields; }
    void SetTableFields(const std::vector<TFieldDesc>* fields) { table_ = fields; }
    // Bytes of every record buffer handed to the value operations; a field
    // whose bytes would end past it is refused, never read or written.
    void SetRecordSize(uint16_t record_size) { record_size_ = record_size; }
    void SetLanguage(uint16_t language_id, uint16_t sort_id) {
        language_id_ = language_id;
        sort_id_ = sort_id;
    }
    // While a table is restructured, field numbers address descriptors in
    // place of positions.
    void SetRestructuring(bool restructuring) { restructuring_ = restructuring; }
    void SetErrorNames(const std::string& table, const std::string& database) {
        table_name_ = table;
        database_name_ = database;
    }
    // Nil when the field list has no computed columns.
    void SetCalcFieldsLink(TCalcFieldsLink* link) { calc_ = link; }

    uint16_t RecordSize() const { return record_size_; }
    uint16_t FieldCount() const;
    uint16_t TableFieldCount() const;

    // --- Descriptors. An unknown position, number or name raises
    // KELPAR_OUTOFRANGE with it as the message context. The references
    // stay valid until the list they point into changes. ---
    // The cursor's list: by position 1..FieldCount (by number while restructuring).
    const TFieldDesc& GetFieldDesc(int field_no) const;
    // The table's descriptors: by position (by number while restructuring).
    const TFieldDesc& GetTableFieldDesc(int field_no) const;
    const TFieldDesc& GetFieldDescByPosition(int position) const;
    const TFieldDesc& FindFieldDescByNumber(int number) const;
    // Names compare without regard to case.
    const TFieldDesc& FindFieldDescByName(const std::string& name) const;
    const TFieldDesc& GetTableFieldDescByPosition(int position) const;
    const TFieldDesc& FindTableFieldDescByNumber(int number) const;
    const TFieldDesc& FindTableFieldDescByName(const std::string& name) const;
    // The table's position of a field name; 0 when there is none.
    uint16_t GetFieldNumber(const std::string& name) const;
    // The table field behind a column of the cursor's list (a query column
    // that maps to a table field): false when the column has no base field.
    bool GetLinkedFieldDesc(const std::string& name, TFieldDesc& desc) const;

    // --- Values. dest and src may be nil: a nil dest only reports the null
    // state, a nil src writes NULL. ---
    void GetField(int field_no, const uint8_t* record, uint8_t* dest, bool& is_blank) const;
    void GetTableField(int field_no, const uint8_t* record, uint8_t* dest, bool& is_blank) const;
    void PutField(int field_no, uint8_t* record, const uint8_t* src, bool force, bool blank);
    // Never forced: a computed table field is left alone.
    void PutTableField(int field_no, uint8_t* record, const uint8_t* src, bool blank);
    void GetFieldValue(const TFieldDesc& desc, const uint8_t* record, uint8_t* dest, bool& is_blank) const;
    void PutFieldValue(const TFieldDesc& desc, uint8_t* record, const uint8_t* src, bool force, bool blank);

    // Bytes of a caller's value buffer for the field: the 4-byte reference of
    // a BLOB, else the stored size. Putting a value reads no more than this.
    static uint16_t ValueSize(const TFieldDesc& desc);
    // The reading rule without a cursor, for the key builder: the value into
    // dest (ValueSize bytes, nil allowed) and its null state. A field without
    // room in the record (a computed column of a table) reads as NULL; a
    // stored field without room raises KELPAR_INVALIDFLDTYPE.
    static void ReadFieldValue(const TFieldDesc& desc, const uint8_t* record, uint16_t record_size, uint8_t* dest,
                               bool& is_blank);
    // Whether the field's marker and value lie inside a record of that size.
    static bool HasRoom(const TFieldDesc& desc, uint16_t record_size);

private:
    [[noreturn]] void RaiseOutOfRange(const std::string& what) const;
    const std::vector<TFieldDesc>& List() const;
    const std::vector<TFieldDesc>& Table() const;
    const TFieldDesc& ByPosition(const std::vector<TFieldDesc>& fields, int position) const;
    const TFieldDesc& ByNumber(const std::vector<TFieldDesc>& fields, int number) const;
    const TFieldDesc& ByName(const std::vector<TFieldDesc>& fields, const std::string& name) const;

    const std::vector<TFieldDesc>* list_ = nullptr;
    const std::vector<TFieldDesc>* table_ = nullptr;
    uint16_t record_size_ = 0;
    uint16_t language_id_ = 0;
    uint16_t sort_id_ = 0;
    bool restructuring_ = false;
    std::string table_name_;
    std::string database_name_;
    TCalcFieldsLink* calc_ = nullptr;
};

}  // namespace kelpar
