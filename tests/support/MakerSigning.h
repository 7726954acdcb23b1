#pragma once

// The tests that publish the daemon's services in the system domain and sign their peers as the maker: a
// made-up maker's root and developer certificates, an anchors folder the checks trust, the signing files,
// and a temporary system domain of their own.

#include <stdlib.h>

#include <memory>
#include <string>

#include "Mac/Common/SignatureValidation/AgentTeamIdentifier.h"
#include "tests/support/CodeSigningPki.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBundle.h"

namespace bxtest {

struct MakerSigning {
    explicit MakerSigning(const std::string& folderName) : dir(folderName, 0755) {}

    // Needs root (the temporary system domain); sets BX_CODESIGN_ANCHORS_DIR for the test's processes.
    void install() {
        domain = std::make_unique<TemporaryDomain>();
        writeAnchors(dir.path() / "anchors", {&root});
        ::setenv("BX_CODESIGN_ANCHORS_DIR", (dir.path() / "anchors").c_str(), 1);
        maker = writeSigningFiles(dir.path(), "maker", leaf, {&root});
    }

    TestCertificate root{{"Maker Test Root", "Brellix", "", ""}, nullptr, true};
    TestCertificate leaf{
        {"Maker Test Developer", "Brellix", std::string(kAgentTeamIdentifier), std::string(kAgentTeamIdentifier)},
        &root,
        false};
    TempDir dir;
    std::unique_ptr<TemporaryDomain> domain;
    SigningFiles maker;
};

}  // namespace bxtest
