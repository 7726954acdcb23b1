// Any bytes as a certificate-control message: reading either gives entries or fails with one of the
// message's own reasons; every entry's texts are upper case and its certificate bytes come from the input.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/AgentKit/checkin/CertificateControlMessage.h"
#include "Common/PlatformKit/core/Exception.h"

namespace {

bool Upper(const std::string& text) {
    for (const unsigned char c : text)
        if (std::islower(c)) return false;
    return true;
}

bool Known(const std::string& message) {
    for (const char* reason :
         {"Invalid certificate control message size", "Invalid certificate control message magic",
          "Unable to read numeric value. Invalid message size", "Unable to read string. Invalid message size",
          "Unable to read certificate. Invalid message size"})
        if (message == reason) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ak::checkin::CCertificateControlMessage message(std::vector<uint8_t>(data, data + size));
    try {
        const auto entries = message.GetCertificateControlEntries();
        // Each entry takes at least its 4-byte length and one 4-byte field.
        if (entries.size() > size / 8) std::abort();
        for (const auto& entry : entries) {
            if (!Upper(entry.GetStoreName()) || !Upper(entry.GetCertificateThumbprint())) std::abort();
            if (entry.GetCertificate().GetRawData().size() > size) std::abort();
            entry.GetCertificate().GetSubjectName();
        }
        if (message.GetPosition() > size) std::abort();
    } catch (const pk::CInvalidOperationException& e) {
        if (!Known(e.GetErrorMessage())) std::abort();
    }
    return 0;
}
