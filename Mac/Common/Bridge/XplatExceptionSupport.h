#pragma once
// Failures of the portable core as platform errors: an ns::Error made from an exception (and its details
// read back), and wrappers that run a piece of work and turn whatever it throws into a log line and an
// error.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Frameworks/Foundation/Error.h"

namespace pk {
class CException;
}

// User-info keys of an error made from an exception.
inline constexpr std::string_view BXExceptionInfo = "BXExceptionInfo";  // full exception text
inline constexpr std::string_view BXExceptionType = "BXExceptionType";  // most-derived type name
inline constexpr std::string_view BXMethodName = "BXMethodName";        // function of the throw
inline constexpr std::string_view BXSourceFile = "BXSourceFile";        // source file name of the throw
inline constexpr std::string_view BXSourceLine = "BXSourceLine";        // line, a number

// HRESULT codes as 32-bit patterns.
inline constexpr int64_t BXErrorCodeGeneralFailure = 0x80004005;
inline constexpr int64_t BXErrorCodeInvalidArgument = 0x80070057;
inline constexpr int64_t BXErrorCodeNotImplemented = 0x80004001;

// Without a code: BXErrorCodeGeneralFailure.
// Description, full text, type, function, file and line of the exception.
ns::ErrorPtr errorWithDomain(std::string_view domain, int64_t code, const pk::CException& xplatException);
ns::ErrorPtr errorWithDomain(std::string_view domain, const pk::CException& xplatException);
// A pk::CException (whatever the static type) as above; any other exception with only its what() as
// description and its type name.
ns::ErrorPtr errorWithDomain(std::string_view domain, int64_t code, const std::exception& stdException);
ns::ErrorPtr errorWithDomain(std::string_view domain, const std::exception& stdException);

// The user-info entries; absent (line: 0) when missing or of another kind.
std::optional<std::string> bxExceptionInfo(const ns::Error& error);
std::optional<std::string> bxExceptionType(const ns::Error& error);
std::optional<std::string> bxMethodName(const ns::Error& error);
std::optional<std::string> bxSourceFile(const ns::Error& error);
int32_t bxSourceLine(const ns::Error& error);

// Wrappers made with the caller's place (function, source path, line) and invoked at once with a log
// category, an error domain or a context text, and the work. None lets an exception escape; each
// exception becomes an error-level log line attributed to the caller's place.
using BXWork = std::function<void()>;
using BXReturnExceptionAsNSError =
    std::function<ns::ErrorPtr(std::string_view category, std::string_view domain, const BXWork& work)>;
using BXLogExceptions = std::function<void(std::string_view category, const std::string& context, const BXWork& work)>;

// nullptr when the work completes; else the full error of the exception.
BXReturnExceptionAsNSError __GetReturnExceptionAsNSErrorImp(const char* function, const char* file, int line);
// nullptr when the work completes; else an error with only the exception's description.
BXReturnExceptionAsNSError __GetLogAndReturnExceptionAsNSErrorImp(const char* function, const char* file, int line);
// Logs "<context>: <what()>" and swallows the exception.
BXLogExceptions __GetLogExceptionsImp(const char* function, const char* file, int line);
