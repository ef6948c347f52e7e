/*
 * Implements field and index definitions and the ';'-separated name splitter they share. Both
 * lists own their definitions through unique_ptr and match names case-blind with SameText. Both
 * report changes to the dataset through DefChanged; field definitions defer this to the end of a
 * BeginUpdate/EndUpdate bracket. Update pulls definitions from the dataset, and CreateField turns
 * one field definition into a field object bound to that dataset.
 */
#include "components/framework/field_defs.h"

#include "components/framework/component.h"
#include "components/framework/dataset.h"
#include "components/framework/db_errors.h"
#include "components/framework/fields.h"

namespace kelpar {

std::vector<std::string> SplitFieldNames(const std::string& names) {
    std::vector<std::string> out;
    size_t start = 0;
    // The <= makes the loop read the piece after the last ';', or the whole text when there is
    // none. "a;;b " gives "a" and "b". Only spaces are trimmed, and empty or all-blank pieces are
    // dropped.
    while (start <= names.size()) {
        size_t end = names.find(';', start);
        if (end == std::string::npos) end = names.size();
        std::string name = names.substr(start, end - start);
        const size_t b = name.find_first_not_of(' ');
        const size_t e = name.find_last_not_of(' ');
        if (b != std::string::npos) out.push_back(name.substr(b, e - b + 1));
        start = end + 1;
    }
    return out;
}

TField* TFieldDef::CreateField(TComponent* owner, TDataSet* dataSet) const {
    // A null result means the type has no field class, and nothing is set.
    TField* field = CreateFieldOfType(owner, DataType);
    if (!field) return nullptr;
    try {
        field->SetFieldName(Name);
        // Only these sized types take the definition's Size: strings, GUID, bytes, BCD and every
        // BLOB type. Other types are left as created.
        if (DataType == ftString || DataType == ftFixedChar || DataType == ftWideString || DataType == ftGuid ||
            DataType == ftBytes || DataType == ftVarBytes || DataType == ftBCD || IsBlobType(DataType)) {
            field->SetSize(Size);
        }
        field->SetRequired(Required);
        field->SetReadOnly(ReadOnly);
        field->SetFieldNo(FieldNo);
        if (InternalCalcField) field->SetFieldKind(fkInternalCalc);
        field->SetDataSet(dataSet);
    } catch (...) {
        delete field;
        throw;
    }
    return field;
}

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required) {
    // Checked before AddFieldDef, so a duplicate such as "ID" after "id" raises before the list
    // changes.
    if (IndexOf(name) >= 0) DatabaseErrorFmt(messages::SDuplicateFieldName, {name}, dataSet_);
    TFieldDef& def = AddFieldDef();
    def.Name = name;
    def.DataType = type;
    def.Size = size;
    def.Required = required;
    return def;
}

TFieldDef& TFieldDefs::AddFieldDef() {
    items_.push_back(std::make_unique<TFieldDef>());
    // Read after the push, so numbers start at 1: the first definition gets 1, the second 2.
    items_.back()->FieldNo = Count();
    // Runs before Add fills in the name and type. Outside a BeginUpdate bracket, the dataset is
    // told while the definition is still empty.
    Changed();
    return *items_.back();
}

void TFieldDefs::Clear() {
    items_.clear();
    Changed();
}

int TFieldDefs::IndexOf(const std::string& name) const {
    for (int i = 0; i < Count(); ++i) {
        if (SameText(items_[static_cast<size_t>(i)]->Name, name)) return i;
    }
    return -1;
}

TFieldDef* TFieldDefs::Find(const std::string& name) {
    const int i = IndexOf(name);
    if (i < 0) DatabaseErrorFmt(messages::SFieldNotFound, {name}, dataSet_);
    return items_[static_cast<size_t>(i)].get();
}

void TFieldDefs::Update() {
    // Calls InitFieldDefs once, then waits until SetUpdated(false) clears the flag. Without a
    // dataset it does nothing and stays not updated.
    if (updated_ || !dataSet_) return;
    dataSet_->InitFieldDefs();
    updated_ = true;
}

void TFieldDefs::EndUpdate() {
    // Only the outermost EndUpdate tells the dataset, and only if something changed inside. An
    // unmatched EndUpdate at count 0 does nothing.
    if (updateCount_ > 0 && --updateCount_ == 0 && changedInUpdate_) {
        changedInUpdate_ = false;
        if (dataSet_) dataSet_->DefChanged();
    }
}

void TFieldDefs::Changed() {
    if (updateCount_ > 0) {
        changedInUpdate_ = true;
        return;
    }
    if (dataSet_) dataSet_->DefChanged();
}

TIndexDef& TIndexDefs::Add(const std::string& name, const std::string& fields, TIndexOptions options) {
    TIndexDef& def = AddIndexDef();
    def.Name = name;
    def.Fields = fields;
    def.Options = options;
    return def;
}

TIndexDef& TIndexDefs::AddIndexDef() {
    items_.push_back(std::make_unique<TIndexDef>());
    // Index definitions have no update bracket: each add or clear tells the dataset at once.
    if (dataSet_) dataSet_->DefChanged();
    return *items_.back();
}

void TIndexDefs::Clear() {
    items_.clear();
    if (dataSet_) dataSet_->DefChanged();
}

int TIndexDefs::IndexOf(const std::string& name) const {
    for (int i = 0; i < Count(); ++i) {
        if (SameText(items_[static_cast<size_t>(i)]->Name, name)) return i;
    }
    return -1;
}

TIndexDef* TIndexDefs::Find(const std::string& name) {
    const int i = IndexOf(name);
    if (i < 0) DatabaseErrorFmt(messages::SIndexNotFound, {name}, dataSet_);
    return items_[static_cast<size_t>(i)].get();
}

TIndexDef* TIndexDefs::GetIndexForFields(const std::string& fields, bool caseInsensitive) {
    const std::vector<std::string> wanted = SplitFieldNames(fields);
    // An empty or all-blank field list matches no index.
    if (wanted.empty()) return nullptr;
    auto fits = [&](const TIndexDef& def, bool exact) {
        if (def.Options.Contains(ixExpression)) return false;
        if (def.Options.Contains(ixCaseInsensitive) != caseInsensitive) return false;
        const std::vector<std::string> have = SplitFieldNames(def.Fields);
        // An index with fewer fields never fits. In the prefix pass, a longer index fits when its
        // leading names match in order.
        if (have.size() < wanted.size() || (exact && have.size() != wanted.size())) return false;
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (!SameText(have[i], wanted[i])) return false;
        }
        return true;
    };
    // The exact pass runs first, so an exact match anywhere beats an earlier prefix match. With
    // indexes "a;b" then "a", fields "a" return the second.
    for (auto& def : items_) {
        if (fits(*def, true)) return def.get();
    }
    for (auto& def : items_) {
        if (fits(*def, false)) return def.get();
    }
    return nullptr;
}

TIndexDef& TIndexDefs::FindIndexForFields(const std::string& fields) {
    // Always asks for a case-sensitive index, so an index with ixCaseInsensitive is never found
    // here.
    TIndexDef* def = GetIndexForFields(fields, false);
    if (!def) DatabaseErrorFmt(messages::SNoIndexForFields, {fields}, dataSet_);
    return *def;
}

void TIndexDefs::Update() {
    // Unlike TFieldDefs::Update, this neither checks nor sets the updated flag, so each call asks
    // the dataset again.
    if (dataSet_) dataSet_->UpdateIndexDefs();
}

}  // namespace kelpar
