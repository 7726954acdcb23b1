/*
 * Registers the agent with its console, and re-registers an agent that is already registered in a
 * way that can be undone. A first registration runs inside the daemon: registerGuarded turns what
 * the registration throws into an error object and reloads the daemon afterwards. A
 * re-registration cannot finish in the running daemon, so reRegister stops the work, moves the
 * data folder aside and hands over to a shell script that restarts the daemon and registers
 * through qvagentctl. The data folder and its rollback sibling are the state both sides share: the
 * script leaves its output there, and recordFailedReRegistration picks it up once a failed attempt
 * has been rolled back.
 */
#include "qvagentd/Registration/Registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/registration/AgentRegistration.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/io/File.h"
#include "Frameworks/System/Tools.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "Mac/Common/Utility/CommandLine.h"
#include "Mac/Common/Utility/CryptoUtilities.h"
#include "Mac/Common/Utility/FillTemplate.h"
#include "qvagentd/CoreServices.h"
#include "qvagentd/LaunchCtl/AgentLaunchCtl.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"

// These are macros so that file, line and function name are those of the place that logs.
#define REG_LOG(level, ...) writeToLog(BXLogCategoryRegistration, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define REREG_LOG(level, ...) writeToLog(BXLogCategoryReRegistration, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define REREG_TRACE(marker, ...) \
    writeTraceToLog(BXLogCategoryReRegistration, marker, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Callers may pass a null error when they do not want the reason; the value is then dropped.
void SetError(ns::ErrorPtr* error, ns::ErrorPtr value) {
    if (error) *error = std::move(value);
}

std::string DescriptionOr(const ns::ErrorPtr& error, const char* fallback) {
    return error ? error->localizedDescription() : std::string(fallback);
}

// Codes of the two standard categories are errno values and become plain POSIX errors. A code of
// another category keeps its number but carries its own message, because the errno text for that
// number would describe something else.
ns::ErrorPtr ErrorOf(const std::error_code& code) {
    return code.category() == std::generic_category() || code.category() == std::system_category()
               ? ns::Error::posix(code.value())
               : ns::Error::make(ns::NSPOSIXErrorDomain, code.value(), code.message());
}

// After a stored registration, a failed clean-up or reload is logged: the agent is registered either way.
void AfterRegistration(qvagentd::qvagentd& daemon, pk::CConfigurationStore& store) {
    // One try spans all three steps, so a step that throws also skips those after it. Nothing
    // derived from std::exception leaves this function, which keeps the caller's result as the
    // registration gave it.
    try {
        ak::diagnostics::AgentStatus::ClearDiagnostics(ak::diagnostics::DiaFailureType::DIA_REREGISTRATION, "", store);
        Registration::removeExistingPolicyFile();
        daemon.frameWorkUpdated();
    } catch (const std::exception& e) {
        REG_LOG(BXLogLevelError, "Reloading after the registration failed: %s", e.what());
    }
}

// "All attempts … failed" with what the last attempt threw as its underlying error.
ns::ErrorPtr RegistrationFailure(const ak::registration::CRegistrationFailedException& failed) {
    // The outer error alone is the answer when there is no last attempt, or when that attempt
    // threw something not derived from std::exception.
    const ns::ErrorPtr outer =
        errorWithDomain(Registration::kRegistrationErrorDomain, Registration::kRegistrationErrorCode, failed);
    if (!failed.GetLastAttempt()) return outer;
    ns::ErrorPtr cause;
    // Rethrowing is the way to learn the type behind a stored exception_ptr: an untrusted
    // certificate gets its own kind of error, built from the certificate, and other standard
    // exceptions a general one.
    try {
        std::rethrow_exception(failed.GetLastAttempt());
    } catch (const CUntrustedCertException& e) {
        cause = formUntrustedCertificateError(e.GetCertificate());
    } catch (const std::exception& e) {
        cause = errorWithDomain(Registration::kRegistrationErrorDomain, Registration::kRegistrationErrorCode, e);
    } catch (...) {
        return outer;
    }
    // The error is built anew with the same domain, code and user info, this time with the cause
    // attached.
    return ns::Error::make(outer->domain(), outer->code(), outer->userInfo(), {std::move(cause)});
}

// The type says how the secret is to be understood: registerAgentForPolicy passes
// kSharedPassphrase, registerAgentWithCookie kEnrolmentCookie.
ak::registration::CRegistrationAuthentication Authentication(uint32_t type, const std::string& secret) {
    return ak::registration::CRegistrationAuthentication{type, qvstd::zeromemory_string(secret.begin(), secret.end())};
}

// The engine folders below the engines folder, for an agent without a policy.
bool ListEngineFolders(const std::string& enginesFolder, std::vector<std::string>& keys, ns::ErrorPtr* error) {
    // The error_code forms of the iterator calls are used, so a missing or unreadable folder ends
    // in the failure branch below instead of an exception.
    std::error_code code;
    std::filesystem::directory_iterator it(enginesFolder, code);
    // Compares whole names without regard to case: "cache" and "CACHE" are skipped, "Cache2" is
    // kept because its length differs. The cast to uint8_t matters, since tolower is undefined for
    // negative char values.
    const auto excluded = [](const std::string& name) {
        for (const std::string_view skip : {std::string_view("MountPoint"), std::string_view("Cache")}) {
            if (name.size() == skip.size() && std::equal(name.begin(), name.end(), skip.begin(), [](char a, char b) {
                    return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b));
                }))
                return true;
        }
        return false;
    };
    // An error while opening or advancing sets code and ends the loop. Keys found before that stay
    // in the list, so a caller must look at the result before using them.
    for (; !code && it != std::filesystem::directory_iterator(); it.increment(code)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code typeCode;
        const bool isFolder = it->is_directory(typeCode);
        // One entry whose type cannot be read is logged and left out; it does not fail the whole
        // listing, hence its own error code.
        if (typeCode) {
            REREG_LOG(BXLogLevelWarning, "Could not determine whether path '%@' is a directory: %@",
                      it->path().string(), ErrorOf(typeCode)->localizedDescription());
            continue;
        }
        if (isFolder && !excluded(name)) keys.push_back(name);
    }
    if (code) {
        const ns::ErrorPtr failure = ErrorOf(code);
        REREG_LOG(BXLogLevelError,
                  "Could not enumerate engines directory, unable to cancel jobs and remove engines: %@",
                  DescriptionOr(failure, "unknown error"));
        SetError(error, failure);
        return false;
    }
    return true;
}

