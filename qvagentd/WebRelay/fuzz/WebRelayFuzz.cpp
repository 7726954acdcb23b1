// The input as a relayed request head: parsed, offered to one handler that answers some requests, and
// shown as a log line would show it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/PlatformKit/web/WebImpl.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/WebRelay/WebRelay.h"
#include "tests/support/FixedLog.h"

namespace {

// libFuzzer's entry points share no object but through the harness's own.
WebRelay& relay() {
    static WebRelay* const relay = new WebRelay;
    return *relay;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bxtest::useFixedLog(std::string("com.example.relayfuzz"), 3, false);
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    relay().addHandler([](std::shared_ptr<pk::web::CWebRequest> request) {
        if (request->GetImpl().request.URL())
            relay().cacheResponse(WebRelay::requestIdentifier(*request), ns::Data{'o', 'k'});
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string head(reinterpret_cast<const char*>(data), size);
    const auto response = relay().listenerRequest(head, ns::UUID());
    if (response.empty() || relay().cachedResponseCount() != 0) std::abort();
    (void)WebRelay::loggableHead(head);
    return 0;
}
