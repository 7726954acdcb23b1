// Registration's steps apart from the network and the stores: URLs, candidates, the response check, the
// replies' forms and the platform information's JSON form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Common/AgentKit/registration/AgentRegistration.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/environment/Environment.h"
#include "Common/PlatformKit/web/WebImpl.h"
#include "Common/PlatformKit/web/WebResponse.h"

namespace {

using namespace ak::registration;
using detail::RegistrationMethod;

TEST(RegistrationUri, ApiBasePathOnlyForAnEmptyPath) {
    const struct {
        const char* base;
        RegistrationMethod method;
        const char* apiBasePath;
        const char* expected;
    } cases[] = {
        {"https://c.example", RegistrationMethod::ByCookie, "/",
         "https://c.example/v3.0/agentsupport/registration/bycookie"},
        {"https://c.example", RegistrationMethod::ByUser, "/api",
         "https://c.example/api/v3.0/agentsupport/registration/byuser"},
        {"https://c.example/", RegistrationMethod::ByCookie, "/api",
         "https://c.example/v3.0/agentsupport/registration/bycookie"},
        {"https://c.example:8443/tenant", RegistrationMethod::ByCookie, "/api",
         "https://c.example:8443/tenant/v3.0/agentsupport/registration/bycookie"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::CreateRegistrationUri(pk::CUrl(c.base), c.method, c.apiBasePath).ToString(), c.expected)
            << c.base << " " << c.apiBasePath;
    }
}

TEST(RegistrationCandidates, HostFallback) {
    const struct {
        const char* url;
        bool fallback;
        std::vector<std::string> expected;
    } cases[] = {
        {"https://reg.corp.example:8443/p/v3.0?x=1",
         true,
         {"https://reg.corp.example:8443/p/v3.0?x=1", "https://reg:8443/p/v3.0?x=1"}},
        {"https://reg.corp.example/p", false, {"https://reg.corp.example/p"}},
        {"https://localhost/p", true, {"https://localhost/p"}},
        {"http://10.1.2.3:80/p", true, {"http://10.1.2.3:80/p", "http://10:80/p"}},
    };
    // The vectors are compared whole, so the order of the candidates and the absence of extras are
    // checked as well as their text.
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        for (const auto& url : detail::GetRegistrationURICandidates(pk::CUrl(c.url), c.fallback))
            texts.push_back(url.ToString());
        EXPECT_EQ(texts, c.expected) << c.url;
    }
}

// Builds a response without any network by filling the implementation object directly. An empty
// body is left unset rather than stored as empty data, so the cases with "" cover a response that
// carries no body.
pk::web::CWebResponse Response(uint16_t status, const std::string& body) {
    pk::web::CWebResponse response;
    response.GetImpl().SetUrlResponse(ns::NSHTTPURLResponse(std::nullopt, status, {}));
    if (!body.empty()) response.GetImpl().body = ns::Data(body.begin(), body.end());
    return response;
}

// The boundary lies between 299 and 300. The error message must carry the request name that the
// caller passed in, and its "Detail" part appears only when the response has a body.
TEST(RegistrationResponseCheck, StatusesFrom300Fail) {
    EXPECT_NO_THROW(detail::EnsureAcceptableResponse("RegisterAgent", Response(200, "")));
    EXPECT_NO_THROW(detail::EnsureAcceptableResponse("RegisterAgent", Response(299, "x")));
    const struct {
        uint16_t status;
        const char* body;
        const char* message;
    } cases[] = {
        {300, "", "Error in GetPolicyList request. HTTP Reponse: '300'."},
        {500, "down", "Error in GetPolicyList request. HTTP Reponse: '500'. Detail: 'down'."},
    };
    for (const auto& c : cases) {
        try {
            detail::EnsureAcceptableResponse("GetPolicyList", Response(c.status, c.body));
            // Reached only when nothing was thrown. Without it, a check that wrongly accepted the
            // status would let the case pass unnoticed.
            ADD_FAILURE() << c.status;
        } catch (const pk::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetErrorMessage(), c.message);
        }
    }
}

