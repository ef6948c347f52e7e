// The runtime's floating-point exceptions: raised when a computation
// overflows its result (a float beyond the double range, a currency amount
// beyond 64 bits) or has no meaningful result (a NaN operand).
#pragma once

#include <stdexcept>
#include <string>

namespace kelpar {

class EMathError : public std::runtime_error {
public:
    explicit EMathError(const std::string& message) : std::runtime_error(message) {}
};

class EOverflow : public EMathError {
public:
    explicit EOverflow(const std::string& message = "Floating point overflow")
        : EMathError(message) {}
};

class EInvalidOp : public EMathError {
public:
    explicit EInvalidOp(const std::string& message = "Invalid floating point operation")
        : EMathError(message) {}
};

}  // namespace kelpar
