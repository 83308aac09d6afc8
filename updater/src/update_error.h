#pragma once
// The updater's errors. Everything that can end a run is a plovane::Error: an UpdateError
// (a code of the updater's own category, one of the fixed messages), a platform error (kind
// `platform`) whose message is the platform's full description of the failure, or an
// unexpected internal error (a fixed message without a code).

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "plovane/common/result.h"

namespace plovane::updater {

// The category of the updater's own errors; its one case is `invalid`.
const std::error_category& updateErrorCategory() noexcept;

// UpdateError.invalid(message): the updater's own refusal, told apart by its category.
Error invalid(std::string message);
bool isUpdateError(const Error& error);

// The refusal of a job whose private copy or backup name beside the application is taken
// already (by a killed run, or an earlier attempt with the same nonce).
inline constexpr const char* kUpdateDestinationExists = "Update destination exists";

// A platform error with its description in the form
//   Error Domain=NSPOSIXErrorDomain Code=2 "No such file or directory" UserInfo={NSFilePath=/x}
// (domain, code, localized message, details), the form the desktop application also reads
// from the macOS build. The details are left out when `path` is empty.
Error platformError(std::error_code code, const std::filesystem::path& path = {});
Error platformError(int errnoValue, const std::filesystem::path& path = {});

// Turns an error from a shared helper or a platform service (which carries only the system
// code) into a platform error naming `path`; an UpdateError, or an error that carries no
// system code at all, passes unchanged.
Error withPath(const Error& error, const std::filesystem::path& path);

// The error of the exception being handled; call only inside a catch block. A system error
// keeps its code, an allocation failure is the system's "not enough memory", anything else
// is reported as an unexpected internal error with the exception's own text where it has one.
Error currentExceptionError();

// The text that the result files carry: invalid("message") for an UpdateError, the platform
// description otherwise.
std::string errorText(const Error& error);

}  // namespace plovane::updater
