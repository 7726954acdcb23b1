/*
 * Drives code signature checks end to end: programs are copied into a temporary folder, signed
 * with certificates made for the test, altered or run, and then judged by status code. The fixture
 * builds the certificate chains, points the anchors folder at one root through an environment
 * variable, and supplies the copy, sign and check helpers that the tests share. Checks take two
 * routes: by path, which judges the file now standing there, and by process, which judges the
 * image a live process was started from. Many tests make these two disagree on purpose by renaming
 * another file over the path while the program runs. A test that wants a smaller program has to
 * set the image before its first copy, and anchors have to be written before the first check.
 */
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Security/CodeSignatureFormat.h"
#include "Frameworks/Security/CodeSigning.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "Frameworks/XPC/NSXPCListener.h"
#include "tests/support/Child.h"
#include "tests/support/CodeSigningPki.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tools/codesign/CodeSigner.h"

namespace {

namespace fs = std::filesystem;
using bxtest::TestCertificate;

// Both values also occur unquoted in requirement text, so they have to stay within the characters
// that the requirement parser takes without quotes.
constexpr const char* kIdentifier = "com.brellix.test.waiter";
constexpr const char* kTeam = "TEAM123456";

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is set. Writing truncates the file where it stands and keeps its inode; a test that
    // needs a new inode writes under another name and renames.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), 0755);
}

class CodeSigningTest : public ::testing::Test {
protected:
    // The three-level chain root_, intermediate_, leaf_ is the good one. Each of the others
    // departs from it in one respect that a check must notice: a root outside the anchors, no
    // issuer at all, a purpose other than code signing, or a validity that has run out. selfMade_
    // repeats the leaf's common name, organization and team, so a check that went by names would
    // take it for the real signer.
    CodeSigningTest()
        : root_({"Test Code Root", "Test Org", "", ""}, nullptr, true),
          intermediate_({"Test Code Intermediate", "Test Org", "", ""}, &root_, true),
          leaf_({"Test Developer", "Test Org", kTeam, kTeam}, &intermediate_, false),
          otherRoot_({"Other Root", "Other", "", ""}, nullptr, true),
          otherLeaf_({"Other Developer", "Other", kTeam, ""}, &otherRoot_, false),
          selfMade_({"Test Developer", "Test Org", kTeam, ""}, nullptr, false),
          serverLeaf_({"Test Server", "Test Org", kTeam, ""}, &intermediate_, false, "serverAuth"),
          expiredLeaf_({"Expired Developer", "Test Org", kTeam, ""}, &intermediate_, false, "codeSigning", -7200,
                       3600) {}

    // Writes root_ alone as an anchor. otherRoot_ stays out, which is what makes everything under
    // it untrusted. The signing files for the good leaf carry the intermediate and the root; tests
    // that need an incomplete chain write their own set.
    void SetUp() override {
        anchors_ = dir_.path() / "anchors";
        bxtest::writeAnchors(anchors_, {&root_});
        ::setenv("BX_CODESIGN_ANCHORS_DIR", anchors_.c_str(), 1);
        trusted_ = bxtest::writeSigningFiles(dir_.path(), "trusted", leaf_, {&intermediate_, &root_});
    }
    // The environment belongs to the whole process, so the variable would otherwise reach the
    // tests that follow, naming a folder made for this one.
    void TearDown() override { ::unsetenv("BX_CODESIGN_ANCHORS_DIR"); }

    // Copies image_ as it is at the time of the call and overwrites a file of the same name.
    // copy_file carries the permissions over too, so the copy can be run like its source.
    fs::path copyProgram(const std::string& name) {
        fs::path path = dir_.path() / name;
        fs::copy_file(image_, path, fs::copy_options::overwrite_existing);
        return path;
    }
    // What copyProgram copies: the waiter, which tests run; a test that only checks files may take a smaller
    // program (each check reads and hashes the whole file).
    fs::path image_ = WAITER_PROGRAM;

    // Signs the copy in place, so the returned path names a single file holding the program
    // followed by its signature. The name may contain folders, as in the bundle test, but they
    // have to exist already. A refusal by the signer arrives as an exception and ends the test.
    fs::path signedProgram(const std::string& name, const bxtest::SigningFiles& files,
                           const char* identifier = kIdentifier) {
        fs::path path = copyProgram(name);
        codesign::signFile(path.string(), identifier, files.key, files.chain);
        return path;
    }

    // Goes through both stages, creation and validity, and returns the first failure. When
    // creation fails, error is left untouched, so callers that inspect it must expect a failure
    // from the second stage. A new code object is made per call, so a verdict remembered between
    // two calls cannot come from the object. With no requirement given, the signature and its
    // signer are judged alone.
    static sec::OSStatus checkPath(const fs::path& path, const sec::SecRequirementRef& requirement = nullptr,
                                   ns::ErrorPtr* error = nullptr) {
        sec::SecStaticCodeRef code;
        sec::OSStatus status = sec::SecStaticCodeCreateWithPath(ns::URL::fileURLWithPath(path.string()), 0, &code);
        if (status != sec::errSecSuccess) return status;
        return sec::SecStaticCodeCheckValidityWithErrors(code, 0, requirement, error);
    }

    // Uses EXPECT because the fatal ASSERT macros work only in functions returning void. Text that
    // does not parse is recorded as a failure and the test goes on.
    static sec::SecRequirementRef requirement(const std::string& text) {
        sec::SecRequirementRef r;
        EXPECT_EQ(sec::SecRequirementCreateWithString(text, 0, &r), sec::errSecSuccess) << text;
        return r;
    }

    bxtest::TempDir dir_{"codesigning"};
    fs::path anchors_;
    // The order matters: members are initialized as declared, and an issuer must exist before its
    // address is used to sign a certificate below it. Moving leaf_ ahead of intermediate_ would
    // sign with an object not yet built.
    TestCertificate root_, intermediate_, leaf_, otherRoot_, otherLeaf_, selfMade_, serverLeaf_, expiredLeaf_;
    bxtest::SigningFiles trusted_;
};

// Flips one byte at an offset counted from the start (>= 0) or from the end (< 0).
void flipByte(const fs::path& path, long offset) {
    // The whole file is read, changed and written back, so its size stays the same while its times
    // change. For a file of 1000 bytes, offset 10 selects byte 10 and offset -40 selects byte 960.
    // The offset must lie within the file. XOR with a nonzero value guarantees a different byte,
    // and a second flip at the same place restores it.
    std::string bytes = readAll(path);
    const size_t at = offset >= 0 ? static_cast<size_t>(offset) : bytes.size() - static_cast<size_t>(-offset);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    writeAll(path, bytes);
}

