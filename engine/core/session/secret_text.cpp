#include "engine/core/session/secret_text.h"

namespace kelpar {

void WipeBytes(void* data, size_t count) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < count; ++i) p[i] = 0;
}

void TSecretText::Assign(const std::string& text) {
    Clear();
    // Room for the whole text up front, so no growth leaves a copy behind.
    text_.reserve(text.size());
    text_.assign(text);
}

void TSecretText::Clear() {
    // The whole buffer, also bytes a shorter later value left behind; growing
    // within the capacity never moves the buffer.
    text_.resize(text_.capacity());
    WipeBytes(text_.data(), text_.size());
    text_.clear();
}

}  // namespace kelpar
