/*
 * Keeps a table of jobs, starts and restarts their processes, and answers root's requests on a
 * Unix socket, one per connection. Signals, socket reads and delays are handled on one serial
 * queue, so the table, the connections and the flags need no lock. A run goes from spawn, often
 * through stop, to reap and then afterEnd, which alone decides between removal, restart and rest.
 * Clients waiting for a process to end are parked in its entry and answered there.
 * Supervisor::start must bind the socket, load the folder and publish the socket in that order; a
 * shutdown finishes once the last process is reaped.
 */
#include "Frameworks/System/Launchd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/Source.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Log/Log.h"
#include "Frameworks/System/LaunchControl.h"
#include "Frameworks/System/LaunchJob.h"
#include "Frameworks/XPC/MachServiceDeclarations.h"

extern char** environ;

namespace sys::launchd {

namespace {

using Clock = std::chrono::steady_clock;
// Counts open connections, parked ones included; a client beyond the limit is accepted and closed
// at once, without an answer.
constexpr std::size_t kMaxConnections = 64;

std::string errnoText(int error) { return std::strerror(error); }

// A private folder of root for the control socket: made 0700 when missing; an existing one must be a real
// folder of root that nobody else may enter.
bool privateFolder(const std::filesystem::path& folder, std::string& why) {
    // Makes one level only, so the parent must exist. EEXIST is no failure yet, as the checks
    // below judge what is there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + folder.string() + ": " + errnoText(errno);
        return false;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        why = folder.string() + ": " + errnoText(errno);
        return false;
    }
    // lstat reports a link as a link, so one that leads to a good folder is refused as well. For
    // the mode, 0750 & 077 leaves 050 and is refused, while 0700 leaves 0.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        why = folder.string() + " is not a folder of root closed to others (mode 0700)";
        return false;
    }
    return true;
}

}  // namespace

// Shared so that handlers and delays can hold it weakly: one that fires after the supervisor is
// gone finds nothing and returns.
struct Supervisor::Impl : std::enable_shared_from_this<Impl> {
    // One client and its single request. It may be held by the connections map and by a job's
    // waiters at once, so it can outlive its own closing.
    struct Connection {
        // Closed by the cancel handler of source and nowhere else once the connection is set up.
        int fd = -1;
        dispatch::SourcePtr source;
        ControlMessageReader reader;
        // Set by close; lets answer pass over a parked client that has already left.
        bool closed = false;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    // A loaded job with the state of its present or last run.
    struct Entry {
        Job job;
        // Above 0 from a successful start until the process is reaped, else 0. While it is set the
        // kernel cannot give the number to another process, so signalling it is sound.
        pid_t pid = 0;
        Clock::time_point lastStart{};
        std::uint64_t generation = 0;  // a new run or stop makes pending delays of an older one void
        unsigned runs = 0;
        std::string lastExit = "(never exited)";
        // SIGTERM was sent for this run; makes a second stop do nothing and lets the pending
        // SIGKILL go ahead.
        bool stopping = false;
        // Erase the entry when the process ends. It wins over restartAfterStop and over keepAlive.
        bool removing = false;
        bool restartAfterStop = false;
        std::vector<ConnectionPtr> waiters;  // answered 0 once the process ended (and, for kickstart, restarted)
    };

    SupervisorOptions options;
    // Called once, on the queue, when a shutdown is complete.
    std::function<void(int)> finished;
    dispatch::QueuePtr queue = dispatch::Queue::createSerial("launchd");
    oslog::Log log = oslog::create("com.brellix.launchd", "Jobs");
    std::vector<dispatch::SourcePtr> signalSources;
    int listenFd = -1;
    dispatch::SourcePtr listenSource;
    // Keyed by descriptor. An entry leaves the map before its descriptor is closed, so a reused
    // number cannot meet an old entry.
    std::map<int, ConnectionPtr> connections;
    // A std::map keeps references to its elements valid while others come and go, which the
    // methods taking an Entry& rely on.
    std::map<std::string, Entry, std::less<>> jobs;
    bool shuttingDown = false;
    bool done = false;
    // One counter for the whole supervisor, not one per job: a label that is removed and loaded
    // again cannot reach a number that an old delay still holds.
    std::uint64_t nextGeneration = 0;

