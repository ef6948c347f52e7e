// What a new table is made of: language and sort identifiers, user versions,
// encryption and password, description, BLOB block size, the field
// descriptors and the index descriptors. The first index descriptor defines
// the primary index (none when it has no key fields), each further one a
// secondary index. Validation belongs to the caller (the cursor), before
// the files are created.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/files/index/index_desc.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

struct TTableDefinition {
    int16_t LanguageId = 0;
    uint16_t SortId = 0;
    int16_t UserMajorVersion = 0;
    int16_t UserMinorVersion = 0;
    bool Encrypted = false;
    std::string Password;
    std::string Description;
    uint16_t BlobBlockSize = 0;  // 0: the default block size
    std::vector<TFieldDesc> Fields;
    std::vector<TIndexDesc> Indexes;
    // The primary descriptor may name no fields: the table has no primary index.
    bool AllowNoPrimaryIndex = false;
    // An existing table of the name is replaced by the new one.
    bool Overwrite = false;
};

}  // namespace kelpar
