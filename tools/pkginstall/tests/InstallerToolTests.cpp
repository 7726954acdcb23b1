// The installer and pkgutil tools as root in the installed agent's namespace (never against the machine's
// own "/"): payload, modes, owners, links, receipts; refusals before any write; signers; scripts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"
#include "tests/support/TempDir.h"
#include "tools/bxpackage/OpcWriter.h"
#include "tools/bxpackage/ZipWriter.h"
#include "tools/codesign/CodeSigner.h"
#include "tools/pkginstall/PackageWriter.h"

namespace {

namespace fs = std::filesystem;
using namespace pkginstall;
using bxpackage::Bytes;

// Shared by every component that tool() makes; the checks look for the payload below it.
constexpr char kLocation[] = "/usr/local/com.example/Tool";
constexpr char kReceipts[] = "/var/db/receipts";

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A missing file reads as an empty string, so comparing with a non-empty text also fails when the
// file is not there.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void addFolder(Component& c, const std::string& path, mode_t mode) {
    c.bom.push_back({EntryKind::folder, path, mode, 0, "", ""});
}
// The contents are keyed by the index the entry is about to get, so they must be stored before the
// push_back. Size and digest are left unset here; a test that sets them afterwards makes a Bom
// that disagrees with the payload.
void addFile(Component& c, const std::string& path, mode_t mode, const Bytes& bytes) {
    c.contents[c.bom.size()] = bytes;
    c.bom.push_back({EntryKind::file, path, mode, 0, "", ""});
}
// The mode stays 0 because a link's line in the Bom has no mode field.
void addLink(Component& c, const std::string& path, const std::string& target) {
    c.bom.push_back({EntryKind::link, path, 0, 0, "", target});
}

// Over one chunk, so the file is read back from two parts.
Bytes bigFile() {
    Bytes bytes(kChunkSize + 5);
    // i * 7 alone repeats every 256 bytes; adding i / 4096 shifts each following block by one, so
    // byte 0 is 0 and byte 4096 is 1. Neighbouring blocks that were swapped or repeated would show
    // in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 4096) & 0xff);
    return bytes;
}

// The order of the entries matters to the tests, which reach them by index: 0 is bin, 1 is
// bin/tool, 2 is bin/current. Further entries must be added at the end, or those tests would
// change the wrong one.
Component tool(const std::string& version, const std::string& toolText) {
    Component c;
    c.info = {"com.example.tool", version, kLocation};
    addFolder(c, "bin", 0755);
    addFile(c, "bin/tool", 0755, bytesOf(toolText));
    addLink(c, "bin/current", "tool");
    addLink(c, "bin/env", "/usr/bin/env");
    addFolder(c, "private", 0700);
    addFile(c, "private/secret", 0600, bytesOf("not for others"));
    addFile(c, "empty", 0644, {});
    // On Linux a change of owner can clear the set-user-ID bit, so this entry shows whether the
    // final mode still holds after the owner is set.
    addFile(c, "setid", 04750, bytesOf("mode bits kept"));
    return c;
}

