// Rows whose fields and note carry a version: the note of a row at a
// version is one of its own, so a reader tells an old note from a new one,
// and either from a torn one or another row's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "support/failing_disk.h"

namespace kelpar::testing {

// The note of the row at the version, size bytes long.
inline std::string VersionNote(const std::string& code, int v, size_t size) {
    std::string note;
    const std::string unit = code + ":" + std::to_string(v) + ";";
    while (note.size() < size) note += unit;
    note.resize(size);
    return note;
}

class NoteVersionFixture : public EditingFixture {
protected:
    // The transaction's final commit under the fault: what it said
    // ("committed", its error's text, or "failed, no text"); fired, whether
    // the fault was met.
    std::string CommitUnder(const Fault& fault, bool& fired) {
        std::string said = "committed";
        Apply(fault);
        try {
            directory_->Commit(true, true);
        } catch (const EKELPAREngineError& e) {
            said = e.ErrorText.empty() ? "failed, no text" : e.ErrorText;
        }
        fired = FaultReached(fault, said != "committed");
        Lift(fault);
        return said;
    }

    // Gives the row the version: its name and quantity, and its note.
    static void SetNoteVersion(TDataCursor& c, const std::string& code, int v, size_t size) {
        ASSERT_TRUE(GoTo(c, code)) << code;
        std::vector<uint8_t> row(c.RecordSize());
        ASSERT_EQ(c.GetCurRecord(row.data(), false), 0);
        ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
        Put(c, row, {code, "v" + std::to_string(v), v});
        ASSERT_EQ(c.OpenBlob(kNotesField, row.data(), 2, false, true), 0);
        ASSERT_EQ(c.TruncateBlob(kNotesField, row.data(), 0, false), 0);
        const std::string note = VersionNote(code, v, size);
        ASSERT_EQ(c.PutBlob(kNotesField, row.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                            static_cast<int32_t>(note.size()), false),
                  0);
        c.ModifyRecord(row.data(), true, false);
    }

    // Each row as the cursor reads it: {the fields' version, the note's}, the
    // note's -1 when it has none and -2 when it is not a whole one of the row at
    // the version its fields give.
    static std::map<std::string, std::pair<int, int>> NoteVersions(TDataCursor& c, size_t size) {
        std::map<std::string, std::pair<int, int>> out;
        std::vector<uint8_t> image(c.RecordSize());
        c.SelectIndex(0);
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            const StockRow row = Row(c, image.data());
            std::string note;
            int32_t read_size = 0;
            if (c.OpenBlob(kNotesField, image.data(), 1, false, true) == 0 &&
                c.GetBlobSize(kNotesField, image.data(), false, read_size) == 0 && read_size > 0) {
                note.assign(static_cast<size_t>(read_size), '\0');
                int32_t read = 0;
                c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()), read_size, read, false);
                note.resize(static_cast<size_t>(std::max(read, 0)));
            }
            c.FreeBlob(kNotesField, image.data(), false, false);
            out[row.code] = {row.qty,
                             note.empty() ? -1 : note == VersionNote(row.code, row.qty, size) ? row.qty : -2};
        }
        return out;
    }
};

}  // namespace kelpar::testing
