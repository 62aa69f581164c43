/*
 * Builds DER encodings by appending to a caller's byte vector. AppendDerElement writes tag, length
 * and content, using AppendDerLength to pick the short or long length form; DerElement does the
 * same into a new buffer. AppendDerObjectIdentifier parses dotted OID text into arcs, packs them
 * base-128 and appends one element. Nested structures are built by encoding the inner elements
 * first and passing their bytes as the outer content.
 */
#include "platform/Der.h"

#include <cstdint>

void AppendDerLength(std::vector<BYTE>& out, size_t length)
{
    if (length < 0x80) {
        out.push_back(static_cast<BYTE>(length));
        return;
    }
    // Long form example: 300 is 0x012C, so two bytes are collected least significant first and
    // emitted as 0x82 0x01 0x2C.
    BYTE bytes[sizeof(size_t)] = {};
    int count = 0;
    for (size_t rest = length; rest != 0; rest >>= 8) {
        bytes[count++] = static_cast<BYTE>(rest & 0xFF);
    }
    out.push_back(static_cast<BYTE>(0x80 | count));
    while (count > 0) {
        out.push_back(bytes[--count]);
    }
}

void AppendDerElement(std::vector<BYTE>& out, BYTE tag, const BYTE* pbContent, size_t cbContent)
{
    out.push_back(tag);
    AppendDerLength(out, cbContent);
    if (cbContent != 0) {
        out.insert(out.end(), pbContent, pbContent + cbContent);
    }
}

std::vector<BYTE> DerElement(BYTE tag, const std::vector<BYTE>& content)
{
    std::vector<BYTE> out;
    out.reserve(content.size() + 6);
    AppendDerElement(out, tag, content.data(), content.size());
    return out;
}

namespace {

void AppendBase128(std::vector<BYTE>& out, uint64_t value)
{
    // Ten 7-bit groups cover all 64 bits. Groups are emitted most significant first, and every
    // group except the last carries 0x80, so 113549 gives 0x86 0xF7 0x0D.
    BYTE groups[10] = {};
    int count = 0;
    do {
        groups[count++] = static_cast<BYTE>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) {
        out.push_back(static_cast<BYTE>(groups[--count] | 0x80));
    }
    out.push_back(groups[0]);
}

}  // namespace

bool AppendDerObjectIdentifier(std::vector<BYTE>& out, const char* lpOid)
{
    if (lpOid == nullptr) {
        return false;
    }
    std::vector<uint64_t> arcs;
    uint64_t value = 0;
    bool bDigits = false;
    for (const char* p = lpOid;; ++p) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            if (value > 0xFFFFFFFFu) {
                return false;
            }
            bDigits = true;
        } else if (*p == '.' || *p == '\0') {
            if (!bDigits) {
                return false;
            }
            arcs.push_back(value);
            value = 0;
            bDigits = false;
            if (*p == '\0') {
                break;
            }
        } else {
            return false;
        }
    }
    // Checked only after the whole text has parsed, so bad input appends nothing. The first two
    // arcs share one value, arc0 * 40 + arc1, so "1.2" gives 42 (0x2A).
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) {
        return false;
    }
    std::vector<BYTE> content;
    AppendBase128(content, arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) {
        AppendBase128(content, arcs[i]);
    }
    AppendDerElement(out, DER_TAG_OBJECT_IDENTIFIER, content.data(), content.size());
    return true;
}
