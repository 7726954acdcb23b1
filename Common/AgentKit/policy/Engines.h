#pragma once
// ak::policy::CEngineCollection: the policy part "engines.xml": the engines the agent installs and runs,
// the package of each for this platform, their operations with access rules, the signers their programs
// must carry and how a platform upgrade treats them.

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/PlatformDescription.h"
#include "Common/PlatformKit/core/XmlReader.h"

namespace ak::policy {

enum class ExecutionType : int32_t {
    Service = 0,
    RPCV1 = 1,
    CommandLine = 2,
};

struct ExecutionTypeExt {
    // Exact texts; others throw CArgumentOutOfRangeException (parameter "value").
    static ExecutionType Parse(const char* text);
};

enum class InstallBehavior : int32_t {
    Normal = 0,
    DeferToShutdown = 1,
};

struct InstallBehaviorExt {
    static InstallBehavior Parse(const char* text);
};

class COperationAccess {
public:
    virtual ~COperationAccess() = default;
    bool requireElevation = false;
    bool disableRemote = false;

    virtual void Read(pk::CXmlReader& reader);
};

class CEngineOperation {
public:
    virtual ~CEngineOperation() = default;
    pk::CGuid id;
    std::string description;
    qvstd::optional<COperationAccess> access;

    virtual void Read(pk::CXmlReader& reader);
};

class CSignerInfo {
public:
    bool trustAnySigner = true;
    std::vector<std::string> subjects;

    void Read(pk::CXmlReader& reader);
};

class CInstallPackagIdentifier {
public:
    virtual ~CInstallPackagIdentifier() = default;
    pk::CPlatformDescription platform;
    std::string tag;
    InstallBehavior installBehavior = InstallBehavior::Normal;

    virtual void Read(pk::CXmlReader& reader);
};

class CInstallPackageIdentifierCollection {
public:
    virtual ~CInstallPackageIdentifierCollection() = default;
    std::vector<CInstallPackagIdentifier> packages;  // in document order

    virtual void Read(pk::CXmlReader& reader);
    // The package for the installed platform; a default identifier (empty tag) when none fits.
    CInstallPackagIdentifier GetPackageIdentifier(const pk::CPlatformDescription& installed) const;
};

// The platform this machine runs: the environment's description, taken once per process.
pk::CPlatformDescription MachinePlatform();

class CEngine {
public:
    virtual ~CEngine() = default;
    pk::CGuid id;
    std::string executionPrefix;
    std::string description;
    ExecutionType executionType = ExecutionType::CommandLine;
    std::string manifestKey;
    std::vector<CEngineOperation> operations;
    CSignerInfo signerInfo;
    bool removeOnPlatformUpgrade = false;
    bool leaveServiceEngineOperations = false;
    bool terminateCommandLineOperations = false;
    uint32_t operationCancellationTimeoutSeconds = 30;
    InstallBehavior installBehavior = InstallBehavior::Normal;

    // The package (manifest key, install behaviour) is the one for the installed platform.
    virtual void Read(pk::CXmlReader& reader, const pk::CPlatformDescription& installed);

    // Empty when the operation has no "access" element; an unknown id throws CArgumentException
    // "Operation %s does not exist" (parameter "operationId").
    qvstd::optional<COperationAccess> GetOperationAccess(const pk::CGuid& operationId) const;
    std::string GetOperationDescription(const pk::CGuid& operationId) const;

    // Whether the engine element carried a "signerInfo" rule (without one any signer is trusted).
    bool HasSignerRule() const { return m_hasSignerRule; }

private:
    const CEngineOperation& FindOperation(const pk::CGuid& operationId, const char* function) const;

    bool m_hasSignerRule = false;
};

class CEngineCollection {
public:
    std::vector<CEngine> engines;
    std::vector<std::string> removeOnPlatformUpgradeKeys;
    std::vector<std::string> manifestKeys;

    // Reads "engines.xml" from the reader's position on. An engine without a package for the installed
    // platform, or whose manifest key cannot name its folders, is left out.
    void Read(pk::CXmlReader& reader, const pk::CPlatformDescription& installed);

    bool GetEngine(const pk::CGuid& engineId, CEngine& engine) const;
    std::vector<CEngine> GetEngines(const std::string& manifestKey) const;

    // A key that can name the engine's folders under the engines folder: ASCII letters, digits, "_", "-"
    // and ".", not starting with ".", not ending in ".restore", and not "Cache" or "MountPoint" in any case.
    static bool IsValidManifestKey(const std::string& key);
};

}  // namespace ak::policy
