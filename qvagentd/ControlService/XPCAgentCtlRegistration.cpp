// The control protocol's handlers for registration, policies and certificates. The work and the replies
// are the registration front's (qvagentd/Registration); these pass the peer's rights and the arguments on.
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/Registration/Registration.h"
#include "qvagentd/Registration/RegistrationReplies.h"

namespace {

// Registering goes through one shared routine that receives two callables, one for a first
// registration and one for a repeat. Each callable builds its own Registration over the daemon
// when it runs, and the repeat may hand back a restart action that is run after the reply. Listing
// policies and registering are gated here. The certificate handlers instead pass on whether the
// peer is an administrator, an absent peer counting as not, and leave the decision to the reply
// function.
bool PeerIsAdministrator(const std::shared_ptr<const XPCSecurity>& peer) { return peer && peer->isAdmin(); }

// The object made here lives only for the one call made on it. Whatever is needed later has to
// leave through the result, the error or the restart action.
Registration RegistrationOn(qvagentd::qvagentd& daemon, const XPCAgentCtl::Parts& parts) {
    return Registration(
        daemon, Registration::Parts{parts.stores, parts.senderFacts, parts.updater, parts.mqttService, parts.context});
}

}  // namespace

void XPCAgentCtl::getPolicyList(const std::string& baseURL, const std::string& passphrase, DictionaryReply reply) {
    // The daemon would send a request to any address a peer names: administrators only, as registration.
    if (!allowAdministrator(AdminOnly::Registration, reply)) return;
    reply(registrationreplies::policyList(baseURL, passphrase));
}

void XPCAgentCtl::registerAgentWithCookie(const std::string& cookie, const std::string& baseURL,
                                          DictionaryReply reply) {
    traceEntry();
    if (!allowAdministrator(AdminOnly::Registration, reply)) return;
    // Starts empty and is given only to the repeat path, so a first registration cannot trigger a
    // restart, and a repeat that leaves it unset does not either.
    Registration::Restart restart;
    // The callables capture the arguments and the restart slot by reference, so they must have run
    // before this handler returns; storing them for later would leave them pointing at dead
    // locals.
    ns::Dictionary answer = registrationreplies::registerAgent(
        true, registrationreplies::currentRegistrationMode(),
        [&](ns::ErrorPtr* error) {
            return RegistrationOn(daemon(), parts()).registerAgentWithCookie(cookie, baseURL, error);
        },
        [&](ns::ErrorPtr* error) {
            return RegistrationOn(daemon(), parts()).reRegisterAgentWithCookie(cookie, baseURL, error, &restart);
        });
    traceExitLine();
    reply(std::move(answer));
    // Re-registration ends this daemon: only after the reply has gone.
    if (restart) restart();
}

void XPCAgentCtl::registerAgentForPolicy(const std::string& policy, const std::string& baseURL,
                                         const std::string& passphrase, DictionaryReply reply) {
    traceEntry();
    if (!allowAdministrator(AdminOnly::Registration, reply)) return;
    // Follows the same order as registration with a cookie: gate, work, trace, reply, then the
    // restart if one was set. Running it earlier could end the daemon with the caller still
    // waiting.
    Registration::Restart restart;
    ns::Dictionary answer = registrationreplies::registerAgent(
        true, registrationreplies::currentRegistrationMode(),
        [&](ns::ErrorPtr* error) {
            return RegistrationOn(daemon(), parts()).registerAgentForPolicy(policy, baseURL, passphrase, error);
        },
        [&](ns::ErrorPtr* error) {
            return RegistrationOn(daemon(), parts())
                .reRegisterAgentForPolicy(policy, baseURL, passphrase, error, &restart);
        });
    traceExitLine();
    reply(std::move(answer));
    if (restart) restart();
}

ns::Dictionary XPCAgentCtl::handleRegisterAgentReply(bool result, const ns::ErrorPtr& error) {
    return registrationreplies::handleRegisterAgentReply(result, error);
}

ns::Dictionary XPCAgentCtl::handleReRegisterAgentReply(bool result, const ns::ErrorPtr& error) {
    return registrationreplies::handleReRegisterAgentReply(result, error);
}

void XPCAgentCtl::addCertificate(const ns::Data& certificate, DictionaryReply reply) {
    reply(registrationreplies::addCertificate(PeerIsAdministrator(security()), certificate));
}

void XPCAgentCtl::removeCertificate(const std::string& serialNumber, DictionaryReply reply) {
    reply(registrationreplies::removeCertificate(PeerIsAdministrator(security()), serialNumber));
}
