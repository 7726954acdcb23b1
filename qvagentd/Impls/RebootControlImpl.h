#pragma once
// ak::RebootControl::RebootLocksImpl: the daemon's part of reboot control. It finds Tidewake.app, checks
// its signature, writes the prompt's texts and icon from the policy into temporary files, runs the tool
// on a queue of its own and reports its exit status; it stops the tool on request.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/reboot/RebootLocksImpl.h"

class AgentConfiguration;
class CommandLine;

namespace ak::RebootControl {

class RebootLocksImpl final : public IRebootLocksImpl {
public:
    struct Places {
        std::optional<std::string> toolFolder;  // holds Tidewake.app; none when it cannot be formed
        std::string manufacturerId;             // names the temporary files
        std::string temporaryFolder = "/private/tmp";
    };
    struct Seams {
        // The engine check of the bundle's program file.
        std::function<bool(const std::string& bundleIdentifier, const std::string& executablePath)> validateSignature;
        // A part of the committed policy container; failures throw.
        std::function<std::vector<uint8_t>(const std::string& partName)> readPolicyPart;
        // The unique part of a temporary file's name; a new upper-case UUID when empty.
        std::function<std::string()> newFileId;
    };

    // Removes the temporary files of this prefix that this account left behind (a daemon killed mid-run).
    RebootLocksImpl(Places places, Seams seams);
    // Stops a running tool with SIGTERM, removes its files and waits for its queue to let go of it.
    ~RebootLocksImpl() override;
    RebootLocksImpl(const RebootLocksImpl&) = delete;
    RebootLocksImpl& operator=(const RebootLocksImpl&) = delete;

    // The daemon's: the configuration's "TidewakeAppFolder", else <engines>/<platform manifest key> of the
    // installation `agent`; its manufacturer id; the engine signature check and the policy store.
    static std::unique_ptr<IRebootLocksImpl> CreateImpl(const AgentConfiguration& agent,
                                                        const std::optional<pk::CJsonObject>& configuration);
    // CreateImpl's two halves.
    static Places DaemonPlaces(const AgentConfiguration& agent, const std::optional<pk::CJsonObject>& configuration);
    // The engine signature check against the installation of `manufacturerId`, and the policy store.
    static Seams DaemonSeams(const std::string& manufacturerId);
    // The folder that holds Tidewake.app: the configuration's "TidewakeAppFolder" when it is a text, else
    // <engines>/<platform manifest key>, else none.
    static std::optional<std::string> ToolFolder(const std::optional<pk::CJsonObject>& configuration,
                                                 const std::optional<std::string>& enginesFolder,
                                                 const std::optional<std::string>& platformManifestKey);

    int32_t LaunchTidewake(reboot::RebootOptions options, ExitFunction function) override;
    void TerminateTidewake() override;

    // The tool's status as the daemon reports it: 1 cancel, 3 error, 4 aborted, 0 and 2 (the prompt timed
    // out and the reboot went ahead) ok; a tool that never ran, died of a signal or answered anything else
    // is an error.
    static reboot::TidewakeExitCode ExitCodeForStatus(int32_t status, bool endedBySignal);
    // A part name's extension when it is a plain one (".png"), else none.
    static std::string PlainExtension(const std::string& partName);

    static constexpr int32_t kLaunched = 0;
    static constexpr int32_t kCannotLaunch = -3;
    static constexpr int32_t kSignatureInvalid = -54;
    // How long a tool stopped at destruction has before SIGKILL.
    static constexpr int kStopGraceSeconds = 5;

private:
    struct Run;
    struct State;

    // The options with the prompt's part names replaced by new temporary files. Throws (leaving no file)
    // when a part cannot be read or a file cannot be written.
    reboot::RebootOptions ResolvePromptCustomizationFiles(const reboot::RebootOptions& options, Run& run);
    std::string LoadPolicyPartIntoTempFile(const std::string& partName, const std::string& tag,
                                           const std::string& extension);
    void RemoveStaleFiles() const;

    Places places_;
    Seams seams_;
    std::shared_ptr<State> state_;
};

}  // namespace ak::RebootControl
