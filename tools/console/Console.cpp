#include "tools/console/Console.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/PlatformKit/core/PlatformDescription.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "tools/console/core/AgentSupportService.h"
#include "tools/console/core/BlobSas.h"
#include "tools/console/core/BlobWrites.h"
#include "tools/console/core/ConsolePki.h"
#include "tools/console/core/DownloadPublisher.h"
#include "tools/console/core/PackagePublisher.h"
#include "tools/console/core/RegistrationService.h"
#include "tools/console/core/ResultService.h"
#include "tools/console/core/StateFolder.h"
#include "tools/console/core/TelemetryIngestion.h"
#include "tools/console/core/TokenRequest.h"
#include "tools/console/core/TokenService.h"

namespace console {

namespace {

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxControlBody = 1024 * 1024;
constexpr size_t kMaxRecords = 1000;
constexpr const char* kTokenPath = "/sts/token";
// Under whatever base path the agent was given.
constexpr const char* kPolicyListRoute = R"(.*/v3\.0/agentsupport/registration/policies/bycookie)";
constexpr const char* kRegistrationRoute = R"(.*/v3\.0/agentsupport/registration/bycookie)";
// The console id and the agent id of the agent support service's paths.
constexpr const char* kSynchronizeRoute = R"(.*/v3\.0/agentsupport/state/([^/]+)/([^/]+)/synchronize)";
constexpr const char* kCertificateUpdateRoute = R"(.*/v3\.0/agentsupport/state/([^/]+)/([^/]+)/certificate/update)";
constexpr const char* kCertificateRequestRoute = R"(.*/v3\.0/agentsupport/state/([^/]+)/([^/]+)/certificate/request)";
constexpr const char* kTelemetryRoute = R"(.*/v2/track)";
// The file service and the blob signature service, by the name a test gave the file or blob.
constexpr const char* kFileRoute = R"(/files/([^/]+))";
// The signature service under any base path: a name set through "/blobs" (at the root) reads, any other
// name is a container to write a new blob into.
constexpr const char* kSasRoute = R"((.*)/sas/([^/]+))";
// A batch holds what the agent's telemetry file held (at most 4 MiB, Base64 on disk).
constexpr size_t kMaxTelemetryBody = 8 * 1024 * 1024;
// The result service, under whatever base path the file transfer settings give, and the sink of custom
// Http routes.
constexpr const char* kResultRoute = R"(.*/agentsupport/results/([^/]+)/([^/]+))";
constexpr const char* kSinkRoute = R"(/sink(/.*)?)";
// An upload document carries a result of some megabytes at most.
constexpr size_t kMaxResultBody = 8 * 1024 * 1024;

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// A canned answer a test queued for the next request (of a path, or of any).
struct QueuedAnswer {
    std::string path;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType;
};

// A file of the file service: its bytes and the header fields of its answers.
struct ServedFile {
    std::string content;
    std::vector<std::pair<std::string, std::string>> headers;
    // Managed content: a strong entity tag of the content (and 304 for it), and a bearer token required.
    std::string strongTag;
    bool bearer = false;
};

// A strong entity tag that changes with the content.
std::string StrongTagOf(const std::string& content) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string digest = console::HmacSha256("etag", content);
    std::string tag = "\"";
    for (size_t i = 0; i < 8 && i < digest.size(); ++i) {
        tag += kHex[static_cast<unsigned char>(digest[i]) >> 4];
        tag += kHex[static_cast<unsigned char>(digest[i]) & 0x0F];
    }
    return tag + "\"";
}

// What the signature service answers for one name: "blobUri", and "credentials" as given, or a read
// signature of the emulator's blob signed at every request, or none.
struct SignedBlob {
    std::string blobUri;
    std::optional<std::string> credentials;
    std::string container;  // with blob: sign a read signature
    std::string blob;
};

// Why the handler answered as it did; read by the logger on the same thread.
thread_local std::string t_outcome;

void answerJson(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

}  // namespace

struct Console::Impl {
    Impl(const StateFolder& stateFolder, const ConsoleOptions& options)
        : folder(stateFolder),
          pki(folder),
          tokens(pki.consoleIdN(), pki.tokenKey()),
          registration(pki),
          support(pki, tokens),
          results(pki.consoleIdN(), tokens, [this] { return support.consoleIdentities(); }),
          blobWrites(tokens, [this](const BlobWriteSettings& settings,
                                    const std::string& container) { return makeContainer(settings, container); }),
          https([this](SSL_CTX& ctx) { return setUpTls(ctx); }) {
        const int requestedPort = options.port;
        if (const std::string error = support.setCheckInInterval(options.checkInIntervalSeconds); !error.empty())
            throw StateError(error);
        setUpServices();
        setUpResults();
        setUpControl();
        setUpBlobWrites();
        if (options.telemetry) setUpTelemetry();
        setUpPackages(options);
        port = requestedPort == 0 ? https.bind_to_any_port("127.0.0.1") : requestedPort;
        if (requestedPort != 0 && !https.bind_to_port("127.0.0.1", requestedPort))
            throw StateError("cannot listen on 127.0.0.1:" + std::to_string(requestedPort));
        if (port <= 0) throw StateError("cannot listen on 127.0.0.1");
        folder.removeStaleSocket("control.sock");
        control.set_address_family(AF_UNIX);
        if (!control.bind_to_port(folder.file("control.sock").string(), 80))
            throw StateError("cannot listen on " + folder.file("control.sock").string());
        // The default policy names this console as its support server and the agent's platform at any version:
        // the agent reads its version from the stand-ins' installed layout, which this machine need not have.
        support.setSelf("https://localhost:" + std::to_string(port),
                        pk::CPlatformDescription(pk::OSType::Mac, "*", pk::Architecture::X64, "*").ToString());
        support.setStateFolder(&folder);
        nlohmann::json assigned;
        if (const std::string error = support.assignPolicy("{}", assigned); !error.empty())
            throw StateError("cannot make the default policy: " + error);
        folder.write("port", std::to_string(port) + "\n");
        folder.append("console.log", timestamp() + " started on 127.0.0.1:" + std::to_string(port) + ", console id " +
                                         pki.consoleId());
    }

