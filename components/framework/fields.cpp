/*
 * The field classes read and write one column of the dataset's current record. Each typed class
 * turns the stored form into a TVariant in AsVariant and back in SetAsVariant, and its text
 * getters and setters go either through those or straight through the field_values conversions. A
 * write runs SetAsVariant or SetAsString, then SetData, which checks the dataset with
 * CheckDataSetForWrite and hands the buffer to its SetFieldData. A read runs GetData, which, while
 * OnValidate runs, returns the buffer under validation. Most accessors catch any exception and
 * pass it to RaiseFailedCall, so the dataset can react before it is rethrown.
 */
#include "components/framework/fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "components/framework/dataset.h"
#include "components/framework/db_errors.h"
#include "components/framework/field_values.h"
#include "components/framework/streams.h"

namespace kelpar {

using namespace field_values;

// ---- TField ----

TField::TField(TComponent* owner, TFieldType type) : TComponent(owner), dataType_(type) {}

// Detaching here keeps the dataset's field list from holding a pointer to a destroyed field.
TField::~TField() {
    if (dataSet_) {
        dataSet_->RemoveField(this);
        dataSet_ = nullptr;
    }
}

// Both the old and the new dataset must be inactive. The name is checked against the new dataset
// before the field leaves the old one, so a refusal leaves the field where it was.
void TField::SetDataSet(TDataSet* dataSet) {
    if (dataSet == dataSet_) return;
    if (dataSet_) dataSet_->CheckInactive();
    if (dataSet) {
        dataSet->CheckInactive();
        if (dataSet->FindField(fieldName_)) DatabaseErrorFmt(messages::SDuplicateFieldName, {fieldName_}, dataSet);
    }
    if (dataSet_) dataSet_->RemoveField(this);
    dataSet_ = dataSet;
    if (dataSet_) dataSet_->AddField(this);
}

// Renaming a field to its own name passes, because the match found is the field itself. The
// dataset's active state is not checked here.
void TField::SetFieldName(const std::string& name) {
    if (dataSet_) {
        TField* other = dataSet_->FindField(name);
        if (other && other != this) DatabaseErrorFmt(messages::SDuplicateFieldName, {name}, dataSet_);
    }
    fieldName_ = name;
}

// A label equal to the field name is stored empty: with name "Qty", the label "Qty" is kept as "".
void TField::SetDisplayLabel(const std::string& label) {
    if (label == displayLabel_) return;
    displayLabel_ = label == fieldName_ ? std::string() : label;
    if (dataSet_) dataSet_->DataEvent(deLayoutChange);
}

void TField::SetFieldKind(TFieldKind kind) {
    if (dataSet_) dataSet_->CheckInactive();
    fieldKind_ = kind;
}

// A field without a dataset has index -1.
int TField::Index() const { return dataSet_ ? dataSet_->Fields().IndexOf(this) : -1; }

void TField::SetSize(int size) {
    if (dataSet_) dataSet_->CheckInactive();
    size_ = size;
}

void TField::SetReadOnly(bool value) {
    if (value == readOnly_) return;
    readOnly_ = value;
    if (dataSet_) dataSet_->DataEvent(deLayoutChange);
}

void TField::SetVisible(bool value) {
    if (value == visible_) return;
    visible_ = value;
    if (dataSet_) dataSet_->DataEvent(deLayoutChange);
}

// Unlike the other layout setters there is no unchanged-value test, so every call fires
// deLayoutChange.
void TField::SetDisplayWidth(int width) {
    displayWidth_ = width;
    if (dataSet_) dataSet_->DataEvent(deLayoutChange);
}

// A calculated field is writable only while the dataset computes calculated fields. Other fields
// follow the dataset's own CanModify.
bool TField::CanModify() const {
    if (readOnly_ || !dataSet_ || !dataSet_->Active()) return false;
    if (Calculated()) return dataSet_->State() == dsCalcFields || dataSet_->State() == dsInternalCalc;
    return dataSet_->CanModify();
}

// While a validation is active, reads come from the pending buffer instead of the record, and a
// null pending buffer reads as a null value (false). A null buffer argument only asks whether
// there is a value.
bool TField::GetData(void* buffer) const {
    if (validatingActive_) {
        if (!validating_) return false;
        if (buffer && DataSize() > 0) std::memcpy(buffer, validating_, static_cast<size_t>(DataSize()));
        return true;
    }
    if (!dataSet_) return false;
    return dataSet_->GetFieldData(const_cast<TField*>(this), buffer);
}

// The bare throw rethrows the exception being handled, so this must only be called from inside a
// catch handler; called outside one, it ends the program through std::terminate.
void TField::RaiseFailedCall() const {
    if (dataSet_ != nullptr) dataSet_->RaiseFailedCall();
    throw;
}

void TField::SetData(const void* buffer) try {
    CheckDataSetForWrite();
    dataSet_->SetFieldData(this, buffer);
} catch (...) {
    RaiseFailedCall();
}

// Precondition of every write: the field is attached to a dataset and that dataset is active.
// Otherwise this raises.
void TField::CheckDataSetForWrite() const {
    if (!dataSet_) DatabaseErrorFmt(messages::SFieldNotFound, {fieldName_});
    dataSet_->CheckActive();
}

// The buffer has at least one byte and starts zeroed, so data() is usable even when DataSize is 0.
bool TField::ReadNative(std::vector<uint8_t>& buffer) const {
    buffer.assign(static_cast<size_t>(std::max(DataSize(), 1)), 0);
    return GetData(buffer.data());
}

void TField::RangeError(const std::string& value) const {
    DatabaseErrorFmt(messages::SInvalidFieldValue, {value, DisplayName()});
}

std::string TField::AsString() const try {
    return VarToString(AsVariant());
} catch (...) {
    RaiseFailedCall();
}

void TField::SetAsString(const std::string& value) try {
    SetAsVariant(TVariant(value));
} catch (...) {
    RaiseFailedCall();
}

// A null value reads as 0. A value outside the int32 range raises instead of wrapping: 3000000000
// from a uint32 field raises SInvalidFieldValue.
int32_t TField::AsInteger() const {
    const TVariant v = AsVariant();
    if (v.IsNull()) return 0;
    const int64_t i = VarToInt64(v);
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
        RangeError(std::to_string(i));
    }
    return static_cast<int32_t>(i);
}

