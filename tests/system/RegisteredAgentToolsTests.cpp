// The control tool and the updater tool on an agent registered with the local console: one console and one
// installed agent serve the suite. The register forms are run while the console still refuses them (a
// registered agent would take any further register as a re-registration), then the agent registers once by
// enrolment key; the tests read what those runs left.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/HttpServer.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Secrets that look real and occur nowhere else, so finding one anywhere is a leak.
const std::string kRegisteredEnrolmentKey = "enrol-Hq4Vn8Cx2Rb6Lm9Ws3Pz";
// Part of every settings document offerRegistration sends, even while no enrolment cookie is
// accepted; the list-policies test depends on the console knowing it.
const std::string kRegisteredPassphrase = "phzmev-Pa8Jx4Xu8Fb8Ib3Qu1Gr";
// Fed to the one refused form that reads a passphrase, and left out of the console's settings so
// that the form is refused.
const std::string kRefusedPassphrase = "phpgdv-Bx0Gs7Ju4Tv3We9Qh8Su";
// The order counts: the console is told that selection 1 is current, and counting from zero that
// is "Lab Macs", the policy list-policies must print as selected.
const std::vector<std::string> kOfferedPolicies{"Finance Laptops", "Lab Macs"};
const char* const kRegistrationPath = "/v3.0/agentsupport/registration/bycookie";
// The console's authority, as the administrator keeps it beside the tool.
const char* const kIssuerCertificate = "/Library/TestCertificates/console-ca.pem";
// The policy the console assigns once the agent is registered: one engine, not installed and declaring no
// operation, and one operation offered for it.
const char* const kPolicyId = "0B7E2C55-91D4-4F0A-8E3B-6C2A1D9F4E70";
// assignPolicy takes the appearance of this name in the status as proof that the policy arrived,
// so it has to differ from the name of any policy the agent could hold before.
const char* const kPolicyName = "Registered Tools Policy";
const char* const kPolicyVersion = "3F9A6D21-7C4B-4E85-A0D2-95B1E8C7F364";
// Ties three places together: the engine the policy lists, the engine its operation refers to, and
// the id the dispatch test passes and looks up in the history.
const char* const kEngineId = "C4E1B7A2-5D3F-4A96-8B0E-2F7D9C6A1B53";
const char* const kOperationId = "8A2F5C91-3E6D-4B07-9C14-D5B8E7A0F263";
const char* const kTaskText = "scan-inventory: full";
// The agent's own updater engine and its check-in operation.
const char* const kUpdaterEngineId = "B443F8A1-8AF5-4F43-8537-467648FECC4C";
const char* const kCheckInOperationId = "9D77C15B-2685-4223-8C50-17E989367EB0";

// What one run of a tool gave, with the console's requests during it and the command lines seen holding a
// secret while it ran.
struct RecordedRun {
    // Kept for messages only; the launch itself is moved into the child process.
    std::vector<std::string> arguments;
    bxtest::Result result;
    // Stays an array whatever the console answers, because the readers below loop over it without
    // checking its type.
    nlohmann::json requests = nlohmann::json::array();
    // One entry for each sighting, so a process seen in several rounds appears several times.
    // Tests ask only whether the list is empty.
    std::vector<std::string> leaks;

    // Secrets given on standard input show up here only as the "-" argument, so the description
    // can go into a failure message without printing them, unless the tool itself echoed one.
    std::string describe() const {
        std::string text;
        for (const auto& argument : arguments) text += argument + " ";
        return text + "-> " + std::to_string(result.status) + "\nout: " + result.out + "\nerr: " + result.err;
    }
    // The registration requests the console answered, in order.
    std::vector<nlohmann::json> registrations() const {
        // The path must be equal to the registration path, so policy-list requests, which end in
        // the same word, are not counted.
        std::vector<nlohmann::json> found;
        for (const auto& request : requests)
            if (request.value("path", "") == kRegistrationPath) found.push_back(request);
        return found;
    }
    // The policy-list requests the console answered, in order (the agent's own check-ins may fall between).
    std::vector<nlohmann::json> policyLists() const {
        std::vector<nlohmann::json> found;
        for (const auto& request : requests) {
            const std::string path = request.value("path", "");
            // Tests whether the path ends in kPolicyListPath, which has 44 characters. The length
            // check comes first because the subtraction would wrap around on a shorter path: the
            // registration path has 40 and stops there. With "/v3.0" in front the path has 49, and
            // the comparison starts at 5.
            if (path.size() >= kPolicyListPath.size() &&
                path.compare(path.size() - kPolicyListPath.size(), std::string::npos, kPolicyListPath) == 0)
                found.push_back(request);
        }
        return found;
    }
    static constexpr std::string_view kPolicyListPath = "/agentsupport/registration/policies/bycookie";
};

// Expects `headers` to be present as a list of name and value pairs. The name is compared with its
// case, the first match wins, and a header that is absent gives an empty string.
std::string registeredHeader(const nlohmann::json& request, const std::string& name) {
    for (const auto& header : request["headers"])
        if (header[0].get<std::string>() == name) return header[1].get<std::string>();
    return {};
}

// Parsing with exceptions off turns a body that is not JSON into a value that is no object, so
// such a request yields an empty cookie and the comparison in the test fails with a readable
// difference.
std::string registeredCookie(const nlohmann::json& request) {
    const auto body = nlohmann::json::parse(request.value("body", ""), nullptr, false);
    return body.is_object() ? body.value("authorizationCookie", "") : "";
}