    bool setUpTls(SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate(&ctx, pki.server().certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(&ctx, pki.server().key.get()) != 1)
            return false;
        SSL_CTX_set_cert_cb(&ctx, &Impl::chooseCertificate, this);
        return true;
    }

    // Per handshake: the untrusted certificate while a test asks for it.
    static int chooseCertificate(SSL* ssl, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        if (!self->untrusted.load()) return 1;
        const Identity& identity = self->pki.untrustedServer();
        return SSL_use_certificate(ssl, identity.certificate.get()) == 1 &&
                       SSL_use_PrivateKey(ssl, identity.key.get()) == 1
                   ? 1
                   : 0;
    }

    bool hasValidBearer(const httplib::Request& req) {
        const std::string bearer = "Bearer ";
        const std::string authorization = req.get_header_value("Authorization");
        return authorization.compare(0, bearer.size(), bearer) == 0 &&
               tokens.verify(authorization.substr(bearer.size()), unixNow());
    }

    // The vendor's and distribution servers' files and manifests: GET /downloads/<path> serves what the control
    // calls POST /downloads/files and POST /downloads/manifests published.
    void setUpDownloads() {
        https.Get(R"(/downloads/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            const auto answer = downloads.get(req.matches[1], req.get_header_value("Authorization"),
                                              req.get_header_value("If-None-Match"),
                                              [&](const std::string&) { return hasValidBearer(req); });
            t_outcome = answer.outcome;
            for (const auto& [name, value] : answer.headers) res.set_header(name, value);
            res.status = answer.status;
            if (answer.status != 200) return;
            const auto content = answer.content;
            // httplib answers ranges of a provided body otherwise than of a held one (the totals and the
            // unsatisfiable ones): those few requests keep the held copy.
            if (content->empty() || !req.ranges.empty()) return res.set_content(*content, "application/octet-stream");
            // Written from the published bytes themselves, not from a copy in the response.
            res.set_content_provider(content->size(), "application/octet-stream",
                                     [content](size_t offset, size_t length, httplib::DataSink& sink) {
                                         return offset <= content->size() && length <= content->size() - offset &&
                                                sink.write(content->data() + offset, length);
                                     });
        });
        const auto publishing = [](std::function<std::string(const std::string&, nlohmann::json&)> call) {
            return [call](const httplib::Request& req, httplib::Response& res) {
                nlohmann::json result;
                const std::string error = call(req.body, result);
                if (!error.empty()) return answerJson(res, 400, {{"error", error}});
                answerJson(res, 200, result);
            };
        };
        control.Post("/downloads/files", publishing([this](const std::string& body, nlohmann::json& result) {
                         return downloads.publish(body, result);
                     }));
        control.Post("/downloads/manifests", publishing([this](const std::string& body, nlohmann::json& result) {
                         return downloads.publishManifest(body, result);
                     }));
    }

    // Engine packages: POST /packages makes, signs and publishes one and adds it to a manifest (see
    // PackagePublisher); without "baseUri" its URI is this console's download path.
    void setUpPackages(const ConsoleOptions& options) {
        packages = std::make_unique<PackagePublisher>(
            downloads,
            options.signingIdentity.empty() ? std::string(BX_CONSOLE_SIGNING_IDENTITY) : options.signingIdentity,
            folder.file("packages"));
        control.Post("/packages", [this](const httplib::Request& req, httplib::Response& res) {
            nlohmann::json spec = nlohmann::json::parse(req.body, nullptr, false);
            if (!spec.is_object()) return answerJson(res, 400, {{"error", "the body is not a JSON object"}});
            if (!spec.contains("baseUri"))
                spec["baseUri"] = "https://127.0.0.1:" + std::to_string(port) + "/downloads/";
            nlohmann::json result;
            const std::string error = packages->publish(spec.dump(), result);
            if (!error.empty()) return answerJson(res, 400, {{"error", error}});
            answerJson(res, 200, result);
        });
    }

    void setUpServices() {
        setUpDownloads();
        https.set_payload_max_length(kMaxBody);
        // An answer goes out as two TLS records (head, body): with Nagle's algorithm the second waits for the
        // client's delayed acknowledgement of the first, 40 ms a request.
        https.set_tcp_nodelay(true);
        https.set_read_timeout(10, 0);
        https.set_write_timeout(10, 0);
        https.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            t_outcome.clear();
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = queue.begin(); it != queue.end(); ++it) {
                if (!it->path.empty() && it->path != req.path) continue;
                res.status = it->status;
                for (const auto& [name, value] : it->headers) res.set_header(name, value);
                if (!it->body.empty() || !it->contentType.empty())
                    res.set_content(it->body, it->contentType.empty() ? "application/json" : it->contentType);
                t_outcome = "queued answer";
                queue.erase(it);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        https.Post(kTokenPath, [this](const httplib::Request& req, httplib::Response& res) {
            const TokenAnswer answer = tokens.handle(req.get_header_value("Authorization"),
                                                     req.get_header_value("Content-Type"), req.body, unixNow());
            res.status = answer.status;
            res.set_header("Cache-Control", "no-store");
            res.set_content(answer.body, "application/json");
            t_outcome = answer.outcome;
        });
        https.Get(kPolicyListRoute, [this](const httplib::Request& req, httplib::Response& res) {
            const std::multimap<std::string, std::string> query(req.params.begin(), req.params.end());
            answer(res, registration.policies(query));
        });
        https.Post(kRegistrationRoute, [this](const httplib::Request& req, httplib::Response& res) {
            const RegistrationAnswer answer =
                registration.registerAgent(req.body, "https://localhost:" + std::to_string(port), unixNow());
            // The agent's key from now on, for the token service: its issued certificate, else its request.
            if (answer.status == 200 && !tokens.setAgentKey(answer.agentId, answer.agentKey))
                return this->answer(res, {500, R"({"error":"agent key"})", "agent key not kept", {}, {}});
            this->answer(res, answer);
        });
        const auto supportCall = [this](SupportCall call) {
            return [this, call](const httplib::Request& req, httplib::Response& res) {
                SupportAnswer answer = support.handle(call, req.matches[1], req.matches[2],
                                                      req.get_header_value("Authorization"), req.body, unixNow());
                if (!answer.agentKey.empty() && !tokens.setAgentKey(req.matches[2], answer.agentKey))
                    answer = {500, R"({"error":"agent key"})", "agent key not kept", {}};
                res.status = answer.status;
                res.set_content(answer.body, "application/json");
                t_outcome = answer.outcome;
            };
        };
        https.Post(kSynchronizeRoute, supportCall(SupportCall::Synchronize));
        https.Put(kCertificateUpdateRoute, supportCall(SupportCall::UpdateCertificate));
        https.Post(kCertificateRequestRoute, supportCall(SupportCall::RequestCertificate));
        https.Get(kFileRoute, [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            const auto file = files.find(req.matches[1]);
            if (file == files.end()) return answerJson(res, 404, {{"error", "no such file"}});
            if (file->second.bearer && !hasValidBearer(req)) {
                t_outcome = "no valid bearer token";
                return answerJson(res, 401, {{"error", "unauthorized"}});
            }
            for (const auto& [name, value] : file->second.headers) res.set_header(name, value);
            if (!file->second.strongTag.empty()) {
                res.set_header("ETag", file->second.strongTag);
                if (req.get_header_value("If-None-Match") == file->second.strongTag) {
                    res.status = 304;
                    return;
                }
            }
            res.status = 200;
            res.set_content(file->second.content, "application/octet-stream");
        });
        // A bearer token of this console, of any agent and scope, as the agent support service checks it.
        https.Post(kSasRoute, [this](const httplib::Request& req, httplib::Response& res) {
            const std::string base = req.matches[1], name = req.matches[2];
            bool read = false;
            if (base.empty()) {
                std::lock_guard<std::mutex> lock(mutex);
                read = blobs.count(name) != 0;
            }
            if (!read) return writeSignature(req, res, name);
            if (!hasValidBearer(req)) {
                t_outcome = "no valid bearer token";
                return answerJson(res, 401, {{"error", "unauthorized"}});
            }
            SignedBlob blob;
            {
                std::lock_guard<std::mutex> lock(mutex);
                const auto found = blobs.find(name);
                if (found == blobs.end()) return answerJson(res, 404, {{"error", "no such blob"}});
                blob = found->second;
            }
            nlohmann::json answer{{"blobUri", blob.blobUri}};
            if (!blob.blob.empty())
                answer["credentials"] = BlobReadSas(kBlobDevAccount, kBlobDevAccountKey, blob.container, blob.blob,
                                                    SasTime(std::chrono::system_clock::now() + std::chrono::hours(1)));
            else if (blob.credentials)
                answer["credentials"] = *blob.credentials;
            t_outcome = "signed";
            answerJson(res, 200, answer);
        });
        // Recorded before the answer is written (the logger runs after): a test reading the records as soon as
        // its call returned finds that call there.
        https.set_post_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { record(req, res); });
    }

    // The result service and the sink of custom routes; the control endpoint's "/results" lists what the
    // service kept.
    void setUpResults() {
        https.set_payload_max_length(kMaxResultBody);
        https.Post(kResultRoute, [this](const httplib::Request& req, httplib::Response& res) {
            const ResultAnswer answer = results.handle(req.matches[1], req.matches[2],
                                                       req.get_header_value("Authorization"), req.body, unixNow());
            res.status = answer.status;
            res.set_content(answer.body, "application/json");
            t_outcome = answer.outcome;
        });
        const auto sink = [](const httplib::Request&, httplib::Response& res) {
            res.status = 200;
            t_outcome = "sink";
        };
        https.Get(kSinkRoute, sink);
        https.Post(kSinkRoute, sink);
        https.Put(kSinkRoute, sink);
        https.Delete(kSinkRoute, sink);
        https.Patch(kSinkRoute, sink);
        https.Options(kSinkRoute, sink);
        control.Get("/results", [this](const httplib::Request&, httplib::Response& res) {
            answerJson(res, 200, results.results());
        });
        control.Delete("/results", [this](const httplib::Request&, httplib::Response& res) {
            results.clear();
            answerJson(res, 200, nlohmann::json::object());
        });
    }

    // The agent posts its events to the build's ingestion URIs (port 443); their hosts lead here in the
    // agent's namespace. A free loopback address of its own keeps runs on one machine apart.
    void setUpTelemetry() {
        for (const std::string& uri :
             {ak::diagnostics::CAppInsightsEvent::GetAgentAppInsightsConnectionString().ingestionUri,
              ak::diagnostics::CAppInsightsEvent::DirectReportUri()}) {
            const std::string host = HostOfUrl(uri);
            if (!host.empty() && std::find(telemetryHosts.begin(), telemetryHosts.end(), host) == telemetryHosts.end())
                telemetryHosts.push_back(host);
        }
        telemetryServer = IssueServerIdentity(telemetryHosts, pki.authority());
        ingestion = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
            SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
            return SSL_CTX_use_certificate(&ctx, telemetryServer.certificate.get()) == 1 &&
                   SSL_CTX_use_PrivateKey(&ctx, telemetryServer.key.get()) == 1;
        });
        ingestion->set_payload_max_length(kMaxTelemetryBody);
        ingestion->set_read_timeout(10, 0);
        ingestion->set_write_timeout(10, 0);
        ingestion->Post(kTelemetryRoute, [this](const httplib::Request& req, httplib::Response& res) {
            const IngestionAnswer answer = telemetry.accept(req.get_header_value("Content-Type"), req.body);
            res.status = answer.status;
            res.set_content(answer.body, "application/json");
            t_outcome = answer.outcome;
        });
        ingestion->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
            t_outcome.clear();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        ingestion->set_post_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { record(req, res); });
        for (int attempt = 0; attempt < 64 && telemetryAddress.empty(); ++attempt) {
            const std::string bytes = RandomBytes(3);
            std::string address = "127";
            for (const char byte : bytes) address += "." + std::to_string(1 + static_cast<unsigned char>(byte) % 254);
            if (ingestion->bind_to_port(address, 443)) telemetryAddress = address;
        }
        if (telemetryAddress.empty()) throw StateError("cannot listen for telemetry on port 443 of a loopback address");
    }

    static void answer(httplib::Response& res, const RegistrationAnswer& answer) {
        res.status = answer.status;
        res.set_content(answer.body, "application/json");
        t_outcome = answer.outcome;
    }

    void record(const httplib::Request& req, const httplib::Response& res) {
        // A connection closed without a request line (a client ending a kept-alive connection) is no request.
        if (req.method.empty()) return;
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [name, value] : req.headers) headers.push_back({name, value});
        nlohmann::json query = nlohmann::json::array();
        for (const auto& [name, value] : req.params) query.push_back({name, value});
        // Only telemetry bodies can be longer (up to 8 MiB): a record keeps their first 64 KiB, cut before a
        // UTF-8 continuation byte so that the text stays whole characters.
        size_t kept = std::min(req.body.size(), kMaxBody);
        while (kept < req.body.size() && kept > 0 && (static_cast<unsigned char>(req.body[kept]) & 0xC0) == 0x80)
            --kept;
        nlohmann::json entry{{"method", req.method}, {"path", req.path},   {"target", req.target},
                             {"query", query},       {"headers", headers}, {"body", req.body.substr(0, kept)},
                             {"status", res.status}};
        if (req.body.size() > kMaxBody) entry["bodyTruncated"] = true;
        // A binary body (an upload document) is no JSON text: it is kept as Base64.
        try {
            (void)entry["body"].dump();
        } catch (const nlohmann::json::exception&) {
            const std::string kept = req.body.substr(0, std::min(req.body.size(), kMaxBody));
            entry.erase("body");
            entry["bodyBase64"] = EncodeBase64(std::vector<uint8_t>(kept.begin(), kept.end()));
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(std::move(entry));
            if (records.size() > kMaxRecords) records.pop_front();
        }
        // The log names no header, query or body: tokens and credentials travel there.
        try {
            folder.append("console.log", timestamp() + " " + req.method + " " + req.path + " " +
                                             std::to_string(res.status) + (t_outcome.empty() ? "" : " " + t_outcome));
        } catch (const std::exception&) {
        }
    }

    void setUpControl() {
        control.set_payload_max_length(kMaxControlBody);
        const auto parse = [](const httplib::Request& req, httplib::Response& res) -> std::optional<nlohmann::json> {
            nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
            if (!body.is_object()) {
                answerJson(res, 400, {{"error", "the body is not a JSON object"}});
                return std::nullopt;
            }
            return body;
        };
        control.Post("/agents", [this, parse](const httplib::Request& req, httplib::Response& res) {
            const auto body = parse(req, res);
            if (!body) return;
            const auto id = body->find("agentId");
            const auto key = body->find("certificate");
            if (id == body->end() || !id->is_string() || key == body->end() || !key->is_string())
                return answerJson(res, 400, {{"error", "agentId and certificate must be strings"}});
            if (!tokens.setAgentKey(id->get<std::string>(), key->get<std::string>()))
                return answerJson(res, 400, {{"error", "certificate holds no certificate or request"}});
            answerJson(res, 200, {{"agentId", *id}});
        });
        control.Post("/queue", [this, parse](const httplib::Request& req, httplib::Response& res) {
            const auto body = parse(req, res);
            if (!body) return;
            QueuedAnswer answer;
            try {
                answer.path = body->value("path", std::string());
                answer.status = body->value("status", 200);
                answer.body = body->value("body", std::string());
                answer.contentType = body->value("contentType", std::string());
                const nlohmann::json headers = body->value("headers", nlohmann::json::object());
                for (const auto& [name, value] : headers.items())
                    answer.headers.emplace_back(name, value.get<std::string>());
            } catch (const nlohmann::json::exception& e) {
                return answerJson(res, 400, {{"error", e.what()}});
            }
            if (answer.status < 100 || answer.status > 599) return answerJson(res, 400, {{"error", "bad status"}});
            std::lock_guard<std::mutex> lock(mutex);
            if (queue.size() >= kMaxRecords) return answerJson(res, 400, {{"error", "queue full"}});
            queue.push_back(std::move(answer));
            answerJson(res, 200, {{"queued", queue.size()}});
        });
        control.Post("/tls", [this, parse](const httplib::Request& req, httplib::Response& res) {
            const auto body = parse(req, res);
            if (!body) return;
            const auto trusted = body->find("trusted");
            if (trusted == body->end() || !trusted->is_boolean())
                return answerJson(res, 400, {{"error", "trusted must be a boolean"}});
            untrusted = !trusted->get<bool>();
            answerJson(res, 200, {{"trusted", !untrusted.load()}});
        });
        control.Post("/settings", [this, parse](const httplib::Request& req, httplib::Response& res) {
            const auto body = parse(req, res);
            if (!body) return;
            const auto expiresIn = body->find("expiresIn");
            if (expiresIn == body->end() || !expiresIn->is_number_integer())
                return answerJson(res, 400, {{"error", "expiresIn must be an integer"}});
            tokens.setExpiresIn(expiresIn->get<int64_t>());
            answerJson(res, 200, {{"expiresIn", *expiresIn}});
        });
        // A fixed token for a scope: {"scope": "...", "token": "..."} (an empty token removes it).
        control.Post("/settings/fixed-token", [this, parse](const httplib::Request& req, httplib::Response& res) {
            const auto body = parse(req, res);
            if (!body) return;
            const auto scope = body->find("scope"), token = body->find("token");
            if (scope == body->end() || !scope->is_string() || token == body->end() || !token->is_string())
                return answerJson(res, 400, {{"error", "scope and token must be texts"}});
            tokens.setFixedToken(scope->get<std::string>(), token->get<std::string>());
            answerJson(res, 200, {{"scope", *scope}});
        });
        control.Post("/registration", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string error = registration.configure(req.body);
            if (!error.empty()) return answerJson(res, 400, {{"error", error}});
            answerJson(res, 200, nlohmann::json::object());
        });
        control.Post("/agentsupport", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string error = support.configure(req.body);
            if (!error.empty()) return answerJson(res, 400, {{"error", error}});
            answerJson(res, 200, nlohmann::json::object());
        });
        // What the console assigns for the agent's next synchronize.
        const auto supportControl = [](auto call) {
            return [call](const httplib::Request& req, httplib::Response& res) {
                nlohmann::json result = nlohmann::json::object();
                const std::string error = call(req.body, result);
                if (!error.empty()) return answerJson(res, 400, {{"error", error}});
                answerJson(res, 200, result);
            };
        };
        control.Post("/agentsupport/policy", supportControl([this](const std::string& body, nlohmann::json& result) {
                         return support.assignPolicy(body, result);
                     }));
        control.Post("/agentsupport/credentials",
                     supportControl([this](const std::string& body, nlohmann::json& result) {
                         return support.assignCredentials(body, result);
                     }));
        control.Post("/agentsupport/attachments",
                     supportControl([this](const std::string& body, nlohmann::json& result) {
                         return support.addAttachments(body, unixNow(), result);
                     }));
        control.Post("/agentsupport/uninstall", supportControl([this](const std::string& body, nlohmann::json& result) {
                         return support.requestUninstall(body, result);
                     }));
        control.Post("/agentsupport/console-certificate",
                     supportControl([this](const std::string& body, nlohmann::json& result) {
                         return support.replaceConsoleCertificate(body, result);
                     }));
        // {"name", "content", "headers": {name: value}, "strongTag", "bearer"}: a file of the file service; with
        // "strongTag" it carries an ETag of its content and answers 304 to it, with "bearer" it wants a token.
        control.Post("/files", [this, parse](const httplib::Request& req, httplib::Response& res) {
            const auto body = parse(req, res);
            if (!body) return;
            ServedFile file;
            std::string name;
            try {
                name = body->at("name").get<std::string>();
                file.content = body->value("content", std::string());
                const nlohmann::json headers = body->value("headers", nlohmann::json::object());
                for (const auto& [header, value] : headers.items())
                    file.headers.emplace_back(header, value.get<std::string>());
                if (body->value("strongTag", false)) file.strongTag = StrongTagOf(file.content);
                file.bearer = body->value("bearer", false);
            } catch (const nlohmann::json::exception& e) {
                return answerJson(res, 400, {{"error", e.what()}});
            }
            std::lock_guard<std::mutex> lock(mutex);
            files[name] = std::move(file);
            answerJson(res, 200, {{"name", name}});
        });
        // {"name", "blobUri", and "credentials" (text) or "container" and "blob" (a read signature of the
        // emulator's blob) or neither}: what the signature service answers for the name.
        control.Post("/blobs", [this, parse](const httplib::Request& req, httplib::Response& res) {
            const auto body = parse(req, res);
            if (!body) return;
            SignedBlob blob;
            std::string name;
            try {
                name = body->at("name").get<std::string>();
                blob.blobUri = body->at("blobUri").get<std::string>();
                if (body->contains("credentials")) blob.credentials = body->at("credentials").get<std::string>();
                blob.container = body->value("container", std::string());
                blob.blob = body->value("blob", std::string());
            } catch (const nlohmann::json::exception& e) {
                return answerJson(res, 400, {{"error", e.what()}});
            }
            std::lock_guard<std::mutex> lock(mutex);
            blobs[name] = std::move(blob);
            answerJson(res, 200, {{"name", name}});
        });
        // {"agentId", "scope"}: a bearer token of this console, as its token service would issue it.
        control.Post("/tokens", [this, parse](const httplib::Request& req, httplib::Response& res) {
            const auto body = parse(req, res);
            if (!body) return;
            try {
                answerJson(res, 200,
                           {{"token", tokens.issueFor(body->at("agentId").get<std::string>(),
                                                      body->value("scope", std::string()), unixNow())}});
            } catch (const nlohmann::json::exception& e) {
                answerJson(res, 400, {{"error", e.what()}});
            }
        });
        control.Get("/requests", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            answerJson(res, 200, nlohmann::json(records));
        });
        control.Delete("/requests", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            records.clear();
            queue.clear();
            answerJson(res, 200, nlohmann::json::object());
        });
        control.Get("/identity", [this](const httplib::Request&, httplib::Response& res) {
            nlohmann::json identity{{"consoleId", pki.consoleId()},
                                    {"port", port},
                                    {"tokenUrl", "https://localhost:" + std::to_string(port) + kTokenPath}};
            if (ingestion) identity["telemetry"] = {{"address", telemetryAddress}, {"hosts", telemetryHosts}};
            // What a manifest trust rule names as its issuer root.
            identity["authority"] = Base64DerOf(pki.authority().certificate.get());
            answerJson(res, 200, identity);
        });
        // The events the telemetry ingestion service kept, oldest first.
        control.Get("/telemetry", [this](const httplib::Request&, httplib::Response& res) {
            answerJson(res, 200, telemetry.events());
        });
        control.Delete("/telemetry", [this](const httplib::Request&, httplib::Response& res) {
            telemetry.clear();
            answerJson(res, 200, nlohmann::json::object());
        });
    }

    // The signature service's write mode.
    void writeSignature(const httplib::Request& req, httplib::Response& res, const std::string& container) {
        const BlobWriteAnswer answer = blobWrites.handle(container, req.get_header_value("Authorization"),
                                                         "https://127.0.0.1:" + std::to_string(port), unixNow());
        t_outcome = answer.outcome;
        answerJson(res, answer.status, answer.body);
    }

    // PUT of the container through an account signature; an existing one (409) is no error. One connection
    // kept to the storage.
    std::string makeContainer(const BlobWriteSettings& settings, const std::string& container) {
        std::lock_guard<std::mutex> lock(storageMutex);
        if (!storage || storageKey != settings.storage + "\n" + settings.caFile) {
            storage = std::make_unique<httplib::Client>(settings.storage);
            storageKey = settings.storage + "\n" + settings.caFile;
            if (!settings.caFile.empty()) storage->set_ca_cert_path(settings.caFile.c_str());
            storage->enable_server_certificate_verification(!settings.caFile.empty());
            storage->set_keep_alive(true);
            storage->set_connection_timeout(5, 0);
            storage->set_read_timeout(10, 0);
        }
        const std::string sas = BlobAccountSas(kBlobDevAccount, kBlobDevAccountKey,
                                               SasTime(std::chrono::system_clock::now() + std::chrono::minutes(10)));
        const std::string target = std::string("/") + kBlobDevAccount + "/" + container + "?restype=container&" + sas;
        auto reply = storage->Put(target, "", "");
        // The kept connection may have been to the storage's previous run: once more on a new one.
        if (!reply) reply = storage->Put(target, "", "");
        if (!reply) return "no answer from the storage (" + httplib::to_string(reply.error()) + ")";
        if (reply->status == 201 || reply->status == 409) return {};
        return "status " + std::to_string(reply->status);
    }

    // {"storage", "caFile", ...} (BlobWriteSettings) and the blob URLs handed out so far.
    void setUpBlobWrites() {
        control.Post("/settings/blob-writes", [this](const httplib::Request& req, httplib::Response& res) {
            nlohmann::json result;
            const std::string error = blobWrites.configure(req.body, result);
            if (!error.empty()) return answerJson(res, 400, {{"error", error}});
            answerJson(res, 200, result);
        });
        control.Get("/blob-writes", [this](const httplib::Request&, httplib::Response& res) {
            answerJson(res, 200, {{"issued", blobWrites.issued()}});
        });
    }

    StateFolder folder;
    ConsolePki pki;
    TokenService tokens;
    RegistrationService registration;
    AgentSupportService support;
    DownloadPublisher downloads{pki};
    std::unique_ptr<PackagePublisher> packages;
    ResultService results;
    BlobWriteService blobWrites;
    std::mutex storageMutex;
    std::unique_ptr<httplib::Client> storage;
    std::string storageKey;
    httplib::SSLServer https;
    httplib::Server control;
    int port = 0;
    std::atomic<bool> untrusted{false};
    std::mutex mutex;
    std::deque<QueuedAnswer> queue;
    std::deque<nlohmann::json> records;
    std::map<std::string, ServedFile> files;
    std::map<std::string, SignedBlob> blobs;
    TelemetryIngestion telemetry;
    Identity telemetryServer;
    std::vector<std::string> telemetryHosts;
    std::string telemetryAddress;
    std::unique_ptr<httplib::SSLServer> ingestion;  // with ConsoleOptions::telemetry
    std::atomic<bool> httpsEnded{false};
    std::atomic<bool> controlEnded{false};
    std::atomic<bool> ingestionEnded{false};
    std::jthread httpsThread;
    std::jthread controlThread;
    std::jthread ingestionThread;
};

