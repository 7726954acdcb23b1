// Version 1.0's agent information, policy parts, tokens, protected data and the engine data store.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/EngineSDK/EngineSDKConstants.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"

namespace {

// A text of 70 characters is shown as its first 64 plus "...", so 67 in all. The limit is applied
// to each text on its own, before callers join several into one line.
constexpr std::size_t kAgentShownCharacters = 64;

// Names and keys as a trace line shows them: engines send any bytes.
std::string agentShown(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kAgentShownCharacters; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    if (text.size() > kAgentShownCharacters) out += "...";
    return out;
}

// Shared by the two certificate calls, which differ only in the usage type they look up and the
// texts they answer with. The detailed error goes to the log, while the engine gets the fixed
// `missing` text with code 1.
ns::Dictionary certificateReply(const EngineAgentServices& agent, const std::string& usageType, const char* description,
                                const char* missing) {
    ns::ErrorPtr error;
    auto bytes = agent.certificate(usageType, &error);
    // A null result and an empty certificate both count as missing, so a success reply carries at
    // least one byte.
    if (bytes && !bytes->empty())
        return enginesdk::successReply(description, {{RDK_DataValue, ns::Value(std::move(*bytes))}});
    writeToLog(BXLogCategoryCertificate, BXLogLevelError, __FILE__, __LINE__, __func__, "%@",
               error ? error->localizedDescription() : std::string("no certificate"));
    return enginesdk::failureReply(1, missing);
}

// Keeps the order and any duplicates of the names, and gives an empty array for an empty list. The
// two callers refuse an empty list beforehand.
ns::Array texts(const std::vector<std::string>& names) {
    ns::Array array;
    array.reserve(names.size());
    for (const auto& name : names) array.emplace_back(name);
    return array;
}

}  // namespace

void EngineSDKV1_0::getAgentCertificate(DictionaryReply reply) {
    serve(reply, {}, [&] {
        return certificateReply(*agent_, "Certificate-Agent", "Agent certificate", "Agent certificate not found");
    });
}

void EngineSDKV1_0::getConsoleCertificate(DictionaryReply reply) {
    serve(reply, {}, [&] {
        return certificateReply(*agent_, "Certificate-Console", "Console certificate", "Console certificate not found");
    });
}

void EngineSDKV1_0::getAgentDataDirectory(DictionaryReply reply) {
    // The lambda returns the reply dictionary and leaves the sending to serve, so it has no call
    // to `reply` of its own. An absent folder and an empty path give the same code 3.
    serve(reply, {}, [&] {
        const auto folder = agent_->dataFolder();
        if (!folder || folder->empty()) return enginesdk::failureReply(3, "Data directory not found");
        return enginesdk::successReply("Data directory", {{RDK_StringValue, ns::Value(*folder)}});
    });
}

void EngineSDKV1_0::getAgentLogDirectory(DictionaryReply reply) {
    serve(reply, {}, [&] {
        const auto folder = agent_->logsFolder();
        if (!folder || folder->empty()) return enginesdk::failureReply(3, "Log directory not found");
        std::error_code error;
        // symlink_status looks at the path itself and does not follow a link, so a link found
        // there counts as existing even if its target is gone. With the error argument a missing
        // path is reported as "not found" instead of thrown, and a check that fails for another
        // reason also leads to the creation below.
        if (!std::filesystem::exists(std::filesystem::symlink_status(*folder, error))) {
            writeToLog(BXLogCategoryEngineSDK, BXLogLevelDebug, __FILE__, __LINE__, __func__,
                       "Creating log directory at %@", *folder);
            // Creates missing parent folders too. It sets `error` anew, so the test below sees the
            // outcome of the creation and not the "not found" left by the check above.
            std::filesystem::create_directories(*folder, error);
            if (error) {
                // The same text goes to the log and to the engine, so both name the system's
                // reason.
                const std::string description = "Error creating log directory: " + error.message();
                writeToLog(BXLogCategoryEngineSDK, BXLogLevelError, __FILE__, __LINE__, __func__, "%@", description);
                return enginesdk::failureReply(enginesdk::kGenericFailureCode, description);
            }
        }
        return enginesdk::successReply("Log directory", {{RDK_StringValue, ns::Value(*folder)}});
    });
}

void EngineSDKV1_0::getAgentId(DictionaryReply reply) {
    serve(reply, {}, [&] {
        // Caught here so that a missing id is answered with code 1 and a fixed text, whatever the
        // exception said. An exception not derived from std::exception still leaves the lambda.
        try {
            return enginesdk::successReply("Agent Id", {{RDK_StringValue, ns::Value(agent_->agentId())}});
        } catch (const std::exception&) {
            return enginesdk::failureReply(1, "Agent Id not found");
        }
    });
}

void EngineSDKV1_0::getPolicyPartBytes(const std::string& partName, DictionaryReply reply) {
    // The lambda borrows partName by reference, so it has to run before the caller's string goes
    // away. Only the trace detail is shortened by agentShown; the lookup uses the full name.
    serve(reply, agentShown(partName), [&] {
        auto bytes = agent_->partBytes(partName);
        // Emptiness is the sole sign of failure here, so a part of zero bytes is answered like one
        // that was not found.
        if (bytes.empty()) return enginesdk::failureReply(1, "Part bytes not found");
        return enginesdk::successReply("Part bytes", {{RDK_DataValue, ns::Value(ns::Data(std::move(bytes)))}});
    });
}