int64_t TField::AsLargeInt() const {
    const TVariant v = AsVariant();
    return v.IsNull() ? 0 : VarToInt64(v);
}

double TField::AsFloat() const {
    const TVariant v = AsVariant();
    return v.IsNull() ? 0 : VarToDouble(v);
}

int64_t TField::AsCurrency() const {
    const TVariant v = AsVariant();
    return v.IsNull() ? 0 : VarToCurrency(v);
}

bool TField::AsBoolean() const {
    const TVariant v = AsVariant();
    return v.IsNull() ? false : VarToBoolean(v);
}

double TField::AsDateTime() const {
    const TVariant v = AsVariant();
    return v.IsNull() ? 0 : VarToDateTime(v);
}

TBytes TField::AsBytes() const try {
    const TVariant v = AsVariant();
    return v.IsNull() ? TBytes() : VarToBytes(v);
} catch (...) {
    RaiseFailedCall();
}

// The base class shows the same text for display and for editing.
std::string TField::GetText(bool) const { return AsString(); }

// DisplayText passes true and Text passes false, both to GetText and to OnGetText, which may
// rewrite the text.
std::string TField::DisplayText() const try {
    std::string text = GetText(true);
    if (OnGetText) OnGetText(const_cast<TField&>(*this), text, true);
    return text;
} catch (...) {
    RaiseFailedCall();
}

std::string TField::Text() const try {
    std::string text = GetText(false);
    if (OnGetText) OnGetText(const_cast<TField&>(*this), text, false);
    return text;
} catch (...) {
    RaiseFailedCall();
}

// A handler in OnSetText replaces the whole conversion; without one, the text goes through
// SetAsString.
void TField::SetText(const std::string& text) try {
    if (OnSetText) OnSetText(*this, text);
    else SetAsString(text);
} catch (...) {
    RaiseFailedCall();
}

// Without a dataset, the old and new values read as null.
TVariant TField::OldValue() const try {
    return dataSet_ ? dataSet_->GetStateFieldValue(dsOldValue, const_cast<TField*>(this)) : TVariant();
} catch (...) {
    RaiseFailedCall();
}

TVariant TField::NewValue() const try {
    return dataSet_ ? dataSet_->GetStateFieldValue(dsNewValue, const_cast<TField*>(this)) : TVariant();
} catch (...) {
    RaiseFailedCall();
}

