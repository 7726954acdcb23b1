// The platform binding: every interface the portable kit declares for the platform is implemented here,
// once, at link time. Every program and test program links mac_platform (cmake/Project.cmake does it for
// each executable), so none can start without a platform implementation and none registers one.
#pragma once

#include "Common/PlatformKit/build/BuildInfo.h"

class AgentConfiguration;
class AgentContext;

// The program's context for the bindings that the portable kit calls without handing anything down (the
// branding record, the telemetry cache, the key-value store's suite, the download bindings); throws
// std::logic_error when main made none.
AgentContext& programContext();

// The branding record of a given agent configuration (what pk::CBrandingInfo::GetDefault reads from the
// shared one).
pk::CBrandingInfo brandingInfoFromConfiguration(const AgentConfiguration& configuration);
