// plovane-codesign: signs and verifies bundles and single executables (a developer tool).
//
//   plovane-codesign sign --identifier ID --cert LEAF.pem --key KEY.pem [--chain CHAIN.pem] PATH
//   plovane-codesign sign --adhoc --identifier ID PATH
//   plovane-codesign verify [--requirement TEXT] PATH
//   plovane-codesign --help | --version
//
// Exit status 0 on success; 1 with a one-line reason on standard error when signing fails or
// the code is not valid; 2 for a wrong command line. Verification uses strict flags (25).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plovane/common/version_option.h"
#include "plovane/platform/codesign.h"
#include "plovane/platform/codesign_signing.h"

namespace {

using namespace plovane::platform;

constexpr const char* kUsage =
    "usage: plovane-codesign sign --identifier ID (--cert LEAF.pem --key KEY.pem [--chain CHAIN.pem]"
    " | --adhoc) PATH\n"
    "       plovane-codesign verify [--requirement TEXT] PATH\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(const std::string& reason) {
  std::fprintf(stderr, "plovane-codesign: %s\n", reason.c_str());
  return 1;
}

struct Options {
  std::optional<std::string> identifier, cert, key, chain, requirement, path;
  bool adhoc = false;
};

// Parses "--name VALUE" pairs, "--adhoc" and one PATH; nothing on a malformed command line.
std::optional<Options> parseOptions(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string>* slot = arg == "--identifier"    ? &options.identifier
                                       : arg == "--cert"        ? &options.cert
                                       : arg == "--key"         ? &options.key
                                       : arg == "--chain"       ? &options.chain
                                       : arg == "--requirement" ? &options.requirement
                                                                : nullptr;
    if (slot) {
      if (i + 1 >= args.size() || slot->has_value()) return std::nullopt;
      *slot = std::string(args[++i]);
    } else if (arg == "--adhoc") {
      options.adhoc = true;
    } else if (arg.substr(0, 2) == "--" || options.path) {
      return std::nullopt;
    } else {
      options.path = std::string(arg);
    }
  }
  if (!options.path) return std::nullopt;
  return options;
}

int sign(const Options& options) {
  if (!options.identifier || options.requirement) return usage();
  std::optional<SigningIdentity> identity;
  if (options.adhoc) {
    if (options.cert || options.key || options.chain) return usage();
  } else {
    if (!options.cert || !options.key) return usage();
    identity = SigningIdentity{*options.cert, *options.key, options.chain.value_or("")};
  }
  if (auto signed_ = signCode(*options.path, *options.identifier, identity); !signed_) {
    return fail(signed_.error().message);
  }
  return 0;
}

int verify(const Options& options) {
  if (options.identifier || options.cert || options.key || options.chain || options.adhoc) {
    return usage();
  }
  auto code = staticCodeCreateWithPath(*options.path, CodeSigningFlags::none);
  if (!code) return fail(code.error().message);
  std::optional<Requirement> requirement;
  if (options.requirement) {
    auto compiled = requirementCreateWithString(*options.requirement, CodeSigningFlags::none);
    if (!compiled) return fail(compiled.error().message);
    requirement = std::move(*compiled);
  }
  plovane::Status valid = staticCodeCheckValidity(*code, kStrictValidity, requirement ? &*requirement : nullptr);
  if (!valid) return fail(valid.error().message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (plovane::isVersionRequest(argc, argv)) return plovane::printVersion("plovane-codesign");
  if (argc == 2 && std::string_view(argv[1]) == "--help") return std::fputs(kUsage, stdout) >= 0 ? 0 : 1;
  if (argc < 2) return usage();
  std::string_view command = argv[1];
  std::vector<std::string_view> args(argv + 2, argv + argc);
  auto options = parseOptions(args);
  if (!options) return usage();
  if (command == "sign") return sign(*options);
  if (command == "verify") return verify(*options);
  return usage();
}