// Stops at the first engine that cannot be removed; those removed before it stay removed. The
// platform's own key is passed over, as it names no engine to take away here.
bool RemoveEngines(ak::update::IUpdater& updater, const std::vector<std::string>& keys,
                   const std::string& platformKey) {
    for (const auto& key : keys) {
        if (key == platformKey) continue;
        if (updater.removeEnginePackage(key) == "Not removed") {
            REREG_LOG(BXLogLevelError, "Error removing engine: %@.", key);
            return false;
        }
    }
    return true;
}

// The rollback folder is a sibling of the data folder, so the move between them is a plain rename
// within one parent. A trailing slash is dropped first: without that, "/x/Data/" would have
// "/x/Data" as its parent and the rollback folder would land inside the folder being moved.
std::string RollbackFolderOf(const std::string& dataFolder) {
    std::filesystem::path data(dataFolder);
    if (!data.has_filename()) data = data.parent_path();
    return (data.parent_path() / Registration::kRollbackFolderName).string();
}

// A failed registration puts the old data folder back (the registration's output stays in it, for the
// restarted daemon to record) and starts the daemon on it again: the agent stays registered as it was.
// The logger is the system stand-in's: the platform's needs a syslog socket that may be missing, and the
// script would die on its first output then. The secret is read into a shell variable and handed on by a builtin, so it is never in an argument list.
// The daemon is held as a process, not as a number: fd 3 is its /proc folder, opened while it still runs
// (it waits for the script's unload), and it stops naming a live process when that one ends, whatever
// process takes its pid afterwards (a pid alone could be reused and hold the agent with its data aside).
constexpr std::string_view kScriptTemplate =
    "     exec 1> >($logger$ -s -t $(basename $0)) 2>&1\n"
    "     { exec 3</proc/$pid$; } 2>/dev/null; IFS= read -r registerSecret\n"
    "     echo \"Unloading qvagentd\"\n"
    "     $binPath$/qvagentd.app/Contents/MacOS/qvagentd agent --update\n"
    "     echo \"Waiting for qvagentd to exit...\"\n"
    "     while [ -e /proc/self/fd/3/stat ]; do sleep 1; done; exec 3<&-; echo \"...qvagentd exited.\"\n"
    "     echo \"prepareForReRegistration should have done all of the prep work...\"\n"
    "     echo \"Reloading qvagentd\"\n"
    "     $binPath$/qvagentd.app/Contents/MacOS/qvagentd agent --init\n"
    "     printf '%s\\n' \"$registerSecret\" | $binPath$/qvagentctl $registerCmd$ > $result$ 2>&1\n"
    "     registered=$?; cat $result$; [ $registered -eq 0 ] && exit 0\n"
    "     echo \"Registration failed: restoring the previous registration\"\n"
    "     $binPath$/qvagentd.app/Contents/MacOS/qvagentd agent --update\n"
    "     [ -d $rollback$ ] && rm -rf $data$ && mv $rollback$ $data$ && rm -f $data$/$script$\n"
    "     $binPath$/qvagentd.app/Contents/MacOS/qvagentd agent --init\n"
    "     exit 1";

}  // namespace

