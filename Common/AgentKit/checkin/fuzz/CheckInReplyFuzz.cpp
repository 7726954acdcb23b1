// Any bytes as the console's synchronize and certificate-request replies: reading either gives a record or
// fails with the JSON reader's, an argument or the attachment type's exception, nothing else.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/AgentKit/checkin/CheckInClient.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"

namespace {

template <typename Read>
void Expect(Read read) {
    try {
        read();
    } catch (const pk::CJsonException&) {
    } catch (const pk::CArgumentOutOfRangeException& e) {
        if (e.GetParameterName() != "\"value\"" || e.GetFunctionName() != "ToAttachmentType") std::abort();
    } catch (const pk::CArgumentException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Expect([&] {
        const pk::CJsonObject reply(text);
        const auto response = ak::checkin::detail::ReadCheckInResponse(reply);
        for (const auto& attachment : response.attachments)
            if (int32_t(attachment.attachmentType) < 0 || int32_t(attachment.attachmentType) > 5) std::abort();
    });
    Expect([&] { ak::checkin::detail::ReadIssueCertificateResponse(pk::CJsonObject(text)); });
    return 0;
}
