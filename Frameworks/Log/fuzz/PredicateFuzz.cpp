// A predicate text: what parses formats to a text that parses to an equal predicate, and evaluates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Frameworks/Log/Predicate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto predicate = oslog::Predicate::parse(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!predicate) {
        if (error.empty()) std::abort();
        return 0;
    }
    auto again = oslog::Predicate::parse(predicate->format());
    if (!again || !(*again == *predicate)) std::abort();
    oslog::Record record{{}, 1, "/usr/bin/x", "com.example", "cat", oslog::Type::Error, "message"};
    predicate->evaluate(record);
    return 0;
}
