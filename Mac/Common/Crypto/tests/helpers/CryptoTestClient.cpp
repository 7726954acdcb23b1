// Signs or decrypts once through a certificate from a test bundle and prints the result as hexadecimal,
// or "THROW <message>": crypto_test_client sign|decrypt <certificate PEM file> <hex data> [algorithm]
// With "crypto_test_client request <subject>" it asks the secure store for a certificate request instead
// (a new identity of that name) and prints the request's Base64, or "NONE <error>".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Crypto/CryptoServicesClient.h"
#include "Mac/Common/IPC/IPCService.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "tests/support/FixedLog.h"

static int request(const std::string& subject) {
    std::optional<std::string> text;
    ns::ErrorPtr error;
    auto service = connectToKeyhold();
    if (auto keyhold = service->vendedService<KeyholdProtocol>())
        keyhold->certificateSigningRequest(subject, [&](std::optional<std::string> reply, ns::ErrorPtr replyError) {
            text = std::move(reply);
            error = std::move(replyError);
        });
    service->closeConnection();
    std::printf("%s\n", text ? text->c_str() : ("NONE " + (error ? error->description() : "")).c_str());
    return 0;
}

static int runProgram(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "request") return request(argv[2]);
    if (argc < 4) return 2;
    std::ifstream file(argv[2]);
    std::stringstream pem;
    pem << file.rdbuf();
    const pk::crypto::CCertificate cert(pem.str());
    std::vector<uint8_t> data;
    const std::string hex = argv[3];
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        data.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    try {
        const auto algorithm = static_cast<pk::crypto::SignatureHashAlgorithm>(argc > 4 ? std::atoi(argv[4]) : 1);
        const auto out = std::string(argv[1]) == "sign" ? cert.Sign(data, algorithm) : cert.Decrypt(data);
        for (uint8_t b : out) std::printf("%02x", b);
        std::printf("\n");
    } catch (const pk::CException& e) {
        std::printf("THROW %s\n", e.GetErrorMessage().c_str());
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
