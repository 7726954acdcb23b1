/*
 * Makes the list of tasks the agent offers. GetAvailableTasks starts with the built-in ones that
 * the registration mode allows, then, if there is a policy, takes the operations from its
 * serialization information and keeps the visible ones whose engine the policy has.
 * ReadOfferedOperations does the parsing and drops operations that repeat a built-in task.
 */
#include "Common/AgentKit/policy/AvailableTasks.h"

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/environment/Ids.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/policy/PolicyXml.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/XmlReader.h"

namespace ak::policy {

namespace {

// The name the failures carry, as the control protocol reports them.
constexpr const char* kFunction = "GetAvailableTasksForRegistration";

// The case of ASCII letters only, whatever the locale.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return pk::CString::Compare(a, b, pk::StringComparison::OrdinalIgnoreCase) == 0;
}

// GetAvailableTasks adds these tasks itself, so a copy from the document would appear twice.
// Engine and parameter are joined and compared as one text.
bool IsBuiltInTask(const TaskParameter& candidate) {
    const std::string key = candidate.engineId + candidate.taskDataId;
    for (const char* parameter : {ids::UninstallParameter, ids::CheckInParameter, ids::CheckInUpdateAllParameter})
        if (EqualsIgnoringCase(key, std::string(ids::AgentUpdaterEngine) + parameter)) return true;
    return false;
}

TaskParameter ReadOperation(pk::CXmlReader& reader) {
    TaskParameter task;
    task.name = reader.GetAttributeAs<std::string>("name");
    // The policy name "scan" gives the data id "tasks/scan".
    task.taskDataId = "tasks/" + reader.GetAttributeAs<std::string>("policyName");
    task.operationId = reader.GetAttributeAs<std::string>("operationId");
    task.engineId = reader.GetAttributeAs<std::string>("engineId");
    // Without the attribute the default of TaskParameter stays.
    if (reader.MoveToAttributeByName("userVisible")) task.userVisible = pk::CXmlConvert::To<bool>(reader.GetValue());
    reader.MoveToElement();
    return task;
}

}  // namespace

std::vector<TaskParameter> ReadOfferedOperations(const std::vector<uint8_t>& document) {
    pk::CXmlReader reader(document);
    reader.MoveToContent();
    if (!xml::IsElement(reader, "serializationInformation"))
        throw pk::CInvalidOperationException("No serialization information available", kFunction, __FILE__, __LINE__);
    reader.MoveToElementNamed("operations");
    // Catches a document without an operations element, where the move above found nothing to stop
    // at.
    xml::ExpectElement(reader, "operations", kFunction);
    std::vector<TaskParameter> offered;
    if (reader.IsEmptyElement()) return offered;
    for (;;) {
        xml::ReadWithin(reader, "Invalid document format", kFunction);
        if (xml::IsEndElement(reader, "operations")) return offered;
        if (!xml::IsElement(reader, "operation")) continue;
        TaskParameter candidate = ReadOperation(reader);
        // Hidden operations are returned as well; GetAvailableTasks leaves them out later.
        if (!IsBuiltInTask(candidate)) offered.push_back(std::move(candidate));
    }
}

// The argument has no name and no effect: true and false give the same list.
std::vector<TaskParameter> GetAvailableTasks(bool) {
    const RegistrationMode mode = CAgentEnvironment::GetDefault()->GetRegistrationMode();
    std::vector<TaskParameter> tasks{
        {"Uninstall", ids::UninstallParameter, ids::UninstallOperation, ids::AgentUpdaterEngine, true}};
    // In the other modes only the uninstall task is offered, and the policy isn't looked at.
    if (mode != RegistrationMode::Provisional && mode != RegistrationMode::Registered) return tasks;
    tasks.push_back({"Checkin", ids::CheckInParameter, ids::CheckInOperation, ids::AgentUpdaterEngine, true});
    tasks.push_back({"Checkin and Update all", ids::CheckInUpdateAllParameter, ids::CheckInOperation,
                     ids::AgentUpdaterEngine, true});
    if (!CPolicyStore::HasPolicy()) return tasks;

    const std::vector<TaskParameter> offered =
        ReadOfferedOperations(CPolicyStore::GetContainerPartBytes("serializationInformation.xml"));
    // Held in a local for the whole loop, because the engines are used by reference.
    const auto policy = CPolicyStore::GetPolicy();
    // An operation is listed once for each engine of the policy with its id; others are not offered.
    for (const CEngine& engine : policy->engines.engines) {
        const std::string engineId = engine.id.ToString('D');
        // The engines set the order: with engines A and B, and operations x for B and y for A, y
        // is added before x.
        for (const TaskParameter& candidate : offered)
            if (candidate.userVisible && EqualsIgnoringCase(candidate.engineId, engineId)) tasks.push_back(candidate);
    }
    return tasks;
}

}  // namespace ak::policy