// The braces fill Parts by position, so the order here has to follow the one Parts expects.
Registration::Parts Registration::Parts::of(const qvagentd::CoreParts& made) {
    return Parts{made.stores, made.senderFacts, made.updater, made.mqttService, made.context};
}

Registration::Registration(qvagentd::qvagentd& daemon, Parts parts) : daemon_(daemon), parts_(std::move(parts)) {}

// Runs one registration for both public register methods. failureFormat is a printf format with
// exactly one %s, which receives the exception's text; logUntrusted decides only whether an
// untrusted certificate is logged, as it is reported through error in either case.
template <class Register>
bool Registration::registerGuarded(Register&& doRegister, bool logUntrusted, const char* failureFormat,
                                   ns::ErrorPtr* error) const {
    // The registration installs the console certificate: documents made meanwhile read it, and so does the next.
    const auto changing = parts_.senderFacts->Changing();
    // The guard above is held until the function returns, so it also covers the reload in
    // AfterRegistration.
    bool result = false;
    try {
        result = doRegister();
    } catch (const CUntrustedCertException& e) {
        if (logUntrusted)
            REG_LOG(BXLogLevelInfo, "[Registration registerAgentForPolicy] Caught CUntrustedCertException: %s",
                    e.what());
        SetError(error, formUntrustedCertificateError(e.GetCertificate()));
        return false;
    } catch (const ak::registration::CRegistrationFailedException& e) {
        REG_LOG(BXLogLevelError, failureFormat, e.what());
        SetError(error, RegistrationFailure(e));
        return false;
    } catch (const std::exception& e) {
        REG_LOG(BXLogLevelError, failureFormat, e.what());
        SetError(error,
                 errorWithDomain(Registration::kRegistrationErrorDomain, Registration::kRegistrationErrorCode, e));
        return false;
    }
    // Reached only when doRegister did not throw, since each handler above returns false.
    AfterRegistration(daemon_, parts_.stores.Low());
    return result;
}

