// Table texts at the Qt boundary. Engine texts are single bytes in the code
// page of the table's language (language 0: Windows-1252); Qt shows Unicode.
// The reader only reads, so the conversion goes one way.
#pragma once

#include <cstdint>
#include <string_view>

#include <QString>

namespace kelpar::reader {

// The Windows code page of a table language; 1252 for language 0 and for a
// language the engine does not know.
uint16_t TableCodePage(uint16_t language_id);

// The text of a field as Unicode: each byte through the code page's table,
// ending at the first zero byte as the platform's text controls do. Bytes
// the code page leaves undefined show as U+FFFD. Line ends become "\n".
QString TableTextToUnicode(uint16_t language_id, std::string_view bytes);

}  // namespace kelpar::reader
