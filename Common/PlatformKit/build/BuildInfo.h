// What the installed agent reports about itself: its version, the engine SDK interface version it serves,
// and its branding record.
#pragma once

#include <string>

namespace ns {
class Bundle;
}

namespace pk {
namespace build {

// "CFBundleShortVersionString" of the program's main bundle; "undefined" when it has none.
std::string GetVersionString();
// The same for a given bundle.
std::string GetVersionString(const ns::Bundle& bundle);
// The newest engine SDK protocol's version without its "v"s: 1.7.0.
std::string GetAfApiVersionString();

}  // namespace build

class CBrandingInfo {
public:
    CBrandingInfo() = default;
    CBrandingInfo(std::string platformManifestKey, std::string platformVersion, std::string platformDescription,
                  bool useRegistrationUriFallback);

    // Read from the shared agent configuration on every call.
    static CBrandingInfo GetDefault();

    const std::string& GetPlatformManifestKey() const { return m_platformManifestKey; }
    const std::string& GetPlatformVersion() const { return m_platformVersion; }
    const std::string& GetPlatformDescription() const { return m_platformDescription; }
    bool GetUseRegistrationUriFallback() const { return m_useRegistrationUriFallback; }

private:
    std::string m_platformManifestKey;
    std::string m_platformVersion;
    std::string m_platformDescription;
    bool m_useRegistrationUriFallback = false;
};

// Defined by the platform binding: the newest engine SDK protocol's version text ("v1.7.0") and the
// branding record of the shared agent configuration.
namespace build {
std::string PlatformEngineSdkProtocolVersion();
}  // namespace build
CBrandingInfo PlatformBrandingInfo();

}  // namespace pk
