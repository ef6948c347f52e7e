// The bytes a table's writes overwrote since its files last agreed with one
// another (after a flush that ran through, or at the opening), kept so that
// a write that fails part way through can be taken back: every file is put
// back, byte for byte and in length, as it was at that point, and so agrees
// with the other files again for this process and every other one.
//
// A file handler that holds a TWriteUndo (TFileHandler::Undo) hands it each
// write before it is made. Only bytes the file held at that point are read
// and kept, each range once: appends cost nothing but the length to cut
// back to, and a page written again and again is kept once. A table that
// overwrites more than kMaxKeptBytes of its files between two flushes (an
// exclusive bulk change far beyond its caches) stops keeping: its files
// can then not be put back, and a failure leaves them to the repair of the
// next first opening.
//
// Files that cannot be put back whole (the cap was passed, or the disk
// fails the writes that put the old bytes back) are cut nowhere: whatever
// the failed writes left stays, so that nothing a later repair needs (the
// data file's tail, the pages and blocks its records may point to) is cut
// away; the caller then leaves the files to that repair.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace kelpar {

class TAbstractFile;
class TFileHandler;

class TWriteUndo {
public:
    static constexpr int64_t kMaxKeptBytes = int64_t{256} << 20;
    // The cap in force (kMaxKeptBytes unless a test lowered it, so that it
    // can pass the cap without writing hundreds of megabytes).
    static int64_t MaxKeptBytes();
    static void SetMaxKeptBytes(int64_t bytes);
    // Ranges this close are read together, the bytes between kept as well.
    static constexpr int64_t kMergeGap = 4096;

    // Before a write of count bytes at the handler's position (a count of 0
    // cuts the file there). Raises the handler's write error when the bytes
    // to keep cannot be read: nothing is written then.
    void Capture(TFileHandler& file, int64_t count);
    // Before a run of writes at the given byte ranges (in ascending order):
    // the old bytes are kept now, ranges close together with one read, so
    // that the writes themselves read nothing.
    void KeepAhead(TFileHandler& file, const std::vector<std::pair<int64_t, int64_t>>& ranges);
    // The file's size as its caller just learnt it, before anything of this
    // flush was written to it: saves asking the file again.
    void NoteSize(TFileHandler& file, int64_t size);
    // The bytes the file holds at [offset, offset + count), as their owner
    // knows them without reading (a header as last read or written under
    // the table's lock): kept unless part of the range is kept already.
    void Offer(TFileHandler& file, int64_t offset, const uint8_t* bytes, int64_t count);
    // A write of count bytes at offset went to the file: noted when it went
    // over bytes the file held when the undo started keeping for it.
    void NoteWritten(const TFileHandler& file, int64_t offset, int64_t count);
    // A write of count bytes at offset failed: any of its bytes may have
    // gone to the file first (a disk that fills up or fails mid-transfer
    // moves part of a write and reports only the failure).
    void NoteFailedWrite(const TFileHandler& file, int64_t offset, int64_t count);
    // Whether a write since the files last agreed went over bytes the file
    // held then (true when that is not known: the undo stopped keeping). A
    // failed write did where the file no longer holds the bytes it kept of
    // that range (read now, before Restore; a read that fails counts).
    // What such a write replaced is gone where it cannot be put back.
    bool Overwrote(TFileHandler& file);
    // Copies the bytes the file held at [offset, offset + count) when the
    // undo started keeping for it; false when they are not all kept.
    bool KeptBytes(const TFileHandler& file, int64_t offset, int64_t count, uint8_t* out) const;
    // The handler asked for its writes to be flushed to the device: the
    // bytes put back are flushed as well.
    void NoteFlush() { flushed_ = true; }
    // The files agree: what was kept goes.
    void Forget();
    // Counts the Forgets (Restore's too): what an owner learnt of the
    // writes since the files last agreed belongs to the count it learnt it
    // under.
    uint64_t Generation() const { return generation_; }
    bool Empty() const { return files_.empty(); }
    // The size a file had when the undo started keeping for it; -1 when
    // the undo knows nothing of it.
    int64_t OldSize(const TFileHandler& file) const;
    // While on, the bytes written go back first: writes that follow a
    // flush's point of no return (its data header) and free what the
    // records before it used. Off again at Forget.
    void MarkLaterWrites(bool on) { later_ = on; }
    // Puts every file back as it was, writing the kept bytes and then
    // cutting each file to its old length, then forgets. False when a file
    // could not be put back whole (the cap was passed, the disk still
    // fails, or a file was closed): then no file is cut. The bytes written
    // under MarkLaterWrites go back first, then those of first (when
    // given: the file whose records point into the others), then the rest:
    // a putting back that fails part way leaves each record pointing at
    // what the other files hold for it, as a writer cut off between two of
    // its writes leaves them.
    bool Restore(const TFileHandler* first = nullptr) noexcept;

private:
    struct TFileUndo {
        TFileHandler* File = nullptr;
        int64_t OldSize = 0;
        bool Overwritten = false;
        // Ranges of failed writes over bytes below OldSize: {from, to}.
        std::vector<std::pair<int64_t, int64_t>> MayHaveMoved;
        // Kept bytes by offset; the ranges do not overlap.
        std::map<int64_t, std::vector<uint8_t>> Bytes;
        // Ranges below OldSize written (or failed) under MarkLaterWrites.
        std::vector<std::pair<int64_t, int64_t>> Later;
    };
    TFileUndo& Entry(TFileHandler& file);
    static bool PutBack(TFileHandler& file, TAbstractFile& object, int64_t offset,
                        const std::vector<uint8_t>& bytes) noexcept;
    // Keeps what is not kept yet of [from, to) below the old size; false
    // when the file could not be read.
    bool Keep(TFileHandler& file, TFileUndo& f, int64_t from, int64_t to);
    std::vector<TFileUndo> files_;
    bool flushed_ = false;
    uint64_t generation_ = 0;
    int64_t kept_bytes_ = 0;
    bool overflowed_ = false;
    bool later_ = false;
};

// Takes a handler's writes out of its TWriteUndo for a scope: writes that
// need no taking back (a file emptied or rewritten whole by its owner).
class TWriteUndoPause {
public:
    explicit TWriteUndoPause(TFileHandler& file);
    ~TWriteUndoPause();
    TWriteUndoPause(const TWriteUndoPause&) = delete;
    TWriteUndoPause& operator=(const TWriteUndoPause&) = delete;

private:
    TFileHandler& file_;
    TWriteUndo* undo_;
};

}  // namespace kelpar
