// Walks any bytes as an XML document with a sequence of reader steps taken from the input itself.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/XmlReader.h"

// Exceptions of the pk::CException family count as normal outcomes. Any other exception leaves the
// function, and libFuzzer reports it as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // FuzzedDataProvider takes integers from the end of the data and byte runs from the front. The
    // step count therefore comes from the tail, up to 64 step bytes from the head, and what lies
    // between is the document.
    std::vector<uint8_t> steps = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 64));
    std::vector<uint8_t> document = input.ConsumeRemainingBytes<uint8_t>();
    try {
        pk::CXmlReader reader(document);
        // Some steps only query the current node and never reach the end, so the round limit is
        // what guarantees that the loop stops.
        for (int round = 0; round < 1000 && !reader.GetEof(); ++round) {
            // A short step list repeats through the modulo. With no steps, step 0 makes each round
            // a plain Read.
            uint8_t step = steps.empty() ? 0 : steps[round % steps.size()];
            try {
                switch (step % 12) {
                    case 0:
                        reader.Read();
                        break;
                    case 1:
                        reader.MoveToContent();
                        break;
                    case 2:
                        // The quotient picks the skip type, as the remainder is already fixed at
                        // 2: step 2 gives type 0, step 14 gives type 1.
                        reader.Skip(static_cast<pk::XmlReaderSkipType>(step / 12 % 2));
                        break;
                    case 3:
                        reader.ReadToDescendant();
                        break;
                    case 4:
                        reader.MoveToElementNamed("a");
                        break;
                    case 5:
                        reader.MoveToElementText();
                        break;
                    case 6:
                        reader.HasChildren();
                        break;
                    case 7:
                        // Attributes are enumerated only while the reader stands on an element or
                        // on one of its attributes.
                        if (reader.GetNodeType() == pk::XmlNodeType::Element ||
                            reader.GetNodeType() == pk::XmlNodeType::Attribute) {
                            for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
                                attribute.IsNamed("a");
                                try {
                                    // This conversion has its own handler so that a failure still
                                    // lets the same attribute be tried as a URL and the loop go
                                    // on.
                                    attribute.GetValueAs<unsigned char>();
                                } catch (const pk::CException&) {
                                }
                                attribute.GetValueAs<pk::CUrl>();
                            }
                        }
                        break;
                    case 8:
                        reader.GetLocalName();
                        reader.GetDepth();
                        reader.IsEmptyElement();
                        reader.GetValue();
                        break;
                    case 9:
                        reader.GetAttributeAs<std::string>("a");
                        break;
                    case 10:
                        reader.GetOptionalAttributeAs<unsigned int>("a", 0);
                        break;
                    case 11:
                        reader.MoveToElement();
                        reader.MoveToFirstAttribute();
                        reader.MoveToNextAttribute();
                        break;
                }
            } catch (const pk::CException&) {
                // A failed read leaves libxml2 in its error state: stop there.
                if (reader.GetNodeType() == pk::XmlNodeType::None) break;
            }
        }
    } catch (const pk::CException&) {
    }
    return 0;
}
