// Engine texts are single bytes in the table's code page (Windows-1252 for
// the tables this system writes); they become UTF-16 only here, at the Qt
// boundary.
#pragma once

#include <QString>
#include <string>

namespace kelpar {

QString FromEngineText(const std::string& text);
// Characters that Windows-1252 cannot hold become "?".
std::string ToEngineText(const QString& text);

}  // namespace kelpar
