// The control tool against a double of the daemon's control service: what each command line sends, prints
// and exits with.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Frameworks/Foundation/Text.h"
#include "qvagentctl/AgentCtl.h"
#include "qvagentctl/tests/CtlDouble.h"
#include "tests/support/TempDir.h"

namespace {

// Runs complete command lines through AgentCtl against a CtlDouble and compares what was printed,
// the status returned and the calls the double recorded. A test first sets the double's replies,
// errors or dropped calls, then calls run(), which builds a new tool for that one command line and
// returns a CtlRun. The double and the recorders for pauses and opened files live as long as the
// test, so their contents build up over several runs, while the calls in a CtlRun cover just its
// own. The terminal test builds its tool by hand, and the last test checks text readings without a
// daemon.
struct CtlRun {
    std::string out;
    std::string err;
    int status = 0;
    std::vector<std::string> calls;  // the daemon calls this run made
};

// googletest creates a new fixture object for each test, so the home folder, installation and
// double start fresh and no reply set in one test reaches another.
class AgentCtlTest : public ::testing::Test {
protected:
    // These values are handed to the tool when run() constructs it, so a test may still change
    // installation_ in its body before the first run.
    void SetUp() override {
        installation_.defaultCloudURI = "https://console.example:8443";
        installation_.manufacturerID = "com.example.mfr";
        installation_.subsystem = "com.example.mfr.qvagentctl";
        installation_.logsFolder = (home_.path() / "Logs").string();
        installation_.enginesFolder = (home_.path() / "Engines").string();
        // Engines must exist because tests put engine folders in it. The Logs folder stays a mere
        // path, which the help text prints.
        std::filesystem::create_directories(installation_.enginesFolder);
        daemon_->serve();
    }

    // A run gives the tool string streams in place of the process's own, so a test can feed
    // standard input and compare both outputs exactly. The returned status is the full int, before
    // a shell would cut it to one byte.
    CtlRun run(std::vector<std::string> arguments, const std::string& input = {}) {
        // A full path is used on purpose: messages expected to say "qvagentctl" then also show
        // that the tool prints just the file name of its program.
        arguments.insert(arguments.begin(), "/usr/local/bin/qvagentctl");
        std::ostringstream out;
        std::ostringstream err;
        std::istringstream in(input);
        // The double's list grows over the whole test, so the count is noted here and that many
        // entries are erased from the copy below. With 2 calls before and 2 made now, the copy
        // holds 4 and keeps the last 2.
        const auto before = daemon_->calls().size();
        // The -1 stands for "input is not a terminal", the same value main passes in that case, so
        // no echo setting is touched.
        AgentCtl tool(arguments, AgentCtlStreams{out, err, in, -1, terminalOutput_}, installation_,
                      daemon_->connections());
        // Pauses are recorded and not slept, which lets a test with minutes between attempts
        // finish at once. The list is not cleared between runs.
        tool.sleepFor = [this](unsigned seconds) { sleeps_.push_back(seconds); };
        // Takes the place of opening the log file, so no program starts and the path can be
        // compared.
        tool.openFile = [this](const std::string& path) { opened_.push_back(path); };
        CommandLineParse parser;
        CtlRun result;
        result.status = tool.macParse(parser);
        result.out = out.str();
        result.err = err.str();
        result.calls = daemon_->calls();
        result.calls.erase(result.calls.begin(), result.calls.begin() + static_cast<std::ptrdiff_t>(before));
        return result;
    }

    // Builds the text under which the double records the start event. The command is the first
    // word typed, so "update --checkin" is reported as "update".
    static std::string telemetry(const std::string& command) {
        return "writeTelemetry(qvagentctl Process Start, " + command + ")";
    }

    bxtest::TempDir home_{"agentctl"};
    AgentCtlInstallation installation_;
    std::shared_ptr<CtlDouble> daemon_ = std::make_shared<CtlDouble>();
    std::vector<unsigned> sleeps_;
    std::vector<std::string> opened_;
    // As if standard output were a terminal.
    bool terminalOutput_ = false;
};

struct CtlCase {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int status;
    std::vector<std::string> calls;
};

void expectCtlCase(const CtlCase& c, const CtlRun& r) {
    std::string line;
    // The joined arguments go into the trace, so a failed comparison in a table says which command
    // line it came from. The comparisons are expectations, so one mismatch does not hide the
    // others.
    for (const auto& a : c.arguments) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.calls, c.calls);
}

}  // namespace

// Command lines that the tool must refuse on its own. A wrong or incomplete argument sends nothing
// at all, while a refusal shown by a display helper still sends the start event, so telemetry is
// the most that may appear in the calls.
TEST_F(AgentCtlTest, ChecksMadeBeforeAnyDaemonCall) {
    const std::string help = "Run \"qvagentctl help\" for usage information\n";
    // The stream depends on the route of the refusal: "cancel" answers with text and puts its
    // error on standard error with code 125, whereas "task-status" builds a reply dictionary and
    // prints on standard output. "-e 0" uses both, one line naming the option typed and one with
    // the refusal's own text.
    const CtlCase cases[] = {
        {{}, "", "Missing arguments.\n" + help, 1, {}},
        {{"bogus"}, "", "Invalid argument: bogus\n" + help, 1, {}},
        {{"dispatch", "--index", "3", "--local-only"},
         "",
         "Missing <Local Only> parameter for '--local-only'\nRun \"qvagentctl help --command dispatch\" for usage "
         "information\n",
         1,
         {}},
        {{"certificate-remove"},
         "",
         "Missing <Serial Number> parameter for 'certificate-remove'\nRun \"qvagentctl help --command "
         "certificate-remove\" for usage information\n",
         1,
         {}},
        {{"cancel", "--id", "x"}, "", "Invalid Job Id\n", 125, {telemetry("cancel")}},
        {{"task-status", "--jobid", "xyz"}, "Job Id is invalid.\n", "", 1, {telemetry("task-status")}},
        {{"task-history", "--maxhistories", "0"}, "", "Invalid parameter: --maxhistories\r\n", 1, {}},
        {{"task-history", "-e", "0"},
         "Invalid parameter: --count\n",
         "Invalid --events value '0': give a whole number above 0.\n",
         1,
         {telemetry("task-history")}},
        {{"task-history", "-s", "bogus"}, "Invalid parameter: --status\n", "", 1, {telemetry("task-history")}},
        {{"help", "--logging", "--engine", "a/b"}, "Invalid engine name\n", "", -50, {telemetry("help")}},
        {{"register", "--baseurl", "u", "--cookie", "c", "--maxattempts", "0"},
         "An unknown error occurred.\n\n",
         "",
         1,
         {telemetry("register")}},
        {{"certificate-add", "--file", (home_.path() / "missing.cer").string()},
         "Certificate file is invalid\n",
         "",
         1,
         {telemetry("certificate-add")}},
    };
    for (const auto& c : cases) {
        const CtlRun r = run(c.arguments);
        expectCtlCase(c, r);
    }
    // As the shell sees it.
    EXPECT_EQ(static_cast<uint8_t>(-50), 206);
}

