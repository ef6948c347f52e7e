// The codes and notes of the records the torn-slot tests write: a record's
// note follows from its code alone, so a note found under another record's
// code shows at once.
#pragma once

#include <cstdio>
#include <string>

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

}  // namespace kelpar::testing
