// The block operations of one table's BLOB file, for a BLOB buffer that
// reads and writes a value outside any cursor's open BLOBs (copying values
// while a table is rebuilt, writing test values).
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/table/data_table.h"
#include "engine/files/blob/blob_buffer.h"

namespace kelpar {

class TTableBlobAccess : public TBlobBufferCursor {
public:
    TTableBlobAccess(TDataTable& table, TBlobCursorLink& link) : table_(table), link_(link) {}
    bool ReadBlobBlock(int32_t block_no, bool read_ahead, int32_t count, TBlock*& block) override {
        return table_.GetBlobBlock(&link_, block_no, read_ahead, count, block);
    }
    void NewBlobBlock(TBlock*& block) override { table_.AllocateBlobBlock(&link_, block); }
    void ReleaseBlobBlock(TBlock* block) override { table_.ReleaseBlobBlock(block); }
    bool FreeBlobChain(int32_t& first_block, int32_t blob_id) override {
        return table_.FreeBlobChain(&link_, first_block, blob_id);
    }
    bool FreeBlobChainFrom(TBlock* block, int32_t blob_id, int32_t count) override {
        return table_.FreeBlobChainFrom(&link_, block, blob_id, count);
    }
    int32_t GetBlobBlockDataSize() override { return table_.BlobFile().GetBlockDataSize(); }
    int32_t GetLastBlobBlock() override { return table_.GetLastBlobBlock(); }
    int32_t BlobBlocksNeeded(int64_t length) override { return table_.BlobFile().BlocksNeeded(length); }
    std::string BlobTableName() override { return table_.Name(); }
    std::string BlobDatabaseName() override { return table_.GetDatabaseName(); }

private:
    TDataTable& table_;
    TBlobCursorLink& link_;
};

}  // namespace kelpar
