// The engine's error text in the message a component's caller gets: it says
// what of a failed change stands (all of it, part of it) or why a table
// refuses writes, which the code's message alone ("Error writing to the
// table") does not, and which the caller needs before making the change
// again.
#pragma once

#include "engine/library/base/errors.h"

namespace kelpar {

// Adds the error's text to its message, once.
void ShowEngineText(EKELPAREngineError& error);

// Runs body; an engine error leaves it with its text in the message.
template <class Body>
void WithEngineText(Body&& body) {
    try {
        body();
    } catch (EKELPAREngineError& error) {
        ShowEngineText(error);
        throw;
    }
}

}  // namespace kelpar
