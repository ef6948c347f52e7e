// Fields: one object per column of a dataset. A field reads and writes its
// value through the dataset (GetFieldData / SetFieldData) in the engine's
// value form of its type, which is the field's native buffer:
//
//   class            types                         native buffer (DataSize)
//   TStringField     ftString, ftFixedChar, ...    characters + zero (Size + 1)
//   TSmallintField   ftSmallint                    int16 (2)
//   TWordField       ftWord                        uint16 (2)
//   TIntegerField    ftInteger                     int32 (4)
//   TAutoIncField    ftAutoInc                     int32 (4)
//   TLongWordField   ftLongWord                    uint32 (4)
//   TLargeintField   ftLargeint                    int64 (8)
//   TBooleanField    ftBoolean                     int16 0 or 1 (2)
//   TFloatField      ftFloat                       double (8)
//   TCurrencyField   ftCurrency                    double (8)
//   TBCDField        ftBCD (Size = decimals)       34-byte BCD (34)
//   TDateField       ftDate                        int32 day number (4)
//   TTimeField       ftTime                        int32 milliseconds (4)
//   TDateTimeField   ftDateTime                    double milliseconds (8)
//   TBytesField      ftBytes                       Size raw bytes
//   TVarBytesField   ftVarBytes                    Size raw bytes
//   TBlobField       ftBlob, ftGraphic, ...        none: the value is read
//   TMemoField       ftMemo, ftFmtMemo             and written through a
//   TGraphicField    ftGraphic                     BLOB stream (DataSize 0)
//
// A calculated or lookup field keeps its value in the record buffer's
// calculated-field area at Offset(): one not-null byte, then DataSize bytes.
// Dates and times are offered to code as floating date-times (days since
// 30 December 1899, see field_values.h), currencies as ten-thousandths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/framework/component.h"
#include "components/framework/db_types.h"

namespace kelpar {

class TDataSet;
class TStream;

class TField : public TComponent {
public:
    TField(TComponent* owner, TFieldType type);
    ~TField() override;

    // Attaches the field to a dataset's field list (nullptr detaches). The
    // dataset must be closed.
    void SetDataSet(TDataSet* dataSet);
    TDataSet* DataSet() const { return dataSet_; }

    const std::string& FieldName() const { return fieldName_; }
    void SetFieldName(const std::string& name);
    // The label shown for the field: the display label, or the field name.
    std::string DisplayName() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
    const std::string& DisplayLabel() const { return displayLabel_; }
    void SetDisplayLabel(const std::string& label);

    TFieldType DataType() const { return dataType_; }
    TFieldKind FieldKind() const { return fieldKind_; }
    void SetFieldKind(TFieldKind kind);
    // Kept in the calculated-field area (calculated and lookup fields).
    bool Calculated() const { return fieldKind_ == fkCalculated || fieldKind_ == fkLookup; }
    bool Lookup() const { return fieldKind_ == fkLookup; }

    // The column's number in the dataset's record (1-based; 0 or below for
    // calculated fields), set when the dataset binds its fields.
    int FieldNo() const { return fieldNo_; }
    void SetFieldNo(int number) { fieldNo_ = number; }
    // Position in the dataset's field list, -1 when detached.
    int Index() const;

    // The declared size: characters of a string, bytes of a bytes field,
    // decimals of a BCD field; 0 for the other types.
    int Size() const { return size_; }
    void SetSize(int size);
    // Bytes of the native buffer.
    virtual int DataSize() const = 0;
    // Offset of the value slot in the calculated-field area.
    int Offset() const { return offset_; }
    void SetOffset(int offset) { offset_ = offset; }

