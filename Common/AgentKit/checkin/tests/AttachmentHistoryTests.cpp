// The attachment history's stored form, limit and legacy migration, and what the attachment processor
// decides without touching a certificate: order, ids already applied, unsupported types. In process, on an
// in-memory configuration store.
#include <gtest/gtest.h>

#include "Common/AgentKit/checkin/Attachments.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace ak::checkin {
namespace {

constexpr int32_t kHighStore = 1;

// Spreads n over the first and last byte, so any two values below 65536 give different ids: 256
// sets byte 0 to 1 and byte 15 to 0, while 0 leaves both at zero. The fixed byte 7 keeps even
// HistoryGuid(0) from being the all-zero GUID.
pk::CGuid HistoryGuid(unsigned n) {
    pk::CGuid::Bytes bytes{};
    bytes[0] = uint8_t(n >> 8);
    bytes[15] = uint8_t(n);
    bytes[7] = 0x4a;
    return pk::CGuid(bytes);
}

// Only id, type and creation time matter to the processor test below; the three data bytes are a
// filler payload, the same for each attachment.
CAttachment HistoryAttachment(unsigned n, AttachmentType type, const std::string& created) {
    CAttachment attachment;
    attachment.id = HistoryGuid(n);
    attachment.attachmentType = type;
    attachment.created = pk::CUtcDateTime::FromRoundTripString(created);
    attachment.data = {1, 2, 3};
    return attachment;
}

class AttachmentHistoryTest : public ::testing::Test {
protected:
    // Reads at the same level the tests reach through m_store.High(). An absent key comes back as
    // an empty optional, which lets a test tell "never written" from "written as an empty string".
    std::optional<std::string> Stored(const std::string& key) { return m_store.GetValue(key, kHighStore); }
    void Store(const std::string& key, const std::string& value) { m_store.SetValue(key, value, kHighStore); }

    // The processor's certificate control reads the agent environment: the one of this store.
    AttachmentHistoryTest() { ak::CAgentEnvironment::ResetDefault(ak::CAgentEnvironment::Read(m_store.Low())); }

