/*
 * Turns the daemon and its engines into launchd jobs: it builds a job dictionary, writes it as a
 * property list and has launchctl load it; unloading goes through launchctl as well. Labels and
 * file names are not stored but computed again from the path and the manufacturer id, so loading
 * and unloading must see the same values. For engines, reconcileServices walks a folder and calls
 * bootstrapService or bootoutService on what it finds. The job starts from defaults, into which
 * selected values of the engine's own Info.plist are merged. The object keeps no record of what is
 * loaded; that lies in the job files and in launchd.
 */
#include "qvagentd/LaunchCtl/AgentLaunchCtl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/String.h"
#include "Frameworks/Foundation/Bundle.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/System/Tools.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/BundleInformation.h"
#include "Mac/Common/Utility/CommandLine.h"
#include "Mac/Common/Utility/CryptoUtilities.h"
#include "qvagentd/LaunchCtl/ReplacePlaceholders.h"
#include "qvagentd/Publication/EngineService.h"

#define LAUNCH_LOG(level, ...) writeToLog(BXLogCategoryLaunchControl, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LAUNCH_TRACE(marker, ...) \
    writeTraceToLog(BXLogCategoryLaunchControl, marker, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

namespace fs = std::filesystem;

// A path ending in "/" has an empty last component, and lstat would follow a link written that
// way. "/e/Foo.app//" becomes "/e/Foo.app", while "/" stays as it is.
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool isApplication(const std::string& path) {
    struct stat info {};
    const fs::path folder(withoutTrailingSlash(path));
    // lstat does not follow links, so a link to an application folder is not an application here.
    // The extension must be ".app" in lower case.
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && folder.extension() == ".app";
}

struct LaunchctlRun {
    // The exit status, or the signal's number when signalled is true. It must therefore be read
    // together with signalled: a status of 9 alone does not tell which of the two it is.
    int32_t status = -1;
    bool signalled = false;
    std::string errors;
    std::string output;
};

// launchctl without standard input and without a time-out: the supervisor bounds every stop.
LaunchctlRun runLaunchctl(const std::vector<std::string>& arguments) {
    CommandLine command;
    LaunchctlRun run;
    run.status = command.run(ns::URL::fileURLWithPath(sys::toolPath("launchctl").string()), arguments, std::string());
    run.signalled = command.exitReason() == 2;
    // Output that could not be had is treated like empty output, so callers that judge by the
    // error text see no error in that case.
    run.errors = command.errorOutResult().value_or("");
    run.output = command.standardOutResult().value_or("");
    return run;
}

// Root's own file, 0644 from the first byte. A file of another owner is removed first, since replacing it
// would keep its owner.
bool writeJobFile(const ns::Dictionary& job, const std::string& path, std::string& why) {
    struct stat info {};
    // lstat looks at the entry itself, so a link at this path is unlinked and its target left
    // alone. When nothing is there, lstat fails and the write goes ahead. A folder at the path
    // cannot be unlinked, which ends in the failure branch.
    if (::lstat(path.c_str(), &info) == 0 && (info.st_uid != ::geteuid() || !S_ISREG(info.st_mode)) &&
        ::unlink(path.c_str()) != 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    ns::ErrorPtr error;
    if (ns::writePropertyListToFile(job, path, &error, 0644)) return true;
    why = error ? error->localizedDescription() : "unknown error";
    return false;
}

// The class a value would have on the platform, for messages.
std::string kindName(const ns::Value& value) {
    if (value.isString()) return "NSString";
    if (value.isArray()) return "NSArray";
    if (value.isDictionary()) return "NSDictionary";
    if (value.isNumber()) return "NSNumber";
    if (value.isDate()) return "NSDate";
    if (value.isData()) return "NSData";
    return "NSObject";
}

const std::string kBrellixJobValues = "BrellixServiceEngineJobFileValues";
const std::string kBrellixMachServiceNames = "BrellixMachServiceNames";
const std::string kAdditionalArguments = "BrellixAdditionalProgramArguments";

}  // namespace

AgentLaunchCtl::Installation AgentLaunchCtl::Installation::of(const AgentConfiguration& configuration,
                                                              std::string programPath) {
    Installation installation;
    installation.programPath = std::move(programPath);
    installation.manufacturerId = configuration.manufacturerID();
    if (configuration.enginesFolder()) installation.enginesFolder = configuration.enginesFolder()->path();
    return installation;
}

AgentLaunchCtl::AgentLaunchCtl(Installation installation) : installation_(std::move(installation)) {}

bool AgentLaunchCtl::insideEnginesFolder(const std::string& path) const {
    if (!installation_.enginesFolder) return false;
    std::error_code ec;
    // canonical resolves links and fails for a path that does not exist. A deleted engine is
    // therefore never inside the folder, so reconcileServices has to unload engines while they are
    // still on disk.
    const fs::path folder = fs::canonical(*installation_.enginesFolder, ec);
    if (ec) return false;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    // Whole components are compared, because a text prefix would accept a sibling: for the folder
    // /opt/e and the path /opt/e2/x, "/" and "opt" match but "e2" differs from "e", so the answer
    // is false. A path shorter than the folder runs out first and is refused as well.
    auto inner = real.begin();
    for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner)
        if (inner == real.end() || *inner != *outer) return false;
    return true;
}