    bool Required() const { return required_; }
    void SetRequired(bool value) { required_ = value; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    bool Visible() const { return visible_; }
    void SetVisible(bool value);
    int DisplayWidth() const { return displayWidth_ > 0 ? displayWidth_ : DefaultDisplayWidth(); }
    void SetDisplayWidth(int width);
    const std::string& Origin() const { return origin_; }
    void SetOrigin(const std::string& origin) { origin_ = origin; }
    // The field can be written now: the dataset can modify and the field is
    // not read-only (calculated fields only while calculating).
    bool CanModify() const;

    // Lookup fields: the value is LookupResultField of the record of
    // LookupDataSet whose LookupKeyFields equal this dataset's KeyFields.
    TDataSet* LookupDataSet = nullptr;
    std::string KeyFields;
    std::string LookupKeyFields;
    std::string LookupResultField;

    // Raw access. GetData copies the native value into `buffer` (nullptr:
    // only test) and returns false for null. SetData stores it (nullptr
    // stores null).
    bool GetData(void* buffer) const;
    void SetData(const void* buffer);
    bool IsNull() const { return !GetData(nullptr); }
    void Clear() { SetData(nullptr); }
    virtual bool IsBlob() const { return false; }

    // Typed access. Getters of a null field give "", 0, false or Null;
    // setters convert and raise EConvertError or EDatabaseError when the
    // value does not fit.
    virtual TVariant AsVariant() const = 0;
    virtual void SetAsVariant(const TVariant& value) = 0;
    TVariant Value() const { return AsVariant(); }
    void SetValue(const TVariant& value) { SetAsVariant(value); }
    virtual std::string AsString() const;
    virtual void SetAsString(const std::string& value);
    int32_t AsInteger() const;
    void SetAsInteger(int32_t value) { SetAsVariant(TVariant(value)); }
    int64_t AsLargeInt() const;
    void SetAsLargeInt(int64_t value) { SetAsVariant(TVariant(value)); }
    double AsFloat() const;
    void SetAsFloat(double value) { SetAsVariant(TVariant(value)); }
    int64_t AsCurrency() const;  // ten-thousandths
    void SetAsCurrency(int64_t value) { SetAsVariant(TVariant(TCurrencyValue{value})); }
    bool AsBoolean() const;
    void SetAsBoolean(bool value) { SetAsVariant(TVariant(value)); }
    double AsDateTime() const;
    void SetAsDateTime(double value) { SetAsVariant(TVariant(TDateTimeValue{value})); }
    virtual TBytes AsBytes() const;
    virtual void SetAsBytes(const TBytes& value) { SetAsVariant(TVariant(value)); }

    // Text for display (a grid cell) and for editing; OnGetText and
    // OnSetText replace them when assigned.
    std::string DisplayText() const;
    std::string Text() const;
    void SetText(const std::string& text);

    // The value in another state of the record (old value before an edit,
    // new value); SetNewValue writes through the dataset's
    // SetStateFieldValue.
    TVariant OldValue() const;
    TVariant NewValue() const;
    void SetNewValue(const TVariant& value);

    void Assign(const TField& source) { SetAsVariant(source.AsVariant()); }

    // Runs OnValidate with the field reading `buffer` as its value; the
    // dataset calls it before it stores a value.
    void Validate(const void* buffer);
    // Inside a catch block: raises the failure of a value's reading or
    // setting again as its dataset makes it (out of memory: the engine's
    // error for it); every public getter and setter of a value ends so.
    [[noreturn]] void RaiseFailedCall() const;
    // Asks the controls bound to this field to take the focus.
    void FocusControl();
    // Forgets what the field holds for the current edit (the BLOB fields'
    // modified mark); the dataset calls it when an edit ends.
    virtual void FreeBuffers() {}

    // Fired by the dataset after the value changed.
    void Change();

    std::function<void(TField&)> OnChange;
    std::function<void(TField&)> OnValidate;
    std::function<void(TField&, std::string& text, bool displayText)> OnGetText;
    std::function<void(TField&, const std::string& text)> OnSetText;

protected:
    virtual std::string GetText(bool displayText) const;
    virtual int DefaultDisplayWidth() const { return 10; }
    // Reads the native value into `buffer` (DataSize bytes; at least one
    // byte when DataSize is 0); false for null.
    bool ReadNative(std::vector<uint8_t>& buffer) const;
    [[noreturn]] void RangeError(const std::string& value) const;
    void CheckDataSetForWrite() const;

private:
    friend class TDataSet;
    TDataSet* dataSet_ = nullptr;
    std::string fieldName_;
    std::string displayLabel_;
    std::string origin_;
    TFieldType dataType_;
    TFieldKind fieldKind_ = fkData;
    int fieldNo_ = 0;
    int size_ = 0;
    int offset_ = 0;
    int displayWidth_ = 0;
    bool required_ = false;
    bool readOnly_ = false;
    bool visible_ = true;
    // While OnValidate runs, the pending value (null when has_ is false).
    const void* validating_ = nullptr;
    bool validatingActive_ = false;
};

class TStringField : public TField {
public:
    explicit TStringField(TComponent* owner, TFieldType type = ftString);
    int DataSize() const override { return Size() + 1; }
    TVariant AsVariant() const override;
    void SetAsVariant(const TVariant& value) override;
    std::string AsString() const override;
    void SetAsString(const std::string& value) override;

protected:
    int DefaultDisplayWidth() const override { return Size(); }
};

// Integer fields over a little-endian native value of T.
template <class T>
class TOrdinalField : public TField {
public:
    TOrdinalField(TComponent* owner, TFieldType type) : TField(owner, type) {}
    int DataSize() const override { return sizeof(T); }
    TVariant AsVariant() const override;
    void SetAsVariant(const TVariant& value) override;

protected:
    int DefaultDisplayWidth() const override { return sizeof(T) >= 4 ? 11 : 6; }
};

class TSmallintField : public TOrdinalField<int16_t> {
public:
    explicit TSmallintField(TComponent* owner) : TOrdinalField(owner, ftSmallint) {}
};
class TWordField : public TOrdinalField<uint16_t> {
public:
    explicit TWordField(TComponent* owner) : TOrdinalField(owner, ftWord) {}
};
class TIntegerField : public TOrdinalField<int32_t> {
public:
    explicit TIntegerField(TComponent* owner, TFieldType type = ftInteger) : TOrdinalField(owner, type) {}
};
class TAutoIncField : public TIntegerField {
public:
    explicit TAutoIncField(TComponent* owner) : TIntegerField(owner, ftAutoInc) {}
};
class TLongWordField : public TOrdinalField<uint32_t> {
public:
    explicit TLongWordField(TComponent* owner) : TOrdinalField(owner, ftLongWord) {}
};
class TLargeintField : public TOrdinalField<int64_t> {
public:
    explicit TLargeintField(TComponent* owner) : TOrdinalField(owner, ftLargeint) {}
};

class TBooleanField : public TField {
public:
    explicit TBooleanField(TComponent* owner) : TField(owner, ftBoolean) {}
    int DataSize() const override { return 2; }
    TVariant AsVariant() const override;
    void SetAsVariant(const TVariant& value) override;

protected:
    int DefaultDisplayWidth() const override { return 5; }
};

class TFloatField : public TField {
public:
    explicit TFloatField(TComponent* owner, TFieldType type = ftFloat) : TField(owner, type) {}
    int DataSize() const override { return 8; }
    TVariant AsVariant() const override;
    void SetAsVariant(const TVariant& value) override;

protected:
    int DefaultDisplayWidth() const override { return 10; }
    // Edited with every digit the double needs to read back unchanged.
    std::string GetText(bool displayText) const override;
};

class TCurrencyField : public TFloatField {
public:
    explicit TCurrencyField(TComponent* owner) : TFloatField(owner, ftCurrency) {}

protected:
    // Shown with two decimals ("12.50") over the whole range of a double,
    // the amount the double holds rounded to cents; edited as a float.
    std::string GetText(bool displayText) const override;
};

class TBCDField : public TField {
public:
    explicit TBCDField(TComponent* owner) : TField(owner, ftBCD) {}
    int DataSize() const override { return 34; }
    int Precision() const { return 32; }
    TVariant AsVariant() const override;  // TCurrencyValue
    void SetAsVariant(const TVariant& value) override;
    std::string AsString() const override;  // exact decimal text
    void SetAsString(const std::string& value) override;
};

// Timestamps; the date and time fields reuse it with their own native forms.
class TDateTimeField : public TField {
public:
    explicit TDateTimeField(TComponent* owner, TFieldType type = ftDateTime) : TField(owner, type) {}
    int DataSize() const override { return DataType() == ftDateTime ? 8 : 4; }
    TVariant AsVariant() const override;  // TDateTimeValue
    void SetAsVariant(const TVariant& value) override;
    std::string AsString() const override;
    void SetAsString(const std::string& value) override;

protected:
    int DefaultDisplayWidth() const override { return 20; }
};
class TDateField : public TDateTimeField {
public:
    explicit TDateField(TComponent* owner) : TDateTimeField(owner, ftDate) {}
};
class TTimeField : public TDateTimeField {
public:
    explicit TTimeField(TComponent* owner) : TDateTimeField(owner, ftTime) {}
};

class TBytesField : public TField {
public:
    explicit TBytesField(TComponent* owner, TFieldType type = ftBytes) : TField(owner, type) {}
    int DataSize() const override { return Size(); }
    TVariant AsVariant() const override;  // TBytes
    void SetAsVariant(const TVariant& value) override;
    std::string AsString() const override;  // the bytes as characters
};
class TVarBytesField : public TBytesField {
public:
    explicit TVarBytesField(TComponent* owner) : TBytesField(owner, ftVarBytes) {}
};

// BLOB fields read and write through TDataSet::CreateBlobStream; GetData on
// them only tells whether the value is null.
class TBlobField : public TField {
public:
    explicit TBlobField(TComponent* owner, TFieldType type = ftBlob) : TField(owner, type) {}
    int DataSize() const override { return 0; }
    bool IsBlob() const override { return true; }
    TVariant AsVariant() const override;  // TBytes (memo: string)
    void SetAsVariant(const TVariant& value) override;
    std::string AsString() const override;
    void SetAsString(const std::string& value) override;
    TBytes AsBytes() const override;
    void SetAsBytes(const TBytes& value) override;
    int64_t BlobSize() const;

