// DER elements (X.690): a tag, a definite length and the content. The one
// builder for the structures that CryptoAPI has no encoder for (the signed
// message around a signature made in the key, certification requests, SM2
// signature values).
#pragma once

#include <windows.h>

#include <cstddef>
#include <vector>

// Common tags.
constexpr BYTE DER_TAG_INTEGER = 0x02;
constexpr BYTE DER_TAG_OCTET_STRING = 0x04;
constexpr BYTE DER_TAG_NULL = 0x05;
constexpr BYTE DER_TAG_OBJECT_IDENTIFIER = 0x06;
constexpr BYTE DER_TAG_SEQUENCE = 0x30;
constexpr BYTE DER_TAG_SET = 0x31;
constexpr BYTE DER_TAG_CONTEXT_0 = 0xA0;  // [0], constructed

// Appends the definite length: one byte below 0x80, else 0x80 | count and the
// count of big-endian bytes, no leading zero byte.
void AppendDerLength(std::vector<BYTE>& out, size_t length);

// Appends tag, length and content (cbContent bytes at pbContent; null only
// with a zero count).
void AppendDerElement(std::vector<BYTE>& out, BYTE tag, const BYTE* pbContent, size_t cbContent);

// One element as a new buffer.
std::vector<BYTE> DerElement(BYTE tag, const std::vector<BYTE>& content);

// Appends an OBJECT IDENTIFIER from its dotted text ("1.2.840.113549.1.7.2").
// Text that is no OID (fewer than two arcs, a first arc above 2, a second
// above 39 under 0 or 1, an empty arc, a character other than digits and
// dots, an arc above 32 bits) appends nothing and gives false.
bool AppendDerObjectIdentifier(std::vector<BYTE>& out, const char* lpOid);
