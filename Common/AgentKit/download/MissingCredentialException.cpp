/*
 * Turns a credential id and an optional extra text into the message of a not-found exception. The
 * text is complete before the base class is constructed, which takes it as its message.
 */
#include "Common/AgentKit/download/MissingCredentialException.h"

#include "Common/PlatformKit/core/String.h"

namespace ak::download {

CMissingCredentialException::CMissingCredentialException(const std::string& credentialId,
                                                         pk::details::CExceptionText extraMessage, const char* function,
                                                         const char* file, int32_t line)
    : pk::CNotFoundException(BuildExceptionMessage(credentialId, extraMessage.value), function, file, line) {}

// Static, because the constructor calls it before the object's base exists.
std::string CMissingCredentialException::BuildExceptionMessage(const std::string& credentialId,
                                                               const std::string& extraMessage) {
    std::string message = pk::CString::Format("Credential with id '%s' is missing.", credentialId);
    if (!extraMessage.empty()) message += " " + extraMessage;
    return message;
}

}  // namespace ak::download
