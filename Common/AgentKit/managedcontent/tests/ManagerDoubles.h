// What the manager's tests share: a scripted transport that records every request and writes the answer's
// bytes where the manager asked, a configuration provider the test sets, and a counting token source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/AgentKit/managedcontent/AgentManagedContent.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/web/WebImpl.h"

namespace mctest {

// One answer of the transport: an error, or a status with its tag and body.
struct Answer {
    int status = 200;
    qvstd::optional<std::string> eTag;
    std::string body;
    // When set, it outranks the status: nothing is written to the target and the manager gets this
    // code and message.
    qvstd::optional<std::pair<uint32_t, std::string>> error;
    // Runs inside the download, before the answer (the test's look at the cache mid-request).
    std::function<void(const std::string& target)> during;

    // These factories fill the struct by position (status, tag, body, error, during), so a change
    // in the order of the fields has to be made here too.
    static Answer Ok(std::string body, std::string tag) { return Answer{200, std::move(tag), std::move(body), {}, {}}; }
    static Answer OkWithoutTag(std::string body) { return Answer{200, {}, std::move(body), {}, {}}; }
    // The body is written to the target like that of a 200, so a test can check that an error page
    // is not taken for content. For 304 it is not written.
    static Answer Status(int status) { return Answer{status, {}, "error page", {}, {}}; }
    static Answer Error(uint32_t code, std::string message) {
        return Answer{0, {}, "", std::make_pair(code, std::move(message)), {}};
    }
};

// What the manager asked for, recorded before the answer is chosen. blobTag is filled for blob
// requests only; for HTTP everything sent besides the address is in the headers.
struct Request {
    bool blob = false;
    std::string url;
    pk::web::HeaderList headers;
    qvstd::optional<std::string> blobTag;
    std::string target;

    // Every value sent under the name, in order and ignoring case, so a header sent twice shows up
    // as two values and a missing one as an empty list.
    std::vector<std::string> Values(const std::string& name) const {
        std::vector<std::string> values;
        for (const auto& [n, v] : headers)
            if (pk::CString::RawCaseInsensitiveCompare(n.c_str(), name.c_str()) == 0) values.push_back(v);
        return values;
    }
};

// Shared through StatePtr by the transport, the configuration, the token source and the test,
// which can so still steer them once the manager owns them. One mutex guards all fields. The
// methods below lock it themselves and it is not recursive, so calling them with it held would
// deadlock.
struct ManagerState {
    std::mutex mutex;
    std::condition_variable changed;
    // Transport.
    std::string cacheFolder;
    int64_t requestTimeout = 600 * pk::CUtcDateTime::TicksPerSecond;
    std::deque<Answer> answers;  // one a request; when empty, `fallback`
    // A request beyond the script fails with a message that says so, instead of passing as a
    // success.
    Answer fallback = Answer::Error(0x80072EFD, "no answer scripted");
    std::vector<Request> requests;
    // Slept after the hold is lifted and outside the lock, so delayed downloads can overlap.
    std::chrono::milliseconds delay{0};
    bool held = false;  // downloads wait while set
    int inDownload = 0;
    // The highest inDownload seen so far; Serve never lowers it. A value of 1 after several
    // requests shows that no two ran at once.
    int maxInDownload = 0;
    // Configuration.
    qvstd::optional<ak::ManagedContent::CGlobalCachePolicy> settings;
    std::vector<ak::policy::CManagedContentSource> sources;
    int settingsReads = 0;
    // Tokens.
    bool tokenFails = false;
    int tokenCalls = 0;

    size_t RequestCount() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
    // Returns a copy, or a default Request when there was none, so a test need not check first.
    Request LastRequest() {
        std::lock_guard lock(mutex);
        return requests.empty() ? Request{} : requests.back();
    }
    void Hold(bool on) {
        {
            std::lock_guard lock(mutex);
            held = on;
        }
        // Wakes everyone, because held downloads and WaitInDownload callers wait on the same
        // condition.
        changed.notify_all();
    }
    // Waits until `count` downloads are inside the transport at once.
    bool WaitInDownload(int count, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        // Gives false when the limit passes. Reliable only with Hold(true) set first: a download
        // that isn't held may enter and leave before this looks.
        return changed.wait_for(lock, limit, [&] { return inDownload >= count; });
    }
};
using StatePtr = std::shared_ptr<ManagerState>;

// Both kinds of download go through Serve and differ only in what they record and how they pack
// the answer.
class ScriptedTransport final : public ak::ManagedContent::CManagedContentDownloadImpl {
public:
    explicit ScriptedTransport(StatePtr state) : m_state(std::move(state)) {}

