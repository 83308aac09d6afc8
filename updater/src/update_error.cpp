#include "update_error.h"

#include <cerrno>
#include <exception>
#include <new>

namespace plovane::updater {

namespace {

std::string domainOf(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return "NSPOSIXErrorDomain";
  return code.category().name();
}

}  // namespace

Error invalid(std::string message) { return Error::fixed(std::move(message), ErrorKind::invalid); }

bool isUpdateError(const Error& error) { return error.is(ErrorKind::invalid); }

Error platformError(std::error_code code, const std::filesystem::path& path) {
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
  if (isUpdateError(error)) return error;
  return platformError(error.code, path);
}

Error currentExceptionError() {
  constexpr std::string_view kInternal = "unexpected internal error";
  try {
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