    void note(oslog::Type type, const std::string& text) { oslog::write(log, type, text); }

    // --- jobs ---------------------------------------------------------------------------------------

    void spawn(Entry& entry) {
        const Job& job = entry.job;
        // A throttled restart still pending for this job compares this number and gives up.
        entry.generation = ++nextGeneration;
        entry.stopping = false;
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        lifetime::setChildSignalDefaults(attributes);
        short flags = 0;
        // The flags are read back and extended, because setting them outright would drop what the
        // signal defaults have put there. The new session keeps the job out of the supervisor's
        // process group and away from its terminal.
        posix_spawnattr_getflags(&attributes, &flags);
        posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSID));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the order they are added: standard error is copied from the output
        // opened just before it, and closing everything from descriptor 3 up comes last.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // A label holds no "/", so the log file stays directly inside the output folder.
        const std::string output =
            options.jobOutput ? (*options.jobOutput / (job.label + ".log")).string() : std::string("/dev/null");
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, "/");
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

        // A job does not inherit the supervisor's environment: it gets this fixed PATH and the
        // variables whose names begin with "BX_".
        std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
        for (char** variable = environ; variable && *variable; ++variable)
            if (std::strncmp(*variable, "BX_", 3) == 0) environment.emplace_back(*variable);
        std::vector<char*> envp, argv;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        // A copy, as argv needs writable strings and the job must stay as its file gave it.
        std::vector<std::string> arguments = job.programArguments;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);

        pid_t pid = 0;
        // posix_spawn returns the error number instead of setting errno, and takes the program's
        // path as it is, without a search in PATH.
        const int failed =
            posix_spawn(&pid, arguments.front().c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // Taken once the process exists, so the next start is never sooner than the throttle after it.
        entry.lastStart = Clock::now();
        // A failed start counts as a run too, so startWhenDue applies the throttle to the next
        // try.
        ++entry.runs;
        // No process exists, so no SIGCHLD will follow; afterEnd is called directly to answer the
        // waiters and plan the retry of a keepAlive job.
        if (failed != 0) {
            entry.lastExit = "could not start: " + errnoText(failed);
            note(oslog::Type::Error, job.label + ": could not start " + arguments.front() + ": " + errnoText(failed));
            afterEnd(entry);
            return;
        }
        entry.pid = pid;
        note(oslog::Type::Default, job.label + ": started (pid " + std::to_string(pid) + ")");
        // Before launchctl hears of the start: a client that follows it waits for the job's listener.
        std::string why;
        if (!ns::xpc::declareMachServices(job.machServices, pid, why)) note(oslog::Type::Error, job.label + ": " + why);
    }

    // SIGTERM to the job's process only (what it started runs on); SIGKILL after ExitTimeOut.
    void stop(Entry& entry) {
        // Nothing to do without a process or after a first SIGTERM, so repeated requests do not
        // set up further SIGKILL delays.
        if (entry.pid <= 0 || entry.stopping) return;
        entry.stopping = true;
        ::kill(entry.pid, SIGTERM);
        note(oslog::Type::Default, entry.job.label + ": stopping (pid " + std::to_string(entry.pid) + ")");
        // Copied, because the entry may be erased before the delay runs. The delay looks the label
        // up again and compares the pid, so a later run of the same job is left alone.
        const std::string label = entry.job.label;
        const pid_t pid = entry.pid;
        const auto timeout = entry.job.exitTimeOut;
        queue->after(timeout, [weak = weak_from_this(), label, pid, timeout] {
            const auto self = weak.lock();
            if (!self) return;
            const auto it = self->jobs.find(label);
            // Not yet reaped, so the pid is still that process's.
            if (it == self->jobs.end() || it->second.pid != pid || !it->second.stopping) return;
            ::kill(pid, SIGKILL);
            self->note(oslog::Type::Error, label + ": did not exit within ExitTimeOut (" +
                                               std::to_string(timeout.count()) + " s); killed (pid " +
                                               std::to_string(pid) + ")");
        });
    }

    // The throttle counts from the last start, not from the end: with an interval of 10 s, a run
    // that ended after 3 s is followed by a wait of about 7000 ms, and one that lasted 15 s by an
    // immediate start.
    void startWhenDue(Entry& entry) {
        const auto due = entry.lastStart + entry.job.throttleInterval;
        const auto now = Clock::now();
        // Before the first run lastStart holds no real time, so runs is asked first.
        if (entry.runs == 0 || due <= now) {
            spawn(entry);
            return;
        }
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
        note(oslog::Type::Default,
             entry.job.label + ": throttled; restarting in " + std::to_string(delay.count()) + " ms");
        // Should a kickstart start the job during the wait, spawn changes the number and this
        // delay does nothing, even if that newer run has ended by then.
        const std::uint64_t generation = entry.generation;
        queue->after(delay, [weak = weak_from_this(), label = entry.job.label, generation] {
            const auto self = weak.lock();
            if (!self || self->shuttingDown) return;
            const auto it = self->jobs.find(label);
            if (it == self->jobs.end() || it->second.generation != generation || it->second.pid > 0 ||
                it->second.removing)
                return;
            self->spawn(it->second);
        });
    }

    // What follows the end of a run (or a start that failed).
    void afterEnd(Entry& entry) {
        // Needs the pid of the run, so it comes before the pid is cleared. After a failed start
        // the pid is 0 and nothing was declared.
        if (entry.pid > 0) ns::xpc::withdrawMachServices(entry.job.machServices, entry.pid);
        entry.pid = 0;
        entry.stopping = false;
        // Label and waiters are taken out of the entry first: the erase below destroys it, and a
        // spawn that fails comes back into this method for the same entry.
        const std::string label = entry.job.label;
        auto waiters = std::move(entry.waiters);
        entry.waiters.clear();
        // The order of the cases is the rule: a removal beats everything, a shutdown beats any
        // restart, and a requested restart beats keepAlive.
        if (entry.removing) {
            jobs.erase(label);
            note(oslog::Type::Default, label + ": removed");
            for (auto& waiter : waiters) answer(waiter, kStatusOK, "");
        } else if (shuttingDown) {
            for (auto& waiter : waiters) answer(waiter, kStatusOK, "");
        } else if (entry.restartAfterStop) {
            // Cleared before the spawn: if that start fails, the nested afterEnd would otherwise
            // see the flag again and spawn without end.
            entry.restartAfterStop = false;
            // A restart asked for by a client does not wait for the throttle.
            spawn(entry);
            for (auto& waiter : waiters) answer(waiter, kStatusOK, "");
        } else {
            for (auto& waiter : waiters) answer(waiter, kStatusOK, "");
            if (entry.job.keepAlive) startWhenDue(entry);
        }
        // The entry may be gone here, so it must not be used any more.
        finishIfStopped();
    }

    void reap() {
        // Several children that end close together may raise only one SIGCHLD, so the loop
        // collects until waitpid has no more.
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) return;
            // Stopped jobs hold pid 0 and cannot match, as the pid found here is above 0.
            const auto it =
                std::find_if(jobs.begin(), jobs.end(), [pid](const auto& job) { return job.second.pid == pid; });
            if (it == jobs.end()) continue;  // an orphan handed to us, or a process of a job already gone
            Entry& entry = it->second;
            // Without WUNTRACED, waitpid reports only ended processes, so what was not killed by a
            // signal has exited.
            if (WIFSIGNALED(status)) {
                entry.lastExit = "killed by signal " + std::to_string(WTERMSIG(status));
                note(oslog::Type::Default,
                     entry.job.label + " (pid " + std::to_string(pid) + ") was " + entry.lastExit);
            } else {
                entry.lastExit = std::to_string(WEXITSTATUS(status));
                note(oslog::Type::Default,
                     entry.job.label + " (pid " + std::to_string(pid) + ") exited with status " + entry.lastExit);
            }
            afterEnd(entry);
        }
    }

    bool load(Job job, std::string& why) {
        // A label that is taken is refused even for the same file; a job must be removed before
        // its changed file can be loaded.
        if (jobs.contains(job.label)) {
            why = job.label + ": already loaded";
            return false;
        }
        const std::string label = job.label;
        Entry fresh;
        fresh.job = std::move(job);
        Entry& entry = jobs.emplace(label, std::move(fresh)).first->second;
        note(oslog::Type::Default, label + ": loaded from " + entry.job.file.string());
        // keepAlive starts the job at load even without runAtLoad. Loading succeeds whether or not
        // the program could be started; a failure shows in lastExit and the log.
        if (entry.job.runAtLoad || entry.job.keepAlive) spawn(entry);
        return true;
    }

    // The refusals, one line each, are also the caller's to show.
    std::vector<std::string> loadFolder() {
        std::vector<std::string> refused;
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        // An error, such as a missing folder, ends the listing without a refusal; the files found
        // so far are still loaded.
        for (std::filesystem::directory_iterator it(options.jobsFolder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".plist") files.push_back(it->path());
        // Gives a fixed start order and settles duplicates: if a.plist and b.plist carry the same
        // label, a.plist is loaded and b.plist refused.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::string why;
            auto job = readJobFile(file, &why);
            // Either step that fails leaves its reason in why; load is not reached without a job.
            if (!job || !load(std::move(*job), why)) {
                note(oslog::Type::Error, "refused " + why);
                refused.push_back(why);
            }
        }
        return refused;
    }

    void finishIfStopped() {
        // Called after the end of any run, so it must be cheap outside a shutdown, and done keeps
        // the finish from happening twice.
        if (!shuttingDown || done) return;
        for (const auto& [label, entry] : jobs)
            if (entry.pid > 0) return;
        done = true;
        note(oslog::Type::Default, "every job has ended; exiting");
        for (auto& source : signalSources) source->cancel();
        signalSources.clear();
        closeListener();
        // Goes over a copy, since close erases from the map; the copy also keeps the connection
        // alive while close uses it.
        for (auto& [fd, connection] : std::map<int, ConnectionPtr>(connections)) close(connection);
        if (finished) finished(0);
    }

    void shutDown(int signo) {
        // A second SIGTERM or SIGINT changes nothing; the jobs keep their full exit timeout.
        if (shuttingDown) return;
        // Set before the jobs are stopped, so that afterEnd does not start them again.
        shuttingDown = true;
        note(oslog::Type::Default, std::string("received ") + ::sigabbrev_np(signo) + "; stopping every job");
        // No new clients from here on, but open connections stay until the finish, so parked ones
        // still get their answer.
        closeListener();
        for (auto& [label, entry] : jobs) stop(entry);
        // With no process running no SIGCHLD would come to finish the shutdown, so it is tried
        // here as well.
        finishIfStopped();
    }

    // --- control socket -----------------------------------------------------------------------------

    void closeListener() {
        if (listenSource) {
            // Cancelling leads to the handler that closes the descriptor; the reset makes a second
            // call do nothing.
            listenSource->cancel();
            listenSource.reset();
            ::unlink(options.controlSocket.c_str());
        }
    }

    void close(const ConnectionPtr& connection) {
        if (connection->closed) return;
        connection->closed = true;
        // Erased first, while the descriptor is still open and its number cannot have been given
        // to a new client.
        connections.erase(connection->fd);
        connection->source->cancel();  // its cancel handler closes the descriptor
    }

    // Sends the one reply of a connection and closes it, also when the reply could not be encoded
    // or sent.
    void answer(const ConnectionPtr& connection, int status, const std::string& text) {
        if (connection->closed) return;
        ns::Dictionary reply{{"status", ns::Value(status)}, {"text", ns::Value(text)}};
        if (auto bytes = encodeControlMessage(reply)) {
            // Replies are small; a client that does not read them within a second loses them.
            const int flags = ::fcntl(connection->fd, F_GETFL);
            ::fcntl(connection->fd, F_SETFL, flags & ~O_NONBLOCK);
            timeval limit{1, 0};
            ::setsockopt(connection->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            // The send runs on the queue and holds up all other work, which is why the socket was
            // given a time limit before it was made blocking for this loop.
            std::size_t sent = 0;
            while (sent < bytes->size()) {
                const ssize_t n = ::send(connection->fd, bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
        close(connection);
    }

    // Gives nullptr both for a request without a usable label and for a label that is not loaded.
    // The pointer is good until the entry is erased.
    Entry* findByLabel(const ns::Dictionary& request) {
        const auto label = request.find("label");
        if (label == request.end() || !label->second.isString()) return nullptr;
        const auto it = jobs.find(*label->second.string());
        return it == jobs.end() ? nullptr : &it->second;
    }

    // The job of a file: the one loaded from it, else the one its Label names.
    Entry* findByFile(const std::string& path) {
        // Compares the path as written, without resolving links or "..". It goes first, so a job
        // can still be found after its file was deleted or changed.
        for (auto& [label, entry] : jobs)
            if (entry.job.file == path) return &entry;
        std::string why;
        if (const auto job = readJobFile(path, &why)) {
            const auto it = jobs.find(job->label);
            return it == jobs.end() ? nullptr : &it->second;
        }
        return nullptr;
    }

    std::string describe(const Entry& entry) const {
        const Job& job = entry.job;
        std::ostringstream text;
        text << "system/" << job.label << " = {\n"
             << "\tpath = " << job.file.string() << "\n"
             << "\tstate = " << (entry.pid > 0 ? (entry.stopping ? "stopping" : "running") : "not running") << "\n"
             << "\tprogram = " << job.programArguments.front() << "\n"
             << "\targuments = {\n";
        for (const auto& argument : job.programArguments) text << "\t\t" << argument << "\n";
        text << "\t}\n";
        if (entry.pid > 0) text << "\tpid = " << entry.pid << "\n";
        text << "\truns = " << entry.runs << "\n"
             << "\tlast exit code = " << entry.lastExit << "\n"
             << "\tkeepalive = " << (job.keepAlive ? "true" : "false") << "\n"
             << "\trun at load = " << (job.runAtLoad ? "true" : "false") << "\n"
             << "\texit timeout = " << job.exitTimeOut.count() << "\n"
             << "\tthrottle interval = " << job.throttleInterval.count() << "\n";
        if (job.processType) text << "\tprocess type = " << *job.processType << "\n";
        text << "\tendpoints = {\n";
        for (const auto& name : job.machServices) text << "\t\t\"" << name << "\"\n";
        text << "\t}\n}\n";
        return text.str();
    }

    // Answers at once, except for a bootout or kickstart that must wait for a process: then the
    // connection is parked and afterEnd answers it.
    void handle(const ConnectionPtr& connection, const ns::Dictionary& request) {
        const auto command = request.find("command");
        const std::string name =
            command != request.end() && command->second.isString() ? *command->second.string() : "";
        const auto path = request.find("path");
        const std::string file = path != request.end() && path->second.isString() ? *path->second.string() : "";
        if (name == "bootstrap") {
            std::string why;
            if (shuttingDown) return answer(connection, kStatusRefused, "the supervisor is shutting down");
            auto job = readJobFile(file, &why);
            if (!job || !load(std::move(*job), why)) return answer(connection, kStatusRefused, why);
            return answer(connection, kStatusOK, "");
        }
        // A path takes precedence over a label. The job is looked up before the command is judged,
        // so an unknown command for an unknown job is answered with "no such job".
        Entry* entry = !file.empty() ? findByFile(file) : findByLabel(request);
        if (!entry) return answer(connection, kStatusNoSuchJob, "no such job");
        if (name == "print") return answer(connection, kStatusOK, describe(*entry));
        if (name == "bootout") {
            // Without a process the entry can go at once; a throttled restart still pending will
            // not find its label and gives up.
            if (entry->pid <= 0) {
                const std::string label = entry->job.label;
                jobs.erase(label);
                note(oslog::Type::Default, label + ": removed");
                return answer(connection, kStatusOK, "");
            }
            // Marked and parked before the stop. If the job is already stopping, stop does nothing
            // and this client simply waits for the same end.
            entry->removing = true;
            entry->waiters.push_back(connection);
            stop(*entry);
            return;
        }
        if (name == "kickstart") {
            const auto kill = request.find("kill");
            const bool killFirst = kill != request.end() && kill->second.isBool() && *kill->second.boolValue();
            if (entry->removing || shuttingDown) return answer(connection, kStatusRefused, "the job is being removed");
            if (entry->pid > 0 && killFirst) {
                // Also works on a job that is already stopping, whose end then leads to a restart.
                entry->restartAfterStop = true;
                entry->waiters.push_back(connection);
                stop(*entry);
                return;
            }
            // A running job is left as it is without "kill"; one at rest starts at once, throttled
            // or not.
            if (entry->pid <= 0) spawn(*entry);
            return answer(connection, kStatusOK, "");
        }
        answer(connection, kStatusUsage, "unknown command");
    }

    void readFrom(const ConnectionPtr& connection) {
        char buffer[16384];
        // Reads until the socket has nothing more, a message may arrive in several pieces, and
        // ends early when the connection is closed.
        for (;;) {
            const ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                // A client that leaves while waiting for an answer takes nothing with it.
                return close(connection);
            }
            // Reading goes on for a parked client so that its departure is still noticed.
            if (connection->reader.complete()) continue;  // answered later: drop what follows
            std::string why;
            if (!connection->reader.add(buffer, static_cast<std::size_t>(n), &why))
                return answer(connection, kStatusUsage, why);
            if (connection->reader.complete()) {
                const auto request = connection->reader.decode(&why);
                if (!request) return answer(connection, kStatusUsage, why);
                handle(connection, *request);
                // Still open means parked: the loop goes on to drain the socket.
                if (connection->closed) return;
            }
        }
    }

    void accept() {
        // One event may stand for several waiting clients, so it accepts until the non-blocking
        // call finds none.
        for (;;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            ucred peer{};
            socklen_t length = sizeof peer;
            // Peers that are not root are dropped here, before a byte of theirs is read.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0 ||
                connections.size() >= kMaxConnections) {
                ::close(fd);
                continue;
            }
            auto connection = std::make_shared<Connection>();
            connection->fd = fd;
            connection->source = dispatch::Source::createRead(fd, queue);
            // The connection owns the source and the source its handler, so a strong pointer here
            // would form a ring that is not freed by itself.
            connection->source->setEventHandler([weak = weak_from_this(), weakConnection = std::weak_ptr(connection)] {
                const auto self = weak.lock();
                const auto held = weakConnection.lock();
                if (self && held && !held->closed) self->readFrom(held);
            });
            connection->source->setCancelHandler([fd] { ::close(fd); });
            connections.emplace(fd, connection);
            // Last, when both handlers are set and the connection is in the map.
            connection->source->resume();
        }
    }

    bool listen(std::string& why) {
        if (!privateFolder(options.controlSocket.parent_path(), why)) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = options.controlSocket.string();
        if (path.size() >= sizeof address.sun_path) {
            why = path + ": the path is too long for a socket";
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listenFd < 0) {
            why = "socket: " + errnoText(errno);
            return false;
        }
        // A socket that still answers belongs to a running supervisor; a stale one is replaced.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A file left by a supervisor that has ended refuses the connection, so only success means
        // that one is running.
        const bool running = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (running) {
            why = "another launchd serves " + path;
            return false;
        }
        // Bound under a temporary name and published by publish(): the socket appears only once the jobs
        // folder was loaded, so whoever waits for it never races the start.
        const std::string binding = path + ".binding";
        // The suffix adds 8 characters: with the 108 bytes of Linux the control path itself may
        // have at most 99, as 99 + 8 and the terminating zero fill them.
        if (binding.size() >= sizeof address.sun_path) {
            why = path + ": the path is too long for a socket";
            return false;
        }
        std::memcpy(address.sun_path, binding.c_str(), binding.size() + 1);
        struct stat info {};
        // A leftover of an earlier start would make bind fail. Anything but a socket is left in
        // place, and bind then reports it.
        if (::lstat(binding.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(binding.c_str());
        // bind creates the socket file under the umask, so 077 gives it no rights for group and
        // others from the first moment.
        const mode_t previous = ::umask(077);
        const bool bound = ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::umask(previous);
        if (!bound || ::listen(listenFd, 64) != 0) {
            why = binding + ": " + errnoText(errno);
            return false;
        }
        // Not resumed here: publish does that, so no client is accepted while the folder is being
        // loaded.
        listenSource = dispatch::Source::createRead(listenFd, queue);
        listenSource->setEventHandler([weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->accept();
        });
        listenSource->setCancelHandler([fd = listenFd] { ::close(fd); });
        return true;
    }

    bool publish(std::string& why) {
        const std::string path = options.controlSocket.string();
        // rename replaces a stale socket at the final name in one step, and clients bound for that
        // name reach the listener already in place.
        if (::rename((path + ".binding").c_str(), path.c_str()) != 0) {
            why = path + ": " + errnoText(errno);
            return false;
        }
        listenSource->resume();
        return true;
    }
};

// Only stores its arguments; signals, socket and jobs wait for start.
Supervisor::Supervisor(SupervisorOptions options, std::function<void(int)> finished) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->finished = std::move(finished);
}

// The program's end has cancelled the sources by now; nothing here may wait on the queue.
Supervisor::~Supervisor() = default;

bool Supervisor::start(std::ostream& error) {
    if (::geteuid() != 0) {
        error << "launchd: must be run as root\n";
        return false;
    }
    // Orphans of the jobs come to us (as PID 1 of a namespace they do anyway).
    if (::getpid() != 1) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::umask(022);  // what every job starts with
    bool ok = false;
    std::string why;
    std::vector<std::string> refused;
    // The whole setup runs as one piece on the queue, so a signal or delay that comes meanwhile is
    // handled after it and does not see half of it.
    impl_->queue->sync([&] {
        const auto impl = impl_;
        // Installed before any job is started, as their ends are reported through it.
        auto child = dispatch::Source::createSignal(SIGCHLD, impl->queue);
        child->setEventHandler([weak = std::weak_ptr(impl)] {
            if (const auto self = weak.lock()) self->reap();
        });
        child->resume();
        impl->signalSources.push_back(child);
        for (const int signo : {SIGTERM, SIGINT}) {
            auto source = dispatch::Source::createSignal(signo, impl->queue);
            source->setEventHandler([weak = std::weak_ptr(impl), signo] {
                if (const auto self = weak.lock()) self->shutDown(signo);
            });
            source->resume();
            impl->signalSources.push_back(source);
        }
        ok = impl->listen(why);
        // Leaves the block only; the reason is printed after it. No job has been started at this
        // point.
        if (!ok) return;
        impl->note(oslog::Type::Default, "started; control socket " + impl->options.controlSocket.string());
        refused = impl->loadFolder();
        impl->reap();  // a child that ended before the source existed
        ok = impl->publish(why);
        // The folder's jobs are already running, and without a published socket nobody could
        // manage them, so their processes are killed.
        if (!ok)
            for (auto& [label, entry] : impl->jobs)
                if (entry.pid > 0) ::kill(entry.pid, SIGKILL);
    });
    if (!ok) error << "launchd: " << why << "\n";
    // A refused job file is reported but does not make the start fail; the other jobs run.
    for (const auto& line : refused) error << "launchd: refused " << line << "\n";
    return ok;
}

// Anything but --job-output with a non-empty absolute folder prints the usage and gives nullopt.
// If the option is repeated the last one counts.
std::optional<SupervisorOptions> parseLaunchdArguments(const std::vector<std::string>& arguments, std::ostream& error) {
    SupervisorOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--job-output" && i + 1 < arguments.size() && !arguments[i + 1].empty() &&
            arguments[i + 1].front() == '/') {
            // The increment steps over the value, so the loop does not take it for an option.
            options.jobOutput = arguments[++i];
            continue;
        }
        error << "usage: launchd [--job-output <absolute folder>]\n";
        return std::nullopt;
    }
    return options;
}

}  // namespace sys::launchd
