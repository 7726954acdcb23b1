/*
 * Mounts an SMB share by opening a libsmbclient session and making a local folder that stands for
 * it; no kernel mount takes place. NetFSMountURLSync checks the URL and the base folder, loads the
 * library, proves the share can be listed, then hands context and credentials to an SMBVolume
 * registered under the folder's path. From then on files are fetched through copyFile until
 * unmount or destruction ends the session. Calls on a context run under one process-wide mutex
 * with SIGPIPE held, and the credentials must outlive the context, which keeps a raw pointer to
 * them.
 */
#include "Frameworks/NetFS/NetFS.h"

#include <fcntl.h>
#include <libsmbclient.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Frameworks/Foundation/LoadedLibrary.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Foundation/Volumes.h"
#include "Frameworks/Program/AddressSanitizer.h"

namespace {

constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(60);
// 4,194,304 bytes for each read; the buffer goes on the heap because that is too much for many
// thread stacks.
constexpr size_t kReadSize = 4 << 20;

// libsmbclient and the ninety Samba libraries it needs cost a resident process about 3.7 MB and its start
// the time to load and relocate them; they are loaded at the first mount instead, and stay (the library
// keeps state of its own between contexts).
struct SmbLibrary {
    // decltype takes only the type from the header and makes no reference to the symbol, so the
    // program needs no link against the library. Each pointer stays null until smbLibrary() binds
    // it.
    decltype(&::smbc_new_context) new_context = nullptr;
    decltype(&::smbc_free_context) free_context = nullptr;
    decltype(&::smbc_init_context) init_context = nullptr;
    decltype(&::smbc_setDebug) setDebug = nullptr;
    decltype(&::smbc_setOptionUserData) setOptionUserData = nullptr;
    decltype(&::smbc_getOptionUserData) getOptionUserData = nullptr;
    decltype(&::smbc_setFunctionAuthDataWithContext) setFunctionAuthDataWithContext = nullptr;
    decltype(&::smbc_setOptionUseKerberos) setOptionUseKerberos = nullptr;
    decltype(&::smbc_setOptionFallbackAfterKerberos) setOptionFallbackAfterKerberos = nullptr;
    decltype(&::smbc_setOptionUseCCache) setOptionUseCCache = nullptr;
    decltype(&::smbc_setOptionNoAutoAnonymousLogin) setOptionNoAutoAnonymousLogin = nullptr;
    decltype(&::smbc_setTimeout) setTimeout = nullptr;
    decltype(&::smbc_getFunctionOpen) getFunctionOpen = nullptr;
    decltype(&::smbc_getFunctionRead) getFunctionRead = nullptr;
    decltype(&::smbc_getFunctionClose) getFunctionClose = nullptr;
    decltype(&::smbc_getFunctionOpendir) getFunctionOpendir = nullptr;
    decltype(&::smbc_getFunctionReaddir) getFunctionReaddir = nullptr;
    decltype(&::smbc_getFunctionClosedir) getFunctionClosedir = nullptr;
};

// Null when the library or one of its functions is missing.
const SmbLibrary* smbLibrary() {
    // Initialised once, even when several threads mount at the same time. A failure is remembered
    // as well: after a null result, later calls in this process do not try to load again.
    static const SmbLibrary* const loaded = []() -> const SmbLibrary* {
        auto library = std::make_unique<SmbLibrary>();
        const bool bound = ns::bindLoadedLibrary("libsmbclient.so.0", [&](auto bind) {
            bind(library->new_context, "smbc_new_context");
            bind(library->free_context, "smbc_free_context");
            bind(library->init_context, "smbc_init_context");
            bind(library->setDebug, "smbc_setDebug");
            bind(library->setOptionUserData, "smbc_setOptionUserData");
            bind(library->getOptionUserData, "smbc_getOptionUserData");
            bind(library->setFunctionAuthDataWithContext, "smbc_setFunctionAuthDataWithContext");
            bind(library->setOptionUseKerberos, "smbc_setOptionUseKerberos");
            bind(library->setOptionFallbackAfterKerberos, "smbc_setOptionFallbackAfterKerberos");
            bind(library->setOptionUseCCache, "smbc_setOptionUseCCache");
            bind(library->setOptionNoAutoAnonymousLogin, "smbc_setOptionNoAutoAnonymousLogin");
            bind(library->setTimeout, "smbc_setTimeout");
            bind(library->getFunctionOpen, "smbc_getFunctionOpen");
            bind(library->getFunctionRead, "smbc_getFunctionRead");
            bind(library->getFunctionClose, "smbc_getFunctionClose");
            bind(library->getFunctionOpendir, "smbc_getFunctionOpendir");
            bind(library->getFunctionReaddir, "smbc_getFunctionReaddir");
            bind(library->getFunctionClosedir, "smbc_getFunctionClosedir");
        });
        // On success the table is released and never freed, so volumes may keep references to it
        // for the life of the process. On failure the unique_ptr frees the partly filled table.
        return bound ? library.release() : nullptr;
    }();
    return loaded;
}

// libsmbclient keeps state of its own between contexts (its configuration, its talloc stack frames): one
// call at a time in the process.
std::mutex& libraryMutex() {
    // Allocated and never destroyed, so a volume that is torn down during process exit can still
    // lock it.
    static std::mutex* m = new std::mutex;
    return *m;
}

// A server that drops the connection never ends the process: libsmbclient writes to its socket, and a
// SIGPIPE of that write is held for the calling thread and discarded.
class PipeSignalHeld {
public:
    // Notes whether a SIGPIPE was already pending before blocking the signal, so that the
    // destructor can tell an earlier signal from one raised in this scope. The mask belongs to the
    // thread: construct and destroy the object on the same one.
    PipeSignalHeld() {
        sigset_t pending;
        ::sigpending(&pending);
        wasPending_ = ::sigismember(&pending, SIGPIPE) == 1;
        const sigset_t pipe = pipeSet();
        ::pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
    }
    // The pending signal must be taken before the old mask returns; unblocking first would deliver
    // it, and its default action ends the process. A SIGPIPE that was pending beforehand is left
    // for whoever was holding it.
    ~PipeSignalHeld() {
        if (!wasPending_) {
            const sigset_t pipe = pipeSet();
            // A zero timeout makes sigtimedwait poll: it returns at once with an error when no
            // SIGPIPE is left, which ends the loop.
            const timespec now{};
            while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

private:
    static sigset_t pipeSet() {
        sigset_t set;
        ::sigemptyset(&set);
        ::sigaddset(&set, SIGPIPE);
        return set;
    }
    sigset_t previous_{};
    bool wasPending_ = false;
};

// libsmbclient decodes its URLs: every byte but the unreserved ones goes encoded.
std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that those above 127 give valid table indexes. A space
    // (0x20) becomes %20, and the two UTF-8 bytes C3 A9 become %C3%A9. A "/" is encoded too, so
    // callers pass one path component at a time.
    for (const unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

struct ShareAddress {
    std::string server;  // host[:port] as written
    std::string share;   // decoded
};

// smb://[user@]server[:port]/share[/]: anything after the share is not a share's URL.
std::optional<ShareAddress> shareAddress(const ns::URL& url) {
    const std::string& text = url.absoluteString();
    if (url.scheme() != "smb") return std::nullopt;
    const size_t authority = text.find("://");
    if (authority == std::string::npos) return std::nullopt;
    const size_t start = authority + 3;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    std::string server = text.substr(start, end - start);
    // The user part is dropped, since the credentials come from the caller's arguments. Searching
    // for the last "@" also removes a user name that contains one.
    if (const size_t at = server.rfind('@'); at != std::string::npos) server.erase(0, at + 1);
    // A server with nothing after it, or followed directly by "?" or "#", names no share.
    if (server.empty() || end == text.size() || text[end] != '/') return std::nullopt;
    size_t shareEnd = text.find_first_of("/?#", end + 1);
    if (shareEnd == std::string::npos) shareEnd = text.size();
    const auto share = ns::percentDecoded(std::string_view(text).substr(end + 1, shareEnd - end - 1));
    // The checks run on the decoded name because it becomes a folder name: an encoded slash or
    // ".." would otherwise lead out of the base folder. The explicit length 2 keeps the NUL in the
    // set of refused characters.
    if (!share || share->empty() || *share == "." || *share == ".." ||
        share->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::nullopt;
    // A trailing "/" is the share's root; a path or a query below it is not a share.
    if (shareEnd < text.size() && !(text[shareEnd] == '/' && shareEnd + 1 == text.size())) return std::nullopt;
    return ShareAddress{std::move(server), std::move(*share)};
}

// The password lives here only, and is wiped when the session ends.
struct Credentials {
    std::string user;
    std::string password;
    // explicit_bzero is used because a plain memset just before the memory is freed may be
    // optimised away.
    ~Credentials() {
        explicit_bzero(password.data(), password.size());
        explicit_bzero(user.data(), user.size());
    }
};

// The length counts the terminating NUL. With a length of 8, a text of 10 characters is cut to 7
// and terminated; a length of zero or less leaves the buffer untouched.
void copyInto(char* buffer, int length, const std::string& text) {
    if (length <= 0) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(length - 1));
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// libsmbclient calls this from inside its own functions, while the calling code already holds
// libraryMutex(); locking it here would deadlock. The workgroup buffer is left as the library
// filled it.
void supplyCredentials(SMBCCTX* context, const char*, const char*, char*, int, char* user, int userLength,
                       char* password, int passwordLength) {
    const auto* credentials = static_cast<const Credentials*>(smbLibrary()->getOptionUserData(context));
    copyInto(user, userLength, credentials->user);
    copyInto(password, passwordLength, credentials->password);
}

int mountStatus(int err) {
    // libsmbclient answers refused credentials (a logon failure, a wrong password) with EACCES.
    if (err == EACCES || err == EPERM) return kNetFSAuthenticationError;
    // A failure that left errno at 0 becomes EIO, so that it cannot be taken for success.
    return err == 0 ? EIO : err;
}

// Owns the context and the credentials behind it. Once the session has ended context_ is null, and
// that is the state the other methods test.
class SMBVolume final : public ns::UserSpaceVolume {
public:
    SMBVolume(const SmbLibrary& smb, SMBCCTX* context, std::unique_ptr<Credentials> credentials, std::string shareURL,
              std::string folder)
        : smb_(smb),
          context_(context),
          credentials_(std::move(credentials)),
          shareURL_(std::move(shareURL)),
          folder_(std::move(folder)) {}

    ~SMBVolume() override { endSession(); }

    int copyFile(const std::string& relativePath, int destination) override {
        // Each component is encoded by itself and the slashes between them stay literal: "a b/c"
        // adds "/a%20b" and then "/c". An empty path adds a single "/".
        std::string url = shareURL_;
        size_t start = 0;
        while (start <= relativePath.size()) {
            size_t end = relativePath.find('/', start);
            if (end == std::string::npos) end = relativePath.size();
            url += "/" + percentEncoded(std::string_view(relativePath).substr(start, end - start));
            start = end + 1;
        }
        // Held for the whole copy, so another copy, mount or unmount waits until this one
        // finishes.
        std::lock_guard lock(libraryMutex());
        const PipeSignalHeld held;
        // The volume object can outlive its session, for instance when a caller still holds it
        // after unmount.
        if (!context_) return EIO;
        SMBCFILE* file = smb_.getFunctionOpen(context_)(context_, url.c_str(), O_RDONLY, 0);
        if (!file) return errno ? errno : EIO;
        std::unique_ptr<char[]> buffer(new char[kReadSize]);
        int err = 0;
        for (;;) {
            const ssize_t got = smb_.getFunctionRead(context_)(context_, file, buffer.get(), kReadSize);
            if (got < 0) {
                err = errno ? errno : EIO;
                break;
            }
            if (got == 0) break;
            // write may take fewer bytes than asked: of 100 bytes read, a write of 60 leaves done
            // at 60 and the next pass writes the other 40. An interrupted write is tried again;
            // any other error stops the copy.
            for (ssize_t done = 0; done < got && err == 0;) {
                const ssize_t put = ::write(destination, buffer.get() + done, static_cast<size_t>(got - done));
                if (put < 0 && errno != EINTR) err = errno;
                if (put > 0) done += put;
            }
            if (err != 0) break;
        }
        // Reached after errors too, so the remote file is closed either way. The destination stays
        // open, and after a failure it keeps the bytes already written.
        smb_.getFunctionClose(context_)(context_, file);
        return err;
    }

    // Ends the session first and then removes the folder. If rmdir fails, for example because the
    // folder is not empty, its errno is returned but the session is already gone. Calling again is
    // possible: the session step then does nothing, and a missing folder counts as success.
    int unmount() override {
        {
            std::lock_guard lock(libraryMutex());
            endSessionLocked();
        }
        if (::rmdir(folder_.c_str()) != 0 && errno != ENOENT) return errno;
        return 0;
    }

private:
    void endSession() {
        std::lock_guard lock(libraryMutex());
        endSessionLocked();
    }
    // The caller holds libraryMutex(), which is not recursive.
    void endSessionLocked() {
        const PipeSignalHeld held;
        // The context goes before the credentials because its user data points at them. The
        // argument 1 makes the library shut down open files and connections too, and the exchange
        // to null makes a second call harmless.
        if (context_) smb_.free_context(std::exchange(context_, nullptr), 1);
        credentials_.reset();
    }

    const SmbLibrary& smb_;
    SMBCCTX* context_;
    std::unique_ptr<Credentials> credentials_;
    std::string shareURL_;  // smb://server/share, encoded
    std::string folder_;
};

std::chrono::milliseconds waitOf(const ns::Dictionary& mountOptions) {
    const auto it = mountOptions.find(kNetFSSoftMountWaitKey);
    if (it == mountOptions.end()) return kDefaultWait;
    const auto seconds = it->second.doubleValue();
    // Written as !(x > 0) so that NaN also falls back to the default, as do zero, negative values
    // and anything above a day. A wait of 2.5 seconds gives 2500 ms.
    if (!seconds || !(*seconds > 0) || *seconds > 24 * 3600) return kDefaultWait;
    return std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000));
}

// The fallback serves both for a missing key and for a value that cannot be read as a boolean.
bool boolOption(const ns::Dictionary& options, std::string_view key, bool fallback) {
    const auto it = options.find(key);
    if (it == options.end()) return fallback;
    return it->second.boolValue().value_or(fallback);
}

}  // namespace

// Returns 0, an errno value, or kNetFSAuthenticationError when the server refuses the credentials.
// The new folder is appended to mountpoints, which may be null, only on success.
int NetFSMountURLSync(const ns::URL& url, const ns::URL& mountpath, std::string_view user, std::string_view password,
                      const ns::Dictionary& openOptions, const ns::Dictionary& mountOptions,
                      std::vector<std::string>* mountpoints) {
    const auto address = shareAddress(url);
    if (!address) return EINVAL;
    std::string base = mountpath.path();
    if (base.empty() || base[0] != '/') return EINVAL;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // The root is treated apart so that the result is "/share" and not "//share".
    const std::string folder = (base == "/" ? "" : base) + "/" + address->share;

    // On the heap because the context gets its address: moving the unique_ptr into the volume
    // later leaves that address valid.
    auto credentials = std::make_unique<Credentials>();
    credentials->user.assign(user);
    credentials->password.assign(password);
    const std::string shareURL = "smb://" + address->server + "/" + percentEncoded(address->share);
    // A soft mount gives up after the wait. This implementation never waits without bound, so a hard mount
    // (no "SoftMount") gives up after it too.
    const auto wait = waitOf(mountOptions);

    const SmbLibrary* const library = smbLibrary();
    if (!library) return ELIBACC;
    const SmbLibrary& smb = *library;
    std::unique_lock lock(libraryMutex());
    // Optional so that it can be ended before the function returns. On the early returns below it
    // is destroyed before the lock, being declared after it.
    std::optional<PipeSignalHeld> held(std::in_place);
    SMBCCTX* context = smb.new_context();
    if (!context) return ENOMEM;
    smb.setDebug(context, 0);
    smb.setOptionUserData(context, credentials.get());
    smb.setFunctionAuthDataWithContext(context, supplyCredentials);
    smb.setOptionUseKerberos(context, 0);
    smb.setOptionFallbackAfterKerberos(context, 0);
    smb.setOptionUseCCache(context, 0);
    // The option forbids anonymous login, so the guest setting is inverted: without it, a failed
    // login is not retried as an anonymous one.
    smb.setOptionNoAutoAnonymousLogin(context, boolOption(openOptions, kNetFSUseGuestKey, false) ? 0 : 1);
    // waitOf allows at most a day, 86,400,000 ms, which fits an int.
    smb.setTimeout(context, static_cast<int>(wait.count()));
    if (!smb.init_context(context)) {
        // errno is saved first because freeing the context may change it.
        const int err = errno ? errno : EIO;
        smb.free_context(context, 1);
        return err;
    }
    // Listing the root proves the share is there and these credentials may read it.
    errno = 0;
    SMBCFILE* root = smb.getFunctionOpendir(context)(context, (shareURL + "/").c_str());
    if (!root) {
        const int status = mountStatus(errno);
        smb.free_context(context, 1);
        return status;
    }
    // The entries themselves are not used.
    while (smb.getFunctionReaddir(context)(context, root) != nullptr) {
    }
    smb.getFunctionClosedir(context)(context, root);

    held.reset();
    // The lock must be released before the volume exists: on the error returns below its
    // destructor may run, and it takes the same mutex.
    lock.unlock();
    auto volume = std::make_shared<SMBVolume>(smb, context, std::move(credentials), shareURL, folder);
    // An existing folder is not reused: mkdir fails with EEXIST, and the volume's destructor
    // closes the session. This also means that the rmdir below removes only a folder made here.
    if (::mkdir(folder.c_str(), 0700) != 0) return errno;
    // Exactly 0700, whatever the umask.
    int err = ::chmod(folder.c_str(), 0700) == 0 ? 0 : errno;
    // Registered only once the folder exists with its final mode; a refused registration is
    // reported as EBUSY.
    if (err == 0 && !ns::volumes::add(folder, volume)) err = EBUSY;
    if (err != 0) {
        ::rmdir(folder.c_str());
        return err;
    }
    if (mountpoints) mountpoints->push_back(folder);
    return 0;
}

#if defined(BX_ADDRESS_SANITIZER)
// libsmbclient leaks its log file's name (one short string, from debug_set_logfile) each time a context is
// made. The allocation comes from libtalloc, whose frames the sanitizer's fast unwinder cannot walk past, so
// the sanitizer build excuses talloc's allocations: only the Samba libraries use talloc here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtalloc.so\n"; }
#endif
