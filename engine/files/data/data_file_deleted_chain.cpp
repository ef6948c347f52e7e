// The deleted chain as the file holds it, walked link by link: a chain that
// loops, leaves the file or reaches a live record would make appends fail
// (or hand out a live slot) until the chain is linked anew.
#include <vector>

#include "engine/files/data/data_file.h"
#include "engine/files/data/record_image.h"
#include "engine/library/base/scrambler.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

bool TDataFile::DeletedChainSound() {
    // A table without a primary index never reuses a slot.
    if (owner_->NoPrimaryIndex()) return true;
    const int32_t records = header_.NextRecordNo - 1;
    const int64_t size = header_.RecordSize;
    std::vector<bool> seen(static_cast<size_t>(records > 0 ? records : 0) + 1, false);
    std::vector<uint8_t> image(static_cast<size_t>(size));
    for (int32_t n = header_.DeletedHead; n != 0;) {
        if (n < 1 || n > records || seen[static_cast<size_t>(n)]) return false;
        seen[static_cast<size_t>(n)] = true;
        if (ReadAt(DataStart() + int64_t{n - 1} * size, image.data(), size, true) != size) return false;
        if (GetEncrypted()) UnscrambleBuffer(image.data(), static_cast<int32_t>(size), GetTableKeyPair());
        if (image[record_image::kDeletedFlag] == 0) return false;
        n = LoadLE<int32_t>(image.data() + record_image::kLink);
    }
    return true;
}

}  // namespace kelpar