// Looks at the processes of the whole machine through /proc, not just at the tool's own, so a
// secret handed on to a helper program is found as well. Each result is the process id, a colon
// and the command line.
std::vector<std::string> registeredCommandLinesHolding(const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names; everything else in /proc is skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The arguments are separated by null characters here. The search runs on this raw form,
        // which is fine since a std::string search does not stop at a null.
        std::string line = bxtest::fileText(entry.path() / "cmdline");
        bool holds = false;
        for (const auto& secret : secrets) holds = holds || line.find(secret) != std::string::npos;
        if (!holds) continue;
        // Only a line that is going to be reported gets its nulls replaced, to make it printable.
        for (char& c : line)
            if (c == '\0') c = ' ';
        found.push_back(name + ": " + line);
    }
    return found;
}

// The files below `folder` holding one of `secrets`; the installed programs (executables, not written by the
// agent) are passed over.
std::vector<std::string> registeredFilesHolding(const fs::path& folder, const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are passed over, so a file is read under its own path and a link cannot lead the
        // search out of the folder.
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        const std::string text = bxtest::fileText(it->path());
        // The literal is split because E is a hexadecimal digit: written in one piece, the escape
        // would swallow it. Searching backwards from position 0 makes this a test of the file's
        // first four bytes only.
        if (text.rfind("\x7f"
                       "ELF",
                       0) == 0)
            continue;
        // A file holding two of the secrets gives two entries, each naming its secret.
        for (const auto& secret : secrets)
            if (text.find(secret) != std::string::npos) found.push_back(it->path().string() + " holds " + secret);
    }
    return found;
}

// The whole output must be the dispatch line with its newline. One extra word before or after
// gives an empty id, which callers treat as a failure.
std::string registeredJobId(const std::string& dispatched) {
    static const std::regex pattern(
        "^Dispatched job:([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\n$");
    std::smatch match;
    return std::regex_match(dispatched, match, pattern) ? match[1].str() : std::string();
}

// The text of `member` in the record of job `job` in the detailed history (one member a line).
std::string registeredRecordText(const std::string& history, const std::string& job, const std::string& member) {
    // The record is cut out around its job id, from the nearest brace before to the nearest one
    // after. That works only while records are flat and no text in front of or behind the id
    // contains a brace. Missing parts come back as a text in angle brackets, so a failed
    // comparison tells which part was absent.
    const auto at = history.find("\"groupID\": \"" + job + "\"");
    if (at == std::string::npos) return "<no record of " + job + ">";
    const auto begin = history.rfind('{', at);
    const auto end = history.find('}', at);
    const std::string record = history.substr(begin, end - begin);
    const std::string key = "\"" + member + "\": \"";
    const auto value = record.find(key);
    if (value == std::string::npos) return "<no " + member + ">";
    // The text ends at a quote followed by a comma and a newline, so apostrophes and single quotes
    // inside it are kept: from `"resultDescription": "a 'b' c",` comes `a 'b' c`. The member
    // therefore must not be the last of its record, which has no comma.
    const auto start = value + key.size();
    return record.substr(start, record.find("\",\n", start) - start);
}

struct RegisteredSuiteState {
    // Owns the console and the installed agent for the whole suite; the fixture's static helpers
    // reach both through state_.
    systest::ConsoleAgent suite{"registered-console"};
    // Empty while the setup has held; otherwise the first error, since later steps are not tried
    // after one.
    std::string failure;
    // The register forms the console refused, then the registration that stood.
    std::vector<RecordedRun> refused;
    // Filled in even when the registration fails, so that the error can describe the run.
    RecordedRun registration;
};

// The tests share one registered agent and do not undo what they do to it, so a new test should
// neither unregister the agent nor replace its policy. Setup steps return an empty string for
// success and an error text otherwise.
class RegisteredAgentToolsTest : public systest::SuiteTest<RegisteredSuiteState> {
protected:
    // The order is fixed: the refused forms need a running daemon on an unregistered agent, and
    // the policy needs a registered one. A suite that is to be skipped leaves here with no failure
    // set.
    static void SetUpTestSuite() {
        state_ = new RegisteredSuiteState;
        state_->failure = startAgent();
        if (!state_->failure.empty() || !state_->suite.skip().empty()) return;
        state_->failure = registerAgent();
        if (state_->failure.empty()) state_->failure = assignPolicy();
    }

    static fs::path consoleState() { return state_->suite.consoleState(); }

    static bxtest::http::Reply consoleControl(const std::string& method, const std::string& path,
                                              const std::string& body = {}) {
        return state_->suite.consoleControl(method, path, body);
    }

    // The console's registration settings; `cookies` are the enrolment cookies it accepts.
    static std::string offerRegistration(const std::vector<std::string>& cookies) {
        // Each passphrase maps to the policies offered for it and the index of the current one.
        // Only the cookies vary between calls: none for the refused forms, the enrolment key for
        // the registration that stands.
        const nlohmann::json settings{
            {"cookies", cookies},
            {"passphrases", {{kRegisteredPassphrase, {{"policies", kOfferedPolicies}, {"currentSelection", 1}}}}}};
        const auto reply = consoleControl("POST", "/registration", settings.dump());
        return reply.status == 200 ? std::string() : "the console refused its settings: " + reply.error + reply.body;
    }

    static std::string startAgent() {
        if (auto error = state_->suite.start(); !error.empty() || !state_->suite.skip().empty()) return error;
        // The empty cookie list goes in before the daemon starts, so no register form can succeed
        // by accident.
        if (auto error = offerRegistration({}); !error.empty()) return error;
        // The tool is given the path as seen inside the installation, while the test has to copy
        // the file to where that path lies outside it.
        const fs::path issuer = agent().outside(kIssuerCertificate);
        fs::create_directories(issuer.parent_path());
        fs::copy_file(consoleState() / "ca.pem", issuer);
        // The modes are set explicitly because the tool runs as the administrator, not root, and
        // must be able to enter the folder and read the certificate whatever the test's umask is.
        fs::permissions(issuer.parent_path(), fs::perms(0755));
        fs::permissions(issuer, fs::perms(0644));
        return state_->suite.startDaemon();
    }

