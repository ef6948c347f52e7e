#include "app/forms/table_text.h"

#include "engine/library/collation/collation.h"
#include "engine/library/collation/collation_locale.h"

namespace kelpar::reader {
namespace {

constexpr uint16_t kAnsiCodePage = 1252;

// The engine's tables give undefined bytes a private-use code point of their
// own so its comparisons stay one to one; a reader shows them as unknown.
constexpr char16_t kUndefinedFirst = 0xF000;
constexpr char16_t kUndefinedLast = 0xF0FF;

}  // namespace

uint16_t TableCodePage(uint16_t language_id) {
    if (language_id == kLanguageAnsiStandard) return kAnsiCodePage;
    const collation::WindowsLocale* locale = collation::FindWindowsLocale(language_id);
    return locale ? locale->CodePage : kAnsiCodePage;
}

QString TableTextToUnicode(uint16_t language_id, std::string_view bytes) {
    const size_t zero = bytes.find('\0');
    if (zero != std::string_view::npos) bytes = bytes.substr(0, zero);

    const collation::CodePageTables* tables =
        collation::FindCodePageTables(TableCodePage(language_id));
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<uint8_t>(bytes[i]);
        if (byte == '\r') {
            // "\r\n" and a lone "\r" both end a line.
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            text.append(QChar(u'\n'));
            continue;
        }
        // Without ICU's converter for the code page, Latin-1 is the nearest.
        char16_t unit = tables ? tables->ToUnicode[byte] : static_cast<char16_t>(byte);
        if (unit >= kUndefinedFirst && unit <= kUndefinedLast) unit = 0xFFFD;
        text.append(QChar(unit));
    }
    return text;
}

}  // namespace kelpar::reader