std::string AgentLaunchCtl::jobFilePath(const std::string& label) {
    return std::string(kLaunchDaemonsFolder) + "/" + label + ".plist";
}

std::string AgentLaunchCtl::helperFormServiceName(const std::string& path) const {
    LAUNCH_TRACE(BXTraceFunctionMarkerEnter, "%@", path);
    std::string label;
    const std::string manufacturerId = installation_.manufacturerId.value_or("");
    if (path == installation_.programPath) {
        label = manufacturerId + ".qvagentd";
    } else {
        // The digest keeps two engines with the same file name in different folders apart. It
        // covers the whole path as given, apart from letter case, so a trailing slash changes the
        // label even though the visible name ignores it.
        std::string digest = sha256Base64String(pk::CString::ToLowerInvariant(path)).value_or("");
        // The label becomes a file name in jobFilePath, where a "/" would act as a folder
        // separator. A digest "ab/c=" is written "ab-c=", and /e/Foo.app with the id com.example
        // gives "com.example.Foo.app.ab-c=".
        std::replace(digest.begin(), digest.end(), '/', '-');
        label = manufacturerId + "." + fs::path(withoutTrailingSlash(path)).filename().string() + "." + digest;
    }
    LAUNCH_TRACE(BXTraceFunctionMarkerLeave, "%@", label);
    return label;
}

ns::Dictionary AgentLaunchCtl::infoDictionaryForURL(const ns::URL& url) {
    return bundleinfo::infoDictionaryForPath(url.path());
}

bool AgentLaunchCtl::isServiceEngine(const ns::URL& url) {
    LAUNCH_TRACE(BXTraceFunctionMarkerEnter, "%@", url.path());
    const auto info = infoDictionaryForURL(url);
    const auto type = info.find("BrellixEngineType");
    // Only the exact string "Service" counts. A missing dictionary, a missing key or a value of
    // another type all mean no service engine.
    const bool service = type != info.end() && type->second.string() && *type->second.string() == "Service";
    LAUNCH_TRACE(BXTraceFunctionMarkerLeave, "%s", service ? "True" : "False");
    return service;
}

ns::Array AgentLaunchCtl::adjustCustomMachServiceNames(const std::optional<ns::Array>& names) const {
    const auto replacer = ReplacePlaceholders::initWithBrandOnly(installation_.manufacturerId);
    ns::Array accepted;
    for (const auto& name : names.value_or(ns::Array{})) {
        const std::string* text = name.string();
        if (!text) continue;  // only arrays of strings are read
        const std::string replaced = replacer.replacePlaceholdersInString(*text);
        // Unchanged text means that the name held no brand placeholder. With the id com.example,
        // "[Brand].helper" becomes "com.example.helper" and is kept, while "org.other.helper" is
        // dropped. Without a manufacturer id "[Brand]" is not replaced, so such names are dropped
        // too.
        if (replaced == *text) {
            LAUNCH_LOG(BXLogLevelError, "Ignoring unbranded mach service name '%@'", *text);
            continue;
        }
        accepted.emplace_back(replaced);
    }
    return accepted;
}

