// The failure of a source whose credential the store does not hold; the backend skips such a source.
#pragma once

#include <cstdint>
#include <string>

#include "Common/PlatformKit/core/Exception.h"

namespace ak::download {

class CMissingCredentialException : public pk::CNotFoundException {
public:
    // A null or empty extra message adds nothing.
    CMissingCredentialException(const std::string& credentialId, pk::details::CExceptionText extraMessage,
                                const char* function, const char* file, int32_t line);

    // "Credential with id '<id>' is missing.", then one blank and the extra message when there is one.
    static std::string BuildExceptionMessage(const std::string& credentialId, const std::string& extraMessage);
};

}  // namespace ak::download
