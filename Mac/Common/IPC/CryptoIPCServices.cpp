/*
 * Asks the keyhold service to sign or decrypt data, with a new connection for each request that is
 * closed again whether or not a proxy was available. The result is filled in by the reply block,
 * which writes to a local variable and so relies on the proxy being synchronous. No proxy, no
 * reply and a reply without the expected data look the same to the caller: nullopt.
 */
#include "Mac/Common/IPC/CryptoIPCServices.h"

#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

// A missing key and a value that is not data both give nullopt; empty data is still returned as a
// value.
std::optional<ns::Data> dataForKey(const ns::Value& reply, std::string_view key) {
    const ns::Value* value = reply.find(key);
    if (value && value->data()) return *value->data();
    return std::nullopt;
}

}  // namespace

std::shared_ptr<IPCService> CryptoIPCServices::initService() { return connectToKeyhold(); }

std::optional<ns::Data> CryptoIPCServices::sign(const ns::Data& data, const std::string& certificateName,
                                                const std::string& algorithm) {
    traceEnter(BXLogCategoryCryptoServices);
    std::optional<ns::Data> signature;
    auto service = initService();
    if (auto keyhold = service->vendedService<KeyholdProtocol>()) {
        keyhold->sign(data, certificateName, algorithm, [&](ns::Value reply) {
            writeToLog(BXLogCategoryCryptoServices, BXLogLevelInfo, __FILE__, __LINE__, __func__,
                       "Sign data response: %@", reply);
            signature = dataForKey(reply, "signature");
        });
    }
    service->closeConnection();
    traceExit(BXLogCategoryCryptoServices);
    return signature;
}

std::optional<ns::Data> CryptoIPCServices::decrypt(const ns::Data& cipherText, const std::string& certificateName) {
    traceEnter(BXLogCategoryCryptoServices);
    std::optional<ns::Data> plainText;
    auto service = initService();
    if (auto keyhold = service->vendedService<KeyholdProtocol>()) {
        // Empty plain text is logged like a failure but still returned as empty data, so the
        // caller can tell it from nullopt.
        keyhold->decrypt(cipherText, certificateName, [&](ns::Value reply) {
            plainText = dataForKey(reply, "plainText");
            // Only a failure is logged, so plain text never reaches the log.
            if (!plainText || plainText->empty())
                writeToLog(BXLogCategoryCryptoServices, BXLogLevelError, __FILE__, __LINE__, __func__,
                           "Decrypt data: no decrypted data returned. Response: %@", reply);
        });
    }
    service->closeConnection();
    traceExit(BXLogCategoryCryptoServices);
    return plainText;
}
