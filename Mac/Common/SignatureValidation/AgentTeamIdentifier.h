#pragma once
// The maker's team identifier: the organisational unit of the certificate that signs the agent's own
// programs. The build reads it from this line too (cmake/Project.cmake) for its development identity.

#include <string_view>

inline constexpr std::string_view kAgentTeamIdentifier = "Q4ZK8R2MX7";