// Values the tool refuses: a non-zero exit and a message that names the option and the value as given. A
// --log-last span the export could not read is refused before any call (the log tool's own message named its
// option and the filtered value, then printed its usage); the count's refusal keeps its text and is preceded
// by the option given.
TEST_F(AgentCtlTest, RefusedValuesNameTheirOptionAndValue) {
    // The expected messages are split inside the quotes: a case ends with the value as typed, and
    // this tail begins with the closing quote.
    const std::string span = "': give a number with an optional unit s, m, h or d (for example 2h).\n";
    // The log refusals expect no calls, since the span is checked before anything is sent. The
    // task-history ones pass through the display helper and so carry the start event. "-3" also
    // shows that a value beginning with a dash is taken as the option's value.
    const CtlCase cases[] = {
        {{"export-log", "--log-last", "garbage"}, "", "Invalid --log-last value 'garbage" + span, 1, {}},
        {{"export-log", "--log-last", "10 minutes", "--file", "f"},
         "",
         "Invalid --log-last value '10 minutes" + span,
         1,
         {}},
        {{"export-log", "--log-last", "2h30m"}, "", "Invalid --log-last value '2h30m" + span, 1, {}},
        {{"log-show", "--log-last", "h"}, "", "Invalid --log-last value 'h" + span, 1, {}},
        {{"task-history", "-e", "abc"},
         "Invalid parameter: --count\n",
         "Invalid --events value 'abc': give a whole number above 0.\n",
         1,
         {telemetry("task-history")}},
        {{"task-history", "--events", "-3", "-s", "all"},
         "Invalid parameter: --count\n",
         "Invalid --events value '-3': give a whole number above 0.\n",
         1,
         {telemetry("task-history")}},
    };
    for (const auto& c : cases) {
        const CtlRun r = run(c.arguments);
        expectCtlCase(c, r);
        EXPECT_NE(r.status, 0);
        // Index 2 is the refused value in each case of this table, so a new case has to keep the
        // option and its value directly after the command.
        EXPECT_NE(r.err.find("'" + c.arguments[2] + "'"), std::string::npos);
    }

    // What the export reads is sent as given, without a word.
    for (const std::string last : {"5h", "2H", "90", " 3 d ", "", "-"}) {
        SCOPED_TRACE(last);
        const CtlRun r = run({"export-log", "--log-last", last});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // A successful run leaves the daemon call and then the start event at the end of the list,
        // so the call is the last entry but one. The text must match what was typed, including the
        // spaces in " 3 d ".
        EXPECT_EQ(daemon_->calls().at(daemon_->calls().size() - 2),
                  "logShow(-, -, -, " + last + ", -, -, -, default, all)");
    }
}