ns::Dictionary AgentLaunchCtl::fetchAdditionalMachServiceNames(const ns::Dictionary& info,
                                                               const ns::URL& engineURL) const {
    LAUNCH_TRACE(BXTraceFunctionMarkerEnter, "%@", engineURL.path());
    const auto names = info.find(kBrellixMachServiceNames);
    std::optional<ns::Array> list;
    if (names != info.end() && names->second.array()) list = *names->second.array();
    ns::Dictionary services;
    // The dereference relies on adjustCustomMachServiceNames returning strings only. Names that
    // become equal after replacement collapse into one key.
    for (const auto& name : adjustCustomMachServiceNames(list))
        services.insert_or_assign(*name.string(), ns::Value(true));
    LAUNCH_TRACE(BXTraceFunctionMarkerLeave, "%@", ns::Value(services).description());
    return services;
}

// Merges into a plist that already holds the defaults, so it must run after they are set. The two
// sources exclude each other: once BrellixServiceEngineJobFileValues is present,
// BrellixMachServiceNames is not read, even if the former is not a dictionary and is ignored.
void AgentLaunchCtl::updateLaunchDaemonPlist(ns::Dictionary& plist, const ns::URL& engineURL,
                                             const std::string& serviceName) const {
    LAUNCH_TRACE(BXTraceFunctionMarkerEnter, "%@", engineURL.path());
    const auto info = infoDictionaryForURL(engineURL);
    const auto values = info.find(kBrellixJobValues);
    if (values == info.end()) {
        const auto services = fetchAdditionalMachServiceNames(info, engineURL);
        // Without accepted names the key is left out altogether, rather than set to an empty
        // dictionary.
        if (!services.empty()) plist["MachServices"] = ns::Value(services);
        return;
    }
    if (!values->second.dictionary()) {
        LAUNCH_LOG(BXLogLevelError, "Ignoring custom job file values: expected a dictionary, but got a %@: %@",
                   kindName(values->second), values->second.description());
        return;
    }
    const auto replacer =
        ReplacePlaceholders::initWithServiceEngineURL(engineURL, serviceName, installation_.manufacturerId);
    // Keys that change how the job runs but not what runs, or as whom: anything else would let an engine's
    // Info.plist change the program, its user or its environment in a root job.
    static const std::set<std::string, std::less<>> allowed{"KeepAlive",         "RunAtLoad",        "ProcessType",
                                                            "ExitTimeOut",       "ThrottleInterval", "MachServices",
                                                            kAdditionalArguments};
    for (const auto& [key, value] : replacer.replacePlaceholdersInDict(*values->second.dictionary())) {
        // A refused key costs only itself; the remaining values are still merged.
        if (!allowed.contains(key)) {
            LAUNCH_LOG(BXLogLevelWarning,
                       "Ignoring custom launchd job value '%@': customizing this argument is not supported", key);
        } else if (key == "MachServices") {
            // Service names are the keys of this dictionary, not its values, so the keys get a
            // replacement pass of their own.
            if (const auto* services = value.dictionary())
                plist["MachServices"] = ns::Value(replacer.replacePlaceholdersInDictionaryKeys(*services, 1, true));
            else
                LAUNCH_LOG(BXLogLevelError, "Invalid %@ value: expected a dictionary, but got a %@: %@", key,
                           kindName(value), value.description());
        } else if (key == kAdditionalArguments) {
            if (const auto* extra = value.array()) {
                ns::Array arguments;
                // Extra arguments go behind the present ones, so the program stays first and its
                // endpoint arguments stay in place: ["-v"] yields [program, "--rpc_endpoint",
                // "Service", "-v"]. Setting the array instead of extending it would let an engine
                // choose the program.
                if (const auto* present = plist["ProgramArguments"].array()) arguments = *present;
                arguments.insert(arguments.end(), extra->begin(), extra->end());
                plist["ProgramArguments"] = ns::Value(std::move(arguments));
            } else {
                LAUNCH_LOG(BXLogLevelError, "Invalid %@ value: expected an array, but got a %@: %@", key,
                           kindName(value), value.description());
            }
        } else {
            // The engine's value wins over a default: KeepAlive false in its Info.plist replaces
            // the true set by launchdPlistForService.
            plist[key] = value;
        }
    }
    LAUNCH_TRACE(BXTraceFunctionMarkerLeave, "%@", serviceName);
}

