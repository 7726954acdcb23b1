/*
 * Turns an engine result into the document sent to the console: a tagged binary header followed by
 * the result, compressed with zlib and then encrypted with AES. The AES key travels in the header,
 * encrypted with the console certificate, so reading the body takes that certificate's private
 * key. The short overload gathers the sender's facts afresh and hands them, with the system's
 * cipher, id and clock sources, to the full overload, which does all the building. Error documents
 * take a separate path and are plain XML without header or encryption.
 */
#include "Common/AgentKit/results/ResultHeader.h"

#include "Common/AgentKit/BinaryHeader.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/XmlWriter.h"
#include "Common/PlatformKit/zip/ZipCompressBuffer.h"

namespace ak::results {

namespace {

// The tags are signed 16-bit values. The two negative ones are the same bits as the unsigned
// numbers beside them: 65536 - 11 = 65525.
enum Tag : int16_t {
    kVersion = -11,     // 65525
    kResultType = -10,  // 65526
    kHeaderVersion = 100,
    kEncryption = 101,
    kEncryptedKey = 102,
    kInitializationVector = 103,
    kKeyIdentifier = 151,
    kCreationTime = 2000,
    kDocumentId = 2001,
    kConsoleId = 2003,
    kEngineId = 2004,
    kOwnerName = 2005,
    kOwnerId = 2006,
    kAccountKind = 2007,
    kAccountDomain = 2008,
    kAgentId = 2009,
    kListeningPort = 2010,
    kHostName = 2011,
    kFqdn = 2012,
    kDnsDomain = 2013,
    kNetbiosDomain = 2014,
    kIpAddresses = 2015,
    kOsFamily = 2016,
    kArchitecture = 2017,
    kDistribution = 2018,
    kOsVersion = 2019,
    kInstanceId = 2020,
};

constexpr const char* kNoCertificate = "Cannot encrypt result because the console certificate cannot be found";

// Gives a certificate that cannot be read and one that is empty the same exception, so callers
// handle a single case.
[[noreturn]] void NoCertificate() {
    throw pk::CInvalidOperationException(kNoCertificate, "MakeAgentResultHeader", __FILE__, __LINE__);
}

// The comma depends on the text so far, not on the position: "a" and "b" give "a,b", while an
// empty first part adds no comma. An empty list gives an empty string, which the caller takes as
// no value.
std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += ",";
        text += part;
    }
    return text;
}

}  // namespace

// These are factories rather than values, so each document asks for its own cipher, id and time.
CUploadSeam CUploadSeam::System() {
    return {[] { return pk::crypto::CAes::Create(pk::crypto::AesKeySize::Bits128); },
            [] { return pk::CGuid::Generate(); }, [] { return pk::CUtcDateTime::Now(); }};
}

std::vector<uint8_t> CResultHeader::AddHeaderForUpload(const pk::CGuid& engineId, const pk::CGuid& documentTypeId,
                                                       const std::string& instanceId,
                                                       const std::vector<uint8_t>& result) {
    return AddHeaderForUpload(CurrentSender(), CUploadSeam::System(), engineId, documentTypeId, instanceId, result);
}

CResultSender CResultHeader::CurrentSender() {
    CResultSender sender;
    const auto agent = CAgentEnvironment::GetDefault();
    // Only the invalid-operation exception is translated; any other type reaches the caller
    // unchanged.
    try {
        sender.consoleCertificate = agent->GetConsoleCertificate();
    } catch (const pk::CInvalidOperationException&) {
        NoCertificate();
    }
    if (sender.consoleCertificate.IsEmpty()) NoCertificate();
    sender.consoleId = CAgentEnvironment::ConsoleIdOf(sender.consoleCertificate);  // one secure-store read
    sender.agentId = agent->agentId;
    sender.listeningPort = policy::CPolicyStore::GetPolicy()->agentSettings.listeningPort;
    ReadHostFacts(sender);
    return sender;
}

// Fills only the facts about the process and the host; certificate, console id, agent id and port
// stay as the caller set them.
void CResultHeader::ReadHostFacts(CResultSender& sender) {
    const pk::CEnvironment environment;
    sender.processOwnerName = environment.GetProcessOwnerName();
    sender.processOwnerId = environment.GetProcessOwnerId();
    sender.hostName = environment.GetHostName();
    sender.fqdn = environment.GetFqdn();
    sender.dnsDomain = environment.GetDnsDomain();
    sender.netbiosDomain = environment.GetNetbiosDomain();
    sender.ipAddresses = environment.GetIpAddresses();
    sender.platform = environment.GetPlatformInfo();
}

