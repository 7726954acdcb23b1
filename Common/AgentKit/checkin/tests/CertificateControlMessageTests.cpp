/*
 * Builds certificate control messages byte by byte and checks how they are read into entries. A
 * message is a four-byte magic followed by entries, each a 32-bit length and a run of fields made
 * of a 16-bit tag, a 16-bit length and a value, all little-endian. Small helpers assemble
 * well-formed pieces, and a table of cases pairs each message with its expected entries, warning
 * or exception text. One parameterised test runs the table, while two plain tests cover the
 * low-level reads and the copying of entries. Log lines are captured in one process-wide object,
 * which has to be emptied before each read whose warning is checked.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/checkin/CertificateControlMessage.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TestPki.h"

namespace {

using ak::checkin::CCertificateControlEntry;
using ak::checkin::CCertificateControlMessage;
using ak::checkin::CertificateControlOperation;
using Bytes = std::vector<uint8_t>;

// Matched character for character, including the double space, so it has to change together with
// the logged text.
const char* const kWarning = "Returning without further processing.  Next entrylength is invalid.";

// Every line the process logger is handed, so a test can tell whether the warning was written.
class Lines {
public:
    // The log is set up once, on first use. The object is never deleted because the logging
    // callback keeps a pointer to it for as long as the process runs.
    static Lines& shared() {
        static Lines* lines = [] {
            bxtest::useFixedLog(std::string("com.example.checkin"), 4, false);
            auto* l = new Lines();
            bxtest::programContext().log().setCustomLoggingFacility([l](std::uint8_t, std::optional<std::string_view>,
                                                                        std::optional<std::string_view>,
                                                                        std::string_view message) {
                std::lock_guard lock(l->m_mutex);
                // The message arrives as a view, so its text is copied into a string that outlives
                // the call.
                l->m_lines.emplace_back(message);
            });
            return l;
        }();
        return *lines;
    }
    // Hands over the collected lines and leaves the list empty, so the next call returns only what
    // was logged in between.
    std::vector<std::string> Take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_lines, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

bool Warned(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        if (line.find(kWarning) != std::string::npos) return true;
    return false;
}

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
// The length is taken from the value, which must therefore fit in 16 bits. Field(4, Text("root"))
// gives 04 00 04 00 followed by the four letters, 8 bytes in all.
Bytes Field(uint16_t tag, const Bytes& value) { return Cat({Le16(tag), Le16(uint16_t(value.size())), value}); }
Bytes OperationField(uint16_t operation) { return Field(3, Le16(operation)); }
// The length counts the fields but not its own four bytes. Cases that need a wrong length write
// Le32 by hand instead.
Bytes Entry(std::initializer_list<Bytes> fields) {
    const Bytes body = Cat(fields);
    return Cat({Le32(uint32_t(body.size())), body});
}
// Compared in this byte order: the WrongMagic case holds the same four bytes reversed and is
// refused.
const Bytes kMagic{0x00, 0x01, 0x43, 0x43};

// What one entry should read as. Store and thumbprint are given in upper case, a field the entry
// lacks stays empty, and the operation is a plain number because values without a name, such as 7,
// are carried through; it is 0 when no operation field was present.
struct Expected {
    uint32_t operation;
    std::string store;
    std::string thumbprint;
    Bytes certificate;
};

// When error is set, the test compares only the exception's message and ignores entries and
// warning.
struct Case {
    Case(const char* n, Bytes d, std::vector<Expected> e, bool w = false, std::string err = {})
        : name(n), data(std::move(d)), entries(std::move(e)), warning(w), error(std::move(err)) {}
    const char* name;
    Bytes data;
    std::vector<Expected> entries;
    bool warning;
    std::string error;  // the exception's message, when reading fails
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name rather than a dump
// of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
    const Bytes der = testpki::makeCert(testpki::specFor("Control Test"), testpki::rsaKey()).der;
    // A valid entry of 6 + 8 + 8 = 22 bytes, the 0x16 seen in PartExample. Placed before or after
    // a bad entry, it shows whether its neighbours are kept, dropped or never reached.
    const Bytes deleteEntry = Entry({OperationField(2), Field(4, Text("root")), Field(2, Text("ab12"))});
    // Two kinds of bad input end differently. An entry length that is zero or runs past the end
    // stops reading with a warning and keeps the earlier entries: LengthPastTheEnd claims 100
    // bytes where 6 are left. A read that runs out of bytes, be it an entry length, tag, number,
    // string or certificate, throws and yields nothing: StringPastTheEnd asks for 40 characters
    // where 4 are left.
    return {
        {"PartExample",
         {0x00, 0x01, 0x43, 0x43, 0x16, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x02, 0x00, 0x04,
          0x00, 0x04, 0x00, 0x72, 0x6F, 0x6F, 0x74, 0x02, 0x00, 0x04, 0x00, 0x61, 0x62, 0x31, 0x32},
         {{2, "ROOT", "AB12", {}}}},
        {"MagicOnly", kMagic, {}},
        {"ThreeBytes", {0x00, 0x01, 0x43}, {}, false, "Invalid certificate control message size"},
        {"Empty", {}, {}, false, "Invalid certificate control message size"},
        {"WrongMagic", {0x43, 0x43, 0x01, 0x00}, {}, false, "Invalid certificate control message magic"},
        {"HalfAnEntryLength",
         Cat({kMagic, {0x05, 0x00}}),
         {},
         false,
         "Unable to read numeric value. Invalid message size"},
        {"AddWithCertificate",
         Cat({kMagic, Entry({OperationField(1), Field(4, Text("My")), Field(1, der)})}),
         {{1, "MY", "", der}}},
        {"ZeroLengthAfterTwoEntries",
         Cat({kMagic, deleteEntry, Entry({OperationField(3), Field(2, Text("cd34"))}), Le32(0), deleteEntry}),
         {{2, "ROOT", "AB12", {}}, {3, "", "CD34", {}}},
         true},
        {"LengthPastTheEnd", Cat({kMagic, deleteEntry, Le32(100), OperationField(1)}), {{2, "ROOT", "AB12", {}}}, true},
        // Tag 3 reads two bytes whatever its length says: the other two are the next field's tag and length.
        {"OperationLengthIgnored",
         Cat({kMagic, Le32(12), Le16(3), Le16(4), Le16(2), Le16(9), Le16(0), Field(4, Text("ca"))}),
         {{2, "CA", "", {}}}},
        // An unknown tag skips nothing of what its length counts.
        {"UnknownTagSkipsNothing",
         Cat({kMagic, Entry({Le16(9), Le16(5), OperationField(3), Field(2, Text("ff"))})}),
         {{3, "", "FF", {}}}},
        {"LaterFieldWins", Cat({kMagic, Entry({Field(4, Text("one")), Field(4, Text("two"))})}), {{0, "TWO", "", {}}}},
        {"OnlyAsciiUpperCased", Cat({kMagic, Entry({Field(2, Text("a\xe9z-9"))})}), {{0, "", "A\xe9Z-9", {}}}},
        {"OtherOperationCarried", Cat({kMagic, Entry({OperationField(7)})}), {{7, "", "", {}}}},
        // A field may run past its entry's end: it is read whole and the next entry starts after it.
        {"FieldPastItsEntry",
         Cat({kMagic, Le32(2), Field(4, Text("wide")), Entry({OperationField(2)})}),
         {{0, "WIDE", "", {}}, {2, "", "", {}}}},
        {"StringPastTheEnd",
         Cat({kMagic, Le32(8), Le16(2), Le16(40), Text("abcd")}),
         {},
         false,
         "Unable to read string. Invalid message size"},
        {"StoreNamePastTheEnd",
         Cat({kMagic, Le32(8), Le16(4), Le16(5), Text("abcd")}),
         {},
         false,
         "Unable to read string. Invalid message size"},
        {"CertificatePastTheEnd",
         Cat({kMagic, Le32(8), Le16(1), Le16(300), Text("abcd")}),
         {},
         false,
         "Unable to read certificate. Invalid message size"},
        {"OperationValuePastTheEnd",
         Cat({kMagic, Le32(4), Le16(3), Le16(2)}),
         {},
         false,
         "Unable to read numeric value. Invalid message size"},
        {"TagPastTheEnd",
         Cat({kMagic, Le32(1), {0x03}}),
         {},
         false,
         "Unable to read numeric value. Invalid message size"},
        // An exception drops the entries read before it too.
        {"FailureDropsEarlierEntries",
         Cat({kMagic, deleteEntry, Le32(4), Le16(3), Le16(2)}),
         {},
         false,
         "Unable to read numeric value. Invalid message size"},
    };
}

class CertificateControlMessageTest : public ::testing::TestWithParam<Case> {};

TEST_P(CertificateControlMessageTest, ReadsEntriesOrFailsWithItsReason) {
    const Case& c = GetParam();
    // Throws away lines left by earlier tests, which could otherwise pass for this case's warning;
    // the first call also installs the capture.
    Lines::shared().Take();
    // Constructed outside the try block: even a message that is too short or has the wrong magic
    // must fail only when its entries are asked for.
    CCertificateControlMessage message{Bytes(c.data)};
    if (!c.error.empty()) {
        try {
            message.GetCertificateControlEntries();
            FAIL() << "no exception";
        } catch (const pk::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetErrorMessage(), c.error);
        }
        return;
    }
    const std::vector<CCertificateControlEntry> entries = message.GetCertificateControlEntries();
    // Has to be an ASSERT, since the loop below indexes both lists by the same i.
    ASSERT_EQ(entries.size(), c.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(uint32_t(entries[i].GetOperation()), c.entries[i].operation);
        EXPECT_EQ(entries[i].GetStoreName(), c.entries[i].store);
        EXPECT_EQ(entries[i].GetCertificateThumbprint(), c.entries[i].thumbprint);
        EXPECT_EQ(entries[i].GetCertificate().GetRawData(), c.entries[i].certificate);
    }
    // Checked in both directions, so a message that reads to its end must not log the warning
    // either.
    EXPECT_EQ(Warned(Lines::shared().Take()), c.warning);
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores only.
INSTANTIATE_TEST_SUITE_P(Messages, CertificateControlMessageTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CertificateControlMessageReads, FailedReadKeepsThePositionAndNumbersAreLittleEndian) {
    // These bytes do not start with the magic: the single reads work from position 0 and do not
    // check it.
    CCertificateControlMessage message(Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 'a', 'b'});
    EXPECT_EQ(message.ReadNumeric<uint32_t>(), 0x04030201u);
    EXPECT_THROW(message.ReadString(5), pk::CInvalidOperationException);
    EXPECT_THROW(message.ReadCertificate(5), pk::CInvalidOperationException);
    // After the number 4 of the 8 bytes are left, so both requests for 5 fail and must not move
    // the position; the next read depends on that.
    EXPECT_EQ(message.GetPosition(), 4u);
    EXPECT_EQ(message.ReadNumeric<uint16_t>(), 0x0605u);
    EXPECT_THROW(message.ReadNumeric<uint32_t>(), pk::CInvalidOperationException);
    EXPECT_EQ(message.GetPosition(), 6u);
    EXPECT_EQ(message.ReadString(2), "ab");
    EXPECT_THROW(message.ReadNumeric<uint16_t>(), pk::CInvalidOperationException);
    // A length that would wrap the position around is past the end, not a short read.
    EXPECT_THROW(message.ReadString(SIZE_MAX), pk::CInvalidOperationException);
    // Added to position 8, SIZE_MAX wraps to 7, which lies inside the 8-byte message, so comparing
    // the plain sum with the size would accept it.
    EXPECT_EQ(message.GetPosition(), 8u);
}

TEST(CertificateControlEntry, CopiesKeepTheCertificateBytes) {
    const Bytes der = testpki::makeCert(testpki::specFor("Copied"), testpki::rsaKey()).der;
    const CCertificateControlEntry entry(CertificateControlOperation::Add, "MY", "", pk::crypto::CCertificate(der));
    std::vector<CCertificateControlEntry> copies(2, entry);
    // Filling the vector used the copy constructor; this line goes through copy assignment, onto
    // an entry that already holds a certificate.
    copies[1] = copies[0];
    for (const auto& copy : copies) {
        EXPECT_EQ(copy.GetCertificate().GetRawData(), der);
        // Reading the subject shows that a copy still holds a usable certificate and not just
        // equal bytes.
        EXPECT_EQ(copy.GetCertificate().GetSubjectName(), "Copied");
        EXPECT_EQ(copy.GetStoreName(), "MY");
    }
}

}  // namespace
