// Hands the password and remote login dialogs to the session components.
// An application with a user interface calls this once at start-up.
#pragma once

namespace kelpar {

void InstallSessionDialogs();

}  // namespace kelpar
