// Parses any text as a URL, changes it through the setters with text from the input, and checks that
// the URL's text reads back as the same URL.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/PlatformKit/core/Url.h"

namespace {

// Text without "://" is read with "https://" put in front, by design; every other text must read back
// as the URL that wrote it.
void CheckReparses(const pk::CUrl& url) {
    if (!url.HasComponents() || url.ToString().find("://") == std::string::npos) return;
    if (pk::CUrl(url.ToString()).ToString() != url.ToString()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    pk::CUrl url(input.ConsumeRandomLengthString(256));
    url.GetScheme();
    url.GetHostName();
    url.GetPath();
    url.GetPort();
    url.IsEmpty();
    pk::CUrl::SplitQuery(url.GetQueryString());
    CheckReparses(url);

    while (input.remaining_bytes() > 0) {
        std::string text = input.ConsumeRandomLengthString(64);
        switch (input.ConsumeIntegralInRange<int>(0, 9)) {
            case 0:
                url.SetHostName(text);
                break;
            case 1:
                url.SetPath(text);
                break;
            case 2:
                url.AppendPath(text);
                break;
            case 3:
                url.AddQueryParameter(text, input.ConsumeRandomLengthString(16), input.ConsumeBool());
                break;
            case 4:
                url.SetQueryString(text);
                break;
            case 5:
                url.SetPort(input.ConsumeIntegral<int32_t>());
                break;
            case 6:
                url.SetScheme(text);
                break;
            case 7: {
                // Decoding undoes encoding, except for text that is not UTF-8 (which decodes to itself).
                std::string encoded = pk::CUrl::UrlEncode(text);
                std::string decoded = pk::CUrl::UrlDecode(encoded);
                if (decoded != text && decoded != encoded) std::abort();
                break;
            }
            case 8:
                pk::CUrl::SplitQuery(text);
                pk::CUrl::UrlEscape(text);
                break;
            case 9:
                url = pk::CUrl(url);
                break;
        }
        CheckReparses(url);
    }
    return 0;
}
