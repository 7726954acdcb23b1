#pragma once
// Keys of the agent's values in the low-integrity configuration store (and of the common key-value store,
// where noted).

namespace ak::ConfigurationNames {

inline constexpr const char* agentId = "agentId";
inline constexpr const char* dataDirectory = "dataDirectory";
inline constexpr const char* enginesDirectory = "enginesDirectory";
inline constexpr const char* logServerDirectory = "logServerDirectory";
inline constexpr const char* cloudRegistrationUri = "cloudRegistrationUri";
inline constexpr const char* cloudWebPortalUri = "cloudWebPortalUri";
inline constexpr const char* apiBasePath = "apiBasePath";
inline constexpr const char* lastSuccessfulCheckIn = "lastSuccessfulCheckIn";
// Common store: since when full binary updates have waited for the maintenance window.
inline constexpr const char* updateBinariesSkippedSince = "Updater_UpdateBinariesSkippedSince";

}  // namespace ak::ConfigurationNames