// Gives each test its own installed agent's namespace and a folder for packages. The programs run
// inside that namespace with inside paths, while the test process looks at the results through
// outside(), so a check that forgets outside() would look at the machine's own files.
class InstallerTool : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = std::make_unique<bxtest::InstalledAgent>();
        BX_REQUIRE(*agent_);
        // The place that the escape attempts aim at. It has to exist, as is_empty throws on a
        // missing folder, and it must stay empty.
        fs::create_directories(outside("/usr/local/outside"));
    }

    fs::path outside(const std::string& inside) const { return agent_->outside(inside); }

    // Runs as root unless a uid is given, and always within the namespace.
    bxtest::Result run(const char* program, std::vector<std::string> arguments, uid_t uid = 0) {
        return bxtest::run(agent_->inside(bxtest::Launch::program(program, std::move(arguments)), uid));
    }
    bxtest::Result install(const fs::path& package, uid_t uid = 0) {
        return run(INSTALLER_PROGRAM, {"-pkg", package.string(), "-target", "/"}, uid);
    }

    // The name without ".pkg" is what the installer prints as the package name, so tests pass the
    // same name here and to failed(). The default identity is the build's own; another folder
    // signs as someone else.
    fs::path write(const std::vector<Component>& components, const std::string& name,
                   const std::string& identityFolder = BUILD_IDENTITY) {
        const auto paths = codesign::identityPaths(identityFolder);
        const bxpackage::SigningIdentity identity(paths.key, paths.chain);
        const fs::path package = dir_.path() / (name + ".pkg");
        writePackage(components, identity, package);
        return package;
    }

    // The text ends in ")" and a line feed after the reason. The refusal test cuts off exactly
    // these two characters, so a change to the ending must be made there too.
    static std::string failed(const std::string& name, const std::string& reason) {
        return "installer: Package name is " + name + "\ninstaller: Installing at base path /\n" +
               "installer: The install failed (" + reason + ")\n";
    }

    // Nothing of the package on disk and no receipt.
    void expectNothingWritten(const std::string& what) {
        // Works only for a component that holds an entry "first", and only while no install has
        // succeeded in the same test, since the whole receipts folder must be empty.
        EXPECT_FALSE(fs::exists(outside(kLocation) / "first")) << what;
        EXPECT_TRUE(fs::is_empty(outside(kReceipts))) << what;
        EXPECT_TRUE(fs::is_empty(outside("/usr/local/outside"))) << what;
    }

    // With mode 0700 an ordinary user cannot reach the packages; the test that installs as such a
    // user has to open the folder first.
    bxtest::TempDir dir_{"pkginstall", 0700};
    std::unique_ptr<bxtest::InstalledAgent> agent_;
};