    // The register forms first, refused by a console that knows none of their credentials (the agent stays
    // unregistered), then the registration by enrolment key on standard input that stands.
    static std::string registerAgent() {
        const std::string port = state_->suite.port();
        // The tests pick these runs by position, 0 to 5, through refusedRun. A new form belongs at
        // the end; inserting or reordering shifts what every later index means.
        const std::vector<std::vector<std::string>> refusedForms{
            {"register", "--host", "127.0.0.1", "--port", port, "--cookie", "host-port-cookie"},
            {"register", "--baseurl", cloudURI(), "--activationkey", "A", "--tenantid", "T"},
            {"register", "--host", "127.0.0.1", "--port", port, "--activationkey", "Akey", "--tenantid", "Tid"},
            {"register", "--host", "127.0.0.1", "--port", port, "--passphrase", "-", "--selected-policy", "Lab Macs"},
            {"register", "--enrollmentkey", "unknown-key", "--maxattempts", "3", "--attemptinterval", "0"},
            {"register", "--baseurl", cloudURI(), "--cookie", "issuer-cookie", "--issuer-certificate",
             kIssuerCertificate},
        };
        for (const auto& form : refusedForms) {
            // Only the form at index 3 reads a secret from standard input. The others get empty
            // input that is closed at once.
            const bool passphrase = std::find(form.begin(), form.end(), "--passphrase") != form.end();
            state_->refused.push_back(
                runWatching(ctlLaunch(form, agent().adminUid()), form, passphrase ? kRefusedPassphrase + "\n" : ""));
            // Checked after every form, because once one of them registered the agent, those after
            // it would no longer test a first registration. The error names the form that did it.
            if (registrationState() != "Not registered")
                return "a refused register changed the agent: " + state_->refused.back().describe();
        }

        if (auto error = offerRegistration({kRegisteredEnrolmentKey}); !error.empty()) return error;
        const std::vector<std::string> form{"register", "--enrollmentkey", "-"};
        // The "-" makes the tool read the key from standard input, which keeps it off the command
        // line; the leak test relies on this form.
        state_->registration = runWatching(ctlLaunch(form, agent().adminUid()), form, kRegisteredEnrolmentKey + "\n");
        if (state_->registration.result.status != 0)
            return "the registration failed: " + state_->registration.describe();
        // Exit status 0 alone is not taken as proof; the agent's own status has to agree.
        if (registrationState() != "Registered") return "not registered after: " + state_->registration.describe();
        return {};
    }

    // A policy that offers one operation of its engine, with the operation's task data; the agent takes it at
    // its next check-in.
    static std::string assignPolicy() {
        // The policy must carry the console's own id, which is known only by asking the running
        // console.
        const auto identity = nlohmann::json::parse(consoleControl("GET", "/identity").body, nullptr, false);
        if (!identity.is_object()) return "the console did not tell its identity";
        const std::string self = cloudURI();
        // Maps part names to their text. The engine in engines.xml declares no operation, yet
        // serializationInformation.xml offers one for it: the task can therefore be listed and
        // dispatched, but ends not runnable. The policyName "scan.txt" corresponds to the part
        // "tasks/scan.txt", the name the verbose task list prints.
        const nlohmann::json parts{
            {"policyInformation.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy id=\"" +
                                          std::string(kPolicyId) + "\" ver=\"50\" name=\"" + kPolicyName +
                                          "\" version=\"" + kPolicyVersion + "\" console=\"" +
                                          identity.value("consoleId", "") + "\"/>\n"},
            {"agentSettings.xml",
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<agentSettings><agentSupportSettings><uri sts=\"" + self +
                 "/sts/token\" rp=\"" + self + "/\"/></agentSupportSettings></agentSettings>\n"},
            {"engines.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<engines><engine id=\"" +
                                std::string(kEngineId) +
                                "\"><packages><package platformId=\"Mac64\" tag=\"ScanEngine\"/></packages>"
                                "</engine></engines>\n"},
            {"serializationInformation.xml",
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<serializationInformation><schedules/><operations>"
             "<operation name=\"Inventory Scan\" policyName=\"scan.txt\" operationId=\"" +
                 std::string(kOperationId) + "\" engineId=\"" + kEngineId +
                 "\" userVisible=\"true\"/></operations></serializationInformation>\n"},
            {"tasks/scan.txt", kTaskText},
        };
        const auto assigned = consoleControl("POST", "/agentsupport/policy", nlohmann::json{{"parts", parts}}.dump());
        if (assigned.status != 200) return "the console refused the policy: " + assigned.error + assigned.body;
        const auto checkedIn = ctl({"update", "--checkin"}, agent().adminUid());
        if (checkedIn.status != 0) return "the check-in failed: " + checkedIn.out + checkedIn.err;
        // Includes the label's padding and both newlines, so a policy whose name only begins with
        // this one does not match.
        const std::string line = std::string("\n  Policy name:        ") + kPolicyName + "\n";
        // A successful check-in does not yet mean that the policy is in force, so the status is
        // asked repeatedly, for up to two minutes.
        if (!bxtest::waitUntilPaced([&] { return ctl({"status"}).out.find(line) != std::string::npos; }, 120s))
            return "the agent never took the policy: " + ctl({"status"}).out;
        return {};
    }

    static std::string cloudURI() { return state_->suite.cloudURI(); }