void TField::SetNewValue(const TVariant& value) try {
    CheckDataSetForWrite();
    dataSet_->SetStateFieldValue(dsNewValue, this, value);
} catch (...) {
    RaiseFailedCall();
}

// OnValidate sees the candidate value through GetData. The state is cleared on both the normal and
// the exceptional exit, so later reads return to the record.
void TField::Validate(const void* buffer) {
    if (!OnValidate) return;
    validating_ = buffer;
    validatingActive_ = true;
    try {
        OnValidate(*this);
    } catch (...) {
        validatingActive_ = false;
        validating_ = nullptr;
        throw;
    }
    validatingActive_ = false;
    validating_ = nullptr;
}

void TField::FocusControl() {
    if (dataSet_) dataSet_->DataEvent(deFocusControl, FieldInfo(this));
}

void TField::Change() {
    if (OnChange) OnChange(*this);
}

// ---- TStringField ----

TStringField::TStringField(TComponent* owner, TFieldType type) : TField(owner, type) { SetSize(20); }

// The text runs up to the first zero byte, or to the end of the buffer when no zero byte is there.
std::string TStringField::AsString() const try {
    std::vector<uint8_t> buffer;
    if (!ReadNative(buffer)) return {};
    const char* chars = reinterpret_cast<const char*>(buffer.data());
    return std::string(chars, strnlen(chars, buffer.size()));
} catch (...) {
    RaiseFailedCall();
}

// The buffer is zero-filled, so the bytes after the copied text stay zero.
void TStringField::SetAsString(const std::string& value) try {
    std::vector<uint8_t> buffer(static_cast<size_t>(DataSize()), 0);
    // A longer text is cut to the declared size, as the record holds no more.
    const size_t n = std::min(value.size(), static_cast<size_t>(Size()));
    std::memcpy(buffer.data(), value.data(), n);
    SetData(buffer.data());
} catch (...) {
    RaiseFailedCall();
}

TVariant TStringField::AsVariant() const try {
    if (IsNull()) return {};
    return TVariant(AsString());
} catch (...) {
    RaiseFailedCall();
}

void TStringField::SetAsVariant(const TVariant& value) try {
    if (value.IsNull()) {
        Clear();
        return;
    }
    const std::string text = VarToString(value);
    // Only text given as text (or as its bytes) is cut to the declared
    // size. The text of a number, a date or a time cut would read as another
    // value ("12345" of 1234567): refused, nothing stored.
    const bool asText = std::holds_alternative<std::string>(value) || std::holds_alternative<TBytes>(value);
    // A negative Size counts as 0. With Size 5, the integer 1234567 raises, while the string
    // "1234567" is stored as "12345".
    if (!asText && text.size() > static_cast<size_t>(std::max(Size(), 0))) RangeError(text);
    SetAsString(text);
} catch (...) {
    RaiseFailedCall();
}

// ---- TOrdinalField ----

template <class T>
TVariant TOrdinalField<T>::AsVariant() const try {
    // int16, uint16 and int32 values come out as int32. uint32 and int64 values come out as int64,
    // so 4294967295 keeps its value.
    T value{};
    if (!GetData(&value)) return {};
    if constexpr (sizeof(T) >= 4 && !(std::is_same_v<T, int32_t>)) return TVariant(static_cast<int64_t>(value));
    else return TVariant(static_cast<int32_t>(value));
} catch (...) {
    RaiseFailedCall();
}

template <class T>
void TOrdinalField<T>::SetAsVariant(const TVariant& value) try {
    if (value.IsNull()) {
        Clear();
        return;
    }
    const int64_t i = VarToInt64(value);
    // The upper test is skipped for int64, whose maximum no int64 can exceed. For uint32, -1 and
    // 4294967296 both raise.
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (std::numeric_limits<T>::max() < std::numeric_limits<int64_t>::max() &&
         i > static_cast<int64_t>(std::numeric_limits<T>::max()))) {
        RangeError(std::to_string(i));
    }
    const T native = static_cast<T>(i);
    SetData(&native);
} catch (...) {
    RaiseFailedCall();
}

// These are the five integer widths the stored forms use. The template members are defined only in
// this file, so they must be instantiated here.
template class TOrdinalField<int16_t>;
template class TOrdinalField<uint16_t>;
template class TOrdinalField<int32_t>;
template class TOrdinalField<uint32_t>;
template class TOrdinalField<int64_t>;

// ---- TBooleanField ----

