/*
 * Reads the engines part of the policy into objects and answers lookups on them.
 * CEngineCollection::Read walks the engines, CEngine::Read handles one engine, and the smaller
 * Read methods each take one nested element. Each expects the reader on its own start element and
 * leaves it where the caller's loop can read on. Packages are matched to the installed platform
 * during reading, so an engine keeps only the chosen package's tag, as its manifest key. Engines
 * without a usable key are dropped, and the key lists are derived from those that remain.
 */
#include "Common/AgentKit/policy/Engines.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <set>

#include "Common/AgentKit/policy/PolicyXml.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/environment/Environment.h"

namespace ak::policy {

namespace {

// The position of a text is the numeric value of its enum member, so the order must follow
// ExecutionType: "CommandLine" stands at index 2 and parses to the member with value 2.
constexpr const char* kExecutionTypeTexts[] = {"Service", "RPCV1", "CommandLine"};
// Same rule as above, for InstallBehavior.
constexpr const char* kInstallBehaviorTexts[] = {"Normal", "DeferToShutdown"};
constexpr const char* kEngineReadFormat = "Engine Read Invalid document format";

// The array's size comes from its type, so a new text is covered without changing the loop. The
// match is case-sensitive, and a null text matches nothing and ends in the exception, reported as
// an empty value.
template <typename Enum, size_t N>
Enum ParseText(const char* text, const char* const (&texts)[N]) {
    for (size_t value = 0; value < N; ++value)
        if (text && std::strcmp(text, texts[value]) == 0) return Enum(value);
    throw pk::CArgumentOutOfRangeException("value", text ? text : "", "", "Parse", __FILE__, __LINE__);
}

bool EngineBoolOf(const pk::CXmlAttribute& attribute) { return pk::CXmlConvert::To<bool>(attribute.GetValue()); }

}  // namespace

ExecutionType ExecutionTypeExt::Parse(const char* text) { return ParseText<ExecutionType>(text, kExecutionTypeTexts); }

InstallBehavior InstallBehaviorExt::Parse(const char* text) {
    return ParseText<InstallBehavior>(text, kInstallBehaviorTexts);
}

void COperationAccess::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "access", __func__);
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("requireElevation"))
            requireElevation = EngineBoolOf(attribute);
        else if (attribute.IsNamed("disableRemote"))
            disableRemote = EngineBoolOf(attribute);
    }
    // Goes back from the last attribute to the element itself, so that the caller's loop continues
    // from the element.
    reader.MoveToElement();
}

void CEngineOperation::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "engineOperation", __func__);
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("id"))
            id = pk::CXmlConvert::To<pk::CGuid>(attribute.GetValue());
        else if (attribute.IsNamed("description"))
            description = attribute.GetValue();
    }
    reader.MoveToElement();
    // Without children there is no "access" to find and nothing for the loop below to walk, so
    // access stays empty.
    if (!reader.HasChildren()) {
        reader.Skip(pk::XmlReaderSkipType::ToEndElement);
        return;
    }
    for (;;) {
        xml::ReadWithin(reader, kEngineReadFormat, __func__);
        if (xml::IsEndElement(reader, "engineOperation")) return;
        if (xml::IsElement(reader, "access")) {
            // Starting from a fresh object means that a repeated "access" element replaces the
            // earlier one entirely. An element without attributes still fills the optional, with
            // both flags false, which differs from having no "access" at all.
            access = COperationAccess();
            access->Read(reader);
        }
    }
}

void CSignerInfo::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "signerInfo", __func__);
    trustAnySigner = reader.GetAttributeAs<bool>("trustAnySigner", pk::CXmlConvert::To<bool>);
    reader.MoveToElement();
    // A self-closing element has no end tag, so the loop below would run past it. The same reason
    // holds for the other IsEmptyElement checks in these Read methods.
    if (reader.IsEmptyElement()) return;
    for (;;) {
        xml::ReadWithin(reader, "Signer Info Read Invalid document format", __func__);
        if (xml::IsEndElement(reader, "signerInfo")) break;
        if (xml::IsElement(reader, "signer")) subjects.push_back(reader.GetAttributeAs<std::string>("subject"));
    }
    // An element with content must name at least one signer or trust any signer; otherwise the
    // whole read fails.
    if (subjects.empty() && !trustAnySigner)
        xml::ThrowInvalidOperation("Trusted signer filter is specified without any valid entries", __func__, __LINE__);
}

void CInstallPackagIdentifier::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "package", __func__);
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("platformId")) {
            // An unknown tag was traced by the parser; the default description matches no machine.
            platform = pk::CPlatformDescription::TryParse(attribute.GetValue()).value_or(pk::CPlatformDescription());
        } else if (attribute.IsNamed("tag")) {
            tag = attribute.GetValue();
        } else if (attribute.IsNamed("installBehavior")) {
            // An unknown text throws and so fails the read, unlike an unknown platform, which only
            // keeps this package from being chosen.
            installBehavior = InstallBehaviorExt::Parse(attribute.GetValue());
        }
    }
    reader.MoveToElement();
    reader.Skip(pk::XmlReaderSkipType::ToEndElement);
}