// Values the daemon takes in a reading of its own (an unknown style or component filter as the default, any
// --local-only text as its boolean reading) are sent as they are, and the tool says how they are taken.
TEST_F(AgentCtlTest, ValuesTakenAsADefaultAreToldOnStandardError) {
    // Cases with an empty err are the counterpart: values that are recognised, or plain enough,
    // pass without a notice. "JSON" draws one although "json" is a known style, so the comparison
    // depends on case. "-2" is a plain number and reads as YES in silence.
    const struct {
        std::vector<std::string> arguments;
        std::string call;
        std::string err;
    } cases[] = {
        {{"export-log", "--log-style", "weird"},
         "logShow(-, -, -, -, -, -, -, weird, all)",
         "Invalid log output style 'weird', will use 'default' instead.\n"},
        {{"export-log", "--log-start", "s", "--components", "daemon", "--log-style", "JSON"},
         "logShow(-, -, -, -, s, -, -, JSON, daemon)",
         "Invalid log output style 'JSON', will use 'default' instead.\n"
         "Invalid log component filter 'daemon', will use 'all' instead.\n"},
        {{"export-log", "--log-style", "syslog", "--components", "engines"},
         "logShow(-, -, -, -, -, -, -, syslog, engines)",
         ""},
        {{"export-log", "--log-style", "-"}, "logShow(-, -, -, -, -, -, -, -, all)", ""},
        {{"dispatch", "--index", "3", "--local-only", "maybe"},
         "dispatchIndex(3, NO)",
         "--local-only 'maybe' is read as NO (give yes or no).\n"},
        {{"dispatch", "--engine", "E", "--operation", "O", "--local-only", "yes please"},
         "dispatch(E, O, , YES)",
         "--local-only 'yes please' is read as YES (give yes or no).\n"},
        {{"dispatch", "--index", "3", "--local-only", " FALSE "}, "dispatchIndex(3, NO)", ""},
        {{"dispatch", "--index", "3", "--local-only", "-2"}, "dispatchIndex(3, YES)", ""},
        {{"dispatch", "--index", "3", "--local-only", "N"}, "dispatchIndex(3, NO)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const CtlRun r = run(c.arguments);
        // For the log options the recorded call must hold the typed word, such as "weird", and not
        // the default named in the notice. For --local-only it holds the boolean reading.
        EXPECT_EQ(r.calls, (std::vector<std::string>{c.call, telemetry(c.arguments.front())}));
        EXPECT_EQ(r.err, c.err);
        // A notice is not a failure: the command is carried out and the status comes from the
        // daemon's answer.
        EXPECT_EQ(r.status, 0);
    }
}

// Answers given before the work is done are followed, for a person at a terminal, by one line on standard
// error saying where its outcome will show; a refusal is not, nor is any answer a script reads.
TEST_F(AgentCtlTest, AnswersBeforeTheOutcomeSayWhereItWillShow) {
    // The follow-up lines depend on this flag alone; run() passes it to the tool as the state of
    // standard output.
    terminalOutput_ = true;
    const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    const ns::Dictionary refused{{"status", ns::Value(1)}, {"description", ns::Value("refused")}};
    // A sequence hands out its replies one per call to that method. The first run of each command
    // below takes the answer that deserves a hint, and the second run takes the one that does not.
    daemon_->replySequences["dispatch"] = {
        {{"status", ns::Value(0)}, {"description", ns::Value("Dispatched job:" + uuid)}}, refused};
    daemon_->replySequences["loadServiceEngine"] = {
        {{"status", ns::Value(0)}, {"description", ns::Value("Please check logs for results")}}, refused};
    // Both registration answers are successes. The second reports a finished registration, so
    // there is no later outcome to point to and no hint is expected.
    daemon_->replySequences["registerAgentWithCookie"] = {
        {{"status", ns::Value(0)}, {"description", ns::Value("Agent is ready for re-registration")}},
        {{"status", ns::Value(0)}, {"description", ns::Value("Agent is fully registered")}}};
    const std::vector<std::string> dispatch{"dispatch", "--engine", "E", "--operation", "O"};
    const std::vector<std::string> load{"service", "--load", "/e"};
    const std::vector<std::string> reRegister{"register", "--baseurl", "u", "--cookie", "c"};

    // The expected hint repeats the id that follows the prefix in the description, which ties
    // dispatchAndReport to the exact text of the daemon's answer.
    CtlRun r = run(dispatch);
    EXPECT_EQ(r.out, "Dispatched job:" + uuid + "\n");
    EXPECT_EQ(r.err, "\"qvagentctl task-status --jobid " + uuid + "\" shows how the job ends.\n");
    EXPECT_EQ(r.status, 0);
    r = run(load);
    EXPECT_EQ(r.out, "Please check logs for results\n");
    EXPECT_EQ(r.err,
              "The outcome is in the agent's log: \"qvagentctl export-log --log-last 5m\" writes it to a file.\n");
    EXPECT_EQ(r.status, 0);
    // No reply is set for unloading, so the double's standard answer is used and the
    // loadServiceEngine sequence keeps its second reply for the loop below.
    r = run({"service", "--unload", "/e"});
    EXPECT_NE(r.err.find("export-log --log-last 5m"), std::string::npos) << r.err;
    r = run(reRegister);
    EXPECT_EQ(r.out, "Agent is ready for re-registration\n");
    EXPECT_EQ(r.err,
              "The agent re-registers after this answer: \"qvagentctl status\" and \"qvagentctl task-history\" show "
              "how it ended.\n");
    EXPECT_EQ(r.status, 0);

    // Each command now receives the second reply of its sequence: a refusal for dispatch and load,
    // and the completed registration. None may add anything on standard error.
    for (const auto& arguments : {dispatch, load, reRegister}) {
        SCOPED_TRACE(arguments.front());
        r = run(arguments);
        EXPECT_EQ(r.err, "");
    }

    // The same answers to a script.
    terminalOutput_ = false;
    // Standing replies repeat the answers that earned a hint above, so the flag is the one thing
    // that can make the difference.
    daemon_->replies["dispatch"] = {{"status", ns::Value(0)}, {"description", ns::Value("Dispatched job:" + uuid)}};
    daemon_->replies["registerAgentWithCookie"] = {{"status", ns::Value(0)},
                                                   {"description", ns::Value("Agent is ready for re-registration")}};
    // A sequence is used ahead of a standing reply for the same method, so the old ones are
    // removed to let the replies above take effect.
    daemon_->replySequences.clear();
    for (const auto& arguments : {dispatch, load, reRegister}) {
        SCOPED_TRACE(arguments.front());
        r = run(arguments);
        EXPECT_EQ(r.status, 0);
        // Shows that the answer itself was printed, so an empty standard error means a withheld
        // hint and not a command that did nothing.
        EXPECT_NE(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(AgentCtlTest, EnrollmentKeyWithoutADefaultCloudURIStopsBeforeTheDaemon) {
    // Replaces the value from SetUp before run() constructs the tool. An enrollment key with no
    // base URL normally falls back to this address, so without it there is nowhere to register.
    installation_.defaultCloudURI = "";
    const CtlRun r = run({"register", "--enrollmentkey", "K"});
    EXPECT_EQ(r.err,
              "Error: default cloud URI has not been set for the agent. Please specify a baseURL and try again.\n");
    EXPECT_EQ(r.status, 1);
    // Checks the double's whole list, so not even a start event may have been sent.
    EXPECT_TRUE(daemon_->calls().empty());
}

// The table maps each spelling of a command to the one call it must produce. Pairs such as
// "checkin" and "update --checkin" expect the same call, and optional values left out show which
// default the tool fills in.
TEST_F(AgentCtlTest, EachCommandSendsItsArguments) {
    const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    const struct {
        std::vector<std::string> arguments;
        // Written the way the double records it: the method name, then the arguments in order. Log
        // options that were not given appear as "-", booleans as YES or NO, and a missing text
        // between commas as nothing. A tenant id and activation key arrive joined, so "T" and "A"
        // become "T_A".
        std::string call;
        // Only text the tool prints by itself ahead of the answer belongs here. The answer's own
        // line is worked out in the loop.
        std::string printedBefore;
    } cases[] = {
        {{"checkin"}, "checkin()", ""},
        {{"update", "--checkin"}, "checkin()", ""},
        {{"checkin-update-all"}, "checkinAndUpdateAll()", ""},
        {{"update", "--all"}, "checkinAndUpdateAll()", ""},
        {{"update-binaries"}, "updateBinaries()", "Update binaries started...\n"},
        {{"update", "--binaries"}, "updateBinaries()", "Update binaries started...\n"},
        {{"update-data", "--package", "P1"}, "updateDataForPackage(P1)", "Update data content started...\n"},
        {{"update-data", "-pkg", "P1"}, "updateDataForPackage(P1)", "Update data content started...\n"},
        {{"update", "--data", "P1"}, "updateDataForPackage(P1)", "Update data content started...\n"},
        {{"list-packages"}, "getManifestKeys()", ""},
        {{"status"}, "getStatus()", ""},
        {{"configuration"}, "configuration()", ""},
        {{"installation-history", "--result", "failed"}, "installationHistory(failed, plist)", ""},
        {{"available-tasks"}, "availableTasks(NO)", ""},
        {{"available-tasks", "--verbose"}, "availableTasks(YES)", ""},
        {{"dispatch", "--index", "3"}, "dispatchIndex(3, NO)", ""},
        {{"dispatch", "--index", "3", "--local-only", "true"}, "dispatchIndex(3, YES)", ""},
        {{"dispatch", "--index", "3", "--local-only", " +1"}, "dispatchIndex(3, YES)", ""},
        {{"dispatch", "--index", "3", "--local-only", "no"}, "dispatchIndex(3, NO)", ""},
        {{"dispatch", "--engine", "E", "--operation", "O"}, "dispatch(E, O, , NO)", ""},
        {{"dispatch", "--engine", "E", "--operation", "O", "--paramData", "d", "--local-only", "Y"},
         "dispatch(E, O, d, YES)",
         ""},
        {{"task-status", "--jobid", uuid}, "getJobStatus(" + uuid + ")", ""},
        {{"download", "--manifest-key", "K"}, "downloadByManifestKey(K, )", ""},
        {{"download", "--manifest-key", "K", "--download-location", "/tmp/d"}, "downloadByManifestKey(K, /tmp/d)", ""},
        {{"task-history"}, "taskHistory(default, 2147483647, NO, NO, )", ""},
        {{"task-history", "-s", "RUNNING", "-e", "5", "-c", "-d", "-p", "engineID=X"},
         "taskHistory(running, 5, YES, YES, engineID=X)",
         ""},
        {{"task-history", "--maxhistories", "50", "-s", "bogus"}, "taskHistory(maxhistories, 50, NO, NO, )", ""},
        {{"certificate-remove", "0A1B"}, "removeCertificate(0A1B)", ""},
        {{"list-policies", "--baseurl", "https://c", "-pp", "pw"}, "getPolicyList(https://c, pw)", ""},
        {{"list-policies", "--host", "h", "--port", "8443", "--passphrase", "pw"}, "getPolicyList(h:8443, pw)", ""},
        {{"register", "--host", "h", "--port", "8443", "--cookie", "C"}, "registerAgentWithCookie(C, h:8443)", ""},
        {{"register", "--baseurl", "u", "--activationkey", "A", "--tenantid", "T"},
         "registerAgentWithCookie(T_A, u)",
         ""},
        {{"register", "--host", "h", "--port", "1", "--activationkey", "A", "--tenantid", "T"},
         "registerAgentWithCookie(T_A, h:1)",
         ""},
        {{"register", "--enrollmentkey", "K"}, "registerAgentWithCookie(K, https://console.example:8443)", ""},
        {{"register", "--enrollmentkey", "K", "--baseurl", "b", "--regenid"}, "registerAgentWithCookie(K, b)", ""},
        {{"register", "--baseurl", "u", "-pp", "pw", "--selected-policy", "Pol"},
         "registerAgentForPolicy(Pol, u, pw)",
         ""},
        {{"register", "--host", "h", "--port", "2", "-pp", "pw", "--selected-policy", "Pol"},
         "registerAgentForPolicy(Pol, h:2, pw)",
         ""},
        {{"set-agent-settings", "--log-level", "verbose"}, "setLogLevel(verbose, nil)", ""},
        {{"set-agent-settings", "--log-level", "all", "--log-persistence", "normal"}, "setLogLevel(all, normal)", ""},
        {{"show-agent-settings"}, "getLogLevel()", ""},
        {{"service", "--load", "/e"}, "loadServiceEngine(/e)", ""},
        {{"service", "--unload", "/e"}, "unloadServiceEngine(/e)", ""},
        {{"reset-password"}, "resetKeyholdPassword()", ""},
        {{"export-log"}, "logShow(-, -, -, -, -, -, -, default, all)", ""},
        {{"export-log", "--log-start", "2024-01-01", "--log-level", "verbose", "--log-style", "json", "--process", "p",
          "--category", "c", "--components", "agent", "--file", "f"},
         "logShow(f, p, c, -, 2024-01-01, -, verbose, json, agent)",
         ""},
        {{"log-show", "--log-last", "5h"}, "logShow(-, -, -, 5h, -, -, -, default, all)", ""},
        {{"log-show", "--log-start", "s", "--log-end", "e"}, "logShow(-, -, -, -, s, e, -, default, all)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const CtlRun r = run(c.arguments);
        // The double's standard answer is the method name followed by "done", so cutting the call
        // at its bracket gives the expected line: "getStatus()" leads to "getStatus done".
        const std::string method = c.call.substr(0, c.call.find('('));
        // The order is part of the check: the start event follows the daemon's answer. It also has
        // to be the only other call, so a command that asked the daemon twice would fail.
        EXPECT_EQ(r.calls, (std::vector<std::string>{c.call, telemetry(c.arguments.front())}));
        EXPECT_EQ(r.out, c.printedBefore + (method == "dispatchIndex" ? "dispatchIndex" : method) + " done\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The daemon answers a check-in that made it uninstall with an empty dictionary: the tool says what happened.
TEST_F(AgentCtlTest, ACheckInThatUninstalledTheAgentSaysSo) {
    daemon_->replies["checkin"] = {};
    daemon_->replies["checkinAndUpdateAll"] = {};
    // Set as a control: the same empty answer to another command must not produce the uninstall
    // message.
    daemon_->replies["getStatus"] = {};
    // Two commands with two spellings each, so both check-in methods are shown to pass their reply
    // through the explanation.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"update", "--checkin"}, {"checkin"}, {"update", "--all"}, {"checkin-update-all"}}) {
        SCOPED_TRACE(arguments.back());
        const CtlRun r = run(arguments);
        EXPECT_EQ(r.out, "The console asked the agent to uninstall: the agent has been uninstalled.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    // Another call's empty answer stays an empty answer.
    EXPECT_EQ(run({"status"}).out, "");
}

TEST_F(AgentCtlTest, ReplyStatusBecomesTheExitStatusAndDescriptionsPrintAsText) {
    // The description is a dictionary here and not a string, so the tool has to turn it into text
    // itself. Status 3 must come back unchanged.
    daemon_->replies["getStatus"] = {{"status", ns::Value(3)},
                                     {"description", ns::Value(ns::Dictionary{{"k", ns::Value("v")}})}};
    CtlRun r = run({"status"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, ns::Value(ns::Dictionary{{"k", ns::Value("v")}}).description() + "\n");

    // A reply without a status counts as success, and its description is still printed.
    daemon_->replies["getStatus"] = {{"description", ns::Value("no status")}};
    r = run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no status\n");
}

TEST_F(AgentCtlTest, StoppedDaemonGivesTheConnectionErrorAndStatusOne) {
    // Stopped after SetUp had started it, so the tool is built normally and the failure shows only
    // when it tries to reach the service.
    daemon_->stop();
    const CtlRun r = run({"status"});
    EXPECT_EQ(r.status, 1);
    // The tool's own failure, not an answer: on standard error.
    EXPECT_NE(r.err.find("Error Domain=NSCocoaErrorDomain Code=4099"), std::string::npos) << r.err;
    // A script that captures standard output must not mistake the connection error for the agent's
    // status.
    EXPECT_EQ(r.out, "");
}

TEST_F(AgentCtlTest, RegistrationRetriesOnOneConnectionAndPrintsTheLastReply) {
    // A standing reply answers every attempt the same way, so all three fail.
    daemon_->replies["registerAgentWithCookie"] = {{"status", ns::Value(1)}, {"description", ns::Value("refused")}};
    CtlRun r = run({"register", "--host", "h", "--port", "8443", "--tenantid", "T", "--activationkey", "A",
                    "--maxattempts", "3", "--attemptinterval", "1"});
    // Each failed attempt has its own line, including the last, while the daemon's refusal is
    // printed once on standard output.
    EXPECT_EQ(r.err,
              "Registration attempt (1 of 3) failed...\nRegistration attempt (2 of 3) failed...\nRegistration attempt "
              "(3 of 3) failed...\n");
    EXPECT_EQ(r.out, "refused\n");
    EXPECT_EQ(r.status, 1);
    // An interval of 1 gives a pause of 60 seconds, so the option counts minutes. Three attempts
    // have two pauses between them and none after the last.
    EXPECT_EQ(sleeps_, (std::vector<unsigned>{60, 60}));
    // One start event follows the three calls: telemetry belongs to the command and not to the
    // attempt.
    EXPECT_EQ(daemon_->calls(),
              (std::vector<std::string>{"registerAgentWithCookie(T_A, h:8443)", "registerAgentWithCookie(T_A, h:8443)",
                                        "registerAgentWithCookie(T_A, h:8443)", telemetry("register")}));

    // Interval 0 does not pause; a later success ends the attempts.
    sleeps_.clear();
    // Used ahead of the standing refusal: the first attempt is refused and the second succeeds, so
    // the third that was allowed must not happen.
    daemon_->replySequences["registerAgentWithCookie"] = {
        {{"status", ns::Value(1)}, {"description", ns::Value("refused")}},
        {{"status", ns::Value(0)}, {"description", ns::Value("registered")}}};
    r = run({"register", "--baseurl", "u", "--cookie", "C", "--maxattempts", "3", "--attemptinterval", "0"});
    EXPECT_EQ(r.err, "Registration attempt (1 of 3) failed...\n");
    EXPECT_EQ(r.out, "registered\n");
    EXPECT_EQ(r.status, 0);
    // The pause function is still called once, with 0 seconds. The recorder therefore holds one
    // entry and is not empty.
    EXPECT_EQ(sleeps_, (std::vector<unsigned>{0}));

    // The default single attempt prints no attempt line.
    daemon_->replySequences.clear();
    r = run({"register", "--baseurl", "u", "--cookie", "C"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "refused\n");
}

TEST_F(AgentCtlTest, RegistrationStopsAttemptingOnceTheConnectionFailed) {
    daemon_->replies["registerAgentWithCookie"] = {{"status", ns::Value(1)}, {"description", ns::Value("refused")}};
    // The first call is answered and the second gets no reply, which separates a refusal, worth
    // another attempt, from a lost connection.
    daemon_->droppingFromCall["registerAgentWithCookie"] = 2;
    const CtlRun r = run({"register", "--baseurl", "u", "--cookie", "C", "--maxattempts", "5"});
    // Only the answered attempt has a failure line. The dropped one ends the command with the text
    // for a missing reply.
    EXPECT_EQ(r.err, "Registration attempt (1 of 5) failed...\n");
    EXPECT_EQ(r.out, "...task finished\n");
    EXPECT_EQ(r.status, 1);
    // One pause, although five attempts were allowed, and its length shows the default interval:
    // 300 seconds, or five minutes.
    EXPECT_EQ(sleeps_, (std::vector<unsigned>{300}));
}

TEST_F(AgentCtlTest, IssuerCertificateIsAddedFirstWithItsOwnResult) {
    const auto certificate = home_.path() / "issuer.cer";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the tool reads it. The three letters are enough because the tool passes the bytes on without
    // parsing them.
    std::ofstream(certificate) << "DER";
    // Status 2 stands for a certificate that is already there. The tool prints its own sentence
    // for it, so "present" must not show up in the output.
    daemon_->replies["addCertificate"] = {{"status", ns::Value(2)}, {"description", ns::Value("present")}};
    const CtlRun r = run({"register", "--baseurl", "u", "--cookie", "C", "--issuer-certificate", certificate.string()});
    EXPECT_EQ(r.out, "Certificate already exists.\nregisterAgentWithCookie done\n");
    // The exit status is that of the registration. The certificate's status 2 neither stops the
    // command nor reaches the caller.
    EXPECT_EQ(r.status, 0);
    // Two results are reported, so two start events are expected, each after the call it belongs
    // to.
    EXPECT_EQ(daemon_->calls(), (std::vector<std::string>{"addCertificate(DER)", telemetry("register"),
                                                          "registerAgentWithCookie(C, u)", telemetry("register")}));
}

TEST_F(AgentCtlTest, SecretsGivenAsDashComeFromStandardInput) {
    // Between them the inputs cover a line feed, a carriage return with line feed, no line end at
    // all, and a second line that must be ignored. In each case the call holds the bare secret.
    const struct {
        std::vector<std::string> arguments;
        std::string input;
        std::string call;
    } cases[] = {
        {{"register", "--enrollmentkey", "-"},
         "KEY123\n",
         "registerAgentWithCookie(KEY123, https://console.example:8443)"},
        {{"register", "--baseurl", "u", "--cookie", "-"}, "C00KIE\r\n", "registerAgentWithCookie(C00KIE, u)"},
        {{"register", "--baseurl", "u", "--activationkey", "-", "--tenantid", "T"},
         "AK",
         "registerAgentWithCookie(T_AK, u)"},
        {{"list-policies", "--baseurl", "u", "-pp", "-"}, "s3cret\nmore\n", "getPolicyList(u, s3cret)"},
        // Only the value "-" is read; a typed value still works.
        {{"register", "--baseurl", "u", "--cookie", "typed"}, "unused\n", "registerAgentWithCookie(typed, u)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const auto before = daemon_->calls().size();
        const CtlRun r = run(c.arguments, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // A fatal assertion, because the next line reads the list at this index and would go past
        // its end if no call had been made.
        ASSERT_GT(daemon_->calls().size(), before);
        EXPECT_EQ(daemon_->calls()[before], c.call);
    }
    // No input, a blank line and an overlong one must all be refused. The last has 70000
    // characters, more than the 64 * 1024 = 65536 a secret line may hold.
    for (const std::string& input : {std::string(), std::string("\n"), std::string(70000, 'k') + "\n"}) {
        const CtlRun none = run({"register", "--enrollmentkey", "-"}, input);
        EXPECT_EQ(none.status, 1);
        EXPECT_EQ(none.err, "Error: no value for <Enrollment Key> on standard input.\n");
    }
}

// A pseudo-terminal supplies a descriptor whose echo setting can be inspected, while the
// characters come from a string stream. The tool is built by hand because run() always passes -1
// for that descriptor.
TEST_F(AgentCtlTest, SecretTypedOnATerminalIsNotEchoed) {
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in("KEY\n");
    // Records whether echo was off while the line was read.
    struct EchoProbe : std::streambuf {
        int fd;
        std::streambuf* source;
        bool echoOffWhileRead = false;
        // The probe sets up no buffer of its own, so a read has to come through here or through
        // uflow. Each read overwrites the flag, so the last one decides: a tool that restored echo
        // too early would fail.
        int underflow() override {
            termios t{};
            ::tcgetattr(fd, &t);
            echoOffWhileRead = (t.c_lflag & ECHO) == 0;
            const int c = source->sgetc();
            return c;
        }
        // The inherited version would take the character from a buffer this class does not have.
        // This one checks the echo state and then moves the source forward, without which the same
        // character would be read for ever.
        int uflow() override {
            underflow();
            return source->sbumpc();
        }
    } probe;
    // Both pointers must be set before the stream is first read, as the members have no initial
    // values.
    probe.fd = terminal;
    probe.source = in.rdbuf();
    std::istream probed(&probe);
    AgentCtl tool({"/bin/qvagentctl", "register", "--enrollmentkey", "-"}, AgentCtlStreams{out, err, probed, terminal},
                  installation_, daemon_->connections());
    CommandLineParse parser;
    EXPECT_EQ(tool.macParse(parser), 0);
    EXPECT_TRUE(probe.echoOffWhileRead);
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    // Echo has to be on again afterwards, or the user's shell would go on hiding what is typed.
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    // The prompt goes to standard error so that standard output keeps only results. The line feed
    // after it comes from the tool, since the Enter key is not echoed either.
    EXPECT_EQ(err.str(), "Enrollment Key: \n");
    EXPECT_EQ(daemon_->calls().front(), "registerAgentWithCookie(KEY, https://console.example:8443)");
    ::close(controller);
    ::close(terminal);
}

TEST_F(AgentCtlTest, CertificateFileIsSentWhole) {
    const auto certificate = home_.path() / "c.cer";
    // The explicit length of 4 is needed because the third byte is zero: a string built from the
    // literal alone would stop after two bytes. The file is opened as binary to keep the bytes as
    // they are.
    std::ofstream(certificate, std::ios::binary) << std::string("\x30\x82\x00\x01", 4);
    CtlRun r = run({"certificate-add", "--file", certificate.string()});
    EXPECT_EQ(r.status, 0);
    // The zero byte in the middle shows that the content is not cut short on its way to the
    // daemon.
    EXPECT_EQ(daemon_->calls().front(), "addCertificate(" + std::string("\x30\x82\x00\x01", 4) + ")");

    // Creates a file with no content. An empty file and a directory must both give the message for
    // an invalid certificate.
    std::ofstream(home_.path() / "empty.cer");
    r = run({"certificate-add", "--file", (home_.path() / "empty.cer").string()});
    EXPECT_EQ(r.out, "Certificate file is invalid\n");
    r = run({"certificate-add", "--file", home_.path().string()});
    EXPECT_EQ(r.out, "Certificate file is invalid\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(AgentCtlTest, AgentStateGoesToStandardOutputOrReplacesTheOutputFile) {
    // Seven bytes with no line feed, so the comparisons notice any character the tool might add.
    const std::string json = "{\"a\":1}";
    daemon_->document = ns::Data(json.begin(), json.end());
    CtlRun r = run({"agent-state"});
    EXPECT_EQ(r.out, json);
    EXPECT_EQ(r.status, 0);
    // With no topics named, the request must hold the single name "all".
    EXPECT_EQ(daemon_->calls(), (std::vector<std::string>{"getAgentState([\"all\"])", telemetry("agent-state")}));

    const auto file = home_.path() / "state.json";
    // Made longer than the document on purpose. If the file were not cut to its new length, 193 of
    // the 200 letters would remain after the 7 new bytes.
    std::ofstream(file) << std::string(200, 'x');
    r = run({"agent-state", "--topics", "status,platform", "-o", file.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), json);
    // The first run left its call and start event at positions 0 and 1, so this run's request is
    // at 2. The names keep the order in which they were typed.
    EXPECT_EQ(daemon_->calls()[2], "getAgentState([\"status\",\"platform\"])");

    const auto created = home_.path() / "new.json";
    r = run({"agent-state", "--output", created.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::filesystem::file_size(created), json.size());
    // A file the tool creates must not be readable by other users, which the mode 0600 in
    // writeAgentStateFile ensures.
    EXPECT_EQ(std::filesystem::status(created).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);

    // Two ways for opening to fail: a parent folder that does not exist, and a path that is itself
    // a folder.
    for (const auto& unwritable : {(home_.path() / "no" / "such").string(), home_.path().string()}) {
        r = run({"agent-state", "-o", unwritable});
        // Status 2 tells a script that the document was received but could not be stored; a
        // failure to get it gives 1.
        EXPECT_EQ(r.status, 2) << unwritable;
        // rfind with position 0 matches only at the start, so this is a prefix check. The system's
        // own wording in the middle is left open.
        EXPECT_EQ(r.err.rfind("Error writing to output file: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - 2), ".\n");
    }
}

TEST_F(AgentCtlTest, AgentStateFailuresEndWithAFullStop) {
    // No document is set, so the tool has nothing to print and falls back to the error.
    daemon_->documentError = ns::Error::make("AgentState", 5, "No such topic: x");
    CtlRun r = run({"agent-state", "--topics", ""});
    EXPECT_EQ(r.err, "No such topic: x.\n");
    EXPECT_EQ(r.status, 1);
    // An empty --topics value is sent as one empty name and is not replaced by "all".
    EXPECT_EQ(daemon_->calls().front(), "getAgentState([\"\"])");

    // Leaves neither a document nor an error while the connection works, which is the one way to
    // reach the general message.
    daemon_->documentError = nullptr;
    r = run({"agent-state"});
    EXPECT_EQ(r.err, "An unknown error occurred.\n");

    daemon_->stop();
    r = run({"agent-state"});
    // A connection failure is printed with its domain and code, unlike the daemon's own error
    // above, which shows just its text.
    EXPECT_EQ(r.err.rfind("Internal agent error: Error Domain=NSCocoaErrorDomain Code=4099", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST_F(AgentCtlTest, TopicsAreListedInTheDaemonsOrder) {
    // The names are not in alphabetical order, so a tool that sorted them would fail the
    // comparison below.
    daemon_->topicNames = ns::Value(ns::Array{ns::Value("status"), ns::Value("platform"), ns::Value("diagnostics")});
    CtlRun r = run({"agent-state", "--list-topics"});
    EXPECT_EQ(r.out, "Available topics:\n - status\n - platform\n - diagnostics\n\n");
    EXPECT_EQ(r.status, 0);

    // An empty value is not an array, and that makes showAgentStateTopics take the failure path
    // and print the error set next.
    daemon_->topicNames = {};
    daemon_->topicsError = ns::Error::make("AgentState", 1, "Topics unavailable");
    r = run({"agent-state", "--list-topics"});
    EXPECT_EQ(r.err, "Topics unavailable.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(AgentCtlTest, TextAnswersPrintErrorsOnStandardErrorWithTheirCode) {
    const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    // The double uses this text for both commands here that answer with text and not with a
    // dictionary: cancelling a job and resetting a failure count.
    daemon_->text = "Job cancelled";
    CtlRun r = run({"cancel", "--id", uuid});
    EXPECT_EQ(r.out, "Job cancelled\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(daemon_->calls(), (std::vector<std::string>{"cancelJob(" + uuid + ")", telemetry("cancel")}));

    // The text is removed before the error is set, so the next run sees an error alone.
    daemon_->text.reset();
    daemon_->textError = ns::Error::make("com.brellix.agent", 159, "Unknown Job Id");
    r = run({"cancel", "--id", uuid});
    EXPECT_EQ(r.err, "Unknown Job Id\n");
    // The error's code becomes the exit status, so a caller can tell the reasons apart.
    EXPECT_EQ(r.status, 159);

    daemon_->textError = nullptr;
    daemon_->text = "reset";
    r = run({"update", "-rf", "PKG"});
    // The tool's own line comes first because it is written before the request. The daemon's text
    // follows on the next line.
    EXPECT_EQ(r.out, "Resetting failure count for PKG\nreset\n");
    EXPECT_EQ(r.status, 0);

    daemon_->stop();
    r = run({"update", "--reset-failure", "PKG"});
    EXPECT_EQ(r.err.rfind("Internal Agent Error: ", 0), 0u) << r.err;
    // This is the value macParse returns. A shell sees only its low byte: 4099 is 16 * 256 + 3, so
    // it would report 3.
    EXPECT_EQ(r.status, 4099);
}

TEST_F(AgentCtlTest, TelemetryCommandsSendNoStartEvent) {
    CtlRun r = run({"send-telemetry"});
    EXPECT_EQ(r.out, "reportTelemetry done\n");
    r = run({"show-telemetry"});
    EXPECT_EQ(r.out, "fetchTelemetry done\n");
    // The list must match exactly, so a start event from either command would show up as an extra
    // entry.
    EXPECT_EQ(daemon_->calls(), (std::vector<std::string>{"reportTelemetry(Direct)", "fetchTelemetry()"}));
}

// A failed report gives the description on standard output and each reason the daemon named on standard error.
TEST_F(AgentCtlTest, AFailedSendTelemetryPrintsWhyOnStandardError) {
    // The status needs 64 bits, as 2147500037 is above the largest int32_t. The 7 among the errors
    // is not text and must be passed over, which is why only two lines are expected.
    daemon_->replies["reportTelemetry"] = {
        {"status", ns::Value(int64_t{2147500037})},
        {"description", ns::Value("send-telemetry task failed")},
        {"errors",
         ns::Value(ns::Array{ns::Value("Failed to send telemetry data to 'https://a/v2/track': refused"), ns::Value(7),
                             ns::Value("Failed to send telemetry data to 'https://b/v2/track'.")})}};
    const CtlRun r = run({"send-telemetry"});
    EXPECT_EQ(r.out, "send-telemetry task failed\n");
    EXPECT_EQ(r.err,
              "Failed to send telemetry data to 'https://a/v2/track': refused\n"
              "Failed to send telemetry data to 'https://b/v2/track'.\n");
    EXPECT_EQ(r.status & 0xFF, 5);  // the shell's view of 0x80004005
}

TEST_F(AgentCtlTest, UninstallReportsFirstAndPrintsWhatTheDaemonAnswers) {
    CtlRun r = run({"uninstall"});
    // The order matters: the start event and the telemetry report must go out while the agent is
    // still there to handle them, so the uninstall request comes last.
    EXPECT_EQ(daemon_->calls(),
              (std::vector<std::string>{telemetry("uninstall"), "reportTelemetry(Direct)", "uninstall()"}));
    EXPECT_EQ(r.out, "uninstall done\n");
    EXPECT_EQ(r.status, 0);

    // The daemon stops during the uninstallation.
    daemon_->dropping.insert("uninstall");
    r = run({"uninstall"});
    EXPECT_EQ(r.out, "...task finished\n");
    EXPECT_EQ(r.status, 1);

    // Lets the double answer again, so the refusal set next reaches the tool as an ordinary reply.
    daemon_->dropping.clear();
    daemon_->replies["uninstall"] = {{"status", ns::Value(1)},
                                     {"description", ns::Value("Uninstall failed: Calling application does not have "
                                                               "admin privileges")}};
    r = run({"uninstall"});
    EXPECT_EQ(r.out, "Uninstall failed: Calling application does not have admin privileges\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(AgentCtlTest, OpenRunsOnlyWhenTheReplyNamesALogFile) {
    // The reply carries the path in an entry of its own, apart from the description, and it is
    // this entry that the tool opens.
    daemon_->replies["logShow"] = {
        {"status", ns::Value(0)}, {"description", ns::Value("written")}, {"LogFile", ns::Value("/tmp/agent.log")}};
    CtlRun r = run({"log-show", "--log-start", "s", "--log-end", "e", "--open"});
    EXPECT_EQ(r.out, "written\n");
    EXPECT_EQ(opened_, (std::vector<std::string>{"/tmp/agent.log"}));

    // The reply still names the file but the option is missing, so the recorder must keep its
    // single entry.
    r = run({"export-log"});
    EXPECT_EQ(opened_.size(), 1u);

    // The reverse case: the option is given but the reply names no file, so again nothing may be
    // added.
    daemon_->replies["logShow"] = {{"status", ns::Value(0)}, {"description", ns::Value("written")}};
    r = run({"export-log", "--log-last", "5h", "--open"});
    EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(AgentCtlTest, HelpShowsTheLinesThatKnowAnOption) {
    CtlRun r = run({"help", "--command", "update"});
    EXPECT_EQ(r.status, 0);
    std::size_t lines = 0;
    std::istringstream usage(r.out);
    // Counts the usage lines whose second word is exactly "update". The eight characters from the
    // first space must be " update ", so "qvagentctl update --all" counts and "qvagentctl
    // update-binaries" does not.
    for (std::string line; std::getline(usage, line);)
        if (line.find(' ') != std::string::npos && line.substr(line.find(' '), 8) == " update ") ++lines;
    // One line for each form of the command: check-in, all, binaries, data and reset of failures.
    // Adding or removing a form means changing this number.
    EXPECT_EQ(lines, 5u) << r.out;
    EXPECT_EQ(r.out.find("update-binaries"), std::string::npos);
    EXPECT_NE(r.out.find("--reset-failure|-rf <PACKAGE>"), std::string::npos) << r.out;

    // The value may also be an option name, in which case the help lists the commands that accept
    // it, whatever their own names are.
    r = run({"help", "--command", "--file"});
    EXPECT_NE(r.out.find("certificate-add --file <File>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("log-show"), std::string::npos);
    EXPECT_NE(r.out.find("export-log"), std::string::npos);
    EXPECT_EQ(r.out.find("task-history"), std::string::npos);

    r = run({"help"});
    // Required values stand in angle brackets and optional parts in square ones, so this line also
    // shows that --local-only may be left out.
    EXPECT_NE(r.out.find("dispatch --index <Index> [--local-only <Local Only>] "), std::string::npos);
    EXPECT_NE(r.out.find("\n    Displays help."), std::string::npos);
    EXPECT_EQ(daemon_->calls().back(), telemetry("help"));
}

TEST_F(AgentCtlTest, LoggingHelpReplacesItsPlaceholders) {
    CtlRun r = run({"help", "--logging"});
    EXPECT_EQ(r.status, 0);
    for (const char* section :
         {"Agent logging on macOS:", "Generating log files:", "Accessing log messages directly:", "Engine logs:"})
        EXPECT_NE(r.out.find(section), std::string::npos) << section;
    // The placeholders are written between such marks, so any mark left in the output means one
    // was not replaced.
    EXPECT_EQ(r.out.find("###"), std::string::npos);
    // The daemon's name is made from the manufacturer id set in SetUp, so the text fits the
    // installation and is not fixed.
    EXPECT_NE(r.out.find("\"com.example.mfr.qvagentd\""), std::string::npos);
    EXPECT_NE(r.out.find("\"com.example.mfr.qvagentctl\""), std::string::npos);
    EXPECT_NE(r.out.find("BEGINSWITH \"com.example.mfr\""), std::string::npos);
    EXPECT_NE(r.out.find(installation_.logsFolder), std::string::npos);
}

TEST_F(AgentCtlTest, EngineLoggingHelpComesFromTheEnginesFolder) {
    const auto engines = std::filesystem::path(installation_.enginesFolder);
    // An engine folder without a help file must give a different answer from an engine that does
    // not exist.
    std::filesystem::create_directories(engines / "NOHELP");
    std::filesystem::create_directories(engines / "HELPFUL");
    std::ofstream(engines / "HELPFUL" / "LoggingHelp.txt") << "Logs of ###MANUFACTURER_ID### in ###AGENT_LOG_FOLDER###";
    std::filesystem::create_directories(engines / "BINARY");
    // These two bytes can never occur in valid UTF-8, so the file exists and can be read but is
    // not text.
    std::ofstream(engines / "BINARY" / "LoggingHelp.txt") << "\xff\xfe";
    // Placed where the engine name ".." would lead, one level above the engines folder. Its
    // content must never be printed.
    std::ofstream(std::filesystem::path(installation_.enginesFolder).parent_path() / "LoggingHelp.txt") << "outside";

    // Each kind of failure has its own status. The negative ones are compared as macParse returns
    // them; a shell would show the low byte, for example 256 - 43 = 213.
    const struct {
        std::string engine;
        std::string out;
        int status;
    } cases[] = {
        {"HELPFUL", "Logs of com.example.mfr in " + installation_.logsFolder + "\n", 0},
        {"NOHELP", "Engine does not provide logging help\n", -43},
        {"MISSING", "Not a valid engine\n", -120},
        {"a/b", "Invalid engine name\n", -50},
        {"..", "Invalid engine name\n", -50},
        {"BINARY", "The file \"LoggingHelp.txt\" couldn't be opened using text encoding Unicode (UTF-8).\n", 261},
    };
    for (const auto& c : cases) {
        const CtlRun r = run({"help", "--logging", "--engine", c.engine});
        EXPECT_EQ(r.out, c.out) << c.engine;
        EXPECT_EQ(r.status, c.status) << c.engine;
    }
}

// Needs neither fixture nor double, since both functions depend on nothing but their text.
TEST(AgentCtlReadings, BoolAndIntValuesReadLikeTheirCallersExpect) {
    // The integer reading skips leading blanks, accepts a sign, stops at the first other character
    // and clamps at the int32_t limits, so "-7x" is -7 and "99999999999" is INT32_MAX. The boolean
    // reading is separate: "YES" is true though its integer is 0, and "042" is false though its
    // integer is 42.
    const struct {
        std::string text;
        bool boolean;
        int32_t integer;
    } cases[] = {
        {"", false, 0},
        {"YES", true, 0},
        {"no", false, 0},
        {"true", true, 0},
        {"  +1", true, 1},
        {"-7x", true, -7},
        {"0", false, 0},
        {"042", false, 42},
        {"abc", false, 0},
        {"99999999999", true, INT32_MAX},
        {"-99999999999", true, INT32_MIN},
        {" \t12 ", true, 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agentCtlBoolValue(c.text), c.boolean) << c.text;
        EXPECT_EQ(ns::intValue(c.text), c.integer) << c.text;
    }
}
