// printf-style formatting of log messages. Formats may use the platform-log forms "%{public}<conv>" (read as
// "%<conv>") and "%@" for an object (a string, an error, a value or a URL, shown by its description).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

namespace bxformat {

// The format with "%{public}" turned into "%" and "%@" into "%s".
std::string normalize(const char* format);
// vsnprintf into a string; empty when the formatter reports an error.
std::string formatv(const char* format, ...);

// Reduces one argument to what printf takes; objects become text that lives as long as the holder.
template <class T, class Enable = void>
struct Arg {
    const T& value;
    explicit Arg(const T& v) : value(v) {}
    const T& get() const { return value; }
};

template <class T>
struct Arg<T, std::enable_if_t<std::is_enum_v<T>>> {
    std::underlying_type_t<T> value;
    explicit Arg(const T& v) : value(static_cast<std::underlying_type_t<T>>(v)) {}
    std::underlying_type_t<T> get() const { return value; }
};

struct TextArg {
    std::string text;
    const char* get() const { return text.c_str(); }
};

template <>
struct Arg<std::string> {
    const std::string& value;
    explicit Arg(const std::string& v) : value(v) {}
    const char* get() const { return value.c_str(); }
};
template <>
struct Arg<std::string_view> : TextArg {
    explicit Arg(std::string_view v) : TextArg{std::string(v)} {}
};
template <>
struct Arg<std::optional<std::string>> : TextArg {
    explicit Arg(const std::optional<std::string>& v) : TextArg{v ? *v : "(null)"} {}
};
template <>
struct Arg<ns::ErrorPtr> : TextArg {
    explicit Arg(const ns::ErrorPtr& e) : TextArg{e ? e->description() : "(null)"} {}
};
template <>
struct Arg<ns::Error> : TextArg {
    explicit Arg(const ns::Error& e) : TextArg{e.description()} {}
};
template <>
struct Arg<ns::Value> : TextArg {
    explicit Arg(const ns::Value& v) : TextArg{v.isEmpty() ? "(null)" : v.description()} {}
};
template <>
struct Arg<ns::URL> : TextArg {
    explicit Arg(const ns::URL& u) : TextArg{u.absoluteString()} {}
};
template <>
struct Arg<const char*> {
    const char* value;
    explicit Arg(const char* v) : value(v ? v : "(null)") {}
    const char* get() const { return value; }
};
template <>
struct Arg<char*> : Arg<const char*> {
    using Arg<const char*>::Arg;
};

template <class... A>
std::string format(const char* format, const A&... args) {
    if (!format) return {};
    const std::string fmt = normalize(format);
    // The holders live until the end of this full expression, so the C strings they hand out stay valid.
    return formatv(fmt.c_str(), Arg<std::decay_t<A>>(args).get()...);
}

}  // namespace bxformat
