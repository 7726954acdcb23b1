/*
 * Builds the agent's two components in memory from a platform layout and hands them to
 * writePackage together with the signing identity. The inputs are checked before anything is
 * written. The configuration is read from the layout, overwritten with the installation's keys,
 * and passed through a short-lived file beside the output to become the branding's payload.
 */
#include "tools/pkginstall/AgentPackage.h"

#include <stdexcept>

#include "Frameworks/Foundation/PropertyList.h"
#include "tools/pkginstall/PackageWriter.h"

namespace pkginstall {

namespace fs = std::filesystem;

void writeAgentPackage(const AgentPackageSpec& spec, const bxpackage::SigningIdentity& identity,
                       const fs::path& output) {
    // These strings become parts of paths and identifiers, so they are checked before the first
    // use.
    if (!isPackageVersion(spec.version) || !isPlainIdentifier(spec.manufacturerId) ||
        !isPlainIdentifier(spec.platformKey))
        throw std::runtime_error("the agent package needs a plain version, manufacturer id and platform key");
    if (!fs::is_directory(spec.layout / "bin") || !fs::is_directory(spec.layout / "platform"))
        throw std::runtime_error("the platform layout " + spec.layout.string() +
                                 " is missing (build the target agent_platform_layout)");
    const std::string location = "/usr/local/" + spec.manufacturerId + "/BrellixAgent";

    Component agent;
    agent.info = {kAgentComponent, spec.version, location};
    // The folder comes before its contents because the installer follows the Bom's order and its
    // mkdir makes no parents.
    agent.bom.push_back({EntryKind::folder, "bin", 0755, 0, "", ""});
    addFolderTree(agent, spec.layout / "bin", "bin");
    agent.bom.push_back({EntryKind::folder, "Engines", 0755, 0, "", ""});
    agent.bom.push_back({EntryKind::folder, "Engines/" + spec.platformKey, 0755, 0, "", ""});
    addFolderTree(agent, spec.layout / "platform", "Engines/" + spec.platformKey);
    // "$2" is the install location the installer passes to scripts. With exec, qvagentd's exit
    // status becomes the script's, so a failed --init fails the install.
    agent.scripts[kPostinstall] =
        spec.failingPostinstall ? "#!/bin/sh\necho \"postinstall fails\" >&2\nexit 1\n"
                                : "#!/bin/sh\nexec \"$2/bin/qvagentd.app/Contents/MacOS/qvagentd\" agent --init\n";

    auto config = ns::dictionaryWithContentsOfFile(spec.layout / "Config.plist");
    if (!config) throw std::runtime_error("cannot read the layout's Config.plist");
    (*config)["manufacturerID"] = ns::Value(spec.manufacturerId);
    (*config)["manufacturer"] = ns::Value("Brellix");
    (*config)["PlatformManifestKey"] = ns::Value(spec.platformKey);
    (*config)["PlatformVersion"] = ns::Value(spec.version);
    if (!spec.cloudUri.empty()) (*config)["DefaultCloudURI"] = ns::Value(spec.cloudUri);
    const fs::path configFile = output.string() + ".Config.plist";
    if (!ns::writePropertyListToFile(*config, configFile, nullptr, 0600))
        throw std::runtime_error("cannot write " + configFile.string());
    Component branding;
    branding.info = {spec.manufacturerId + ".branding", spec.version, location};
    // The key 0 is the position of Config.plist in the branding's Bom; an entry added before it
    // would need this key moved.
    branding.contents[0] = bxpackage::ReadFileBytes(configFile.string());
    branding.bom.push_back({EntryKind::file, "Config.plist", 0644, 0, "", ""});
    fs::remove(configFile);

    writePackage({branding, agent}, identity, output);
}

}  // namespace pkginstall