TVariant TBooleanField::AsVariant() const try {
    // Any nonzero stored int16 reads as true.
    int16_t value = 0;
    if (!GetData(&value)) return {};
    return TVariant(value != 0);
} catch (...) {
    RaiseFailedCall();
}

void TBooleanField::SetAsVariant(const TVariant& value) try {
    if (value.IsNull()) {
        Clear();
        return;
    }
    const int16_t native = VarToBoolean(value) ? 1 : 0;
    SetData(&native);
} catch (...) {
    RaiseFailedCall();
}

// ---- TFloatField, TCurrencyField ----

TVariant TFloatField::AsVariant() const try {
    double value = 0;
    if (!GetData(&value)) return {};
    return TVariant(value);
} catch (...) {
    RaiseFailedCall();
}

void TFloatField::SetAsVariant(const TVariant& value) try {
    if (value.IsNull()) {
        Clear();
        return;
    }
    const double native = VarToDouble(value);
    // NaN and the infinities are refused, with their FloatToText form in the message.
    if (!std::isfinite(native)) RangeError(FloatToText(native));
    SetData(&native);
} catch (...) {
    RaiseFailedCall();
}

// A null field shows empty text, not "0".
std::string TFloatField::GetText(bool) const {
    if (IsNull()) return {};
    return FloatToEditText(AsFloat());
}

// Only the display text is fixed at two places, so 12.5 shows as "12.50". The edit text is the
// float's.
std::string TCurrencyField::GetText(bool displayText) const {
    if (!displayText) return TFloatField::GetText(false);
    if (IsNull()) return {};
    return FloatToFixedText(AsFloat(), 2);
}

// ---- TBCDField ----

TVariant TBCDField::AsVariant() const try {
    // The variant holds ten-thousandths from BcdToCurrency, while AsString below gives the stored
    // decimal text exactly.
    uint8_t bcd[kBcdSize];
    if (!GetData(bcd)) return {};
    return TVariant(TCurrencyValue{BcdToCurrency(bcd)});
} catch (...) {
    RaiseFailedCall();
}

std::string TBCDField::AsString() const try {
    uint8_t bcd[kBcdSize];
    if (!GetData(bcd)) return {};
    return BcdToText(bcd);
} catch (...) {
    RaiseFailedCall();
}

void TBCDField::SetAsString(const std::string& value) try {
    uint8_t bcd[kBcdSize];
    // Size is taken as the number of decimal places, clamped to 0..64 so it fits the uint8
    // argument.
    TextToBcd(value, static_cast<uint8_t>(std::clamp(Size(), 0, 64)), bcd);
    SetData(bcd);
} catch (...) {
    RaiseFailedCall();
}

void TBCDField::SetAsVariant(const TVariant& value) try {
    if (value.IsNull()) {
        Clear();
    } else if (const auto* c = std::get_if<TCurrencyValue>(&value)) {
        // A currency value goes through its exact text, so its ten-thousandths reach TextToBcd
        // without passing through a double.
        SetAsString(CurrencyToText(c->Value));
    } else if (const auto* d = std::get_if<double>(&value)) {
        // The double's own value rounded at the scale, not its text of 15
        // significant digits (123456789012.3456 would be ...012.346).
        uint8_t bcd[kBcdSize];
        FloatToBcd(*d, static_cast<uint8_t>(std::clamp(Size(), 0, 64)), bcd);
        SetData(bcd);
    } else {
        // Any other variant is converted through its text.
        SetAsString(VarToString(value));
    }
} catch (...) {
    RaiseFailedCall();
}

// ---- TDateTimeField, TDateField, TTimeField ----

TVariant TDateTimeField::AsVariant() const try {
    // A timestamp is stored as a double of milliseconds. Dates and times are stored as int32, and
    // any type other than ftDate and ftDateTime is read as a time.
    if (DataType() == ftDateTime) {
        double msecs = 0;
        if (!GetData(&msecs)) return {};
        return TVariant(TDateTimeValue{StoredTimeStampToDateTime(msecs)});
    }
    int32_t native = 0;
    if (!GetData(&native)) return {};
    return TVariant(TDateTimeValue{DataType() == ftDate ? StoredDateToDateTime(native) : StoredTimeToDateTime(native)});
} catch (...) {
    RaiseFailedCall();
}

