// The daemon's connection to the outside download service: one per call, reached by the service's name, with
// the protocol's interface and its two array rules.
#pragma once

#include <memory>

#include "Mac/Common/IPC/IPCService.h"

class DownloadServiceIPC {
public:
    DownloadServiceIPC() = delete;
    // A new connection; its synchronous proxy is vendedService<DownloadServiceProtocol>().
    static std::shared_ptr<IPCService> init();
};
