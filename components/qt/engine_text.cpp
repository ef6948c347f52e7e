/*
 * Converts between single-byte engine text and QString one character at a time, both directions
 * sharing one 32-entry table for the bytes 0x80 to 0x9F.
 */
#include "components/qt/engine_text.h"

namespace kelpar {

namespace {

// Windows-1252 differs from Latin-1 only in 0x80-0x9F; five of those bytes
// are unassigned and shown as the replacement character.
constexpr char16_t kHigh[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

}  // namespace

QString FromEngineText(const std::string& text) {
    QString out;
    out.reserve(static_cast<qsizetype>(text.size()));
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        // Other bytes equal their code points, so 0x41 becomes U+0041; a byte from 0x80 to 0x9F is
        // looked up at b - 0x80, so 0x85 reads kHigh[5].
        out.append(QChar(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : static_cast<char16_t>(b)));
    }
    return out;
}

std::string ToEngineText(const QString& text) {
    std::string out;
    out.reserve(static_cast<size_t>(text.size()));
    for (QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
            out += static_cast<char>(u);
            continue;
        }
        char mapped = '?';
        for (int i = 0; i < 32; ++i) {
            // Entries of U+FFFD are skipped, so that character becomes ? rather than one of the
            // table's bytes.
            if (kHigh[i] == u && u != 0xFFFD) mapped = static_cast<char>(0x80 + i);
        }
        out += mapped;
    }
    return out;
}

}  // namespace kelpar
