// The control protocol's handlers for registration, policies and certificates.
#include "qvagentd/XPCListeners/XPCAgentCtl.h"

// Neither the URL nor the passphrase is read or traced, so the passphrase goes no further than
// this call.
void XPCAgentCtl::getPolicyList(const std::string& /*baseURL*/, const std::string& /*passphrase*/,
                                DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::registerAgentWithCookie(const std::string& /*cookie*/, const std::string& /*baseURL*/,
                                          DictionaryReply reply) {
    traceEntry();
    // Both registration handlers and both certificate handlers ask for the same
    // AdminOnly::Registration, so a change to that rule reaches all four.
    if (!allowAdministrator(AdminOnly::Registration, reply)) return;
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::registerAgentForPolicy(const std::string& /*policy*/, const std::string& /*baseURL*/,
                                         const std::string& /*passphrase*/, DictionaryReply reply) {
    traceEntry();
    // Must stay ahead of the reply below: a refusal returns here, which keeps this method from
    // replying a second time.
    if (!allowAdministrator(AdminOnly::Registration, reply)) return;
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::addCertificate(const ns::Data& /*certificate*/, DictionaryReply reply) {
    traceEntry();
    // The check runs before the certificate bytes would matter; they are not parsed here.
    if (!allowAdministrator(AdminOnly::Registration, reply)) return;
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::removeCertificate(const std::string& /*serialNumber*/, DictionaryReply reply) {
    traceEntry();
    // Removal needs the same right as adding a certificate.
    if (!allowAdministrator(AdminOnly::Registration, reply)) return;
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}
