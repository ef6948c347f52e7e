// Locate and Lookup of the dataset over an engine cursor: a key search on
// the current index or on the subclass's lookup cursor when an index fits
// the key fields, otherwise a scan through a temporary filter built as an
// expression tree of the key values.
#include <algorithm>
#include <cstring>

#include "components/dataset/kelpar_dataset.h"
#include "components/framework/db_errors.h"
#include "components/framework/field_values.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/owned_tree.h"
#include "engine/library/values/fieldtypes.h"
#include "platform/convert_error.h"
#include "platform/number_text.h"

namespace kelpar {

namespace {

// The key value of field i: one field takes the value itself, several the
// elements of the array in order (a missing element is null).
const TVariant& KeyValueAt(const TVariant& keyValues, size_t i, size_t count) {
    if (count == 1 && !keyValues.IsArray()) return keyValues;
    if (const auto* array = std::get_if<TVariantArray>(&keyValues)) {
        if (i < array->Items.size()) return array->Items[i];
        return kNull;
    }
    return i == 0 ? keyValues : kNull;
}

TExpToken* NewNode(TExpTokenClass tokenClass, const std::string& text) {
    TExpToken* node = AllocToken();
    node->TokenClass = tokenClass;
    node->Text = text;
    return node;
}

void SetBooleanResult(TExpToken& node) {
    node.DataType = kFieldTypeBoolean;
    node.SetDataSize(2);
}

bool IsNumberType(TFieldType type) {
    switch (type) {
        case ftSmallint:
        case ftWord:
        case ftInteger:
        case ftAutoInc:
        case ftLongWord:
        case ftLargeint:
        case ftFloat:
        case ftCurrency:
        case ftBCD: return true;
        default: return false;
    }
}

// Whether the number column's field, just given the key, holds the key
// itself, read back in the key's own kind. Storing rounds (1.5 into an
// integer column is 2, 1.23456 into a four-place BCD is 1.2346), and a key
// no value of the column's type equals must find no row, as a WHERE finds
// none. A text is checked on a BCD column only (it rounds a text beyond its
// scale); other texts, date-times and booleans are stored by their own
// readings.
bool FieldHoldsKey(const TField& field, const TVariant& key) {
    if (!IsNumberType(field.DataType())) return true;
    const bool bcd = field.DataType() == ftBCD;  // read exactly through its text
    try {
        if (const auto* d = std::get_if<double>(&key)) {
            return (bcd ? field_values::TextToFloat(field.AsString()) : field.AsFloat()) == *d;
        }
        if (const auto* c = std::get_if<TCurrencyValue>(&key)) {
            return bcd ? field.AsString() == field_values::CurrencyToText(c->Value) : field.AsCurrency() == c->Value;
        }
        if (const auto* text = std::get_if<std::string>(&key)) {
            // A BCD reads a text of more places than its scale rounded;
            // the value written must be the one stored, to the last digit.
            number_text::DecimalNumber given, held;
            if (!bcd || !number_text::ScanDecimal(*text, given)) return true;
            if (!number_text::ScanDecimal(field.AsString(), held)) return false;
            if (given.digits.empty()) return held.digits.empty();
            return given.negative == held.negative && given.digits == held.digits && given.exponent == held.exponent;
        }
        int64_t whole = 0;
        if (const auto* i = std::get_if<int32_t>(&key)) whole = *i;
        else if (const auto* l = std::get_if<int64_t>(&key)) whole = *l;
        else return true;
        return bcd ? field.AsString() == std::to_string(whole) : field.AsLargeInt() == whole;
    } catch (const EConvertError&) {
        return false;  // what the column holds does not even read back as the key's kind
    }
}

}  // namespace

bool TKELPARDataSet::Locate(const std::string& keyFields, const TVariant& keyValues, TLocateOptions options) try {
    DoBeforeScroll();
    const bool found = LocateRecord(keyFields, keyValues, options, true);
    if (found) {
        Resync({rmExact, rmCenter});
        DoAfterScroll();
    }
    return found;
} catch (...) {
    RaiseFailedCall();
}

TVariant TKELPARDataSet::Lookup(const std::string& keyFields, const TVariant& keyValues,
                                const std::string& resultFields) try {
    TVariant result;
    if (!LocateRecord(keyFields, keyValues, {}, false)) return result;
    // The found record sits in the temporary buffer; its calculated fields
    // are computed there and the values read in the calculate-fields state.
    CalculateFields(TempBuffer());
    TTempState calc(*this, dsCalcFields);
    return FieldValues(resultFields);
} catch (...) {
    RaiseFailedCall();
}

bool TKELPARDataSet::LocateRecord(const std::string& keyFields, const TVariant& keyValues, TLocateOptions options,
                                  bool syncCursor) {
    CheckBrowseMode();
    CursorPosChanged();
    uint8_t* search = TempBuffer();
    const std::vector<TField*> fields = GetFieldList(keyFields);
    if (fields.empty()) return false;
    const bool caseInsensitive = options.Contains(loCaseInsensitive);
    TDataCursor* cursor = MapsToIndex(fields, caseInsensitive) ? handle_ : GetLookupCursor(keyFields, caseInsensitive);
    bool found = false;
    if (cursor != nullptr) {
        int32_t wholeFields = static_cast<int32_t>(fields.size());
        uint8_t partialLength = 0;
        bool unmatchable = false;
        {
            TTempState state(*this, dsFilter);
            uint8_t* const saved = filterBuffer_;
            filterBuffer_ = search;
            try {
                std::memset(search, 0, layout_.RecordSize);
                for (size_t i = 0; i < fields.size(); ++i) {
                    const TVariant& key = KeyValueAt(keyValues, i, fields.size());
                    fields[i]->SetAsVariant(key);
                    if (!FieldHoldsKey(*fields[i], key)) unmatchable = true;
                }
                TField* last = fields.back();
                if (options.Contains(loPartialKey) && last->DataType() == ftString) {
                    --wholeFields;
                    const TVariant& value = KeyValueAt(keyValues, fields.size() - 1, fields.size());
                    // No longer than the field's part of the key.
                    const size_t length = value.IsNull() ? 0 : VarToString(value).size();
                    partialLength = static_cast<uint8_t>(std::min<size_t>({length, static_cast<size_t>(last->Size()), 255}));
                }
            } catch (...) {
                filterBuffer_ = saved;
                throw;
            }
            filterBuffer_ = saved;
        }
        if (unmatchable) return false;
        found = cursor->Find(false, search, wholeFields, partialLength > 0, partialLength, search);
        if (found && syncCursor && cursor != handle_) CheckEngineResult(handle_->SetToRecBuf(*cursor));
        return found;
    }
    TFilter* filter = CreateLookupFilter(fields, keyValues, options);
    if (filter == nullptr) return false;
    // The temporary filter goes whatever the search meets.
    try {
        handle_->ActivateFilter(filter);
        handle_->SetToBegin();
        found = handle_->GetNextRecord(search) == 0;
    } catch (...) {
        handle_->DropFilter(filter);
        throw;
    }
    handle_->DropFilter(filter);
    return found;
}

TFilter* TKELPARDataSet::CreateLookupFilter(const std::vector<TField*>& fields, const TVariant& keyValues,
                                            TLocateOptions options) {
    // Each key value is stored through its field into a scratch image and
    // read back in the engine's value form, so every type (32-bit unsigned,
    // variable bytes, 64-bit integers included) is compared as stored.
    std::vector<uint8_t> scratch(std::max<size_t>(layout_.RecordSize, 1), 0);
    std::vector<uint8_t> value(kValueBufferSize + 64, 0);
    OwnedTree tree;
    for (size_t i = 0; i < fields.size(); ++i) {
        TField* field = fields[i];
        if (field->FieldNo() < 1 || field->FieldNo() > handle_->FieldCount()) {
            DatabaseErrorFmt(messages::SFieldNotFound, {field->FieldName()}, this);
        }
        const TFieldDesc& desc = handle_->GetFieldDesc(field->FieldNo());
        // The expression language has no equality for these types: refused
        // here rather than a filter that never matches.
        if (desc.FieldType == kFieldTypeLongWord || desc.FieldType == kFieldTypeExtended ||
            desc.FieldType == kFieldTypeVarBytes) {
            RaiseEngineError(KELPAR_INVALIDFILTER, {}, {}, handle_->GetDatabaseName(), handle_->TableName(),
                             desc.FieldName, {}, "The field's type cannot be compared without an index");
        }
        OwnedTree compare(NewNode(TExpTokenClass::StringCompare, "="));
        compare->Operator = TExpOperator::Equal;
        SetBooleanResult(*compare);
        compare->CaseInsensitive = options.Contains(loCaseInsensitive);

        TExpToken* column = NewNode(TExpTokenClass::Column, desc.FieldName);
        compare->Left = column;
        column->Parent = compare.get();
        column->ColumnName = desc.FieldName;
        column->FieldNo = desc.FieldNo;
        column->DataType = desc.FieldType;
        column->SubType = desc.SubType;
        column->SetDataSize(std::max<int32_t>(desc.StoredSize, desc.Size));
        column->Scale = desc.Scale;

        TExpToken* constant = NewNode(TExpTokenClass::Constant, "NULL");
        compare->Right = constant;
        constant->Parent = compare.get();
        constant->DataType = desc.FieldType;
        constant->SubType = desc.SubType;
        constant->Scale = desc.Scale;
        TVariant key = KeyValueAt(keyValues, i, fields.size());
        const bool text = desc.FieldType == kFieldTypeString || desc.FieldType == kFieldTypeBlob;
        if (text && !key.IsNull()) {
            std::string s = VarToString(key);
            if (options.Contains(loPartialKey)) {
                if (!s.empty() && s.back() == '*') s.pop_back();
                compare->PrefixLength = static_cast<int32_t>(s.size());
            }
            // The expression language takes an empty text as NULL.
            key = s.empty() ? TVariant{} : TVariant(s);
        }
        if (key.IsNull()) {
            constant->IsNull = true;
            compare->PrefixLength = 0;
        } else if (text) {
            const std::string s = VarToString(key);
            constant->Text = s;
            constant->SetCapacity(static_cast<int32_t>(s.size()) + 1);
            std::memcpy(constant->Value.data(), s.data(), s.size());
            constant->Value[s.size()] = 0;
            constant->SetDataSize(static_cast<int32_t>(s.size()) + (desc.FieldType == kFieldTypeString ? 1 : 0));
        } else {
            constant->Text = VarToString(key);
            {
                TTempState state(*this, dsFilter);
                uint8_t* const saved = filterBuffer_;
                filterBuffer_ = scratch.data();
                bool holds = false;
                try {
                    field->SetAsVariant(key);
                    holds = FieldHoldsKey(*field, key);
                } catch (...) {
                    filterBuffer_ = saved;
                    throw;
                }
                filterBuffer_ = saved;
                if (!holds) return nullptr;  // no record can match; the trees built so far are freed
            }
            bool blank = true;
            std::fill(value.begin(), value.end(), 0);
            handle_->GetField(desc.FieldNo, scratch.data(), value.data(), blank);
            // A BCD's value form is its 34-byte record, whatever it stores.
            const int32_t size = desc.FieldType == kFieldTypeBCD ? 34 : std::max<int32_t>(desc.StoredSize, 1);
            constant->SetCapacity(size);
            std::memcpy(constant->Value.data(), value.data(), static_cast<size_t>(size));
            constant->SetDataSize(size);
            constant->IsNull = blank;
        }
        if (!tree) {
            tree = std::move(compare);
            continue;
        }
        // Left-deep: the tree so far AND the next comparison.
        OwnedTree conjunction(NewNode(TExpTokenClass::Binary, "AND"));
        conjunction->Operator = TExpOperator::And;
        SetBooleanResult(*conjunction);
        conjunction->Left = tree.release();
        conjunction->Left->Parent = conjunction.get();
        conjunction->Right = compare.release();
        conjunction->Right->Parent = conjunction.get();
        tree = std::move(conjunction);
    }
    return handle_->AddFilter(nullptr, {}, tree.release(), true, nullptr, false, true);
}

}  // namespace kelpar