void EngineSDKV1_0::getPolicyPartExists(const std::string& partName, DictionaryReply reply) {
    serve(reply, agentShown(partName), [&] {
        // A part that does not exist is still a success reply, with false as its value. Engines
        // have to read the value and not the error code to learn the answer.
        return enginesdk::successReply("Does part exist?", {{RDK_BoolValue, ns::Value(agent_->partExists(partName))}});
    });
}

void EngineSDKV1_0::getPolicyPartNames(const std::string& sectionName, DictionaryReply reply) {
    serve(reply, agentShown(sectionName), [&] {
        // The names are fetched once and tested before conversion, so an engine gets either a
        // filled array or code 1, never an empty array.
        const auto names = agent_->sectionPartNames(sectionName);
        if (names.empty()) return enginesdk::failureReply(1, "No matching part names were found");
        return enginesdk::successReply("Part names", {{RDK_ArrayValue, ns::Value(texts(names))}});
    });
}

void EngineSDKV1_0::getPolicySectionNames(const std::string& sectionName, DictionaryReply reply) {
    serve(reply, agentShown(sectionName), [&] {
        const auto names = agent_->sectionNames(sectionName);
        // Same rule as for part names: no names is a failure and not an empty list.
        if (names.empty()) return enginesdk::failureReply(1, "Section names not found");
        return enginesdk::successReply("Section names", {{RDK_ArrayValue, ns::Value(texts(names))}});
    });
}

void EngineSDKV1_0::getProxyCredentialId(DictionaryReply reply) {
    serve(reply, {}, enginesdk::BridgedCode::OneForGeneric, [&] {
        const std::string id = agent_->proxyCredentialId();
        // An empty id means that there are no proxy credentials, and is turned into a failure so
        // that an engine doesn't take it for an id.
        if (id.empty()) return enginesdk::failureReply(1, "Proxy credentials not found");
        return enginesdk::successReply("Proxy credential ID", {{RDK_StringValue, ns::Value(id)}});
    });
}

void EngineSDKV1_0::requestToken(const std::string& url, const std::string& scope, DictionaryReply reply) {
    // The agent's signed client credentials go only to its own token services.
    serve(reply, agentShown(url) + " " + agentShown(scope), enginesdk::BridgedCode::OneForGeneric, [&] {
        // The URL is parsed once, and the same object is both checked and used for the request.
        // Checking the text and parsing it again later could let the two disagree on the host.
        const pk::CUrl service(url);
        // Has to come before requestToken: a refused URL is answered with code 1 and no request is
        // made. The list of allowed services is read anew on each call.
        if (!EngineAgentServices::tokenServiceAllowed(service, agent_->tokenServices()))
            return enginesdk::failureReply(1, "Token service not allowed");
        const std::string token = agent_->requestToken(service, scope);
        // An empty token is a failure, so a success reply has a token text in it. The token is not
        // part of the trace detail, which holds only the URL and the scope.
        if (token.empty()) return enginesdk::failureReply(1, "Token not found");
        return enginesdk::successReply("Token", {{RDK_StringValue, ns::Value(token)}});
    });
}

// ---- protected data and the data store: values and key texts never reach a line ----

void EngineSDKV1_0::protectData(const ns::Data& data, DictionaryReply reply) {
    // The detail gives just the size, such as "32 bytes" for a 32-byte input. The data store
    // builds the whole reply, success or failure, and it is passed on unchanged.
    serve(reply, std::to_string(data.size()) + " bytes", [&] { return agent_->dataStore->protect(data); });
}

void EngineSDKV1_0::unprotectData(const ns::Data& data, const ns::Data& context, DictionaryReply reply) {
    // The size is that of `data` alone; the context is handed to the store but not mentioned in
    // the detail.
    serve(reply, std::to_string(data.size()) + " bytes", [&] { return agent_->dataStore->unprotect(data, context); });
}

void EngineSDKV1_0::storeSetData(const std::string& store, const std::string& key, const ns::Data& value,
                                 const ns::Data& context, DictionaryReply reply) {
    // The store receives the names in full, while the detail has their shortened forms. The value
    // and the context stay out of it.
    serve(reply, agentShown(store) + " " + agentShown(key),
          [&] { return agent_->dataStore->set(store, key, value, context); });
}

void EngineSDKV1_0::storeGetData(const std::string& store, const std::string& key, DictionaryReply reply) {
    serve(reply, agentShown(store) + " " + agentShown(key), [&] { return agent_->dataStore->get(store, key); });
}

void EngineSDKV1_0::storeDeleteData(const std::string& store, const std::string& key, DictionaryReply reply) {
    // What happens for a key that isn't there is decided by the data store, whose reply is
    // returned as it is.
    serve(reply, agentShown(store) + " " + agentShown(key), [&] { return agent_->dataStore->remove(store, key); });
}

void EngineSDKV1_0::storeGetCredential(const std::string& credentialId, DictionaryReply reply) {
    serve(reply, agentShown(credentialId), enginesdk::BridgedCode::OneForGeneric, [&] {
        // The credential is held in a local only for as long as it takes to protect it; the engine
        // gets the reply made by protectCredential.
        const pk::CCredential credential = agent_->credential(credentialId);
        return agent_->dataStore->protectCredential(credential);
    });
}
