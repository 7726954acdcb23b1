// Base64 (strict and lenient) and hexadecimal texts, as certificates, serial numbers and keys arrive in
// them: what decodes encodes back to the same bytes, failures are the documented ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto strict = pk::CConvert::FromBase64StringStrict(text)) {
        // Unused low bits of the last character may be set, so the text itself need not come back.
        if (pk::CConvert::FromBase64StringStrict(pk::CConvert::ToBase64String(*strict)) != strict) std::abort();
        if (pk::CConvert::FromBase64String(text) != *strict) std::abort();
    }
    const std::vector<uint8_t> lenient = pk::CConvert::FromBase64String(text);
    if (pk::CConvert::FromBase64String(pk::CConvert::ToBase64String(lenient)) != lenient) std::abort();
    try {
        const std::vector<uint8_t> bytes = pk::CConvert::FromHexString(text);
        const std::string hex = pk::CConvert::ToHexString(bytes.data(), bytes.size());
        if (pk::CConvert::FromHexString(hex) != bytes) std::abort();
    } catch (const std::length_error&) {
    } catch (const pk::CException&) {
    }
    return 0;
}
