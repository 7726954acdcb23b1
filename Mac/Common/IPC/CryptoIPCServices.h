// CryptoIPCServices: signing and decryption with the agent's private key, which never leaves the secure
// store service. Each call opens its own connection and returns nil (nullopt) on any failure.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/IPC/IPCService.h"

class CryptoIPCServices {
public:
    CryptoIPCServices() = delete;

    static std::shared_ptr<IPCService> initService();
    // The signature of `data` by the identity named `certificateName`, with a platform key-algorithm name.
    static std::optional<ns::Data> sign(const ns::Data& data, const std::string& certificateName,
                                        const std::string& algorithm);
    // The plain text; missing or empty plain text is logged with the reply and returned as it came.
    static std::optional<ns::Data> decrypt(const ns::Data& cipherText, const std::string& certificateName);
};
