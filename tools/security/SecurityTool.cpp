/*
 * Changes a keychain file's password from two lines of input. run checks the arguments and hands
 * over to setKeychainPassword, which checks the path, then reads and splits the input, and only
 * then opens the keychain. A refused path thus costs no read of the passwords, and malformed input
 * never reaches the keychain. The passwords live in Secret objects, which wipe themselves on every
 * way out. Wrong arguments or input give 2, a bad path or a keychain error gives 1.
 */
#include "tools/security/SecurityTool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "Frameworks/Security/SecKeychain.h"

namespace securitytool {

namespace {

// Two passwords and their line ends; anything longer is not this tool's input.
constexpr size_t kMaxInput = 8192;

constexpr const char* kUsage = "usage: security set-keychain-password <keychain>";

// Overwritten before it is freed: the text held passwords.
struct Secret {
    std::string text;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Exactly two lines (the second may end without a line feed), neither empty.
bool splitPasswords(const std::string& input, std::string& oldPassword, std::string& newPassword) {
    // For "old\nnew\n" first is 3 and second is 7, the last of 8 characters, so both passwords get
    // 3 characters. Without the final line feed, second becomes the size, 7, with the same result.
    const size_t first = input.find('\n');
    if (first == std::string::npos) return false;
    size_t second = input.find('\n', first + 1);
    if (second == std::string::npos)
        second = input.size();
    else if (second + 1 != input.size())
        return false;
    oldPassword.assign(input, 0, first);
    newPassword.assign(input, first + 1, second - first - 1);
    return !oldPassword.empty() && !newPassword.empty();
}

int setKeychainPassword(const std::string& path, std::istream& input, std::ostream& output, std::ostream& errors) {
    struct stat st {};
    // lstat looks at the path itself; stat would follow a link, and the link check below could
    // never be true.
    if (lstat(path.c_str(), &st) != 0) {
        errors << "security: " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    if (S_ISLNK(st.st_mode)) {
        errors << "security: " << path << ": is a symbolic link; give the keychain file itself\n";
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        errors << "security: " << path << ": not a keychain file\n";
        return 1;
    }
    Secret text, oldPassword, newPassword;
    // One byte more than the limit, so that input that is too long shows itself: 8193 bytes read
    // means refusal, while 8192 may still be valid. gcount then gives the true length, as a short
    // read is the normal case.
    text.text.resize(kMaxInput + 1);
    input.read(text.text.data(), static_cast<std::streamsize>(text.text.size()));
    text.text.resize(static_cast<size_t>(input.gcount()));
    if (text.text.size() > kMaxInput || !splitPasswords(text.text, oldPassword.text, newPassword.text)) {
        errors << "security: set-keychain-password expects two lines on its input: the old and the new password\n";
        return 2;
    }
    sec::SecKeychainRef keychain;
    sec::OSStatus status = sec::SecKeychainOpen(path, &keychain);
    if (status == sec::errSecSuccess)
        status = sec::SecKeychainChangePassword(keychain, static_cast<uint32_t>(oldPassword.text.size()),
                                                oldPassword.text.data(), static_cast<uint32_t>(newPassword.text.size()),
                                                newPassword.text.data());
    // Runs after a failed change too, and its own result is ignored so that status still tells how
    // the change went.
    if (keychain) sec::SecKeychainLock(keychain);
    if (status != sec::errSecSuccess) {
        errors << "security: set-keychain-password " << path << ": " << sec::SecCopyErrorMessageString(status) << " ("
               << status << ")\n";
        return 1;
    }
    output << "security: the password of " << path << " was changed\n";
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& arguments, std::istream& input, std::ostream& output, std::ostream& errors) {
    if (arguments.size() != 2 || arguments[0] != "set-keychain-password" || arguments[1].empty()) {
        errors << kUsage << "\n";
        return 2;
    }
    return setKeychainPassword(arguments[1], input, output, errors);
}

}  // namespace securitytool
