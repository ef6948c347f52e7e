#include "components/dataset/cursor_reads.h"

#include <cstring>

#include "engine/core/cursor/data_cursor.h"
#include "engine/library/base/errorcodes.h"

namespace kelpar {

namespace {

class TReadScope {
public:
    explicit TReadScope(TDataCursor& cursor) : cursor_(cursor) { cursor_.BeginRead(); }
    ~TReadScope() {
        try {
            cursor_.ReadUnlock();
        } catch (...) {
        }
    }
    TReadScope(const TReadScope&) = delete;
    TReadScope& operator=(const TReadScope&) = delete;

private:
    TDataCursor& cursor_;
};

uint16_t Deliver(TDataCursor& cursor, uint8_t* buffer, uint16_t status) {
    if (buffer == nullptr) return status;
    if (status == 0) std::memcpy(buffer, cursor.CurrentRecord(), cursor.RecordSize());
    else std::memset(buffer, 0, cursor.RecordSize());
    return status;
}

}  // namespace

uint16_t ReadCurrentRecord(TDataCursor& cursor, uint8_t* buffer) {
    TReadScope scope(cursor);
    if (cursor.Bof() && cursor.Eof()) return Deliver(cursor, buffer, KELPAR_NOCURRREC);
    if (cursor.Bof()) return Deliver(cursor, buffer, KELPAR_BOF);
    if (cursor.Eof()) return Deliver(cursor, buffer, KELPAR_EOF);
    if (cursor.PhysicalRecordNo() == 0) return Deliver(cursor, buffer, KELPAR_NOCURRREC);
    return Deliver(cursor, buffer, 0);
}

uint16_t ReadNextRecord(TDataCursor& cursor, uint8_t* buffer) {
    TReadScope scope(cursor);
    if (cursor.Bof() || cursor.PhysicalRecordNo() == 0) {
        if (!cursor.GoToFirst()) return Deliver(cursor, buffer, KELPAR_EOF);
    } else if (cursor.Eof() || cursor.Skip(1) == 0) {
        return Deliver(cursor, buffer, KELPAR_EOF);
    }
    return Deliver(cursor, buffer, 0);
}

uint16_t ReadPriorRecord(TDataCursor& cursor, uint8_t* buffer) {
    TReadScope scope(cursor);
    if (cursor.Eof() || cursor.PhysicalRecordNo() == 0) {
        if (!cursor.GoToLast()) return Deliver(cursor, buffer, KELPAR_BOF);
    } else if (cursor.Bof() || cursor.Skip(-1) == 0) {
        return Deliver(cursor, buffer, KELPAR_BOF);
    }
    return Deliver(cursor, buffer, 0);
}

}  // namespace kelpar
