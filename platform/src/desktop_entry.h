#pragma once
// How the Launch Services stand-in registers a bundle: a desktop entry named after the
// bundle's identifier ("<identifier>.desktop") in the user's applications folder,
// $XDG_DATA_HOME/applications or by default ~/.local/share/applications, whose Exec line
// starts the bundle's executable. The entry is replaced atomically on every registration.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plovane::platform {

// The user's applications folder, from XDG_DATA_HOME, HOME or the user database; relative
// paths in the environment are ignored, as the desktop's base-directory rules require.
std::optional<std::filesystem::path> userApplicationsDirectory();

// `path` as one quoted argument of a desktop entry's Exec value, with the string escapes
// applied on top; nothing when it cannot be written there (not UTF-8, or a NUL).
std::optional<std::string> desktopEntryExecArgument(std::string_view path);

}  // namespace plovane::platform
