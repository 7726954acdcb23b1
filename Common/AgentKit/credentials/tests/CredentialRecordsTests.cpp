// The credential store's stored form, apart from the store (the store itself is driven through the secure
// store double in CredentialStoreTests.cpp).
#include <gtest/gtest.h>

#include "Common/AgentKit/credentials/CredentialStore.h"

namespace ak {
namespace {

using namespace credentialrecords;

// Copies by iterators, so zero bytes inside the text survive.
Text T(const std::string& text) { return Text(text.begin(), text.end()); }
std::string S(const Text& text) { return std::string(text.begin(), text.end()); }

pk::CCredential Credential(const std::string& user, const std::string& password) {
    return pk::CCredential(T(user), T(password));
}

TEST(CredentialRecords, RecordFormat) {
    // The literals are broken after "\x1f" because a hex escape takes in every hex digit that
    // follows; "\x1fc3" would be read as one escape.
    EXPECT_EQ(S(MakeRecord("ds1", Credential("svc", "pa55"))),
              "ds1\x1f"
              "c3Zj\x1f"
              "cGE1NQ==");
    // Empty secrets encode to empty fields, but both separators remain, so the record still has
    // three fields and is well formed.
    EXPECT_EQ(S(MakeRecord("e", Credential("", ""))),
              "e\x1f"
              "\x1f"
              "");
    Records records{T("a"), T("b")};
    EXPECT_EQ(S(Join(records)), "a\nb");
    EXPECT_EQ(S(Join({T("only")})), "only");
    EXPECT_EQ(Split(T("")).size(), 1u);  // one empty (malformed) record
    EXPECT_EQ(Split(T("a\n\nb")).size(), 3u);
}

TEST(CredentialRecords, MalformedRecordsAreInvisibleAndKeptInPlace) {
    // Four records: "one" and "three" are well formed, "two" has only two fields, and the last has
    // three separators and therefore four empty fields.
    Records records =
        Split(T("one\x1f"
                "dQ==\x1f"
                "cA==\ntwo\x1f"
                "only-two-fields\nthree\x1f"
                "dTM=\x1f"
                "cDM=\n\x1f"
                "\x1f"
                "\x1f"
                ""));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(IdOf(records[0]), qvstd::optional<std::string>("one"));
    EXPECT_FALSE(IdOf(records[1]));
    EXPECT_FALSE(IdOf(records[3]));
    EXPECT_FALSE(Find(records, "two"));

    // The same two steps Add performs between loading and storing. "one" moves to the end, while
    // the malformed records keep their places around "three".
    Remove(records, "one");
    records.push_back(MakeRecord("one", Credential("u", "p")));
    EXPECT_EQ(S(Join(records)),
              "two\x1f"
              "only-two-fields\nthree\x1f"
              "dTM=\x1f"
              "cDM=\n\x1f"
              "\x1f"
              "\x1f"
              "\none\x1f"
              ""
              "dQ==\x1f"
              ""
              "cA==");
}

TEST(CredentialRecords, LookupIsExactAndDecodesLeniently) {
    // "Id" and "id" differ only in case and carry different secrets, so a lookup that ignored case
    // would return the wrong one or find "ID". The blank sits between "c3Bh" (spa) and "Y2U="
    // (ce).
    const Records records =
        Split(T("Id\x1f"
                ""
                "dXNlcg==\x1f"
                ""
                "cGFzcw==\nid\x1f"
                ""
                "d2l0aA==\x1f"
                ""
                "c3Bh Y2U=\n"
                "nul\x1f"
                ""
                "eA==\x1f"
                ""
                "eA=="));
    const auto upper = Find(records, "Id");
    ASSERT_TRUE(upper);
    EXPECT_EQ(S(upper->userName), "user");
    EXPECT_EQ(S(upper->password), "pass");
    const auto lower = Find(records, "id");
    ASSERT_TRUE(lower);
    EXPECT_EQ(S(lower->userName), "with");
    EXPECT_EQ(S(lower->password), "space");  // the blank outside the alphabet is skipped
    EXPECT_FALSE(Find(records, "ID"));
    // The explicit length of 8 keeps the zero byte and "tail" in the string; without it the id
    // would be plain "nul" and the comparison rule would go untested.
    EXPECT_TRUE(Find(records, std::string("nul\0tail", 8)));  // ids compare up to their first zero byte
}

TEST(CredentialRecords, SecretsWithLineBreaksAndNonAsciiRoundTrip) {
    // Both separators occur in the password and LF also in the user name, so unencoded fields
    // would break the record apart.
    const auto credential = Credential("Jürgen\nline",
                                       "p\x1f"
                                       "w\n\xe2\x82\xac");
    const Records records{MakeRecord("x", credential)};
    // Checked before the lookup, since a stray LF would show up here as a second record.
    ASSERT_EQ(Split(Join(records)).size(), 1u);  // Base64 keeps separators out of the record
    const auto found = Find(records, "x");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->userName, credential.userName);
    EXPECT_EQ(found->password, credential.password);
}

}  // namespace
}  // namespace ak