Console::Console(const StateFolder& folder, const ConsoleOptions& options)
    : m_impl(std::make_unique<Impl>(folder, options)) {}

Console::~Console() { stop(); }

int Console::port() const { return m_impl->port; }

void Console::start() {
    Impl* impl = m_impl.get();
    impl->httpsThread = lifetime::startThread([impl] {
        impl->https.listen_after_bind();
        impl->httpsEnded = true;
    });
    impl->controlThread = lifetime::startThread([impl] {
        impl->control.listen_after_bind();
        impl->controlEnded = true;
    });
    if (impl->ingestion)
        impl->ingestionThread = lifetime::startThread([impl] {
            impl->ingestion->listen_after_bind();
            impl->ingestionEnded = true;
        });
    // A stop() before a server runs would be lost (its loop would then never end): wait until all run.
    while ((!impl->https.is_running() && !impl->httpsEnded) || (!impl->control.is_running() && !impl->controlEnded) ||
           (impl->ingestion && !impl->ingestion->is_running() && !impl->ingestionEnded))
        std::this_thread::yield();
}

void Console::stop() {
    m_impl->https.stop();
    m_impl->control.stop();
    if (m_impl->ingestion) m_impl->ingestion->stop();
    if (m_impl->httpsThread.joinable()) m_impl->httpsThread.join();
    if (m_impl->controlThread.joinable()) m_impl->controlThread.join();
    if (m_impl->ingestionThread.joinable()) m_impl->ingestionThread.join();
}

}  // namespace console
