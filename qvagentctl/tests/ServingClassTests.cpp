// The tool against the daemon's own serving class, as a plain user and as an administrator: the
// administrator-only commands print the daemon's refusal and exit 1, and change nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qvagentctl/AgentCtl.h"
#include "qvagentctl/tests/CtlDouble.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "tests/support/TempDir.h"

namespace {

// The administrator-only methods reach the serving class; everything else (the start telemetry event
// among them) stays with the double.
class GatedCtlDouble : public CtlDouble {
public:
    // The gate's verdict follows the peer built from isAdmin, so one process can play both roles.
    explicit GatedCtlDouble(bool isAdmin) : served_(XPCAgentCtl::withPeer(XPCSecurity::madeUpPeer(isAdmin))) {}

    void registerAgentWithCookie(const std::string& cookie, const std::string& baseURL,
                                 DictionaryReply reply) override {
        // On a refusal the gate has already answered through the reply, so returning here keeps it
        // to one reply and leaves the call out of the double's log.
        if (refused(reply)) return;
        CtlDouble::registerAgentWithCookie(cookie, baseURL, reply);
    }
    void registerAgentForPolicy(const std::string& policy, const std::string& baseURL, const std::string& passphrase,
                                DictionaryReply reply) override {
        if (refused(reply)) return;
        CtlDouble::registerAgentForPolicy(policy, baseURL, passphrase, reply);
    }
    void addCertificate(const ns::Data& certificate, DictionaryReply reply) override {
        if (refused(reply)) return;
        CtlDouble::addCertificate(certificate, reply);
    }
    void removeCertificate(const std::string& serialNumber, DictionaryReply reply) override {
        if (refused(reply)) return;
        CtlDouble::removeCertificate(serialNumber, reply);
    }
    void uninstall(DictionaryReply reply) override {
        // Asks with its own AdminOnly value instead of going through refused(), because the
        // refusal text differs from the registration one.
        if (served_->allowAdministrator(XPCAgentCtl::AdminOnly::Uninstall, reply)) CtlDouble::uninstall(reply);
    }
    void resetKeyholdPassword(DictionaryReply reply) override {
        if (served_->allowAdministrator(XPCAgentCtl::AdminOnly::PasswordReset, reply))
            CtlDouble::resetKeyholdPassword(reply);
    }

private:
    // Covers the two register commands and both certificate commands, which share the registration
    // refusal. Returns true once the refusal has been sent, so callers must not reply again.
    bool refused(const DictionaryReply& reply) {
        return !served_->allowAdministrator(XPCAgentCtl::AdminOnly::Registration, reply);
    }
    std::shared_ptr<XPCAgentCtl> served_;
};

struct GatedRun {
    std::string out;
    int status;
};

// Takes the arguments by value because it inserts the program path in front, and the same case is
// run again for the other role. Error output is captured but not returned.
GatedRun runGated(const CtlDouble& daemon, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/local/bin/qvagentctl");
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    AgentCtl tool(arguments, AgentCtlStreams{out, err, in},
                  AgentCtlInstallation{"https://c", "m", "m.qvagentctl", "", ""}, daemon.connections());
    CommandLineParse parser;
    const int status = tool.macParse(parser);
    return {out.str(), status};
}

}  // namespace

TEST(AgentCtlServingClass, PlainUserGetsTheRefusalsAndAdministratorThePlainReplies) {
    bxtest::TempDir folder("agentctl-gate");
    const auto certificate = folder.path() / "c.cer";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool reads it.
    std::ofstream(certificate) << "DER";
    const std::string registration = "Operation not permitted. Agent registration requires Admin privileges.\n";
    const struct {
        std::vector<std::string> arguments;
        std::string refusal;
        std::string method;
    } cases[] = {
        {{"register", "--baseurl", "u", "--cookie", "C"}, registration, "registerAgentWithCookie"},
        {{"register", "--baseurl", "u", "-pp", "p", "--selected-policy", "P"}, registration, "registerAgentForPolicy"},
        {{"certificate-add", "--file", certificate.string()}, registration, "addCertificate"},
        {{"certificate-remove", "0A1B"}, registration, "removeCertificate"},
        {{"uninstall"}, "Uninstall failed: Calling application does not have admin privileges\n", "uninstall"},
        {{"reset-password"},
         "Operation not permitted. Password reset requires Admin privileges.\n",
         "resetKeyholdPassword"},
    };
    for (const bool isAdmin : {false, true}) {
        // A fresh double for each role starts with an empty call log, so the administrator's calls
        // cannot be mistaken for the plain user's. serve() needs the shared_ptr.
        auto daemon = std::make_shared<GatedCtlDouble>(isAdmin);
        daemon->serve();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + (isAdmin ? " as administrator" : " as plain user"));
            const GatedRun r = runGated(*daemon, c.arguments);
            // An administrator's call reaches the double, whose default description "<method>
            // done" is what the tool prints.
            EXPECT_EQ(r.out, isAdmin ? c.method + " done\n" : c.refusal);
            EXPECT_EQ(r.status, isAdmin ? 0 : 1);
        }
        // A refused call reaches nothing behind the gate.
        for (const auto& call : daemon->calls()) {
            // rfind with position 0 tests for a prefix. Telemetry calls are not gated and may
            // appear for either role; "uninstall()" has neither prefix, so it would fail the plain
            // user's run.
            const bool gated = call.rfind("writeTelemetry", 0) != 0 && call.rfind("reportTelemetry", 0) != 0;
            if (!isAdmin) {
                EXPECT_FALSE(gated) << call;
            }
        }
    }
}