    // The uid decides which account the tool runs as; registration and dispatch tests pass the
    // administrator, the status and listing tests also the plain user.
    static bxtest::Launch ctlLaunch(std::vector<std::string> arguments, uid_t uid) {
        return agent().inside(
            bxtest::Launch::program((agent().agentFolder() / "bin/qvagentctl").string(), std::move(arguments)), uid);
    }
    // Root by default, for looks at the agent where the account is not what is being tested.
    static bxtest::Result ctl(std::vector<std::string> arguments, uid_t uid = 0) {
        return bxtest::run(ctlLaunch(std::move(arguments), uid), {}, 300s);
    }
    // Runs the updater's own program from the engine folder named after the platform manifest key,
    // without the control tool in between, so its raw output and exit status are seen.
    static bxtest::Result updater(std::vector<std::string> arguments) {
        return bxtest::run(
            agent().inside(bxtest::Launch::program(
                (agent().agentFolder() / "Engines" / bxtest::InstalledAgent::kPlatformManifestKey / "qvagentupdater")
                    .string(),
                std::move(arguments))),
            {}, 300s);
    }

    // Runs the tool with `input` on its standard input, watching every command line while it runs, and keeps
    // the console's requests of the run.
    static RecordedRun runWatching(bxtest::Launch launch, std::vector<std::string> arguments,
                                   const std::string& input) {
        RecordedRun run;
        run.arguments = std::move(arguments);
        // Cleared before the tool starts, so that the requests read afterwards belong to this run.
        // A check-in by the agent itself can still be among them, which is why tests filter by
        // path.
        consoleControl("DELETE", "/requests");
        // Keeps standard error apart from the output, as the tests compare the two separately.
        launch.captureErrors = true;
        bxtest::Child tool(std::move(launch));
        tool.write(input);
        // Closing the input gives the tool its end of file; one that reads to the end would
        // otherwise wait for more.
        tool.closeInput();
        // All of the secrets are watched for in every run, whichever one this run was given.
        const std::vector<std::string> secrets{kRegisteredEnrolmentKey, kRegisteredPassphrase, kRefusedPassphrase};
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        // waitFor also sets the pace: the processes are looked at about every 20 ms until the tool
        // ends or 300 s have passed.
        while (!tool.waitFor(20ms) && std::chrono::steady_clock::now() < deadline)
            for (auto& line : registeredCommandLinesHolding(secrets)) run.leaks.push_back(std::move(line));
        run.result.out = tool.readAll();
        run.result.status = tool.wait();
        run.result.err = tool.errors();
        // Asked only after the tool has ended, so its last request is included.
        const auto requests = consoleControl("GET", "/requests");
        run.requests = nlohmann::json::parse(requests.body, nullptr, false);
        // An answer that is not a JSON array counts as no requests, and the tests then fail on
        // their expected counts.
        if (!run.requests.is_array()) run.requests = nlohmann::json::array();
        return run;
    }

    // Gives the text after the label up to the end of its line, or the whole output in angle
    // brackets when the label is missing, which equals neither expected state.
    static std::string registrationState() {
        const auto status = ctl({"status"});
        const auto at = status.out.find("Registration state: ");
        if (at == std::string::npos) return "<no state: " + status.out + status.err + ">";
        const auto end = status.out.find('\n', at);
        // The label has 20 characters. In "  Registration state: Registered" it begins at 2, so
        // the state begins at 22; with the newline at 32 the length is 32 - 2 - 20 = 10.
        return status.out.substr(at + 20, end == std::string::npos ? std::string::npos : end - at - 20);
    }

    // Uses a checked access, so an index beyond the recorded runs throws instead of reading past
    // the end.
    static const RecordedRun& refusedRun(size_t index) { return state_->refused.at(index); }
};

// A final newline adds no line, but a blank line counts: "a\n\n" gives "a" and "". The expected
// line counts below include such a closing blank line.
std::vector<std::string> registeredLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Splits at any run of blanks, so the tests do not depend on column widths. A value of two words,
// such as "Not Runnable", takes two places, which shifts the positions after it.
std::vector<std::string> registeredWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The console knows none of the refused runs' credentials: each last attempt was answered 401.
const char* const kRefusedRegistration =
    "All attempts at registration failed. Cannot register agent.\nCause: REST call Failed with error 'Unauthorized'\n";

// Host and port become "host:port" and the activation key form sends "tenant_key"; the daemon reaches the
// console at what the tool formed.
TEST_F(RegisteredAgentToolsTest, RegisterFormsReachTheConsoleWithTheFormedAddressAndCookie) {
    // The two spellings of the same console let the Host header show which address the tool
    // formed: the numeric one comes from --host and --port, the name from the base URL.
    const std::string byHost = "127.0.0.1:" + state_->suite.port(), byURL = "localhost:" + state_->suite.port();
    // `run` is the position in registerAgent's list of forms. The options give the activation key
    // before the tenant, but the cookie has the tenant first: key "A" and tenant "T" become "T_A".
    const struct {
        size_t run;
        std::string host;
        std::string cookie;
    } cases[] = {
        {0, byHost, "host-port-cookie"},
        {1, byURL, "T_A"},
        {2, byHost, "Tid_Akey"},
        {3, byHost, kRefusedPassphrase},
    };
    for (const auto& c : cases) {
        const RecordedRun& run = refusedRun(c.run);
        SCOPED_TRACE(run.describe());
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.out, kRefusedRegistration);
        EXPECT_EQ(run.result.err, "");
        const auto registrations = run.registrations();
        // Exactly one request: without --maxattempts the tool does not try again. This must hold
        // before the first element is read below.
        ASSERT_EQ(registrations.size(), 1u) << run.requests.dump();
        EXPECT_EQ(registeredHeader(registrations[0], "Host"), c.host);
        EXPECT_EQ(registrations[0].value("method", ""), "POST");
        EXPECT_EQ(registeredCookie(registrations[0]), c.cookie);
    }
    // The form with the passphrase also named a policy, and that choice must travel in the same
    // request as the cookie.
    const auto body = nlohmann::json::parse(refusedRun(3).registrations().at(0).value("body", ""), nullptr, false);
    EXPECT_EQ(body.value("policySelection", ""), "Lab Macs");
}

