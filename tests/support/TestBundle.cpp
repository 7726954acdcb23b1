#include "tests/support/TestBundle.h"

namespace bxtest {

namespace fs = std::filesystem;

TestBundle::TestBundle(const std::string& client, const std::string& programName, bool secureStore)
    : bundle_(fs::path(domain_.root()) / "Agent.app"), program_(bundle_ / "Contents/MacOS" / programName) {
    copyProgram(client, program_);
    if (secureStore) addSecureStore();
}

void TestBundle::addSecureStore() const { addSecureStore(BX_SECURE_STORE_DOUBLE); }

void TestBundle::addSecureStore(const fs::path& service) const {
    copyProgram(service, bundle_ / "Contents/XPCServices/com.brellix.Keyhold.xpc/Contents/MacOS/com.brellix.Keyhold");
}

}  // namespace bxtest
