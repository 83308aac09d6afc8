// Starting the desktop application outside the browser's process group and terminal.

#include "plovane/host/launcher.h"

namespace plovane::host {

void prepareDetached(platform::SpawnRequest& request) { request.newSession = platform::NewSession::yes; }

}  // namespace plovane::host
