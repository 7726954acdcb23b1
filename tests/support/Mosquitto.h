// A mosquitto broker of a test: TLS with a given server certificate on a free loopback port, its whole log
// in its folder, run as the test's own user; ended by its pid.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/Wait.h"

namespace bxtest {

class Mosquitto {
public:
    struct Options {
        std::filesystem::path certfile;
        std::filesystem::path keyfile;
        // Keeps sessions and what is queued for them in the folder across a stop.
        bool persistent = false;
        // Only the logins of this file (made with mosquitto_passwd); none: anonymous clients are let in.
        std::optional<std::filesystem::path> passwordFile;
    };

    // Writes the configuration; start() runs it.
    Mosquitto(std::filesystem::path folder, const Options& options)
        : folder_(std::move(folder)), port_(freeLoopbackPort()) {
        std::filesystem::create_directories(folder_);
        std::ofstream config(folder_ / "mosquitto.conf");
        config << "per_listener_settings false\n";
        if (options.persistent)
            config << "persistence true\npersistence_location " << (folder_ / "").string() << "\n";
        else
            config << "persistence false\n";
        config << "log_dest file " << (folder_ / "mosquitto.log").string() << "\nlog_type all\nuser "
               << ::getpwuid(::geteuid())->pw_name << "\nlistener " << port_ << " 127.0.0.1\ncertfile "
               << options.certfile.string() << "\nkeyfile " << options.keyfile.string() << "\n";
        if (options.passwordFile)
            config << "allow_anonymous false\npassword_file " << options.passwordFile->string() << "\n";
        else
            config << "allow_anonymous true\n";
    }
    ~Mosquitto() { stop(SIGKILL); }
    Mosquitto(const Mosquitto&) = delete;
    Mosquitto& operator=(const Mosquitto&) = delete;

    // True once it accepts connections.
    bool start() {
        Launch launch = Launch::program("/usr/sbin/mosquitto", {"-c", (folder_ / "mosquitto.conf").string()});
        launch.captureErrors = true;  // its warning about running as root
        child_ = std::make_unique<Child>(launch);
        return waitUntil([this] { return acceptsOnLoopback(port_); });
    }
    // SIGTERM ends it in order (a persistent broker saves its sessions); SIGKILL is an outage.
    void stop(int signal) {
        if (!child_) return;
        child_->signal(signal);
        child_->wait();
        child_.reset();
    }

    int port() const { return port_; }
    std::string url() const { return "mqtts://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return fileText(folder_ / "mosquitto.log"); }
    // How often a text occurs in the log.
    size_t count(const std::string& text) const {
        const std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

private:
    std::filesystem::path folder_;
    int port_;
    std::unique_ptr<Child> child_;
};

}  // namespace bxtest
