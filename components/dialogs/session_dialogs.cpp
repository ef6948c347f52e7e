#include "components/dialogs/session_dialogs.h"

#include "components/dialogs/password_dialog.h"
#include "components/dialogs/remote_login_dialog.h"
#include "components/session/kelpar_session.h"

namespace kelpar {

// Registers PasswordDialog and RemoteLoginDialog as the session's password and remote login hooks.
void InstallSessionDialogs() {
    SetPasswordDialogHook(&PasswordDialog);
    SetRemoteLoginDialogHook(&RemoteLoginDialog);
}

}  // namespace kelpar
