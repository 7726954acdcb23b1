// The one translation unit that compiles the HTTP server library (it is large, and it compiles a regular
// expression engine into every user).
#include "tests/support/HttpServer.h"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <thread>

namespace bxtest::http {

// Names compare without case over the list in arrival order. Needed beside get_header_value, which
// returns "" both for a missing header and for one sent empty.
bool Request::has_header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (::strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    return false;
}

std::string Request::get_header_value(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (::strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return {};
}

// Derives from Routes so that http() can hand out this object as the interface while the library's
// server stays hidden. The thread runs on `server`, so it has to be joined before this object
// goes.
struct Server::Impl : Routes {
    std::unique_ptr<httplib::Server> server;
    std::string scheme;
    int port = 0;
    std::thread thread;

    // Adapts a handler to the library: copies the request into the local type, runs the handler,
    // then copies its answer back. The library calls handlers on threads of its own, so state
    // shared between handlers or with the test needs a lock while the server runs.
    static httplib::Server::Handler wrap(Handler handler) {
        return [handler = std::move(handler)](const httplib::Request& in, httplib::Response& out) {
            Request request;
            request.method = in.method;
            request.path = in.path;
            request.body = in.body;
            for (const auto& [n, v] : in.headers) request.headers.emplace_back(n, v);
            // Index 0 is the whole match and the groups follow: "/files/(.*)" against "/files/a"
            // gives {"/files/a", "a"}.
            for (const auto& m : in.matches) request.matches.push_back(m.str());
            request.remote_port = in.remote_port;
            Response response;
            handler(request, response);
            for (const auto& [n, v] : response.headers) out.set_header(n, v);
            // Either one is enough, so a handler can send an empty body with a content type.
            if (!response.contentType.empty() || !response.body.empty())
                out.set_content(response.body, response.contentType);
            // Left at -1, the choice of status stays with the library.
            if (response.status != -1) out.status = response.status;
        };
    }
    // Patterns are tried in the order they were registered and the first match wins, so a narrow
    // pattern goes before a broad one.
    Routes& Get(const std::string& pattern, Handler handler) override {
        server->Get(pattern, wrap(std::move(handler)));
        return *this;
    }
    Routes& Post(const std::string& pattern, Handler handler) override {
        server->Post(pattern, wrap(std::move(handler)));
        return *this;
    }
    Routes& Put(const std::string& pattern, Handler handler) override {
        server->Put(pattern, wrap(std::move(handler)));
        return *this;
    }
};

Server::Server() : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<httplib::Server>();
    impl_->scheme = "http";
}

Server::Server(X509* leaf, EVP_PKEY* key, const std::vector<X509*>& chain) : impl_(std::make_unique<Impl>()) {
    // The callback runs inside this constructor, so capturing the arguments by reference is
    // enough. OpenSSL takes its own references to the leaf, key and chain (add1, not add0); the
    // caller still frees its own.
    impl_->server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
        SSL_CTX_use_certificate(&ctx, leaf);
        SSL_CTX_use_PrivateKey(&ctx, key);
        for (X509* c : chain) SSL_CTX_add1_chain_cert(&ctx, c);
        return true;
    });
    impl_->scheme = "https";
}

Server::Server(const std::string& certificateFile, const std::string& keyFile) : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<httplib::SSLServer>(certificateFile.c_str(), keyFile.c_str());
    impl_->scheme = "https";
}

// Joins before impl_ is destroyed: destroying a joinable std::thread ends the program.
Server::~Server() { stop(); }

Routes& Server::http() { return *impl_; }

void Server::start() {
    impl_->server->set_tcp_nodelay(true);
    // Bound on the calling thread, before the serving thread exists, so port() and url() have the
    // number the system chose once start() returns.
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
    while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// May be called again, as the destructor does after an explicit stop: the second time there is no
// thread to join.
void Server::stop() {
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int Server::port() const { return impl_->port; }

std::string Server::url(const std::string& path, const std::string& host) const {
    return impl_->scheme + "://" + host + ":" + std::to_string(impl_->port) + path;
}

Reply requestOverUnixSocket(const std::string& socketPath, const std::string& method, const std::string& path,
                            const std::string& body, std::chrono::seconds readLimit) {
    httplib::Client client(socketPath);
    // With this family the library takes the client's host string as the path of a socket.
    client.set_address_family(AF_UNIX);
    // The library's 5 s were passed on a loaded machine (a policy built and signed under ASan).
    client.set_read_timeout(readLimit.count(), 0);
    client.set_write_timeout(60, 0);
    if (method != "GET" && method != "DELETE" && method != "POST")
        return {-1, {}, "no such method in the test client: " + method};
    const httplib::Result result = method == "GET"      ? client.Get(path)
                                   : method == "DELETE" ? client.Delete(path)
                                                        : client.Post(path, body, "application/json");
    // False means that no response came. An HTTP error such as 404 is a response and is returned
    // with its status and body.
    if (!result) return {-1, {}, httplib::to_string(result.error())};
    return {result->status, result->body, {}};
}

std::string HttpsReply::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (::strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return {};
}

HttpsReply requestOverHttps(int port, const std::string& caFile, const std::string& method, const std::string& target,
                            const Headers& headers, const std::string& body) {
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(caFile.c_str());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(60, 0);
    client.set_write_timeout(60, 0);
    httplib::Headers fields;
    for (const auto& [name, value] : headers) fields.emplace(name, value);
    if (method != "GET" && method != "HEAD" && method != "DELETE" && method != "PUT" && method != "POST")
        return {-1, {}, {}, "no such method in the test client: " + method};
    const httplib::Result result = method == "GET"      ? client.Get(target, fields)
                                   : method == "HEAD"   ? client.Head(target, fields)
                                   : method == "DELETE" ? client.Delete(target, fields)
                                   : method == "PUT"    ? client.Put(target, fields, body, "application/octet-stream")
                                                        : client.Post(target, fields, body, "application/octet-stream");
    if (!result) return {-1, {}, {}, httplib::to_string(result.error())};
    HttpsReply reply{result->status, result->body, {}, {}};
    // Repeated names are kept, but the order is that of the library's container, not necessarily
    // the order sent.
    for (const auto& [name, value] : result->headers) reply.headers.emplace_back(name, value);
    return reply;
}

}  // namespace bxtest::http
