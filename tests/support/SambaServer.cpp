/*
 * Runs one smbd from a temporary folder: the constructor writes the configuration, adds the user
 * with smbpasswd, forks the server and polls its port until a connection succeeds. The process
 * must have entered its private network first, because the address and port are fixed. m_pid is
 * both the server's process id and its group id, and is -1 whenever there is nothing to stop.
 * Files can be added to the share while the server runs.
 */
#include "tests/support/SambaServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/PrivateNetwork.h"

namespace bxtest {
namespace {

namespace fs = std::filesystem;

// Makes a full TCP connection and drops it at once; a refusal is the normal answer while the
// server is still starting.
bool accepts(const char* address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

// Ends when the process has ended and been reaped, or the time is up.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended.
        if (got == pid || (got < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

// The order matters: the user id is checked first, because a plain user could become root inside
// the user namespace that enterPrivateNetwork may make. Loopback comes last, since it must be
// raised in the new namespace.
bool SambaServer::enterPrivateNetworkAsRoot() { return ::geteuid() == 0 && enterPrivateNetwork() && setLoopback(true); }

SambaServer::SambaServer() {
    const fs::path root = m_root.path();
    m_share = root / "share";
    for (const char* folder : {"share", "private", "state", "lock", "cache", "pid", "ncalrpc", "log", "binddns"})
        fs::create_directories(root / folder);
    fs::permissions(root / "private", fs::perms::owner_all);
    const fs::path conf = root / "smb.conf";
    // The stream is a temporary, so the file is written out and closed when this statement ends,
    // before smbpasswd and smbd read it.
    std::ofstream(conf) << "[global]\n"
                        << "  server role = standalone server\n"
                        << "  passdb backend = tdbsam:" << (root / "private/passdb.tdb").string() << "\n"
                        << "  private dir = " << (root / "private").string() << "\n"
                        << "  state directory = " << (root / "state").string() << "\n"
                        << "  lock directory = " << (root / "lock").string() << "\n"
                        << "  cache directory = " << (root / "cache").string() << "\n"
                        << "  pid directory = " << (root / "pid").string() << "\n"
                        << "  ncalrpc dir = " << (root / "ncalrpc").string() << "\n"
                        << "  binddns dir = " << (root / "binddns").string() << "\n"
                        << "  log file = " << (root / "log/smbd.log").string() << "\n"
                        << "  max log size = 1000\n"
                        << "  interfaces = lo\n"
                        << "  bind interfaces only = yes\n"
                        << "  disable netbios = yes\n"
                        << "  smb ports = 445\n"
                        << "  server min protocol = SMB2\n"
                        << "  load printers = no\n"
                        << "  printcap name = /dev/null\n"
                        << "  disable spoolss = yes\n"
                        << "  map to guest = never\n"
                        << "  usershare max shares = 0\n"
                        << "[" << kShare << "]\n"
                        << "  path = " << m_share.string() << "\n"
                        << "  read only = yes\n"
                        << "  guest ok = no\n"
                        << "  valid users = " << kUser << "\n";

    // With -c the user goes into the passdb named in this configuration, not the machine's own; -s
    // takes the password from standard input.
    const std::string command = "/usr/bin/smbpasswd -c " + conf.string() + " -s -a " + kUser + " >/dev/null 2>&1";
    FILE* passwd = ::popen(command.c_str(), "w");
    if (!passwd) throw std::runtime_error("cannot start smbpasswd");
    // smbpasswd reads the new password twice, the second time as confirmation.
    std::fprintf(passwd, "%s\n%s\n", kPassword, kPassword);
    if (::pclose(passwd) != 0) throw std::runtime_error("smbpasswd could not add the user (is samba installed?)");

    // Everything exec needs, made before the fork: the child only calls what is safe there.
    const std::string configArgument = "--configfile=" + conf.string();
    const std::string output = (root / "log/smbd.out").string();
    // The array points into configArgument, so that string has to live until the exec.
    std::vector<char*> argv{const_cast<char*>("smbd"), const_cast<char*>("--foreground"),
                            const_cast<char*>("--no-process-group"), const_cast<char*>(configArgument.c_str()),
                            nullptr};
    // Parent and child both call setpgid after the fork, so the group exists whichever runs first.
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("cannot fork smbd");
    if (m_pid == 0) {
        // A group of its own, so that its helpers end with it.
        ::setpgid(0, 0);
        // The copies made by dup2 stay open across the exec, while the original descriptor closes.
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0) ::dup2(in, 0);
        ::execv("/usr/sbin/smbd", argv.data());
        ::_exit(127);
    }
    ::setpgid(m_pid, m_pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts("127.0.0.1", 445)) {
        int status = 0;
        // A failed exec also shows up here, as exit status 127. The child is now reaped, so its id
        // is given up and cannot be signalled later.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("smbd ended at its start; see " + output);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // A constructor that throws never gets its destructor run, so the server has to be
            // stopped here.
            stop();
            throw std::runtime_error("smbd did not listen within 20 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

SambaServer::~SambaServer() { stop(); }

void SambaServer::stop() {
    if (m_pid <= 0) return;
    // Clearing m_pid before signalling makes a second call do nothing.
    const pid_t group = std::exchange(m_pid, -1);
    ::kill(-group, SIGTERM);
    if (!reap(group, std::chrono::seconds(10))) {
        ::kill(-group, SIGKILL);
        reap(group, std::chrono::seconds(10));
    }
    // Helpers that outlived the server (they are in its group, which this process made).
    ::kill(-group, SIGKILL);
}

void SambaServer::writeFile(const std::string& relativePath, const std::string& bytes) const {
    const fs::path file = m_share / relativePath;
    fs::create_directories(file.parent_path());
    // Sets 0755 on each folder from the file's parent up to, but not including, the share: for
    // "a/b/c.txt" that is share/a/b, then share/a. The umask may have made them tighter, and the
    // serving user must pass through them.
    for (fs::path folder = file.parent_path(); folder != m_share && folder.has_relative_path();
         folder = folder.parent_path())
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    // Mode 0644 whatever the umask, since the file's owner is not the user who reads it through
    // the share.
    fs::permissions(file,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace bxtest
