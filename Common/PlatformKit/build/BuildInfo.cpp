#include "Common/PlatformKit/build/BuildInfo.h"

#include "Frameworks/Foundation/Bundle.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/Logging/AgentConfiguration.h"

namespace pk {
namespace build {

std::string GetVersionString() { return GetVersionString(ns::Bundle::mainBundle()); }

std::string GetVersionString(const ns::Bundle& bundle) {
  auto version = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString");
  return version.string() ? *version.string() : "undefined";
}

std::string GetAfApiVersionString() {
  auto description = enginesdk::EngineSDKProtocolv1_7();
  auto it = description.find(enginesdk::kVersionKey);
  std::string version = it != description.end() && it->second.string() ? *it->second.string() : "";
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

CBrandingInfo CBrandingInfo::GetDefault() { return FromConfiguration(AgentConfiguration::shared()); }

CBrandingInfo CBrandingInfo::FromConfiguration(const AgentConfiguration& configuration) {
  return CBrandingInfo(configuration.platformManifestKey().value_or(""), configuration.platformVersion().value_or(""),
                       configuration.platformDescription().value_or(""),
                       configuration.useRegistrationUriFallback());
}

}  // namespace pk