TEST_F(RegisteredAgentToolsTest, EveryRefusedAttemptIsReportedAndTheLastReplyIsPrinted) {
    // This form allowed three attempts with no pause between them. Each failure is reported on
    // standard error as it happens, while the cause goes to standard output once, after the last.
    const RecordedRun& run = refusedRun(4);
    EXPECT_EQ(run.result.status, 1) << run.describe();
    EXPECT_EQ(run.result.err,
              "Registration attempt (1 of 3) failed...\nRegistration attempt (2 of 3) failed...\n"
              "Registration attempt (3 of 3) failed...\n");
    EXPECT_EQ(run.result.out, kRefusedRegistration);
    const auto registrations = run.registrations();
    // The count at the console confirms that the attempts reported were really made.
    ASSERT_EQ(registrations.size(), 3u) << run.requests.dump();
    for (const auto& registration : registrations) EXPECT_EQ(registeredCookie(registration), "unknown-key");
    // The enrolment key form without a base URL goes to the installation's default cloud URI.
    EXPECT_EQ(registeredHeader(registrations[0], "Host"), "localhost:" + state_->suite.port());
}

TEST_F(RegisteredAgentToolsTest, AnIssuerCertificateGivesItsOwnResultBeforeTheRegistrations) {
    const RecordedRun& run = refusedRun(5);
    EXPECT_EQ(run.result.status, 1) << run.describe();
    const auto lines = registeredLines(run.result.out);
    ASSERT_EQ(lines.size(), 3u) << run.describe();
    // Both answers are accepted here, since the test is about the certificate's result coming
    // first; the second add below is the one with a fixed answer.
    EXPECT_TRUE(lines[0] == "Certificate was added." || lines[0] == "Certificate already exists.") << lines[0];
    // Splitting removed the newlines, so they are put back to compare with the same two-line text
    // as the other refused forms.
    EXPECT_EQ(lines[1] + "\n" + lines[2] + "\n", kRefusedRegistration);
    EXPECT_EQ(run.registrations().size(), 1u);
    // The certificate is held now.
    const auto again = ctl({"certificate-add", "--file", kIssuerCertificate}, agent().adminUid());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Certificate already exists.\n");
}