ns::Dictionary AgentLaunchCtl::launchdPlistForService(const ns::URL& url,
                                                      const std::optional<std::string>& serviceName) const {
    LAUNCH_TRACE(BXTraceFunctionMarkerEnter, "%@", url.path());
    std::string servicePath = url.path();
    // launchd needs an executable file, not a bundle folder. For an application the path is
    // therefore led into Contents/MacOS; any other path is used as it is.
    if (isApplication(servicePath)) {
        const std::string bundle = withoutTrailingSlash(servicePath);
        // CFBundleExecutable names the binary; when it is missing, empty or not a string, the
        // folder's stem stands in. /e/Foo.app/ then gives /e/Foo.app/Contents/MacOS/Foo.
        const auto executable = ns::Bundle::bundleWithPath(bundle).objectForInfoDictionaryKey("CFBundleExecutable");
        const std::string binaryName = executable.string() && !executable.string()->empty()
                                           ? *executable.string()
                                           : fs::path(bundle).stem().string();
        LAUNCH_LOG(BXLogLevelInfo, "binaryName %@", binaryName);
        servicePath = bundle + "/Contents/MacOS/" + binaryName;
        LAUNCH_LOG(BXLogLevelInfo, "servicePath %@", servicePath);
    }
    // The label comes from the URL's path, not from the binary inside the bundle, because
    // bootoutService has only the URL from which to form the same label again.
    const std::string label = serviceName ? *serviceName : helperFormServiceName(url.path());
    ns::Dictionary job{
        {"Label", ns::Value(label)},
        {"ProgramArguments",
         ns::Value(ns::Array{ns::Value(servicePath), ns::Value("--rpc_endpoint"), ns::Value(kServiceEngineEndpoint)})},
        {"KeepAlive", ns::Value(true)},
        {"RunAtLoad", ns::Value(true)},
        {"ProcessType", ns::Value("Adaptive")},
    };
    // Comes last, since it overrides the defaults above and appends to ProgramArguments.
    updateLaunchDaemonPlist(job, url, label);
    LAUNCH_TRACE(BXTraceFunctionMarkerLeave, "%@", label);
    return job;
}

bool AgentLaunchCtl::bootstrapAgent() const {
    LAUNCH_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    const std::string& program = installation_.programPath;
    // Given its own program path, helperFormServiceName returns "<id>.qvagentd". The bootout,
    // print and file removal methods spell out that same label, so a change to one has to be made
    // in all.
    const std::string label = helperFormServiceName(program);
    ns::Dictionary services;
    // Each published service is announced under the label plus its suffix: ".x" gives
    // "com.example.qvagentd.x". Entries without a string suffix are left out of the job.
    for (const auto& spec : EngineService::publishedServices()) {
        const auto suffix = spec.serviceInfo.find("Service Name Suffix");
        if (suffix != spec.serviceInfo.end() && suffix->second.string())
            services.insert_or_assign(label + *suffix->second.string(), ns::Value(true));
    }
    // The values are fixed here; unlike an engine's job, nothing from an Info.plist is merged in.
    // ExitTimeOut gives the daemon 30 seconds to end after launchd asks it to stop, before it is
    // killed.
    const ns::Dictionary job{
        {"Label", ns::Value(label)},
        {"ProgramArguments", ns::Value(ns::Array{ns::Value(program), ns::Value("agent")})},
        {"KeepAlive", ns::Value(true)},
        {"RunAtLoad", ns::Value(true)},
        {"ProcessType", ns::Value("Adaptive")},
        {"ExitTimeOut", ns::Value(30)},
        {"MachServices", ns::Value(services)},
    };
    const std::string file = jobFilePath(label);
    std::string why;
    bool ok = writeJobFile(job, file, why);
    if (!ok) {
        LAUNCH_LOG(BXLogLevelError, "Failed to write agent service job file:%@", why);
    } else {
        const auto run = runLaunchctl({"bootstrap", "system", file});
        // launchctl's exit status is not consulted, but one that a signal ended has not done its work.
        const std::string errors =
            run.signalled ? "launchctl was ended by signal " + std::to_string(run.status) : run.errors;
        // Any text on standard error counts as failure, even a mere warning. The job file stays in
        // place then, so a failed load does not undo the write.
        if (!errors.empty()) {
            LAUNCH_LOG(BXLogLevelError, "Failed to bootstrap the agent service with error:%@", errors);
            ok = false;
        }
    }
    LAUNCH_TRACE(BXTraceFunctionMarkerLeave, "%d", ok ? 1 : 0);
    return ok;
}

