/*
 * Removes the agent from the machine in a fixed order: engines, running jobs, certificates,
 * package receipts, files, and last the daemon's own job. The work on the system goes through the
 * functions in UninstallParts, which platformUninstallParts and useLaunchCtl fill in part.
 * uninstall() checks for root and for an earlier start before performUninstall() runs the steps,
 * and xpcUninstall() turns its code into a reply. The launchctl step is prepared before the files
 * go and used after, through startBootout_.
 */
#include "qvagentd/Uninstall/Uninstall.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/System/Tools.h"
#include "Mac/Common/Certificates/CertificateStoreServices.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/Utility/CommandLine.h"
#include "Mac/Common/Utility/GroupMembership.h"
#include "qvagentd/LaunchCtl/AgentLaunchCtl.h"
#include "qvagentd/Uninstall/AgentPrograms.h"

// Macros rather than functions, so that the file, line and function logged are those of the call.
#define UNINSTALL_LOG(level, ...) writeToLog(BXLogCategoryUninstall, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define UNINSTALL_TRACE(marker, ...) \
    writeTraceToLog(BXLogCategoryUninstall, marker, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace fs = std::filesystem;

namespace qvagentd {

namespace {

constexpr const char* kNotAdmin = ak::update::defaulttexts::kUninstallNotAdmin;
// What a program of the agent gets to end after SIGTERM, and again after SIGKILL.
constexpr std::chrono::milliseconds kProgramsGrace{5000};

ns::Dictionary Reply(int64_t status, const std::string& description) {
    return ns::Dictionary{{"status", ns::Value(status)}, {"description", ns::Value(description)}};
}

// The process's first thread, which runs the main queue in agent mode and the command lines otherwise.
bool onMainThread() { return ::gettid() == ::getpid() || dispatch::Queue::main()->isCurrent(); }

}  // namespace

// Fills only the parts that need nothing from the daemon. The folders, the manufacturer id and the
// launchctl parts must be added before the constructor accepts the result.
UninstallParts platformUninstallParts() {
    UninstallParts parts;
    parts.confirmAdminUser = [] { return GroupMembership::amIRoot(); };
    parts.validPolicy = []() -> std::shared_ptr<const ak::policy::CPolicy> {
        return ak::policy::CPolicyStore::HasPolicy() ? ak::policy::CPolicyStore::GetPolicy() : nullptr;
    };
    parts.removeSystemCertificates = []() -> std::pair<bool, ns::ErrorPtr> {
        // Starts as a failure without an error, which is what remains if the service cannot be
        // reached or does not answer. The connection's own error then takes the empty place, so
        // that the log can name a reason.
        std::pair<bool, ns::ErrorPtr> result{false, nullptr};
        auto service = CertificateStoreServices::initService();
        if (auto keyhold = service->vendedService<KeyholdProtocol>())
            keyhold->removeSystemCertificatesForUninstall([&](bool succeeded, ns::ErrorPtr error) {
                result = {succeeded, std::move(error)};
            });
        if (!result.first && !result.second) result.second = service->error();
        service->closeConnection();
        return result;
    };
    parts.runPkgutil = [](const std::vector<std::vector<std::string>>& runs) {
        // A start of the tool costs more than its work: side by side, the step costs one start.
        const auto tool = ns::URL::fileURLWithPath(sys::toolPath("pkgutil").string());
        // The first run stays on the calling thread and each further one gets its own, so two runs
        // need one extra thread. The threads hold references to tool and runs, which is why all
        // are joined before this returns.
        std::vector<std::thread> others;
        for (std::size_t i = 1; i < runs.size(); ++i)
            others.emplace_back([&tool, &arguments = runs[i]] { CommandLine().run(tool, arguments); });
        if (!runs.empty()) CommandLine().run(tool, runs.front());
        for (auto& other : others) other.join();
    };
    parts.endAgentPrograms = [](const fs::path& folder) {
        const fs::path control = folder / "bin/qvagentctl";
        const fs::path daemon = folder / "bin/qvagentd.app/Contents/MacOS/qvagentd";
        // Programs left running: the control tool and the daemon by their full paths, the updater
        // by file name wherever it lies in the folder.
        const auto callers = [&](const fs::path& executable) {
            return executable == control || executable == daemon || executable.filename() == "qvagentupdater";
        };
        const auto ended = endProgramsIn(folder, callers, kProgramsGrace);
        if (!ended.empty()) UNINSTALL_LOG(BXLogLevelInfo, "Ended %zu programs of the agent", ended.size());
    };
    return parts;
}

// The three closures share one AgentLaunchCtl, which lives as long as any of them does.
void useLaunchCtl(UninstallParts& parts, AgentLaunchCtl launchCtl) {
    auto jobs = std::make_shared<const AgentLaunchCtl>(std::move(launchCtl));
    parts.reconcileServices = [jobs](const ns::URL& folder, bool bootout) { jobs->reconcileServices(folder, bootout); };
    parts.removeLaunchDaemonFile = [jobs] { return jobs->removeAgentLaunchDaemonFile(); };
    parts.prepareBootout = [jobs] {
        // The descriptor is opened now and held until the bootout. A std::function must be
        // copyable, so the copies share the descriptor, and the deleter closes it with the last of
        // them; a negative one is not closed.
        const auto tool = std::shared_ptr<int>(new int(AgentLaunchCtl::openLaunchctl()), [](int* fd) {
            if (*fd >= 0) ::close(*fd);
            delete fd;
        });
        return std::function<void(const std::string&)>(
            [jobs, tool](const std::string&) { jobs->startBootoutAgent(*tool); });
    };
}

// Rejects a missing required part here, before anything has been removed. informEngines,
// cancelRunningJobs, mainQueueServed and stopDaemon may stay empty and are tested where they are
// used.
Uninstall::Uninstall(UninstallParts parts) : parts_(std::move(parts)) {
    if (!parts_.reconcileServices || !parts_.removeLaunchDaemonFile || !parts_.prepareBootout || !parts_.agentFolder ||
        !parts_.enginesFolder || !parts_.manufacturerId)
        throw std::invalid_argument("The uninstallation has no installation to remove");
    if (!parts_.confirmAdminUser || !parts_.validPolicy || !parts_.removeSystemCertificates || !parts_.runPkgutil ||
        !parts_.endAgentPrograms)
        throw std::invalid_argument("The uninstallation has no platform to remove it with");
}

// Asking also marks: the exchange gives the first caller false and each later one true, and
// nothing here clears the marker again.
bool Uninstall::inProgress() {
    // The marker is the main thread's alone: concurrent requests meet there and exactly one goes on.
    const auto mark = [this] { return std::exchange(started_, true); };
    // A sync onto the main queue from the thread that runs it would wait for itself, so there the
    // marker is set directly.
    if (onMainThread()) return mark();
    bool answer = true;
    dispatch::Queue::main()->sync([&] { answer = mark(); });
    return answer;
}

// Answers 0 when the steps have run, 1 when not running as root and 2 when an uninstallation was
// already started. The root check comes first, so a refused attempt does not set the marker and
// block a later one.
int32_t Uninstall::uninstall() {
    UNINSTALL_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    int32_t code;
    if (!parts_.confirmAdminUser())
        code = 1;
    else if (inProgress())
        code = 2;
    else
        code = performUninstall();
    UNINSTALL_TRACE(BXTraceFunctionMarkerLeave, "%d", code);
    return code;
}

// Goes through all the steps and answers 0 even if one fails: removeCertificates() and
// agentRemove() only log their failures, as stopping halfway would leave a partly removed agent.
int32_t Uninstall::performUninstall() {
    UNINSTALL_TRACE(BXTraceFunctionMarkerInside, "\"Notify Updaters\"");
    if (parts_.informEngines) parts_.informEngines(1);

    UNINSTALL_TRACE(BXTraceFunctionMarkerInside, "\"Unload Engines\"");
    if (const auto engines = parts_.enginesFolder())
        parts_.reconcileServices(ns::URL::fileURLWithPath(engines->string()), true);

    if (const auto policy = parts_.validPolicy()) {
        UNINSTALL_TRACE(BXTraceFunctionMarkerInside, "\"Cancel running jobs\"");
        if (parts_.cancelRunningJobs) parts_.cancelRunningJobs(policy, true);
    }

    UNINSTALL_TRACE(BXTraceFunctionMarkerInside, "\"Remove Certificates\"");
    // Has to come before agentRemove(), which ends the agent's services and deletes their
    // programs.
    removeCertificates();

    UNINSTALL_TRACE(BXTraceFunctionMarkerInside, "\"Forgetting package receipts\"");
    parts_.runPkgutil(
        {{"--forget", parts_.manufacturerId() + ".branding"}, {"--forget", "com.brellix.brellixagent.pkg"}});

    UNINSTALL_TRACE(BXTraceFunctionMarkerInside, "\"Remove Agent files\"");
    // Taken before the files are deleted, so that bootout() has its means at hand afterwards.
    startBootout_ = parts_.prepareBootout();
    agentRemove();

    UNINSTALL_TRACE(BXTraceFunctionMarkerInside, "\"Set exit flag\"");
    // Agent mode: the stop runs on the main queue after this answers, so an XPC caller still gets its reply.
    // Otherwise no loop would run it: the job would stay loaded and launchd would start a program that is gone.
    if (parts_.mainQueueServed && parts_.mainQueueServed()) {
        // Capturing shared_from_this() keeps this object alive until the queued block has run, so
        // the object must be owned by a shared_ptr.
        dispatch::Queue::global(dispatch::Priority::background)->async([self = shared_from_this()] {
            dispatch::Queue::main()->async([self] {
                self->bootout();
                if (self->parts_.stopDaemon) self->parts_.stopDaemon();
            });
        });
    } else {
        // Same order as on the queue: the bootout is started first, because stopDaemon may end the
        // process that has to start it.
        bootout();
        if (parts_.stopDaemon) parts_.stopDaemon();
    }
    return 0;
}

int32_t Uninstall::removeCertificates() {
    const auto [succeeded, error] = parts_.removeSystemCertificates();
    UNINSTALL_LOG(BXLogLevelInfo, "Results of attempted certificate removal: %@  %@",
                  succeeded ? "Succeeded" : "Failed", error ? error->description() : std::string("(null)"));
    return 0;
}

// False means that the folder is unknown or could not be removed completely; a missing folder path
// is reported as "no such file" rather than passed over.
bool Uninstall::agentRemove() {
    parts_.removeLaunchDaemonFile();
    const auto folder = parts_.agentFolder();
    std::error_code ec;
    if (!folder || folder->empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        // Every program of the agent ends before its files go: a running one writes into the folder again
        // (a service's settings, a cache) and holds its connections.
        if (parts_.endAgentPrograms) parts_.endAgentPrograms(*folder);
        fs::remove_all(*folder, ec);  // removes a link, never what it points to
        // The daemon's own calls may have started a service on demand before its program was deleted; none
        // can start now, so what ends here is all that is left, and what it wrote goes with it.
        if (parts_.endAgentPrograms) {
            parts_.endAgentPrograms(*folder);
            std::error_code again;
            // symlink_status does not follow links, so a link left at this path counts as present
            // even if its target is gone. The second removal then decides the outcome, and the
            // error of the first is dropped.
            if (fs::symlink_status(*folder, again).type() != fs::file_type::not_found) {
                ec.clear();
                fs::remove_all(*folder, ec);
            }
        }
    }
    if (ec) {
        UNINSTALL_LOG(BXLogLevelError, "Failed to uninstall agent. Error: %@",
                      (folder ? folder->string() + ": " : std::string()) + ec.message());
        return false;
    }
    return true;
}

// A manufacturer id of "com.example" gives the target "system/com.example.qvagentd". The function
// from useLaunchCtl ignores this text and relies on its AgentLaunchCtl.
void Uninstall::bootout() {
    const std::string target = "system/" + parts_.manufacturerId() + ".qvagentd";
    UNINSTALL_LOG(BXLogLevelInfo, "Trying to remove %@", target);
    // Covers a call that performUninstall() has not prepared.
    if (!startBootout_) startBootout_ = parts_.prepareBootout();
    startBootout_(target);
}

// Two separate checks apply: the caller must be an administrator, and this process must run as
// root, which uninstall() reports as 1. Both answer status 1 and differ only in their text, as
// does an uninstallation already started.
std::optional<ns::Dictionary> Uninstall::xpcUninstall(bool callerIsAdministrator) {
    UNINSTALL_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    ns::Dictionary reply;
    if (!callerIsAdministrator) {
        writeToLog(BXLogCategoryAgentCtlProtocol, BXLogLevelError, __FILE__, __LINE__, __func__, "%s", kNotAdmin);
        reply = Reply(1, kNotAdmin);
    } else {
        switch (uninstall()) {
            case 0:
                reply = Reply(0, "Uninstall complete.");
                break;
            case 1:
                reply = Reply(1, "Uninstall failed: Agent is not running as root.");
                break;
            default:
                reply = Reply(1, "Uninstall in progress.");
                break;
        }
    }
    UNINSTALL_TRACE(BXTraceFunctionMarkerLeave, "%@", ns::Value(reply).description());
    return reply;
}

}  // namespace qvagentd
