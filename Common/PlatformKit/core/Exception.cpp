/*
 * Builds the texts of the exceptions and sets the error code of each type. The base constructor
 * stores the parts; the full text is put together on the first what or GetExceptionMessage call
 * and kept in the object. GetExceptionMessage asks the virtual GetErrorMessage for its last part,
 * so a derived type changes the full text by overriding that one method, as CArgumentException
 * does.
 */
#include "Common/PlatformKit/core/Exception.h"

#include <cstring>
#include <typeinfo>

#include "Common/PlatformKit/core/String.h"

namespace pk {

namespace {

// A literal, so handing it out needs no memory when formatting has just failed.
const char* const kFormattingFailed = "<error formatting exception details>";

// Keeps the text after the last separator of either kind: "core/Convert.cpp" gives "Convert.cpp".
// A path without a separator is kept whole, and null gives "".
std::string LastPathComponent(const char* path) {
    if (!path) return {};
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* last = slash > backslash ? slash : backslash;
    return last ? std::string(last + 1) : std::string(path);
}

// Only an empty message gets the default text; one given by the thrower is kept.
std::string ArgumentNullMessage(std::string message) {
    return message.empty() ? std::string("Argument cannot be null") : std::move(message);
}

}  // namespace

CException::CException(int32_t errorCode, details::CExceptionText message, const char* function, const char* file,
                       int32_t line)
    : m_message(std::move(message.value)),
      m_functionName(function ? function : ""),
      m_sourceFileName(LastPathComponent(file)),
      m_line(line),
      m_errorCode(errorCode) {}

// Defined here as the first virtual function of the class that is not inline, which makes
// compilers using the Itanium C++ ABI emit its vtable and type information in this one place.
CException::~CException() = default;

const char* CException::what() const noexcept {
    // An exception leaving a noexcept function would end the program, so a failure is answered
    // with the fixed text. Otherwise the returned pointer leads into this object and must not
    // outlive it.
    try {
        return GetExceptionMessage().c_str();
    } catch (...) {
        return kFormattingFailed;
    }
}

const std::string& CException::GetErrorMessage() const { return m_message; }

const std::string& CException::GetExceptionMessage() const {
    static const std::string failed(kFormattingFailed);
    if (!m_exceptionMessage.empty()) return m_exceptionMessage;
    try {
        // typeid and GetErrorMessage both go by the object's real type. This could not be done in
        // the CException constructor, where a derived object still counts as a CException.
        m_exceptionMessage =
            CString::Format("%s at %s:%d: %s", typeid(*this).name(), m_sourceFileName, m_line, GetErrorMessage());
        return m_exceptionMessage;
    } catch (...) {
        // Left empty so that a later call tries again.
        m_exceptionMessage.clear();
        return failed;
    }
}

CArgumentException::CArgumentException(details::CExceptionText parameterName, details::CExceptionText message,
                                       const char* function, const char* file, int32_t line)
    : CException(errorcodes::InvalidArgument, std::move(message), function, file, line),
      m_parameterName(std::move(parameterName.value)) {}

const std::string& CArgumentException::GetErrorMessage() const {
    if (!m_errorMessage.empty()) return m_errorMessage;
    // The plain message stands when there is no parameter name. With one, the message "Cannot
    // convert to int32_t" and the name "source" give "'Cannot convert to int32_t': parameter name:
    // 'source'".
    m_errorMessage = GetMessage();
    if (!m_parameterName.empty())
        m_errorMessage = CString::Format("'%s': parameter name: '%s'", GetMessage(), m_parameterName);
    return m_errorMessage;
}

CArgumentNullException::CArgumentNullException(details::CExceptionText parameterName, details::CExceptionText message,
                                               const char* function, const char* file, int32_t line)
    : CArgumentException(std::move(parameterName), ArgumentNullMessage(std::move(message.value)), function, file,
                         line) {}

// The value becomes part of the message before CArgumentException stores it, so the parameter name
// is added after both. "3000000000" in ToInt32 gives "Conversion out of range for int32_t:
// argument is out of range, actual value was 3000000000".
CArgumentOutOfRangeException::CArgumentOutOfRangeException(details::CExceptionText parameterName,
                                                           const char* actualValue, details::CExceptionText message,
                                                           const char* function, const char* file, int32_t line)
    : CArgumentException(std::move(parameterName),
                         CString::Format("%s: argument is out of range, actual value was %s", message.value,
                                         actualValue ? actualValue : "<null>"),
                         function, file, line),
      m_actualValue(actualValue ? actualValue : "<null>") {}

// Delegates through c_str, so text after an embedded null character is not kept.
CArgumentOutOfRangeException::CArgumentOutOfRangeException(details::CExceptionText parameterName,
                                                           const std::string& actualValue,
                                                           details::CExceptionText message, const char* function,
                                                           const char* file, int32_t line)
    : CArgumentOutOfRangeException(std::move(parameterName), actualValue.c_str(), std::move(message), function, file,
                                   line) {}

CInvalidOperationException::CInvalidOperationException(details::CExceptionText message, const char* function,
                                                       const char* file, int32_t line)
    : CException(errorcodes::InvalidOperation, std::move(message), function, file, line) {}

// The method name serves twice, in the message and as the function name; null becomes "" in both
// places.
CNotImplementedException::CNotImplementedException(const char* className, const char* methodName, const char* file,
                                                   int32_t line)
    : CException(errorcodes::NotImplemented,
                 CString::Format("'%s': the method '%s' is not implemented", className ? className : "",
                                 methodName ? methodName : ""),
                 methodName, file, line) {}

CNotSupportedException::CNotSupportedException(details::CExceptionText message, const char* function, const char* file,
                                               int32_t line)
    : CException(errorcodes::NotSupported, std::move(message), function, file, line) {}

CNotFoundException::CNotFoundException(details::CExceptionText message, const char* function, const char* file,
                                       int32_t line)
    : CException(errorcodes::NotFound, std::move(message), function, file, line) {}

CTimeoutException::CTimeoutException(details::CExceptionText message, const char* function, const char* file,
                                     int32_t line)
    : CException(errorcodes::Timeout, std::move(message), function, file, line) {}

// Passes 0, as the JSON, version and HTTP types below do, so GetErrorCode cannot tell these apart;
// catch them by type.
CAccessDeniedException::CAccessDeniedException(details::CExceptionText message, const char* function, const char* file,
                                               int32_t line)
    : CException(0, std::move(message), function, file, line) {}

CJsonException::CJsonException(details::CExceptionText message, const char* function, const char* file, int32_t line)
    : CException(0, std::move(message), function, file, line) {}

CVersionException::CVersionException(details::CExceptionText message, const char* function, const char* file,
                                     int32_t line)
    : CException(0, std::move(message), function, file, line) {}

CRestHttpException::CRestHttpException(details::CExceptionText message, const char* function, const char* file,
                                       int32_t line)
    : CException(0, std::move(message), function, file, line) {}

CRestHttpUnauthorizedException::CRestHttpUnauthorizedException(details::CExceptionText message, const char* function,
                                                               const char* file, int32_t line)
    : CRestHttpException(std::move(message), function, file, line) {}

CRestHttpTooManyRequestsException::CRestHttpTooManyRequestsException(details::CExceptionText message,
                                                                     int32_t retryAfterSeconds, const char* function,
                                                                     const char* file, int32_t line)
    : CRestHttpException(std::move(message), function, file, line), m_retryAfterSeconds(retryAfterSeconds) {}

}  // namespace pk

// The certificate does not enter the message, so logging what() leaves it out; handlers fetch it
// with GetCertificate.
CUntrustedCertException::CUntrustedCertException(std::string message, std::string certificate, const char* function,
                                                 const char* file, int32_t line)
    : pk::CException(0, std::move(message), function, file, line), m_certificate(std::move(certificate)) {}
