// The credential store through the secure store double: its stored value, record by record. It shares
// the token client's test bundle (one client program for the agent's credentials).
#include <gtest/gtest.h>

#include "tests/support/AgentBundle.h"

namespace agenttest {
namespace {

class CredentialStoreTest : public AgentBundleTest {
protected:
    CredentialStoreTest() : AgentBundleTest(TOKEN_TEST_CLIENT) {}
    std::string Stored() { return Result("gethigh\tc_store"); }
};

TEST_F(CredentialStoreTest, RecordsAndTheirOrder) {
    EXPECT_EQ(Result("cred-ids"), "IDS");
    Run("cred-clear");
    EXPECT_EQ(Stored(), "NONE");  // an empty set is no value at all

    Run("cred-add\tds1\tsvc\tpa55");
    EXPECT_EQ(Stored(), "VALUE ds1\\x1fc3Zj\\x1fcGE1NQ==");  // one record, no line feed
    Run("cred-add\tds2\tJ\xc3\xbcrgen\\x0aline\tp\\x1fw");
    Run("cred-add\tds1\tnew\tsecret");  // replaced and moved to the end
    EXPECT_EQ(Result("cred-ids"), "IDS\tds2\tds1");
    EXPECT_EQ(Stored(), "VALUE ds2\\x1fSsO8cmdlbgpsaW5l\\x1fcB93\\x0ads1\\x1fbmV3\\x1fc2VjcmV0");
    EXPECT_EQ(Result("cred-get\tds1"), "CRED new\tsecret");
    EXPECT_EQ(Result("cred-get\tds2"), "CRED J\xc3\xbcrgen\\x0aline\tp\\x1fw");
    EXPECT_EQ(Result("cred-tryget\tDS1"), "NONE");  // ids compare exactly

    RestartClient();  // the set lives in the secure store, not in the process
    EXPECT_EQ(Result("cred-ids"), "IDS\tds2\tds1");
    Run("cred-clear");
    EXPECT_EQ(Stored(), "NONE");
    EXPECT_EQ(Result("cred-ids"), "IDS");
}

TEST_F(CredentialStoreTest, MalformedLinesAreInvisibleAndSurviveAdd) {
    Run("sethigh\tc_store\tone\\x1fdQ==\\x1fcA==\\x0atwo\\x1fonly-two\\x0athree\\x1fdTM=\\x1fcDM=");
    EXPECT_EQ(Result("cred-ids"), "IDS\tone\tthree");
    EXPECT_EQ(Result("cred-tryget\ttwo"), "NONE");
    Run("cred-add\tfour\tu4\tp4");
    EXPECT_EQ(Stored(),
              "VALUE one\\x1fdQ==\\x1fcA==\\x0atwo\\x1fonly-two\\x0athree\\x1fdTM=\\x1fcDM=\\x0a"
              "four\\x1fdTQ=\\x1fcDQ=");
    Run("cred-add\tone\tu1\tp1");
    EXPECT_EQ(Stored(),
              "VALUE two\\x1fonly-two\\x0athree\\x1fdTM=\\x1fcDM=\\x0afour\\x1fdTQ=\\x1fcDQ=\\x0a"
              "one\\x1fdTE=\\x1fcDE=");
}

TEST_F(CredentialStoreTest, GetOfAnUnknownIdNamesIt) {
    Run("cred-add\tknown\tu\tp");
    EXPECT_EQ(Result("cred-get\tmissing"),
              "THROW Argument 'Credential with id 'missing' does not exist': parameter name: 'credentialId'");
    EXPECT_EQ(Result("cred-tryget\tmissing"), "NONE");
}

}  // namespace
}  // namespace agenttest
