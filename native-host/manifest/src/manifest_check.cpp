/*
 * Examines the text of one manifest and lists what would keep a browser from accepting it or
 * starting its host. checkManifest goes through the members in turn and collects findings instead
 * of stopping at the first, except when the text is not a JSON object. On the way it records the
 * host path and the origin a browser would pass. faultCode and describe then turn a finding into a
 * fixed code or a sentence. The host file is looked at here but not started.
 */
#include "plovane/manifest/manifest_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "plovane/manifest/manifest_document.h"

namespace plovane::manifest {

namespace {

// A missing member and one of another type both give null, so callers report them alike. The
// pointer refers into the object and is valid only as long as that object lives unchanged.
const boost::json::string* stringMember(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

// Adds at most one finding, as each test makes sense only once the one before has passed. The path
// must not be empty, because front() is undefined on an empty string; checkManifest reports that
// case itself.
void checkHostFile(const std::string& path, std::vector<Finding>& findings) {
  if (path.front() != '/') {
    findings.push_back({Fault::pathRelative, path});
    return;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // The system's message tells a missing file from, for example, a folder that may not be
    // searched.
    findings.push_back({Fault::pathNotFound, path + " (" + std::generic_category().message(errno) + ")"});
  } else if (!S_ISREG(info.st_mode)) {
    findings.push_back({Fault::pathNotFile, path});
  } else if (::access(path.c_str(), X_OK) != 0) {
    findings.push_back({Fault::pathNotExecutable, path});
  }
}

// The 32 characters after the scheme, lower-cased, whatever follows them.
std::string loosePrefixId(std::string_view origin) {
  if (!origin.starts_with(kOriginScheme)) return {};
  // If fewer than 32 characters follow the scheme, substr gives what there is, and such a short
  // piece cannot match a full identifier.
  std::string id(origin.substr(kOriginScheme.size(), 32));
  for (char& c : id) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return id;
}

void checkOrigins(const boost::json::object& manifest, const std::vector<std::string>& expectedIds,
                  ManifestFacts& facts) {
  // With no usable list there is one finding for the list itself. The expected extensions are not
  // reported one by one, and facts.origin is left unset.
  const boost::json::value* origins = manifest.if_contains("allowed_origins");
  if (!origins || !origins->is_array() || origins->as_array().empty()) {
    facts.findings.push_back({Fault::originsInvalid, {}});
    return;
  }
  // Holds identifiers from well-formed entries only, because the first of them may become the
  // caller in the origin below.
  std::vector<std::string> allowed;
  std::vector<std::string> named;  // identifiers an entry names, well-formed or not
  for (const boost::json::value& entry : origins->as_array()) {
    const std::optional<std::string> id =
        entry.is_string() ? extensionIdOfOrigin(entry.as_string()) : std::nullopt;
    if (!id) {
      // An entry that is not a string is shown as its JSON text, so a number 42 in the list
      // appears as 42.
      facts.findings.push_back({Fault::originInvalid, entry.is_string() ? std::string(entry.as_string())
                                                                        : boost::json::serialize(entry)});
      if (entry.is_string()) named.push_back(loosePrefixId(entry.as_string()));
    } else {
      allowed.push_back(*id);
      named.push_back(*id);
    }
  }
  // An entry that names the extension in a malformed origin is reported as that, not twice.
  for (const std::string& expected : expectedIds) {
    if (std::find(named.begin(), named.end(), expected) == named.end())
      facts.findings.push_back({Fault::extensionNotAllowed, expected});
  }
  // The browser passes the caller's own origin, always in lower case and with its slash.
  const std::string& caller = !expectedIds.empty() ? expectedIds.front() : allowed.empty() ? std::string() : allowed.front();
  // The first expected identifier takes precedence over the first allowed one, even if the
  // manifest does not list it. With neither, the origin stays unset.
  if (!caller.empty()) facts.origin = std::string(kOriginScheme) + caller + "/";
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// Fault that lacks a code here. The same goes for describe.
std::string_view faultCode(Fault fault) {
  switch (fault) {
    case Fault::noManifest: return "no-manifest";
    case Fault::unreadable: return "unreadable";
    case Fault::notJson: return "not-json";
    case Fault::nameInvalid: return "name-invalid";
    case Fault::nameMismatch: return "name-mismatch";
    case Fault::descriptionInvalid: return "description-invalid";
    case Fault::pathInvalid: return "path-invalid";
    case Fault::pathRelative: return "path-relative";
    case Fault::pathNotFound: return "path-not-found";
    case Fault::pathNotFile: return "path-not-file";
    case Fault::pathNotExecutable: return "path-not-executable";
    case Fault::typeInvalid: return "type-invalid";
    case Fault::originsInvalid: return "origins-invalid";
    case Fault::originInvalid: return "origin-invalid";
    case Fault::extensionNotAllowed: return "extension-not-allowed";
    case Fault::sandboxed: return "sandboxed";
    case Fault::hostNoAnswer: return "host-no-answer";
  }
  return "unknown";
}

// The detail can be text from the manifest and is inserted unescaped, so it has to be made safe
// before it reaches a terminal. Faults such as noManifest, sandboxed and hostNoAnswer are not
// raised by checkManifest.
std::string describe(const Finding& finding) {
  const std::string& d = finding.detail;
  switch (finding.fault) {
    case Fault::noManifest: return "the browser is installed but none of its folders holds the manifest";
    case Fault::unreadable: return "the manifest cannot be read: " + d;
    case Fault::notJson: return "the manifest is not a JSON object";
    case Fault::nameInvalid: return "\"name\" is not a valid host name (a-z, 0-9, _ in parts separated by dots): " + d;
    case Fault::nameMismatch: return "\"name\" differs from the file name: " + d;
    case Fault::descriptionInvalid: return "\"description\" is missing or empty";
    case Fault::pathInvalid: return "\"path\" is missing or empty";
    case Fault::pathRelative: return "\"path\" is not absolute: " + d;
    case Fault::pathNotFound: return "\"path\" names nothing: " + d;
    case Fault::pathNotFile: return "\"path\" is not a regular file: " + d;
    case Fault::pathNotExecutable: return "\"path\" is not executable: " + d;
    case Fault::typeInvalid: return "\"type\" is not \"stdio\"";
    case Fault::originsInvalid: return "\"allowed_origins\" is missing, not a list or empty";
    case Fault::originInvalid: return "an origin is not chrome-extension://<32 letters a-p>/: " + d;
    case Fault::extensionNotAllowed: return "the extension is not among the allowed origins: " + d;
    case Fault::sandboxed: return "the browser runs sandboxed (Flatpak) and cannot start a host outside its sandbox without help";
    case Fault::hostNoAnswer: return "the host, started as the browser starts it, did not answer: " + d;
  }
  return {};
}

// fileStem is the file name without ".json", and must equal the "name" member exactly.
ManifestFacts checkManifest(std::string_view fileStem, std::string_view text,
                            const std::vector<std::string>& expectedIds) {
  ManifestFacts facts;
  const std::optional<boost::json::value> parsed = parseManifest(text);
  // Nothing else can be examined without an object, so the host path and origin are left unset.
  if (!parsed || !parsed->is_object()) {
    facts.findings.push_back({Fault::notJson, {}});
    return facts;
  }
  const boost::json::object& manifest = parsed->as_object();

  const boost::json::string* name = stringMember(manifest, "name");
  // A malformed name is reported as that alone and not compared with the file. A valid name a.b in
  // the file c.d.json gives the detail "a.b in c.d.json".
  if (!name || !isHostName(*name)) {
    facts.findings.push_back({Fault::nameInvalid, name ? std::string(*name) : std::string()});
  } else if (*name != fileStem) {
    facts.findings.push_back({Fault::nameMismatch, std::string(*name) + " in " + std::string(fileStem) + ".json"});
  }

  const boost::json::string* description = stringMember(manifest, "description");
  if (!description || description->empty()) facts.findings.push_back({Fault::descriptionInvalid, {}});

  const boost::json::string* path = stringMember(manifest, "path");
  if (!path || path->empty()) {
    facts.findings.push_back({Fault::pathInvalid, {}});
  } else {
    // Stored before the file is examined, so the path is there even when it is relative or names
    // nothing; the findings tell whether it is usable.
    facts.hostPath = std::string(*path);
    checkHostFile(facts.hostPath, facts.findings);
  }

  const boost::json::string* type = stringMember(manifest, "type");
  if (!type || *type != "stdio") facts.findings.push_back({Fault::typeInvalid, {}});

  checkOrigins(manifest, expectedIds, facts);
  return facts;
}

}  // namespace plovane::manifest
