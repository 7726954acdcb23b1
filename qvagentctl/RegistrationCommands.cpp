// register, list-policies, certificate-add and certificate-remove.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>

#include "Frameworks/Foundation/Text.h"
#include "Mac/Common/IPC/AgentXPCConnection.h"
#include "qvagentctl/AgentCtlCall.h"

namespace {

// A certificate file beyond this is no certificate.
constexpr std::uintmax_t kMaxCertificateBytes = 1u << 20;

// The fallback applies only to a missing tag; a tag that is present but empty yields the empty
// string.
std::string tagValue(const ExtractedTags& tags, const std::string& name, const std::string& fallback = {}) {
    auto it = tags.find(name);
    return it == tags.end() ? fallback : it->second;
}

// Works on a copy, so the other tags, such as the retry settings and the issuer certificate,
// travel on to the URL variant. Host "mdm" and port "443" give "mdm:443"; no scheme is added, and
// a Base URL already present is replaced.
ExtractedTags helperFormBaseURL(const ExtractedTags& tags) {
    ExtractedTags formed = tags;
    formed["Base URL"] = tagValue(tags, "Host") + ":" + tagValue(tags, "Port");
    return formed;
}

// A reply without a status also counts as 0, so 0 alone does not prove that an answer arrived.
int replyStatus(const ns::Value& reply) { return static_cast<int>(reply.int64ForKey("status").value_or(0)); }

}  // namespace

// The outcome is deliberately dropped: a certificate that can't be added is reported by
// addCertificateFile, but the caller's own request still goes ahead.
void AgentCtl::helperAddCertificate(const ExtractedTags& tags) {
    auto issuer = tags.find("Issuer Certificate");
    if (issuer != tags.end()) (void)addCertificateFile({{"File", issuer->second}});
}

// Takes the count by value and returns it raised by one, so the caller must store the result or
// its loop would not advance. With a maximum of 3 it pauses after failures 1 and 2 but not after
// 3; with a maximum of 1 it prints nothing and does not pause.
int AgentCtl::reportRegistrationFailureAndSleep(int attempts, int maximum, unsigned seconds) {
    ++attempts;
    if (maximum >= 2) {
        io_.err << "Registration attempt (" << attempts << " of " << maximum << ") failed...\n";
        io_.err.flush();
        if (attempts < maximum && sleepFor) sleepFor(seconds);
    }
    return attempts;
}

// Common path of the register commands: they differ only in the request made by send, which may
// run several times and so must be repeatable. The issuer certificate is added once, before the
// first attempt.
int AgentCtl::registerWithRetries(const ExtractedTags& tags,
                                  const std::function<void(AgentCtlProtocol&, ns::Value& captured)>& send) {
    helperAddCertificate(tags);
    const int maximum = ns::intValue(tagValue(tags, "Max Attempts", "1"));
    const int interval = ns::intValue(tagValue(tags, "Attempt Interval", "5"));
    // The interval is given in minutes and the pause in seconds, so the default 5 becomes 300.
    // Zero or a negative number means no pause.
    const unsigned wait = interval > 0 ? static_cast<unsigned>(interval) * 60u : 0u;

    // One connection serves all attempts, and captured lives outside the loop so that the reply is
    // still there for the final report. With a maximum below 1 nothing is sent and the report is
    // formed from an empty value.
    auto connection = newConnection();
    ns::Value captured;
    if (maximum >= 1) {
        int attempts = 0;
        do {
            auto proxy = connection->vendedService<AgentCtlProtocol>();
            // A failed connection stays failed: further attempts and pauses would only wait.
            if (!proxy) break;
            send(*proxy, captured);
            // Status 0 ends the loop, even when it only means that no status came back. Asking for
            // the service again detects a connection that failed during the call, where another
            // attempt would be pointless.
            if (replyStatus(captured) == 0 || !connection->vendedService<AgentCtlProtocol>()) break;
            attempts = reportRegistrationFailureAndSleep(attempts, maximum, wait);
        } while (attempts < maximum);
    }
    connection->closeConnection();
    // Turns a connection error or the captured reply into the one result shown; failed attempts
    // before it leave only their counter line.
    const ns::Dictionary reply = connection->checkErrorAndFormReply(captured);
    const int status = helperOptionalDisplayResultAndReport(reply, true, true);
    // A registered agent answers before it re-registers, whatever comes of it.
    const auto text = reply.find("description");
    // The description is compared word for word, so rewording it on the daemon's side would
    // silently drop this hint. It goes to the error stream, and only for terminal output.
    if (io_.terminalOutput && status == 0 && text != reply.end() && text->second.string() &&
        *text->second.string() == "Agent is ready for re-registration") {
        io_.err << "The agent re-registers after this answer: \"" << programFileName() << " status\" and \""
                << programFileName() << " task-history\" show how it ended.\n";
        io_.err.flush();
    }
    return status;
}

int AgentCtl::registerByURLUsingCookie(const ExtractedTags& tags) {
    const std::string cookie = tagValue(tags, "Cookie");
    const std::string baseURL = tagValue(tags, "Base URL");
    // The lambda may hold references to the locals because registerWithRetries makes its calls
    // before it returns.
    return registerWithRetries(tags, [&](AgentCtlProtocol& proxy, ns::Value& captured) {
        proxy.registerAgentWithCookie(cookie, baseURL, keepReply(captured));
    });
}

