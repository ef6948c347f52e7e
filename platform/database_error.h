// The data-access framework's database error: the base of every error that
// the engine and its components raise, carrying a plain message.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kelpar {

class EDatabaseError : public std::exception {
public:
    explicit EDatabaseError(std::string message = {}) : Message(std::move(message)) {}
    const char* what() const noexcept override { return Message.c_str(); }

    std::string Message;
};

}  // namespace kelpar