// Shared by both re-register methods. function is the public method's name, so the log shows that
// one and not this helper. makeCommand may refer to the caller's arguments, which is why it is
// called before this method returns and only the finished command goes into the restart closure.
template <class Register>
bool Registration::reRegister(const char* function, Register&& makeCommand, const std::string& secret,
                              ns::ErrorPtr* error, Restart* restart) const {
    writeTraceToLog(BXLogCategoryReRegistration, BXTraceFunctionMarkerEnter, __FILE__, __LINE__, function, nullptr);
    // Only launchd can boot the daemon out and start it again; without it the script would wait forever
    // for a daemon that never exits, with the data folder already moved aside.
    const AgentConfiguration& configuration = parts_.context->configuration();
    if (!AgentLaunchCtl::agentJobRunsThisProcess(configuration.manufacturerID())) {
        // This refusal comes before any preparation, so the scheduler, the engines and the data
        // folder are still untouched.
        const auto failure = ns::Error::make(
            Registration::kRegistrationErrorDomain, Registration::kNoSupervisorErrorCode,
            "the daemon does not run as its launchd job, so it cannot be restarted for re-registration");
        writeToLog(BXLogCategoryReRegistration, BXLogLevelError, __FILE__, __LINE__, function, "%@", failure);
        SetError(error, failure);
        writeTraceToLog(BXLogCategoryReRegistration, BXTraceFunctionMarkerLeave, __FILE__, __LINE__, function, nullptr);
        return false;
    }
    if (!prepareForReRegistration(error)) {
        writeTraceToLog(BXLogCategoryReRegistration, BXTraceFunctionMarkerLeave, __FILE__, __LINE__, function, nullptr);
        return false;
    }
    // Without a restart slot the script is run right here and the call waits for it. With one, the
    // closure below keeps the command and the secret by value but the configuration by reference,
    // so the agent's context must outlive it.
    if (!restart) return Registration::reRegisterAgent(configuration, makeCommand(), secret);
    // The script ends this daemon: the caller answers first, so that its client hears the outcome.
    *restart = [&configuration, command = makeCommand(),
                kept = qvstd::zeromemory_string(secret.begin(), secret.end())] {
        (void)Registration::reRegisterAgent(configuration, command, std::string(kept.begin(), kept.end()));
    };
    writeTraceToLog(BXLogCategoryReRegistration, BXTraceFunctionMarkerLeave, __FILE__, __LINE__, function, nullptr);
    // True means prepared, not re-registered. The data folder is already moved aside and
    // dispatching is stopped, so the caller must run *restart after answering.
    return true;
}

// The script writes the control tool's output into the rollback folder. Only when the registration
// fails does that folder become the data folder again, so finding the file here is the sign of a
// failed attempt; after a success it stays behind in the rollback folder.
void Registration::recordFailedReRegistration(const std::string& dataFolder,
                                              const std::string& platformDescription) const {
    const std::string path = (std::filesystem::path(dataFolder) / kFailureFileName).string();
    std::string output;
    {
        std::ifstream in(path, std::ios::binary);
        // No file is the ordinary case: no failed attempt is waiting to be recorded.
        if (!in) return;
        // The control tool's reply: a few lines; anything beyond is not worth a record.
        output.resize(4096);
        in.read(output.data(), static_cast<std::streamsize>(output.size()));
        // Cuts the buffer to what was read, or the zero bytes after a short reply would end up in
        // the reason.
        output.resize(static_cast<size_t>(in.gcount()));
    }
    // The file goes before anything is recorded, so that the same failure is not recorded again at
    // a later call.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    // Joins the lines into one: "first\nsecond\n" has lost its last line break above and becomes
    // "first second".
    for (char& c : output)
        if (c == '\n') c = ' ';
    const std::string reason = "Re-registration failed; the previous registration was restored: " +
                               (output.empty() ? std::string("the registration gave no reason") : output);
    REREG_LOG(BXLogLevelError, "%@", reason);

    RunnableParameters::Values values;
    values.jobId = ns::UUID();
    values.engineId = ns::UUID();
    values.operationId = ns::UUID();
    values.engineName = platformDescription;
    values.taskDescription = platformDescription + ": re-registration";
    values.resultDescription = reason;
    values.startTime = ns::Date::now();
    // The entry marks a moment, not a span: start and end are the same.
    values.endTime = values.startTime;
    values.status = RunnableParameters::kFailed;
    daemon_.dispatcher().operationHistory().addHistory(*RunnableParameters::create(std::move(values)),
                                                       ns::UUID::random());
    // The history entry is already added by now, so a failure here costs only the status. The
    // diagnostic set here is the one AfterRegistration clears after a later registration.
    try {
        ak::diagnostics::AgentStatus::UpdateDiagnostics(ak::diagnostics::DiaFailureType::DIA_REREGISTRATION, reason,
                                                        parts_.stores.Low());
    } catch (const std::exception& e) {
        REREG_LOG(BXLogLevelError, "The failed re-registration could not be kept for the status: %s", e.what());
    }
}

