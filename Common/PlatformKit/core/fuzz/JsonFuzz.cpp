// Parses any bytes as a JSON object; what parses must write and read back to the same text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"

namespace {

// Touches every value the way readers do, conversions and failures included.
void Walk(const pk::CJsonValue& value, int depth) {
    try {
        value.as_double();
        value.as_int32();
        value.as_uint64();
        value.is_int32();
    } catch (const pk::CJsonException&) {
    }
    if (value.type() == pk::CJsonValue::ValueType::Array) {
        pk::CJsonArray array = value.as_array();
        for (size_t i = 0; i < array.Size(); ++i) Walk(array.at(i), depth + 1);
    } else if (value.type() == pk::CJsonValue::ValueType::Object) {
        value.find("a");
        try {
            value.at("a");
        } catch (const pk::CJsonException&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        pk::CJsonObject object(text);
        for (const char* name : {"a", "b", ""}) Walk(object.find(name).second, 0);
        std::string written = object.Serialize();
        std::string again = pk::CJsonObject(written).Serialize();
        if (again != written) std::abort();
    } catch (const pk::CJsonException&) {
    }
    return 0;
}