    void LoadFromStream(TStream& stream);
    void SaveToStream(TStream& stream) const;

    // Set once a stream wrote the value during the current edit: later
    // streams of the same edit find the value already open.
    bool Modified() const { return modified_; }
    void SetModified(bool value) { modified_ = value; }
    void FreeBuffers() override { modified_ = false; }

protected:
    std::string GetText(bool displayText) const override;

private:
    bool modified_ = false;
};
class TMemoField : public TBlobField {
public:
    explicit TMemoField(TComponent* owner, TFieldType type = ftMemo) : TBlobField(owner, type) {}
    TVariant AsVariant() const override;
};
class TGraphicField : public TBlobField {
public:
    explicit TGraphicField(TComponent* owner) : TBlobField(owner, ftGraphic) {}
};

// The class made for a field type, or nullptr for a type without one. The
// new field is owned by `owner`.
TField* CreateFieldOfType(TComponent* owner, TFieldType type);

// A dataset's field list, in column order.
class TFields {
public:
    int Count() const { return static_cast<int>(list_.size()); }
    TField* operator[](int index) const { return list_.at(static_cast<size_t>(index)); }
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }
    // Case-blind; nullptr when absent.
    TField* FindField(const std::string& name) const;
    // The field with that number (FieldNo), nullptr when absent.
    TField* FieldByNumber(int fieldNo) const;
    int IndexOf(const TField* field) const;

private:
    friend class TField;
    friend class TDataSet;
    std::vector<TField*> list_;
};

}  // namespace kelpar