void AgentLaunchCtl::bootoutAgent() const {
    LAUNCH_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    runLaunchctl({"bootout", bxformat::format("system/%@.qvagentd", installation_.manufacturerId.value_or(""))});
    LAUNCH_TRACE(BXTraceFunctionMarkerLeave, nullptr);
}

int AgentLaunchCtl::openLaunchctl() {
    // O_PATH only pins the file and gives no right to read it, which is enough to start it through
    // /proc/self/fd. O_CLOEXEC keeps the descriptor out of programs started meanwhile. The caller
    // owns it: startBootoutAgent does not close it.
    const int fd = ::open(sys::toolPath("launchctl").c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) LAUNCH_LOG(BXLogLevelError, "Failed to open launchctl: %@", std::string(std::strerror(errno)));
    return fd;
}

bool AgentLaunchCtl::startBootoutAgent(int launchctl) const {
    LAUNCH_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    // The kernel resolves the descriptor's name in the child before its exec closes it.
    const std::string tool =
        launchctl >= 0 ? "/proc/self/fd/" + std::to_string(launchctl) : sys::toolPath("launchctl").string();
    std::vector<std::string> command{tool, "bootout",
                                     bxformat::format("system/%@.qvagentd", installation_.manufacturerId.value_or(""))};
    // These pointers lead into the strings of command, so that vector must stay unchanged and
    // alive until posix_spawn has returned. The closing null ends the list.
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nobody reads its streams: they must not hold the caller's open once the caller has gone.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    lifetime::setChildSignalDefaults(attributes);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(failed) below.
    // Success means only that launchctl was started; whether the job was unloaded is not known
    // here.
    const int failed = ::posix_spawn(&pid, tool.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) LAUNCH_LOG(BXLogLevelError, "Failed to start launchctl: %@", std::string(std::strerror(failed)));
    LAUNCH_TRACE(BXTraceFunctionMarkerLeave, "%d", failed == 0 ? 1 : 0);
    return failed == 0;
}

bool AgentLaunchCtl::removeAgentLaunchDaemonFile() const {
    const std::string file = jobFilePath(installation_.manufacturerId.value_or("") + ".qvagentd");
    std::error_code ec;
    if (fs::remove(file, ec)) return true;
    // fs::remove reports a missing file as false without an error, so one is filled in to give the
    // log a reason. A missing file thus counts as failure here, unlike in bootoutService.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    LAUNCH_LOG(BXLogLevelError, "Failed with error: %@", file + ": " + ec.message());
    return false;
}

bool AgentLaunchCtl::agentJobRunsThisProcess(const std::optional<std::string>& manufacturerId) {
    const auto run = runLaunchctl({"print", "system/" + manufacturerId.value_or("") + ".qvagentd"});
    // A launchctl that failed or was ended by a signal may have printed only part of its answer,
    // or none, so its output is not searched.
    if (run.status != 0 || run.signalled) return false;
    // The tab and the newline make the match cover the whole field: pid 12 does not match a line
    // for pid 123, nor a field whose name merely ends in "pid".
    const std::string line = "\tpid = " + std::to_string(::getpid()) + "\n";
    return run.output.find(line) != std::string::npos;
}

