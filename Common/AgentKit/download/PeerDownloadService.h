// What the daemon asks of its client of the outside download service: push the policy's peer settings to
// it. The client speaks XPC, so it lives in the daemon; until it lands NoPeerDownloadService stands in.
#pragma once

namespace ak::download {

class IPeerDownloadService {
public:
    virtual ~IPeerDownloadService() = default;
    // Logs its own failures.
    virtual void configurePeerDownloadService() = 0;
};

// An agent without the download service: the call is logged and ignored.
class NoPeerDownloadService final : public IPeerDownloadService {
public:
    void configurePeerDownloadService() override;
};

}  // namespace ak::download
