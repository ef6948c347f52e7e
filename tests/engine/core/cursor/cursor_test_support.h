// Field lists and record images for the cursor component tests: fields laid
// out as the data file lays them out (auto-increment at the record
// identifier, every other stored field behind the record header).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/files/data/record_image.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fielddesc.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar::testing {

struct FieldSpec {
    std::string name;
    uint8_t type;
    uint8_t size = 0;
    uint8_t sub_type = kSubTypeNone;
    uint8_t char_case = kCharCaseAsEntered;
    uint8_t computed = 0;
};

// Descriptors numbered from 1 with data-file offsets; the record size comes
// back in record_size. Computed fields get bytes behind the stored ones, as
// a query's result record holds them.
inline std::vector<TFieldDesc> MakeFields(const std::vector<FieldSpec>& specs, uint16_t& record_size) {
    std::vector<TFieldDesc> fields;
    uint16_t offset = record_image::kFields;
    for (size_t i = 0; i < specs.size(); ++i) {
        TFieldDesc d;
        d.FieldNo = static_cast<int16_t>(i + 1);
        d.FieldName = specs[i].name;
        d.FieldType = specs[i].type;
        d.SubType = specs[i].sub_type;
        d.Size = specs[i].size;
        d.CharCase = specs[i].char_case;
        d.Computed = specs[i].computed;
        FieldDescSetStoredSize(d);
        if (d.FieldType == kFieldTypeInteger && d.SubType == kSubTypeAutoInc) {
            d.Offset = record_image::kAutoIncOffset;
        } else if (d.Computed == 0) {
            d.Offset = offset;
            offset = static_cast<uint16_t>(offset + d.StoredSize + 1);
        }
        fields.push_back(d);
    }
    for (TFieldDesc& d : fields) {
        if (d.Computed != 0) {
            d.Offset = offset;
            offset = static_cast<uint16_t>(offset + d.StoredSize + 1);
        }
    }
    record_size = offset;
    return fields;
}

// A record image with a record identifier.
inline std::vector<uint8_t> MakeRecord(uint16_t record_size, int32_t record_id) {
    std::vector<uint8_t> record(record_size, 0);
    StoreLE<int32_t>(record.data() + record_image::kRecordId, record_id);
    return record;
}

// Writes a value straight into the record (marker 1), as a stored record holds it.
inline void SetString(std::vector<uint8_t>& record, const TFieldDesc& d, const std::string& text) {
    record[d.Offset] = 1;
    std::memset(record.data() + d.Offset + 1, 0, d.StoredSize);
    std::memcpy(record.data() + d.Offset + 1, text.data(), std::min<size_t>(text.size(), d.StoredSize - 1u));
}

inline void SetInteger(std::vector<uint8_t>& record, const TFieldDesc& d, int32_t value) {
    record[d.Offset] = 1;
    StoreLE<int32_t>(record.data() + d.Offset + 1, value);
}

inline void SetNull(std::vector<uint8_t>& record, const TFieldDesc& d) {
    record[d.Offset] = 0;
    std::memset(record.data() + d.Offset + 1, 0, d.StoredSize);
}

template <typename Action>
EKELPAREngineError ErrorOf(Action&& action) {
    try {
        action();
    } catch (const EKELPAREngineError& e) {
        return e;
    }
    return EKELPAREngineError(0);
}

}  // namespace kelpar::testing
