/*
 * Fills the communication settings from policy XML with one reader that is passed down from
 * element to element. CAgentCommunications::Read takes the attributes, then walks the children and
 * lets the server, range and manifest types read their own elements before its loop goes on. The
 * reader must stand on the matching element when a Read is called. Values that depend on several
 * attributes or children are settled after the loops, because XML attributes may come in any
 * order. Bad input leaves by exception and nothing is rolled back, so an object may then be half
 * filled.
 */
#include "Common/AgentKit/policy/AgentCommunications.h"

#include <cstring>
#include <string>

#include "Common/AgentKit/policy/PolicyXml.h"
#include "Common/PlatformKit/core/Trace.h"

namespace ak {

qvstd::optional<pk::net::CIPAddress> IPAddressExtensions::LinkLocalIPv4MulticastToIPv6(
    const pk::net::CIPAddress& address) {
    using pk::net::CIPAddress;
    // For an IPv4 address each word holds one octet, which is why four words are compared below.
    const auto& words = address.GetWords();
    // The local network control block: 224.0.0.0 to 224.0.0.255, word by word.
    const bool inBlock = address.GetFamily() == CIPAddress::Family::IPv4 && words[0] == 224 && words[1] == 0 &&
                         words[2] == 0 && words[3] <= 255;
    // Another address is no error for the caller: it is traced as a warning and the result is
    // empty.
    if (!inBlock) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "'%s' is not a valid link-local IPv4 multicast address.",
                              address.ToString());
        return {};
    }
    // The prefix ff12 marks a transient multicast address of link-local scope, matching the scope
    // of the IPv4 block.
    return CIPAddress(CIPAddress::Family::IPv6, {0xff12, 0, 0, 0, 0, 0, 0x8000, words[3]});
}

}  // namespace ak

namespace ak::policy {

namespace {

// The position of a text is the value of its enumerator, so the order must follow
// PeerDownloadControl. The bounds in Parse and ToString are written as numbers and must change
// with this table.
constexpr const char* kPeerDownloadTexts[] = {"Disabled", "ClientOnly", "ServerOnly", "ClientAndServer"};

bool BoolOf(const pk::CXmlAttribute& attribute) { return pk::CXmlConvert::To<bool>(attribute.GetValue()); }

// "server" children with an "id" attribute, appended in document order.
void AppendServerId(pk::CXmlReader& reader, std::vector<int32_t>& ids) {
    // A server without an id attribute is passed over, and an id that occurs twice is added twice.
    if (!xml::IsElement(reader, "server") || !reader.MoveToAttributeByName("id")) return;
    pk::CXmlReader::AttributeAccessorAdapter onAttribute(&reader);
    ids.push_back(pk::CXmlAttribute(&onAttribute).GetValueAs<int>());
}

}  // namespace

PeerDownloadControl PeerDownloadControlExt::Parse(const char* text) {
    // The index found becomes the value: "ServerOnly" matches at 2. The comparison is
    // case-sensitive, and a null text matches nothing and is reported as an empty value.
    for (int32_t value = 0; value < 4; ++value)
        if (text && std::strcmp(text, kPeerDownloadTexts[value]) == 0) return PeerDownloadControl(value);
    throw pk::CArgumentOutOfRangeException("value", text ? text : "", "", __func__, __FILE__, __LINE__);
}

const char* PeerDownloadControlExt::ToString(PeerDownloadControl value) {
    // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295 and is refused
    // like 4.
    const auto index = static_cast<uint32_t>(value);
    if (index > 3)
        throw pk::CArgumentOutOfRangeException("value", std::to_string(index), "", __func__, __FILE__, __LINE__);
    return kPeerDownloadTexts[index];
}

void CDistributionServer::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "distributionServer", __func__);
    // Tells a missing readCredentialId from an empty one, which the string alone can't do.
    bool hasCredentialId = false;
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("id"))
            id = attribute.GetValueAs<int>();
        else if (attribute.IsNamed("authenticate"))
            authenticate = BoolOf(attribute);
        else if (attribute.IsNamed("uri"))
            uri = attribute.GetValueAs<pk::CUrl>();
        else if (attribute.IsNamed("name"))
            name = attribute.GetValue();
        else if (attribute.IsNamed("flat"))
            flat = BoolOf(attribute);
        else if (attribute.IsNamed("readCredentialId")) {
            readCredentialId = attribute.GetValue();
            hasCredentialId = true;
        }
    }
    // A server that needs authentication but names no credential uses its own id: id 7 gives "7".
    // This waits for the end of the loop because id and authenticate may come in any order. An
    // attribute that is present but empty stays empty.
    if (!hasCredentialId && authenticate) readCredentialId = std::to_string(id);
    // Children of the element are not used, so the reader is taken past them before the caller
    // goes on.
    reader.Skip(pk::XmlReaderSkipType::ToEndElement);
}

