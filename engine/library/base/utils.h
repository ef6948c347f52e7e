// Small shared routines: critical-section records, growing heap buffers and
// text helpers. None of them raises an engine error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/critical_section.h"

namespace kelpar {

// Critical-section records. Alloc/Free own the heap record; Init/Done are
// kept for the lifecycle the engine's objects follow (both are no-ops on a
// mutex that is ready once constructed).
CriticalSection* AllocCriticalSection();
void InitCriticalSection(CriticalSection* cs);
void LockCriticalSection(CriticalSection* cs);
void UnlockCriticalSection(CriticalSection* cs);
void DoneCriticalSection(CriticalSection* cs);
void FreeCriticalSection(CriticalSection*& cs);

// Grows buffer to hold new_size bytes rounded up to a multiple of step; new
// bytes are zero. A size below 1 frees it. The buffer never shrinks.
void ResizeBuffer(int64_t new_size, int64_t step, uint8_t*& buffer, int64_t& capacity);
void FreeMemAndNil(uint8_t*& block);

// Text routines. Positions are 1-based; 0 means "not found".
std::string PadLeft(const std::string& text, size_t width, char c);
std::string LeftStr(const std::string& text, size_t n);
std::string RightStr(const std::string& text, size_t n);
size_t LastPos(const std::string& sub, const std::string& text);
void TrimLeftChar(std::string& text, char c);
void TrimRightChar(std::string& text, char c);
void TrimBothChar(std::string& text, char c);
size_t PosOfText(const std::string& sub, const std::string& text);
size_t CountOccurrences(const std::string& sub, const std::string& text);
size_t ReplacedLength(const std::string& search, const std::string& replacement,
                      const std::string& text);
std::string ReplaceAll(const std::string& search, const std::string& replacement,
                       const std::string& text);
std::string RemoveLineBreaks(const std::string& text);
std::string CollapseDoubledQuotes(const std::string& text);
// Equal texts when ASCII letters are taken without case.
bool SameTextAscii(const std::string& a, const std::string& b);
// Equal names without regard to case, the Windows-1252 letters folded as the
// engine's case-blind name comparison does (field, index and column names).
uint8_t FoldNameChar(uint8_t c);
bool SameNameText(const std::string& a, const std::string& b);

}  // namespace kelpar