// Overwrites the footer at the very end of a signed file and leaves image and signature as they
// are, so a case can lie about the length or the version alone. The file must be at least one
// footer long, or the subtraction below wraps around.
void replaceFooter(const fs::path& path, uint32_t cmsLength, uint32_t version) {
    std::string bytes = readAll(path);
    unsigned char footer[sec::codesignature::kFooterSize];
    sec::codesignature::writeFooter(cmsLength, footer);
    // The version is stored big-endian in the last four bytes: version 2 becomes 00 00 00 02. It
    // is written by hand because writeFooter takes only the length.
    footer[12] = static_cast<unsigned char>(version >> 24);
    footer[13] = static_cast<unsigned char>(version >> 16);
    footer[14] = static_cast<unsigned char>(version >> 8);
    footer[15] = static_cast<unsigned char>(version);
    bytes.replace(bytes.size() - sizeof(footer), sizeof(footer), reinterpret_cast<const char*>(footer), sizeof(footer));
    writeAll(path, bytes);
}

// The expected codes fall into groups that must not blur. A file without a recognizable footer is
// unsigned. A footer whose length or contents do not hold up means a failed signature, and an
// unknown version is unsupported. A signature that is intact but made by the wrong signer gives a
// trust error, with expiry reported apart from the rest.
TEST_F(CodeSigningTest, StaticCheckOfSignedUnsignedTamperedAndWronglySignedPrograms) {
    image_ = "/usr/bin/true";  // nothing is run here, and seventeen signed copies of the waiter take long
    struct Case {
        const char* name;
        // Called inside the loop and not while the table is built, so a failure or exception while
        // preparing a file is reported under the name of its case.
        std::function<fs::path()> make;
        sec::OSStatus expected;
    };
    const auto other = bxtest::writeSigningFiles(dir_.path(), "other", otherLeaf_, {&otherRoot_});
    const auto self = bxtest::writeSigningFiles(dir_.path(), "self", selfMade_, {});
    const auto server = bxtest::writeSigningFiles(dir_.path(), "server", serverLeaf_, {&intermediate_, &root_});
    const auto expired = bxtest::writeSigningFiles(dir_.path(), "expired", expiredLeaf_, {&intermediate_, &root_});
    // The right leaf and key, but nothing to link them to the root. The anchors folder holds no
    // intermediate either, so no path can be built.
    const auto leafOnly = bxtest::writeSigningFiles(dir_.path(), "leafonly", leaf_, {});
    const Case cases[] = {
        {"signed", [&] { return signedProgram("signed", trusted_); }, sec::errSecSuccess},
        {"signed without the root in the chain",
         [&] {
             // The root may be left out, because the check finds it in the anchors folder; the
             // intermediate may not, as a later case shows.
             auto files = bxtest::writeSigningFiles(dir_.path(), "noroot", leaf_, {&intermediate_});
             return signedProgram("noroot", files);
         },
         sec::errSecSuccess},
        {"unsigned", [&] { return copyProgram("unsigned"); }, sec::errSecCSUnsigned},
        {"empty file",
         [&] {
             // Too short to hold a footer, so the file has to count as unsigned before anything is
             // read relative to its end.
             writeAll(dir_.path() / "empty", "");
             return dir_.path() / "empty";
         },
         sec::errSecCSUnsigned},
        {"image changed",
         [&] {
             auto p = signedProgram("image", trusted_);
             // Offset 4096 lies within the copied program, ahead of the signature, so the footer
             // and the signature still parse and the digest alone disagrees.
             flipByte(p, 4096);
             return p;
         },
         sec::errSecCSSignatureFailed},
        {"signature changed",
         [&] {
             auto p = signedProgram("signature", trusted_);
             // With a 16-byte footer, the byte 40 from the end lies 24 bytes ahead of the footer,
             // inside the signature. The image is intact here and the footer still gives the right
             // length.
             flipByte(p, -40);
             return p;
         },
         sec::errSecCSSignatureFailed},
        {"bytes appended after the signature",
         [&] {
             auto p = signedProgram("appended", trusted_);
             // The footer is looked for at the exact end. One extra byte shifts the final 16 bytes
             // by one, so they no longer read as a footer and the file counts as unsigned, not as
             // badly signed.
             writeAll(p, readAll(p) + "x");
             return p;
         },
         sec::errSecCSUnsigned},
        {"signature length beyond the file",
         [&] {
             auto p = signedProgram("toolong", trusted_);
             // The claimed length equals the whole file. Since the footer takes up part of that
             // file, a signature of this length would have to begin before byte 0.
             replaceFooter(p, static_cast<uint32_t>(fs::file_size(p)), 1);
             return p;
         },
         sec::errSecCSSignatureFailed},
        {"signature length beyond the bound",
         [&] {
             auto p = signedProgram("huge", trusted_);
             // The largest length the field can hold. In 32-bit arithmetic, adding a 16-byte
             // footer would wrap to 15 and appear to fit, so this case guards the bound as well as
             // the comparison with the file size.
             replaceFooter(p, 0xFFFFFFFFu, 1);
             return p;
         },
         sec::errSecCSSignatureFailed},
        {"zero signature length",
         [&] {
             auto p = signedProgram("zero", trusted_);
             // The footer itself is well formed, so the file claims to be signed. With no
             // signature behind the claim the answer is a failure, not "unsigned".
             replaceFooter(p, 0, 1);
             return p;
         },
         sec::errSecCSSignatureFailed},
        {"unknown format version",
         [&] {
             auto p = signedProgram("version", trusted_);
             // Reads the true length back from the last 16 bytes, so that the version is the one
             // thing the new footer changes. With a wrong length the case could fail for another
             // reason.
             auto cms = sec::codesignature::parseFooter(
                 reinterpret_cast<const unsigned char*>(readAll(p).c_str() + fs::file_size(p) - 16));
             replaceFooter(p, cms->cmsLength, 2);
             return p;
         },
         sec::errSecCSSignatureUnsupported},
        {"signed under an untrusted root", [&] { return signedProgram("other", other); }, sec::CSSMERR_TP_NOT_TRUSTED},
        {"self-made certificate with a trusted name", [&] { return signedProgram("self", self); },
         sec::CSSMERR_TP_NOT_TRUSTED},
        {"chain without its intermediate", [&] { return signedProgram("leafonly", leafOnly); },
         sec::CSSMERR_TP_NOT_TRUSTED},
        {"certificate for servers, not code", [&] { return signedProgram("server", server); },
         sec::CSSMERR_TP_NOT_TRUSTED},
        {"expired signing certificate", [&] { return signedProgram("expired", expired); },
         sec::CSSMERR_TP_CERT_EXPIRED},
        {"re-signed by an untrusted signer",
         [&] {
             auto p = signedProgram("resigned", trusted_);
             // Signing again replaces the earlier signature instead of adding to it, so nothing of
             // the trusted signer is left to vouch for the file.
             codesign::signFile(p.string(), kIdentifier, other.key, other.chain);
             return p;
         },
         sec::CSSMERR_TP_NOT_TRUSTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.make();
        ns::ErrorPtr error;
        const sec::OSStatus status = checkPath(path, nullptr, &error);
        EXPECT_EQ(status, c.expected);
        if (c.expected != sec::errSecSuccess) {
            // ASSERT, because the lines below dereference the error. It has to carry the same code
            // as the returned status, so callers may rely on either one.
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), ns::NSOSStatusErrorDomain);
            EXPECT_EQ(error->code(), c.expected);
        } else {
            EXPECT_FALSE(error);
        }
    }
}

