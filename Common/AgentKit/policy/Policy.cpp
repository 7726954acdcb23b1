/*
 * Builds the policy in its constructor from parts and sections that CPolicyStore delivers. Policy
 * information, agent settings and engines must be readable, and a failure there ends the
 * construction. They come first because later steps use them: custom result routes need the file
 * transfer settings, and managed content sources need the policy id. The other parts may be
 * absent. Bad content in the capability versions, the reboot settings or a single section document
 * is absorbed, so the rest of the policy still loads.
 */
#include "Common/AgentKit/policy/Policy.h"

#include <exception>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/policy/PolicyXml.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Trace.h"

// The arguments are evaluated only when the level is traced, so they must not have effects the
// code relies on.
#define POLICY_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::policy {

namespace {

// The first three parts are mandatory, the next four optional. The last two constants name
// sections, which hold several parts each, and are compared with the names from GetSectionNames.
constexpr const char* kPolicyInformationPart = "policyInformation.xml";
constexpr const char* kAgentSettingsPart = "agentSettings.xml";
constexpr const char* kEnginesPart = "engines.xml";
constexpr const char* kVendorPart = "vendor.xml";
constexpr const char* kCapabilityVersionsPart = "capabilityVersions.xml";
constexpr const char* kRebootSettingsV2Part = "agentRebootSettingsV2.xml";
constexpr const char* kLegacyRebootSettingsPart = "agentRebootSettings.xml";
constexpr const char* kCustomResultRoutesSection = "customResultRoutes";
constexpr const char* kManagedContentSourcesSection = "agentManagedContentSources";

// The placeholders of the managed content sources; a value that cannot be had stays empty.
Placeholders MakePlaceholders(const CPolicyInformation& policyInformation) {
    // Filled one after the other, so a failure to get the console id still leaves the agent id in
    // place. The console id is what replaces "[tenantId]".
    std::string agentId, consoleId;
    try {
        const auto environment = CAgentEnvironment::GetDefault();
        agentId = environment->agentId;
        consoleId = environment->GetConsoleId().ToString('D');
    } catch (const std::exception& e) {
        POLICY_TRACE(Error, 'E', "Unable to determine agent or console Id: %s", e.what());
    }
    return {{"[policyId]", policyInformation.id.ToString('D')},
            {"[agentId]", std::move(agentId)},
            {"[tenantId]", std::move(consoleId)}};
}

}  // namespace

void CPolicyInformation::Read(pk::CXmlReader& reader) {
    reader.MoveToElementNamed("policy");
    // Without the element the reader stands at the end, and the attribute range refuses it.
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("id"))
            id = pk::CXmlConvert::To<pk::CGuid>(attribute.GetValue());
        else if (attribute.IsNamed("console"))
            console = attribute.GetValue();
        else if (attribute.IsNamed("ver"))
            ver = attribute.GetValueAs<unsigned int>();
        else if (attribute.IsNamed("name"))
            name = attribute.GetValue();
        else if (attribute.IsNamed("version"))
            version = pk::CXmlConvert::To<pk::CGuid>(attribute.GetValue());
    }
    // The rest is read to the end although nothing more is taken from it, so the whole part passes
    // through the parser and not just its first element.
    reader.MoveToElement();
    while (reader.Read() != pk::XmlNodeType::None) {
    }
}

// All or nothing: an exception anywhere clears the list, so after two good entries a third with a
// malformed versionId gives an empty result and not two entries. The caller sees no difference
// from a part without capabilities, apart from the trace.
std::vector<CCapabilityVersion> ReadCapabilityVersions(pk::CXmlReader& reader) {
    std::vector<CCapabilityVersion> capabilities;
    try {
        reader.MoveToElementNamed("capabilities");
        xml::ExpectElement(reader, "capabilities", __func__);
        // An empty element has no closing tag, so the loop below would miss its end and run on to
        // the end of the document.
        if (reader.IsEmptyElement()) {
            POLICY_TRACE(Warning, 'W', "Empty capabilities element.");
            return capabilities;
        }
        for (;;) {
            xml::ReadWithin(reader, "Capability Version Read Invalid document format", __func__);
            if (xml::IsEndElement(reader, "capabilities")) break;
            if (!xml::IsElement(reader, "capability")) continue;
            CCapabilityVersion capability;
            for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
                if (attribute.IsNamed("type"))
                    capability.type = attribute.GetValue();
                else if (attribute.IsNamed("versionName"))
                    capability.versionName = attribute.GetValue();
                else if (attribute.IsNamed("versionId"))
                    capability.versionId = pk::CXmlConvert::To<pk::CGuid>(attribute.GetValue());
                else if (attribute.IsNamed("version"))
                    capability.version = attribute.GetValueAs<int>();
            }
            reader.MoveToElement();
            // Only traced: the entry is appended all the same, so the list has one item for each
            // capability element.
            if (capability.type.empty() && capability.versionName.empty() && capability.versionId == pk::CGuid() &&
                capability.version == 0)
                POLICY_TRACE(Warning, 'W', "Capability element without attributes.");
            capabilities.push_back(std::move(capability));
        }
    } catch (const std::exception& e) {
        POLICY_TRACE(Error, 'E', "Unable to read capability versions. Error: %s", e.what());
        capabilities.clear();
    }
    return capabilities;
}

