// What the torn-slot tests share: the codes and notes of the records they
// write (a record's note follows from its code alone, so a note found under
// another record's code shows at once), and the fresh opener that checks a
// table after a kill.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "support/table_check.h"

namespace kelpar::testing {

// The record made in slot order i, and the j-th record appended after.
inline std::string OldCode(int i) {
    char code[16];
    std::snprintf(code, sizeof code, "K%04d", i);
    return code;
}
inline std::string NewCode(int j) {
    char code[16];
    std::snprintf(code, sizeof code, "S%03d", j);
    return code;
}
// One block's note, which starts with its record's code.
inline std::string OwnNote(const std::string& code) {
    std::string note(100, static_cast<char>('a' + (code[0] + code.back()) % 26));
    note.replace(0, code.size(), code);
    return note;
}

// A fresh cursor on the table, which repairs it as any opener does; the
// data-lost hook counts what was lost into lost (a record kept under a new
// identifier is no loss) and the three-file check's problems go to problems.
// Nil, and the refusal among the problems, when it does not open.
inline std::unique_ptr<TDataCursor> OpenChecked(TDataDirectory& directory, const std::string& table, int& lost,
                                                std::vector<std::string>& problems) {
    auto c = std::make_unique<TDataCursor>(directory);
    c->SetTableName(table);
    c->SetDataLostHook([&lost](TDataCursor&, uint8_t cause, const std::string&, bool&, bool&) {
        if (cause != TDataCursor::kDataLostNewIdentifier) ++lost;
    });
    try {
        c->OpenCursor();
    } catch (const EKELPAREngineError& e) {
        problems.push_back("the table does not open: " + std::to_string(e.ErrorCode));
        return nullptr;
    }
    for (const std::string& p : CheckTableFiles(*c->Table())) problems.push_back(p);
    return c;
}

}  // namespace kelpar::testing
