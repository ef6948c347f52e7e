// Gives a variable a value for a scope and puts the old one back however the
// scope is left (a flag that a call in progress is to see, say).
#pragma once

#include <utility>

namespace kelpar {

template <class T>
class TScopedValue {
public:
    TScopedValue(T& variable, T value) : variable_(variable), old_(std::exchange(variable, std::move(value))) {}
    ~TScopedValue() { variable_ = std::move(old_); }
    TScopedValue(const TScopedValue&) = delete;
    TScopedValue& operator=(const TScopedValue&) = delete;

private:
    T& variable_;
    T old_;
};

}  // namespace kelpar
