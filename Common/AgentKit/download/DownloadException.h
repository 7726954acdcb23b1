// The failure type of the download code; it keeps the error code it is given.
#pragma once

#include <cstdint>

#include "Common/PlatformKit/core/Exception.h"

namespace ak::download {

class CDownloadException : public pk::CException {
public:
    CDownloadException(int32_t errorCode, pk::details::CExceptionText message, const char* function, const char* file,
                       int32_t line);
};

}  // namespace ak::download
