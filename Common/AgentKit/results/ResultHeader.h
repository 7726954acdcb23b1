#pragma once
// ak::results::CResultHeader: a result of the console's default route as its upload document (the tagged
// header that says who sent what, when and from where, then the result compressed and encrypted to the
// console certificate), and an engine's error report as the small XML document sent in its place.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/crypto/Aes.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "Common/PlatformKit/environment/Environment.h"

namespace ak::results {

// What the header says about the sender; CResultHeader::CurrentSender reads it from the agent.
struct CResultSender {
    pk::crypto::CCertificate consoleCertificate;
    pk::CGuid consoleId;
    std::string agentId;  // hexadecimal text, two digits a byte (the machine's 40-digit id)
    uint16_t listeningPort = 0;
    std::string processOwnerName;
    uint32_t processOwnerId = 0;
    std::string hostName;
    std::string fqdn;
    std::string dnsDomain;
    std::string netbiosDomain;
    std::vector<std::string> ipAddresses;
    pk::CPlatformInformation platform;
};

// What changes from one document to the next: the cipher (its random key and IV), the document's id and
// the clock. Tests fix them to compare whole documents.
struct CUploadSeam {
    std::function<std::unique_ptr<pk::crypto::CAes>()> newCipher;
    std::function<pk::CGuid()> newDocumentId;
    std::function<pk::CUtcDateTime()> now;

    // A random AES-128 key and IV, a random GUID and the system clock.
    static CUploadSeam System();
};

class CResultHeader {
public:
    // The complete upload document from the current agent's facts (read now, CurrentSender) with the system's
    // seam.
    static std::vector<uint8_t> AddHeaderForUpload(const pk::CGuid& engineId, const pk::CGuid& documentTypeId,
                                                   const std::string& instanceId, const std::vector<uint8_t>& result);
    static std::vector<uint8_t> AddHeaderForUpload(const CResultSender& sender, const CUploadSeam& seam,
                                                   const pk::CGuid& engineId, const pk::CGuid& documentTypeId,
                                                   const std::string& instanceId, const std::vector<uint8_t>& result);
    // The agent environment's console certificate and ids, the policy's listening port and the host's
    // facts. No console certificate throws pk::CInvalidOperationException before anything else is read.
    static CResultSender CurrentSender();
    // The host's facts of the sender (process owner, names, addresses, platform) from pk::CEnvironment.
    static void ReadHostFacts(CResultSender& sender);
    // <error number="N"><description><![CDATA[...]]></description></error> after the XML declaration.
    static std::vector<uint8_t> WrapError(uint64_t errorNumber, const std::string& errorDescription);
};

}  // namespace ak::results
