// Command-line parsing: "--name value" or "--name=value"; unknown options are errors.

#include <charconv>
#include <limits>
#include <utility>

#include "standin.h"

namespace plovane::standin {
namespace {

// Accepts only text that is a decimal number from first to last byte. For an unsigned target
// from_chars takes no blank, plus or minus sign in front, and a number beyond 64 bits sets ec.
std::optional<std::uint64_t> parseNumber(const std::string& text, std::uint64_t maximum) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Comparing ptr with end refuses trailing text: "80x" stops at the x. "70000" with a maximum of
  // 65535 parses whole and fails only the last test.
  if (text.empty() || ec != std::errc() || ptr != end || value > maximum) return std::nullopt;
  return value;
}

// Names match exactly, case included. A mode added to the enum can be chosen only once it has a
// row in this table.
std::optional<FramedMode> parseFramedMode(const std::string& text) {
  static const std::pair<const char*, FramedMode> kModes[] = {
      {"normal", FramedMode::normal},         {"hang", FramedMode::hang},
      {"close-early", FramedMode::closeEarly}, {"bad-length", FramedMode::badLength},
      {"oversize-length", FramedMode::oversizeLength},
      {"bad-json", FramedMode::badJson},       {"partial", FramedMode::partial}};
  for (const auto& [name, mode] : kModes)
    if (text == name) return mode;
  return std::nullopt;
}

std::optional<HttpMode> parseHttpMode(const std::string& text) {
  static const std::pair<const char*, HttpMode> kModes[] = {
      {"normal", HttpMode::normal},       {"redirect", HttpMode::redirect},
      {"html", HttpMode::html},           {"array", HttpMode::array},
      {"oversize", HttpMode::oversize},   {"exact-limit", HttpMode::exactLimit},
      {"not-utf8", HttpMode::notUtf8},    {"hang", HttpMode::hang},
      {"status-404", HttpMode::status404}, {"empty", HttpMode::empty}};
  for (const auto& [name, mode] : kModes)
    if (text == name) return mode;
  return std::nullopt;
}

}  // namespace

// One pass from left to right, stopping at the first error. When an option is repeated, the later
// value replaces the earlier one.
Result<Options> parseOptions(int argc, char** argv) {
  Options options;
  // Copied before parsing starts, so the list stays as typed. The loop below reads it through a
  // reference and must not add to it.
  for (int i = 1; i < argc; ++i) options.arguments.emplace_back(argv[i]);

  const auto& args = options.arguments;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    // Splits at the first '=' only: "--data-dir=/a=b" gives the name "--data-dir" and the value
    // "/a=b". The value has to be copied out before resize cuts it off.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    // Options without a value.
    if (name == "--from-host" || name == "--no-descriptor" || name == "--no-secret-check") {
      // Tests for the presence of a value, not its content, so "--from-host=" is refused as well.
      if (inlineValue) return Error::fixed("option " + name + " takes no value");
      if (name == "--from-host") options.fromHost = true;
      if (name == "--no-descriptor") options.writeDescriptor = false;
      if (name == "--no-secret-check") options.secretCheck = false;
      continue;
    }
    static const char* const kValued[] = {
        "--port", "--http-port", "--data-dir", "--token", "--descriptor-json", "--ready-file",
        "--record", "--framed-mode", "--http-mode", "--fail-first", "--start-delay-ms",
        "--exit-after-ms", "--misbehave", "--ready-fd"};
    bool known = false;
    for (const char* valued : kValued) known = known || name == valued;
    // Decided before a value is looked for, so an unknown name at the end of the line is reported
    // as unknown, not as lacking a value.
    if (!known) return Error::fixed("unknown option " + args[i]);
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like and skips it in the loop: "--token
      // --record" sets the token to "--record".
      value = args[++i];
    } else {
      return Error::fixed("option " + name + " needs a value");
    }

    const auto bad = [&] { return Error::fixed("bad value for " + name + ": " + value); };
    // The largest signed 64-bit number, so counts and delays above it are refused although the
    // unsigned fields could hold them.
    constexpr std::uint64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
    if (name == "--port" || name == "--http-port") {
      auto port = parseNumber(value, 65535);
      if (!port) return bad();
      (name == "--port" ? options.port : options.httpPort) = static_cast<std::uint16_t>(*port);
    } else if (name == "--fail-first" || name == "--start-delay-ms" || name == "--exit-after-ms") {
      auto number = parseNumber(value, kNoLimit);
      if (!number) return bad();
      if (name == "--fail-first") options.failFirst = *number;
      if (name == "--start-delay-ms") options.startDelayMs = *number;
      if (name == "--exit-after-ms") options.exitAfterMs = *number;
    } else if (name == "--ready-fd") {
      // The limit keeps the cast to int exact. A negative number does not parse, so -1 remains the
      // mark of an option not given.
      auto fd = parseNumber(value, static_cast<std::uint64_t>(std::numeric_limits<int>::max()));
      if (!fd) return bad();
      options.readyFd = static_cast<int>(*fd);
    } else if (name == "--framed-mode") {
      auto mode = parseFramedMode(value);
      if (!mode) return bad();
      options.framedMode = *mode;
    } else if (name == "--http-mode") {
      auto mode = parseHttpMode(value);
      if (!mode) return bad();
      options.httpMode = *mode;
    } else if (name == "--misbehave") {
      // Receives the options themselves because some names set other fields, such as secretCheck.
      if (!applyMisbehaviour(value, options)) return bad();
    } else if (name == "--data-dir") {
      // An empty dataDir in Options means "use the environment", so an explicit empty value is
      // refused instead of silently falling back to that.
      if (value.empty()) return bad();
      options.dataDir = value;
    } else if (name == "--token") {
      if (value.empty()) return bad();
      options.token = value;
    } else if (name == "--descriptor-json") {
      // Empty text is kept here: the optional is then set, which differs from the option being
      // absent.
      options.descriptorJson = value;
    } else if (name == "--ready-file") {
      options.readyFile = value;
    } else if (name == "--record") {
      options.recordFile = value;
    }
  }
  return options;
}

}  // namespace plovane::standin
