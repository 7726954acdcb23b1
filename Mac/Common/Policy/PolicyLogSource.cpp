/*
 * Answers the log manager's two policy questions straight from the static policy store and keeps
 * no state itself.
 */
#include "Mac/Common/Policy/PolicyLogSource.h"

#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"

bool PolicyLogSource::HasPolicy() { return ak::policy::CPolicyStore::HasPolicy(); }

std::string PolicyLogSource::GetLoggingLevelName() {
    return ak::policy::LoggingLevelExt::ToString(ak::policy::CPolicyStore::GetPolicy()->agentSettings.loggingLevel);
}
