// The Launch Services stand-in: registering a bundle writes its desktop entry.
#include "plovane/platform/launch_services.h"

#include <sys/types.h>

#include <cstdlib>
#include <system_error>

#include "desktop_entry.h"

#include "plovane/common/file_io.h"
#include "plovane/common/utf8.h"
#include "plovane/platform/bundle.h"
#include "plovane/platform/home_directory.h"

namespace plovane::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kEntryMode = 0644;

// The escapes of a desktop entry's string values: backslash, newline, tab and carriage
// return are written as \\, \n, \t and \r; no other control character may appear.
std::optional<std::string> escapeStringValue(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
        out += c;
    }
  }
  return out;
}

// A desktop file name is the identifier plus ".desktop": letters, digits, '.', '-', '_'.
bool isUsableIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 255 - 8) return false;
  for (char c : identifier) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '.' && c != '-' && c != '_') return false;
  }
  return identifier.front() != '.';
}

}  // namespace

std::optional<fs::path> userApplicationsDirectory() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && dataHome[0] == '/') return fs::path(dataHome) / "applications";
  const std::string home = homeFromEnvironment();
  if (home.empty()) return std::nullopt;
  return fs::path(home) / ".local" / "share" / "applications";
}

std::optional<std::string> desktopEntryExecArgument(std::string_view path) {
  // Quoting first (the launcher undoes the string escapes before it reads the quotes).
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\0') return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a literal percent sign, not a field code
    quoted += c;
  }
  quoted += '"';
  return escapeStringValue(quoted);
}

namespace {

// The entry is written afresh whether or not the caller registers an update.
LaunchServicesStatus writeDesktopEntry(const fs::path& bundlePath) {
  using enum LaunchServicesStatus;
  std::error_code ec;
  const fs::path root = fs::absolute(bundlePath, ec).lexically_normal();
  if (ec) return badBundle;
  const auto bundle = Bundle::open(root);
  if (!bundle) return badBundle;
  const auto identifier = bundle->bundleIdentifier();
  if (!identifier || !isUsableIdentifier(*identifier)) return badBundle;

  // The executable must be a file directly in Contents/MacOS: the Info.plist is not allowed
  // to point the entry at some other program.
  const auto executable = bundle->executablePath();
  if (!executable || executable->parent_path() != root / "Contents" / "MacOS" ||
      executable->filename() == "." || executable->filename() == ".." ||
      !fs::is_regular_file(*executable, ec)) {
    return badBundle;
  }
  const auto exec = desktopEntryExecArgument(executable->string());
  if (!exec) return badBundle;

  std::optional<std::string> name;
  if (auto value = bundle->objectForInfoDictionaryKey("CFBundleName")) {
    if (const auto* text = std::get_if<std::string>(&*value); text && !text->empty()) {
      name = escapeStringValue(*text);
    }
  }
  if (!name) name = *identifier;

  const auto applications = userApplicationsDirectory();
  if (!applications) return noRegistry;
  fs::create_directories(*applications, ec);
  if (ec) return writeFailed;

  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.5\n"
      "Name=" + *name + "\n"
      "Exec=" + *exec + "\n"
      "Terminal=false\n";
  const fs::path target = *applications / (*identifier + ".desktop");
  if (!writeFileAtomically(target.string(), entry, kEntryMode)) return writeFailed;
  return noError;
}

class DesktopEntryLaunchServices final : public LaunchServices {
 public:
  LaunchServicesStatus registerURL(const fs::path& bundle, bool /*inUpdate*/) override {
    return writeDesktopEntry(bundle);
  }
};

}  // namespace

LaunchServices& systemLaunchServices() noexcept {
  // Stateless and trivially destructible: made at compile time and never torn down.
  static constinit DesktopEntryLaunchServices launchServices;
  return launchServices;
}

}  // namespace plovane::platform
