// The reboot prompt: the safe-reboot tool starts it as the console user with "--options <request JSON>" and
// reads its answer from the exit status (0 confirmed, 1 canceled, 2 timeout, 3 start error). Without options
// it shows its about window.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/BXFormat.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/RunLoop.h"
#include "Frameworks/Foundation/Bundle.h"
#include "Frameworks/Log/Log.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/Program/ToolkitLeakSuppressions.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Tidewake/Nudgebox/AppDelegate.h"
#include "Tidewake/Nudgebox/GtkPromptView.h"
#include "Tidewake/Shared/SignalHandlers.h"

#define NUDGEBOX_LOG(level, ...) writeToLog(BXLogCategoryReboot, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// The toolkit's own caches are not this program's leaks.
extern "C" const char* __lsan_default_suppressions() { return lifetime::kToolkitLeakSuppressions; }

namespace {

std::optional<std::string> optionValue(const std::vector<std::string>& arguments, std::string_view name) {
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (arguments[i] == name) return i + 1 < arguments.size() ? std::optional(arguments[i + 1]) : std::nullopt;
    return std::nullopt;
}

// The sandboxed application of the platform logs under the tool's subsystem and levels, handed over on the
// command line, without reading the agent's configuration or settings; without a subsystem, the
// configuration's plain logger.
std::unique_ptr<BXLog> makeLog(const std::vector<std::string>& arguments, const AgentContext& context) {
    const std::optional<std::string> subsystem = optionValue(arguments, "--log-subsystem");
    if (!subsystem) return std::make_unique<BXLog>(context.configuration());
    int64_t persistence = 3;
    if (const auto text = optionValue(arguments, "--log-persistence"); text && !text->empty()) {
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(text->c_str(), &end, 10);
        if (*end == '\0' && errno == 0) persistence = value;
    }
    const bool trace = optionValue(arguments, "--trace-enabled") == std::optional<std::string>("true");
    oslog::write(oslog::defaultLog(), oslog::Type::Default,
                 bxformat::format("BXLog-factory: [in] subsystem = %{public}@, persistenceLevel = %d, "
                                  "traceEnabled = %{public}@",
                                  *subsystem, static_cast<int>(persistence), std::string(trace ? "true" : "false")));
    auto log = std::make_unique<BXLog>(*subsystem, persistence, trace);
    oslog::write(oslog::defaultLog(), oslog::Type::Default,
                 bxformat::format("BXLog-factory: [out] subsystem = %{public}@, persistenceLevel = %d, "
                                  "traceEnabled = %{public}@",
                                  log->subsystem().value_or("nil"), static_cast<int>(log->persistenceLevel()),
                                  std::string(log->traceLoggingEnabled() ? "true" : "false")));
    return log;
}

// Cairo, and no GL at all, however the prompt is started: it repaints one line a second, which cairo does on
// the main thread alone. GTK otherwise opens GL already at the display's opening (to choose its visual), and
// without a GPU that is Mesa's software rasteriser: a thread per core woken by every frame, 60 MB more, and
// a first frame that takes longest when the machine is busiest (design/reboot-prompt.md). Set before any
// thread could read the environment.
void chooseCairoWithoutGl() {
    ::setenv("GSK_RENDERER", "cairo", 1);
    const char* debug = std::getenv("GDK_DEBUG");
    const std::string flags = debug && *debug ? std::string(debug) + ",gl-disable" : std::string("gl-disable");
    ::setenv("GDK_DEBUG", flags.c_str(), 1);
}

std::string infoText(const ns::Bundle& bundle, const char* key) {
    const ns::Value value = bundle.objectForInfoDictionaryKey(key);
    return value.string() ? *value.string() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    chooseCairoWithoutGl();
    lifetime::Program program(argc, argv);
    const std::vector<std::string> arguments(argv, argv + argc);
    AgentContext context({.makeLog = [&](const AgentContext& made) { return makeLog(arguments, made); }});

    const ns::Bundle bundle = ns::Bundle::mainBundle();
    const std::vector<std::string> languages = [&] {
        const auto value = optionValue(arguments, "-AppleLanguages");
        return value ? nudgebox::parseAppleLanguages(*value) : std::vector<std::string>();
    }();
    nudgebox::Localizer texts = nudgebox::Localizer::forBundle(bundle.bundlePath(), languages);

    int status = 0;
    GMainLoop* loop = nullptr;
    nudgebox::AppEnvironment environment;
    environment.onMain = [](std::function<void()> block) { dispatch::Queue::main()->async(std::move(block)); };
    environment.exit = [&status, &loop](int code) {
        status = code;
        if (loop) g_main_loop_quit(loop);
    };
    environment.texts = texts;
    environment.languages = languages;
    environment.about = {infoText(bundle, "CFBundleDisplayName"),
                         texts.format("Version: %@ (%@)", infoText(bundle, "CFBundleShortVersionString"),
                                      infoText(bundle, "CFBundleVersion")),
                         infoText(bundle, "NSHumanReadableCopyright")};
    if (environment.about.name.empty()) environment.about.name = "Nudgebox";
    tidewake::SignalHandlers signals;
    environment.installHangupHandler = [&signals](std::function<void()> handler) {
        signals.installHandler(SIGHUP, "HUP", std::move(handler));
    };

    return program.run([&] {
        g_set_prgname("Nudgebox");
        if (!gtk_init_check()) {
            NUDGEBOX_LOG(BXLogLevelError, "No display to show the prompt on");
            // The safe-reboot tool reports the prompt's standard error as the reason of its error answer;
            // the log's own echo says it already when that is a terminal.
            if (!::isatty(STDERR_FILENO)) std::fputs("No display to show the prompt on\n", stderr);
            program.requestShutdown(nudgebox::AppDelegate::kStartError);
            return;
        }
        loop = g_main_loop_new(nullptr, FALSE);
        // The main queue's blocks ("asynchronously on the main queue", the signal handlers' work) run on the
        // toolkit's loop, on this thread.
        const guint wake = g_unix_fd_add(
            dispatch::RunLoop::main().wakeDescriptor(), G_IO_IN,
            +[](int, GIOCondition, gpointer data) -> gboolean {
                // A stop of the run loop is the program's end request (SIGTERM, for instance).
                if (!dispatch::RunLoop::main().runPending()) g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_CONTINUE;
            },
            loop);
        {
            nudgebox::GlibTimers timers;
            nudgebox::GtkPromptView view(bundle.bundlePath() / "Contents" / "Resources");
            environment.view = &view;
            environment.timers = &timers;
            nudgebox::AppDelegate delegate(environment);
            view.setDelegate(&delegate);
            // Options that are no request end the start before any window is shown.
            if (const auto failed = delegate.applicationDidFinishLaunching(arguments)) {
                status = *failed;
            } else {
                g_main_loop_run(loop);
            }
            view.setDelegate(nullptr);
        }
        g_source_remove(wake);
        // Let the windows' destruction reach the display before the program ends.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_main_loop_unref(loop);
        loop = nullptr;
        program.requestShutdown(status);
    });
}