// The indexes into mandatory follow the order of the names in the request, so the two must be
// changed together. The blocks end each reader before the next one starts.
CPolicy::CPolicy(const CKey&) {
    // The mandatory parts come from one opening of the container; none of their failures is caught.
    const auto mandatory = CPolicyStore::GetContainerPartBytes(
        std::vector<std::string>{kPolicyInformationPart, kAgentSettingsPart, kEnginesPart});
    {
        pk::CXmlReader reader(mandatory[0]);
        policyInformation.Read(reader);
    }
    {
        pk::CXmlReader reader(mandatory[1]);
        agentSettings.Read(reader);
    }
    {
        pk::CXmlReader reader(mandatory[2]);
        engines.Read(reader, MachinePlatform());
    }

    // Without the part vendorSignerInfo keeps its initial state. A part that is there but cannot
    // be read ends the construction, since nothing here catches the failure.
    if (CPolicyStore::PartExists(kVendorPart)) {
        const auto bytes = CPolicyStore::GetContainerPartBytes(kVendorPart);
        pk::CXmlReader reader(bytes);
        reader.MoveToElementNamed("signerInfo");
        vendorSignerInfo.Read(reader);
    }

    if (CPolicyStore::PartExists(kCapabilityVersionsPart)) {
        const auto bytes = CPolicyStore::GetContainerPartBytes(kCapabilityVersionsPart);
        pk::CXmlReader reader(bytes);
        capabilityVersions = ReadCapabilityVersions(reader);
    }

    // At most one of the two reboot parts; a bad one costs only the settings it did not reach.
    if (CPolicyStore::PartExists(kRebootSettingsV2Part)) {
        POLICY_TRACE(Verbose, 'V', "Reading agent reboot settings v2 (%s)", kRebootSettingsV2Part);
        try {
            const auto bytes = CPolicyStore::GetContainerPartBytes(kRebootSettingsV2Part);
            pk::CXmlReader reader(bytes);
            rebootSettings.Read(reader, false);
        } catch (const std::exception& e) {
            POLICY_TRACE(Error, 'E', "Unable to read agent reboot settings v2. Error: %s", e.what());
        }
    } else if (CPolicyStore::PartExists(kLegacyRebootSettingsPart)) {
        POLICY_TRACE(Verbose, 'V', "Reading legacy agent reboot settings (%s).", kLegacyRebootSettingsPart);
        try {
            const auto bytes = CPolicyStore::GetContainerPartBytes(kLegacyRebootSettingsPart);
            pk::CXmlReader reader(bytes);
            rebootSettings.Read(reader, true);
        } catch (const std::exception& e) {
            POLICY_TRACE(Error, 'E', "Unable to read legacy agent reboot settings. Error: %s", e.what());
        }
    }

    // Sections with other names are skipped. Neither of the two handled here has to exist; without
    // them the lists stay empty.
    for (const std::string& section : CPolicyStore::GetSectionNames("")) {
        if (section == kCustomResultRoutesSection) {
            const auto names = CPolicyStore::GetSectionPartNames(section);
            const auto parts = CPolicyStore::GetSectionPartBytes(section, names);
            for (const auto& bytes : parts) {
                pk::CXmlReader reader(bytes);
                try {
                    // The route is appended only after Create has returned, so a refused document
                    // adds nothing and the loop goes on with the next one.
                    customResultRoutes.push_back(
                        CCustomResultRouteFactory::Create(reader, agentSettings.fileTransferSettings));
                } catch (const pk::CException&) {
                    // The factory traced why it refused the route.
                }
            }
        } else if (section == kManagedContentSourcesSection) {
            // Made once for all sources of the section, and only if the section exists. The id
            // comes from policyInformation, which has to be read by then.
            const Placeholders placeholders = MakePlaceholders(policyInformation);
            POLICY_TRACE(Verbose, 'V', "Found agent managed content sources.");
            const auto names = CPolicyStore::GetSectionPartNames(section);
            const auto parts = CPolicyStore::GetSectionPartBytes(section, names);
            // The traces rely on parts[i] belonging to names[i], which is why the parts are
            // requested with that same list of names.
            for (size_t i = 0; i < parts.size(); ++i) {
                POLICY_TRACE(Verbose, 'V', "Loading source for content id: '%s'", names[i]);
                // The try is inside the loop, so a source that fails is traced under its content
                // id and the ones after it are still loaded.
                try {
                    pk::CXmlReader reader(parts[i]);
                    managedContentSources.push_back(ManagedContentSourceFactory::Create(reader, placeholders));
                    POLICY_TRACE(Verbose, 'V', "Added content source for content id '%s'.", names[i]);
                } catch (const std::exception& e) {
                    POLICY_TRACE(Error, 'E', "Error reading managed content source %s: %s", names[i], e.what());
                }
            }
        }
    }
}

}  // namespace ak::policy
