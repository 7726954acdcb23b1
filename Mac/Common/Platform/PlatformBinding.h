// The platform binding: every interface the portable kit declares for the platform is implemented here,
// once, at link time. Every program and test program links mac_platform (cmake/Project.cmake does it for
// each executable), so none can start without a platform implementation and none registers one.
#pragma once

#include "Common/PlatformKit/build/BuildInfo.h"

class AgentConfiguration;

// The branding record of a given agent configuration (what pk::CBrandingInfo::GetDefault reads from the
// shared one).
pk::CBrandingInfo brandingInfoFromConfiguration(const AgentConfiguration& configuration);