    ak::ManagedContent::HttpContentDownloadResult DownloadContentFileFromHTTPServer(
        const pk::CUrl& url, const pk::web::HttpHeaders& headers, const std::string& targetPath) override {
        const Answer answer = Serve(Request{false, url.ToString(), headers.GetHeaders(), {}, targetPath});
        if (answer.error)
            return ak::ManagedContent::HttpContentDownloadResult::FromError(answer.error->first, answer.error->second);
        ns::Dictionary fields;
        // The field is left out altogether without a tag, so the manager sees a response that has
        // no ETag header, not an empty one.
        if (answer.eTag) fields["ETag"] = ns::Value(*answer.eTag);
        pk::web::CWebResponse response;
        response.GetImpl().SetUrlResponse(ns::NSHTTPURLResponse(std::nullopt, answer.status, fields));
        return ak::ManagedContent::HttpContentDownloadResult::FromResult(std::move(response));
    }

    ak::ManagedContent::AzureBlobContentDownloadResult DownloadContentFileFromAzureBlobStorage(
        const pk::CUrl& sourceUrl, const pk::web::HttpHeaders& headers, const qvstd::optional<std::string>& eTag,
        const std::string& targetPath) override {
        const Answer answer = Serve(Request{true, sourceUrl.ToString(), headers.GetHeaders(), eTag, targetPath});
        if (answer.error)
            return ak::ManagedContent::AzureBlobContentDownloadResult::FromError(answer.error->first,
                                                                                 answer.error->second);
        ak::ManagedContent::CAzureBlobResponse response;
        response.statusCode = static_cast<uint16_t>(answer.status);
        // A tag scripted with any other status is dropped here, while the HTTP path passes it on.
        if (answer.status == 200) response.eTag = answer.eTag;
        return ak::ManagedContent::AzureBlobContentDownloadResult::FromResult(response);
    }

    bool ShouldTraceCacheAccess() const override { return true; }
    int64_t GetCacheRequestTimeout() const override {
        std::lock_guard lock(m_state->mutex);
        return m_state->requestTimeout;
    }
    qvstd::optional<std::string> GetCustomCacheFolderPath() const override {
        std::lock_guard lock(m_state->mutex);
        return m_state->cacheFolder;
    }

private:
    // Records the request, takes its answer, waits while held, writes the body and returns. The
    // caller's thread does all of it, so concurrent requests overlap as real downloads would.
    Answer Serve(Request request) {
        Answer answer;
        std::chrono::milliseconds delay;
        {
            std::unique_lock lock(m_state->mutex);
            m_state->requests.push_back(request);
            if (m_state->answers.empty()) {
                answer = m_state->fallback;
            } else {
                // Taken on arrival, before the hold and the delay, so the script is matched to the
                // order in which requests come in, not the order in which they finish.
                answer = m_state->answers.front();
                m_state->answers.pop_front();
            }
            delay = m_state->delay;
            ++m_state->inDownload;
            m_state->maxInDownload = std::max(m_state->maxInDownload, m_state->inDownload);
            // Has to come before the wait: WaitInDownload must learn of a download that is about
            // to be held.
            m_state->changed.notify_all();
            // The wait gives up the mutex, so further requests can enter and the test can call
            // Hold(false).
            m_state->changed.wait(lock, [&] { return !m_state->held; });
        }
        std::this_thread::sleep_for(delay);
        // Called without the mutex, so the callback may use the state's own methods.
        if (answer.during) answer.during(request.target);
        // What the platform's transport does: the body of every answer lands at the target.
        if (!answer.error && answer.status != 304) {
            // Replaces whatever is at the target. The stream closes at the end of this block,
            // before the download counts as finished and the manager reads the file.
            std::ofstream out(request.target, std::ios::binary | std::ios::trunc);
            out << answer.body;
        }
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->inDownload;
        }
        m_state->changed.notify_all();
        return answer;
    }

    StatePtr m_state;
};

class SetConfiguration final : public ak::ManagedContent::ConfigProvider {
public:
    explicit SetConfiguration(StatePtr state) : m_state(std::move(state)) {}
    qvstd::optional<ak::ManagedContent::CGlobalCachePolicy> GetSettings() const override {
        std::lock_guard lock(m_state->mutex);
        ++m_state->settingsReads;
        return m_state->settings;
    }
    qvstd::optional<ak::policy::CManagedContentSource> ReadContentSource(const pk::CGuid& contentId) const override {
        std::lock_guard lock(m_state->mutex);
        // The first source with the id answers, as in a list in policy order.
        for (const auto& source : m_state->sources)
            if (source.contentId == contentId) return source;
        return {};
    }

private:
    StatePtr m_state;
};

inline ak::ManagedContent::CAgentManagedContent::TokenSource CountingTokens(const StatePtr& state) {
    // Holds the shared pointer by value, so the state lives as long as the token source does.
    return [state] {
        std::lock_guard lock(state->mutex);
        // Counted before the failure check, so failed attempts are in tokenCalls too.
        ++state->tokenCalls;
        if (state->tokenFails)
            throw ak::ManagedContent::CManagedContentException(static_cast<int32_t>(0xC0000022), "No auth token",
                                                               "GetAuthToken", __FILE__, __LINE__);
        return std::string("t0ken");
    };
}

}  // namespace mctest