// Waits until the file's ctime lies well behind the clock, so that a check of it may keep what it read.
void letSettle(const fs::path& path) {
    // Taken from the steady clock, so a change to the system time cannot stretch the wait. The
    // file's age, in contrast, must come from the real-time clock, which file times are given in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        struct stat st {};
        timespec now{};
        // A fatal assertion in a helper returns from the helper alone; the calling test carries on
        // with the failure recorded.
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        ::clock_gettime(CLOCK_REALTIME, &now);
        // The nanosecond part may be negative and the sum still comes out right. With the clock at
        // 10.1 s and a ctime of 9.9 s, it is 1 s minus 0.8 s, which is 200 ms; the loop then
        // sleeps for the missing 50 ms and looks again.
        const auto age = std::chrono::seconds(now.tv_sec - st.st_ctim.tv_sec) +
                         std::chrono::nanoseconds(now.tv_nsec - st.st_ctim.tv_nsec);
        if (age > std::chrono::milliseconds(250)) return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(250) - age);
    }
}

// Writes bytes into the file where it stands (same inode, same size) and puts its times of access and
// modification back as they were, as someone hiding a change would.
void patchInPlace(const fs::path& path, off_t offset, const std::string& bytes) {
    // Read before the write, since the write itself moves the modification time that has to be put
    // back.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
    // futimens takes the access time first and the modification time second. No call sets ctime to
    // a chosen value: the write and this very call both advance it, and that is the trace left for
    // a check to notice.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

// A program checked once is not hashed again while unchanged; every way of changing its bytes is seen by
// the next check, however the file's size and mtime were kept.
TEST_F(CodeSigningTest, AChangedProgramIsCheckedAfreshAfterAnEarlierCheck) {
    image_ = "/usr/bin/true";
    const fs::path path = signedProgram("kept", trusted_);
    const std::string original = readAll(path);
    struct Case {
        const char* name;
        std::function<void()> change;
        sec::OSStatus expected;
    };
    // The cases run in order on one path. Two of them edit or swap in different bytes, and the
    // other two touch or replace the file with its original content, which must pass although
    // inode or ctime has changed.
    const Case cases[] = {
        {"a byte changed in place, times put back",
         [&] { patchInPlace(path, 4096, std::string(1, original[4096] ^ 0x5a)); }, sec::errSecCSSignatureFailed},
        {"the byte put back", [&] { patchInPlace(path, 4096, std::string(1, original[4096])); }, sec::errSecSuccess},
        {"replaced by a file of the same size",
         [&] {
             std::string bytes = original;
             // Still within the program image. The rename that follows gives the path a new inode,
             // while the size matches the original exactly.
             bytes[8192] = char(bytes[8192] ^ 0x5a);
             writeAll(dir_.path() / "same-size", bytes);
             fs::rename(dir_.path() / "same-size", path);
         },
         sec::errSecCSSignatureFailed},
        {"the signed file put back by rename",
         [&] {
             writeAll(dir_.path() / "again", original);
             fs::rename(dir_.path() / "again", path);
         },
         sec::errSecSuccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked when settled, so the check may keep its digest; then changed and checked at once, and
        // once more when the change has settled.
        letSettle(path);
        EXPECT_EQ(checkPath(path), sec::errSecSuccess);
        // The second check may be answered from what the first one kept; it must give the same
        // verdict.
        EXPECT_EQ(checkPath(path), sec::errSecSuccess);
        c.change();
        // No wait before this check: the change is at its most recent here, when a coarse
        // timestamp is least able to tell it from the state before.
        EXPECT_EQ(checkPath(path), c.expected);
        letSettle(path);
        // By now the check may keep its result again. What it keeps must be the verdict on the new
        // bytes, not the earlier success.
        EXPECT_EQ(checkPath(path), c.expected);
        if (c.expected != sec::errSecSuccess) {
            // Every case starts by expecting a valid file, so one that spoiled it puts the
            // original back. The rename swaps in a complete file in one step.
            writeAll(dir_.path() / "restore", original);
            fs::rename(dir_.path() / "restore", path);
        }
    }
}

// A file that others may write can change under a shared mapping without a new ctime: its check never
// rests on an earlier one.
TEST_F(CodeSigningTest, AProgramOthersCanWriteIsHashedOnEveryCheck) {
    image_ = "/usr/bin/true";
    const fs::path path = signedProgram("shared", trusted_);
    // Done after signing, since the mode is what this test varies; the signature covers the file's
    // bytes, so the check below still succeeds.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const size_t size = fs::file_size(path);
    // The mapping stays valid after the descriptor is closed. MAP_SHARED is essential: stores to a
    // private mapping would stay in this process and never reach the file.
    auto* bytes = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(bytes, MAP_FAILED);
    ::close(fd);
    const char was = bytes[4096];
    bytes[4096] = was;  // the page is writable and dirty from here on: later stores need no fault
    // Settling first puts the file in the state where an ordinary program's digest could be kept,
    // so that the mode is the remaining reason to hash again.
    letSettle(path);
    EXPECT_EQ(checkPath(path), sec::errSecSuccess);
    // A plain store with no system call. Reads of the file see it at once, because they are served
    // from the same page cache as the shared mapping.
    bytes[4096] = char(was ^ 0x5a);
    EXPECT_EQ(checkPath(path), sec::errSecCSSignatureFailed);
    bytes[4096] = was;
    ::munmap(bytes, size);
}

TEST_F(CodeSigningTest, MissingFilesAndFoldersAreNotCode) {
    sec::SecStaticCodeRef code;
    EXPECT_EQ(sec::SecStaticCodeCreateWithPath(ns::URL::fileURLWithPath((dir_.path() / "absent").string()), 0, &code),
              sec::errSecCSStaticCodeNotFound);
    // An existing folder, but without the layout of a bundle, so it leads to no program.
    EXPECT_EQ(sec::SecStaticCodeCreateWithPath(ns::URL::fileURLWithPath(dir_.path().string()), 0, &code),
              sec::errSecCSStaticCodeNotFound);
    // A URL that is not a file URL is refused at creation with the same code as a missing file.
    EXPECT_EQ(sec::SecStaticCodeCreateWithPath(*ns::URL::URLWithString("https://example.com/a"), 0, &code),
              sec::errSecCSStaticCodeNotFound);
    EXPECT_FALSE(code);
}

// A bundle folder stands for its main program; its information may not point outside the bundle.
TEST_F(CodeSigningTest, ABundleFolderIsCheckedThroughItsProgram) {
    image_ = "/usr/bin/true";  // nothing is run here
    const fs::path bundle = dir_.path() / "Tool.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    const fs::path program = signedProgram("Tool.app/Contents/MacOS/Tool", trusted_);
    // Properly signed on purpose. If the bundle's information could lead here, the check would
    // succeed, so a refusal can come only from the rule that the program must lie inside the
    // bundle.
    signedProgram("outside", trusted_);
    const fs::path info = bundle / "Contents" / "Info.plist";
    EXPECT_EQ(checkPath(bundle), sec::errSecCSStaticCodeNotFound) << "without an information dictionary";
    struct Case {
        const char* executable;
        sec::OSStatus expected;
    };
    // Names are resolved from Contents/MacOS. "../../../outside" climbs through Contents and
    // Tool.app into the temporary folder, where a valid program of that name stands. ".." names a
    // folder, not a file, and "Absent" names nothing.
    const Case cases[] = {{"Tool", sec::errSecSuccess},
                          {"../../../outside", sec::errSecCSStaticCodeNotFound},
                          {"..", sec::errSecCSStaticCodeNotFound},
                          {"", sec::errSecCSStaticCodeNotFound},
                          {"Absent", sec::errSecCSStaticCodeNotFound}};
    for (const auto& c : cases) {
        ASSERT_TRUE(ns::writePropertyListToFile(ns::Dictionary{{"CFBundleExecutable", ns::Value(c.executable)}}, info));
        EXPECT_EQ(checkPath(bundle), c.expected) << c.executable;
    }
    flipByte(program, 10);
    // The loop left the information pointing at "Absent". Without this line the check below would
    // fail for that reason and show nothing about the changed program.
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Dictionary{{"CFBundleExecutable", ns::Value("Tool")}}, info));
    EXPECT_NE(checkPath(bundle), sec::errSecSuccess) << "a changed program";
}

