#pragma once
// Keys of the agent's values in the low-integrity configuration store.

namespace ak::ConfigurationNames {

inline constexpr const char* agentId = "agentId";
inline constexpr const char* dataDirectory = "dataDirectory";
inline constexpr const char* enginesDirectory = "enginesDirectory";
inline constexpr const char* logServerDirectory = "logServerDirectory";
inline constexpr const char* cloudRegistrationUri = "cloudRegistrationUri";
inline constexpr const char* cloudWebPortalUri = "cloudWebPortalUri";
inline constexpr const char* apiBasePath = "apiBasePath";
inline constexpr const char* lastSuccessfulCheckIn = "lastSuccessfulCheckIn";

}  // namespace ak::ConfigurationNames
