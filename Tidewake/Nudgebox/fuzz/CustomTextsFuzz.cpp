// Reads any bytes as the prompt's custom-texts JSON and as an "-AppleLanguages" value: a result or an error,
// never a crash.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Tidewake/Nudgebox/PromptModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ns::ErrorPtr error;
    const auto customization = nudgebox::decodeCustomization(text, &error);
    if (!customization && !error) std::abort();
    for (const auto& language : nudgebox::parseAppleLanguages(text))
        if (language.empty()) std::abort();
    return 0;
}
