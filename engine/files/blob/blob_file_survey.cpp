// What the repair of a cut write relies on in the BLOB file, read before it
// writes a byte, and the file made to match its header afterwards.
//
// Blocks are written before the header that counts them, so a killed writer
// leaves every counted block in the file, whole (a block header that crosses
// a file page boundary may hold some fields of its old state and some of its
// new one), perhaps blocks past the count, and links to blocks not written
// yet. A file that holds fewer blocks than counted, or block headers out of
// any range a write leaves, is damage of another kind: most often a block size in the data header that is not the one the
// file was written with, under which a repair would drop every value.
#include <algorithm>
#include <vector>

#include "engine/files/blob/blob_file.h"
#include "engine/files/cache/file_growth.h"

namespace kelpar {

namespace {

constexpr int64_t kFilePageSize = 4096;
constexpr int32_t kBlocksPerRead = 256;

}  // namespace

void TBlobFile::SurveyBlocksForRepair() {
    const int64_t held = std::max<int64_t>(GetSize() - static_cast<int64_t>(kBlobHeaderSize), 0) / block_size_;
    const int32_t counted = GetBlockCount();
    if (held < counted) RaiseBlobError(KELPAR_HEADERCORRUPT);
    // A block may link to one appended by the same write that the file does
    // not hold yet, as far as a write may run ahead of the file's end.
    const int64_t limit = std::min<int64_t>(held + kMaxUnwrittenTail / block_size_, kMaxBlobBlocks);
    const int32_t data_size = GetBlockDataSize();
    std::vector<uint8_t> buffer(static_cast<size_t>(kBlocksPerRead) * block_size_);
    TBlock block(*this);
    for (int32_t first = 1; first <= counted; first += kBlocksPerRead) {
        const int32_t count = std::min(kBlocksPerRead, counted - first + 1);
        const int32_t bytes = count * static_cast<int32_t>(block_size_);
        {
            TFileObjectLock lock(*this);
            Seek(kSeekFromStart, BlockOffset(first, block_size_));
            if (Read(buffer.data(), bytes, true) != bytes) RaiseBlobError(KELPAR_HEADERCORRUPT);
        }
        for (int32_t i = 0; i < count; ++i) {
            const int64_t at = BlockOffset(first + i, block_size_);
            if (at / kFilePageSize != (at + static_cast<int64_t>(kBlockHeaderSize) - 1) / kFilePageSize) continue;
            block.ReadFromBuffer(buffer.data() + static_cast<size_t>(i) * block_size_);
            const bool sound = block.Prior() >= 0 && block.Prior() <= limit && block.Next() >= 0 &&
                               block.Next() <= limit && block.Used() <= data_size && block.BlobId() >= 0 &&
                               block.TotalLength() >= 0;
            if (!sound) RaiseBlobError(KELPAR_HEADERCORRUPT);
        }
    }
}

void TBlobFile::CutUncountedBlocks() {
    const int64_t end = BlockOffset(header_.NextBlockNo(), block_size_);
    TFileObjectLock lock(*this);
    if (GetSize() <= end) return;
    if (Seek(kSeekFromStart, end) != end) RaiseBlobError(KELPAR_WRITEERR);
    Write(nullptr, 0);
}

}  // namespace kelpar