// Registers with a shared passphrase for the named policy. CUrl is built inside the guarded call,
// so a standard exception thrown for a bad base URL is reported like any other registration
// failure.
bool Registration::registerAgentForPolicy(const std::string& policyName, const std::string& baseurl,
                                          const std::string& passphrase, ns::ErrorPtr* error) const {
    return registerGuarded(
        [&] {
            const auto auth =
                Authentication(ak::registration::CRegistrationAuthentication::kSharedPassphrase, passphrase);
            return ak::registration::CAgentRegistration::RegisterAgentForPolicy(policyName, pk::CUrl(baseurl), auth,
                                                                                false, parts_.stores.Low());
        },
        true, "Error registering with a shared passphrase: %s", error);
}

// Registers with an enrolment cookie and no policy name. Unlike the passphrase form it does not
// log an untrusted certificate, only returns it as the error.
bool Registration::registerAgentWithCookie(const std::string& cookie, const std::string& baseurl,
                                           ns::ErrorPtr* error) const {
    return registerGuarded(
        [&] {
            const auto auth = Authentication(ak::registration::CRegistrationAuthentication::kEnrolmentCookie, cookie);
            return ak::registration::CAgentRegistration::RegisterAgentWithCookie(pk::CUrl(baseurl), auth, false,
                                                                                 parts_.stores.Low());
        },
        false, "Error registering with cookie: %s", error);
}

void Registration::removeExistingPolicyFile() {
    try {
        const std::string path = ak::CAgentEnvironment::GetDefault()->GetAgentPolicyPath();
        // A file that is not there counts as removed, and a failed removal is ignored as well.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    } catch (const std::exception&) {
        // No environment, no policy file to remove.
    }
}

// Gathers what the preparation needs from the context. Settings that are absent become empty
// strings, and telemetry is a borrowed pointer, so the context must outlive the result.
Registration::Installation Registration::Installation::forAgent(const AgentContext& context) {
    const AgentConfiguration& configuration = context.configuration();
    Installation installation;
    installation.dataFolder = configuration.dataFolder().value_or("");
    installation.enginesFolder = configuration.enginesFolder() ? configuration.enginesFolder()->path() : "";
    installation.platformManifestKey = configuration.platformManifestKey().value_or("");
    installation.telemetry = &context.telemetryQueue();
    return installation;
}

bool Registration::prepareForReRegistration(ns::ErrorPtr* error) const {
    return prepareForReRegistration(Installation::forAgent(*parts_.context), error);
}