void CInstallPackageIdentifierCollection::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "packages", __func__);
    if (reader.IsEmptyElement()) return;
    for (;;) {
        xml::ReadWithin(reader, "Invalid document format", __func__);
        if (xml::IsEndElement(reader, "packages")) return;
        if (xml::IsElement(reader, "package")) {
            CInstallPackagIdentifier package;
            package.Read(reader);
            // Document order is kept because GetPackageIdentifier takes the first package among
            // those with equal platforms.
            packages.push_back(std::move(package));
        }
    }
}

pk::CPlatformDescription MachinePlatform() {
    // A function-local static is initialised once even when several threads arrive together; later
    // calls only copy it.
    static const pk::CPlatformDescription installed = pk::CEnvironment().GetPlatformDescription();
    return installed;
}

CInstallPackagIdentifier CInstallPackageIdentifierCollection::GetPackageIdentifier(
    const pk::CPlatformDescription& installed) const {
    std::vector<pk::CPlatformDescription> candidates;
    candidates.reserve(packages.size());
    for (const auto& package : packages) candidates.push_back(package.platform);
    // Stays at its defaults when nothing matches. The empty tag then becomes an empty manifest
    // key, by which CEngineCollection::Read drops the engine.
    CInstallPackagIdentifier result;
    // The selection works on platforms alone and returns a platform, not a position, so the
    // package that belongs to it has to be looked up again below.
    if (const auto match = pk::SelectMatch(std::move(candidates), installed)) {
        const std::string text = match->ToString();
        for (const auto& package : packages) {
            // Platforms are compared by their text form. If two packages carry the same platform,
            // the first one's tag and install behaviour win.
            if (package.platform.ToString() == text) {
                result = package;
                break;
            }
        }
    }
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose))
        pk::CTrace::Trace('V', __FILE__, __LINE__, "Choosing package tag '%s' for installed architecture '%s'.",
                          result.tag, installed.ToString());
    return result;
}

void CEngine::Read(pk::CXmlReader& reader, const pk::CPlatformDescription& installed) {
    xml::ExpectElement(reader, "engine", __func__);
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("id"))
            id = pk::CXmlConvert::To<pk::CGuid>(attribute.GetValue());
        else if (attribute.IsNamed("executionPrefix"))
            executionPrefix = attribute.GetValue();
        else if (attribute.IsNamed("description"))
            description = attribute.GetValue();
        else if (attribute.IsNamed("executionType"))
            executionType = ExecutionTypeExt::Parse(attribute.GetValue());
    }
    reader.MoveToElement();
    if (reader.IsEmptyElement()) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Empty engine element.");
        return;
    }
    for (;;) {
        xml::ReadWithin(reader, kEngineReadFormat, __func__);
        if (xml::IsEndElement(reader, "engine")) return;
        if (xml::IsElement(reader, "platformUpgradeBehavior")) {
            // Sets the defaults again before reading, so that a repeated element does not mix with
            // the values of an earlier one. An attribute left out means false, or 30 seconds for
            // the timeout.
            removeOnPlatformUpgrade = leaveServiceEngineOperations = terminateCommandLineOperations = false;
            operationCancellationTimeoutSeconds = 30;
            for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
                if (attribute.IsNamed("removeOnPlatformUpgrade"))
                    removeOnPlatformUpgrade = EngineBoolOf(attribute);
                else if (attribute.IsNamed("leaveServiceEngineOperations"))
                    leaveServiceEngineOperations = EngineBoolOf(attribute);
                else if (attribute.IsNamed("terminateCommandLineOperations"))
                    terminateCommandLineOperations = EngineBoolOf(attribute);
                else if (attribute.IsNamed("operationCancellationTimeoutSeconds"))
                    operationCancellationTimeoutSeconds = attribute.GetValueAs<unsigned int>();
            }
            reader.MoveToElement();
        } else if (xml::IsElement(reader, "packages")) {
            CInstallPackageIdentifierCollection packages;
            packages.Read(reader);
            // Only the chosen package outlives this block; the other platforms' packages are
            // discarded with the local collection.
            const CInstallPackagIdentifier chosen = packages.GetPackageIdentifier(installed);
            manifestKey = chosen.tag;
            installBehavior = chosen.installBehavior;
        } else if (xml::IsElement(reader, "operations") && !reader.IsEmptyElement()) {
            // Reads up to the end tag of "operations" in a loop of its own, so "engineOperation"
            // counts only inside that element. An empty "operations" element has no end tag and is
            // kept out by the condition above.
            for (;;) {
                xml::ReadWithin(reader, kEngineReadFormat, __func__);
                if (xml::IsEndElement(reader, "operations")) break;
                if (xml::IsElement(reader, "engineOperation")) {
                    CEngineOperation operation;
                    operation.Read(reader);
                    operations.push_back(std::move(operation));
                }
            }
        } else if (xml::IsElement(reader, "signerInfo")) {
            signerInfo.Read(reader);
            // Needed because signerInfo starts out as trusting any signer: without this flag, a
            // rule that says so could not be told from no rule at all.
            m_hasSignerRule = true;
        }
    }
}