    // Each test gets a fresh fixture and so starts with its own store. The default agent
    // environment is shared by the process, which is why the constructor resets it for every test.
    bxtest::MemoryConfigurationStore m_store;
};

TEST_F(AttachmentHistoryTest, NewestFirstInUpperCaseEachFollowedByPlus) {
    CAttachmentHistory history(m_store.High());
    EXPECT_TRUE(history.GetIds().empty());
    // Opening a history on an empty store must not create the key; the first write comes with
    // AddId.
    EXPECT_FALSE(Stored("AttachmentHistory95"));
    history.AddId(pk::CGuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
    history.AddId(pk::CGuid("1e2d3c4b5a69788796a5b4c3d2e1f00f"));
    EXPECT_EQ(Stored("AttachmentHistory95"),
              "1E2D3C4B-5A69-7887-96A5-B4C3D2E1F00F+0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0+");
    // A second object has only the stored text to go by, so this checks that what AddId wrote can
    // be read back in the same order.
    const CAttachmentHistory again(m_store.High());
    ASSERT_EQ(again.GetIds().size(), 2u);
    EXPECT_EQ(again.GetIds()[0], pk::CGuid("1e2d3c4b5a69788796a5b4c3d2e1f00f"));
    EXPECT_TRUE(again.Contains(pk::CGuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")));
}

TEST_F(AttachmentHistoryTest, KeepsTheNewest256) {
    CAttachmentHistory history(m_store.High());
    // 257 ids go in, one more than the limit, so exactly the first one, id 0, has to drop out.
    for (unsigned n = 0; n <= 256; ++n) history.AddId(HistoryGuid(n));
    const std::string text = *Stored("AttachmentHistory95");
    // One entry is 36 characters of hyphenated GUID plus its "+", 37 in all, giving 9472 for a
    // full history.
    EXPECT_EQ(text.size(), 256u * 37);
    // rfind with position 0 can match only at the very start, so this asserts that the last id
    // added stands first.
    EXPECT_EQ(text.rfind(HistoryGuid(256).ToString('D') + "+", 0), 0u);
    EXPECT_NE(text.find(HistoryGuid(1).ToString('D') + "+"), std::string::npos);
    EXPECT_EQ(text.find(HistoryGuid(0).ToString('D')), std::string::npos);
    EXPECT_FALSE(CAttachmentHistory(m_store.High()).Contains(HistoryGuid(0)));
}

TEST_F(AttachmentHistoryTest, ReadsEveryPieceBetweenPlusSigns) {
    const struct {
        std::string stored;
        size_t count;
    } cases[] = {
        {"", 0},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0+", 1},
        // A last piece without "+" still counts; any form the GUID parser takes is read.
        {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}+1e2d3c4b5a69788796a5b4c3d2e1f00f", 2},
    };
    for (const auto& c : cases) {
        // Each round overwrites the key and builds a new history, because the text is parsed in
        // the constructor.
        Store("AttachmentHistory95", c.stored);
        EXPECT_EQ(CAttachmentHistory(m_store.High()).GetIds().size(), c.count) << c.stored;
    }
    // An empty piece between two "+" is no GUID: the history cannot be read.
    for (const std::string bad : {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0++", "+", "not-a-guid+"}) {
        // One closing "+" ends a piece and is fine, but a second one right after it closes an
        // empty piece, and so does a lone "+".
        Store("AttachmentHistory95", bad);
        EXPECT_THROW(CAttachmentHistory(m_store.High()), pk::CArgumentException) << bad;
    }
}

TEST_F(AttachmentHistoryTest, LegacyHistoryIsConvertedOnce) {
    std::string legacy;
    for (unsigned n : {5u, 6u}) {
        const pk::CGuid id = HistoryGuid(n);
        // The legacy value is the raw GUID bytes, 16 per id, with no separator. With the eight
        // extra bytes added below it is 40 bytes long: two ids and a remainder.
        for (const uint8_t byte : id.GetBytes()) legacy += char(byte);
    }
    legacy += std::string(8, '\x7f');  // a remainder of fewer than 16 bytes is ignored
    Store("AttachmentHistory81", legacy);
    const CAttachmentHistory history(m_store.High());
    ASSERT_EQ(history.GetIds().size(), 2u);
    EXPECT_EQ(history.GetIds()[0], HistoryGuid(5));
    // Conversion happens while the history is constructed: it keeps the legacy order, 5 before 6,
    // writes the new key and deletes the old one.
    EXPECT_EQ(Stored("AttachmentHistory95"), HistoryGuid(5).ToString('D') + "+" + HistoryGuid(6).ToString('D') + "+");
    EXPECT_FALSE(Stored("AttachmentHistory81"));
    // The converted key wins from then on.
    Store("AttachmentHistory81", legacy.substr(0, 16));
    // The restored legacy value holds one id and the converted key two, so a count of 2 shows
    // which key was read.
    EXPECT_EQ(CAttachmentHistory(m_store.High()).GetIds().size(), 2u);
}

TEST_F(AttachmentHistoryTest, ProcessorSkipsWhatWasAppliedAndLeavesWhatItCannotApply) {
    const CAttachmenProcessor processor(m_store.Stores());
    // Nothing to do: the history is not even read.
    Store("AttachmentHistory95", "broken+");
    // "broken" is no GUID, so parsing the history would throw here; an empty attachment list must
    // return before that.
    EXPECT_TRUE(processor.ProcessAttachments({}, pk::crypto::CCertificate()).empty());
    EXPECT_EQ(Stored("AttachmentHistory95"), "broken+");

    // The unreadable value has to go first, or constructing the history on the next line would
    // throw.
    m_store.DeleteValue("AttachmentHistory95", kHighStore);
    CAttachmentHistory applied(m_store.High());
    for (unsigned n : {1u, 2u, 3u}) applied.AddId(HistoryGuid(n));
    const std::string before = *Stored("AttachmentHistory95");
    // Applied ones are acknowledged oldest first (equal times keep the answer's order) without being applied
    // again; types that are not applied are neither recorded nor acknowledged.
    const std::vector<CAttachment> attachments = {
        HistoryAttachment(1, AttachmentType::RegistrationResponse, "2026-12-14T10:00:00.0000000Z"),
        HistoryAttachment(7, AttachmentType::AgentRecertificationRequest, "2026-12-14T08:00:00.0000000Z"),
        HistoryAttachment(2, AttachmentType::CertificateControl, "2026-12-14T09:00:00.0000000Z"),
        HistoryAttachment(3, AttachmentType::RecertificationResponse, "2026-12-14T10:00:00.0000000Z"),
        HistoryAttachment(8, AttachmentType::Invalid, "2026-12-14T07:00:00.0000000Z"),
        HistoryAttachment(9, AttachmentType::AgentCertificateUpdate, "2026-12-14T11:00:00.0000000Z"),
        HistoryAttachment(1, AttachmentType::RegistrationResponse, "2026-12-14T12:00:00.0000000Z"),
    };
    // By time the list runs 8, 7, 2, 1, 3, 9, 1. Dropping the types that are not applied (8, 7 and
    // 9) leaves 2, 1, 3, 1. Ids 1 and 3 share 10:00 and keep their list order, and the repeated id
    // 1 is acknowledged once for each time it occurs.
    EXPECT_EQ(processor.ProcessAttachments(attachments, pk::crypto::CCertificate()),
              (std::vector<pk::CGuid>{HistoryGuid(2), HistoryGuid(1), HistoryGuid(3), HistoryGuid(1)}));
    // Ids already present are not added again or moved to the front, so the text stays the same to
    // the byte.
    EXPECT_EQ(Stored("AttachmentHistory95"), before);
}

TEST(AttachmentTypes, Names) {
    const struct {
        int32_t value;
        const char* name;
    } cases[] = {{0, "Invalid"},
                 {1, "RegistrationResponse"},
                 {2, "RecertificationResponse"},
                 {3, "CertificateControl"},
                 {4, "AgentRecertificationRequest"},
                 {5, "AgentCertificateUpdate"},
                 {6, "Value Unknown"},
                 {-1, "Value Unknown"}};
    // The cast lets numbers on both sides of the known range through, 6 and -1, and these must get
    // the fallback name.
    for (const auto& c : cases) EXPECT_EQ(AttachmentTypeToString(AttachmentType(c.value)), c.name) << c.value;
}

}  // namespace
}  // namespace ak::checkin
