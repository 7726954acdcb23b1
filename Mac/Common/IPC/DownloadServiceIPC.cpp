#include "Mac/Common/IPC/DownloadServiceIPC.h"

#include <string>

#include "Mac/Common/IPC/DownloadServiceProtocol.h"

std::shared_ptr<IPCService> DownloadServiceIPC::init() {
    // A fresh interface each time: the rules are applied to it, and a resumed connection freezes it.
    return IPCService::init<DownloadServiceProtocol>(
        std::string(kDownloadServiceName), DownloadServiceProtocolInterface(), DownloadServiceCustomClasses());
}
