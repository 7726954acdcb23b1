/*
 * Passes code, message and throw position unchanged to pk::CException, so handlers of that type
 * catch it too.
 */
#include "Common/AgentKit/download/DownloadException.h"

namespace ak::download {

CDownloadException::CDownloadException(int32_t errorCode, pk::details::CExceptionText message, const char* function,
                                       const char* file, int32_t line)
    : pk::CException(errorCode, std::move(message), function, file, line) {}

}  // namespace ak::download
