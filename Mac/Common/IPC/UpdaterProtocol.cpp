#include "Mac/Common/IPC/UpdaterProtocol.h"

void UpdaterProtocolProxy::checkin(Reply reply) { call<&UpdaterProtocol::checkin>(std::move(reply)); }

void UpdaterProtocolProxy::checkinAndUpdateAll(Reply reply) {
    call<&UpdaterProtocol::checkinAndUpdateAll>(std::move(reply));
}

void UpdaterProtocolProxy::updateDataForPackage(const std::string& package, Reply reply) {
    call<&UpdaterProtocol::updateDataForPackage>(std::move(reply), package);
}

void UpdaterProtocolProxy::updateBinaries(Reply reply) { call<&UpdaterProtocol::updateBinaries>(std::move(reply)); }

void UpdaterProtocolProxy::uninstall(Reply reply) { call<&UpdaterProtocol::uninstall>(std::move(reply)); }

void UpdaterProtocolProxy::cleanDownloadCache(Reply reply) {
    call<&UpdaterProtocol::cleanDownloadCache>(std::move(reply));
}

std::shared_ptr<ns::NSXPCInterface> UpdaterProtocolInterface() {
    return xpcprotocol::makeInterface<UpdaterProtocol, UpdaterProtocolProxy, kUpdaterProtocolMethods>(
        std::string(kUpdaterProtocolName));
}
