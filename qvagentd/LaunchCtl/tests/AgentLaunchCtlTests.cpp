/*
 * Checks the labels and launchd job dictionaries that AgentLaunchCtl computes, without loading a
 * job. The job tests write small engine bundles and programs into temporary folders, ask for a job
 * or a judgement, and compare the answer with values spelled out here. The installation comes from
 * the test program's context, except in the label test, which uses a context for a daemon path of
 * its own. Log lines are collected where an ignored value has to be reported.
 */
#include "qvagentd/LaunchCtl/AgentLaunchCtl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"

namespace {

namespace fs = std::filesystem;

// Expected labels and Mach service names are built from this id, so the tests do not fix a
// particular manufacturer.
std::string launchCtlTestId() { return bxtest::programContext().configuration().manufacturerID().value_or(""); }

// The jobs of the test program's installation.
AgentLaunchCtl launchCtlOfProgram() {
    // Made afresh for each use from the shared program context, so no state passes from one case
    // to the next through it.
    const auto& context = bxtest::programContext();
    return AgentLaunchCtl(AgentLaunchCtl::Installation::of(context.configuration(), context.programPath()));
}

// An engine bundle "<folder>/<name>.app" with the given Info.plist and an executable inside.
fs::path makeLaunchCtlTestBundle(const fs::path& folder, const std::string& name, const ns::Dictionary& info,
                                 const std::string& executable) {
    // The executable's name is separate from `info`, so a case can leave CFBundleExecutable out
    // and still have a program in the bundle.
    const fs::path bundle = folder / (name + ".app");
    fs::create_directories(bundle / "Contents/MacOS");
    EXPECT_TRUE(ns::writePropertyListToFile(info, bundle / "Contents/Info.plist", nullptr, 0644));
    std::ofstream(bundle / "Contents/MacOS" / executable) << "#!/bin/sh\nexec /bin/sleep 1000\n";
    ::chmod((bundle / "Contents/MacOS" / executable).c_str(), 0755);
    return bundle;
}

}  // namespace

// The installed daemon's own path gets the short label. Other paths get the id, the last path
// component and a digest, joined by dots, so "/engines/b" begins with the id and ".b.".
TEST(AgentLaunchCtlLabel, FormsTheDaemonsAndEnginesLabels) {
    const std::string id = launchCtlTestId();
    const std::string daemon = "/usr/local/acme/BrellixAgent/bin/qvagentd.app/Contents/MacOS/qvagentd";
    // Plays a daemon at a fixed path, because the digests below are written out and the first case
    // needs the path to match exactly.
    const AgentContext installed({.programPath = daemon});
    struct Case {
        std::string path;
        std::string label;
    };
    // The paths are judged as text: none of them has to exist on the machine running the test.
    const Case cases[] = {
        {daemon, id + ".qvagentd"},
        // Another spelling of the same path is an engine's.
        {"/usr/local/acme/BrellixAgent/bin/../bin/qvagentd.app/Contents/MacOS/qvagentd",
         id + ".qvagentd.a5+cCzcEqAeXTMfoX7kFjY37CHp97J25tLT0KkoOUIQ="},
        // Letter case: the same digest, the last component as written; "/" in the digest becomes "-".
        {"/usr/local/acme/BrellixAgent/Engines/Pkg/Engine.app",
         id + ".Engine.app.Amn1IN2-EpwhzG8Es2XoMUxGVwfV6vgV-YRloC6v8Js="},
        {"/usr/local/acme/brellixagent/engines/pkg/engine.app",
         id + ".engine.app.Amn1IN2-EpwhzG8Es2XoMUxGVwfV6vgV-YRloC6v8Js="},
        {"/engines/b", id + ".b.92zBEnOGOqIMEK9-9s3GGPV+peRZ-jvJJeYFAaN9eh4="},
    };
    const AgentLaunchCtl jobs(AgentLaunchCtl::Installation::of(installed.configuration(), installed.programPath()));
    for (const auto& c : cases) EXPECT_EQ(jobs.helperFormServiceName(c.path), c.label) << c.path;
}