void TDateTimeField::SetAsVariant(const TVariant& value) try {
    if (value.IsNull()) {
        Clear();
        return;
    }
    // A string is read by the fixed text forms of field_values, not by the variant's date-time
    // conversion.
    if (const auto* s = std::get_if<std::string>(&value)) {
        SetAsString(*s);
        return;
    }
    // Other variants are converted to a floating date-time and then to the stored form of the
    // field's type.
    const double dt = VarToDateTime(value);
    if (DataType() == ftDateTime) {
        const double msecs = DateTimeToStoredTimeStamp(dt);
        SetData(&msecs);
    } else {
        const int32_t native = DataType() == ftDate ? DateTimeToStoredDate(dt) : DateTimeToStoredTime(dt);
        SetData(&native);
    }
} catch (...) {
    RaiseFailedCall();
}

std::string TDateTimeField::AsString() const try {
    if (DataType() == ftDateTime) {
        double msecs = 0;
        return GetData(&msecs) ? StoredTimeStampToText(msecs) : std::string();
    }
    int32_t native = 0;
    if (!GetData(&native)) return {};
    return DataType() == ftDate ? StoredDateToText(native) : StoredTimeToText(native);
} catch (...) {
    RaiseFailedCall();
}

void TDateTimeField::SetAsString(const std::string& value) try {
    // An empty text clears the field instead of raising a conversion error.
    if (value.empty()) {
        Clear();
    } else if (DataType() == ftDateTime) {
        const double msecs = TextToStoredTimeStamp(value);
        SetData(&msecs);
    } else {
        const int32_t native = DataType() == ftDate ? TextToStoredDate(value) : TextToStoredTime(value);
        SetData(&native);
    }
} catch (...) {
    RaiseFailedCall();
}

// ---- TBytesField ----

TVariant TBytesField::AsVariant() const try {
    // ReadNative returns at least one byte. The resize cuts the result back to DataSize, so a
    // field of size 0 yields empty bytes.
    std::vector<uint8_t> buffer;
    if (!ReadNative(buffer)) return {};
    buffer.resize(static_cast<size_t>(DataSize()));
    return TVariant(TBytes(std::move(buffer)));
} catch (...) {
    RaiseFailedCall();
}

void TBytesField::SetAsVariant(const TVariant& value) try {
    if (value.IsNull()) {
        Clear();
        return;
    }
    TBytes bytes = VarToBytes(value);
    // Bytes longer than DataSize are refused. Shorter ones are padded with zeros, to at least one
    // byte, so data() points at storage.
    if (bytes.size() > static_cast<size_t>(DataSize())) RangeError(VarToString(value));
    bytes.resize(static_cast<size_t>(std::max(DataSize(), 1)), 0);
    SetData(bytes.data());
} catch (...) {
    RaiseFailedCall();
}

std::string TBytesField::AsString() const try {
    const TBytes bytes = AsBytes();
    return std::string(bytes.begin(), bytes.end());
} catch (...) {
    RaiseFailedCall();
}

// ---- TBlobField ----

TBytes TBlobField::AsBytes() const try {
    // Blob contents come through a read stream from the dataset. With no dataset, or no stream,
    // the result is empty bytes.
    if (!DataSet()) return {};
    std::unique_ptr<TBlobStream> stream = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
    if (!stream) return {};
    const std::string all = stream->ReadAll();
    return TBytes(all.begin(), all.end());
} catch (...) {
    RaiseFailedCall();
}

void TBlobField::SetAsBytes(const TBytes& value) try {
    CheckDataSetForWrite();
    std::unique_ptr<TBlobStream> stream = DataSet()->CreateBlobStream(this, bmWrite);
    // Without a write stream the field cannot take bytes, and this raises SNotABlobField.
    if (!stream) DatabaseErrorFmt(messages::SNotABlobField, {DisplayName()});
    stream->WriteBuffer(value.data(), static_cast<int64_t>(value.size()));
} catch (...) {
    RaiseFailedCall();
}

std::string TBlobField::AsString() const try {
    const TBytes bytes = AsBytes();
    return std::string(bytes.begin(), bytes.end());
} catch (...) {
    RaiseFailedCall();
}

void TBlobField::SetAsString(const std::string& value) try {
    SetAsBytes(TBytes(value.begin(), value.end()));
} catch (...) {
    RaiseFailedCall();
}

TVariant TBlobField::AsVariant() const try {
    if (IsNull()) return {};
    return TVariant(AsBytes());
} catch (...) {
    RaiseFailedCall();
}

