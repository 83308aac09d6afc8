#pragma once
// Launch Services (in place of LSRegisterURL): registering an application bundle makes it
// known to the desktop's application launcher. Here that is a desktop entry named after the
// bundle's identifier ("<identifier>.desktop") in the user's applications folder,
// $XDG_DATA_HOME/applications or by default ~/.local/share/applications, whose Exec line
// starts the bundle's executable. The entry is replaced atomically on every registration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plovane::platform {

using OSStatus = std::int32_t;

inline constexpr OSStatus kLaunchServicesNoError = 0;
// Not a bundle, or its identifier or executable is missing or unusable.
inline constexpr OSStatus kLaunchServicesBadBundle = -1;
// No applications folder can be found (no usable XDG_DATA_HOME, HOME or user record).
inline constexpr OSStatus kLaunchServicesNoRegistry = -2;
// The applications folder or the entry cannot be written.
inline constexpr OSStatus kLaunchServicesWriteFailed = -3;

// Registers the application bundle at `bundle`; zero on success. `inUpdate` is accepted for
// the caller's sake: the entry is written afresh either way.
OSStatus registerURL(const std::filesystem::path& bundle, bool inUpdate);

// The user's applications folder, from XDG_DATA_HOME, HOME or the user database; relative
// paths in the environment are ignored, as the desktop's base-directory rules require.
std::optional<std::filesystem::path> userApplicationsDirectory();

// `path` as one quoted argument of a desktop entry's Exec value, with the string escapes
// applied on top; nothing when it cannot be written there (not UTF-8, or a NUL).
std::optional<std::string> desktopEntryExecArgument(std::string_view path);

}  // namespace plovane::platform
