// Drives the real secure store service from inside an installed agent, one command per stdin line.
//
//   keyhold_test_client install <manufacturer id> <service program> [<security tool>]
// run by the test's launcher in a private mount namespace with a tmpfs over /usr/local, builds the installed layout
// /usr/local/<id>/BrellixAgent (Config.plist, Data, and a bundle holding this program and the service),
// and execs the copy of itself there as
//   keyhold_test_client serve <manufacturer id>
// (the system keychain and the administrator's trusted roots in <agent>/System) which prints "READY" and then answers each command with "REPLY <hex of an XML property list>" (a
// dictionary of the reply values by their index, nil values left out; an error as {domain, code,
// userInfo}) or "ERROR <text>", then "END". Arguments are "x" followed by the hex of their bytes. The service
// starts on the first call. "stop" ends the service processes of this namespace and waits for them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/IPC/TrustSetting.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/Processes.h"

namespace {

namespace fs = std::filesystem;

// The test builds the same path from outside, through the client's root, to reach Data, so the two
// have to change together.
std::string agentFolder(const std::string& manufacturerID) { return "/usr/local/" + manufacturerID + "/BrellixAgent"; }
// Used both to lay out the bundle and, in stopServices(), to recognise the services that run from
// it.
std::string bundleFolder(const std::string& manufacturerID) {
    return agentFolder(manufacturerID) + "/bin/qvagentd.app";
}

// Runs in the private mount namespace the test's launcher made (an empty /usr/local of its own).
int install(const std::string& manufacturerID, const std::string& service, const std::string& securityTool) {
    const fs::path agent = agentFolder(manufacturerID);
    const fs::path bundle = bundleFolder(manufacturerID);
    const fs::path client = bundle / "Contents/MacOS/keyhold_test_client";
    // The service sits inside the bundle that also holds the client, which makes it a service of
    // that bundle and lets the client reach it by name.
    const fs::path keyhold = bundle / "Contents/XPCServices/com.brellix.Keyhold.xpc/Contents/MacOS/com.brellix.Keyhold";
    fs::create_directories(agent / "Data");
    fs::create_directories(client.parent_path());
    fs::create_directories(keyhold.parent_path());
    // Copies the running program itself, so the installed client is the same build as this one.
    // copy_file throws if the target exists, which fits the empty folder this starts from.
    fs::copy_file("/proc/self/exe", client);
    fs::copy_file(service, keyhold);
    // Modes are set outright so that they depend neither on the umask nor on the mode of the
    // source file.
    fs::permissions(client, fs::perms(0755));
    fs::permissions(keyhold, fs::perms(0755));
    // The tool is optional. It goes into the agent's tools folder, where the service's password
    // reset looks for it.
    if (!securityTool.empty()) {
        fs::create_directories(agent / "bin/tools");
        fs::copy_file(securityTool, agent / "bin/tools/security");
        fs::permissions(agent / "bin/tools/security", fs::perms(0755));
    }
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the program is replaced below; buffered text would be lost in execv.
    std::ofstream(agent / "Config.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>manufacturer</key>\n\t<string>Brellix</string>\n"
           "\t<key>manufacturerID</key>\n\t<string>"
        << manufacturerID
        << "</string>\n"
           "\t<key>uri</key>\n\t<string>qv/console/privateapi</string>\n"
           "</dict>\n</plist>\n";
    // The system keychain and the administrator's trusted roots of this namespace, never the machine's.
    const fs::path system = agent / "System";
    // Also creates "System" itself, whose mode is then set along with that of "Keychains". The two
    // variables set below outlive execv, so the serving copy inherits them.
    fs::create_directories(system / "Keychains");
    fs::permissions(system, fs::perms(0755));
    fs::permissions(system / "Keychains", fs::perms(0755));
    ::setenv("BX_SYSTEM_KEYCHAIN_DIR", (system / "Keychains").c_str(), 1);
    ::setenv("BX_ADMIN_TRUST_DIR", (system / "AdminTrust").c_str(), 1);
    // The strings must stay alive and unchanged until execv, because argv only points into them.
    // The process keeps its id across execv, so the test's path through /proc/<pid>/root goes on
    // working.
    std::vector<std::string> args{client.string(), "serve", manufacturerID};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed, as it does not return otherwise.
    return 1;
}

// The digits carry no leading "x", unlike the arguments coming in, since a reply is one token
// after "REPLY " and the test reads it from the first digit.
std::string hex(const ns::Data& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}

// Starts at index 1 to skip the "x": "x6162" gives "ab", and "x" alone gives the empty string.
std::string unhex(const std::string& token) {
    std::string out;
    for (size_t i = 1; i + 1 < token.size(); i += 2) out += char(std::stoi(token.substr(i, 2), nullptr, 16));
    return out;
}

// No error becomes an empty value, which replyWith() then leaves out, so the test sees a "1" only
// when there is an error.
ns::Value valueOf(const ns::ErrorPtr& error) {
    if (!error) return {};
    return ns::Value(ns::Dictionary{{"domain", ns::Value(error->domain())},
                                    {"code", ns::Value(error->code())},
                                    {"userInfo", ns::Value(error->userInfo())}});
}

void replyWith(const std::vector<ns::Value>& values) {
    // A property list has no null, so empty values are left out while the rest keep their
    // position: an empty value followed by an error gives a dictionary with just "1".
    ns::Dictionary reply;
    for (size_t i = 0; i < values.size(); ++i)
        if (!values[i].isEmpty()) reply[std::to_string(i)] = values[i];
    auto data =
        ns::PropertyListSerialization::dataWithPropertyList(ns::Value(std::move(reply)), ns::PropertyListFormat::XML);
    bxtest::say("REPLY " + hex(data.value_or(ns::Data{})));
}

// Every service process of this mount namespace (another test's namespace may run the same paths).
void stopServices(const std::string& manufacturerID) {
    std::error_code ec;
    // The link's text names the mount namespace, and two processes share one exactly when their
    // texts are equal.
    const std::string ownNamespace = fs::read_symlink("/proc/self/ns/mnt", ec).string();
    const std::string prefix = bundleFolder(manufacturerID) + "/Contents/XPCServices/";
    std::vector<int> pidfds;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        // Entries that are not processes, such as "self" or "meminfo", give 0 here and are
        // skipped, as is this process itself.
        const pid_t pid = pid_t(std::atoi(entry.path().filename().c_str()));
        if (pid <= 0 || pid == ::getpid()) continue;
        // A process can end between the listing and these reads. The error code turns that into a
        // skipped entry rather than an exception.
        std::error_code unreadable;
        if (fs::read_symlink(entry.path() / "ns/mnt", unreadable).string() != ownNamespace || unreadable) continue;
        // rfind with position 0 matches only at the start, so the program must lie under this
        // bundle's service folder.
        if (fs::read_symlink(entry.path() / "exe", unreadable).string().rfind(prefix, 0) != 0 || unreadable) continue;
        // The descriptor stays tied to this one process, so neither signal below can reach another
        // that has since been given the same id.
        const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;
        ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
        // The services are first signalled one after another and only then waited for, so they
        // shut down side by side.
        pidfds.push_back(fd);
    }
    for (int fd : pidfds) {
        // A service still running 20 seconds after SIGTERM is killed, so a stuck one cannot hold
        // up the test for good.
        if (!bxtest::waitForExitOf(fd, std::chrono::seconds(20)))
            ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
    }
}

// The "secure…" commands use the high-integrity store, the others store 0.
pk::CConfigurationStore& store(const std::string& command) {
    return command.rfind("secure", 0) == 0 ? pk::CConfigurationStore::GetHighIntegrityStore()
                                           : pk::CConfigurationStore::GetLowIntegrityStore();
}

int serve(const std::string& manufacturerID) {
    bxtest::forwardLogLines(1, false);
    // The greeting is closed like any other answer, because the test reads through to "END" before
    // it sends a command.
    bxtest::say("READY");
    bxtest::endAnswer();
    // Both outlive a single command, so one connection serves the calls until "stop". They start
    // out empty so that a test can plant files before the service runs.
    std::shared_ptr<ns::NSXPCConnection> connection;
    std::shared_ptr<KeyholdProtocol> keyhold;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, token;
        in >> command;
        // The command word is plain text; just the arguments after it are hex. "kvmRemove x4b"
        // gives the command kvmRemove with a[0] equal to "K".
        std::vector<std::string> a;
        while (in >> token) a.push_back(unhex(token));
        if (command == "stop") {
            // The connection and proxy are dropped before the services are ended, so the next
            // command finds no proxy and connects anew.
            if (connection) connection->invalidate();
            connection.reset();
            keyhold.reset();
            stopServices(manufacturerID);
            bxtest::endAnswer();
            continue;
        }
        if (!keyhold) {
            connection = ns::NSXPCConnection::connectionWithServiceName(kKeyholdServiceName);
            connection->setRemoteObjectInterface(KeyholdProtocolInterface());
            connection->resume();
            // With a synchronous proxy the reply or error handler has run by the time the call
            // returns, so its line comes out before the "END" of the same command.
            keyhold = connection->synchronousRemoteObjectProxyWithErrorHandler<KeyholdProtocol>(
                [](ns::ErrorPtr error) { bxtest::say("ERROR " + (error ? error->description() : "(null)")); });
        }
        const auto dictionary = [](ns::Value v) { replyWith({std::move(v)}); };
        // Both values are sent: the result under "0" and, if there is one, the error under "1". A
        // false result stays in the reply, because it is a value and not nil.
        const auto boolean = [](bool ok, ns::ErrorPtr error) { replyWith({ns::Value(ok), valueOf(error)}); };
        // A command with too few arguments fails its condition and falls through to the
        // unknown-command answer, so a[n] is not read past the end.
        const auto need = [&](size_t n) { return a.size() >= n; };
        // A trust answer as its setting number (or nothing) and the error.
        const auto trust = [](ns::Value setting, ns::ErrorPtr error) {
            // A setting that does not decode leaves "0" out, so the test can tell no answer from
            // the setting 0.
            const auto decoded = TrustSetting::decode(setting);
            replyWith({decoded ? ns::Value(int64_t(decoded->setting())) : ns::Value(), valueOf(error)});
        };
        // An exception from a configuration store becomes an ERROR line, and the loop goes on to
        // the next command.
        try {
            if (command == "kvmSetValue" && need(2))
                keyhold->kvmSetValue(a[0], a[1], dictionary);
            else if (command == "kvmValueForKey" && need(1))
                keyhold->kvmValueForKey(a[0], dictionary);
            else if (command == "kvmRemove" && need(1))
                keyhold->kvmRemove(a[0], dictionary);
            else if (command == "kvmRemoveAll")
                keyhold->kvmRemoveAll(dictionary);
            else if (command == "securekvmSetValue" && need(2))
                keyhold->securekvmSetValue(a[0], a[1], dictionary);
            else if (command == "securekvmValueForKey" && need(1))
                keyhold->securekvmValueForKey(a[0], dictionary);
            else if (command == "securekvmRemove" && need(1))
                keyhold->securekvmRemove(a[0], dictionary);
            else if (command == "securekvmRemoveAll")
                keyhold->securekvmRemoveAll(dictionary);
            else if (command == "sign" && need(3))
                keyhold->sign(ns::Data(a[0].begin(), a[0].end()), a[1], a[2], dictionary);
            else if (command == "decrypt" && need(2))
                keyhold->decrypt(ns::Data(a[0].begin(), a[0].end()), a[1], dictionary);
            else if (command == "resetPassword")
                keyhold->resetPassword([](bool ok) { replyWith({ns::Value(ok)}); });
            else if (command == "importCertificate" && need(1))
                keyhold->importCertificate(ns::Data(a[0].begin(), a[0].end()), boolean);
            else if (command == "removeSystemCertificatesForUninstall")
                keyhold->removeSystemCertificatesForUninstall(boolean);
            else if (command == "certificateSigningRequest" && need(1))
                keyhold->certificateSigningRequest(a[0], [](std::optional<std::string> request, ns::ErrorPtr error) {
                    replyWith({request ? ns::Value(*request) : ns::Value(), valueOf(error)});
                });
            else if (command == "certificateFetchForSerialNumber" && need(1))
                keyhold->certificateFetchForSerialNumber(a[0], [](std::optional<ns::Data> der, ns::ErrorPtr error) {
                    replyWith({der ? ns::Value(*der) : ns::Value(), valueOf(error)});
                });
            else if (command == "certificateFetchForFingerprint" && need(1))
                keyhold->certificateFetchForFingerprint(a[0], [](std::optional<ns::Data> der, ns::ErrorPtr error) {
                    replyWith({der ? ns::Value(*der) : ns::Value(), valueOf(error)});
                });
            else if (command == "removeCertificateForSerialNumber" && need(1))
                keyhold->removeCertificateForSerialNumber(a[0], boolean);
            else if (command == "importSystemCertificate" && need(1))
                keyhold->importSystemCertificate(ns::Data(a[0].begin(), a[0].end()), boolean);
            else if (command == "removeSystemCertificate" && need(1))
                keyhold->removeSystemCertificate(a[0], boolean);
            else if (command == "deleteCertificateMatchingFingerprint" && need(1))
                keyhold->deleteCertificateMatchingFingerprint(a[0], boolean);
            else if (command == "setTrust" && need(2))
                keyhold->setTrust(uint32_t(std::stoul(a[0])), a[1], boolean);
            else if (command == "trustForCertificateMatchingFingerprint" && need(1))
                keyhold->trustForCertificateMatchingFingerprint(a[0], trust);
            else if (command == "trustForCertificateMatchingName" && need(2))
                keyhold->trustForCertificateMatchingName(a[0], a[1], trust);
            else if (command == "unitTests" && need(1)) {
                // A request that does not parse is passed on as an empty value rather than
                // dropped.
                auto request = ns::PropertyListSerialization::propertyListWithData(ns::Data(a[0].begin(), a[0].end()));
                keyhold->unitTests(request.value_or(ns::Value()), dictionary);
            } else if ((command == "configSet" || command == "secureConfigSet") && need(2)) {
                store(command).SetValue(a[0], a[1]);
                // Sends an empty dictionary: the set has no result, but the test counts a missing
                // REPLY line as a failure.
                replyWith({});
            } else if ((command == "configGet" || command == "secureConfigGet") && need(1)) {
                replyWith({ns::Value(store(command).GetValue(a[0]))});
            } else if ((command == "configDelete" || command == "secureConfigDelete") && need(1)) {
                store(command).DeleteValue(a[0]);
                // Asks the store again after the delete, so false means that the key is really
                // gone.
                replyWith({ns::Value(store(command).ValueExists(a[0]))});
            } else {
                bxtest::say("ERROR unknown command " + command);
            }
        } catch (const pk::CException& e) {
            bxtest::say("ERROR " + e.GetErrorMessage());
        }
        // Sent after failed and unknown commands as well; without it the test would go on waiting
        // for the end of the answer.
        bxtest::endAnswer();
    }
    // The end of the input is the normal way out. The services are ended here too, so that none
    // outlives the test that started it.
    if (connection) connection->invalidate();
    stopServices(manufacturerID);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the program and agent context are set up, since the agent's folder and its
    // Config.plist do not exist until install() has made them.
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "install")
        return install(argv[2], argv[3], argc == 5 ? argv[4] : "");
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    // Status 2 marks wrong arguments, apart from the 1 that a failed execv gives.
    program.exit(argc == 3 && std::string(argv[1]) == "serve" ? serve(argv[2]) : 2);
}