void TBlobField::SetAsVariant(const TVariant& value) try {
    if (value.IsNull()) Clear();
    else SetAsBytes(VarToBytes(value));
} catch (...) {
    RaiseFailedCall();
}

// The size is taken from a freshly opened read stream. With no dataset or stream it is 0.
int64_t TBlobField::BlobSize() const {
    if (!DataSet()) return 0;
    std::unique_ptr<TBlobStream> stream = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
    return stream ? stream->Size() : 0;
}

// Loading needs an active dataset, and the field must get a write stream.
void TBlobField::LoadFromStream(TStream& source) {
    CheckDataSetForWrite();
    std::unique_ptr<TBlobStream> stream = DataSet()->CreateBlobStream(this, bmWrite);
    if (!stream) DatabaseErrorFmt(messages::SNotABlobField, {DisplayName()});
    stream->CopyFrom(source, 0);
}

// Without a dataset or a read stream, nothing is written to dest.
void TBlobField::SaveToStream(TStream& dest) const {
    if (!DataSet()) return;
    std::unique_ptr<TBlobStream> stream = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
    if (stream) dest.CopyFrom(*stream, 0);
}

// A memo holding a value shows "(MEMO)", and a null one shows "(Memo)". Types not listed,
// ftOraClob among them, show "(Blob)" or "(BLOB)".
std::string TBlobField::GetText(bool) const {
    // A grid cell shows the kind of value, in capitals when there is one.
    std::string name;
    switch (DataType()) {
        case ftMemo: name = "Memo"; break;
        case ftFmtMemo: name = "FmtMemo"; break;
        case ftGraphic: name = "Graphic"; break;
        case ftTypedBinary: name = "TypedBinary"; break;
        default: name = "Blob"; break;
    }
    if (!IsNull()) {
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return "(" + name + ")";
}

// A memo's variant is its text, not the bytes that TBlobField gives.
TVariant TMemoField::AsVariant() const try {
    if (IsNull()) return {};
    return TVariant(AsString());
} catch (...) {
    RaiseFailedCall();
}

// ---- Field classes by type ----

TField* CreateFieldOfType(TComponent* owner, TFieldType type) {
    // Several types share one class that keeps the type it was given. An unlisted type gives
    // nullptr, which the caller must check.
    switch (type) {
        case ftString:
        case ftFixedChar:
        case ftWideString:
        case ftGuid: return new TStringField(owner, type);
        case ftSmallint: return new TSmallintField(owner);
        case ftInteger: return new TIntegerField(owner);
        case ftWord: return new TWordField(owner);
        case ftLongWord: return new TLongWordField(owner);
        case ftAutoInc: return new TAutoIncField(owner);
        case ftLargeint: return new TLargeintField(owner);
        case ftBoolean: return new TBooleanField(owner);
        case ftFloat: return new TFloatField(owner);
        case ftCurrency: return new TCurrencyField(owner);
        case ftBCD: return new TBCDField(owner);
        case ftDate: return new TDateField(owner);
        case ftTime: return new TTimeField(owner);
        case ftDateTime: return new TDateTimeField(owner);
        case ftBytes: return new TBytesField(owner);
        case ftVarBytes: return new TVarBytesField(owner);
        case ftMemo:
        case ftFmtMemo:
        case ftOraClob: return new TMemoField(owner, type);
        case ftGraphic: return new TGraphicField(owner);
        case ftBlob:
        case ftParadoxOle:
        case ftDBaseOle:
        case ftTypedBinary:
        case ftOraBlob: return new TBlobField(owner, type);
        default: return nullptr;
    }
}

// ---- TFields ----

TField* TFields::FindField(const std::string& name) const {
    // Linear search: the first field whose name matches by SameText wins.
    for (TField* f : list_) {
        if (SameText(f->FieldName(), name)) return f;
    }
    return nullptr;
}

// The first field with that FieldNo wins; with none, the result is nullptr.
TField* TFields::FieldByNumber(int fieldNo) const {
    for (TField* f : list_) {
        if (f->FieldNo() == fieldNo) return f;
    }
    return nullptr;
}

// A field not in the list gives -1.
int TFields::IndexOf(const TField* field) const {
    auto it = std::find(list_.begin(), list_.end(), field);
    return it == list_.end() ? -1 : static_cast<int>(it - list_.begin());
}

}  // namespace kelpar
