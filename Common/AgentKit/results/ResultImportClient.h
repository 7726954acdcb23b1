#pragma once
// What the file transfer queue delivers its files through, and how a delivery tells it to keep a file for
// later (CResultImportTransientError) or to drop it (any other exception).

#include <string>

#include "Common/PlatformKit/core/Exception.h"

namespace ak::results {

class IResultImportClient {
public:
    virtual ~IResultImportClient() = default;
    // Returns when the file was delivered.
    virtual void SendResult(const std::string& filePath, const std::string& instanceId) = 0;
};

// A delivery that will never succeed.
class CResultImportError : public pk::CException {
public:
    CResultImportError(pk::details::CExceptionText message, const char* function, const char* file, int32_t line)
        : pk::CException(0, std::move(message), function, file, line) {}
};

// A delivery that may succeed later.
class CResultImportTransientError : public CResultImportError {
public:
    using CResultImportError::CResultImportError;
};

}  // namespace ak::results
