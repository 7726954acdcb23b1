// The MQTT service against mosquitto: the daemon's calls through a test bundle's client, one connection
// per call; each test runs its own broker (TLS, the test PKI's server certificate) on a free loopback port.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvmqtt/Service/BrokerClient.h"
#include "tests/support/AgentBundle.h"
#include "tests/support/Child.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBundle.h"
#include "tests/support/TestPki.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Quit answers the service's pid, which then ends. The next call waits for that end, as the daemon does:
// before it, a call may still reach the ending instance.
void awaitQuit(const std::string& answer) {
    ASSERT_EQ(answer.rfind("Quitting ", 0), 0u) << answer;
    EXPECT_TRUE(bxtest::waitForExit(std::stoi(answer.substr(9)), 5s));
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The test PKI of the brokers: a CA, the server's certificate for 127.0.0.1 under it, and a CA that
// signed nothing here.
struct BrokerPki {
    testpki::Cert ca, server, otherCa;
    BrokerPki() {
        ca = testpki::makeCert(testpki::specFor("MQTT Test CA", true), testpki::rsaKey(2048, 0));
        auto spec = testpki::specFor("127.0.0.1");
        spec.dnsNames = {"127.0.0.1", "localhost"};
        spec.ipAddresses = {"127.0.0.1"};
        spec.serial = {0x02};
        server = testpki::makeCert(spec, testpki::rsaKey(2048, 1), &ca);
        otherCa = testpki::makeCert(testpki::specFor("MQTT Other CA", true), testpki::rsaKey(2048, 2));
    }
};

// A broker of the test with the test PKI's server certificate: anonymous, or only the one login given.
class Broker : public bxtest::Mosquitto {
public:
    enum class Login { Anonymous, Password };

    Broker(const fs::path& folder, const BrokerPki& pki, Login login, const std::string& user = "agent-user",
           const std::string& password = "s3cret-PASS")
        : bxtest::Mosquitto(folder, optionsFor(folder, pki, login, user, password)) {
        EXPECT_TRUE(start()) << log();
    }

private:
    static Options optionsFor(const fs::path& folder, const BrokerPki& pki, Login login, const std::string& user,
                              const std::string& password) {
        Options options{folder / "server.pem", folder / "server.key"};
        writeFile(options.certfile, testpki::pemOf(pki.server));
        writeFile(options.keyfile, testpki::pemOf(pki.server.key));
        fs::permissions(options.keyfile, fs::perms::owner_read | fs::perms::owner_write);
        if (login == Login::Password) {
            options.passwordFile = folder / "passwd";
            EXPECT_EQ(bxtest::shell("mosquitto_passwd -b -c " + options.passwordFile->string() + " " + user + " " +
                                    password + " >/dev/null 2>&1"),
                      0);
        }
        return options;
    }
};

// The daemon's side: the test bundle's client with the built service in the bundle, the CA as the only
// system anchor and the log store in the test's folder.
class QvmqttServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        bxtest::copyProgram(QVMQTT_PROGRAM, m_bundle.bundle() /
                                                "Contents/XPCServices/com.brellix.qvmqtt.xpc/Contents/MacOS/"
                                                "com.brellix.qvmqtt");
        fs::create_directories(m_anchors);
        fs::create_directories(m_adminAnchors);
        fs::create_directories(m_logs);
        writeFile(m_anchors / "ca.pem", testpki::pemOf(m_pki.ca));
        writeFile(m_folder.path() / "ca.pem", testpki::pemOf(m_pki.ca));
    }
    void TearDown() override { bxtest::stopProgramsUnder(m_bundle.bundle()); }

    bxtest::Launch launch(std::string idleExit = "2") {
        bxtest::Launch launch = m_bundle.launch();
        launch.set("BX_SYSTEM_ANCHORS_DIR", m_anchors.string())
            .set("BX_ADMIN_TRUST_DIR", m_adminAnchors.string())
            .set("BX_LOG_STORE", m_logs.string())
            .set("BX_XPC_SERVICE_IDLE_EXIT", std::move(idleExit));
        return launch;
    }

    // The answer of one command, its log lines left out.
    static std::string ask(bxtest::Child& client, const std::string& command) {
        std::string answer;
        for (const auto& line : client.command(command))
            if (line != "END" && line.rfind("LOG ", 0) != 0) answer += (answer.empty() ? "" : "\n") + line;
        return answer;
    }

    static void quit(bxtest::Child& client) { awaitQuit(ask(client, "quit")); }

    static std::string settings(const std::vector<std::string>& brokers,
                                const std::vector<std::string>& topics = {"agents/1/commands"}) {
        std::string text = R"({"clientId":"agt-test","topics":[)";
        for (size_t i = 0; i < topics.size(); ++i) text += (i ? ",\"" : "\"") + topics[i] + "\"";
        text += R"(],"brokers":[)";
        for (size_t i = 0; i < brokers.size(); ++i) text += (i ? "," : "") + brokers[i];
        return text + "]}";
    }
    static std::string anonymous(const std::string& url, const std::string& certificate = "") {
        std::string broker = R"({"url":")" + url + R"(","auth":1)";
        if (!certificate.empty()) broker += R"(,"certificate":")" + escaped(certificate) + "\"";
        return broker + "}";
    }
    static std::string withPassword(const std::string& url, const std::string& user, const std::string& password) {
        return R"({"url":")" + url + R"(","auth":2,"username":")" + user + R"(","password":")" + password + "\"}";
    }
    static std::string escaped(const std::string& text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
        return out;
    }

    std::string logStore() const {
        std::string text;
        for (const auto& entry : fs::directory_iterator(m_logs)) text += readFile(entry.path());
        return text;
    }

    bxtest::TempDir m_folder{"qvmqtt", 0755};
    bxtest::TestBundle m_bundle{QVMQTT_TEST_CLIENT, "client", false};
    BrokerPki m_pki;
    fs::path m_anchors = m_folder.path() / "anchors";
    fs::path m_adminAnchors = m_folder.path() / "admin-anchors";
    fs::path m_logs = m_folder.path() / "logs";
};

