#pragma once
// The user's home directory.
// macOS: NSHomeDirectory (the user database entry of the process's real user).

#include <string>

namespace plovane::platform {

// The home directory of the process's real user in the user database; empty when there is no
// entry or it names no home directory.
std::string homeFromUserDatabase();

// The user database's home directory; when it has none, the process's own notion of home
// ($HOME here). Empty when neither is known.
std::string userHomeDirectory();

}  // namespace plovane::platform
