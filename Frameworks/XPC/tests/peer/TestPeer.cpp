// The other processes of the stand-in's tests: a named service, an anonymous listener that hands its
// endpoint to a broker, a client that reports who the service saw, and an XPC service of a bundle.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/tests/TestProtocol.h"

namespace {

// Blocks until the process that started this one closes its end of the pipe. Bytes that arrive are
// thrown away; a read error ends the wait just as end of file does.
void waitForStdinEof() {
  char buffer[64];
  while (::read(0, buffer, sizeof(buffer)) > 0) {
  }
}

// The handler writes through a reference into the caller's variable, so that variable must outlive
// every call made through the proxy. It stays null when no error is reported, which is what
// callers test afterwards.
std::shared_ptr<TestProtocol> syncProxy(const std::shared_ptr<ns::NSXPCConnection>& c, ns::ErrorPtr& error) {
  return c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([&error](ns::ErrorPtr e) { error = e; });
}

}  // namespace

// Picks one role and returns the process exit status: 0 for success, 1 for a failed listener or
// call, 2 for an unknown mode or wrong argument count, 4 when the change of user fails.
static int runProgram(int argc, char** argv) {
  registerTestThing();
  // Tested before the arguments, because a process started as an XPC service is told so by its
  // environment and needs no mode word.
  if (std::getenv("BX_XPC_SERVICE_FD")) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = ns::NSXPCListener::serviceListener();
    listener->setDelegate(delegate);
    return listener->resume() ? 0 : 1;
  }
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "serve-named" && argc == 3) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = ns::NSXPCListener::listenerWithMachServiceName(argv[2]);
    listener->setDelegate(delegate);
    ns::ErrorPtr error;
    if (!listener->resume(&error)) {
      std::cout << "error " << error->description() << std::endl;
      return 1;
    }
    // Printed only once the listener has resumed, so whoever reads this line may connect at once.
    // std::endl flushes it; left in the buffer of a piped stdout it would not arrive while this
    // process waits below.
    std::cout << "ready " << ::getpid() << std::endl;
    waitForStdinEof();
    return 0;
  }
  if (mode == "serve-anon" && argc == 3) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = ns::NSXPCListener::anonymousListener();
    listener->setDelegate(delegate);
    if (!listener->resume()) return 1;
    auto broker = ns::NSXPCConnection::connectionWithMachServiceName(argv[2], ns::NSXPCConnectionPrivileged);
    broker->setRemoteObjectInterface(TestProtocolInterface());
    broker->resume();
    ns::ErrorPtr error;
    // Starts false, so a call that ends in an error without any reply counts as not stored, and
    // the error object itself need not be examined.
    bool stored = false;
    syncProxy(broker, error)->storeEndpoint(listener->endpoint(), [&](bool ok) { stored = ok; });
    // The broker connection serves only to hand the endpoint over. The listener and its delegate
    // are locals of this block and live on through the wait below, ready for clients that get the
    // endpoint from the broker.
    broker->invalidate();
    if (!stored) return 1;
    std::cout << "ready " << ::getpid() << std::endl;
    waitForStdinEof();
    return 0;
  }
  if (mode == "whoami" && argc == 4) {
    uid_t uid = uid_t(std::atol(argv[3]));
    if (uid != ::geteuid()) {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups, so they go first and the user last. The user number doubles as the group number.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0) return 4;
    }
    auto c = ns::NSXPCConnection::connectionWithMachServiceName(argv[2], ns::NSXPCConnectionPrivileged);
    c->setRemoteObjectInterface(TestProtocolInterface());
    c->resume();
    ns::ErrorPtr error;
    // -2 marks values that no reply has filled in, so it cannot be taken for a real process or
    // user number.
    int64_t pid = -2, seenUid = -2;
    syncProxy(c, error)->whoAmI([&](int64_t p, int64_t u, std::string) {
      pid = p;
      seenUid = u;
    });
    c->invalidate();
    if (error) {
      std::cout << "error " << error->code() << std::endl;
      return 1;
    }
    std::cout << pid << " " << seenUid << std::endl;
    return 0;
  }
  if (mode == "bundle-call" && argc == 3) {
    auto c = ns::NSXPCConnection::connectionWithServiceName(argv[2]);
    c->setRemoteObjectInterface(TestProtocolInterface());
    c->resume();
    ns::ErrorPtr error;
    std::string echoed;
    // The call is synchronous, so echoed is settled when this statement ends and the captured
    // reference is not used later.
    syncProxy(c, error)->echo("hello", [&](std::string s) { echoed = s; });
    pid_t servicePid = c->processIdentifier();
    if (error) {
      std::cout << "error " << error->code() << std::endl;
      return 1;
    }
    std::cout << servicePid << " " << echoed << std::endl;
    // Connected until the test lets go: the service cannot idle out while other first users still come.
    waitForStdinEof();
    c->invalidate();
    return 0;
  }
  return 2;
}

// As an XPC service with $BX_XPC_TEST_SIGNAL_REPORT set: appends the signal mask and ignored signals it
// started with, read before anything else, to that file.
static void reportStartingSignals() {
  const char* report = std::getenv("BX_XPC_TEST_SIGNAL_REPORT");
  if (!report || !std::getenv("BX_XPC_SERVICE_FD")) return;
  std::ifstream status("/proc/self/status");
  // Append mode lets several service processes report into the same file, one after another,
  // without erasing earlier lines.
  std::ofstream out(report, std::ios::app);
  // rfind with position 0 can match only at the start of the line, so this is a prefix test. The
  // two lines are copied as the kernel prints them.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out << line << "\n";
}

int main(int argc, char** argv) {
  // Runs before Program is constructed, so nothing that constructor does can appear in the report.
  reportStartingSignals();
  lifetime::Program program(argc, argv);
  // runProgram has returned before exit is called, so its listeners, connections and delegates are
  // already destroyed by then.
  program.exit(runProgram(argc, argv));
}