TEST_F(RegisteredAgentToolsTest, TheEnrolmentKeyRegistersTheAgentWithTheDefaultCloud) {
    // Reads the run made during setup, where the exit status was already required to be 0.
    const RecordedRun& run = state_->registration;
    EXPECT_EQ(run.result.out, "Agent is fully registered\n") << run.describe();
    EXPECT_EQ(run.result.err, "");
    const auto registrations = run.registrations();
    ASSERT_EQ(registrations.size(), 1u) << run.requests.dump();
    EXPECT_EQ(registeredCookie(registrations[0]), kRegisteredEnrolmentKey);
    EXPECT_EQ(registeredHeader(registrations[0], "Host"), "localhost:" + state_->suite.port());
    // Asked as the plain user, so this also shows that an account without administrator rights may
    // read the status.
    const auto status = ctl({"status"}, agent().userUid());
    EXPECT_NE(status.out.find("\n  Registration state: Registered\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(std::string("\n  Policy name:        ") + kPolicyName + "\n"), std::string::npos)
        << status.out;
}

TEST_F(RegisteredAgentToolsTest, ListPoliciesAsksTheConsoleWithThePassphraseFromStandardInput) {
    // Follows from the settings: both offered policies in their order, then the one at index 1,
    // then a blank line.
    const std::string offered = "Policy: Finance Laptops\nPolicy: Lab Macs\nSelected Policy: Lab Macs\n\n";
    const std::string port = state_->suite.port();
    // Covers the base URL, the host and port, and the short option -pp. The last case can expect
    // "already exists" because the refused form with the issuer certificate added it during setup.
    const struct {
        std::vector<std::string> arguments;
        std::string out;
        std::string host;
    } cases[] = {
        {{"list-policies", "--baseurl", cloudURI(), "--passphrase", "-"}, offered, "localhost:" + port},
        {{"list-policies", "--host", "127.0.0.1", "--port", port, "-pp", "-"}, offered, "127.0.0.1:" + port},
        {{"list-policies", "--baseurl", cloudURI(), "-pp", "-", "--issuer-certificate", kIssuerCertificate},
         "Certificate already exists.\n" + offered,
         "localhost:" + port},
    };
    for (const auto& c : cases) {
        const RecordedRun run =
            runWatching(ctlLaunch(c.arguments, agent().adminUid()), c.arguments, kRegisteredPassphrase + "\n");
        SCOPED_TRACE(run.describe());
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, c.out);
        EXPECT_EQ(run.result.err, "");
        EXPECT_TRUE(run.leaks.empty()) << ::testing::PrintToString(run.leaks);
        // Picking requests by path keeps the agent's own check-ins, which may fall into the run,
        // out of the count.
        const auto policyLists = run.policyLists();
        ASSERT_EQ(policyLists.size(), 1u) << run.requests.dump();
        EXPECT_EQ(registeredHeader(policyLists[0], "Host"), c.host);
    }

    // The same command with a passphrase the console was never told, to show that the answers
    // above depended on it. The result then is one line and status 1.
    const std::vector<std::string> unknown{"list-policies", "--baseurl", cloudURI(), "--passphrase", "-"};
    const RecordedRun refused = runWatching(ctlLaunch(unknown, agent().adminUid()), unknown, "not-offered\n");
    EXPECT_EQ(refused.result.status, 1) << refused.describe();
    EXPECT_EQ(refused.result.out, "REST call Failed with error 'Unauthorized'\n") << refused.describe();
}

TEST_F(RegisteredAgentToolsTest, SecretsFromStandardInputAppearInNoCommandLineLogOrTelemetry) {
    // The watched runs checked here are those of setup that were fed a secret: the registration
    // and the refused passphrase form. The list-policies runs check their own.
    EXPECT_TRUE(state_->registration.leaks.empty()) << ::testing::PrintToString(state_->registration.leaks);
    EXPECT_TRUE(refusedRun(3).leaks.empty()) << ::testing::PrintToString(refusedRun(3).leaks);
    // The secrets did reach the console, so their absence below is not for want of use.
    EXPECT_EQ(registeredCookie(state_->registration.registrations().at(0)), kRegisteredEnrolmentKey);

    const auto telemetry = ctl({"show-telemetry"}, agent().adminUid());
    EXPECT_EQ(telemetry.status, 0) << telemetry.err;
    // Shows that the telemetry does record register commands; without this, an empty telemetry
    // would pass the search for secrets.
    EXPECT_NE(telemetry.out.find("Value = register;"), std::string::npos) << telemetry.out;
    const std::vector<std::string> secrets{kRegisteredEnrolmentKey, kRegisteredPassphrase, kRefusedPassphrase};
    for (const auto& secret : secrets) EXPECT_EQ(telemetry.out.find(secret), std::string::npos) << secret;
    // Searched where these folders lie outside the installation's view, so the test reads the
    // files directly. They cover the agent's log, its data and its own folder.
    for (const char* folder : {"/var/log/unifiedlog", "/Library", "/usr/local"}) {
        const auto holding = registeredFilesHolding(agent().outside(folder), secrets);
        EXPECT_TRUE(holding.empty()) << ::testing::PrintToString(holding);
    }
}

TEST_F(RegisteredAgentToolsTest, AvailableTasksListTheBuiltInTasksAndThePolicysOperation) {
    // The administrator and the plain user must get the same list.
    for (const uid_t uid : {agent().adminUid(), agent().userUid()}) {
        SCOPED_TRACE(uid);
        const auto plain = ctl({"available-tasks"}, uid);
        EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
        EXPECT_EQ(plain.err, "");
        const auto lines = registeredLines(plain.out);
        // Four tasks and the closing blank line. The count is asserted because the lines are then
        // read by index.
        ASSERT_EQ(lines.size(), 5u) << plain.out;
        const std::vector<std::vector<std::string>> names{{"0.", "Uninstall"},
                                                          {"1.", "Checkin"},
                                                          {"2.", "Checkin", "and", "Update", "all"},
                                                          {"3.", "Inventory", "Scan"}};
        for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(registeredWords(lines[i]), names[i]) << lines[i];
        EXPECT_EQ(lines[4], "");

        const auto verbose = ctl({"available-tasks", "--verbose"}, uid);
        EXPECT_EQ(verbose.status, 0) << verbose.err;
        const auto rows = registeredLines(verbose.out);
        // One row more than the plain list, for the heading. Task 3 is therefore in row 4, and its
        // number has no dot here.
        ASSERT_EQ(rows.size(), 6u) << verbose.out;
        EXPECT_EQ(registeredWords(rows[4]),
                  (std::vector<std::string>{"3", "Inventory", "Scan", "tasks/scan.txt", kOperationId, kEngineId}));
    }
}

// The dispatcher takes every task and answers with a job; the policy does not hold the agent's own
// updater engine, and its own engine declares no operation, so each job ends not runnable.
TEST_F(RegisteredAgentToolsTest, DispatchedTasksGiveAJobWhoseStatusTellsItWasNotRunnable) {
    // The agent finds the policy's engine but no such operation in it, so this refusal names the
    // operation. The next text is for an engine the policy does not hold at all.
    const std::string unlisted = std::string("Failure:  was not runnable because 'Operation ") + kOperationId +
                                 " does not exist': parameter name: 'operationId'";
    const std::string noUpdater = std::string("Failure: qvagentupdater was not runnable because Invalid engine. ") +
                                  "Engine id: '" + kUpdaterEngineId + "', Operation id: '" + kCheckInOperationId + "'.";
    // The indexes are those the available-tasks command prints: 3 is the policy's scan, 1 the
    // check-in. The " 1" with a leading blank must be taken as 1.
    const struct {
        std::vector<std::string> arguments;
        std::string engine;
        std::string description;  // what the record names the task by; "" for none
        std::string refusal;
    } cases[] = {
        {{"dispatch", "--index", "3"}, kEngineId, "", unlisted},
        {{"dispatch", "--index", " 1"}, kUpdaterEngineId, "qvagentupdater", noUpdater},
        {{"dispatch", "--engine", kEngineId, "--operation", kOperationId}, kEngineId, "", unlisted},
        {{"dispatch", "--engine", kEngineId, "--operation", kOperationId, "--paramData", "tasks/scan.txt",
          "--local-only", "yes"},
         kEngineId,
         "",
         unlisted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const auto dispatched = ctl(c.arguments, agent().adminUid());
        EXPECT_EQ(dispatched.status, 0) << dispatched.err;
        const std::string job = registeredJobId(dispatched.out);
        // All that follows looks the task up by this id, so the case cannot go on without one.
        ASSERT_FALSE(job.empty()) << dispatched.out;
        // A script reads the answer itself: no word on where the job's end will show.
        EXPECT_EQ(dispatched.err, "");

        // Declared outside the wait so that the checks below read the very answer that ended it.
        bxtest::Result status;
        // The job's end is recorded by the dispatcher's queue, after the reply.
        EXPECT_TRUE(bxtest::waitUntilPaced(
            [&] {
                status = ctl({"task-status", "--jobid", job}, agent().adminUid());
                return status.out.find("Not Runnable") != std::string::npos;
            },
            120s))
            << status.out << status.err;
        EXPECT_EQ(status.status, 0);
        // Row 0 is the heading and row 1 the job, the only one expected as the question names its
        // id.
        const auto rows = registeredLines(status.out);
        ASSERT_GE(rows.size(), 2u) << status.out;
        EXPECT_EQ(registeredWords(rows[0]).front(), "Job");
        const auto row = registeredWords(rows[1]);
        ASSERT_GE(row.size(), 3u) << rows[1];
        EXPECT_EQ(row[0], job);
        EXPECT_EQ(row[2], c.engine);
        // Job, operation and engine ids, the description when there is one, two times and the status.
        EXPECT_EQ(row.size(), (c.description.empty() ? 3u : 4u) + 6u + 2u) << rows[1];
        if (!c.description.empty()) {
            EXPECT_EQ(row[3], c.description) << rows[1];
        }
        // The detailed history of the engine's jobs that were not runnable gives the policy's refusal.
        const auto detail =
            ctl({"task-history", "--status", "notrunnable", "--detail", "--predicate", "engineID=" + c.engine},
                agent().adminUid());
        EXPECT_EQ(detail.status, 0) << detail.err;
        // The refusal contains quotes and colons of its own, and comparing the complete text also
        // checks that the engine and operation ids in it are the dispatched ones.
        EXPECT_EQ(registeredRecordText(detail.out, job, "resultDescription"), c.refusal) << detail.out;
        // The detailed history is a JSON document an outside reader takes.
        EXPECT_TRUE(nlohmann::json::parse(detail.out, nullptr, false).is_array()) << detail.out;
    }
}

TEST_F(RegisteredAgentToolsTest, UpdateFormsRunTheSameHandlersAsTheLegacyWords) {
    // The number depends on what the check-in brought, so any is accepted; everything around it
    // must match, as regex_match covers the whole output.
    const std::regex checkedIn("Updater returned the bit mask [0-9]+ for what was updated\\.\n\n");
    // The suite's console lists no platform package: a binary update run stops before any engine.
    const std::regex runStopped(
        "Update binaries started\\.\\.\\.\n(Unable to get the manifest\\.|Agent update failed\\.)\n+");
    // A marker that stands for the pattern above instead of a literal output. The angle brackets
    // keep it apart from anything the tool is expected to print.
    const std::string run = "<run>";
    // Every installed engine asked; the platform package has no updater.
    const std::string contentOfAll = "Update Content: {\n    AGENTMAC64 = \"No updater found\";\n}\n";
    // A newer form is followed by its legacy word with the same expectation wherever there is one;
    // that pairing is what the test is about. Resetting a failure count has no second form here.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out;  // empty: a check-in's answer
    } cases[] = {
        {{"update", "--checkin"}, 0, ""},
        {{"checkin"}, 0, ""},
        {{"update", "--all"}, 0, ""},
        {{"checkin-update-all"}, 0, ""},
        {{"update", "--binaries"}, 1, run},
        {{"update-binaries"}, 1, run},
        {{"update", "--data", "all"}, 0, "Update data content started...\n" + contentOfAll},
        {{"update-data", "--package", "all"}, 0, "Update data content started...\n" + contentOfAll},
        {{"update", "--reset-failure", "AGENTMAC64"},
         0,
         "Resetting failure count for AGENTMAC64\nNo records were removed.\n"},
    };
    for (const auto& c : cases) {
        const auto result = ctl(c.arguments, agent().adminUid());
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + " -> " + result.out + result.err);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "");
        // Empty means a check-in's answer, the marker means the stopped run, and anything else is
        // compared literally.
        if (c.out.empty())
            EXPECT_TRUE(std::regex_match(result.out, checkedIn));
        else if (c.out == run)
            EXPECT_TRUE(std::regex_match(result.out, runStopped));
        else
            EXPECT_EQ(result.out, c.out);
    }
    // The check-ins reached the console.
    const auto requests = nlohmann::json::parse(consoleControl("GET", "/requests").body, nullptr, false);
    ASSERT_TRUE(requests.is_array());
    size_t synchronized = 0;
    for (const auto& request : requests)
        if (request.value("path", "").find("/synchronize") != std::string::npos && request.value("status", 0) == 200)
            ++synchronized;
    // Four of the cases check in: the two single forms and the two that update everything. The
    // agent may add check-ins of its own, so four is a lower bound.
    EXPECT_GE(synchronized, 4u) << requests.dump();
}