// Follows one package through its whole life: install of two components, a look at files and
// receipts, an update of one component, and forgetting. Each stage builds on the state the one
// before it left, so the order of the blocks matters.
TEST_F(InstallerTool, InstallsPayloadModesOwnersLinksScriptsAndReceipts) {
    Component first = tool("1.0.0", "#!/bin/sh\necho tool\n");
    // Becomes the last entry, after those of tool(), which is also its place in the --files output
    // below.
    addFile(first, "big", 0644, bigFile());
    Component branding;
    branding.info = {"com.example.branding", "1.0.0", kLocation};
    addFile(branding, "Config.plist", 0644, bytesOf("<plist/>"));
    // Runs after the first component is in place, as root, with the package, install location and target.
    branding.scripts[kPostinstall] =
        "#!/bin/sh\nset -e\ntest -x \"$2/bin/tool\"\necho \"$1|$2|$3|$(id -u)\" > \"$2/postinstall.out\"\n";
    // Checks that the script runs before its own component's payload: Config.plist must not exist
    // yet. The touch needs the install location to be there already, and the first component has
    // created it.
    branding.scripts[kPreinstall] = "#!/bin/sh\ntest ! -e \"$2/Config.plist\" && touch \"$2/preinstall.ran\"\n";
    // The space in the name checks that the path reaches the installer and the scripts as one
    // argument.
    const fs::path package = write({first, branding}, "Tool 1.0");

    const auto result = install(package);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out,
              "installer: Package name is Tool 1.0\ninstaller: Installing at base path /\n"
              "installer: The install was successful.\n");

    const fs::path root = outside(kLocation);
    struct Expected {
        const char* path;
        mode_t type;
        mode_t mode;
    };
    for (const Expected& e : std::vector<Expected>{{"bin", S_IFDIR, 0755},
                                                   {"bin/tool", S_IFREG, 0755},
                                                   {"bin/current", S_IFLNK, 0777},
                                                   {"private", S_IFDIR, 0700},
                                                   {"private/secret", S_IFREG, 0600},
                                                   {"empty", S_IFREG, 0644},
                                                   {"setid", S_IFREG, 04750},
                                                   {"big", S_IFREG, 0644},
                                                   {"Config.plist", S_IFREG, 0644}}) {
        // lstat looks at the link itself; stat would report the type and mode of bin/tool for
        // bin/current.
        struct stat info {};
        ASSERT_EQ(::lstat((root / e.path).c_str(), &info), 0) << e.path;
        EXPECT_EQ(info.st_mode & S_IFMT, e.type) << e.path;
        // The mask keeps the set-ID and sticky bits, so 04750 is compared in full. A symbolic link
        // shows 0777 on Linux whatever the Bom holds.
        EXPECT_EQ(info.st_mode & 07777, e.mode) << e.path;
        EXPECT_EQ(info.st_uid, 0u) << e.path;
        EXPECT_EQ(info.st_gid, 0u) << e.path;
    }
    EXPECT_EQ(readFile(root / "bin/tool"), "#!/bin/sh\necho tool\n");
    EXPECT_EQ(fs::read_symlink(root / "bin/current"), "tool");
    EXPECT_EQ(fs::read_symlink(root / "bin/env"), "/usr/bin/env");
    EXPECT_EQ(readFile(root / "private/secret"), "not for others");
    EXPECT_EQ(fs::file_size(root / "empty"), 0u);
    const Bytes big = bigFile();
    EXPECT_EQ(readFile(root / "big"), std::string(big.begin(), big.end()));
    EXPECT_TRUE(fs::exists(root / "preinstall.ran"));
    // The four values are the package path, the install location, the target and the uid, which is
    // 0 for root.
    EXPECT_EQ(readFile(root / "postinstall.out"), package.string() + "|" + kLocation + "|/|0\n");
    // No sibling of a written file is left behind.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();

    const auto receipt = ns::dictionaryWithContentsOfFile(outside(kReceipts) / "com.example.tool.plist");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(*receipt->at("PackageIdentifier").string(), "com.example.tool");
    EXPECT_EQ(*receipt->at("PackageVersion").string(), "1.0.0");
    EXPECT_EQ(*receipt->at("InstallPrefixPath").string(), "usr/local/com.example/Tool");
    EXPECT_EQ(*receipt->at("PackageFileName").string(), "Tool 1.0.pkg");
    EXPECT_TRUE(fs::exists(outside(kReceipts) / "com.example.branding.bom"));

    auto listed = run(PKGUTIL_PROGRAM, {"--pkgs"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "com.example.branding\ncom.example.tool\n");
    listed = run(PKGUTIL_PROGRAM, {"--files", "com.example.tool"});
    EXPECT_EQ(listed.status, 0);
    // The files come in the order of the Bom, not sorted: bin/tool stands before bin/current. The
    // package identifiers above are sorted, so branding comes first although it was installed
    // second.
    EXPECT_EQ(listed.out, "bin\nbin/tool\nbin/current\nbin/env\nprivate\nprivate/secret\nempty\nsetid\nbig\n");
    // A plain user reads the receipts but cannot forget one.
    EXPECT_EQ(run(PKGUTIL_PROGRAM, {"--pkgs"}, agent_->userUid()).out, "com.example.branding\ncom.example.tool\n");
    EXPECT_EQ(run(PKGUTIL_PROGRAM, {"--forget", "com.example.tool"}, agent_->userUid()).status, 1);
    EXPECT_TRUE(fs::exists(outside(kReceipts) / "com.example.tool.plist"));

    // A newer version replaces files and links in place and its receipt replaces the old one.
    Component second = tool("2.0.0", "#!/bin/sh\necho tool 2\n");
    // Entry 2 is bin/current, which pointed to "tool" after the first install.
    second.bom[2].linkTarget = "env";
    // This package holds only the tool component, so the branding's receipt must come through the
    // update untouched.
    const auto again = install(write({second}, "Tool 2.0"));
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(readFile(root / "bin/tool"), "#!/bin/sh\necho tool 2\n");
    EXPECT_EQ(fs::read_symlink(root / "bin/current"), "env");
    EXPECT_EQ(
        *ns::dictionaryWithContentsOfFile(outside(kReceipts) / "com.example.tool.plist")->at("PackageVersion").string(),
        "2.0.0");

    // Forgetting takes away the receipt, so afterwards only the branding is listed.
    auto forgot = run(PKGUTIL_PROGRAM, {"--forget", "com.example.tool"});
    EXPECT_EQ(forgot.status, 0);
    EXPECT_EQ(forgot.out, "Forgot package 'com.example.tool' on '/'.\n");
    EXPECT_EQ(run(PKGUTIL_PROGRAM, {"--pkgs"}).out, "com.example.branding\n");
    // The first two calls name a package that is already forgotten. The third would lead back to
    // the branding's real receipt if it were joined to the folder as a path, so it must be refused
    // for its form; the check after the loop confirms the file is still there.
    for (const std::vector<std::string>& call : {std::vector<std::string>{"--forget", "com.example.tool"},
                                                 {"--files", "com.example.tool"},
                                                 {"--forget", "../receipts/com.example.branding"}}) {
        forgot = run(PKGUTIL_PROGRAM, call);
        EXPECT_EQ(forgot.status, 1) << call[1];
        EXPECT_EQ(forgot.out, "No receipt for '" + call[1] + "' found at '/'.\n");
    }
    EXPECT_TRUE(fs::exists(outside(kReceipts) / "com.example.branding.plist"));
    // An unknown option ends in the usage text with status 1.
    EXPECT_EQ(run(PKGUTIL_PROGRAM, {"--list"}).status, 1);
}

