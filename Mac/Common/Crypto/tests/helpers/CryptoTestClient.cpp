// Signs or decrypts once through a certificate from a test bundle and prints the result as hexadecimal,
// or "THROW <message>": crypto_test_client sign|decrypt <certificate PEM file> <hex data> [algorithm]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Crypto/CryptoServicesClient.h"

static int runProgram(int argc, char** argv) {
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
    program.exit(runProgram(argc, argv));
}