int AgentCtl::registerByHostUsingCookie(const ExtractedTags& tags) {
    return registerByURLUsingCookie(helperFormBaseURL(tags));
}

int AgentCtl::registerByURLUsingPassphrase(const ExtractedTags& tags) {
    const std::string policy = tagValue(tags, "Selected Policy");
    const std::string baseURL = tagValue(tags, "Base URL");
    const std::string passphrase = tagValue(tags, "Passphrase");
    return registerWithRetries(tags, [&](AgentCtlProtocol& proxy, ns::Value& captured) {
        proxy.registerAgentForPolicy(policy, baseURL, passphrase, keepReply(captured));
    });
}

int AgentCtl::registerByHostUsingPassphrase(const ExtractedTags& tags) {
    return registerByURLUsingPassphrase(helperFormBaseURL(tags));
}

int AgentCtl::registerByURLUsingActivationKey(const ExtractedTags& tags) {
    ExtractedTags formed = tags;
    // Joins both parts into the single cookie the daemon call takes: tenant "t1" and key "k9" give
    // "t1_k9".
    formed["Cookie"] = tagValue(tags, "Tenant Id") + "_" + tagValue(tags, "Activation Key");
    return registerByURLUsingCookie(formed);
}

// The base URL is formed first, then the cookie is added to the same tags, and the cookie variant
// sends the request.
int AgentCtl::registerByHostUsingActivationKey(const ExtractedTags& tags) {
    return registerByURLUsingActivationKey(helperFormBaseURL(tags));
}

int AgentCtl::registerByURLUsingEnrollmentKey(const ExtractedTags& tags) {
    ExtractedTags formed = tags;
    formed["Cookie"] = tagValue(tags, "Enrollment Key");
    // Only an absent Base URL selects the installation's default; an empty one is passed on as it
    // is. Without a usable default the command ends with 1 before any certificate is added or
    // connection opened.
    if (!tags.count("Base URL")) {
        const auto& uri = installation_.defaultCloudURI;
        if (!uri || uri->empty()) {
            io_.err << "Error: default cloud URI has not been set for the agent. Please specify a baseURL and try "
                       "again.\n";
            io_.err.flush();
            return 1;
        }
        formed["Base URL"] = *uri;
    }
    return registerByURLUsingCookie(formed);
}

// Adds the issuer certificate first, like registration, but asks just once, without retries.
int AgentCtl::listPoliciesByURL(const ExtractedTags& tags) {
    helperAddCertificate(tags);
    const std::string baseURL = tagValue(tags, "Base URL");
    const std::string passphrase = tagValue(tags, "Passphrase");
    return callAndReport([&](AgentCtlProtocol& proxy, ns::Value& captured) {
        proxy.getPolicyList(baseURL, passphrase, keepReply(captured));
    });
}

int AgentCtl::listPoliciesByHost(const ExtractedTags& tags) { return listPoliciesByURL(helperFormBaseURL(tags)); }

ns::Dictionary AgentCtl::addCertificate(const ns::Data& bytes) {
    auto connection = newConnection();
    ns::Value captured;
    if (auto proxy = connection->vendedService<AgentCtlProtocol>()) proxy->addCertificate(bytes, keepReply(captured));
    connection->closeConnection();
    // Status 2 is taken to mean that the certificate is already there and is turned into success,
    // so adding it twice returns 0 both times. This has to happen before the final reply is
    // formed; other statuses pass through unchanged.
    if (replyStatus(captured) == 2 && captured.find("status"))
        captured = ns::Value(
            ns::Dictionary{{"status", ns::Value(0)}, {"description", ns::Value("Certificate already exists.")}});
    return connection->checkErrorAndFormReply(captured);
}

int AgentCtl::addCertificateFile(const ExtractedTags& tags) {
    // The failure reply stands unless usable bytes are read and the daemon's answer replaces it.
    ns::Dictionary reply{{"status", ns::Value(1)}, {"description", ns::Value("Certificate file is invalid")}};
    const std::string path = tagValue(tags, "File");
    std::error_code ec;
    // Only a regular file: a pipe or device would never end.
    std::ifstream in;
    // With the error code argument a missing or unreadable path gives false instead of an
    // exception.
    if (std::filesystem::is_regular_file(path, ec)) in.open(path, std::ios::binary);
    // A stream that was never opened still tests true here; its first read then hits the end,
    // bytes stays empty and the failure reply is kept.
    if (in) {
        ns::Data bytes;
        // Reads at most one byte past the limit, which is enough to tell a file of exactly 1048576
        // bytes, still accepted, from a larger one without loading all of it.
        for (int c; bytes.size() <= kMaxCertificateBytes && (c = in.get()) != std::char_traits<char>::eof();)
            bytes.push_back(static_cast<uint8_t>(c));
        if (!bytes.empty() && bytes.size() <= kMaxCertificateBytes) reply = addCertificate(bytes);
    }
    return helperOptionalDisplayResultAndReport(reply, true, true);
}

// The serial number goes to the daemon as typed, or as an empty string if the tag is missing;
// nothing is checked here.
int AgentCtl::removeCertificate(const ExtractedTags& tags) {
    const std::string serial = tagValue(tags, "Serial Number");
    return callAndReport(
        [&](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.removeCertificate(serial, keepReply(captured)); });
}
