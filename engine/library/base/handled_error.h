// What the engine error being handled says, read from inside a catch block
// (or a function it calls) where a failure is turned into another error.
#pragma once

#include <cstdint>

#include "engine/library/base/errors.h"

namespace kelpar {

// The code of the engine error being handled; `otherwise` for any other
// exception. Only to be called while an exception is being handled.
inline uint16_t HandledErrorCode(uint16_t otherwise) {
    try {
        throw;
    } catch (const EKELPAREngineError& error) {
        return error.ErrorCode;
    } catch (...) {
    }
    return otherwise;
}

}  // namespace kelpar
