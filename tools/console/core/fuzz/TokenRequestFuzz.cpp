// Any bytes as the parts of a token request (authorization header, form body, client id) and as an agent
// certificate or request: every refusal says why, and a request either fails or is answered.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/console/core/TokenRequest.h"
#include "tools/console/core/TokenService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto check = [](const console::ParseResult& result) {
        if (!result.ok && result.error.empty()) std::abort();
    };
    check(console::ParseBasicAuthorization(text));
    check(console::ParseBasicAuthorization("Basic " + text));
    check(console::ParseForm(text));
    check(console::ParseClientId(text));
    check(console::ParseClientId("qv.site://" + text));
    console::Utf16LeOf(text);
    if (const auto bytes = console::DecodeBase64(text); bytes && console::EncodeBase64(*bytes) != text) std::abort();

    static console::TokenService service("00112233445566778899aabbccddeeff", std::string(32, 'k'));
    service.setAgentKey("a", text);
    const size_t half = size / 2;
    const auto answer =
        service.handle("Basic " + text.substr(0, half), "application/x-www-form-urlencoded", text.substr(half), 1000);
    if (answer.status != 200 && answer.status != 400 && answer.status != 401) std::abort();
    service.verify(text, 1000);
    return 0;
}
