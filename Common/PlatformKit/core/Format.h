#pragma once
// printf-style formatting shared by CString::Format and CTrace::Format. Arguments are passed through
// C varargs, so each is first reduced to what printf can take: enumerations to their integer value,
// std::string to its C string.

#include <cstddef>
#include <string>
#include <type_traits>

namespace pk::details {

template <typename T>
auto FormatArgument(const T& value) {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<std::underlying_type_t<T>>(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value.c_str();
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return static_cast<const void*>(nullptr);
    } else if constexpr (std::is_array_v<T>) {
        return static_cast<const std::remove_extent_t<T>*>(value);
    } else {
        static_assert(std::is_trivially_copyable_v<T>, "printf-style arguments must be plain values");
        return value;
    }
}

// Measure, then format. Set *failed (and return "") when the formatter reports an error.
std::string FormatVarargs(bool* failed, const char* format, ...);

}  // namespace pk::details
