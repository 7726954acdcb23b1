/*
 * Hands the failure details to the base exception and joins message and zip code into one text
 * when that text is first asked for.
 */
#include "Common/PlatformKit/packaging/OpcException.h"

#include "Common/PlatformKit/core/String.h"

namespace pk {

COpcException::COpcException(const char* message, const char* function, const char* file, int32_t line)
    : CException(0, message, function, file, line) {}

COpcException::COpcException(int32_t errorCode, details::CExceptionText message, const char* function, const char* file,
                             int32_t line)
    : CException(errorCode, std::move(message), function, file, line) {}

const std::string& COpcException::GetErrorMessage() const {
    if (!m_errorText.empty()) return m_errorText;
    std::string zipText;
    if (GetErrorCode() != 0) zipText = CString::Format("Zip error: %lu.", static_cast<unsigned long>(GetErrorCode()));
    const std::string& message = GetMessage();
    // Code 2 with the message "Read failed" gives "Read failed: Zip error: 2."; an empty message
    // leaves the zip text alone, and code 0 leaves the message alone.
    if (message.empty())
        m_errorText = zipText;
    else
        m_errorText = zipText.empty() ? message : CString::Format("%s: %s", message, zipText);
    return m_errorText;
}

}  // namespace pk
