/*
 * Reads the program's version from its bundle information and passes on the engine SDK version and
 * the branding record supplied by the platform binding. Nothing is kept between calls.
 */
#include "Common/PlatformKit/build/BuildInfo.h"

#include "Frameworks/Foundation/Bundle.h"

namespace pk {
namespace build {

std::string GetVersionString() { return GetVersionString(ns::Bundle::mainBundle()); }

std::string GetVersionString(const ns::Bundle& bundle) {
    auto version = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString");
    // A value of another type, such as an integer, yields no string and counts as missing.
    return version.string() ? *version.string() : "undefined";
}

std::string GetAfApiVersionString() {
    const std::string version = PlatformEngineSdkProtocolVersion();
    // "v1.7.0" gives first = 1 and last = 5, so five characters remain: "1.7.0". Text that is
    // empty or all "v"s has no such position and gives "".
    const auto first = version.find_first_not_of('v');
    if (first == std::string::npos) return "";
    const auto last = version.find_last_not_of('v');
    return version.substr(first, last - first + 1);
}

}  // namespace build

CBrandingInfo::CBrandingInfo(std::string platformManifestKey, std::string platformVersion,
                             std::string platformDescription, bool useRegistrationUriFallback)
    : m_platformManifestKey(std::move(platformManifestKey)),
      m_platformVersion(std::move(platformVersion)),
      m_platformDescription(std::move(platformDescription)),
      m_useRegistrationUriFallback(useRegistrationUriFallback) {}

CBrandingInfo CBrandingInfo::GetDefault() { return PlatformBrandingInfo(); }

}  // namespace pk
