/*
 * Checks the DER encoder: element headers with short or minimal long-form lengths, appending after
 * existing bytes, and object identifiers as base-128 arcs, including refusal of malformed text.
 */
#include "platform/Der.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

TEST(DerElement, LengthIsShortBelow128AndMinimalLongAbove)
{
    // Lengths up to 127 take one byte; above that comes 0x80 plus the count of length bytes, then
    // those bytes big-endian without leading zeros, so 256 gives 0x82 0x01 0x00.
    struct Case { size_t length; Bytes header; };
    const Case cases[] = {
        {0, {0x04, 0x00}},
        {127, {0x04, 0x7F}},
        {128, {0x04, 0x81, 0x80}},
        {255, {0x04, 0x81, 0xFF}},
        {256, {0x04, 0x82, 0x01, 0x00}},
        {65535, {0x04, 0x82, 0xFF, 0xFF}},
        {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes content(c.length, 0xAB);
        const Bytes element = DerElement(DER_TAG_OCTET_STRING, content);
        ASSERT_EQ(c.header.size() + c.length, element.size());
        EXPECT_EQ(c.header, Bytes(element.begin(), element.begin() + c.header.size()));
        EXPECT_EQ(content, Bytes(element.begin() + c.header.size(), element.end()));
    }
}

TEST(DerElement, AppendsAfterWhatIsThere)
{
    Bytes out = {0x99};
    const BYTE content[] = {1, 2};
    AppendDerElement(out, DER_TAG_SET, content, 2);
    // A null pointer with zero length still yields a complete empty element: the tag, then 0x00.
    AppendDerElement(out, DER_TAG_NULL, nullptr, 0);
    EXPECT_EQ((Bytes{0x99, 0x31, 0x02, 1, 2, 0x05, 0x00}), out);
}

TEST(DerObjectIdentifier, EncodesArcsInBase128)
{
    struct Case { const char* oid; Bytes der; };
    // The first two arcs share one value, 40 times the first plus the second: 2.999.3 gives 1079,
    // written 0x88 0x37 with the high bit on all but the last byte.
    const Case cases[] = {
        {"1.2.840.113549.1.7.2", {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}},
        {"1.3.14.3.2.26", {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A}},
        {"2.16.840.1.101.3.4.2.1", {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
        {"2.999.3", {0x06, 0x03, 0x88, 0x37, 0x03}},
        {"0.0", {0x06, 0x01, 0x00}},
        {"1.2.4294967295", {0x06, 0x06, 0x2A, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        Bytes out;
        ASSERT_TRUE(AppendDerObjectIdentifier(out, c.oid));
        EXPECT_EQ(c.der, out);
    }
}

TEST(DerObjectIdentifier, RefusesTextThatIsNoOid)
{
    const char* const bad[] = {"", "1", "3.1", "1.40", "0.40.1", "1..2", "1.2.", ".1.2", "1.2.a", "1.2.-3",
                               "1.2.4294967296", "1.2 .3"};
    for (const char* oid : bad) {
        SCOPED_TRACE(oid);
        // The 0x42 byte shows that a refusal appends nothing, not even part of an element.
        Bytes out = {0x42};
        EXPECT_FALSE(AppendDerObjectIdentifier(out, oid));
        EXPECT_EQ(Bytes{0x42}, out);
    }
    Bytes out;
    EXPECT_FALSE(AppendDerObjectIdentifier(out, nullptr));
}

}  // namespace
