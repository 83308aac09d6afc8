/*
 * Turns the argument list into a CommandLine or a one-line error. A request for help is looked for
 * first, then the command word is read, and the remaining arguments are judged by that command, so
 * an option of one command is an unexpected argument to the other. Nothing is checked on disk:
 * paths are passed on as typed.
 */
#include "command_line.h"

namespace plovane::doctor {

// The extern declaration in the header gives this constant external linkage; without that include
// it would be private to its source file and main could not link to it.
const char* const kUsage =
    "usage: plovane-doctor desktop [--data-dir DIR] [--host PATH] [--extension PATH] [--json]\n"
    "       plovane-doctor update JOB_FILE [--json]\n"
    "\n"
    "Checks the desktop application's side of the companions' contract and explains failures.\n"
    "Changes nothing on disk and never prints the token.\n"
    "\n"
    "  desktop   checks the running application: ipc.json as the host and the Safari bridge\n"
    "            read it, the framed port, the HTTP port, and the application bundle that the\n"
    "            host and the Safari bridge would start\n"
    "  update    explains an update job the way the updater would see it on this machine\n"
    "  --data-dir DIR  read DIR/ipc.json for both companions (wins over PLOVANE_USER_DATA_DIR and HOME)\n"
    "  --host PATH     the plovane-native-host whose application is looked at (default: the one the\n"
    "                  browsers' manifests name)\n"
    "  --extension PATH  the PlovaneSafari.appex whose application is looked at (default: the one\n"
    "                  inside the host's application)\n"
    "  --json    one JSON object: {\"ok\",\"notes\",\"checks\":[{\"id\",\"level\",\"ok\",\"seen\",\"hint\"}]}\n"
    "\n"
    "Exit status: 0 every contract check passed, 1 one failed, 2 usage error.\n";

namespace {

// The desktop options that take a value, as "--option VALUE" or "--option=VALUE".
bool takesValue(const std::string& argument) {
  for (const char* option : {"--data-dir", "--host", "--extension"}) {
    const std::string name = option;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. "--host" and "--host=/x" match, "--hostname" does not.
    if (argument == name || argument.rfind(name + "=", 0) == 0) return true;
  }
  return false;
}

}  // namespace

Result<CommandLine> parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  if (arguments.empty()) return Error::fixed("a command is needed: desktop or update (see --help)");
  // Help wins wherever it stands, even behind an unknown command or as the value of an option. The
  // untouched line already carries Command::help.
  for (const auto& argument : arguments)
    if (argument == "--help" || argument == "-h") return line;

  const std::string& command = arguments[0];
  if (command == "desktop") {
    line.command = Command::desktop;
  } else if (command == "update") {
    line.command = Command::update;
  } else {
    return Error::fixed("unknown command " + command + " (see --help)");
  }
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--json") {
      line.json = true;
    } else if (line.command == Command::desktop && takesValue(argument)) {
      // Splits at the first equals sign only: "--host=/a=b" gives the option "--host" and the
      // value "/a=b". Without a sign, find returns npos and the whole argument is the option.
      const std::string option = argument.substr(0, argument.find('='));
      std::string value;
      if (argument == option) {
        if (i + 1 >= arguments.size()) return Error::fixed(option + " needs a value");
        // Advancing the index consumes the value, so that the loop does not judge it as an
        // argument of its own. It is taken as it stands, whatever it begins with.
        value = arguments[++i];
      } else {
        value = argument.substr(option.size() + 1);
      }
      // Catches "--host=" as well as an empty word after "--host". An option given twice keeps its
      // last value.
      if (value.empty()) return Error::fixed(option + " needs a value");
      (option == "--data-dir" ? line.dataDir : option == "--host" ? line.host : line.extension) = value;
    } else if (line.command == Command::update && argument.rfind("--", 0) != 0 && line.jobFile.empty()) {
      // Taken only while no job file is set, so a second plain word ends up as an unexpected
      // argument.
      line.jobFile = argument;
    } else {
      return Error::fixed("unexpected argument " + argument + " (see --help)");
    }
  }
  if (line.command == Command::update && line.jobFile.empty()) return Error::fixed("update needs a JOB_FILE");
  return line;
}

}  // namespace plovane::doctor
