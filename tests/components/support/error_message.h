// The message of the database error that body raises ("" when it raises
// none; another exception comes back marked "other: ").
#pragma once

#include <exception>
#include <string>

#include "platform/database_error.h"

namespace kelpar::testing {

template <class Body>
std::string MessageOf(Body&& body) {
    try {
        body();
    } catch (const EDatabaseError& error) {
        return error.Message;
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return {};
}

}  // namespace kelpar::testing
