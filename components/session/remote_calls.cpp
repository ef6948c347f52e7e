/*
 * Forwards each remote-link session call straight to that link's own method.
 */
#include "components/session/remote_calls.h"

#include "engine/core/remote/remote_link.h"

namespace kelpar {

void RemoteLinkConnect(TRemoteLink& link) { link.Connect(); }
void RemoteLinkLogin(TRemoteLink& link) { link.Login(); }
void RemoteLinkLogout(TRemoteLink& link) { link.Logout(); }

}  // namespace kelpar
