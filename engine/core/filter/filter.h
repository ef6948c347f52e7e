// TFilter: one condition a cursor applies on top of its range, either an
// expression tree of the filter language or a callback of the caller. A
// filter of a local cursor keeps a record bitmap with one bit per physical
// record, set when the record passes.
//
// The bitmap is built as cheaply as the cursor's indexes allow: every node
// of the tree carries the optimiser's level (TDataCursor::GetOptimizeLevel);
// a served node is turned into key ranges whose records are marked by
// walking an index, and only the rest is evaluated record by record. A node
// keeps only its level, never an index number: the index is looked up again
// for every build, so an index deleted since the level was computed is
// never used (the node is scanned instead).
//
// Every building operation takes a restart flag: it is set when a page or
// record read finds the table changed under the cursor; the operation then
// stops and the cursor starts the whole view over.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/core/cursor/data_cursor.h"
#include "engine/library/bitmaps/records_bitmap.h"
#include "engine/library/expressions/exptoken.h"

namespace kelpar {

class TFilter {
public:
    // A callback filter when callback is set (the tree is ignored), else an
    // expression filter over tree (freed with the filter when owns_tree).
    // A local cursor's filter takes a bitmap from the pool and its tree's
    // level from the optimiser.
    TFilter(TDataCursor& cursor, TExpToken* tree, bool owns_tree, bool evaluate_last, bool count_check,
            void* user_data, TDataCursor::TFilterCallback callback);
    ~TFilter();
    TFilter(const TFilter&) = delete;
    TFilter& operator=(const TFilter&) = delete;

    void Activate() { Active = true; }
    void Deactivate() { Active = false; }
    // On entry Bitmap holds the candidate records; on return those that pass.
    void Build(bool& restart);
    // One record was appended or changed: its bit follows the image.
    void UpdateRecord(int32_t record_no, const uint8_t* record);
    // One record was deleted.
    void ClearRecord(int32_t record_no);
    // Takes the tree (owned from now on) in place of the old one.
    void SetExpression(TExpToken* tree);

    // The records of the node into bitmap, by index where the node's level
    // says so, else by evaluation; parent_op is the operator above.
    void BuildBitmap(TRecordsBitmap& bitmap, TExpToken* node, bool& restart, TExpOperator parent_op);

    TDataCursor& Cursor;
    bool OwnsTree = false;
    TExpToken* Tree = nullptr;
    void* UserData = nullptr;
    TDataCursor::TFilterCallback Callback = nullptr;
    std::unique_ptr<TRecordsBitmap> Bitmap;
    bool Active = false;
    bool IsCallback = false;
    uint8_t OptimizeLevel = kOptimizeNone;
    bool EvaluateLast = false;
    bool CountCheck = false;
    int32_t RemoteHandle = 0;

private:
    // The served forms; each makes the column's index current for its walk
    // and restores the cursor's index afterwards. False when no index serves
    // the column any more (the caller scans).
    bool ApplyComparisonRange(TRecordsBitmap& bitmap, TExpOperator op, bool& restart, int32_t prefix_length,
                              const TExpToken* constant, const TExpToken* column, bool case_insensitive, bool upper);
    bool ApplyBetweenRange(TRecordsBitmap& bitmap, TExpOperator op, bool& restart, const TExpToken* high,
                           const TExpToken* low, const TExpToken* column, bool case_insensitive);
    // A lower and an upper bound of one column under AND (b >= x AND b < y):
    // one walk over the keys between them instead of one walk per bound
    // (each of which may cover most of the table) and an AND.
    bool ApplyBoundedRange(TRecordsBitmap& bitmap, const TExpToken* node, bool& restart);
    // Marks the keys outside [low, high] and inverts: the same set while
    // walking the smaller part of the index.
    void ApplyComplementRange(TRecordsBitmap& bitmap, TExpOperator op, bool& restart, const uint8_t* high,
                              const uint8_t* low, bool descending, int32_t prefix_length, uint16_t key_length,
                              uint8_t field_type);
    // Counts and marks the range, through its complement when that is the
    // smaller part and the count check allows weighing it.
    void MarkRange(TRecordsBitmap& bitmap, TExpOperator op, bool& restart, const uint8_t* first, const uint8_t* last,
                   bool descending, int32_t prefix_length, uint16_t key_length, uint8_t field_type);
    void ScanRecords(TRecordsBitmap& bitmap, const TExpToken* node, bool& restart, TExpOperator parent_op);
};

// Temporary bitmaps of a build, back to the pool when the step ends.
struct TPooledBitmap {
    TPooledBitmap();
    ~TPooledBitmap();
    TPooledBitmap(const TPooledBitmap&) = delete;
    TPooledBitmap& operator=(const TPooledBitmap&) = delete;
    TRecordsBitmap* operator->() const { return bitmap.get(); }
    TRecordsBitmap& operator*() const { return *bitmap; }
    std::unique_ptr<TRecordsBitmap> bitmap;
};

}  // namespace kelpar
