// Field and index definitions: what a dataset knows of its columns and
// indexes before (and independent of) its field objects. A dataset fills its
// FieldDefs in InternalInitFieldDefs; default fields are made from them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "components/framework/db_types.h"

namespace kelpar {

class TDataSet;
class TField;
class TComponent;

class TFieldDef {
public:
    std::string Name;
    TFieldType DataType = ftUnknown;
    int Size = 0;
    int Precision = 0;
    int FieldNo = 0;
    bool Required = false;
    bool ReadOnly = false;
    bool InternalCalcField = false;

    // Makes the field object for this definition (owned by `owner`, bound to
    // `dataSet`); nullptr for a type that has no field class.
    TField* CreateField(TComponent* owner, TDataSet* dataSet) const;
};

class TFieldDefs {
public:
    explicit TFieldDefs(TDataSet* dataSet = nullptr) : dataSet_(dataSet) {}

    int Count() const { return static_cast<int>(items_.size()); }
    TFieldDef& operator[](int index) { return *items_.at(static_cast<size_t>(index)); }
    const TFieldDef& operator[](int index) const { return *items_.at(static_cast<size_t>(index)); }

    // Adds a definition; the field number is the new count unless given.
    // A duplicate name (case-blind) raises "Duplicate field name '%s'".
    TFieldDef& Add(const std::string& name, TFieldType type, int size = 0, bool required = false);
    TFieldDef& AddFieldDef();
    void Clear();
    int IndexOf(const std::string& name) const;  // case-blind, -1 when absent
    TFieldDef* Find(const std::string& name);    // raises "Field '%s' not found"

    // Brings the definitions up to date from the dataset (its InitFieldDefs)
    // unless they are.
    void Update();
    bool Updated() const { return updated_; }
    void SetUpdated(bool value) { updated_ = value; }

    // Changes inside the bracket tell the dataset once, at the end.
    void BeginUpdate() { ++updateCount_; }
    void EndUpdate();

private:
    void Changed();

    TDataSet* dataSet_;
    std::vector<std::unique_ptr<TFieldDef>> items_;
    bool updated_ = false;
    int updateCount_ = 0;
    bool changedInUpdate_ = false;
};

class TIndexDef {
public:
    std::string Name;
    std::string Fields;  // field names joined with ";"
    TIndexOptions Options;
    std::string CaseInsFields;
    std::string DescFields;
};

class TIndexDefs {
public:
    explicit TIndexDefs(TDataSet* dataSet = nullptr) : dataSet_(dataSet) {}

    int Count() const { return static_cast<int>(items_.size()); }
    TIndexDef& operator[](int index) { return *items_.at(static_cast<size_t>(index)); }
    const TIndexDef& operator[](int index) const { return *items_.at(static_cast<size_t>(index)); }

    TIndexDef& Add(const std::string& name, const std::string& fields, TIndexOptions options);
    TIndexDef& AddIndexDef();
    void Clear();
    int IndexOf(const std::string& name) const;  // case-blind, -1 when absent
    TIndexDef* Find(const std::string& name);    // raises "Index '%s' not found"

    // The index that serves `fields` ("a;b", case-blind names): one whose
    // fields are exactly these, else the first whose fields begin with them;
    // its case-insensitive option must equal `caseInsensitive`. Expression
    // indexes never match. nullptr when none.
    TIndexDef* GetIndexForFields(const std::string& fields, bool caseInsensitive);
    // As GetIndexForFields with case-sensitive order; none raises
    // "No index for fields '%s'".
    TIndexDef& FindIndexForFields(const std::string& fields);

    // Brings the definitions up to date from the dataset (UpdateIndexDefs).
    void Update();
    bool Updated() const { return updated_; }
    void SetUpdated(bool value) { updated_ = value; }

private:
    TDataSet* dataSet_;
    std::vector<std::unique_ptr<TIndexDef>> items_;
    bool updated_ = false;
};

// Splits "a;b; c" into names (blanks around each name dropped, empty names
// skipped).
std::vector<std::string> SplitFieldNames(const std::string& names);

}  // namespace kelpar
