/*
 * Appends an engine error's own text to its message, unless the text is empty or already
 * contained.
 */
#include "components/dataset/engine_error_text.h"

namespace kelpar {

void ShowEngineText(EKELPAREngineError& error) {
    // The containment check keeps the append to a single one: a second call on the same error, for
    // example from nested WithEngineText bodies, leaves the message unchanged.
    if (error.ErrorText.empty() || error.Message.find(error.ErrorText) != std::string::npos) return;
    error.Message += ": " + error.ErrorText;
}

}  // namespace kelpar
