/*
 * Declares a hierarchy rooted in CException, itself a std::exception, so a handler can catch one
 * kind, a group such as the argument or HTTP exceptions, or the whole family. An object carries
 * its message, function name, file name, line and an error code. Messages reach the base through
 * CExceptionText, which takes both kinds of string and turns a null C string into an empty one.
 * The full text is built on demand in mutable members, so const getters may write to the object on
 * first use.
 */
#pragma once
// The failure family of the portable core. Throw sites pass the plain function name, the full source
// path and the line: throw pk::CInvalidOperationException("text", __func__, __FILE__, __LINE__);

#include <cstdint>
#include <exception>
#include <string>

namespace pk {

namespace details {
// A message or name given either as a string (moved in) or as a C string (copied; null gives "").
struct CExceptionText {
    // Not explicit, so that a literal converts at the throw site; through the std::string
    // constructor alone it would need two user-defined conversions, which C++ does not chain.
    CExceptionText(const char* text) : value(text ? text : "") {}
    CExceptionText(std::string text) : value(std::move(text)) {}
    std::string value;
};
}  // namespace details

class CException : public std::exception {
public:
    CException(int32_t errorCode, details::CExceptionText message, const char* function, const char* file,
               int32_t line);
    // Declaring the destructor means no move operations are generated, so moving an exception
    // still copies the strings of this base.
    ~CException() override;

    // The full text (GetExceptionMessage).
    const char* what() const noexcept override;
    // The plain error text.
    virtual const std::string& GetErrorMessage() const;
    // "<type> at <file>:<line>: <error text>", built once; never throws.
    virtual const std::string& GetExceptionMessage() const;

    // 0 for types that have no code of their own.
    int32_t GetErrorCode() const { return m_errorCode; }
    // The text as the base constructor received it; GetErrorMessage may add to it in a derived
    // type.
    const std::string& GetMessage() const { return m_message; }
    const std::string& GetFunctionName() const { return m_functionName; }
    const std::string& GetSourceFileName() const { return m_sourceFileName; }
    int32_t GetLine() const { return m_line; }

private:
    std::string m_message;
    std::string m_functionName;
    // Last path component only, not the full path that was passed in.
    std::string m_sourceFileName;
    int32_t m_line;
    int32_t m_errorCode;
    // Empty until GetExceptionMessage first succeeds, then left unchanged, since callers hold
    // references and what() pointers into it.
    mutable std::string m_exceptionMessage;
};

class CArgumentException : public CException {
public:
    CArgumentException(details::CExceptionText parameterName, details::CExceptionText message, const char* function,
                       const char* file, int32_t line);

    // The message, or "'<message>': parameter name: '<name>'" when a parameter name is given.
    const std::string& GetErrorMessage() const override;
    const std::string& GetParameterName() const { return m_parameterName; }

private:
    std::string m_parameterName;
    // Kept apart from m_message, which GetErrorMessage needs unchanged as its input.
    mutable std::string m_errorMessage;
};

// An empty message is replaced by a default text, so throw sites may pass "".
class CArgumentNullException : public CArgumentException {
public:
    CArgumentNullException(details::CExceptionText parameterName, details::CExceptionText message, const char* function,
                           const char* file, int32_t line);
};

class CArgumentOutOfRangeException : public CArgumentException {
public:
    // A null actual value is shown as "<null>".
    CArgumentOutOfRangeException(details::CExceptionText parameterName, const char* actualValue,
                                 details::CExceptionText message, const char* function, const char* file, int32_t line);
    CArgumentOutOfRangeException(details::CExceptionText parameterName, const std::string& actualValue,
                                 details::CExceptionText message, const char* function, const char* file, int32_t line);
    const std::string& GetActualValue() const { return m_actualValue; }

private:
    // Holds "<null>" for a null value, so that case cannot be told from the same literal text.
    std::string m_actualValue;
};

class CInvalidOperationException : public CException {
public:
    CInvalidOperationException(details::CExceptionText message, const char* function, const char* file, int32_t line);
};

class CNotImplementedException : public CException {
public:
    CNotImplementedException(const char* className, const char* methodName, const char* file, int32_t line);
};

class CNotSupportedException : public CException {
public:
    CNotSupportedException(details::CExceptionText message, const char* function, const char* file, int32_t line);
};

class CNotFoundException : public CException {
public:
    CNotFoundException(details::CExceptionText message, const char* function, const char* file, int32_t line);
};

class CTimeoutException : public CException {
public:
    CTimeoutException(details::CExceptionText message, const char* function, const char* file, int32_t line);
};

class CAccessDeniedException : public CException {
public:
    CAccessDeniedException(details::CExceptionText message, const char* function, const char* file, int32_t line);
};

class CJsonException : public CException {
public:
    CJsonException(details::CExceptionText message, const char* function, const char* file, int32_t line);
};

class CVersionException : public CException {
public:
    CVersionException(details::CExceptionText message, const char* function, const char* file, int32_t line);
};

// A handler for this type also takes the two types derived from it, so handlers for those must
// come first.
class CRestHttpException : public CException {
public:
    CRestHttpException(details::CExceptionText message, const char* function, const char* file, int32_t line);
};

class CRestHttpUnauthorizedException : public CRestHttpException {
public:
    CRestHttpUnauthorizedException(details::CExceptionText message, const char* function, const char* file,
                                   int32_t line);
};

class CRestHttpTooManyRequestsException : public CRestHttpException {
public:
    CRestHttpTooManyRequestsException(details::CExceptionText message, int32_t retryAfterSeconds, const char* function,
                                      const char* file, int32_t line);
    // The number handed to the constructor, without a range check; zero or a negative value comes
    // back as it is.
    int32_t GetRetryAfterSeconds() const { return m_retryAfterSeconds; }

private:
    int32_t m_retryAfterSeconds;
};

// HRESULT-style codes of the family, as their 32-bit patterns.
namespace errorcodes {
// The cast is needed because the pattern exceeds the int32_t maximum: 0x80070057 becomes
// -2147024809.
inline constexpr int32_t InvalidArgument = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t InvalidOperation = static_cast<int32_t>(0x80131509u);
inline constexpr int32_t NotImplemented = static_cast<int32_t>(0x80004001u);
inline constexpr int32_t NotSupported = static_cast<int32_t>(0xF3351BB6u);
// The one positive code here, so a test for negative values does not catch it.
inline constexpr int32_t NotFound = 2;
inline constexpr int32_t Timeout = static_cast<int32_t>(0x80131906u);
}  // namespace errorcodes

}  // namespace pk

// The server's certificate was not trusted; carries it as Base64 DER text.
class CUntrustedCertException : public pk::CException {
public:
    // Takes std::string directly and not CExceptionText, so a null C string must not be passed for
    // either text.
    CUntrustedCertException(std::string message, std::string certificate, const char* function, const char* file,
                            int32_t line);
    const std::string& GetCertificate() const { return m_certificate; }

private:
    std::string m_certificate;
};
