#pragma once
// A reboot control call that answered a failure: the exception carries reboot control's own result, which
// the exception-to-error wrappers hand on as the error's code (XplatExceptionSupport.h).

#include <cstdint>

#include "Common/PlatformKit/core/Exception.h"

class CRebootLockException : public pk::CException {
public:
    static constexpr int32_t kErrorCode = static_cast<int32_t>(0x80004005);

    CRebootLockException(uint32_t result, pk::details::CExceptionText message, const char* function, const char* file,
                         int32_t line)
        : pk::CException(kErrorCode, std::move(message), function, file, line), result_(result) {}

    uint32_t GetResult() const { return result_; }

private:
    uint32_t result_;
};
