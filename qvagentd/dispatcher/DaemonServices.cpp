/*
 * Keeps the daemon's error publisher and reboot requester in two globals under one mutex. Getters
 * return a copy of the shared pointer, null until one is set, so a caller's object outlives a
 * later replacement.
 */
#include "qvagentd/dispatcher/DaemonServices.h"

#include <mutex>

namespace {

std::mutex gLock;
std::shared_ptr<ErrorPublisher> gErrorPublisher;
std::shared_ptr<RebootRequester> gRebootRequester;

}  // namespace

namespace daemonservices {

void setErrorPublisher(std::shared_ptr<ErrorPublisher> publisher) {
    std::lock_guard lock(gLock);
    gErrorPublisher = std::move(publisher);
}

std::shared_ptr<ErrorPublisher> errorPublisher() {
    std::lock_guard lock(gLock);
    return gErrorPublisher;
}

void setRebootRequester(std::shared_ptr<RebootRequester> requester) {
    std::lock_guard lock(gLock);
    gRebootRequester = std::move(requester);
}

std::shared_ptr<RebootRequester> rebootRequester() {
    std::lock_guard lock(gLock);
    return gRebootRequester;
}

}  // namespace daemonservices
