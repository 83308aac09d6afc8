#pragma once
// The user's home directory, by two rules:
// - userHomeDirectory: where the user's files live whatever the environment says, as
//   NSHomeDirectory gives it to an app extension (macOS: NSHomeDirectory);
// - homeFromEnvironment: the home that programs the user starts from a shell or a desktop
//   (browsers, command-line tools) go by, $HOME first (macOS: getenv("HOME"), then the user
//   database).

#include <string>

namespace plovane::platform {

// The home directory of the process's real user in the user database; empty when there is no
// entry or it names no home directory.
std::string homeFromUserDatabase();

// The user database's home directory; when it has none, the process's own notion of home
// ($HOME here). Empty when neither is known.
std::string userHomeDirectory();

// $HOME when it is an absolute path, else the user database's home when that is absolute.
// Empty when neither is.
std::string homeFromEnvironment();

}  // namespace plovane::platform