// An empty policy list with selection 0 is a valid reply. A missing or wrongly typed top-level
// member is reported as CInvalidOperationException with its own message, so a caller can tell the
// four cases apart.
TEST(RegistrationReplies, PolicyListForms) {
    const auto policies =
        detail::ReadAvailablePolicies(pk::CJsonObject(R"({"policyNames":["A","B c"],"currentSelection":1})"));
    EXPECT_EQ(policies.policyNames, (std::vector<std::string>{"A", "B c"}));
    EXPECT_EQ(policies.currentSelection, 1);
    const auto empty = detail::ReadAvailablePolicies(pk::CJsonObject(R"({"policyNames":[],"currentSelection":0})"));
    EXPECT_TRUE(empty.policyNames.empty());
    EXPECT_EQ(empty.currentSelection, 0);

    // Each reply has a single defect, so the message shows which check refused it. The text "0" in
    // the last one proves that a numeric string is not converted to a number.
    const std::string prefix = "Invalid policies list result received from server. ";
    const struct {
        const char* json;
        std::string message;
    } invalid[] = {
        {R"({"currentSelection":0})", prefix + "Missing policy list."},
        {R"({"policyNames":"A","currentSelection":0})", prefix + "Policy list is not array."},
        {R"({"policyNames":[]})", prefix + "Missing current selection."},
        {R"({"policyNames":[],"currentSelection":"0"})", prefix + "Current selection is not a number."},
    };
    for (const auto& c : invalid) {
        try {
            detail::ReadAvailablePolicies(pk::CJsonObject(c.json));
            ADD_FAILURE() << c.json;
        } catch (const pk::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetErrorMessage(), c.message);
        }
    }
    // A wrong element inside the array surfaces as the JSON layer's own exception, not as the
    // invalid-list error used for the members above.
    EXPECT_THROW(detail::ReadAvailablePolicies(pk::CJsonObject(R"({"policyNames":[1],"currentSelection":0})")),
                 pk::CJsonException);
}

// Every member except certResponse is required. The values in the full reply all differ, so two
// swapped fields would be noticed.
TEST(RegistrationReplies, RegistrationReplyForms) {
    const auto full = detail::ReadRegistrationResponse(pk::CJsonObject(
        R"({"certChain":"ch","certResponse":"cr","consoleCert":"cc","supportRPUri":"rp","supportStsUri":"sts"})"));
    EXPECT_EQ(full.certChain, "ch");
    EXPECT_EQ(full.certResponse, "cr");
    EXPECT_EQ(full.consoleCert, "cc");
    EXPECT_EQ(full.supportRPUri, "rp");
    EXPECT_EQ(full.supportStsUri, "sts");
    // A reply without certResponse is still accepted and reads as an empty string, so callers must
    // treat an empty value as "not sent".
    EXPECT_EQ(detail::ReadRegistrationResponse(
                  pk::CJsonObject(R"({"certChain":"ch","consoleCert":"cc","supportRPUri":"rp","supportStsUri":"s"})"))
                  .certResponse,
              "");
    // The first four replies each lack one required member, and the fifth has a number where text
    // is expected. The last shows that certResponse may be left out but not be null.
    for (const char* json : {
             R"({"consoleCert":"cc","supportRPUri":"rp","supportStsUri":"s"})",
             R"({"certChain":"ch","supportRPUri":"rp","supportStsUri":"s"})",
             R"({"certChain":"ch","consoleCert":"cc","supportStsUri":"s"})",
             R"({"certChain":"ch","consoleCert":"cc","supportRPUri":"rp"})",
             R"({"certChain":1,"consoleCert":"cc","supportRPUri":"rp","supportStsUri":"s"})",
             R"({"certChain":"ch","certResponse":null,"consoleCert":"cc","supportRPUri":"rp","supportStsUri":"s"})",
         }) {
        EXPECT_THROW(detail::ReadRegistrationResponse(pk::CJsonObject(json)), pk::CJsonException) << json;
    }
}

// The architecture is set as a field of its own but written as a number inside platformProperties,
// next to the caller's entries. A field never set, here spName, is still written as an empty
// string.
TEST(PlatformInformation, JsonForm) {
    pk::CPlatformInformation info;
    info.osName = "macOS Version 14.2.1 (Build 23C71)";
    info.culture = "en-US";
    info.platformProperties = {{"model", "MacBookPro18,1"}, {"a", "first"}};
    info.osFamily = pk::OSType::Mac;
    info.version = "14.2.1";
    info.architecture = 3;
    // Member order is not part of the form.
    const nlohmann::json expected = {
        {"osFamily", "Mac"},
        {"culture", "en-US"},
        {"osName", "macOS Version 14.2.1 (Build 23C71)"},
        {"spName", ""},
        {"version", "14.2.1"},
        {"platformProperties", {{"a", "first"}, {"model", "MacBookPro18,1"}, {"architecture", 3}}}};
    EXPECT_EQ(nlohmann::json::parse(pk::CJsonObject(info.ToJson()).Serialize()), expected);
    // Mac is covered by the comparison above. The values 0 and 9 show that a number without a name
    // of its own becomes "Unknown" instead of failing, which matters because the cast accepts any
    // int.
    for (const auto& [family, text] : std::vector<std::pair<int, const char*>>{
             {1, "Aix"}, {2, "Hpux"}, {3, "Linux"}, {5, "Solaris"}, {6, "Windows"}, {0, "Unknown"}, {9, "Unknown"}}) {
        info.osFamily = pk::OSType(family);
        EXPECT_EQ(pk::CJsonObject(info.ToJson()).at("osFamily").as_string(), text);
    }
}

}  // namespace
