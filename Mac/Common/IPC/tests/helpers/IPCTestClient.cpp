// Runs the key-value and crypto clients from a test bundle, one command per stdin line; prints the
// outcome and every log line, then "END".
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/IPC/CryptoIPCServices.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace {

using bxtest::say;

// Two lowercase digits per byte, so bytes 0x0a 0xff print as "0aff"; empty data gives an empty
// string.
std::string hex(const ns::Data& data) {
    std::string out;
    // Two digits and the terminating NUL that snprintf writes.
    char b[3];
    for (uint8_t c : data) {
        std::snprintf(b, sizeof(b), "%02x", c);
        out += b;
    }
    return out;
}

// Reads two digits per byte. The bound i + 1 < size drops an odd last digit: "abc" gives the one
// byte 0xab. std::stoi throws on a pair that does not start with a number.
ns::Data unhex(const std::string& text) {
    ns::Data out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// NIL stands for no value, while an empty string prints as "VALUE " with nothing after it, so a
// test can tell the two apart.
void printValue(const std::optional<std::string>& v) { say(v ? "VALUE " + *v : "NIL"); }

}  // namespace

static int runProgram() {
    // The trace flag depends only on the variable being set; an empty value turns it on too.
    bxtest::forwardLogLines(3, std::getenv("IPC_TEST_TRACE") != nullptr);
    std::string line;
    while (std::getline(std::cin, line)) {
        // The stream and the variables are new for each line, so an argument left out is an empty
        // string or 0, not the one of the previous command.
        std::istringstream in(line);
        std::string command, key, value;
        int store = 0;
        in >> command;
        if (command == "get") {
            in >> store >> key;
            printValue(KeyValueIPCManager::valueForKey(key, store));
        } else if (command == "getd") {
            in >> store >> key >> value;
            say("VALUE " + KeyValueIPCManager::valueForKey(key, store, value));
        } else if (command == "exists") {
            in >> store >> key;
            say(KeyValueIPCManager::valueForKeyExists(key, store) ? "YES" : "NO");
        } else if (command == "set") {
            in >> store >> key;
            // Takes the rest of the line, so the value may hold spaces. For "set 0 k a b" this
            // reads " a b", and substr(1) drops the separator to leave "a b". The empty check is
            // needed because substr(1) throws on an empty string.
            std::getline(in, value);
            KeyValueIPCManager::setValue(value.empty() ? value : value.substr(1), key, store);
        } else if (command == "setnil") {
            in >> store >> key;
            KeyValueIPCManager::setValue(std::nullopt, key, store);
        } else if (command == "tryset" || command == "trysetnil") {
            in >> store >> key >> value;
            // Unlike "set", the value here is a single word. For "trysetnil" a value on the line
            // is read but not used.
            const bool accepted = KeyValueIPCManager::trySetValue(
                command == "tryset" ? std::optional<std::string>(value) : std::nullopt, key, store);
            say(accepted ? "ACCEPTED" : "REFUSED");
        } else if (command == "remove") {
            in >> store >> key;
            KeyValueIPCManager::remove(key, store);
        } else if (command == "setdate") {
            double seconds = 0;
            in >> store >> key >> seconds;
            KeyValueIPCManager::setDateValue(ns::Date::dateWithTimeIntervalSince1970(seconds), key, store);
        } else if (command == "getdate") {
            in >> store >> key;
            auto date = KeyValueIPCManager::dateValueForKey(key, store);
            char text[64];
            if (date) std::snprintf(text, sizeof(text), "DATE %.7f", date->timeIntervalSince1970());
            // The buffer is filled only when there is a date, and is read only then.
            say(date ? text : "NIL");
        } else if (command == "sign" || command == "decrypt") {
            std::string certificate, data;
            in >> certificate >> data;
            auto result = command == "sign" ? CryptoIPCServices::sign(unhex(data), certificate,
                                                                      "algid:sign:RSA:digest-PKCS1v15:SHA256")
                                            : CryptoIPCServices::decrypt(unhex(data), certificate);
            say(result ? "DATA " + hex(*result) : "NIL");
        } else if (command == "csr" || command == "fetch") {
            // An identity made by the service (a request's key and temporary certificate), and its certificate.
            std::string argument;
            in >> argument;
            auto service = CryptoIPCServices::initService();
            // Without a proxy no reply line is printed, and the answer is just the end mark.
            if (auto keyhold = service->vendedService<KeyholdProtocol>()) {
                if (command == "csr")
                    keyhold->certificateSigningRequest(argument, [](std::optional<std::string> request, ns::ErrorPtr) {
                        // The error is not looked at: a failed request shows as NIL.
                        say(request ? "VALUE " + *request : "NIL");
                    });
                else
                    keyhold->certificateFetchForSerialNumber(argument, [](std::optional<ns::Data> data, ns::ErrorPtr) {
                        say(data ? "DATA " + hex(*data) : "NIL");
                    });
            }
            service->closeConnection();
        } else if (command == "missing") {
            // A service the bundle does not carry: the call fails, then the proxy is cleared.
            auto service = IPCService::init<KeyholdProtocol>("com.brellix.Missing", KeyholdProtocolInterface());
            bool replied = false;
            service->vendedService<KeyholdProtocol>()->kvmValueForKey("k", [&](ns::Value) { replied = true; });
            // Waits until the proxy is gone, at most 500 times 10 ms, about 5 seconds.
            for (int i = 0; i < 500 && service->vendedService<KeyholdProtocol>(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The two booleans print as 0 or 1, and an error code of 0 also stands for no error
            // object.
            say("REPLIED " + std::to_string(replied) + " ERROR " +
                std::to_string(service->error() ? service->error()->code() : 0) + " VENDED " +
                std::to_string(service->vendedService<KeyholdProtocol>() != nullptr));
        } else if (command == "closeafter") {
            auto service = KeyValueIPCManager::initService();
            service->vendedService<KeyholdProtocol>()->kvmValueForKey("k", [](ns::Value) {});
            // Closes right after the call without waiting for the reply. The pause then leaves 200
            // ms for late log lines to come out before the end mark.
            service->closeConnection();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Reached for unknown and blank commands too, so the reader gets an end mark for them as
        // well.
        bxtest::endAnswer();
    }
    return 0;
}

// The program object is built before the context, because AgentConfiguration::programPath()
// prefers the argv[0] recorded by it.
int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