TEST_F(CodeSigningTest, SigningTwiceLeavesOneSignatureOverTheSameImage) {
    image_ = "/usr/bin/true";  // nothing is run here: a small image keeps the signing and reading quick
    const fs::path once = signedProgram("once", trusted_);
    const fs::path twice = signedProgram("twice", trusted_);
    codesign::signFile(twice.string(), kIdentifier, trusted_.key, trusted_.chain);
    EXPECT_EQ(checkPath(twice), sec::errSecSuccess);
    // The original image, then exactly one signature (ECDSA signatures differ in length by a byte or so).
    const auto image = fs::file_size(image_);
    for (const fs::path& p : {once, twice}) {
        const std::string bytes = readAll(p);
        // The signature is appended, so the leading bytes must equal the unsigned program exactly,
        // after the second signing as much as after the first.
        EXPECT_EQ(bytes.substr(0, image), readAll(image_));
        auto footer = sec::codesignature::parseFooter(
            reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - sec::codesignature::kFooterSize));
        ASSERT_TRUE(footer);
        // The sizes must add up with nothing left over. An image of 1000 bytes with a 500-byte
        // signature and a 16-byte footer makes 1516; a leftover first signature would make the
        // file longer than the sum.
        EXPECT_EQ(image + footer->cmsLength + sec::codesignature::kFooterSize, bytes.size());
    }
    // Signing must leave the mode alone, or a signed program might no longer be executable.
    EXPECT_EQ(fs::status(twice).permissions(), fs::status(image_).permissions());
}

TEST_F(CodeSigningTest, SigningRefusesAKeyOfAnotherCertificateAndBadIdentifiers) {
    const fs::path path = copyProgram("mismatch");
    auto other = bxtest::writeSigningFiles(dir_.path(), "other", otherLeaf_, {});
    // The key belongs to one certificate and the chain begins with another. Signing must refuse
    // here, rather than produce a file that fails at a later check.
    EXPECT_THROW(codesign::signFile(path.string(), kIdentifier, other.key, trusted_.chain), std::runtime_error);
    for (const char* bad : {"", "has space", "quote\"d", "new\nline"})
        EXPECT_THROW(codesign::signFile(path.string(), bad, trusted_.key, trusted_.chain), std::runtime_error) << bad;
    EXPECT_EQ(checkPath(path), sec::errSecCSUnsigned);  // left as it was
}

TEST_F(CodeSigningTest, AnchorsFolderWritableByOthersIsIgnored) {
    const fs::path path = signedProgram("signed", trusted_);
    // Shows that the file passes while the modes are right, so the refusals below come from the
    // modes alone.
    ASSERT_EQ(checkPath(path), sec::errSecSuccess);
    ::chmod(anchors_.c_str(), 0777);
    // The anchor in the folder has not changed, yet it no longer counts, because others could add
    // their own beside it. The earlier success must not carry over either.
    EXPECT_EQ(checkPath(path), sec::CSSMERR_TP_NOT_TRUSTED);
    ::chmod(anchors_.c_str(), 0755);
    ::chmod((anchors_ / "anchor0.pem").c_str(), 0666);
    // The folder is back to normal and only the anchor file is writable, so folder and file must
    // each be looked at.
    EXPECT_EQ(checkPath(path), sec::CSSMERR_TP_NOT_TRUSTED);
}

