#pragma once
// A delivered desktop application for tests: Plovane.app with its Info.plist, its executable and
// the Safari extension's folder in Contents/PlugIns, as the companions expect to find them.

#include <filesystem>
#include <optional>
#include <string>

#include "plovane/common/file_io.h"
#include "plovane/platform/bundle.h"

namespace plovane::testing {

struct AppBundleRecipe {
  std::string identifier = "com.plovane.desktop";
  std::optional<std::string> version = "1.4.2";
  std::string executable = "#!/bin/sh\n";  // Contents/MacOS/Plovane
};

// Makes <folder>/Plovane.app by `recipe` and returns its path; false expectations on failure.
inline std::filesystem::path makeAppBundle(const std::filesystem::path& folder, const AppBundleRecipe& recipe = {}) {
  const std::filesystem::path app = folder / "Plovane.app";
  std::filesystem::create_directories(app / "Contents/MacOS");
  std::filesystem::create_directories(app / "Contents/PlugIns/PlovaneSafari.appex/Contents");
  platform::InfoDictionary info{{"CFBundleIdentifier", recipe.identifier}, {"CFBundleExecutable", std::string("Plovane")}};
  if (recipe.version) info.emplace("CFBundleShortVersionString", *recipe.version);
  if (!platform::writeInfoPlist(app, info)) throw std::runtime_error("cannot write Info.plist in " + app.string());
  if (!writeFileAtomically((app / "Contents/MacOS/Plovane").string(), recipe.executable, 0755))
    throw std::runtime_error("cannot write the executable in " + app.string());
  return app;
}

}  // namespace plovane::testing
