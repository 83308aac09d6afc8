#pragma once
// The product's identifiers, shared by every companion program: bundle identifiers, where the
// desktop application keeps its data, and the arguments it is started with.

#include <string_view>

namespace plovane {

// The desktop application's bundle, and the Safari extension inside it.
inline constexpr std::string_view kDesktopBundleIdentifier = "com.plovane.desktop";
inline constexpr std::string_view kSafariExtensionBundleIdentifier = "com.plovane.desktop.safari";

// The identifier PlovaneUpdater is signed with. The updater accepts only itself intact under a
// signature that chains to the trust anchor; this is the identifier that signature carries.
inline constexpr std::string_view kUpdaterSigningIdentifier = "com.plovane.updater";

// The product's browser extension: what the Safari bridge names as its client, and what the
// registration tool admits to the native messaging host unless told otherwise.
inline constexpr std::string_view kBrowserExtensionIdentifier = "hbkdmcaofpgnielhjcbadkmfoepgnlia";

// The desktop application's data directory below a home directory, and its descriptor file.
inline constexpr std::string_view kDataDirectorySubpath = "Library/Application Support/Plovane";
inline constexpr std::string_view kDescriptorFileName = "ipc.json";

// Given to the desktop application when the native messaging host starts it.
inline constexpr std::string_view kFromHostArgument = "--from-host";
// Given to the new application after an update, followed by the update's nonce.
inline constexpr std::string_view kUpdatedArgumentPrefix = "--plovane-updated=";

}  // namespace plovane
