/*
 * Keeps the lines in a vector and routes every change through Changed, which fires OnChange at
 * once or, inside an update, only marks it pending for EndUpdate.
 */
#include "components/framework/strings.h"

namespace kelpar {

void TStringList::Add(const std::string& line) {
    lines_.push_back(line);
    Changed();
}

void TStringList::Clear() {
    if (lines_.empty()) return;
    lines_.clear();
    Changed();
}

void TStringList::Assign(const std::vector<std::string>& lines) {
    lines_ = lines;
    Changed();
}

std::string TStringList::Text() const {
    std::string out;
    for (const std::string& line : lines_) out += line + "\r\n";
    return out;
}

void TStringList::SetText(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    // A text that ends in a line break adds no empty last line, so a\r\nb\r\n gives two lines and
    // Text returns the same string.
    if (!line.empty()) lines.push_back(line);
    Assign(lines);
}

void TStringList::EndUpdate() {
    // Nested updates fire only when the outermost one ends, and only if something changed inside
    // it.
    if (updateCount_ > 0 && --updateCount_ == 0 && pending_) {
        pending_ = false;
        if (OnChange) OnChange();
    }
}

void TStringList::Changed() {
    if (updateCount_ > 0) {
        pending_ = true;
        return;
    }
    if (OnChange) OnChange();
}

}  // namespace kelpar