TEST_F(CodeSigningTest, SigningInformationListsTheChainSignerFirst) {
    const fs::path path = signedProgram("signed", trusted_);
    sec::SecStaticCodeRef code;
    ASSERT_EQ(sec::SecStaticCodeCreateWithPath(ns::URL::fileURLWithPath(path.string()), 0, &code), sec::errSecSuccess);
    ns::Dictionary info;
    ASSERT_EQ(sec::SecCodeCopySigningInformation(code, sec::kSecCSSigningInformation, &info), sec::errSecSuccess);
    const ns::Value infoValue(info);
    EXPECT_EQ(infoValue.stringForKey(sec::kSecCodeInfoIdentifier), kIdentifier);
    const ns::Value* certs = infoValue.find(sec::kSecCodeInfoCertificates);
    ASSERT_TRUE(certs && certs->array());
    // Leaf, intermediate and root, as written into the signing files by SetUp. Fixing the size
    // here keeps the indexing below in range.
    ASSERT_EQ(certs->array()->size(), 3u);
    const char* names[] = {"Test Developer", "Test Code Intermediate", "Test Code Root"};
    for (size_t i = 0; i < 3; ++i) {
        auto cert = sec::SecCertificateCreateWithData(*(*certs->array())[i].data());
        ASSERT_TRUE(cert);
        auto values = sec::SecCertificateCopyValues(cert, nullptr);
        ASSERT_TRUE(values);
        const ns::Value all(*values);
        // The value is an array even for a single common name, hence the index below.
        const ns::Value* cn = all.find(sec::kSecOIDCommonName)->find(sec::kSecPropertyKeyValue);
        EXPECT_EQ(*(*cn->array())[0].string(), names[i]);
    }
    // The leaf's subject in order, labelled by attribute.
    auto leaf = sec::SecCertificateCopyValues(sec::SecCertificateCreateWithData(*(*certs->array())[0].data()), nullptr);
    const ns::Value leafValues(*leaf);
    const ns::Value* subject = leafValues.find(sec::kSecOIDX509V1SubjectName)->find(sec::kSecPropertyKeyValue);
    ASSERT_TRUE(subject && subject->array());
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& e : *subject->array())
        entries.emplace_back(*e.stringForKey(sec::kSecPropertyKeyLabel), *e.stringForKey(sec::kSecPropertyKeyValue));
    // The team shows up twice because leaf_ was built with it both as organizational unit and as
    // subject identifier. Comparing whole vectors fixes the order and rules out further entries.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {std::string(sec::kSecOIDX509V1CertificateSubjectUniqueId), kTeam},
        {std::string(sec::kSecOIDOrganizationName), "Test Org"},
        {std::string(sec::kSecOIDOrganizationalUnitName), kTeam},
        {std::string(sec::kSecOIDCommonName), "Test Developer"}};
    EXPECT_EQ(entries, expected);

    // Nothing to report for an unsigned file; certificates are not parsed from garbage.
    const fs::path unsigned_ = copyProgram("unsigned");
    ASSERT_EQ(sec::SecStaticCodeCreateWithPath(ns::URL::fileURLWithPath(unsigned_.string()), 0, &code),
              sec::errSecSuccess);
    // An unsigned file is not an error here. The dictionary still holds the signed program's
    // details from above, so finding it empty shows that the call replaces earlier contents.
    EXPECT_EQ(sec::SecCodeCopySigningInformation(code, sec::kSecCSSigningInformation, &info), sec::errSecSuccess);
    EXPECT_TRUE(info.empty());
    EXPECT_FALSE(sec::SecCertificateCreateWithData(ns::Data{0x30, 0x03, 0x02, 0x01, 0x01}));
    ns::ErrorPtr error;
    // A null certificate gives a null result together with an error.
    EXPECT_FALSE(sec::SecCertificateCopyValues(nullptr, &error));
    EXPECT_TRUE(error);
}

// The same trust rule for certificates a signature of another format carries (installer packages).
TEST_F(CodeSigningTest, ACarriedChainIsTrustedOnlyToACodeSigningAnchor) {
    const auto der = [](const TestCertificate& c) {
        // Starting from null makes OpenSSL allocate the buffer, which the caller then owns. The
        // bytes are copied into the result before the buffer is freed.
        unsigned char* out = nullptr;
        const int length = i2d_X509(c.cert(), &out);
        ns::Data data(out, out + length);
        OPENSSL_free(out);
        return data;
    };
    struct Case {
        const char* what;
        std::vector<ns::Data> chain;
        bool trusted;
        std::string detail;
    };
    // The first certificate is taken as the signer, and the rest may come in any order. One
    // element that does not parse spoils the whole chain, even behind a good leaf.
    const std::vector<Case> cases = {
        {"whole chain", {der(leaf_), der(intermediate_), der(root_)}, true, ""},
        {"intermediates in any order", {der(leaf_), der(root_), der(intermediate_)}, true, ""},
        {"without the root", {der(leaf_), der(intermediate_)}, true, ""},
        {"intermediate missing", {der(leaf_)}, false, "signer is not trusted"},
        {"another root", {der(otherLeaf_), der(otherRoot_)}, false, "signer is not trusted"},
        {"self-made", {der(selfMade_)}, false, "signer is not trusted"},
        {"not for code", {der(serverLeaf_), der(intermediate_)}, false, "signing certificate is not for code signing"},
        {"expired", {der(expiredLeaf_), der(intermediate_)}, false, "signer is not trusted"},
        {"empty", {}, false, "signer certificate missing"},
        {"not a certificate", {der(leaf_), ns::Data{1, 2, 3}}, false, "a certificate of the chain does not parse"},
    };
    for (const auto& c : cases) {
        std::string detail;
        EXPECT_EQ(sec::SecCodeSigningChainIsTrusted(c.chain, &detail), c.trusted) << c.what;
        // Compares the beginning only, so a reason may be followed by more specific text. A
        // message shorter than the expected one still fails.
        EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail) << c.what << ": " << detail;
    }
    // Without the anchor in the folder nothing is trusted.
    fs::remove(anchors_ / "anchor0.pem");
    // The chain still carries its own root, and that must count for nothing: trust comes from the
    // folder, not from what the signature brings along.
    EXPECT_FALSE(sec::SecCodeSigningChainIsTrusted({der(leaf_), der(intermediate_), der(root_)}));
}

