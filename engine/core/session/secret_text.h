// Text that holds a secret (a table password, the remote login's password).
// Its bytes are wiped before the memory goes back, when the text is replaced,
// cleared or destroyed, so a freed password does not linger in the heap.
#pragma once

#include <cstddef>
#include <string>

namespace kelpar {

// Overwrites count bytes in a way the compiler may not drop.
void WipeBytes(void* data, size_t count);

class TSecretText {
public:
    TSecretText() = default;
    explicit TSecretText(const std::string& text) { Assign(text); }
    ~TSecretText() { Clear(); }
    TSecretText(const TSecretText& other) { Assign(other.text_); }
    TSecretText& operator=(const TSecretText& other) {
        if (this != &other) Assign(other.text_);
        return *this;
    }

    void Assign(const std::string& text);
    void Clear();
    const std::string& Text() const { return text_; }
    bool Empty() const { return text_.empty(); }
    // Exact bytes: two secrets that differ only in letter case differ.
    bool Equals(const std::string& text) const { return text_ == text; }

private:
    std::string text_;
};

}  // namespace kelpar
