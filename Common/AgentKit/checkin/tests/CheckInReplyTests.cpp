// The console's replies as the check-in client reads them: required and optional members, their kinds, and
// the attachment type's range.
#include <gtest/gtest.h>

#include <functional>

#include "Common/AgentKit/checkin/CheckInClient.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"

namespace ak::checkin {
namespace {

// Written without braces so that a case can append further members; Read puts the braces around
// the whole.
const std::string kRequired = R"("uninstall":false,"policyAssignmentSerialNumber":7,"credentialsSerialNumber":3)";

// Parses and reads in one step, so a test sees the failures of both stages from one call.
CCheckInResponseData Read(const std::string& members) {
    return detail::ReadCheckInResponse(pk::CJsonObject("{" + members + "}"));
}

// Starts with a comma, to be appended to the required members. The arguments are raw JSON, so
// strings bring their own quotation marks: "5" becomes the number 5, and "\"!\"" becomes a string
// of one character.
std::string Attachment(const std::string& type, const std::string& created = "\"2026-12-14T10:00:00.0000000Z\"",
                       const std::string& id = "\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\"",
                       const std::string& data = "\"AQID\"") {
    return R"(,"attachments":[{"attachmentType":)" + type + R"(,"created":)" + created + R"(,"id":)" + id +
           R"(,"data":)" + data + "}]";
}

TEST(CheckInReply, RequiredMembersOnlyGiveEmptyListsAndBytes) {
    // The unknown member shows that the reader passes over names it does not know instead of
    // failing.
    const auto reply = Read(kRequired + R"(,"unknown":[1])");
    EXPECT_FALSE(reply.uninstall);
    EXPECT_EQ(reply.policyAssignmentSerialNumber, 7u);
    EXPECT_EQ(reply.credentialsSerialNumber, 3u);
    EXPECT_TRUE(reply.attachments.empty());
    EXPECT_TRUE(reply.credentials.empty());
    EXPECT_TRUE(reply.latestPolicy.empty());
    EXPECT_TRUE(reply.latestServiceCertificate.empty());
}

TEST(CheckInReply, ReadsEveryMember) {
    // The policy serial is the largest 64-bit value, which a detour through a double would round.
    // The five encrypted members hold the bytes 1 to 5, so two that were swapped would be noticed.
    const auto reply = Read(R"("uninstall":true,"policyAssignmentSerialNumber":18446744073709551615,)"
                            R"("credentialsSerialNumber":0,"latestPolicy":"AAEC","latestServiceCertificate":"/w==",)"
                            R"("credentials":[{"encryptedKey":"AQ==","encryptedUserName":"Ag==","userNameIV":"Aw==",)"
                            R"("encryptedPassword":"BA==","passwordIV":"BQ==","entityId":"e-1"}])" +
                            Attachment("5"));
    EXPECT_TRUE(reply.uninstall);
    EXPECT_EQ(reply.policyAssignmentSerialNumber, UINT64_MAX);
    EXPECT_EQ(reply.latestPolicy, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(reply.latestServiceCertificate, (std::vector<uint8_t>{0xff}));
    ASSERT_EQ(reply.credentials.size(), 1u);
    const auto& credentials = reply.credentials[0];
    EXPECT_EQ(credentials.encryptedKey, (std::vector<uint8_t>{1}));
    EXPECT_EQ(credentials.encryptedUserName, (std::vector<uint8_t>{2}));
    EXPECT_EQ(credentials.userNameIV, (std::vector<uint8_t>{3}));
    EXPECT_EQ(credentials.encryptedPassword, (std::vector<uint8_t>{4}));
    EXPECT_EQ(credentials.passwordIV, (std::vector<uint8_t>{5}));
    EXPECT_EQ(credentials.entityId, "e-1");
    ASSERT_EQ(reply.attachments.size(), 1u);
    EXPECT_EQ(reply.attachments[0].attachmentType, AttachmentType::AgentCertificateUpdate);
    EXPECT_EQ(reply.attachments[0].created.ToDotNetRoundTripString(), "2026-12-14T10:00:00.0000000Z");
    EXPECT_EQ(reply.attachments[0].id.ToString('D'), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    EXPECT_EQ(reply.attachments[0].data, (std::vector<uint8_t>{1, 2, 3}));
}

// Which exception a reply fails with.
enum class Fails { Json, Argument, OutOfRange };

// Three kinds of failure are told apart. A missing member or one of the wrong JSON kind is Json; a
// string that cannot be read as Base64, a date or a GUID is Argument; a whole number that is no
// attachment type is OutOfRange.
TEST(CheckInReply, MalformedRepliesFailTheCall) {
    // The same fault can fall into different kinds depending on the member: a serial of -7 is Json
    // because serials are unsigned, while an attachment type of -1 is OutOfRange. A type of 1.0 is
    // Json, since it is not written as an integer.
    const struct {
        std::string members;
        Fails fails;
    } cases[] = {
        {R"("policyAssignmentSerialNumber":7,"credentialsSerialNumber":3)", Fails::Json},
        {R"("uninstall":false,"credentialsSerialNumber":3)", Fails::Json},
        {R"("uninstall":false,"policyAssignmentSerialNumber":7)", Fails::Json},
        {R"("uninstall":"false","policyAssignmentSerialNumber":7,"credentialsSerialNumber":3)", Fails::Json},
        {R"("uninstall":false,"policyAssignmentSerialNumber":-7,"credentialsSerialNumber":3)", Fails::Json},
        {R"("uninstall":false,"policyAssignmentSerialNumber":7.5,"credentialsSerialNumber":3)", Fails::Json},
        {R"("uninstall":false,"policyAssignmentSerialNumber":"7","credentialsSerialNumber":3)", Fails::Json},
        {kRequired + R"(,"attachments":{})", Fails::Json},
        {kRequired + R"(,"attachments":[1])", Fails::Json},
        {kRequired +
             R"(,"attachments":[{"attachmentType":1,"created":"2026-12-14T10:00:00Z","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}])",
         Fails::Json},
        {kRequired + R"(,"credentials":[{"encryptedKey":"AQ=="}])", Fails::Json},
        {kRequired + R"(,"latestPolicy":1)", Fails::Json},
        {kRequired + R"(,"latestPolicy":"A")", Fails::Argument},
        {kRequired + R"(,"latestServiceCertificate":"AQ=")", Fails::Argument},
        {kRequired + Attachment("1", "\"14.12.2026\""), Fails::Argument},
        {kRequired + Attachment("1", "\"2026-12-14T10:00:00Z\"", "\"not-a-guid\""), Fails::Argument},
        {kRequired + Attachment("1", "\"2026-12-14T10:00:00Z\"", "\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\"", "\"!\""),
         Fails::Argument},
        {kRequired + Attachment("1.0"), Fails::Json},
        {kRequired + Attachment("6"), Fails::OutOfRange},
        {kRequired + Attachment("-1"), Fails::OutOfRange},
        {kRequired + Attachment("18446744073709551615"), Fails::OutOfRange},
    };
    for (const auto& c : cases) {
        // The handler for out-of-range numbers stands before the one for CArgumentException, so
        // such a number is not taken for a plain Argument failure.
        try {
            Read(c.members);
            // Reached only when the malformed reply was read without an exception.
            ADD_FAILURE() << "read: " << c.members;
        } catch (const pk::CJsonException&) {
            EXPECT_EQ(c.fails, Fails::Json) << c.members;
        } catch (const pk::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(c.fails, Fails::OutOfRange) << c.members;
            // The quotation marks are part of the parameter name here. Together with the function
            // name they show that the conversion of the attachment type raised the exception, not
            // some other range check.
            EXPECT_EQ(e.GetParameterName(), "\"value\"");
            EXPECT_EQ(e.GetFunctionName(), "ToAttachmentType");
        } catch (const pk::CArgumentException&) {
            EXPECT_EQ(c.fails, Fails::Argument) << c.members;
        }
    }
    // A document that is not an object fails in the constructor, before any member is asked for.
    EXPECT_THROW(pk::CJsonObject("[]"), pk::CJsonException);
}

TEST(CheckInReply, AttachmentTypeOfSixOrMoreNamesTheNumber) {
    // 0 and 5 are the two ends of the accepted range.
    EXPECT_EQ(ToAttachmentType(0), AttachmentType::Invalid);
    EXPECT_EQ(ToAttachmentType(5), AttachmentType::AgentCertificateUpdate);
    try {
        ToAttachmentType(6);
        ADD_FAILURE();
    } catch (const pk::CArgumentOutOfRangeException& e) {
        // The exception carries the rejected number as decimal text.
        EXPECT_EQ(e.GetActualValue(), "6");
    }
}

TEST(CheckInReply, CertificateRequestReply) {
    // Either member may be missing and then gives empty bytes, so the caller tells an issued
    // certificate from a pending one by whether the bytes are empty. A member that is present must
    // still be valid Base64.
    auto reply = detail::ReadIssueCertificateResponse(pk::CJsonObject(R"({"certificateChain":"AQ=="})"));
    EXPECT_EQ(reply.certificateChain, (std::vector<uint8_t>{1}));
    EXPECT_TRUE(reply.issuedCertificate.empty());
    reply = detail::ReadIssueCertificateResponse(pk::CJsonObject(R"({"issuedCertificate":"Ag=="})"));
    EXPECT_TRUE(reply.certificateChain.empty());
    EXPECT_EQ(reply.issuedCertificate, (std::vector<uint8_t>{2}));
    EXPECT_THROW(detail::ReadIssueCertificateResponse(pk::CJsonObject(R"({"issuedCertificate":"A"})")),
                 pk::CArgumentException);
}

TEST(CheckInRequest, ClearPolicyDataKeepsTheRest) {
    // In order: policy serial 5, credentials serial 6, one acknowledged id, engine status, running
    // policy id, its version 9, thumbprint, no capabilities, report only. The values to be cleared
    // are all set, so the checks below cannot pass by default.
    CCheckInRequestData data(5, 6, {pk::CGuid::Generate()}, {1}, pk::CGuid::Generate(), 9, {2}, {}, true);
    data.ClearPolicyData();
    EXPECT_EQ(data.policyAssignmentSerialNumber, 0u);
    // The id and the version are optionals and must end up without a value, whereas the serial is
    // a plain number and goes to 0.
    EXPECT_FALSE(data.runningPolicyId);
    EXPECT_FALSE(data.runningPolicyVersion);
    EXPECT_EQ(data.credentialsSerialNumber, 6u);
    EXPECT_EQ(data.acknowledgedAttachments.size(), 1u);
}

}  // namespace
}  // namespace ak::checkin
