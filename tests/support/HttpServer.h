#pragma once

// A local HTTP or HTTPS server for the transfer tests, on a free port of 127.0.0.1, serving on its own
// thread until stopped, and a client for HTTP endpoints on UNIX sockets (the local console's control
// endpoint). The library stays inside HttpServer.cpp: tests see only these types, whose member names
// follow the library's so that handlers read the same.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bxtest::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;
    std::string body;
    Headers headers;
    std::vector<std::string> matches;  // the route pattern's whole match and groups
    int remote_port = 0;

    bool has_header(const std::string& name) const;
    // The first value of the header (names compare without case), or "".
    std::string get_header_value(const std::string& name) const;
};

struct Response {
    int status = -1;  // -1: 200 once there is content
    Headers headers;
    std::string body;
    std::string contentType;

    void set_content(std::string content, std::string type) {
        body = std::move(content);
        contentType = std::move(type);
    }
    void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
    void set_redirect(std::string url, int code = 302) {
        set_header("Location", std::move(url));
        status = code;
    }
};

using Handler = std::function<void(const Request&, Response&)>;

// Routes: a pattern (a regular expression over the path) and its handler.
class Routes {
public:
    virtual ~Routes() = default;
    virtual Routes& Get(const std::string& pattern, Handler handler) = 0;
    virtual Routes& Post(const std::string& pattern, Handler handler) = 0;
    virtual Routes& Put(const std::string& pattern, Handler handler) = 0;
};

class Server {
public:
    // Plain HTTP.
    Server();
    // HTTPS with the leaf, its key and the rest of its chain.
    Server(X509* leaf, EVP_PKEY* key, const std::vector<X509*>& chain);
    // HTTPS with the certificate and key files (PEM).
    Server(const std::string& certificateFile, const std::string& keyFile);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Routes& http();
    // Binds and serves on a thread; returns once the server runs, so that stop() always reaches it.
    void start();
    // Stops serving and joins the thread; what the handlers wrote may be read afterwards.
    void stop();
    int port() const;
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// What a request to a UNIX-socket endpoint got: the status and body, or (status -1) why there was none.
struct Reply {
    int status = -1;
    std::string body;
    std::string error;
};

// One request ("GET", "POST" with a JSON body, or "DELETE") to the HTTP endpoint on the socket `socketPath`;
// the answer is waited for `readLimit` (publishing a whole agent's image takes longer).
Reply requestOverUnixSocket(const std::string& socketPath, const std::string& method, const std::string& path,
                            const std::string& body = {}, std::chrono::seconds readLimit = std::chrono::seconds(60));

// What an HTTPS request got: the status, body and header fields, or (status -1) why there was none.
struct HttpsReply {
    int status = -1;
    std::string body;
    Headers headers;
    std::string error;
    // The first value of the header (names compare without case), or "".
    std::string header(const std::string& name) const;
};

// One request ("GET", "PUT", "POST", "DELETE" or "HEAD") to `target` (path and query) of
// https://127.0.0.1:<port>, the server's chain checked against the authorities of the PEM file `caFile`.
HttpsReply requestOverHttps(int port, const std::string& caFile, const std::string& method, const std::string& target,
                            const Headers& headers = {}, const std::string& body = {});

}  // namespace bxtest::http
