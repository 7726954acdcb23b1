// Any bytes as the body of POST /packages: a refusal says why, a package made is served under its path with
// the size and digest the answer gives, and its manifest is served too. The folder imaged is always the
// target's own small tree (the console images whatever folder a request names), and each input gets
// publishers of its own so that nothing grows from one input to the next.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/codesign/CodeSigner.h"
#include "tools/console/core/ConsolePki.h"
#include "tools/console/core/DownloadPublisher.h"
#include "tools/console/core/PackagePublisher.h"
#include "tools/console/core/StateFolder.h"
#include "tools/console/core/fuzz/ConsoleFuzz.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    Fixture() : folder(consolefuzz::NewStateFolder("console-package-request-fuzz")), pki(folder) {
        const fs::path base = folder.file("..").lexically_normal();
        tree = base / "tree";
        fs::create_directories(tree / "Contents/MacOS");
        std::ofstream(tree / "Contents/MacOS/engine") << "engine";
        identity = base / "identity";
        codesign::makeDevelopmentIdentity(identity.string(), "FUZZTEAM");
        work = base / "work";
    }
    console::StateFolder folder;
    console::ConsolePki pki;
    fs::path tree;
    fs::path identity;
    fs::path work;
};

Fixture& Shared() {
    static Fixture* fixture = new Fixture();
    return *fixture;
}

bool Served(const console::DownloadPublisher& downloads, const std::string& path) {
    return downloads.get(path, "", "", [](const std::string&) { return false; }).status == 200;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& fixture = Shared();
    std::string body(reinterpret_cast<const char*>(data), size);
    nlohmann::json spec = nlohmann::json::parse(body, nullptr, false);
    if (spec.is_object()) {
        spec["folder"] = fixture.tree.string();
        body = spec.dump();
    }
    const std::string checked = console::PackagePublisher::check(spec);
    console::DownloadPublisher downloads(fixture.pki);
    console::PackagePublisher packages(downloads, fixture.identity, fixture.work);
    nlohmann::json result;
    const std::string error = packages.publish(body, result);
    // What the check refuses is refused for that reason, before anything is made.
    if (!checked.empty() && error != checked) std::abort();
    if (!error.empty()) {
        if (!result.is_null()) std::abort();
        return 0;
    }
    const std::string path = result.at("path").get<std::string>();
    const auto answer = downloads.get(path, "", "", [](const std::string&) { return false; });
    if (answer.status != 200 || answer.body().size() != result.at("size").get<size_t>()) std::abort();
    if (!Served(downloads, spec.value("manifestPath", std::string("manifests/protect.manifest.zip")))) std::abort();
    return 0;
}
