// The runtime's conversion error: raised when a text does not convert to a
// number, date, time or boolean, or a value does not fit its target form.
// The engine's text tests catch it and answer false.
#pragma once

#include <stdexcept>
#include <string>

namespace kelpar {

class EConvertError : public std::runtime_error {
public:
    explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kelpar