// Each case gives an Info.plist, the change it should make to the basic job, and the log lines it
// should cause. The whole dictionary is compared, so a value that slips in unasked fails as well.
TEST(AgentLaunchCtlJob, MergesTheEnginesOwnValues) {
    const std::string id = launchCtlTestId();
    bxtest::TempDir folder("engine-job", 0755);
    // The job expected when the engine adds nothing. Its first program argument is the executable
    // inside the bundle, not the bundle.
    const auto base = [](const fs::path& bundle, const std::string& executable) {
        return ns::Dictionary{
            {"Label", ns::Value("the.label")},
            {"ProgramArguments", ns::Value(ns::Array{ns::Value((bundle / "Contents/MacOS" / executable).string()),
                                                     ns::Value("--rpc_endpoint"), ns::Value("Service")})},
            {"KeepAlive", ns::Value(true)},
            {"RunAtLoad", ns::Value(true)},
            {"ProcessType", ns::Value("Adaptive")}};
    };
    struct Case {
        const char* name;
        ns::Dictionary info;
        // Editing the basic job keeps a case down to what differs; an empty function states that
        // the engine's values change nothing.
        std::function<void(ns::Dictionary&, const fs::path&)> expect;  // changes the base job into the result
        std::vector<std::string> logs;
    };
    // Names without the brand are dropped, but the outcome depends on where they stood. When none
    // is left from BrellixMachServiceNames, the job has no "MachServices" key; when none is left
    // from the job file values, it has an empty dictionary.
    const Case cases[] = {
        {"mach service names",
         {{"CFBundleExecutable", ns::Value("svc")},
          {"BrellixMachServiceNames",
           ns::Value(ns::Array{ns::Value("[Brand].engine.one"), ns::Value("plain.name"), ns::Value("\\[Brand].escaped"),
                               ns::Value("[EnginePath].x")})}},
         [&](ns::Dictionary& job, const fs::path&) {
             // Of four names two remain. "[Brand]" becomes the id, and the escaped name loses its
             // backslash and is kept. "[EnginePath].x" is not resolved in this list and is
             // reported as unbranded.
             job["MachServices"] =
                 ns::Value(ns::Dictionary{{id + ".engine.one", ns::Value(true)}, {"[Brand].escaped", ns::Value(true)}});
         },
         {"Ignoring unbranded mach service name 'plain.name'",
          "Ignoring unbranded mach service name '[EnginePath].x'"}},
        {"no resolvable name",
         {{"CFBundleExecutable", ns::Value("svc")},
          {"BrellixMachServiceNames", ns::Value(ns::Array{ns::Value("plain")})}},
         [](ns::Dictionary&, const fs::path&) {},
         {"Ignoring unbranded mach service name 'plain'"}},
        {"job values",
         {{"BrellixServiceEngineJobFileValues",
           ns::Value(ns::Dictionary{
               {"MachServices",
                ns::Value(ns::Dictionary{{"[Brand].svc", ns::Value(true)}, {"plain", ns::Value(true)}})},
               {"KeepAlive", ns::Value(false)},
               {"ThrottleInterval", ns::Value(5)},
               {"BrellixAdditionalProgramArguments",
                ns::Value(ns::Array{ns::Value("--engine"), ns::Value("[EnginePath]")})},
               {"UserName", ns::Value("nobody")},
               {"EnvironmentVariables", ns::Value(ns::Dictionary{{"LD_PRELOAD", ns::Value("/tmp/x.so")}})},
               {"Program", ns::Value("/bin/sh")}})},
          {"BrellixMachServiceNames", ns::Value(ns::Array{ns::Value("[Brand].not.read")})}},
         [&](ns::Dictionary& job, const fs::path& bundle) {
             // The names come from the job file values; "[Brand].not.read" in
             // BrellixMachServiceNames must not appear beside them.
             job["MachServices"] = ns::Value(ns::Dictionary{{id + ".svc", ns::Value(true)}});
             // An engine may override a value the basic job already has, here true with false, as
             // well as add a new one such as ThrottleInterval.
             job["KeepAlive"] = ns::Value(false);
             job["ThrottleInterval"] = ns::Value(5);
             // Additional arguments go behind the basic ones, so the executable and the endpoint
             // arguments keep their places.
             job["ProgramArguments"].array()->push_back(ns::Value("--engine"));
             // In the arguments "[EnginePath]" is replaced, and it stands for the bundle, not for
             // the executable inside it.
             job["ProgramArguments"].array()->push_back(ns::Value(bundle.string()));
         },
         {"Ignoring custom launchd job value 'UserName': customizing this argument is not supported",
          "Ignoring custom launchd job value 'EnvironmentVariables': customizing this argument is not supported",
          "Ignoring custom launchd job value 'Program': customizing this argument is not supported"}},
        {"no name left",
         {{"BrellixServiceEngineJobFileValues",
           ns::Value(ns::Dictionary{{"MachServices", ns::Value(ns::Dictionary{{"plain", ns::Value(true)}})}})}},
         [](ns::Dictionary& job, const fs::path&) { job["MachServices"] = ns::Value(ns::Dictionary{}); },
         {}},
        {"values not a dictionary",
         {{"BrellixServiceEngineJobFileValues", ns::Value("text")},
          {"BrellixMachServiceNames", ns::Value(ns::Array{ns::Value("[Brand].not.read")})}},
         [](ns::Dictionary&, const fs::path&) {},
         {"Ignoring custom job file values: expected a dictionary, but got a NSString: text"}},
        {"wrong kinds inside",
         {{"BrellixServiceEngineJobFileValues",
           ns::Value(
               ns::Dictionary{{"MachServices", ns::Value("x")}, {"BrellixAdditionalProgramArguments", ns::Value(1)}})}},
         [](ns::Dictionary&, const fs::path&) {},
         {"Invalid MachServices value: expected a dictionary, but got a NSString: x",
          "Invalid BrellixAdditionalProgramArguments value: expected an array, but got a NSNumber: 1"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = c.info;
        // Without CFBundleExecutable the program must be named like the bundle without ".app". The
        // third case has index 2, so both are "Engine 2"; the index is raised only afterwards, in
        // the bundle's name.
        const std::string executable = info.contains("CFBundleExecutable") ? "svc" : "Engine " + std::to_string(index);
        const auto bundle =
            makeLaunchCtlTestBundle(folder.path(), "Engine " + std::to_string(index++), info, executable);
        // A new collector for each case, created before the call, so the counts below cover this
        // case's lines.
        bxtest::TraceLines lines;
        // The label is passed in, which keeps the path digest out of the comparison.
        const auto job =
            launchCtlOfProgram().launchdPlistForService(ns::URL::fileURLWithPath(bundle.string()), "the.label");
        auto expected = base(bundle, executable);
        c.expect(expected, bundle);
        EXPECT_EQ(job, expected) << ns::Value(job).description();
        // Each listed line must appear exactly once. A further line that is not listed does not
        // fail the case.
        for (const auto& line : c.logs) EXPECT_EQ(lines.CountContaining(line), 1u) << line;
    }
}

// Covers which Info.plist applies to a path, and which program and label a job gets when they are
// not given.
TEST(AgentLaunchCtlJob, InformationOfBundlesAndPlainExecutables) {
    bxtest::TempDir folder("engine-info", 0755);
    // No CFBundleExecutable here, and the program is called "Svc" like the bundle; the last check
    // relies on that.
    const auto bundle =
        makeLaunchCtlTestBundle(folder.path(), "Svc", {{"BrellixEngineType", ns::Value("Service")}}, "Svc");
    EXPECT_TRUE(AgentLaunchCtl::isServiceEngine(ns::URL::fileURLWithPath(bundle.string())));
    // The bundle's inner program is judged on its own: no Info.plist beside it names it.
    EXPECT_FALSE(AgentLaunchCtl::isServiceEngine(ns::URL::fileURLWithPath((bundle / "Contents/MacOS/Svc").string())));
    // A flat folder's Info.plist speaks only for the program it names.
    const fs::path flat = folder / "flat";
    fs::create_directories(flat);
    ASSERT_TRUE(ns::writePropertyListToFile(
        ns::Dictionary{{"CFBundleExecutable", ns::Value("tool")}, {"BrellixEngineType", ns::Value("Service")}},
        flat / "Info.plist", nullptr, 0644));
    // Both programs have the same content and mode, so a different answer can come only from the
    // name in the Info.plist.
    for (const char* name : {"tool", "other"}) {
        std::ofstream(flat / name) << "#!/bin/sh\n";
        ::chmod((flat / name).c_str(), 0755);
    }
    EXPECT_TRUE(AgentLaunchCtl::isServiceEngine(ns::URL::fileURLWithPath((flat / "tool").string())));
    EXPECT_FALSE(AgentLaunchCtl::isServiceEngine(ns::URL::fileURLWithPath((flat / "other").string())));
    // A plain executable keeps its own path; a bundle without CFBundleExecutable runs its folder's name.
    const auto plain =
        launchCtlOfProgram().launchdPlistForService(ns::URL::fileURLWithPath((flat / "tool").string()), std::nullopt);
    EXPECT_EQ(plain.at("ProgramArguments").array()->front(), ns::Value((flat / "tool").string()));
    // With no label passed, the job must carry the one helperFormServiceName forms for the same
    // path; otherwise a later lookup by label would miss the job.
    EXPECT_EQ(plain.at("Label"), ns::Value(launchCtlOfProgram().helperFormServiceName((flat / "tool").string())));
    const auto unnamed =
        launchCtlOfProgram().launchdPlistForService(ns::URL::fileURLWithPath(bundle.string()), std::nullopt);
    // The fallback drops ".app" from the folder's name and looks in "Contents/MacOS", so "Svc.app"
    // runs "Contents/MacOS/Svc".
    EXPECT_EQ(unnamed.at("ProgramArguments").array()->front(), ns::Value((bundle / "Contents/MacOS/Svc").string()));
}
