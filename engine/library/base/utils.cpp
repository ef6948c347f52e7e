/*
 * Implements the shared helpers over CriticalSection's own Enter/Leave, the C heap and
 * std::string. ReplaceAll sizes its output through ReplacedLength, which counts matches with
 * CountOccurrences. CollapseDoubledQuotes runs one pass per quote kind. SameNameText compares
 * bytes after folding each with FoldNameChar.
 */
#include "engine/library/base/utils.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kelpar {

CriticalSection* AllocCriticalSection() { return new CriticalSection; }
void InitCriticalSection(CriticalSection*) {}
void LockCriticalSection(CriticalSection* cs) { cs->Enter(); }
void UnlockCriticalSection(CriticalSection* cs) { cs->Leave(); }
void DoneCriticalSection(CriticalSection*) {}
// Nulls the caller's pointer, so a second call deletes null and does nothing.
void FreeCriticalSection(CriticalSection*& cs) {
    delete cs;
    cs = nullptr;
}

void ResizeBuffer(int64_t new_size, int64_t step, uint8_t*& buffer, int64_t& capacity) {
    // A buffer with capacity 0 is left as it is, whatever the pointer holds.
    if (new_size < 1) {
        if (capacity >= 1) {
            std::free(buffer);
            buffer = nullptr;
            capacity = 0;
        }
        return;
    }
    // A step below 1 means no rounding.
    if (step < 1) step = 1;
    // For example, new_size 300 with step 256 gives 512.
    const int64_t rounded = (new_size + step - 1) / step * step;
    if (capacity >= rounded) return;
    // With capacity 0 the old pointer is not passed, so realloc starts a fresh block.
    void* grown = std::realloc(capacity == 0 ? nullptr : buffer, static_cast<size_t>(rounded));
    // On failure realloc keeps the old block, so buffer and capacity stay unchanged.
    if (!grown) throw std::bad_alloc();
    buffer = static_cast<uint8_t*>(grown);
    // Only the new tail is zeroed: growing from 256 to 512 clears bytes 256..511.
    std::memset(buffer + capacity, 0, static_cast<size_t>(rounded - capacity));
    capacity = rounded;
}

void FreeMemAndNil(uint8_t*& block) {
    if (block) std::free(block);
    block = nullptr;
}

std::string PadLeft(const std::string& text, size_t width, char c) {
    if (text.size() >= width) return text;
    return std::string(width - text.size(), c) + text;
}

std::string LeftStr(const std::string& text, size_t n) { return text.substr(0, n); }

std::string RightStr(const std::string& text, size_t n) {
    return n >= text.size() ? text : text.substr(text.size() - n);
}

size_t LastPos(const std::string& sub, const std::string& text) {
    if (sub.empty()) return 0;
    const size_t p = text.rfind(sub);
    // rfind is 0-based, so "ab" in "xabab" is found at 3 and reported as 4.
    return p == std::string::npos ? 0 : p + 1;
}

void TrimLeftChar(std::string& text, char c) {
    const size_t p = text.find_first_not_of(c);
    // A text made only of c is emptied.
    text.erase(0, p == std::string::npos ? text.size() : p);
}

void TrimRightChar(std::string& text, char c) {
    const size_t p = text.find_last_not_of(c);
    // No other character left means erase(0), which empties the text.
    text.erase(p == std::string::npos ? 0 : p + 1);
}

void TrimBothChar(std::string& text, char c) {
    TrimLeftChar(text, c);
    TrimRightChar(text, c);
}

size_t PosOfText(const std::string& sub, const std::string& text) {
    if (sub.empty()) return 0;
    const size_t p = text.find(sub);
    return p == std::string::npos ? 0 : p + 1;
}

size_t CountOccurrences(const std::string& sub, const std::string& text) {
    if (sub.empty()) return 0;
    size_t n = 0;
    // Matches do not overlap, since the search resumes past each one: "aa" in "aaaa" counts 2.
    for (size_t p = text.find(sub); p != std::string::npos; p = text.find(sub, p + sub.size()))
        ++n;
    return n;
}

size_t ReplacedLength(const std::string& search, const std::string& replacement,
                      const std::string& text) {
    if (search.empty() || search == replacement) return text.size();
    const size_t n = CountOccurrences(search, text);
    // For "ab" to "x" in "abcab": 5 + 2*1 - 2*2 = 3. Subtracting last can wrap in between, but the
    // unsigned result is still exact.
    return text.size() + n * replacement.size() - n * search.size();
}

std::string ReplaceAll(const std::string& search, const std::string& replacement,
                       const std::string& text) {
    if (search.empty() || search == replacement) return text;
    std::string out;
    out.reserve(ReplacedLength(search, replacement, text));
    size_t from = 0;
    // Scanning resumes after the matched text, so a replacement that contains search is not
    // replaced again.
    for (size_t p = text.find(search); p != std::string::npos; p = text.find(search, from)) {
        out.append(text, from, p - from);
        out += replacement;
        from = p + search.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string RemoveLineBreaks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

namespace {
std::string CollapseRuns(const std::string& text, char q) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == q && i > 0 && text[i - 1] == q)) out += text[i];
    return out;
}
}  // namespace

std::string CollapseDoubledQuotes(const std::string& text) {
    // Double quotes are collapsed first, then single quotes.
    return CollapseRuns(CollapseRuns(text, '"'), '\'');
}

bool SameTextAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only a..z are folded; bytes above 127 must match exactly.
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

uint8_t FoldNameChar(uint8_t c) {
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 0x20);
    // Bytes 0xE0..0xFE move down by 0x20, except 0xF7, which is returned as it is.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<uint8_t>(c - 0x20);
    switch (c) {
        case 0x9A: return 0x8A;  // s caron
        case 0x9C: return 0x8C;  // oe
        case 0x9E: return 0x8E;  // z caron
        case 0xFF: return 0x9F;  // y diaeresis
        default: return c;
    }
}

bool SameNameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldNameChar(static_cast<uint8_t>(a[i])) != FoldNameChar(static_cast<uint8_t>(b[i])))
            return false;
    return true;
}

}  // namespace kelpar
