// A catalogue of made-up tables for binding and planning tests: each table
// is a list of (name, type, size) fields and a list of indexes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/library/values/fieldtypes.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/sql_test_support.h"

namespace kelpar::sqltest {

// One field of a made-up table. Size and sub-type default to 0, so the standard tables can list a
// plain integer as just a name and a type.
struct FakeField {
    const char* name;
    uint8_t type;
    uint8_t size = 0;
    uint8_t subType = 0;
};

class FakeCatalogue : public TSourceCatalogue {
public:
    void AddTable(const std::string& name, const std::vector<FakeField>& fields) {
        // operator[] creates the entry or reuses it, and clear() makes a second AddTable of the
        // same name replace its fields rather than add to them.
        std::vector<TFieldDesc>& list = tables_[name];
        list.clear();
        for (const FakeField& f : fields) {
            TFieldDesc d;
            // Field numbers are 1-based, in declared order.
            d.FieldNo = static_cast<int16_t>(list.size() + 1);
            d.FieldName = f.name;
            d.FieldType = f.type;
            d.SubType = f.subType;
            d.Size = f.size;
            // A string field stores one byte more than its size: name in table a, size 20, gets
            // StoredSize 21. Other types keep their size.
            d.StoredSize = f.type == kFieldTypeString ? static_cast<uint8_t>(f.size + 1) : f.size;
            // Every source field is marked required with a non-empty default, so the binding tests
            // can check that neither reaches the result descriptors.
            d.Required = 1;
            d.DefaultValue = "x";
            list.push_back(d);
        }
        // AddTable also resets the indexes to one empty slot 0, the primary slot. Indexes added
        // before a re-add are lost.
        indexes_[name].assign(1, TIndexDesc{});
    }
    // An index over (field number, descending) pairs; slot 0 is the primary.
    void AddIndex(const std::string& table, std::vector<std::pair<int16_t, bool>> keys, bool descending = false,
                  bool noCase = false, bool primary = false) {
        TIndexDesc d;
        d.KeyFieldCount = static_cast<uint8_t>(keys.size());
        d.Descending = descending ? 1 : 0;
        d.CaseInsensitive = noCase ? 1 : 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            d.KeyFields[i] = keys[i].first;
            d.FieldDescending[i] = keys[i].second ? 1 : 0;
        }
        auto& list = indexes_[table];
        // With primary set, the key overwrites slot 0; otherwise it becomes the next secondary
        // slot.
        if (primary) list[0] = d;
        else list.push_back(d);
    }

    const std::vector<TFieldDesc>& Fields(const TSourceTable& table) override {
        auto it = tables_.find(table.TableName);
        // Lookup is by exact name. An unknown table throws a std::runtime_error, not an engine
        // error.
        if (it == tables_.end()) throw std::runtime_error("no table " + table.TableName);
        return it->second;
    }
    // Returns a copy. Unlike Fields, an unknown name does not throw: operator[] inserts and
    // returns an empty list.
    std::vector<TIndexDesc> Indexes(const TSourceTable& table) override { return indexes_[table.TableName]; }

private:
    std::map<std::string, std::vector<TFieldDesc>> tables_;
    std::map<std::string, std::vector<TIndexDesc>> indexes_;
};

// Tables a, b, c, d with a few fields each; t with a BLOB in field 1.
inline void AddStandardTables(FakeCatalogue& c) {
    c.AddTable("a", {{"x", kFieldTypeInteger}, {"lo", kFieldTypeInteger}, {"hi", kFieldTypeInteger},
                     {"name", kFieldTypeString, 20}, {"amount", kFieldTypeSmallInt}, {"flag", kFieldTypeBoolean}});
    c.AddTable("b", {{"x", kFieldTypeInteger}, {"y", kFieldTypeInteger}, {"k", kFieldTypeInteger},
                     {"note", kFieldTypeBlob, 0, kSubTypeMemo}});
    c.AddTable("c", {{"x", kFieldTypeInteger}, {"k", kFieldTypeInteger}, {"w", kFieldTypeFloat}});
    c.AddTable("d", {{"x", kFieldTypeInteger}, {"k", kFieldTypeInteger}});
    // Table t spells Amount with a capital, unlike amount in table a. Its BLOB comes first, so the
    // tests can tell a field read from no field read.
    c.AddTable("t", {{"doc", kFieldTypeBlob, 0, kSubTypeMemo}, {"id", kFieldTypeInteger, 0, kSubTypeAutoInc},
                     {"Amount", kFieldTypeInteger}, {"s", kFieldTypeString, 10}});
}

}  // namespace kelpar::sqltest
