// The remote link's session calls, kept in a unit of their own so the
// link's headers and the engine session's headers never meet in one unit.
#pragma once

#include <string>

namespace kelpar {

class TRemoteLink;

void RemoteLinkConnect(TRemoteLink& link);
void RemoteLinkLogin(TRemoteLink& link);
void RemoteLinkLogout(TRemoteLink& link);

}  // namespace kelpar