// Every way a Bom path or the disk could lead a write outside the install location, or through a link, is
// refused before the first byte is written.
TEST_F(InstallerTool, PathsOutOfTheInstallLocationOrThroughLinksAreRefusedBeforeAnyWrite) {
    // change edits the component before it is packed, disk prepares the file system before the
    // install, and reason is the start of the expected message, which may go on with more detail.
    struct Case {
        const char* what;
        std::function<void(Component&)> change;
        std::function<void()> disk;
        std::string reason;
    };
    const fs::path root = outside(kLocation);
    const std::vector<Case> cases = {
        {"parent reference", [](Component& c) { addFile(c, "../escape", 0644, bytesOf("x")); }, [] {},
         "the Bom of com.example.tool is not valid: Bom line 2: '../escape' is not a plain relative path"},
        {"absolute path", [](Component& c) { addFile(c, "/usr/local/outside/escape", 0644, bytesOf("x")); }, [] {},
         "the Bom of com.example.tool is not valid: Bom line 2: '/usr/local/outside/escape' is not a plain relative "
         "path"},
        {"through a link of the package",
         [](Component& c) {
             // The link and the file below it are both in the package, so the Bom alone is enough
             // to refuse this, with nothing prepared on disk.
             addLink(c, "lnk", "/usr/local/outside");
             addFile(c, "lnk/escape", 0644, bytesOf("x"));
         },
         [] {}, "the Bom of com.example.tool is not valid: Bom line 3: 'lnk/escape' lies below a link or a file"},
        {"through a link on disk",
         [](Component& c) {
             // This Bom is valid by itself; only the link that disk puts at the same place makes
             // it dangerous, so it takes a look at the disk to refuse it.
             addFolder(c, "data", 0755);
             addFile(c, "data/escape", 0644, bytesOf("x"));
         },
         [&] {
             // The link holds an inside path as its text. It is created from outside but is meant
             // to be followed by the installer within the namespace.
             fs::create_directories(root);
             fs::create_directory_symlink("/usr/local/outside", root / "data");
         },
         "'data' of com.example.tool is a folder in the package but a link or a file on disk"},
        {"install location through a link", [](Component& c) { c.info.installLocation = "/usr/local/linked/Tool"; },
         [&] { fs::create_directory_symlink("/usr/local/outside", outside("/usr/local/linked")); },
         "the install location passes through the link /usr/local/linked"},
        {"a file where a folder is", [](Component& c) { addFile(c, "taken", 0644, bytesOf("x")); },
         [&] { fs::create_directories(root / "taken"); }, "'taken' of com.example.tool is a folder on disk"},
        {"relative install location", [](Component& c) { c.info.installLocation = "relative"; }, [] {},
         "the package information of com.example.tool is not valid"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Earlier cases leave folders and links behind, which would change the outcome of the next
        // one. remove takes away the link itself, not the folder it points to. Errors are ignored
        // because the paths often do not exist.
        fs::remove_all(root, ec);
        fs::remove(outside("/usr/local/linked"), ec);
        c.disk();
        Component component;
        component.info = {"com.example.tool", "1.0.0", kLocation};
        // A valid entry placed before the bad one: an installer that checked each entry only when
        // its turn came would already have written this file.
        addFile(component, "first", 0644, bytesOf("written first"));
        c.change(component);
        const std::string name = "refused" + std::to_string(++n);
        const auto result = install(write({component}, name));
        EXPECT_EQ(result.status, 1);
        // Compares everything up to the end of the reason and drops the closing ")" and line feed,
        // so the installer may add detail after it. An output shorter than expected still fails.
        EXPECT_EQ(result.out.substr(0, failed(name, c.reason).size() - 2),
                  failed(name, c.reason).substr(0, failed(name, c.reason).size() - 2))
            << result.out;
        expectNothingWritten(c.what);
    }
}

// Three packages fail at different points: no signature at all, a signature from an unknown
// signer, and contents that no longer fit the signature. The messages tell the signer's case from
// the other two.
TEST_F(InstallerTool, UnsignedStrangersAndChangedPackagesAreRefused) {
    // Adds the entry "first" that expectNothingWritten looks for.
    const Component component = [] {
        Component c = tool("1.0.0", "tool");
        addFile(c, "first", 0644, bytesOf("x"));
        return c;
    }();
    // The parts without any signature.
    std::vector<bxpackage::ZipEntry> plain;
    for (auto& [name, bytes] : packageParts({component})) plain.push_back({name, bytes, false});
    bxpackage::WriteZip((dir_.path() / "unsigned.pkg").string(), plain);
    auto result = install(dir_.path() / "unsigned.pkg");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("installer: The install failed (the package cannot be read: "), std::string::npos)
        << result.out;

    // Signed by an identity whose anchor the machine does not have.
    const fs::path stranger = dir_.path() / "stranger";
    // Makes a new identity, so this package is properly signed and only its anchor is unknown to
    // the machine.
    codesign::makeDevelopmentIdentity(stranger.string(), "STRANGER");
    result = install(write({component}, "stranger", stranger.string()));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("installer: The install failed (the package's signer is not trusted: signer is not "
                              "trusted"),
              std::string::npos)
        << result.out;

    // A payload byte changed after signing.
    const auto paths = codesign::identityPaths(BUILD_IDENTITY);
    const bxpackage::SigningIdentity identity(paths.key, paths.chain);
    // The entries are signed here and changed only afterwards, so the signature still describes
    // the old bytes.
    auto entries = bxpackage::BuildOpcEntries(packageParts({component}), identity, {});
    // Entry 1 is bin/tool. Flipping one bit in its first chunk keeps the part's name and length,
    // so only a check of the contents can notice it.
    for (auto& entry : entries)
        if (entry.name == payloadPart("com.example.tool", 1, 0)) entry.data[0] ^= 0x20;
    bxpackage::WriteZip((dir_.path() / "changed.pkg").string(), entries);
    result = install(dir_.path() / "changed.pkg");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("(the package cannot be read: "), std::string::npos) << result.out;
    // Stands for all three refusals: one of them leaving a file or receipt behind would fail here.
    expectNothingWritten("refused packages");
}

