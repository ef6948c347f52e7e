// TKELPARBlobStream: a stream over one BLOB field of the dataset's record
// buffer for its state at creation. The engine opens the value as a BLOB
// buffer bound to that record buffer; the stream reads, writes, truncates
// and measures it at its own position.
//
// Lifetime of the engine's open value: a read stream frees it again when it
// goes. A stream that wrote leaves it open (the field is marked modified, so
// later streams of the same edit reuse it) until the edit is posted or
// cancelled, which frees it. Values are opened to be freed with the edit,
// so a long run of edits never fills the cursor's table of open values.
#pragma once

#include <cstdint>

#include "components/framework/db_types.h"
#include "components/framework/streams.h"

namespace kelpar {

class TField;
class TKELPARDataSet;

class TKELPARBlobStream : public TBlobStream {
public:
    // Write modes need the edit or insert state and a writable field; the
    // write mode empties the value first. Without a record buffer (an empty
    // dataset) the stream stays unopened: it reads and writes nothing.
    TKELPARBlobStream(TField* field, TBlobStreamMode mode);
    ~TKELPARBlobStream() override;
    TKELPARBlobStream(const TKELPARBlobStream&) = delete;
    TKELPARBlobStream& operator=(const TKELPARBlobStream&) = delete;

    // Bytes read; fewer (or none) at the end of the value.
    int64_t Read(void* dest, int64_t count) override;
    // Returns count; an engine failure raises.
    int64_t Write(const void* source, int64_t count) override;
    // The new position, never below 0 (past the end is allowed).
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return GetBlobSize(); }
    // Cuts the value at the position; an engine failure raises.
    void Truncate() override;
    int64_t GetBlobSize();
    bool Opened() const { return opened_; }

private:
    TField* field_;
    TKELPARDataSet* dataSet_;
    uint8_t* buffer_ = nullptr;
    int fieldNo_ = 0;
    bool opened_ = false;
    bool written_ = false;
    bool reusedOpenValue_ = false;
    int64_t position_ = 0;
};

}  // namespace kelpar