// Takes the agent down to a state the script can restart from. The order matters: new work is
// stopped first, then running jobs are cancelled and engines removed, and only then is the data
// folder moved, so that nothing is still working in it.
bool Registration::prepareForReRegistration(const Installation& installation, ns::ErrorPtr* error) const {
    REREG_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    daemon_.stopScheduler();
    daemon_.stopResultQueue();
    daemon_.setTaskDispatchAllowed(false);
    if (installation.telemetry) (void)installation.telemetry->read(true);
    ak::update::IUpdater& updater = *parts_.updater;
    updater.informEngines(2);

    // Stays null both when there is no policy and when reading it throws; either way the engines
    // are then found by listing their folder.
    std::shared_ptr<const ak::policy::CPolicy> policy;
    try {
        if (ak::policy::CPolicyStore::HasPolicy()) policy = ak::policy::CPolicyStore::GetPolicy();
    } catch (const std::exception& e) {
        REREG_LOG(BXLogLevelWarning, "The policy could not be read: %s", e.what());
    }
    if (policy) {
        updater.cancelRunningJobs(policy, true);
        if (!RemoveEngines(updater, policy->engines.manifestKeys, installation.platformManifestKey)) return false;
    } else {
        REREG_LOG(BXLogLevelWarning,
                  "No policy found, unable to get list of engines from policy. Will iterate engines directory "
                  "instead.");
        std::vector<std::string> keys;
        if (!ListEngineFolders(installation.enginesFolder, keys, error)) return false;
        // Builds the list for the log only: keys a and b give "(a, b)", no keys give "()".
        std::string list;
        for (const auto& key : keys) list += (list.empty() ? "" : ", ") + key;
        REREG_LOG(BXLogLevelInfo, "list of potential engines found: %@", "(" + list + ")");
        updater.cancelRunningJobsAndUnloadEngines(keys, 30.0);
        if (!RemoveEngines(updater, keys, installation.platformManifestKey)) return false;
    }

    const std::string& data = installation.dataFolder;
    const std::string rollback = RollbackFolderOf(data);
    try {
        // The rollback folder of an earlier attempt has to go first, because rename replaces a
        // directory only when it is empty.
        pk::io::CFile::Delete(rollback, false);
    } catch (const std::exception&) {
        // A rollback folder that stays makes the move below fail and report it.
    }
    if (::rename(data.c_str(), rollback.c_str()) != 0) {
        // errno is taken before the logging call, which could overwrite it.
        const ns::ErrorPtr failure = ns::Error::posix(errno);
        REREG_LOG(BXLogLevelError, "Error creating Data_Rollback folder: %@.", DescriptionOr(failure, "Unknown error"));
        SetError(error, failure);
        return false;
    }
    // The rollback folder keeps the agent's stores (the policy file and the histories among them, for a
    // failed registration to put back): only root may read it.
    ::chmod(rollback.c_str(), 0700);
    std::error_code code;
    std::filesystem::create_directories(data, code);
    // The mode is set explicitly because the umask limits what create_directories gives. With 0711
    // other users can reach paths they know inside the folder but cannot list it.
    if (!code && ::chmod(data.c_str(), 0711) != 0) code.assign(errno, std::generic_category());
    if (code) {
        const ns::ErrorPtr failure = ErrorOf(code);
        REREG_LOG(BXLogLevelError, "Error creating Data folder: %@.", DescriptionOr(failure, "Unknown error"));
        // The line below undoes the move. It also works when the new folder was created and only
        // its chmod failed, since rename may replace an empty directory.
        SetError(error, failure);
        ::rename(rollback.c_str(), data.c_str());
        return false;
    }
    // Only now: a record written before the move would have replaced the kept history.
    daemon_.prepareForReRegistration();
    parts_.mqttService->configureMQTTForPolicy();
    REREG_TRACE(BXTraceFunctionMarkerLeave, nullptr);
    return true;
}