TEST(QvmqttBrokerUrlTest, BrokerUrlsBecomeTheClientLibrarysUris) {
    struct Case {
        std::string url;
        std::optional<std::string> uri;
    } cases[] = {
        {"mqtts://b.example.com:8884", "ssl://b.example.com:8884"},
        {"mqtts://b.example.com", "ssl://b.example.com:8883"},
        {"mqtts://b.example.com/", "ssl://b.example.com:8883"},
        {"MQTTS://b.example.com:1/path?x", "ssl://b.example.com:1"},
        {"mqtts://[::1]", "ssl://[::1]:8883"},
        {"mqtts://[::1]:9", "ssl://[::1]:9"},
        {"wss://b.example.com/mqtt", "wss://b.example.com/mqtt"},
        {"mqtts://b.example.com:", std::nullopt},
        {"mqtts://b.example.com:88x", std::nullopt},
        {"mqtts://user:pw@b.example.com", std::nullopt},
        {"mqtts://", std::nullopt},
        {"mqtt://b.example.com", std::nullopt},
        {"https://b.example.com", std::nullopt},
        {"b.example.com:8883", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qvmqtt::clientUri(c.url), c.uri) << c.url;
}

TEST(QvmqttBrokerUrlTest, UserInformationIsNeverShown) {
    struct Case {
        std::string url, shown;
    } cases[] = {
        {"mqtts://user:pw@b.example.com:1/x", "mqtts://****@b.example.com:1/x"},
        {"wss://a@b@c/d@e", "wss://****@c/d@e"},
        {"mqtts://b.example.com/p@q", "mqtts://b.example.com/p@q"},
        {"mqtts://b.example.com", "mqtts://b.example.com"},
        {"mqtts://@b", "mqtts://****@b"},
        {"no scheme@b", "no scheme@b"},
    };
    for (const auto& c : cases) EXPECT_EQ(qvmqtt::serverText(c.url), c.shown) << c.url;
}

TEST(QvmqttBrokerUrlTest, ABareCertificateBodyIsArmoured) {
    EXPECT_EQ(qvmqtt::certificatePem("-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"),
              "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
    const std::string body(100, 'A');
    EXPECT_EQ(qvmqtt::certificatePem(body.substr(0, 50) + "\r\n" + body.substr(50)),
              "-----BEGIN CERTIFICATE-----\n" + body.substr(0, 64) + "\n" + body.substr(64) +
                  "\n-----END CERTIFICATE-----\n");
}

TEST_F(QvmqttServiceTest, AnonymousTlsStartsAndAPublicationReachesTheBrokerBeforeItsAnswer) {
    fs::create_directories(m_folder.path() / "broker");
    Broker broker(m_folder.path() / "broker", m_pki, Broker::Login::Anonymous);
    bxtest::Child client(launch());
    EXPECT_EQ(ask(client, "status"), "Not started");
    ASSERT_EQ(ask(client, "start\t" + settings({anonymous(broker.url())})), "Started");
    EXPECT_EQ(ask(client, "status"), "Connected");
    EXPECT_EQ(ask(client, "start\t" + settings({anonymous(broker.url())})), "Already running");
    EXPECT_NE(broker.log().find("agt-test 1 agents/1/commands"), std::string::npos) << broker.log();

    // A subscriber of the result topic gets the bytes as they were sent.
    bxtest::Child subscriber(bxtest::Launch::program(
        "/usr/bin/mosquitto_sub",
        {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "--cafile", (m_folder.path() / "ca.pem").string(),
         "-i", "subscriber", "-t", "results/1", "-C", "1", "-N"}));
    ASSERT_TRUE(bxtest::waitUntil([&] { return broker.log().find("subscriber 0 results/1") != std::string::npos; }))
        << broker.log();
    const std::string payload = "result {\"a\":1} \x01\x7f";
    EXPECT_EQ(ask(client, "send\tresults/1\t" + payload), "Send attempted");
    // The answer came after the broker's acknowledgement.
    EXPECT_NE(broker.log().find("Sending PUBACK to agt-test"), std::string::npos) << broker.log();
    EXPECT_EQ(subscriber.readAll(), payload);

    // A message on a subscribed topic is logged with its topic and size.
    ASSERT_EQ(bxtest::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " --cafile " +
                            (m_folder.path() / "ca.pem").string() + " -t agents/1/commands -m hello -q 1"),
              0);
    EXPECT_TRUE(bxtest::waitUntil(
        [&] { return logStore().find("Message on agents/1/commands (5 bytes)") != std::string::npos; }));

    // After a quit, the next call meets a fresh, unstarted service.
    quit(client);
    EXPECT_EQ(ask(client, "status"), "Not started");
    EXPECT_EQ(ask(client, "send\tresults/1\tx"), "Not connected");
}

TEST_F(QvmqttServiceTest, EachBrokerTriedGivesItsFailureAndTheFirstThatWorksStarts) {
    fs::create_directories(m_folder.path() / "open");
    fs::create_directories(m_folder.path() / "closed");
    Broker open(m_folder.path() / "open", m_pki, Broker::Login::Anonymous);
    Broker closed(m_folder.path() / "closed", m_pki, Broker::Login::Password);
    const std::string nothing = "mqtts://127.0.0.1:" + std::to_string(bxtest::freeLoopbackPort());
    const std::string otherCa = testpki::pemOf(m_pki.otherCa);
    struct Case {
        std::string broker;
        std::string expected;
    } cases[] = {
        // The broker's certificate text is its only anchor.
        {anonymous(open.url(), otherCa), "Error 10002@" + open.url()},
        {anonymous(open.url(), testpki::pemOf(m_pki.ca)), "Started"},
        // mosquitto answers a wrong password as it answers no login: not authorized.
        {withPassword(closed.url(), "agent-user", "wrong"), "Error 10006@" + closed.url()},
        {anonymous(closed.url()), "Error 10006@" + closed.url()},
        {withPassword(closed.url(), "agent-user", "s3cret-PASS"), "Started"},
        {anonymous(nothing), "Error 10001@" + nothing},
        {anonymous("mqtt://127.0.0.1:1"), "Error 10003@mqtt://127.0.0.1:1"},
        {anonymous("mqtts://agent-user:s3cret-PASS@127.0.0.1:1"), "Error 10003@mqtts://****@127.0.0.1:1"},
    };
    for (const auto& c : cases) {
        bxtest::Child client(launch());
        EXPECT_EQ(ask(client, "start\t" + settings({c.broker})), c.expected) << c.broker;
        if (c.expected == "Started") quit(client);
    }
    // In order, until one works.
    bxtest::Child client(launch());
    EXPECT_EQ(ask(client, "start\t" + settings({anonymous(nothing), anonymous(open.url()), anonymous(closed.url())})),
              "Started 10001@" + nothing);
    quit(client);
    bxtest::Child none(launch());
    EXPECT_EQ(ask(none, "start\t" + settings({})), "Error");
}

TEST_F(QvmqttServiceTest, ALostBrokerIsReportedAndReconnected) {
    fs::create_directories(m_folder.path() / "broker");
    Broker broker(m_folder.path() / "broker", m_pki, Broker::Login::Anonymous);
    bxtest::Child client(launch());
    ASSERT_EQ(ask(client, "start\t" + settings({anonymous(broker.url())})), "Started");
    broker.stop(SIGKILL);
    EXPECT_TRUE(bxtest::waitUntil([&] { return ask(client, "status") == "Connecting"; }));
    EXPECT_TRUE(bxtest::waitUntil([&] { return ask(client, "changes") == "Connecting"; }));
    EXPECT_EQ(ask(client, "send\tresults/1\tx"), "Not connected");
    ASSERT_TRUE(broker.start()) << broker.log();
    EXPECT_TRUE(bxtest::waitUntil([&] { return ask(client, "status") == "Connected"; }, 20s));
    EXPECT_TRUE(bxtest::waitUntil([&] { return ask(client, "changes") == "Connecting Connected"; }));
    // Subscribed again on the new session.
    EXPECT_TRUE(bxtest::waitUntil([&] {
        const std::string log = broker.log();
        return log.find("agt-test 1 agents/1/commands") != log.rfind("agt-test 1 agents/1/commands");
    }));
    EXPECT_EQ(ask(client, "send\tresults/1\tx"), "Send attempted");
}

TEST_F(QvmqttServiceTest, AStartedServiceStaysBusyWithoutConnectionsAndAQuitOneLeaves) {
    fs::create_directories(m_folder.path() / "broker");
    Broker broker(m_folder.path() / "broker", m_pki, Broker::Login::Anonymous);
    bxtest::Child client(launch("2"));
    ASSERT_EQ(ask(client, "start\t" + settings({anonymous(broker.url())})), "Started");
    std::this_thread::sleep_for(10s);
    // Still the started instance: a new one would answer "Not started".
    EXPECT_EQ(ask(client, "status"), "Connected");
    quit(client);
    // An unstarted service still idles out.
    const std::string fresh = ask(client, "status-pid");
    ASSERT_EQ(fresh.rfind("Not started ", 0), 0u) << fresh;
    EXPECT_TRUE(bxtest::waitForExit(std::stoi(fresh.substr(12)), 10s));
}

TEST_F(QvmqttServiceTest, NoBrokerSecretReachesTheLog) {
    fs::create_directories(m_folder.path() / "broker");
    Broker broker(m_folder.path() / "broker", m_pki, Broker::Login::Password);
    bxtest::Child client(launch());
    const std::string certificate = testpki::pemOf(m_pki.ca);
    std::string withCertificate = withPassword(broker.url(), "agent-user", "s3cret-PASS");
    withCertificate.insert(withCertificate.size() - 1, R"(,"certificate":")" + escaped(certificate) + "\"");
    ASSERT_EQ(
        ask(client, "start\t" + settings({anonymous("mqtts://agent-user:s3cret-PASS@127.0.0.1:1"),
                                          withPassword(broker.url(), "agent-user", "wrong-PASS"), withCertificate})),
        "Started 10003@mqtts://****@127.0.0.1:1 10006@" + broker.url());
    EXPECT_EQ(ask(client, "send\tresults/1\tx"), "Send attempted");
    quit(client);
    const std::string log = logStore();
    EXPECT_NE(log.find(broker.url()), std::string::npos) << "the servers are logged";
    const std::string secrets[] = {"s3cret-PASS", "wrong-PASS", "agent-user", certificate.substr(40, 40)};
    for (const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A process that is not the daemon's (another user, or a program outside the bundle) tries the started
// service's socket: "refused <errno>" when it cannot connect, "closed" when the service ended the
// connection without accepting it, "accepted" when it sent its first frame, "silent" after 5 s of neither.
BX_TEST_CHILD(QvmqttForeignConnect) {
    if (arguments.size() > 1) {
        const auto uid = static_cast<uid_t>(std::stoul(arguments[1]));
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 2;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", arguments[0].c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::cout << "refused " << errno << std::endl;
        return 0;
    }
    pollfd readable{fd, POLLIN, 0};
    char byte = 0;
    const char* outcome = "silent";
    if (::poll(&readable, 1, 5000) == 1) outcome = ::read(fd, &byte, 1) == 1 ? "accepted" : "closed";
    std::cout << outcome << std::endl;
    ::close(fd);
    return 0;
}

TEST_F(QvmqttServiceTest, OnlyTheProgramsOfItsBundleAsItsUserReachTheStartedService) {
    fs::create_directories(m_folder.path() / "broker");
    Broker broker(m_folder.path() / "broker", m_pki, Broker::Login::Anonymous);
    bxtest::Child client(launch());
    ASSERT_EQ(ask(client, "start\t" + settings({anonymous(broker.url())})), "Started");
    fs::path socket;
    for (const auto& entry :
         fs::recursive_directory_iterator(m_bundle.root(), fs::directory_options::skip_permission_denied))
        if (entry.is_socket() && entry.path().filename() == "com.brellix.qvmqtt") socket = entry.path();
    ASSERT_FALSE(socket.empty());
    const auto attempt = [&](std::vector<std::string> arguments) {
        bxtest::Child child(bxtest::Launch::self("QvmqttForeignConnect", std::move(arguments)));
        std::string out = child.readAll();
        if (!out.empty() && out.back() == '\n') out.pop_back();
        EXPECT_EQ(child.wait(), 0);
        return out;
    };
    // Its own user, outside the bundle: connected, then closed unaccepted.
    EXPECT_EQ(attempt({socket.string()}), "closed");
    if (::geteuid() == 0) {
        // Another user does not even reach the socket: the user's folder is closed to others.
        EXPECT_EQ(attempt({socket.string(), "54323"}), "refused " + std::to_string(EACCES));
    }
    // The daemon's side is still served.
    EXPECT_EQ(ask(client, "status"), "Connected");
    quit(client);
}

// The token case: the service asks the console's token service (the agent's credential, through the
// bundle's secure store and REST services) and logs in with the token as password.
class QvmqttTokenTest : public agenttest::AgentBundleTest {
protected:
    QvmqttTokenTest() : AgentBundleTest(QVMQTT_TEST_CLIENT) {}
    void SetUp() override {
        AgentBundleTest::SetUp();
        bxtest::copyProgram(QVMQTT_PROGRAM, m_bundle.bundle() /
                                                "Contents/XPCServices/com.brellix.qvmqtt.xpc/Contents/MacOS/"
                                                "com.brellix.qvmqtt");
        StartConsole();
        ProvisionAgent();
        Control("POST", "/settings/fixed-token", R"({"scope":"mqtt","token":"fixed-token-1"})");
    }
    void TearDown() override {
        AgentBundleTest::TearDown();
        bxtest::stopProgramsUnder(m_bundle.bundle());
    }
    std::string Start(const std::string& url, const std::string& sts, const std::string& scope) {
        std::string certificate;
        for (char c : testpki::pemOf(m_pki.ca)) certificate += c == '\n' ? std::string("\\n") : std::string(1, c);
        return Result("start\t" +
                      std::string(R"({"clientId":"agt-token","topics":["t/1"],"brokers":[{"url":")" + url +
                                  R"(","auth":3,"sts":")" + sts + R"(","scope":")" + scope +
                                  R"(","username":"token-user","certificate":")" + certificate + R"("}]})"));
    }
    BrokerPki m_pki;
};

TEST_F(QvmqttTokenTest, TheTokenOfTheBrokersScopeIsThePassword) {
    fs::create_directories(m_root / "broker");
    Broker broker(m_root / "broker", m_pki, Broker::Login::Password, "token-user", "fixed-token-1");
    // The console answers "mqtt" with the token the broker knows, any other scope with one of its own.
    EXPECT_EQ(Start(broker.url(), m_tokenUrl, "other"), "Error 10006@" + broker.url());
    EXPECT_EQ(Start(broker.url(), m_tokenUrl, "mqtt"), "Started");
    EXPECT_EQ(Result("status"), "Connected");
    awaitQuit(Result("quit"));
    // No token service: no token, no connection attempt.
    const std::string nowhere = "https://localhost:" + std::to_string(bxtest::freeLoopbackPort()) + "/sts/token";
    EXPECT_EQ(Start(broker.url(), nowhere, "mqtt"), "Error 10009@" + broker.url());
    EXPECT_EQ(broker.log().find("fixed-token-1"), std::string::npos);
}

}  // namespace
