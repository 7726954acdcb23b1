#pragma once
// The failure type of both package readers (OPC packages and signed versioned containers).

#include <cstdint>
#include <string>

#include "Common/PlatformKit/core/Exception.h"

namespace pk {

class COpcException : public CException {
public:
    // Code 0: a refusal of the package itself. Only the archive read failures give a code (2, 282).
    COpcException(const char* message, const char* function, const char* file, int32_t line);
    COpcException(int32_t errorCode, details::CExceptionText message, const char* function, const char* file,
                  int32_t line);

    // The message, with "Zip error: <code>." appended when the code is not 0; built once.
    const std::string& GetErrorMessage() const override;

private:
    mutable std::string m_errorText;
};

}  // namespace pk