std::vector<uint8_t> CResultHeader::AddHeaderForUpload(const CResultSender& sender, const CUploadSeam& seam,
                                                       const pk::CGuid& engineId, const pk::CGuid& documentTypeId,
                                                       const std::string& instanceId,
                                                       const std::vector<uint8_t>& result) {
    // One cipher serves the whole document: the key and IV put in the header must be the ones that
    // encrypt the body below, or it cannot be decrypted.
    const std::unique_ptr<pk::crypto::CAes> cipher = seam.newCipher();
    CBinaryHeader header;
    header.Put(kHeaderVersion, CBinaryHeaderValue::FromUInt16(1));
    header.Put(kEncryption, CBinaryHeaderValue::FromUInt16(2));

    // Checked again because a sender passed in directly need not come from CurrentSender.
    if (sender.consoleCertificate.IsEmpty()) NoCertificate();
    header.Put(kKeyIdentifier, CBinaryHeaderValue(sender.consoleCertificate.GetSubjectKeyIdentifier()));
    const auto& key = cipher->GetKey();
    header.Put(kEncryptedKey,
               CBinaryHeaderValue(sender.consoleCertificate.Encrypt(std::vector<uint8_t>(key.begin(), key.end()))));
    header.Put(kInitializationVector, CBinaryHeaderValue(cipher->GetIV()));
    header.Put(kVersion, CBinaryHeaderValue::FromUInt32(3));
    header.Put(kResultType, CBinaryHeaderValue(documentTypeId, true));

    // .NET ticks count 100-nanosecond steps from the start of year 1, so one second adds
    // 10,000,000.
    header.Put(kCreationTime, CBinaryHeaderValue::FromInt64(seam.now().ToDotNetTicks()));
    header.Put(kDocumentId, CBinaryHeaderValue(seam.newDocumentId(), true));
    header.Put(kConsoleId, CBinaryHeaderValue(sender.consoleId, true));
    header.Put(kEngineId, CBinaryHeaderValue(engineId, true));

    const std::string& name = sender.fqdn.empty() ? sender.hostName : sender.fqdn;
    // The whole name is compared, ignoring case: "LOCAL" gives "machine", "pc1.example.com" gives
    // "domain". The account domain written below is the fixed text "local" either way.
    const bool machine = pk::CString::UnicodeNfdCaseInsensitiveCompare("local", name.c_str()) == 0;
    header.Put(kOwnerName, CBinaryHeaderValue(sender.processOwnerName));
    header.Put(kOwnerId, CBinaryHeaderValue(std::to_string(sender.processOwnerId)));
    header.Put(kAccountKind, CBinaryHeaderValue(std::string(machine ? "machine" : "domain")));
    header.Put(kAccountDomain, CBinaryHeaderValue(std::string("local")));

    // The id is held as hex text and sent as raw bytes, two digits to a byte: "0aff" becomes 0x0A
    // 0xFF.
    header.Put(kAgentId, CBinaryHeaderValue(pk::CConvert::FromHexString(sender.agentId)));
    header.Put(kListeningPort, CBinaryHeaderValue::FromUInt16(sender.listeningPort));
    header.Put(kFqdn, CBinaryHeaderValue(sender.fqdn));
    header.Put(kHostName, CBinaryHeaderValue(sender.hostName));
    header.Put(kDnsDomain, CBinaryHeaderValue(sender.dnsDomain));
    header.Put(kNetbiosDomain, CBinaryHeaderValue(sender.netbiosDomain));
    // Addresses, instance id and distribution are left out when there is nothing to send, whereas
    // the name fields above are written even when empty.
    if (const std::string addresses = Joined(sender.ipAddresses); !addresses.empty())
        header.Put(kIpAddresses, CBinaryHeaderValue(addresses));

    header.Put(kOsFamily, CBinaryHeaderValue::FromUInt32(static_cast<uint32_t>(sender.platform.osFamily)));
    header.Put(kArchitecture, CBinaryHeaderValue::FromUInt32(sender.platform.architecture));
    header.Put(kOsVersion, CBinaryHeaderValue(sender.platform.version));
    if (!instanceId.empty()) header.Put(kInstanceId, CBinaryHeaderValue(instanceId));
    if (const auto distribution = sender.platform.platformProperties.find("distribution");
        distribution != sender.platform.platformProperties.end())
        header.Put(kDistribution, CBinaryHeaderValue(distribution->second));

    std::vector<uint8_t> document;
    CBinaryHeader::Write(header, document);
    // Compression has to come first, since encrypted bytes hardly shrink.
    const qvstd::zeromemory_bytes compressed = pk::CZipCompressBuffer::CompressZlib(result.data(), result.size());
    const std::vector<uint8_t> encrypted = cipher->Encrypt(compressed);
    // Even an empty result compresses to a few bytes of zlib header and checksum, so empty output
    // here is treated as a failure and no document without a body is returned.
    if (encrypted.empty())
        throw pk::CInvalidOperationException("Failed to encrypt the result", "MakeAgentResultHeader", __FILE__,
                                             __LINE__);
    // The body follows the header directly, with no separator or length added here.
    document.insert(document.end(), encrypted.begin(), encrypted.end());
    return document;
}

std::vector<uint8_t> CResultHeader::WrapError(uint64_t errorNumber, const std::string& errorDescription) {
    std::vector<uint8_t> document;
    {
        // The writer hands its text over when it ends.
        pk::CXmlWriter writer(document);
        writer.WriteStartDocument();
        writer.WriteStartElement("error");
        writer.WriteAttribute("number", std::to_string(errorNumber).c_str());
        writer.WriteStartElement("description");
        // CDATA lets characters such as "<" and "&" in the description stand unescaped.
        writer.WriteCData(errorDescription.c_str());
        writer.WriteEndElement();
        writer.WriteEndElement();
        writer.WriteEndDocument();
    }
    return document;
}

}  // namespace ak::results
