// The policy model of a realistic policy container of about 1 MB (engines with operations and signer rules,
// agent settings, schedules, task data, engine policies, routes, content sources), committed through the
// policy store with the console certificate in the secure store:
//   BuildModel            the cache cleared, then GetPolicy: the model built through the store's accessors
//   StoreOpening          one accessor call (PartExists): the console certificate fetched, the container
//                         opened and validated; what every accessor, and so every step of a build, pays
//   ValidateContainerOnly the container opened and validated in process, no secure-store call: the floor
//   ParsePartsInMemory    the model's own work: the same parts read from memory into a model's pieces
//   HasPolicyCached       HasPolicy with the model cached (it validates the container at every call)
//   LoadSchedules/N       the realistic container with N schedules more, committed, then the policy's
//                         schedules loaded into a cleared scheduler (goal: 1,000 within 12x of 100)
// The program runs itself as the client of a test bundle (the secure store double as its service), as the
// policy tests do; arguments are Google Benchmark's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/AgentSchedules.h"
#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/scheduler/Scheduler.h"
#include "Common/PlatformKit/packaging/SignedVersionedContainer.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/FakeTimers.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PolicyBenchBundle.h"
#include "tools/bxpackage/SvcWriter.h"

namespace {

namespace fs = std::filesystem;
using ak::policy::CPolicyStore;
using bxpackage::Bytes;

// The name under which a run learns its role. The first run finds no bundle root under it and
// starts the program again as the bundle's client; that second run finds the root and does the
// measuring.
constexpr const char* kInBundle = "BENCH_POLICY_ROOT";
// 24 engines with 6 operations each make 144 operations, and as many task parts. Operation numbers
// are engine * 100 + operation, so they stay distinct as long as an engine has at most 100
// operations.
constexpr int kEngines = 24;
constexpr int kOperationsPerEngine = 6;

using benchbundle::BytesOf;

// The same kind and number give the same text, which is how one part refers to an id in another.
// Guid(2, 3) is 5EED0002-0003-4002-8000-000000000003. The kinds are 1 for the policy, 2 engines, 3
// operations, 4 capabilities, 5 route documents, 6 content and 7 schedules. The text is 36
// characters, so it fits the buffer with its terminator.
std::string Guid(int kind, int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-4%03X-8000-%012X", 0x5EED0000 + kind, n & 0xFFFF, kind & 0xFFF, n);
    return text;
}

// Text that does not compress much, like the certificates and keys policies carry.
class Noise {
public:
    // A xorshift generator, one step per byte, keeping the low eight bits. The state carries over
    // between calls, so two calls give different text, while a new Noise repeats the same
    // sequence: the parts are identical from run to run as long as the calls in RealisticParts
    // keep their order and sizes.
    std::string Base64(size_t bytes) {
        Bytes data(bytes);
        for (auto& b : data) {
            m_state ^= m_state << 13;
            m_state ^= m_state >> 7;
            m_state ^= m_state << 17;
            b = static_cast<uint8_t>(m_state);
        }
        return bxpackage::Base64(data);
    }

private:
    // The start must not be zero: shifts and exclusive-ors of zero stay zero, and the noise would
    // become one repeated byte that compresses to almost nothing.
    uint64_t m_state = 0x9E3779B97F4A7C15ull;
};

// A package every machine of the agent takes (Mac, x64): the policy store reads for the machine's platform.
std::string PlatformId() { return "Mac64"; }

// Builds the parts by name. Most of the bulk is noise: 72 engine policies of 9,500 bytes, 144 task
// files of 1,500, 40 schedules of 600 and 3 certificates of 900, together 926,700 bytes before
// Base64. Changing a count or a size here changes what the benchmarks measure.
std::map<std::string, Bytes> RealisticParts() {
    Noise noise;
    std::map<std::string, Bytes> parts;
    parts["policyInformation.xml"] =
        BytesOf("<?xml version=\"1.0\"?><policy id=\"" + Guid(1, 1) +
                "\" ver=\"17\" name=\"Workstations\" console=\"console\" version=\"" + Guid(1, 2) + "\"/>");
    std::string settings =
        "<?xml version=\"1.0\"?><agentSettings loggingLevel=\"Normal\" maxLogSize=\"5000000\" "
        "telemetryDestination=\"Direct\"><fileTransferSettings minRetryWait=\"30\" maxRetryWait=\"1800\">";
    for (int i = 0; i < 4; ++i)
        settings += "<uri sts=\"https://sts.example.com/token\" rp=\"https://results" + std::to_string(i) +
                    ".example.com/upload\"/>";
    settings += "</fileTransferSettings><agentSupportSettings>";
    for (int i = 0; i < 4; ++i)
        settings += "<uri sts=\"https://sts.example.com/token\" rp=\"https://support" + std::to_string(i) +
                    ".example.com/agent\"/>";
    settings +=
        "</agentSupportSettings><agentCommunications vendorOnly=\"false\" "
        "manifestUri=\"https://dl.example.com/manifest.svc\">";
    for (int i = 1; i <= 8; ++i)
        settings += "<distributionServer id=\"" + std::to_string(i) + "\" uri=\"https://ds" + std::to_string(i) +
                    ".example.com/files\" name=\"Server " + std::to_string(i) + "\"/>";
    settings += "<manifestSettings uri=\"https://dl.example.com/content/pkg.manifest.cab\">";
    // Noise takes the place of each certificate: 900 bytes become 1,200 characters of Base64. Only
    // the length is realistic; the text does not decode to a certificate.
    for (int i = 0; i < 3; ++i)
        settings += "<trustRule subject=\"CN=Publisher " + std::to_string(i) + "\"><issuerRootCert>" +
                    noise.Base64(900) + "</issuerRootCert></trustRule>";
    settings +=
        "</manifestSettings></agentCommunications><agentManagedContentCacheSettings maxCacheSizeMB=\"4000\"/>"
        "</agentSettings>";
    parts["agentSettings.xml"] = BytesOf(settings);

    std::string engines = "<?xml version=\"1.0\"?><engines>";
    std::string operations;
    // Each round adds to three places that must agree on their ids: the engine's element, the
    // operation list for serializationInformation.xml, and the parts under tasks/ and policies/.
    for (int e = 0; e < kEngines; ++e) {
        engines += "<engine id=\"" + Guid(2, e) + "\" executionPrefix=\"bin/engine" + std::to_string(e) +
                   "\" description=\"Engine " + std::to_string(e) +
                   "\" executionType=\"Service\"><platformUpgradeBehavior removeOnPlatformUpgrade=\"true\"/>"
                   "<packages><package platformId=\"Win64\" tag=\"win" +
                   std::to_string(e) + "\"/><package platformId=\"" + PlatformId() + "\" tag=\"engine" +
                   std::to_string(e) + "\"/></packages><operations>";
        for (int o = 0; o < kOperationsPerEngine; ++o) {
            // Engine 3, operation 4 gives number 304. This id ties together the operation element,
            // the entry in the operation list and the name of the task file.
            const std::string id = Guid(3, e * 100 + o);
            engines += "<operation id=\"" + id + "\" description=\"Operation " + std::to_string(o) +
                       "\"><access requireElevation=\"true\" disableRemote=\"false\"/></operation>";
            operations += "<operation name=\"Task " + std::to_string(e) + "." + std::to_string(o) + "\" policyName=\"" +
                          id + ".txt\" operationId=\"" + id + "\" engineId=\"" + Guid(2, e) + "\"/>";
            parts["tasks/" + id + ".txt"] = BytesOf(noise.Base64(1500));
        }
        engines += "</operations><signerInfo trustAnySigner=\"false\"><signer subject=\"CN=Engine Publisher " +
                   std::to_string(e) + "\"/></signerInfo></engine>";
        for (int p = 0; p < 3; ++p)
            parts["policies/engine" + std::to_string(e) + "/settings" + std::to_string(p) + ".xml"] =
                BytesOf("<settings><blob>" + noise.Base64(9500) + "</blob></settings>");
    }
    parts["engines.xml"] = BytesOf(engines + "</engines>");
    // Written after the loop because this one document lists the operations of all the engines.
    parts["serializationInformation.xml"] =
        BytesOf("<serializationInformation><operations>" + operations + "</operations></serializationInformation>");
    parts["vendor.xml"] =
        BytesOf("<vendor><signerInfo trustAnySigner=\"false\"><signer subject=\"CN=Vendor\"/></signerInfo></vendor>");
    std::string capabilities = "<capabilities>";
    for (int i = 0; i < 10; ++i)
        capabilities += "<capability type=\"feature" + std::to_string(i) + "\" versionName=\"v" + std::to_string(i) +
                        "\" versionId=\"" + Guid(4, i) + "\" version=\"" + std::to_string(i) + "\"/>";
    parts["capabilityVersions.xml"] = BytesOf(capabilities + "</capabilities>");
    std::string reboot = "<agentRebootSettings>";
    for (const char* type : {"workstation", "server"}) {
        reboot += std::string("<rebootSettings deviceType=\"") + type + "\" minimumLevel=\"300\">";
        for (int level = 100; level <= 300; level += 100)
            reboot += "<level criticality=\"" + std::to_string(level) +
                      "\"><rebootOptions rebootAction=\"whenRequired\" initialCountdown=\"PT1H\"/></level>";
        reboot += "</rebootSettings>";
    }
    parts["agentRebootSettingsV2.xml"] = BytesOf(reboot + "</agentRebootSettings>");
    for (int i = 0; i < 10; ++i) {
        parts["customResultRoutes/route" + std::to_string(i) + ".xml"] =
            BytesOf("<routes><route type=\"Http\" documentId=\"" + Guid(5, i) + "\" uri=\"https://r" +
                    std::to_string(i) + ".example.com/in\" verb=\"Post\"/></routes>");
        // The [agentId] in the address is a placeholder; BM_ParsePartsInMemory passes a
        // replacement for it when it reads these parts.
        parts["agentManagedContentSources/source" + std::to_string(i) + ".xml"] =
            BytesOf("<sources><source type=\"Http\" contentId=\"" + Guid(6, i) + "\" uri=\"https://c.example.com/" +
                    std::to_string(i) + "/[agentId]\" timeToLive=\"PT1H\" timeToDelete=\"P1D\"/></sources>");
    }
    // The remainder keeps the hour at two digits: schedule 13 runs at 03:00. BM_LoadSchedules adds
    // its own under schedules.v2/, so the names don't collide with these.
    for (int i = 0; i < 40; ++i)
        parts["schedules/schedule" + std::to_string(i) + ".xml"] =
            BytesOf("<schedule id=\"" + Guid(7, i) + "\"><trigger daily=\"1\" at=\"0" + std::to_string(i % 10) +
                    ":00\"/><data>" + noise.Base64(600) + "</data></schedule>");
    return parts;
}

// Filled once by Prepare and shared by the benchmarks. The parts are kept so that a benchmark
// which commits a larger container can start from them and commit them again afterwards.
struct Fixture {
    std::unique_ptr<benchbundle::Console> console;
    std::string policyPath;
    std::map<std::string, Bytes> parts;
    uintmax_t containerBytes = 0;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Goes through the fixture's console, so Prepare must have created that first. A null size means
// the caller doesn't want the container's size.
bool Commit(const std::map<std::string, Bytes>& parts, uintmax_t* size = nullptr) {
    return fixture().console->Commit(parts, size);
}

// Stores a console certificate, then commits a container of the realistic parts signed by it.
bool Prepare(const fs::path& root) {
    // The console comes first, since both the policy's path and the commit depend on it. HasPolicy
    // runs only after a successful commit and confirms that the store accepts what was written.
    Fixture& f = fixture();
    f.console = std::make_unique<benchbundle::Console>(root);
    f.parts = RealisticParts();
    f.policyPath = (f.console->data() / "Policy.zip").string();
    return Commit(f.parts, &f.containerBytes) && CPolicyStore::HasPolicy();
}

void BM_BuildModel(benchmark::State& state) {
    for (auto _ : state) {
        // Without this, rounds after the first could be answered from the cache. The clearing is
        // inside the loop, so its time is part of the result.
        CPolicyStore::ClearPolicyCache();
        benchmark::DoNotOptimize(CPolicyStore::GetPolicy());
    }
    state.counters["archive_bytes"] = static_cast<double>(fixture().containerBytes);
}
// Wall time is used because part of the work is done by the secure store's service in another
// process, which this process's CPU time would not show.
BENCHMARK(BM_BuildModel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_StoreOpening(benchmark::State& state) {
    // The part exists in the realistic container. The answer itself is of no interest; what counts
    // is the opening and validation behind it.
    for (auto _ : state) benchmark::DoNotOptimize(CPolicyStore::PartExists("vendor.xml"));
}
BENCHMARK(BM_StoreOpening)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ValidateContainerOnly(benchmark::State& state) {
    for (auto _ : state) {
        // The callback returns true for whatever it is handed and asks no secure store, which
        // leaves the container's own work. The object is built and destroyed in each round, so
        // both are timed.
        pk::packaging::CSignedVersionedContainer container(fixture().policyPath, [](const auto&) { return true; });
        benchmark::DoNotOptimize(&container);
    }
}
BENCHMARK(BM_ValidateContainerOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// What the model reads of the parts, from memory: its share of a build.
void BM_ParsePartsInMemory(benchmark::State& state) {
    const auto& parts = fixture().parts;
    // Each call gets a new reader, because reading moves it forward through the document. at()
    // throws for a missing name, so a renamed part shows up at once instead of being timed as
    // empty.
    const auto read = [&](const char* name, auto&& reader) {
        pk::CXmlReader xml(parts.at(name));
        reader(xml);
    };
    // The model's pieces are declared inside the loop so that each round fills empty ones; their
    // construction and destruction count towards the time.
    for (auto _ : state) {
        ak::policy::CPolicyInformation information;
        ak::policy::CAgentSettings settings;
        ak::policy::CEngineCollection engines;
        ak::policy::CSignerInfo vendor;
        ak::policy::CAgentRebootSettings reboot;
        std::vector<std::unique_ptr<ak::policy::CCustomResultRoute>> routes;
        std::vector<ak::policy::CManagedContentSource> sources;
        read("policyInformation.xml", [&](pk::CXmlReader& r) { information.Read(r); });
        read("agentSettings.xml", [&](pk::CXmlReader& r) { settings.Read(r); });
        read("engines.xml", [&](pk::CXmlReader& r) { engines.Read(r, ak::policy::MachinePlatform()); });
        // The vendor part wraps the signer rules in an outer element, so the reader is moved to
        // signerInfo before the rules are read.
        read("vendor.xml", [&](pk::CXmlReader& r) {
            r.MoveToElementNamed("signerInfo");
            vendor.Read(r);
        });
        read("capabilityVersions.xml", [&](pk::CXmlReader& r) { ak::policy::ReadCapabilityVersions(r); });
        read("agentRebootSettingsV2.xml", [&](pk::CXmlReader& r) { reboot.Read(r, false); });
        // A reader is constructed for each of the 283 parts, though only the 10 routes and 10
        // content sources are then read through it. rfind at position 0 is a test for a leading
        // folder name. The routes take the file transfer settings, so agentSettings.xml has to be
        // read before this loop.
        for (const auto& [name, bytes] : parts) {
            pk::CXmlReader r(bytes);
            if (name.rfind("customResultRoutes/", 0) == 0)
                routes.push_back(ak::policy::CCustomResultRouteFactory::Create(r, settings.fileTransferSettings));
            else if (name.rfind("agentManagedContentSources/", 0) == 0)
                sources.push_back(ak::policy::ManagedContentSourceFactory::Create(r, {{"[agentId]", "agent"}}));
        }
        benchmark::DoNotOptimize(&engines);
    }
}
BENCHMARK(BM_ParsePartsInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_HasPolicyCached(benchmark::State& state) {
    // Fills the model cache before the timing starts, so the first round is no different from the
    // later ones.
    CPolicyStore::GetPolicy();
    for (auto _ : state)
        if (!CPolicyStore::HasPolicy()) state.SkipWithError("no policy");
}
BENCHMARK(BM_HasPolicyCached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A schedule document: a time trigger and one task.
std::string ScheduleXml(int i) {
    // The remainders point each schedule at something the container really holds. For i = 25 the
    // engine is number 1 and the operation is number 100, which is the first operation of engine 1
    // and has a task file; the start hour is 05.
    return "<Task><Triggers><TimeTrigger><StartBoundary>2030-01-01T0" + std::to_string(i % 10) +
           ":00:00Z</StartBoundary></TimeTrigger></Triggers>"
           "<Actions><QVDispatcher engineID=\"" +
           Guid(2, i % kEngines) + "\" engineOperationID=\"" + Guid(3, i % kEngines * 100) +
           "\" engineArgumentID=\"tasks/" + Guid(3, i % kEngines * 100) + ".txt\"/></Actions></Task>";
}

// The policy's schedules loaded as a policy change loads them; the container is committed before the timing.
void BM_LoadSchedules(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // A copy, so the fixture's parts stay without the extra schedules and can be committed again
    // at the end.
    auto parts = fixture().parts;
    for (int i = 0; i < count; ++i) parts["schedules.v2/task" + std::to_string(i) + ".xml"] = BytesOf(ScheduleXml(i));
    uintmax_t size = 0;
    if (!Commit(parts, &size)) return state.SkipWithError("the container was not committed");
    bxtest::FakeTimers timers;
    bxtest::DispatchRecorder recorder;
    // Declared after the timers and the recorder it is given, so it is destroyed before them.
    ak::scheduler::CScheduler scheduler(recorder, timers.Factory());
    for (auto _ : state) {
        // Each round starts from an empty scheduler. From the second round on, the time includes
        // clearing the schedules that the previous one loaded.
        scheduler.ClearSchedule();
        ak::Agent::Schedules::AddSchedulesFromPolicy(scheduler);
    }
    // Checked after the last round, so that a load which left schedules out is reported as an
    // error and not as a good time.
    if (scheduler.GetScheduleNames(1).size() < static_cast<size_t>(count)) state.SkipWithError("schedules missing");
    state.counters["archive_bytes"] = static_cast<double>(size);
    // The store still holds the enlarged container; putting the realistic one back keeps whatever
    // is measured next independent of this count.
    if (!Commit(fixture().parts)) state.SkipWithError("the realistic container was not committed again");
}
BENCHMARK(BM_LoadSchedules)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int RunInBundle(int argc, char** argv, const char* root) {
    {
        // The inner block ends this object's life before the benchmarks run. If the preparation
        // fails, what it kept is printed ahead of the error.
        const benchbundle::QuietLog log;
        if (!Prepare(root)) {
            log.PrintKept();
            std::fprintf(stderr, "the policy could not be committed\n");
            return 1;
        }
    }
    // Initialize removes the flags it knows from argv, so anything left over is an unknown
    // argument and ends the run with 1 before a benchmark starts.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace

static int runProgram(int argc, char** argv) {
    bxtest::useFixedLog(std::string("com.example.benchpolicy"), 1, false);
    // Both runs pass through here, so the log is set up for each of them before the role is
    // decided.
    if (const char* root = benchbundle::BundleRoot(kInBundle)) return RunInBundle(argc, argv, root);
    return benchbundle::RunAsBundleClient(argc, argv, kInBundle);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