void CIPRange::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "ipRange", __func__);
    // The value -1 stands for an attribute that is not there.
    int32_t primaryId = -1;
    int32_t backupId = -1;
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("lower"))
            lower = attribute.GetValue();
        else if (attribute.IsNamed("upper"))
            upper = attribute.GetValue();
        else if (attribute.IsNamed("primaryId"))
            primaryId = attribute.GetValueAs<int>();
        else if (attribute.IsNamed("backupId"))
            backupId = attribute.GetValueAs<int>();
    }
    // The attribute loop may leave the reader on an attribute, while the question about children
    // is meant for the element.
    reader.MoveToElement();
    // An element written as <ipRange/> has no end tag, so the loop below would read on into the
    // nodes after it.
    if (!reader.HasChildren()) {
        reader.Skip(pk::XmlReaderSkipType::ToEndElement);
    } else {
        for (;;) {
            xml::ReadWithin(reader, "Agent IPRange Read Invalid document format", __func__);
            if (xml::IsEndElement(reader, "ipRange")) break;
            AppendServerId(reader, serverIds);
        }
    }
    // The two attributes count only when no server child gave an id. Primary 3 and backup 5 give
    // {3, 5}, and primary 3 alone gives {3}. The primary goes first because the list is in the
    // order of trying. Without a primaryId its entry is -1.
    if (serverIds.empty()) {
        serverIds.push_back(primaryId);
        if (backupId != -1) serverIds.push_back(backupId);
    }
}

// The subject is taken as it is, but a rule without a root certificate is refused. When several
// issuerRootCert children have text, the last one wins.
void CManifestTrust::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "trustRule", __func__);
    subject = reader.GetAttributeAs<std::string>("subject");
    reader.MoveToElement();
    if (!reader.IsEmptyElement()) {
        for (;;) {
            xml::ReadWithin(reader, "Invalid document format", __func__);
            if (xml::IsEndElement(reader, "trustRule")) break;
            // Only a text node counts: a CDATA section or an empty element leaves the value as it was.
            if (xml::IsElement(reader, "issuerRootCert") && !reader.IsEmptyElement() && reader.MoveToElementText())
                issuerRootCert = reader.GetValue();
        }
    }
    // Checked outside the branch so that an empty trustRule element fails as well as one whose
    // certificate has no text.
    if (issuerRootCert.empty())
        xml::ThrowInvalidOperation("Unable to anchor trust for manifest trust rule", __func__, __LINE__);
}

void CManifestSettings::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "manifestSettings", __func__);
    uri = reader.GetAttributeAs<pk::CUrl>("uri", pk::CXmlConvert::To<pk::CUrl>);
    reader.MoveToElement();
    if (!reader.IsEmptyElement()) {
        for (;;) {
            xml::ReadWithin(reader, "Invalid document format", __func__);
            if (xml::IsEndElement(reader, "manifestSettings")) break;
            if (xml::IsElement(reader, "trustRule")) {
                // Each rule is read into a new object, so one that throws is not added to the
                // list.
                CManifestTrust rule;
                rule.Read(reader);
                trustRules.push_back(std::move(rule));
            }
        }
    }
    // Comes after the children, so a bad trust rule is reported before a missing uri. A uri
    // without trust rules is accepted.
    if (uri.IsEmpty()) xml::ThrowInvalidOperation("Invalid manifest settings. Uri is missing", __func__, __LINE__);
}

