#pragma once
// Fixed names the agent's components share.

namespace ak::ids {

// The policy container in the data folder, the one being validated, and the one committed before it.
inline constexpr const char* PolicyFileName = "Policy.zip";
inline constexpr const char* PendingPolicyFileName = "Policy_pending.zip";
inline constexpr const char* OldPolicyFileName = "Policy_old.zip";

}  // namespace ak::ids