// Makes one shell word of any text. Single quotes switch off all expansion, and a quote inside
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s', and an
// empty value becomes '', which still counts as an argument.
std::string Registration::shellQuoted(const std::string& value) {
    std::string quoted = "'";
    for (const char c : value) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The dash takes the place of the cookie, which the script pipes to the command's standard input.
std::string Registration::registerWithCookieCmd(const std::string& baseurl) {
    return "register --baseurl " + shellQuoted(baseurl) + " --enrollmentkey -";
}

// As with the cookie, the passphrase is only a dash here. The URL and the policy name are quoted,
// because the finished command is pasted into the script as shell text.
std::string Registration::registerForPolicyCmd(const std::string& policyName, const std::string& baseurl) {
    return "register --baseurl " + shellQuoted(baseurl) + " --passphrase - --selected-policy " +
           shellQuoted(policyName);
}

// Fills the template. registerCmd is the one caller-supplied text that goes in unquoted, as the
// shell has to split it into words; whoever builds it must quote its values, as the two command
// builders above do. For data folder "/x/Data" both the result file and the rollback path lie
// under "/x", next to Data.
std::string Registration::reRegistrationScript(const std::string& binPath, pid_t pid, const std::string& registerCmd,
                                               const std::string& loggerPath, const std::string& dataFolder) {
    const std::string rollback = RollbackFolderOf(dataFolder);
    return FillTemplate(kScriptTemplate, {{"$logger$", shellQuoted(loggerPath)},
                                          {"$binPath$", shellQuoted(binPath)},
                                          {"$pid$", std::to_string(pid)},
                                          {"$registerCmd$", registerCmd},
                                          {"$result$", shellQuoted(rollback + "/" + kFailureFileName)},
                                          {"$rollback$", shellQuoted(rollback)},
                                          {"$data$", shellQuoted(dataFolder)},
                                          {"$script$", kScriptName}});
}

// Passes this process's own pid, the one whose end the script waits for before it starts the
// daemon again.
bool Registration::reRegisterAgent(const AgentConfiguration& configuration, const std::string& registerCmd,
                                   const std::string& secret) {
    return runReRegistrationScript(configuration.binFolder().value_or(""), configuration.dataFolder().value_or(""),
                                   ::getpid(), registerCmd, secret, sys::toolPath("logger").string());
}

bool Registration::runReRegistrationScript(const std::string& binPath, const std::string& dataFolder, pid_t pid,
                                           const std::string& registerCmd, const std::string& secret,
                                           const std::string& loggerPath) {
    REREG_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    const std::string script = reRegistrationScript(binPath, pid, registerCmd, loggerPath, dataFolder);
    // The saved copy is not what runs: bash gets the text through -c. A failed save is therefore
    // only a warning, and the script deletes the copy when it restores the data folder.
    try {
        pk::io::CFile::Write(RollbackFolderOf(dataFolder) + "/" + kScriptName, script.data(), script.size());
    } catch (const std::exception& e) {
        REREG_LOG(BXLogLevelWarning, "The re-registration script could not be saved: %s", e.what());
    }
    CommandLine shell;
    qvstd::zeromemory_string input(secret.begin(), secret.end());
    // The script takes the secret with a single read, which stops at a line break, so the secret
    // must be one line and this newline ends it.
    input += '\n';
    (void)shell.run(ns::URL::fileURLWithPath("/bin/bash"), std::vector<std::string>{"-c", script},
                    std::string(input.begin(), input.end()));
    REREG_TRACE(BXTraceFunctionMarkerLeave, "Agent re-registration failed with an unknown error.");
    // When all goes well the script unloads this daemon while run is still waiting, so coming back
    // here at all means that the restart did not happen as planned.
    return false;
}

bool Registration::reRegisterAgentWithCookie(const std::string& cookie, const std::string& baseurl, ns::ErrorPtr* error,
                                             Restart* restart) const {
    // __func__ is taken here, outside the lambda, where it still names this method; inside it
    // would name the lambda's call operator.
    return reRegister(
        __func__, [&] { return registerWithCookieCmd(baseurl); }, cookie, error, restart);
}

bool Registration::reRegisterAgentForPolicy(const std::string& policyName, const std::string& baseurl,
                                            const std::string& passphrase, ns::ErrorPtr* error,
                                            Restart* restart) const {
    // The passphrase travels separately from the command, so the command text holds only the
    // policy name and the URL.
    return reRegister(
        __func__, [&] { return registerForPolicyCmd(policyName, baseurl); }, passphrase, error, restart);
}