// Goes through the failures after the package itself was accepted, and checks how much is left on
// disk for each: everything but the receipt, nothing at all, or the previous version.
TEST_F(InstallerTool, FailingScriptsAndPayloadsEndTheInstallWithStatusOne) {
    // A failing postinstall: the payload is in place, the component has no receipt.
    Component post = tool("1.0.0", "tool");
    // The file proves that the script ran with the install location present, and the 3 must come
    // back in the reason. The empty receipts folder then shows that the receipt is written only
    // after the postinstall succeeds.
    post.scripts[kPostinstall] = "#!/bin/sh\necho postinstall ran > \"$2/post.out\"\nexit 3\n";
    auto result = install(write({post}, "post"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, failed("post", "the postinstall script of com.example.tool ended with status 3"));
    EXPECT_EQ(readFile(outside(kLocation) / "post.out"), "postinstall ran\n");
    EXPECT_TRUE(fs::is_empty(outside(kReceipts)));

    // A failing preinstall: nothing of the payload.
    std::error_code ec;
    // Clears the payload that the first case left in place, or the check that the location does
    // not exist could not hold.
    fs::remove_all(outside(kLocation), ec);
    Component pre = tool("1.0.0", "tool");
    addFile(pre, "first", 0644, bytesOf("x"));
    pre.scripts[kPreinstall] = "#!/bin/sh\nexit 2\n";
    result = install(write({pre}, "pre"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, failed("pre", "the preinstall script of com.example.tool ended with status 2"));
    // Not even the install location exists, so the preinstall must run before that folder is
    // created.
    EXPECT_FALSE(fs::exists(outside(kLocation)));

    // A payload that does not match its Bom leaves the file it would replace as it was.
    ASSERT_EQ(install(write({tool("1.0.0", "old tool")}, "old")).status, 0);
    Component mismatch = tool("1.0.1", "new tool");
    // The digest has the right form, so the Bom is accepted and the difference shows only once the
    // payload is read.
    mismatch.bom[1].sha256 = std::string(64, '0');
    result = install(write({mismatch}, "mismatch"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, failed("mismatch", "the payload of 'bin/tool' does not match the Bom's SHA-256"));
    EXPECT_EQ(readFile(outside(kLocation) / "bin/tool"), "old tool");
    Component shorter = tool("1.0.1", "new tool");
    // "new tool" has 8 bytes, so a size of 9 makes the payload end one byte early.
    shorter.bom[1].size = 9;
    result = install(write({shorter}, "shorter"));
    EXPECT_EQ(result.out, failed("shorter", "the payload of 'bin/tool' does not have the Bom's size"));
    EXPECT_EQ(readFile(outside(kLocation) / "bin/tool"), "old tool");
    // A payload longer than the Bom says is refused while it streams in, before the digests are taken.
    Component longer = tool("1.0.1", "new tool");
    // One less than the 8 bytes of "new tool", so the payload runs past the stated size.
    longer.bom[1].size = 7;
    result = install(write({longer}, "longer"));
    EXPECT_EQ(result.out, failed("longer", "the payload of 'bin/tool' does not have the Bom's size"));
    EXPECT_EQ(readFile(outside(kLocation) / "bin/tool"), "old tool");
    // A name with a leading dot would be a partly written file left next to its target by one of
    // the three refused payloads.
    for (const auto& entry : fs::directory_iterator(outside(kLocation) / "bin"))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST_F(InstallerTool, OnlyRootInstallsOntoTheStartUpVolume) {
    const fs::path package = write({tool("1.0.0", "tool")}, "tool");
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(package.c_str(), 0644);
    // The folder and the package are now readable to all, so the refusal comes from the uid and
    // not from a file that cannot be opened. The package name is missing from the output because
    // this check comes first.
    auto result = install(package, agent_->userUid());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "installer: Must be run as root to install this package.\n");
    // Run as root again, so that only the target is wrong.
    result = run(INSTALLER_PROGRAM, {"-pkg", package.string(), "-target", "/Volumes/Other"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "installer: Package name is tool\ninstaller: The install failed (the target must be \"/\")\n");
    // In turn: no target, an option without its value, -pkg given twice, and an unknown option.
    // The usage text goes to the error stream, unlike the failures above, which go to the output.
    for (const std::vector<std::string>& usage : {std::vector<std::string>{"-pkg", package.string()},
                                                  {"-pkg", package.string(), "-target"},
                                                  {"-target", "/", "-pkg", package.string(), "-pkg", "x"},
                                                  {"-verbose"}}) {
        result = run(INSTALLER_PROGRAM, usage);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "usage: installer -pkg <package> -target /\n");
    }
    // None of the refused calls may have created the install location.
    EXPECT_FALSE(fs::exists(outside(kLocation)));
}

}  // namespace