// The check-in tells the console the agent's version the build stamped and the platform version of the
// stand-ins' system version file.
TEST_F(RegisteredAgentToolsTest, TheCheckInReportsTheStampedVersions) {
    // Drops earlier requests, so that the versions are read from check-ins made from here on.
    consoleControl("DELETE", "/requests");
    const auto checkedIn = ctl({"update", "--checkin"}, agent().adminUid());
    ASSERT_EQ(checkedIn.status, 0) << checkedIn.out << checkedIn.err;
    const auto requests = nlohmann::json::parse(consoleControl("GET", "/requests").body, nullptr, false);
    ASSERT_TRUE(requests.is_array());
    // The loop skips all other requests and would pass without checking anything if no check-in
    // were found; the count at the end rules that out.
    size_t seen = 0;
    for (const auto& request : requests) {
        if (request.value("path", "").find("/synchronize") == std::string::npos) continue;
        const auto body = nlohmann::json::parse(request.value("body", ""), nullptr, false);
        ASSERT_TRUE(body.is_object()) << request.dump();
        EXPECT_EQ(body.value("agentVersion", ""), BX_AGENT_VERSION);
        const auto platform = body.value("hostPlatformInfo", nlohmann::json::object());
        EXPECT_EQ(platform.value("osName", ""), std::string(BX_PLATFORM_PRODUCT_NAME) + " Version " +
                                                    BX_PLATFORM_PRODUCT_VERSION + " (Build " +
                                                    BX_PLATFORM_BUILD_VERSION + ")");
        // The version must begin with the product version and a dot. The dot matters: if the
        // product version were 10.1, then 10.1.5 would pass and 10.10 would not.
        EXPECT_EQ(platform.value("version", "").rfind(std::string(BX_PLATFORM_PRODUCT_VERSION) + ".", 0), 0u)
            << platform.dump();
        ++seen;
    }
    EXPECT_GE(seen, 1u) << requests.dump();
}

