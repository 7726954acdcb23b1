/*
 * Builds an application bundle on disk inside its own temporary domain; domain_ is declared first,
 * so its root exists before the paths derived from it.
 */
#include "tests/support/TestBundle.h"

namespace bxtest {

namespace fs = std::filesystem;

TestBundle::TestBundle(const std::string& client, const std::string& programName, bool secureStore)
    : bundle_(fs::path(domain_.root()) / "Agent.app"), program_(bundle_ / "Contents/MacOS" / programName) {
    copyProgram(client, program_);
    if (secureStore) addSecureStoreService();
}

void TestBundle::addSecureStoreService() {
    const fs::path service =
        bundle_ / "Contents/XPCServices/com.brellix.Keyhold.xpc/Contents/MacOS/com.brellix.Keyhold";
    copyProgram(BX_SECURE_STORE_SERVICE, service);
    fs::create_directories(configurationHome());
    // Set last, so launch() names the configuration folder only once it exists.
    ownConfiguration_ = true;
}

}  // namespace bxtest
