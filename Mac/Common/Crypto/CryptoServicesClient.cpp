/*
 * Hands signing and decryption on to CryptoIPCServices with the arguments unchanged and returns
 * its optional as received; no check, retry or logging is added here, so judging an absent result
 * is left to the caller.
 */
#include "Mac/Common/Crypto/CryptoServicesClient.h"

#include "Mac/Common/IPC/CryptoIPCServices.h"

std::optional<std::vector<uint8_t>> CryptoServicesClient::Sign(const std::vector<uint8_t>& data,
                                                               const std::string& certificateName,
                                                               const std::string& algorithm) {
    return CryptoIPCServices::sign(data, certificateName, algorithm);
}

std::optional<std::vector<uint8_t>> CryptoServicesClient::Decrypt(const std::vector<uint8_t>& cipherText,
                                                                  const std::string& certificateName) {
    return CryptoIPCServices::decrypt(cipherText, certificateName);
}