TEST_F(RegisteredAgentToolsTest, TheUpdaterChecksInAndTheScheduledCheckInSucceeds) {
    // The command is written in mixed case here and as "-updatedata" and "-UpdateData" in the
    // package test, so the updater has to accept its command words in any case.
    const auto result = updater({"-CheckIn"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(std::regex_match(
        result.out, std::regex("Status=0\nUpdater returned the bit mask [0-9]+ for what was updated\\.\n\n")))
        << result.out;
    EXPECT_EQ(result.err, "");

    // The scheduler runs the updater engine's check-in after registration; its record ends succeeded.
    bxtest::Result history;
    // Nothing in this test starts the scheduled run, so the history is polled for as long as five
    // minutes until the scheduler has done it.
    EXPECT_TRUE(bxtest::waitUntilPaced(
        [&] {
            history = ctl({"task-history"}, agent().adminUid());
            for (const auto& line : registeredLines(history.out)) {
                // A row begins with the job, the operation and the engine and ends with the
                // status. The number of words is tested before they are read by index, as headings
                // and blank lines pass through here too.
                const auto words = registeredWords(line);
                // The updater engine's check-in operation, run through the installed updater.
                if (line.find("Agent Updater: CheckIn") != std::string::npos && words.size() > 3 &&
                    words[1] == kCheckInOperationId && words[2] == kUpdaterEngineId && words.back() == "Succeeded")
                    return true;
            }
            return false;
        },
        300s))
        << history.out << history.err;
}

TEST_F(RegisteredAgentToolsTest, TheUpdatersPackageArgumentsAskForTheirPackage) {
    // The updater puts its own status line in front of the content; the control tool's output for
    // the same request has none.
    const std::string contentOfAll = "Status=0\nUpdate Content: {\n    AGENTMAC64 = \"No updater found\";\n}\n";
    const std::string usage =
        "Usage:\n -checkin\n -updateBinaries\n -updateData [-pkg|--package] <all|PACKAGE_NAME>\n "
        "-checkinAndUpdateAll\n -cleanupDownloadCache\n";
    // The first three cases give the package bare, after --package and after -pkg, and must all
    // mean the same. In the last two the arguments themselves are wrong, so the usage goes to
    // standard output and the reason to standard error.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-updatedata", "all"}, 0, contentOfAll, ""},
        {{"-UpdateData", "--package", "all"}, 0, contentOfAll, ""},
        {{"-updatedata", "-pkg", "all"}, 0, contentOfAll, ""},
        // Compared case-sensitively, "--PACKAGE" is the package asked for, not the option.
        {{"-updatedata", "--PACKAGE", "all"}, 1, "Status=1\nUnable to match '--PACKAGE' to an installed engine.\n", ""},
        {{"-updatedata", "-pkg"}, 1, usage, "Update data missing package identifier.\n"},
        {{"-foo"}, 1, "Bad command: -foo\n\n" + usage, "Error: invalid parameter(s).\n"},
    };
    for (const auto& c : cases) {
        const auto result = updater(c.arguments);
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// After the registration, a policy and check-ins, no other account can read a file of the installed agent's
// tree but the programs, the bundles' descriptions and resources they run from (the reboot prompt runs as the
// console user) and the installation's configuration every program reads: as the plain user and as the administrator (not root), every other file they can read is
// listed with its mode, owner and path.
TEST_F(RegisteredAgentToolsTest, NoOtherAccountReadsAFileOfTheAgentButItsPrograms) {
    const fs::path folder = agent().agentFolder();
    // Matched against the path relative to the agent's folder. "bin/qvagentctl" passes as a name
    // without a dot, and "bin/qvagentd.app/Contents/MacOS/qvagentd" as a bundle's program; a file
    // such as "Engines/AGENTMAC64/state.db" would match nothing and be reported.
    const std::regex program(
        "^Config\\.plist$|^(bin|Engines)/"
        "([^/]+/)*([^/]+\\.(app|xpc)/Contents/(MacOS/[^/]+|Info\\.plist|Resources/.+)|[^/.]+|Info\\.plist)$");
    for (const uid_t uid : {agent().userUid(), agent().adminUid()}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        // The search itself runs as the account in question, so -readable gives the system's own
        // answer for that account, including folders it cannot enter.
        const auto readable = bxtest::run(
            agent().inside(bxtest::Launch::program(
                               "/usr/bin/find", {folder.string(), "-type", "f", "-readable", "-printf", "%m %U %P\n"}),
                           uid),
            {}, 120s);
        std::vector<std::string> unexpected;
        size_t programs = 0;
        for (const auto& line : registeredLines(readable.out)) {
            const auto words = registeredWords(line);
            // Mode, owner and path make three words. A path with a blank in it makes more and is
            // reported, even if it belongs to a program.
            if (words.size() == 3 && std::regex_match(words[2], program)) {
                ++programs;
                continue;
            }
            unexpected.push_back(line);
        }
        // Some programs must have been seen: had the search failed or listed nothing, the empty
        // list of unexpected files would prove nothing.
        EXPECT_GT(programs, 0u) << readable.out << readable.err;
        EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
    }
}

}  // namespace
