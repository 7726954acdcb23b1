#pragma once
// Tests of what is read from a committed policy: the client program of the test bundle with a console
// certificate stored, containers of the tests' parts signed by it, and the model's pieces as the client
// prints them.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/PolicyTestBundle.h"
#include "tools/bxpackage/SigningIdentity.h"
#include "tools/bxpackage/SvcWriter.h"

namespace policytest {

using Parts = std::map<std::string, Bytes>;

// The engines of the tests' policies: packages for any Mac on x64, the platform the environment reports.
inline std::string EngineXml(const std::string& id, const std::string& tag, const std::string& inner = "") {
    return "<engine id=\"" + id + "\"><packages><package platformId=\"Mac64\" tag=\"" + tag + "\"/></packages>" +
           inner + "</engine>";
}
inline std::string EnginesXml(const std::string& engines) {
    return "<?xml version=\"1.0\"?><engines>" + engines + "</engines>";
}

// The three mandatory parts, with the given engines and agent settings attributes and children.
inline Parts MandatoryParts(const std::string& engines = "", const std::string& settingsAttributes = "",
                            const std::string& settingsChildren = "") {
    return {{"policyInformation.xml", BytesOf("<policy id=\"00000000-0000-0000-0000-0000000000A1\" ver=\"1\" "
                                              "name=\"Base\"/>")},
            {"agentSettings.xml",
             BytesOf("<agentSettings " + settingsAttributes + ">" + settingsChildren + "</agentSettings>")},
            {"engines.xml", BytesOf(EnginesXml(engines))}};
}

// The tab-separated fields of a line.
inline std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
}

class PolicyContainerTest : public PolicyBundleTest {
protected:
    PolicyContainerTest() = default;
    // A bundle with another client program that answers the policy test client's commands too.
    explicit PolicyContainerTest(const std::string& client) : PolicyBundleTest(client) {}

    // The console certificate's common name: the console id.
    static constexpr const char* kConsoleId = "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

    void SetUp() override {
        PolicyBundleTest::SetUp();
        m_console = MakeSigner(m_root, kConsoleId, 50, {0x41});
        ASSERT_EQ(Result("setconsole\t" + Base64Of(m_console.certificate)), "");
    }

    // A signed versioned container of the parts, signed by the console, in a file of its own.
    std::string Container(const Parts& parts) {
        return WriteContainer(m_root / ("container-" + std::to_string(++m_containers) + ".zip"), parts, m_console);
    }

    // Commits the parts as the policy and drops the cached model, as the daemon does when it re-applies one.
    void Commit(const Parts& parts) {
        ASSERT_EQ(Result("setpolicy\t" + Container(parts)), "YES");
        Run("clearcache");
    }

    // The answer's lines (log lines left out) that start with the prefix.
    std::vector<std::string> Lines(const std::string& command, const std::string& prefix) {
        std::vector<std::string> lines;
        for (const auto& line : Results(command))
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return lines;
    }

    // How many log lines hold the text.
    static size_t CountLogged(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("LOG ", 0) == 0 && line.find(text) != std::string::npos;
        }));
    }

    Signer m_console;
    int m_containers = 0;
};

}  // namespace policytest