bool AgentLaunchCtl::bootstrapService(const ns::URL& url) const {
    LAUNCH_TRACE(BXTraceFunctionMarkerEnter, "%@", url.path());
    // The same label names the file and goes into the job, so that bootoutService can find the
    // file later from the URL alone.
    const std::string label = helperFormServiceName(url.path());
    const auto job = launchdPlistForService(url, label);
    const std::string file = jobFilePath(label);
    std::string why;
    bool ok = false;
    if (!writeJobFile(job, file, why)) {
        LAUNCH_LOG(BXLogLevelError, "Failed to write bootstrap plist '%@' because %@", file, why);
    } else {
        const auto run = runLaunchctl({"bootstrap", "system", file});
        // Stricter than bootstrapAgent: the exit status must be 0 as well. After a failure the job
        // file stays, and a later bootoutService will find and delete it.
        if (run.status == 0 && !run.signalled && run.errors.empty()) {
            LAUNCH_LOG(BXLogLevelInfo, "Successfully bootstraped service '%@'", label);
            ok = true;
        } else {
            LAUNCH_LOG(BXLogLevelError, "%@",
                       bxformat::format("Failed to bootstrap service '%@' because %@", label,
                                        run.errors.empty() ? std::string("Unknown") : run.errors));
        }
    }
    LAUNCH_TRACE(BXTraceFunctionMarkerLeave, "%s", ok ? "True" : "False");
    return ok;
}

bool AgentLaunchCtl::bootoutService(const ns::URL& url) const {
    LAUNCH_TRACE(BXTraceFunctionMarkerEnter, "%@", url.path());
    const std::string label = helperFormServiceName(url.path());
    const std::string file = jobFilePath(label);
    struct stat info {};
    // The job file is the only sign that the engine was loaded. Without it launchctl is not
    // called, so unloading twice succeeds both times.
    if (::lstat(file.c_str(), &info) != 0) return true;
    // launchctl gets the file rather than a label, so the file may only be deleted after this
    // call.
    const auto run = runLaunchctl({"bootout", "system", file});
    const bool ok = run.status == 0 && !run.signalled && run.errors.empty();
    if (ok)
        LAUNCH_LOG(BXLogLevelInfo, "Unloaded service %@", label);
    else
        LAUNCH_LOG(BXLogLevelError, "Failed to unload service %@ because %@", label, run.errors);
    std::error_code ec;
    // Deleted even when the unload failed, so that launchd does not load the job again at the next
    // start. An error of the deletion is neither logged nor part of the result.
    fs::remove(file, ec);
    LAUNCH_TRACE(BXTraceFunctionMarkerLeave, "%@", label);
    return ok;
}

void AgentLaunchCtl::reconcileServices(const ns::URL& url, bool bootout) const {
    const std::string path = url.path();
    LAUNCH_TRACE(BXTraceFunctionMarkerEnter, "%@ %s", path, bootout ? "bootout" : "bootin");
    // Checked again for each entry of the recursion, because a link inside the folder may lead out
    // of it. Such an entry is skipped by its own call, and its siblings still get their turn.
    if (!insideEnginesFolder(path)) {
        LAUNCH_LOG(BXLogLevelWarning, "Request to add service outside sandbox");
        return;
    }
    struct stat link {};
    const bool isSymbolicLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    // A link to a folder is not descended into, so links that point back up cannot make the walk
    // endless.
    const bool isDirectory = !isSymbolicLink && S_ISDIR(link.st_mode);
    const bool application = isApplication(path);
    // access follows links, unlike the checks above, so a link can pass here under its own path;
    // isServiceEngine then has to decide.
    const bool executable = !isDirectory && ::access(path.c_str(), X_OK) == 0;
    // An application is a folder too, so its contents are handled first and the application itself
    // afterwards, when loading as well as when unloading.
    if (isDirectory) {
        std::vector<fs::path> entries;
        std::error_code ec;
        // The error code keeps the iterator from throwing; an error ends the listing, and the
        // entries read so far are still handled. Names that start with a dot are left out.
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().front() != '.') entries.push_back(it->path());
        // The iterator gives no fixed order; sorting makes engines load in the same order on each
        // run.
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) reconcileServices(ns::URL::fileURLWithPath(entry.string()), bootout);
    }
    if (application || (!isDirectory && executable)) {
        // The results of both calls are dropped on purpose of the walk: one engine that fails is
        // logged by its method and does not stop the others.
        if (isServiceEngine(url)) {
            if (bootout)
                bootoutService(url);
            else
                bootstrapService(url);
        } else {
            LAUNCH_LOG(BXLogLevelInfo, "File %@ is not a service engine.", path);
        }
    }
    LAUNCH_TRACE(BXTraceFunctionMarkerLeave, nullptr);
}
