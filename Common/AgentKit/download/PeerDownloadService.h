// What the daemon asks of its client of the outside download service: push the policy's peer settings to
// it. The client speaks XPC, so it lives in the daemon (qvagentd/Download).
#pragma once

namespace ak::download {

class IPeerDownloadService {
public:
    virtual ~IPeerDownloadService() = default;
    // Logs its own failures.
    virtual void configurePeerDownloadService() = 0;
};

}  // namespace ak::download