void CAgentCommunications::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "agentCommunications", __func__);
    // Kept in a local because it matters only if the ordered list turns out empty, which is known
    // after the children are read.
    int32_t specificDistributionServer = -1;
    // Zero is taken as 100, and other values pass unchanged: 0 gives 100, 40 gives 40. There is no
    // upper limit here.
    const auto percent = [](const pk::CXmlAttribute& attribute) {
        const uint32_t value = attribute.GetValueAs<unsigned int>();
        return value == 0 ? 100u : value;
    };
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("vendorOnly"))
            vendorOnly = BoolOf(attribute);
        else if (attribute.IsNamed("proxyCredentialId"))
            proxyCredentialId = attribute.GetValue();
        else if (attribute.IsNamed("vendorAsBackup"))
            vendorAsBackup = BoolOf(attribute);
        else if (attribute.IsNamed("specificDistributionServer"))
            specificDistributionServer = attribute.GetValueAs<int>();
        else if (attribute.IsNamed("allowedLanUtilizationPercent"))
            allowedLanUtilizationPercent = percent(attribute);
        else if (attribute.IsNamed("allowedWanUtilizationPercent"))
            allowedWanUtilizationPercent = percent(attribute);
        else if (attribute.IsNamed("manifestUri"))
            manifestUri = attribute.GetValueAs<pk::CUrl>();
        else if (attribute.IsNamed("peerDownload"))
            peerDownload = PeerDownloadControlExt::Parse(attribute.GetValue());
        else if (attribute.IsNamed("multicastPort"))
            multicastPort = attribute.GetValueAs<unsigned short>();
        else if (attribute.IsNamed("ipv4MulticastAddress") && *attribute.GetValue())
            ipv4MulticastAddress = pk::net::CIPAddress::Parse(attribute.GetValue());
        else if (attribute.IsNamed("ipv6MulticastAddress") && *attribute.GetValue())
            ipv6MulticastAddress = pk::net::CIPAddress::Parse(attribute.GetValue());
    }
    // An IPv6 address from the policy wins over a derived one. An empty address attribute was
    // passed over above and counts as not given. When the IPv4 address is outside the local block,
    // the IPv6 address stays unset.
    if (!ipv6MulticastAddress && ipv4MulticastAddress) {
        auto derived = IPAddressExtensions::LinkLocalIPv4MulticastToIPv6(*ipv4MulticastAddress);
        if (derived) ipv6MulticastAddress = *derived;
    }

    // Brings the reader back from the attributes, so that the next test is about the element
    // itself.
    reader.MoveToElement();
    if (reader.IsEmptyElement()) return;
    // The tests in this loop are separate, not an else chain, so after a nested Read the later
    // ones look at the node where it left the reader.
    for (;;) {
        xml::ReadWithin(reader, "Agent Communications Read Invalid document format", __func__);
        if (xml::IsElement(reader, "distributionServer")) {
            // A new object for each element makes the defaults apply to attributes it leaves out,
            // with nothing carried over from the server before.
            CDistributionServer server;
            server.Read(reader);
            distributionServers.push_back(std::move(server));
        }
        if (xml::IsElement(reader, "ipRange")) {
            CIPRange range;
            range.Read(reader);
            ipRanges.push_back(std::move(range));
            // The flag follows from the presence of a range; no attribute sets it.
            useIPRange = true;
        }
        // Read into the member itself: a second element would overwrite the uri and add its trust
        // rules to the earlier ones.
        if (xml::IsElement(reader, "manifestSettings")) manifestSettings.Read(reader);
        // An empty element has no end tag to stop the inner loop, so it is left out here.
        if (xml::IsElement(reader, "orderedDistributionServers") && !reader.IsEmptyElement()) {
            for (;;) {
                xml::ReadWithin(reader, "Invalid document format", __func__);
                if (xml::IsEndElement(reader, "orderedDistributionServers")) break;
                AppendServerId(reader, orderedDistributionServers);
            }
        }
        if (xml::IsEndElement(reader, "agentCommunications")) break;
    }
    // A list in the document wins over the single server: the attribute 3 without listed ids gives
    // {3}, while listed ids 1 and 2 stay {1, 2}.
    if (orderedDistributionServers.empty() && specificDistributionServer != -1)
        orderedDistributionServers.push_back(specificDistributionServer);
}

bool CAgentCommunications::GetDistributionServer(CDistributionServer& server, int id) const {
    for (const auto& candidate : distributionServers) {
        if (candidate.id == id) {
            server = candidate;
            return true;
        }
    }
    // The output object is untouched when nothing matches, so a caller must look at the result
    // before using it.
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
        pk::CTrace::Trace('W', __FILE__, __LINE__, "Distribution server with id %d not found in distributionlist", id);
    return false;
}

}  // namespace ak::policy
