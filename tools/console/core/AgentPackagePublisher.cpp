// The console's "agent" package call: the agent's platform package made from the build's platform layout,
// signed with the console's code-signing identity and published in an image under the platform key.
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "tools/codesign/CodeSigner.h"
#include "tools/console/core/PackagePublisher.h"
#include "tools/pkginstall/AgentPackage.h"
#include "tools/pkginstall/PackageFormat.h"

namespace console {

namespace fs = std::filesystem;

namespace {

constexpr char kPackageName[] = "BrellixAgent";
constexpr char kVolumeName[] = "BrellixAgent";

// A package made before (a sanitizer build's agent takes minutes to package): linked into the image's
// folder where it can be, else copied.
void placeMadePackage(const fs::path& made, const fs::path& output) {
    if (!fs::is_regular_file(fs::symlink_status(made)))
        throw std::runtime_error("the agent package " + made.string() + " is not a file");
    std::error_code ec;
    fs::create_hard_link(made, output, ec);
    if (ec) fs::copy_file(made, output);
}

}  // namespace

std::string PackagePublisher::publishAgent(const nlohmann::json& spec, nlohmann::json& result) {
    fs::path folder;
    try {
        const nlohmann::json& agent = spec.at("agent");
        pkginstall::AgentPackageSpec package;
        package.layout = spec.value("layout", std::string(BX_AGENT_PLATFORM_LAYOUT));
        package.version = agent.at("version").get<std::string>();
        // The version names the work folder that is emptied first: a plain name only.
        if (!pkginstall::isPackageVersion(package.version))
            return "the agent package needs a plain version, manufacturer id and platform key";
        package.manufacturerId = agent.at("manufacturerId").get<std::string>();
        package.platformKey = agent.at("platformKey").get<std::string>();
        package.cloudUri = agent.value("cloudUri", std::string());
        const std::string postinstall = agent.value("postinstall", std::string());
        if (!postinstall.empty() && postinstall != "fail") return "postinstall must be \"\" or \"fail\"";
        package.failingPostinstall = postinstall == "fail";

        {
            std::lock_guard lock(m_mutex);
            std::error_code ec;
            folder = m_work / ("agent-" + package.version);
            fs::remove_all(folder, ec);
            fs::create_directories(folder);
            const fs::path output = folder / (std::string(kPackageName) + ".pkg");
            if (agent.contains("image")) {
                // The whole image made before: nothing to package here.
            } else if (const std::string made = agent.value("package", std::string()); !made.empty()) {
                placeMadePackage(made, output);
            } else {
                const auto paths = codesign::identityPaths(m_identity.string());
                const bxpackage::SigningIdentity identity(paths.key, paths.chain);
                pkginstall::writeAgentPackage(package, identity, output);
            }
        }
        nlohmann::json image = spec;
        image.erase("agent");
        image.erase("layout");
        image["manifestKey"] = package.platformKey;
        image["version"] = package.version;
        image["folder"] = folder.string();
        image["volumeName"] = kVolumeName;
        if (agent.contains("image")) image["image"] = agent.at("image").get<std::string>();
        image["name"] = spec.value("name", std::string(kPackageName));
        nlohmann::json details = spec.value("details", nlohmann::json::object());
        details["PackageName"] = kPackageName;
        details["VolumeName"] = kVolumeName;
        image["details"] = details;
        const std::string error = publish(image.dump(), result);
        std::error_code ec;
        fs::remove_all(folder, ec);
        return error;
    } catch (const std::exception& e) {
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
        return e.what();
    }
}

}  // namespace console
