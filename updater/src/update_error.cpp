/*
 * Builds the updater's error values and renders them as text. A refusal carries the one code of a
 * private category, and the later questions about an error look at that category, not at the
 * message. Platform errors are described in full when they are made, so errorText has only
 * refusals left to wrap.
 */
#include "update_error.h"

#include <cerrno>
#include <exception>
#include <new>

namespace plovane::updater {

namespace {

std::string domainOf(const std::error_code& code) {
  // On POSIX systems both standard categories hold errno values, so they share one domain. A code
  // of another category keeps that category's own name.
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return "NSPOSIXErrorDomain";
  return code.category().name();
}

constexpr int kInvalid = 1;

class UpdateErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "update"; }
  std::string message(int value) const override {
    return value == kInvalid ? "invalid" : "unknown update error";
  }
};

}  // namespace

const std::error_category& updateErrorCategory() noexcept {
  // Error categories compare by address, so isUpdateError works only while there is exactly one
  // instance.
  static const UpdateErrorCategory category;
  return category;
}

Error invalid(std::string message) {
  return Error{std::move(message), std::error_code(kInvalid, updateErrorCategory()),
               ErrorKind::invalid};
}

bool isUpdateError(const Error& error) { return error.code.category() == updateErrorCategory(); }

Error platformError(std::error_code code, const std::filesystem::path& path) {
  // A zero code would read as success inside an error, so it is reported as an input/output error.
  if (!code) code = std::make_error_code(std::errc::io_error);
  std::string text = "Error Domain=" + domainOf(code) + " Code=" + std::to_string(code.value()) +
                     " \"" + code.message() + "\"";
  if (!path.empty()) text += " UserInfo={NSFilePath=" + path.string() + "}";
  return Error::platformError(code, std::move(text));
}

Error platformError(int errnoValue, const std::filesystem::path& path) {
  return platformError(std::error_code(errnoValue, std::generic_category()), path);
}

Error withPath(const Error& error, const std::filesystem::path& path) {
  // Without the second test, an error without a code would become an input/output error in
  // platformError and lose its own message.
  if (isUpdateError(error) || !error.code) return error;
  return platformError(error.code, path);
}

Error currentExceptionError() {
  constexpr std::string_view kInternal = "unexpected internal error";
  try {
    // Rethrowing lets the handlers sort the exception by type; with none in flight this ends the
    // process. std::system_error derives from std::exception, so its handler has to stand first or
    // the code would be lost.
    throw;
  } catch (const std::system_error& error) {
    return platformError(error.code());
  } catch (const std::bad_alloc&) {
    return platformError(ENOMEM);
  } catch (const std::exception& error) {
    return Error::fixed(std::string(kInternal) + ": " + error.what());
  } catch (...) {
    return Error::fixed(std::string(kInternal));
  }
}

std::string errorText(const Error& error) {
  if (isUpdateError(error)) return "invalid(\"" + error.message + "\")";
  return error.message;
}

}  // namespace plovane::updater