// Returns a reference into the operations vector, valid only while that vector is unchanged. The
// function name is passed in so that the exception names the public method that was called.
const CEngineOperation& CEngine::FindOperation(const pk::CGuid& operationId, const char* function) const {
    for (const auto& operation : operations)
        if (operation.id == operationId) return operation;
    throw pk::CArgumentException("operationId",
                                 pk::CString::Format("Operation %s does not exist", operationId.ToString('D')),
                                 function, __FILE__, __LINE__);
}

// Returns a copy, so the result does not depend on the engine's lifetime.
qvstd::optional<COperationAccess> CEngine::GetOperationAccess(const pk::CGuid& operationId) const {
    return FindOperation(operationId, "GetOperationAccess").access;
}

std::string CEngine::GetOperationDescription(const pk::CGuid& operationId) const {
    return FindOperation(operationId, "GetOperationDescription").description;
}

// For example, "pkg-1.2" passes, while "", ".pkg", "a/b", "pkg.restore" and "CACHE" are refused.
// Because "/" and "\" are not in the permitted set, a key cannot reach into another folder.
bool CEngineCollection::IsValidManifestKey(const std::string& key) {
    if (key.empty() || key.front() == '.') return false;
    for (const char c : key) {
        // Spelling out the ranges keeps the result independent of the locale and refuses every
        // byte outside ASCII.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.';
        if (!plain) return false;
    }
    constexpr std::string_view kRestore = ".restore";
    // The size is compared first because the subtraction is unsigned: for a key of 3 characters, 3
    // - 8 would wrap to a huge position.
    if (key.size() >= kRestore.size() && key.compare(key.size() - kRestore.size(), kRestore.size(), kRestore) == 0)
        return false;
    return pk::CString::RawCaseInsensitiveCompare(key.c_str(), "Cache") != 0 &&
           pk::CString::RawCaseInsensitiveCompare(key.c_str(), "MountPoint") != 0;
}

void CEngineCollection::Read(pk::CXmlReader& reader, const pk::CPlatformDescription& installed) {
    // The result is not looked at here; ExpectElement on the next line checks where the reader
    // stands.
    reader.MoveToElementNamed("engines");
    xml::ExpectElement(reader, "engines", __func__);
    if (reader.IsEmptyElement()) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Empty engines element.");
        return;
    }
    for (;;) {
        xml::ReadWithin(reader, "Engine Collection Read Invalid document format", __func__);
        if (xml::IsEndElement(reader, "engines")) break;
        if (!xml::IsElement(reader, "engine")) continue;
        CEngine engine;
        engine.Read(reader, installed);
        // An empty key means that no package fits this platform, which is an ordinary case and is
        // skipped without a trace. A key that is present but unusable is logged as an error below.
        if (engine.manifestKey.empty()) continue;
        if (!IsValidManifestKey(engine.manifestKey)) {
            // The key names folders under the engines folder, which re-registration deletes.
            if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
                pk::CTrace::Trace('E', __FILE__, __LINE__,
                                  "Engine %s is left out: its manifest key '%s' is not a plain folder name.",
                                  engine.id.ToString('D'), pk::CUrl::UrlEscape(engine.manifestKey));
            continue;
        }
        engines.push_back(std::move(engine));
    }
    // Sets make both lists sorted and free of duplicates, since several engines may share one key.
    // If two engines share "pkg" and only one asks for removal, "pkg" appears once in each list,
    // so one engine's request covers the shared key.
    std::set<std::string> keys;
    std::set<std::string> removeKeys;
    for (const auto& engine : engines) {
        keys.insert(engine.manifestKey);
        if (engine.removeOnPlatformUpgrade) removeKeys.insert(engine.manifestKey);
    }
    removeOnPlatformUpgradeKeys.assign(removeKeys.begin(), removeKeys.end());
    manifestKeys.assign(keys.begin(), keys.end());
}

// The output engine is written only on success; when the method returns false it keeps its earlier
// content.
bool CEngineCollection::GetEngine(const pk::CGuid& engineId, CEngine& engine) const {
    for (const auto& candidate : engines) {
        if (candidate.id == engineId) {
            engine = candidate;
            return true;
        }
    }
    return false;
}

// Returns copies in document order, and an empty vector for an unknown key. The comparison is
// case-sensitive.
std::vector<CEngine> CEngineCollection::GetEngines(const std::string& manifestKey) const {
    std::vector<CEngine> found;
    for (const auto& engine : engines)
        if (engine.manifestKey == manifestKey) found.push_back(engine);
    return found;
}

}  // namespace ak::policy
