// The control protocol's handlers for check-in, update, uninstall, histories, cancel and service engines.
#include "qvagentd/XPCListeners/XPCAgentCtl.h"

void XPCAgentCtl::cancelJob(const ns::UUID& /*jobId*/, TextReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    // A text reply carries the fixed error beside an empty optional, where the dictionary handlers
    // put everything into one dictionary.
    reply(std::nullopt, notAvailableError());
}

// The filter arguments are left unnamed because nothing reads them: each combination of status,
// count and predicate gets the same reply.
void XPCAgentCtl::taskHistory(const std::string& /*status*/, uint64_t /*count*/, bool /*collapse*/, bool /*detail*/,
                              const std::string& /*predicate*/, DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::installationHistory(const std::string& /*filter*/, const std::string& /*format*/,
                                      DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

// Replies before returning, so the caller's block has already run when this call ends.
void XPCAgentCtl::checkin(DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::checkinAndUpdateAll(DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

// The package name does not influence the reply; an empty or unknown one is answered alike.
void XPCAgentCtl::updateDataForPackage(const std::string& /*package*/, DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::updateBinaries(DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::uninstall(DictionaryReply reply) {
    traceEntry();
    // Tested under its own AdminOnly value, separate from downloads and registration. A refused
    // caller gets nothing from the lines below, as the method returns here.
    if (!allowAdministrator(AdminOnly::Uninstall, reply)) return;
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

// The folder path is not read, so no file is opened here, and the matching unload answers in the
// same way.
void XPCAgentCtl::loadServiceEngine(const std::string& /*folderPath*/, DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::unloadServiceEngine(const std::string& /*folderPath*/, DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}