TEST_F(CodeSigningTest, RequirementsQuotedOrNot) {
    const fs::path good = signedProgram("good", trusted_);
    const auto other = bxtest::writeSigningFiles(dir_.path(), "other", otherLeaf_, {&otherRoot_});
    // Signed with the same identifier and by a certificate with the same team, so it meets the
    // requirement text word for word and differs only in its root.
    const fs::path untrusted = signedProgram("untrusted", other);
    struct Case {
        std::string text;
        const fs::path* program;
        sec::OSStatus expected;
    };
    const std::string id = kIdentifier, team = kTeam;
    // Quotes and the equals sign after "identifier" are optional, and the comparison is
    // case-sensitive. "anchor apple generic" is met here by a chain that ends at the test's own
    // root. For the untrusted program the trust error is returned, not a failed requirement, so
    // the signer is judged even where the text would match.
    const Case cases[] = {
        {"identifier " + id + " and anchor apple generic and certificate leaf[subject.OU] = " + team, &good,
         sec::errSecSuccess},
        {"identifier \"" + id + "\" and anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"",
         &good, sec::errSecSuccess},
        {"identifier = \"" + id + "\"", &good, sec::errSecSuccess},
        {"certificate leaf[subject.CN] = \"Test Developer\"", &good, sec::errSecSuccess},
        {"identifier com.brellix.other and anchor apple generic and certificate leaf[subject.OU] = " + team, &good,
         sec::errSecCSReqFailed},
        {"identifier COM.BRELLIX.TEST.WAITER", &good, sec::errSecCSReqFailed},
        {"identifier " + id + " and anchor apple generic and certificate leaf[subject.OU] = OTHERTEAM", &good,
         sec::errSecCSReqFailed},
        {"identifier " + id + " and certificate leaf[subject.O] = \"Test Org\"", &good, sec::errSecSuccess},
        {"identifier " + id + " and anchor apple generic and certificate leaf[subject.OU] = " + team, &untrusted,
         sec::CSSMERR_TP_NOT_TRUSTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(checkPath(*c.program, requirement(c.text)), c.expected);
    }
}

TEST(CodeRequirementText, MalformedRequirementsAreRefused) {
    // Mostly near misses of valid text: a keyword without its value, a missing "generic" or "=",
    // an operator or certificate position that is not supported, an open quote, a dangling "and",
    // trailing text, an unknown subject field. Refusing them matters because a requirement that
    // was half understood would check less than its author wrote.
    for (const char* text :
         {"", "identifier", "anchor apple", "anchor apple generic or identifier x", "identifier \"unterminated",
          "certificate root[subject.OU] = X", "certificate leaf[subject.OU] X", "identifier x and",
          "identifier x; rm -rf /", "certificate leaf[subject.serialNumber] = 1"}) {
        sec::SecRequirementRef r;
        EXPECT_EQ(sec::SecRequirementCreateWithString(text, 0, &r), sec::errSecCSReqInvalid) << text;
        EXPECT_FALSE(r);
    }
}

// ---- running processes ----

// A program that runs until its input is closed.
class RunningProgram : public bxtest::Child {
public:
    // An empty argument means that none is passed, rather than an empty one. The XPC test uses the
    // argument to hand over the endpoint to connect to.
    explicit RunningProgram(const fs::path& program, const std::string& argument = {})
        : bxtest::Child(argument.empty() ? bxtest::Launch::program(program.string())
                                         : bxtest::Launch::program(program.string(), {argument})) {}
    void stop() { wait(); }
};

// Finds the process first and judges it second, returning the first failure. A process that cannot
// be found therefore gives errSecCSNoSuchCode, whatever the requirement says.
sec::OSStatus checkProcess(const ns::Dictionary& attributes, const sec::SecRequirementRef& requirement) {
    sec::SecCodeRef code;
    const sec::OSStatus status = sec::SecCodeCopyGuestWithAttributes(nullptr, attributes, 0, &code);
    if (status != sec::errSecSuccess) return status;
    return sec::SecCodeCheckValidityWithErrors(code, 0, requirement, nullptr);
}

// The explicit 64-bit integer matters: a pid given as a string is refused, as the last test shows.
ns::Dictionary byPid(pid_t pid) { return {{std::string(sec::kSecGuestAttributePid), int64_t{pid}}}; }

TEST_F(CodeSigningTest, ARunningProcessIsCheckedAgainstItsOwnImage) {
    const auto req = requirement(std::string("identifier ") + kIdentifier +
                                 " and anchor apple generic and certificate leaf[subject.OU] = " + kTeam);
    // Signed when started; an unsigned file has since been put at its path.
    const fs::path path = signedProgram("program", trusted_);
    RunningProgram signedRun(path);
    const fs::path unsignedCopy = copyProgram("unsigned-copy");
    // The new file is prepared under another name and moved over the path, because Linux refuses
    // to open the file of a running program for writing. The process keeps running from the old
    // inode.
    fs::rename(unsignedCopy, path);
    EXPECT_EQ(checkPath(path, req), sec::errSecCSUnsigned);
    // The path and the process now give opposite answers. Judging a process by looking up its path
    // again would fail here and, in the reversed case below, would accept an unsigned program.
    EXPECT_EQ(checkProcess(byPid(signedRun.pid()), req), sec::errSecSuccess);

    // Unsigned when started; a signed file has since been put at its path.
    RunningProgram unsignedRun(path);
    const fs::path signedCopy = signedProgram("signed-copy", trusted_);
    fs::rename(signedCopy, path);
    EXPECT_EQ(checkPath(path, req), sec::errSecSuccess);
    EXPECT_EQ(checkProcess(byPid(unsignedRun.pid()), req), sec::errSecCSUnsigned);

    // The code object made while the process ran keeps its image.
    sec::SecCodeRef code;
    ASSERT_EQ(sec::SecCodeCopyGuestWithAttributes(nullptr, byPid(signedRun.pid()), 0, &code), sec::errSecSuccess);
    EXPECT_EQ(code->pid(), signedRun.pid());
    signedRun.stop();
    // The process has ended, so this success rests on what the object took hold of while it was
    // alive.
    EXPECT_EQ(sec::SecCodeCheckValidityWithErrors(code, 0, req, nullptr), sec::errSecSuccess);
}

// A signed program whose process runs code its signature does not cover is not valid code: libraries given
// to the dynamic loader, a tracer, a program file others can write. The same program alone passes.
TEST_F(CodeSigningTest, AProcessRunningOtherCodeThanItsSignedImageIsNotValid) {
    const auto req = requirement(std::string("identifier ") + kIdentifier + " and anchor apple generic");
    const fs::path path = signedProgram("program", trusted_);
    const std::string library = "/lib/x86_64-linux-gnu/libm.so.6";  // root's, so only the loader's list tells
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> environment;
        sec::OSStatus expected;
    };
    // The presence of one of these variables is enough: the audit library does not exist, and the
    // case is refused all the same. LD_BIND_NOW brings in no other code and must pass, so a rule
    // that refused everything beginning with LD_ would be too wide.
    const std::vector<Case> cases{
        {"alone", {}, sec::errSecSuccess},
        {"preloaded", {{"LD_PRELOAD", library}}, sec::errSecCSGuestInvalid},
        {"audited", {{"LD_AUDIT", dir_.path() / "missing.so"}}, sec::errSecCSGuestInvalid},
        {"library path", {{"LD_LIBRARY_PATH", dir_.path()}}, sec::errSecCSGuestInvalid},
        {"empty preload", {{"LD_PRELOAD", ""}}, sec::errSecCSGuestInvalid},
        {"another variable", {{"LD_BIND_NOW", "1"}}, sec::errSecSuccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto launch = bxtest::Launch::program(path.string());
        // The sanitizer's runtime would refuse to come after a preloaded library.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        // Appends to options already in force instead of replacing them, so a run under the
        // sanitizer keeps its settings.
        launch.set("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0");
        for (const auto& [name, value] : c.environment) launch.set(name, value);
        bxtest::Child run(std::move(launch));
        sec::SecCodeRef code;
        // Finding the process succeeds for every case; the verdict on its environment comes from
        // the validity check.
        ASSERT_EQ(sec::SecCodeCopyGuestWithAttributes(nullptr, byPid(run.pid()), 0, &code), sec::errSecSuccess);
        ns::ErrorPtr error;
        EXPECT_EQ(sec::SecCodeCheckValidityWithErrors(code, 0, req, &error), c.expected);
        if (c.expected != sec::errSecSuccess) {
            ASSERT_TRUE(error);
            // The error has to name the variable, so that whoever reads it can tell why a
            // correctly signed program was refused.
            EXPECT_NE(ns::Value(error->userInfo()).description().find("LD_"), std::string::npos);
        }
        run.closeInput();
        // Exit status 0 shows that the program ran to its normal end under this environment, so
        // the verdict was about a working process.
        EXPECT_EQ(run.wait(), 0);
    }

    // Traced: the check fails while a tracer is attached and passes again once it has left.
    RunningProgram traced(path);
    sec::SecCodeRef code;
    // One object serves the checks during and after tracing, which shows that tracing is looked at
    // on every check and not settled when the object is made.
    ASSERT_EQ(sec::SecCodeCopyGuestWithAttributes(nullptr, byPid(traced.pid()), 0, &code), sec::errSecSuccess);
    // PTRACE_SEIZE attaches without stopping the process, so the first check meets a tracee that
    // is still running.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, traced.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(sec::SecCodeCheckValidityWithErrors(code, 0, req, nullptr), sec::errSecCSGuestInvalid);
    // Detaching needs the tracee stopped.
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, traced.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    int stopped = 0;
    // Waits for the stop that the interrupt asked for. Detaching before it has been reported would
    // fail, since the kernel accepts the request only for a stopped tracee.
    ASSERT_EQ(::waitpid(traced.pid(), &stopped, __WALL), traced.pid());
    ASSERT_EQ(::ptrace(PTRACE_DETACH, traced.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(sec::SecCodeCheckValidityWithErrors(code, 0, req, nullptr), sec::errSecSuccess);
    traced.closeInput();
    traced.stop();

    // Its own program file writable by every account: anyone could have changed the code it maps.
    fs::permissions(path, fs::perms::all);
    RunningProgram writable(path);
    EXPECT_EQ(checkProcess(byPid(writable.pid()), req), sec::errSecCSGuestInvalid);
    writable.closeInput();
    writable.stop();
}

// Code written into memory and made executable (what a tracer leaves behind after it has detached) is no
// file's: the process is not valid code. The same program without that page passes.
TEST_F(CodeSigningTest, AProcessWithAnAnonymousExecutableMappingIsNotValid) {
    const auto req = requirement(std::string("identifier ") + kIdentifier + " and anchor apple generic");
    const fs::path path = signedProgram("program", trusted_);
    for (const bool anonymous : {false, true}) {
        SCOPED_TRACE(anonymous ? "anonymous code" : "alone");
        auto launch = bxtest::Launch::program(path.string());
        // The waiter maps the page itself when it finds this variable, so no tracer is involved
        // and the mapping is the only difference between the two runs.
        if (anonymous) launch.set("BX_WAITER_ANONYMOUS_CODE", "1");
        bxtest::Child run(std::move(launch));
        // The page is mapped before the program reads its input: wait until it shows.
        const std::string maps = "/proc/" + std::to_string(run.pid()) + "/maps";
        // Without the wait, the check could run before the page exists and wrongly report a valid
        // process. The plain run has nothing to wait for.
        ASSERT_TRUE(bxtest::waitUntil(
            [&] {
                if (!anonymous) return true;
                std::ifstream in(maps);
                for (std::string line; std::getline(in, line);) {
                    while (!line.empty() && line.back() == ' ') line.pop_back();
                    // The text is 22 characters long and has to end the line: executable, private,
                    // offset 0, device 00:00, inode 0 and no name. The kernel's own [vdso] mapping
                    // has the same fields but a name after them, so it does not match.
                    if (line.find(" r-xp 00000000 00:00 0") == line.size() - 22) return true;
                }
                return false;
            },
            std::chrono::seconds(30)));
        sec::SecCodeRef code;
        ASSERT_EQ(sec::SecCodeCopyGuestWithAttributes(nullptr, byPid(run.pid()), 0, &code), sec::errSecSuccess);
        ns::ErrorPtr error;
        EXPECT_EQ(sec::SecCodeCheckValidityWithErrors(code, 0, req, &error),
                  anonymous ? sec::errSecCSGuestInvalid : sec::errSecSuccess);
        if (anonymous) {
            ASSERT_TRUE(error);
            EXPECT_NE(ns::Value(error->userInfo()).description().find("anonymous mapping"), std::string::npos)
                << ns::Value(error->userInfo()).description();
        }
        run.closeInput();
        EXPECT_EQ(run.wait(), 0);
    }
}

TEST_F(CodeSigningTest, AProcessDescriptorMustNameTheProcess) {
    const fs::path path = signedProgram("program", trusted_);
    RunningProgram first(path);
    RunningProgram second(path);
    // Called through syscall, so it does not depend on the C library having a wrapper. The
    // descriptor refers to this one process, unlike a pid, which can be given out again.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, first.pid(), 0));
    ASSERT_GE(pidfd, 0);
    ns::Dictionary pinned = byPid(first.pid());
    pinned[std::string(sec::kSecGuestAttributeProcessDescriptor)] = int64_t{pidfd};
    EXPECT_EQ(checkProcess(pinned, nullptr), sec::errSecSuccess);

    // The descriptor of one process with the pid of another.
    ns::Dictionary mismatched = byPid(second.pid());
    mismatched[std::string(sec::kSecGuestAttributeProcessDescriptor)] = int64_t{pidfd};
    // Both processes are alive and run the same valid program, so the refusal comes solely from
    // the pid and the descriptor disagreeing.
    EXPECT_EQ(checkProcess(mismatched, nullptr), sec::errSecCSNoSuchCode);

    // Once the process is gone, its descriptor names nothing, whatever now has its pid.
    const pid_t gone = first.pid();
    first.stop();
    // The same dictionary passed while the process was alive. The descriptor is still open at this
    // point, so an open descriptor alone does not prove a live process.
    EXPECT_EQ(checkProcess(pinned, nullptr), sec::errSecCSNoSuchCode);
    EXPECT_EQ(checkProcess(byPid(gone), nullptr), sec::errSecCSNoSuchCode);
    ::close(pidfd);
}

// Hands each accepted connection to the test.
class PeerCollector : public ns::NSXPCListenerDelegate {
public:
    // Gives the connection to the oldest outstanding request. With none outstanding it is still
    // accepted, but the test gets no handle on it, so next() has to be called before the peer
    // starts.
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->resume();
        std::lock_guard guard(lock_);
        if (!pending_.empty()) {
            pending_.front().set_value(connection);
            pending_.erase(pending_.begin());
        }
        return true;
    }
    // The future shares state with the promise, so it remains good when the vector grows or the
    // promise is erased after being fulfilled.
    std::future<std::shared_ptr<ns::NSXPCConnection>> next() {
        std::lock_guard guard(lock_);
        pending_.emplace_back();
        return pending_.back().get_future();
    }

private:
    std::mutex lock_;
    // Requests in the order they were made. The lock is needed because next() and the delegate
    // call may come from different threads.
    std::vector<std::promise<std::shared_ptr<ns::NSXPCConnection>>> pending_;
};

// Names the peer by pid and descriptor together, so a reused pid cannot stand in for it. The
// dictionary holds just the descriptor's number, so the connection should outlive its use.
ns::Dictionary pinnedPeer(const ns::NSXPCConnection& connection) {
    return {{std::string(sec::kSecGuestAttributePid), int64_t{connection.processIdentifier()}},
            {std::string(sec::kSecGuestAttributeProcessDescriptor), int64_t{connection.peerProcessDescriptor()}}};
}

TEST_F(CodeSigningTest, AnXPCPeerIsCheckedThroughThePinnedProcess) {
    bxtest::TempDir xpcRoot("codesigning-xpc");
    ::chmod(xpcRoot.path().c_str(), 0755);
    ::setenv("BX_XPC_ROOT", xpcRoot.path().c_str(), 1);
    auto collector = std::make_shared<PeerCollector>();
    auto listener = ns::NSXPCListener::anonymousListener();
    listener->setDelegate(collector);
    ASSERT_TRUE(listener->resume());
    const std::string endpoint = listener->endpoint()->socketPath();
    const auto req = requirement(std::string("identifier ") + kIdentifier +
                                 " and anchor apple generic and certificate leaf[subject.OU] = " + kTeam);
    const fs::path path = dir_.path() / "peer";

    // Signed when it connected; the file at its path is unsigned by the time the peer is judged.
    fs::rename(signedProgram("signed-peer", trusted_), path);
    // Requested before the peer is launched, or its connection could arrive with nobody waiting
    // for it.
    auto accepted = collector->next();
    RunningProgram signedPeer(path, endpoint);
    // The limit turns a peer that never connects into a failed test; get() on its own would block
    // forever.
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto connection = accepted.get();
    fs::rename(copyProgram("unsigned-peer"), path);
    // The path is merely a name and reads the same after the swap, although an unsigned file now
    // stands there. That is why the next check goes through the pinned process.
    EXPECT_EQ(connection->peerExecutablePath(), path.string());
    EXPECT_EQ(checkProcess(pinnedPeer(*connection), req), sec::errSecSuccess);
    EXPECT_EQ(checkPath(path, req), sec::errSecCSUnsigned);

    // Unsigned when it connected; a signed file is at its path by the time it is judged.
    accepted = collector->next();
    RunningProgram unsignedPeer(path, endpoint);
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto second = accepted.get();
    fs::rename(signedProgram("signed-again", trusted_), path);
    // The dangerous direction: a check by path would accept this peer, since a properly signed
    // file has been put where its program was.
    EXPECT_EQ(checkProcess(pinnedPeer(*second), req), sec::errSecCSUnsigned);
    EXPECT_EQ(checkPath(path, req), sec::errSecSuccess);

    signedPeer.stop();
    unsignedPeer.stop();
    connection->invalidate();
    second->invalidate();
    listener->invalidate();
    ::unsetenv("BX_XPC_ROOT");
}

TEST(CodeGuestAttributes, UnknownOrMissingAttributesAreRefused) {
    sec::SecCodeRef code;
    // No attributes, a pid of the wrong type and a negative pid all count as naming no process.
    EXPECT_EQ(sec::SecCodeCopyGuestWithAttributes(nullptr, {}, 0, &code), sec::errSecCSNoSuchCode);
    EXPECT_EQ(sec::SecCodeCopyGuestWithAttributes(nullptr, {{"pid", "1"}}, 0, &code), sec::errSecCSNoSuchCode);
    EXPECT_EQ(sec::SecCodeCopyGuestWithAttributes(nullptr, {{"pid", int64_t{-4}}}, 0, &code), sec::errSecCSNoSuchCode);
    // The pid is this very process, so it is valid. The unknown attribute beside it must cause a
    // refusal, because ignoring it would leave a caller believing that it had been honoured.
    EXPECT_EQ(
        sec::SecCodeCopyGuestWithAttributes(nullptr, {{"pid", int64_t{::getpid()}}, {"audit", int64_t{1}}}, 0, &code),
        sec::errSecCSUnsupportedGuestAttributes);
    EXPECT_FALSE(code);
}

}  // namespace
