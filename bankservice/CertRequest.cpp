/*
 * Builds a PKCS#10 certification request by hand from DER pieces and CryptoAPI calls, and imports
 * the certificate issued for it. GeneratePKCS10Req first encodes the subject DN: EncodeSubjectDN
 * parses the text and EncodeAttribute picks each value's string type. It then makes a GUID-named
 * container guarded by NewContainer, generates the key, turns its PUBLICKEYBLOB into a
 * SubjectPublicKeyInfo, signs the CertificationRequestInfo in SignRequestInfo and returns the
 * request as Base64. ImportSignCert rebuilds the container key's bits with the same
 * EncodePublicKeyInfo and compares them with the certificate's before writing anything. RSA and
 * SM2 take separate branches at every key-dependent step.
 */
#include "bankservice/CertRequest.h"

#include "bankservice/DataSigning.h"
#include "core/Misc.h"
#include "platform/Der.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Step.h"
#include "platform/WinDecl.h"

#include <objbase.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

namespace {

constexpr BYTE kTagBitString = 0x03;
constexpr BYTE kTagUtf8String = 0x0C;
constexpr BYTE kTagPrintableString = 0x13;
constexpr BYTE kTagIa5String = 0x16;

// Dotted OIDs handed to AppendDerObjectIdentifier; an SM2 key is an ecPublicKey whose parameters
// are the SM2 curve OID, while the RSA identifiers get an explicit DER NULL parameter where they
// are built.
constexpr char kRsaEncryptionOid[] = "1.2.840.113549.1.1.1";
constexpr char kSha1WithRsaOid[] = "1.2.840.113549.1.1.5";
constexpr char kEcPublicKeyOid[] = "1.2.840.10045.2.1";
constexpr char kSm2CurveOid[] = "1.2.156.10197.1.301";
constexpr char kSm2WithSm3Oid[] = "1.2.156.10197.1.501";
constexpr char kChallengePasswordOid[] = "1.2.840.113549.1.9.7";

// Counted in wchar_t units, not bytes: a DN over 1024 UTF-16 units, or one value over 256, is
// refused with E_INVALIDARG before anything is encoded.
constexpr size_t kMaxSubjectDN = 1024;
constexpr size_t kMaxAttributeValue = 256;

// Decides how a value is checked and tagged. Country takes two letters as PrintableString,
// Printable must fit PrintableString, and Email is IA5String. Directory is PrintableString when
// every character fits and UTF8String otherwise.
enum class ValueKind { Directory, Printable, Country, Email };

struct SubjectAttribute {
    LPCWSTR lpwName;
    LPCSTR lpOid;
    ValueKind kind;
};

// Several names share an OID (S and ST, Email and E), so either spelling produces the same encoded
// attribute.
const SubjectAttribute kSubjectAttributes[] = {
    {L"CN", "2.5.4.3", ValueKind::Directory},
    {L"SERIALNUMBER", "2.5.4.5", ValueKind::Printable},
    {L"C", "2.5.4.6", ValueKind::Country},
    {L"L", "2.5.4.7", ValueKind::Directory},
    {L"S", "2.5.4.8", ValueKind::Directory},
    {L"ST", "2.5.4.8", ValueKind::Directory},
    {L"STREET", "2.5.4.9", ValueKind::Directory},
    {L"O", "2.5.4.10", ValueKind::Directory},
    {L"OU", "2.5.4.11", ValueKind::Directory},
    {L"businessCategory", "2.5.4.15", ValueKind::Directory},
    {L"PostalCode", "2.5.4.17", ValueKind::Directory},
    {L"Email", "1.2.840.113549.1.9.1", ValueKind::Email},
    {L"E", "1.2.840.113549.1.9.1", ValueKind::Email},
    {L"jurisdictionOfIncorporationLocalityName", "1.3.6.1.4.1.311.60.2.1.1", ValueKind::Directory},
    {L"jurisdictionOfIncorporationStateOrProvinceName", "1.3.6.1.4.1.311.60.2.1.2", ValueKind::Directory},
    {L"jurisdictionOfIncorporationCountryName", "1.3.6.1.4.1.311.60.2.1.3", ValueKind::Country},
};

// Linear scan with _wcsicmp that returns the first matching row, so "cn" and "CN" both find the CN
// row; any other name gives nullptr, which EncodeAttribute turns into E_INVALIDARG.
const SubjectAttribute* FindSubjectAttribute(const std::wstring& name)
{
    for (const SubjectAttribute& attribute : kSubjectAttributes) {
        if (_wcsicmp(attribute.lpwName, name.c_str()) == 0) {
            return &attribute;
        }
    }
    return nullptr;
}

// The PrintableString set: ASCII letters, digits and the listed punctuation. wcschr also matches
// the terminating NUL, so a zero c returns true here; IsPrintable keeps it out.
bool IsPrintableChar(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
           wcschr(L" '()+,-./:=?", c) != nullptr;
}

// The c != 0 test stops an embedded NUL from passing through IsPrintableChar. An empty string
// passes, but EncodeAttribute has already refused empty values.
bool IsPrintable(const std::wstring& value)
{
    return std::all_of(value.begin(), value.end(), [](wchar_t c) { return c != 0 && IsPrintableChar(c); });
}

// Maps one char to each wchar_t: 0x20..0x7E is kept and anything else becomes '?'. Values
// EncodeAttribute routes here are already limited to that range, so for them the copy is exact;
// the '?' only shows in error text.
std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    for (wchar_t c : text) {
        narrow.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return narrow;
}

void Append(std::vector<BYTE>& out, const std::vector<BYTE>& part)
{
    out.insert(out.end(), part.begin(), part.end());
}

// BIT STRING content is an unused-bits count and then the bits; keys and signatures are whole
// bytes, so the count is 0. With cb 0 the content is the single byte 0x00.
std::vector<BYTE> BitString(const BYTE* pb, size_t cb)
{
    std::vector<BYTE> content(cb + 1, 0x00);  // a first byte of 0: no unused bits
    if (cb != 0) {
        memcpy(content.data() + 1, pb, cb);
    }
    return DerElement(kTagBitString, content);
}

// One "NAME=VALUE" of the DN as the AttributeTypeAndValue, in its RDN.
HRESULT EncodeAttribute(const std::wstring& name, const std::wstring& value, std::vector<BYTE>& rdns)
{
    TraceHelper trace("EncodeSubjectDN");
    const SubjectAttribute* pAttribute = FindSubjectAttribute(name);
    // The narrowed name goes into the failure reason, so a non-ASCII name shows '?' in the log.
    if (pAttribute == nullptr) {
        const std::string reason = "unknown subject attribute name \"" + Narrow(name) + "\"";
        return LOG_STEP_FAILURE("Check subject attribute name", reason.c_str(), E_INVALIDARG);
    }
    // Empty or over-long values are refused. So are control characters (below 0x20, and DEL) for
    // every kind, UTF8String values included.
    STEP_IF("Check subject attribute value", value.empty() || value.size() > kMaxAttributeValue, E_INVALIDARG);
    STEP_IF("Check subject attribute value",
            std::any_of(value.begin(), value.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; }), E_INVALIDARG);
    BYTE tag = kTagUtf8String;
    std::string bytes;
    switch (pAttribute->kind) {
    case ValueKind::Country:
        // Exactly two ASCII letters in either case; the value is encoded as written, and lower
        // case is not folded.
        STEP_IF("Check country code",
                value.size() != 2 || !std::all_of(value.begin(), value.end(), [](wchar_t c) {
                    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
                }),
                E_INVALIDARG);
        tag = kTagPrintableString;
        break;
    case ValueKind::Printable:
        STEP_IF("Check printable value", !IsPrintable(value), E_INVALIDARG);
        tag = kTagPrintableString;
        break;
    case ValueKind::Email:
        STEP_IF("Check e-mail value",
                !std::all_of(value.begin(), value.end(), [](wchar_t c) { return c >= 0x20 && c < 0x7F; }),
                E_INVALIDARG);
        tag = kTagIa5String;
        break;
    case ValueKind::Directory:
        // "Test Dept" fits and becomes PrintableString; a value containing '&' or any non-ASCII
        // character becomes UTF8String, since those are outside the PrintableString set.
        tag = IsPrintable(value) ? kTagPrintableString : kTagUtf8String;
        break;
    }
    // Only the UTF8String branch can hold non-ASCII text, so only it needs a real UTF-16 to UTF-8
    // conversion. The other tags were checked to 0x20..0x7E and narrow byte for byte.
    if (tag == kTagUtf8String) {
        STEP_HR("UTF16ToUTF8", UTF16ToUTF8(value.data(), value.size(), bytes));
    } else {
        bytes = Narrow(value);
    }
    std::vector<BYTE> typeAndValue;
    STEP_IF("Encode attribute type", !AppendDerObjectIdentifier(typeAndValue, pAttribute->lpOid), E_UNEXPECTED);
    AppendDerElement(typeAndValue, tag, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
    // Each attribute becomes its own RDN, SET { SEQUENCE { OID, value } }, appended in DN order;
    // "CN=a, O=b" yields two single-member sets with CN first.
    Append(rdns, DerElement(DER_TAG_SET, DerElement(DER_TAG_SEQUENCE, typeAndValue)));
    return S_OK;
}

// The SubjectPublicKeyInfo of a key's PUBLICKEYBLOB, and the key bits alone
// (RSAPublicKey for RSA, the point for SM2) for comparisons.
HRESULT EncodePublicKeyInfo(const std::vector<BYTE>& blob, bool bSM2, std::vector<BYTE>& spki, std::vector<BYTE>& bits)
{
    TraceHelper trace("EncodePublicKeyInfo");
    // The blob must start with a BLOBHEADER of type PUBLICKEYBLOB, with the key data directly
    // after it.
    STEP_IF("Check public key blob", blob.size() < sizeof(BLOBHEADER), NTE_BAD_PUBLIC_KEY);
    BLOBHEADER header = {};
    memcpy(&header, blob.data(), sizeof(header));
    STEP_IF("Check public key blob", header.bType != PUBLICKEYBLOB, NTE_BAD_PUBLIC_KEY);
    std::vector<BYTE> algorithm;
    if (bSM2) {
        // The SM2 point follows the header; its first byte 0x04 marks the uncompressed form. Those
        // SM2_PUBLIC_POINT_SIZE bytes are both the BIT STRING content and the bits ImportSignCert
        // compares.
        STEP_IF("Check SM2 public key algorithm", header.aiKeyAlg != CALG_SM2_SIGN, NTE_BAD_PUBLIC_KEY);
        STEP_IF("Check SM2 public key size", blob.size() < sizeof(BLOBHEADER) + SM2_PUBLIC_POINT_SIZE,
                NTE_BAD_PUBLIC_KEY);
        const BYTE* pbPoint = blob.data() + sizeof(BLOBHEADER);
        STEP_IF("Check SM2 public key form", pbPoint[0] != 0x04, NTE_BAD_PUBLIC_KEY);
        bits.assign(pbPoint, pbPoint + SM2_PUBLIC_POINT_SIZE);
        // ecPublicKey followed by the curve OID as its parameters; IsSM2PublicKeyAlgorithm looks
        // for this same pair in a certificate.
        AppendDerObjectIdentifier(algorithm, kEcPublicKeyOid);
        AppendDerObjectIdentifier(algorithm, kSm2CurveOid);
    } else {
        // Both RSA ALG_IDs pass; any other algorithm in an RSA request is NTE_BAD_PUBLIC_KEY.
        STEP_IF("Check RSA public key algorithm",
                header.aiKeyAlg != CALG_RSA_SIGN && header.aiKeyAlg != CALG_RSA_KEYX, NTE_BAD_PUBLIC_KEY);
        DWORD cb = 0;
        // CryptEncodeObject turns the CSP blob, header included, into a DER RSAPublicKey. The
        // first call gets the size, the second fills the buffer, and the resize trims to the
        // length actually written.
        STEP_BOOL("CryptEncodeObject-RSA_CSP_PUBLICKEYBLOB",
                  CryptEncodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob.data(), NULL, &cb));
        bits.resize(cb);
        STEP_BOOL("CryptEncodeObject-RSA_CSP_PUBLICKEYBLOB",
                  CryptEncodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob.data(), bits.data(), &cb));
        bits.resize(cb);
        AppendDerObjectIdentifier(algorithm, kRsaEncryptionOid);
        algorithm.insert(algorithm.end(), {DER_TAG_NULL, 0x00});
    }
    // SubjectPublicKeyInfo is SEQUENCE { SEQUENCE { algorithm }, BIT STRING { bits } }.
    std::vector<BYTE> body = DerElement(DER_TAG_SEQUENCE, algorithm);
    Append(body, BitString(bits.data(), bits.size()));
    spki = DerElement(DER_TAG_SEQUENCE, body);
    return S_OK;
}

HRESULT ExportPublicKey(HCRYPTKEY hKey, std::vector<BYTE>& blob)
{
    TraceHelper trace("ExportPublicKey");
    DWORD cb = 0;
    // Two-call export: size first, then bytes; the final resize keeps only what the second call
    // reported.
    STEP_BOOL("CryptExportKey-PUBLICKEYBLOB", CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, NULL, &cb));
    blob.resize(cb);
    STEP_BOOL("CryptExportKey-PUBLICKEYBLOB", CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb));
    blob.resize(cb);
    return S_OK;
}

// The type a provider is registered with; PROV_RSA_FULL when it is not found
// (acquiring it then fails with the system's own code).
DWORD GetProviderType(LPCWSTR lpwCSPName)
{
    // Walks the registered providers by index until CryptEnumProvidersW fails. cbName is in bytes,
    // hence the division and one spare element, and the name comparison is case-insensitive.
    for (DWORD dwIndex = 0;; ++dwIndex) {
        DWORD dwType = 0, cbName = 0;
        if (!CryptEnumProvidersW(dwIndex, NULL, 0, &dwType, NULL, &cbName)) {
            return PROV_RSA_FULL;
        }
        std::vector<wchar_t> name(cbName / sizeof(wchar_t) + 1);
        if (CryptEnumProvidersW(dwIndex, NULL, 0, &dwType, name.data(), &cbName) &&
            _wcsicmp(name.data(), lpwCSPName) == 0) {
            return dwType;
        }
    }
}

// A CoCreateGuid failure gives empty text, which GeneratePKCS10Req turns into E_FAIL;
// StringFromGUID2 writes the braced GUID form, well within 64 characters.
std::wstring NewGuidText()
{
    GUID guid = {};
    if (FAILED(CoCreateGuid(&guid))) {
        return std::wstring();
    }
    wchar_t text[64] = {};
    StringFromGUID2(guid, text, ARRAYSIZE(text));
    return text;
}

// The new container; deleted again unless the request was made.
class NewContainer {
public:
    // Keeps only names and the provider type, never a handle; deletion is a separate
    // CryptAcquireContextW with CRYPT_DELETEKEYSET on the same provider and type.
    NewContainer(LPCWSTR lpwCSPName, DWORD dwProvType) : m_csp(lpwCSPName), m_type(dwProvType) {}
    ~NewContainer()
    {
        // Nothing is deleted before Made, when no container was created, or after Keep; the
        // destructor cannot report the delete's result, so it is dropped.
        if (!m_keep && !m_name.empty()) {
            HCRYPTPROV hDelete = 0;
            CryptAcquireContextW(&hDelete, m_name.c_str(), m_csp.c_str(), m_type, CRYPT_DELETEKEYSET | CRYPT_SILENT);
        }
    }
    NewContainer(const NewContainer&) = delete;
    NewContainer& operator=(const NewContainer&) = delete;

    // Called once the provider made it.
    void Made(const std::wstring& name) { m_name = name; }
    // GeneratePKCS10Req calls this only after both outputs are written, so every earlier failure
    // removes the container.
    void Keep() { m_keep = true; }

private:
    std::wstring m_csp;
    DWORD m_type;
    // Empty until Made; the destructor uses that to tell whether a container exists to delete.
    std::wstring m_name;
    bool m_keep = false;
};

// The signature of the CertificationRequestInfo as the request carries it,
// with its AlgorithmIdentifier.
HRESULT SignRequestInfo(HCRYPTPROV hProv, HCRYPTKEY hKey, bool bSM2, const std::vector<BYTE>& info,
                        std::vector<BYTE>& algorithm, std::vector<BYTE>& signature)
{
    TraceHelper trace("SignRequestInfo");
    UniqueCryptHash hash;
    if (bSM2) {
        // Bound to the key: the hash starts with Z of the default ID.
        STEP_BOOL("CryptCreateHash-CALG_SM3", CryptCreateHash(hProv, CALG_SM3, hKey, 0, hash.put()));
    } else {
        // SHA-1 over the exact DER CertificationRequestInfo bytes that go into the request.
        STEP_BOOL("CryptCreateHash-CALG_SHA1", CryptCreateHash(hProv, CALG_SHA1, 0, 0, hash.put()));
    }
    STEP_BOOL("CryptHashData", CryptHashData(hash.get(), info.data(), static_cast<DWORD>(info.size()), 0));
    DWORD cb = 0;
    // Signs with the AT_SIGNATURE key of the new container, again in two calls for size and bytes.
    STEP_BOOL("CryptSignHash", CryptSignHashW(hash.get(), AT_SIGNATURE, NULL, 0, NULL, &cb));
    std::vector<BYTE> raw(cb);
    STEP_BOOL("CryptSignHash", CryptSignHashW(hash.get(), AT_SIGNATURE, NULL, 0, raw.data(), &cb));
    raw.resize(cb);
    std::vector<BYTE> oid;
    if (bSM2) {
        BYTE* pbEncoded = NULL;
        DWORD cbEncoded = 0;
        // For SM2_ENCODE_SEQUENCE_SHORT, SM2EncodeRawSignature wraps INTEGER r and INTEGER s in a
        // SEQUENCE, the form the BIT STRING carries. It fails unless the raw size is
        // SM2_RAW_SIGNATURE_SIZE.
        STEP_HR("SM2EncodeRawSignature", SM2EncodeRawSignature(raw.data(), static_cast<DWORD>(raw.size()),
                                                               SM2_ENCODE_SEQUENCE_SHORT, &pbEncoded, &cbEncoded));
        signature.assign(pbEncoded, pbEncoded + cbEncoded);
        // The encoded buffer is released once its bytes are copied into signature.
        FreeBuffer(pbEncoded);
        AppendDerObjectIdentifier(oid, kSm2WithSm3Oid);
    } else {
        std::reverse(raw.begin(), raw.end());  // CryptoAPI gives it least significant byte first
        signature = raw;
        AppendDerObjectIdentifier(oid, kSha1WithRsaOid);
        // sha1WithRSAEncryption takes a NULL parameter; the SM2 identifier above has none.
        oid.insert(oid.end(), {DER_TAG_NULL, 0x00});
    }
    algorithm = DerElement(DER_TAG_SEQUENCE, oid);
    return S_OK;
}

}  // namespace

HRESULT DeleteRequestContainer(LPCWSTR lpwCSPName, LPCWSTR lpwContainer)
{
    TraceHelper trace("DeleteRequestContainer");
    // Both names must be present and the container name non-empty before any provider is touched.
    STEP_IF("Check parameter", lpwCSPName == NULL || lpwContainer == NULL || lpwContainer[0] == L'\0', E_INVALIDARG);
    HCRYPTPROV hDelete = 0;
    // The provider type is looked up the same way GeneratePKCS10Req did, so the delete addresses
    // the same provider.
    STEP_BOOL("CryptAcquireContext-CRYPT_DELETEKEYSET",
              CryptAcquireContextW(&hDelete, lpwContainer, lpwCSPName, GetProviderType(lpwCSPName),
                                   CRYPT_DELETEKEYSET | CRYPT_SILENT));
    return S_OK;
}

DWORD GetKeyGenerationFlag(LPCWSTR lpwCSPName, DWORD dwMajorVersion)
{
    // Case-sensitive substring test: only a name containing "Microsoft" with that capitalisation
    // gets a flag; a NULL name gets 0.
    if (lpwCSPName == NULL || wcsstr(lpwCSPName, L"Microsoft") == NULL) {
        return 0;
    }
    // Major version 5 or lower picks 0x1, 6 and above 0x8001; GeneratePKCS10Req ORs the result
    // into CryptGenKey's flags.
    return dwMajorVersion <= 5 ? 0x1 : 0x8001;
}

std::string Base64WithLineBreaks(const std::vector<BYTE>& data)
{
    std::string flat;
    Base64EncodeEx(data.data(), data.size(), flat);
    std::string text;
    // 130 Base64 characters become 64, CR LF, 64, CR LF, 2. A length that is an exact multiple of
    // 64, such as 128, also ends with CR LF; the reserve allows one CR LF per full line.
    text.reserve(flat.size() + flat.size() / 64 * 2);
    for (size_t i = 0; i < flat.size(); i += 64) {
        // append(flat, i, 64) stops at the end of flat, so the last line may be shorter.
        text.append(flat, i, 64);
        if (i + 64 <= flat.size()) {
            text += "\r\n";
        }
    }
    return text;
}

HRESULT EncodeSubjectDN(LPCWSTR lpwSubjectDN, std::vector<BYTE>& name)
{
    TraceHelper trace("EncodeSubjectDN");
    STEP_IF("Check parameter", lpwSubjectDN == NULL, E_INVALIDARG);
    const std::wstring dn(lpwSubjectDN);
    STEP_IF("Check subject length", dn.size() > kMaxSubjectDN, E_INVALIDARG);
    std::vector<BYTE> rdns;
    size_t i = 0;
    // Only ' ' counts as a space; tabs stay part of names and values.
    const auto skipSpaces = [&]() {
        while (i < dn.size() && dn[i] == L' ') {
            ++i;
        }
    };
    while (true) {
        skipSpaces();
        const size_t nameStart = i;
        // A name ends at '='. Reaching ',', ';' or the end first, as in "CN" or "CN,O=x", means no
        // '=' and the check below fails.
        while (i < dn.size() && dn[i] != L'=' && dn[i] != L',' && dn[i] != L';') {
            ++i;
        }
        std::wstring attribute = dn.substr(nameStart, i - nameStart);
        // Trailing spaces are trimmed, so "CN =x" finds CN; a space inside the name leaves it
        // unknown.
        while (!attribute.empty() && attribute.back() == L' ') {
            attribute.pop_back();
        }
        STEP_IF("Check subject attribute", attribute.empty() || i >= dn.size() || dn[i] != L'=', E_INVALIDARG);
        // Steps over '='; the value's leading spaces are skipped next, so "CN= x" gives "x".
        ++i;
        skipSpaces();
        std::wstring value;
        // A quoted value is copied literally, ',' and ';' included, up to a lone quote; a doubled
        // quote gives one '"'. O="A, ""B""" yields A, "B".
        if (i < dn.size() && dn[i] == L'"') {
            bool closed = false;
            for (++i; i < dn.size(); ++i) {
                if (dn[i] == L'"') {
                    if (i + 1 < dn.size() && dn[i + 1] == L'"') {
                        value.push_back(L'"');
                        ++i;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                value.push_back(dn[i]);
            }
            // An unclosed quote is refused. So is anything but spaces and a separator after the
            // closing quote, as in O="A"B.
            STEP_IF("Check quoted value", !closed, E_INVALIDARG);
            skipSpaces();
            STEP_IF("Check quoted value", i < dn.size() && dn[i] != L',' && dn[i] != L';', E_INVALIDARG);
        } else {
            // An unquoted value runs to the next ',' or ';' with trailing spaces trimmed; a '"'
            // after its first character is kept literally.
            const size_t valueStart = i;
            while (i < dn.size() && dn[i] != L',' && dn[i] != L';') {
                ++i;
            }
            value = dn.substr(valueStart, i - valueStart);
            while (!value.empty() && value.back() == L' ') {
                value.pop_back();
            }
        }
        // Each attribute is checked and encoded as soon as it is parsed, and the first bad one
        // ends the whole DN with its error.
        STEP_HR("EncodeAttribute", EncodeAttribute(attribute, value, rdns));
        if (i >= dn.size()) {
            break;
        }
        ++i;  // the separator; something must follow it
        skipSpaces();
        // A trailing separator ("CN=a," or "CN=a;  ") is refused. An empty DN also fails, on the
        // attribute check of the first round.
        STEP_IF("Check subject attribute", i >= dn.size(), E_INVALIDARG);
    }
    // The Name is a SEQUENCE of the RDN sets in input order.
    name = DerElement(DER_TAG_SEQUENCE, rdns);
    return S_OK;
}

HRESULT GeneratePKCS10Req(LPCWSTR lpwCSPName, LPCWSTR lpwSubjectDN, DWORD dwKeyLength, std::string* pRequest,
                          std::wstring* pContainerName)
{
    TraceHelper trace("GeneratePKCS10Req");
    STEP_IF("Check parameter",
            lpwCSPName == NULL || *lpwCSPName == L'\0' || lpwSubjectDN == NULL || pRequest == NULL ||
                pContainerName == NULL,
            E_INVALIDARG);
    // Both outputs are cleared first and written only at the very end, so any failure leaves them
    // empty.
    pRequest->clear();
    pContainerName->clear();
    // 256 always means SM2. Any other length is RSA and must lie within 512..16384 and be a
    // multiple of 8: 2048 passes, 384 and 1025 are refused.
    const bool bSM2 = dwKeyLength == CERT_REQUEST_SM2_KEY_LENGTH;
    STEP_IF("Check key length", !bSM2 && (dwKeyLength < 512 || dwKeyLength > 16384 || dwKeyLength % 8 != 0),
            E_INVALIDARG);
    std::vector<BYTE> subject;
    // The DN is encoded before any version lookup, provider lookup or container creation, so a bad
    // DN never touches the key.
    STEP_HR("EncodeSubjectDN", EncodeSubjectDN(lpwSubjectDN, subject));

    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    STEP_BOOL("GetVersionEx", GetVersionExW(&version));
    const DWORD dwGenFlag = GetKeyGenerationFlag(lpwCSPName, version.dwMajorVersion);
    const DWORD dwProvType = GetProviderType(lpwCSPName);

    const std::wstring container = NewGuidText();
    STEP_IF("CoCreateGuid", container.empty(), E_FAIL);
    // Declared before prov and key, so those handles are released first on return, and only then
    // does the guard delete the container.
    NewContainer guard(lpwCSPName, dwProvType);
    UniqueCryptProv prov;
    STEP_BOOL("CryptAcquireContext-CRYPT_NEWKEYSET",
              CryptAcquireContextW(prov.put(), container.c_str(), lpwCSPName, dwProvType,
                                   CRYPT_NEWKEYSET | CRYPT_SILENT));
    // The guard learns the name only now; if CRYPT_NEWKEYSET failed, there is nothing of ours to
    // delete.
    guard.Made(container);
    UniqueCryptKey key;
    if (bSM2) {
        STEP_BOOL("CryptGenKey-CALG_SM2_SIGN", CryptGenKey(prov.get(), CALG_SM2_SIGN, dwGenFlag, key.put()));
    } else {
        // The RSA size sits in the upper 16 bits of the flags: 2048 << 16 is 0x08000000, ORed with
        // the generation flag. The SM2 branch passes the flag alone.
        STEP_BOOL("CryptGenKey-AT_SIGNATURE",
                  CryptGenKey(prov.get(), AT_SIGNATURE, (dwKeyLength << 16) | dwGenFlag, key.put()));
    }
    std::vector<BYTE> blob, spki, bits;
    STEP_HR("ExportPublicKey", ExportPublicKey(key.get(), blob));
    STEP_HR("EncodePublicKeyInfo", EncodePublicKeyInfo(blob, bSM2, spki, bits));

    // CertificationRequestInfo: version 0, subject, key, attributes.
    std::vector<BYTE> password;
    // The challengePassword attribute is SEQUENCE { OID, SET { PrintableString } }; std::end - 1
    // drops the array's terminating NUL from the value.
    AppendDerObjectIdentifier(password, kChallengePasswordOid);
    Append(password, DerElement(DER_TAG_SET, DerElement(kTagPrintableString,
                                                        std::vector<BYTE>(std::begin(CERT_REQUEST_CHALLENGE_PASSWORD),
                                                                          std::end(CERT_REQUEST_CHALLENGE_PASSWORD) - 1))));
    // INTEGER 0 for the version, written by hand as 02 01 00.
    std::vector<BYTE> body = {DER_TAG_INTEGER, 0x01, 0x00};
    Append(body, subject);
    Append(body, spki);
    // attributes [0] holds the single challengePassword attribute.
    Append(body, DerElement(DER_TAG_CONTEXT_0, DerElement(DER_TAG_SEQUENCE, password)));
    const std::vector<BYTE> info = DerElement(DER_TAG_SEQUENCE, body);

    std::vector<BYTE> algorithm, signature;
    STEP_HR("SignRequestInfo", SignRequestInfo(prov.get(), key.get(), bSM2, info, algorithm, signature));
    // CertificationRequest is SEQUENCE { info, signatureAlgorithm, BIT STRING signature }. info is
    // reused byte for byte, so the signature covers exactly what is sent.
    std::vector<BYTE> request = info;
    Append(request, algorithm);
    Append(request, BitString(signature.data(), signature.size()));
    *pRequest = Base64WithLineBreaks(DerElement(DER_TAG_SEQUENCE, request));
    *pContainerName = container;
    // Reached only once both outputs hold their values; from here the container outlives the call.
    guard.Keep();
    return S_OK;
}

HRESULT ImportSignCert(LPCWSTR lpwKeyAlg, LPCWSTR lpwContainer, LPCWSTR lpwCSPName, const std::string& certBase64,
                       DWORD dwFlag)
{
    TraceHelper trace("ImportSignCert");
    STEP_IF("Check parameter",
            lpwKeyAlg == NULL || lpwContainer == NULL || *lpwContainer == L'\0' || lpwCSPName == NULL ||
                *lpwCSPName == L'\0',
            E_INVALIDARG);
    // lpwKeyAlg is matched case-insensitively and must be "SM2" or "RSA".
    const bool bSM2 = _wcsicmp(lpwKeyAlg, L"SM2") == 0;
    STEP_IF("Check key algorithm", !bSM2 && _wcsicmp(lpwKeyAlg, L"RSA") != 0, E_INVALIDARG);
    STEP_IF("Check flag", dwFlag != IMPORT_SIGN_CERT, E_INVALIDARG);
    std::vector<BYTE> der;
    STEP_HR("Base64DecodeEx", Base64DecodeEx(certBase64.data(), certBase64.size(), der));
    // Base64 text that decodes to no bytes is refused before any certificate parsing.
    STEP_IF("Check certificate size", der.empty(), CRYPT_E_ASN1_EOD);
    UniqueCertContext certificate;
    STEP_BOOL("CertCreateCertificateContext",
              (certificate = UniqueCertContext(CertCreateCertificateContext(
                   X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())))).valid());
    const CERT_PUBLIC_KEY_INFO& certKey = certificate.get()->pCertInfo->SubjectPublicKeyInfo;
    // The certificate's algorithm must agree with lpwKeyAlg. SM2 needs ecPublicKey with SM2 curve
    // parameters and RSA the exact rsaEncryption OID, so an RSA certificate named as "SM2" fails
    // here.
    STEP_IF("Check certificate key algorithm",
            bSM2 ? !IsSM2PublicKeyAlgorithm(certKey.Algorithm)
                 : (certKey.Algorithm.pszObjId == NULL || strcmp(certKey.Algorithm.pszObjId, kRsaEncryptionOid) != 0),
            NTE_BAD_PUBLIC_KEY);

    const DWORD dwProvType = GetProviderType(lpwCSPName);
    UniqueCryptProv prov;
    // Opens an existing container (no CRYPT_NEWKEYSET), so a missing container fails here before
    // anything is written.
    STEP_BOOL("CryptAcquireContext",
              CryptAcquireContextW(prov.put(), lpwContainer, lpwCSPName, dwProvType, CRYPT_SILENT));
    UniqueCryptKey key;
    STEP_BOOL("CryptGetUserKey-AT_SIGNATURE", CryptGetUserKey(prov.get(), AT_SIGNATURE, key.put()));
    std::vector<BYTE> blob, spki, bits;
    STEP_HR("ExportPublicKey", ExportPublicKey(key.get(), blob));
    STEP_HR("EncodePublicKeyInfo", EncodePublicKeyInfo(blob, bSM2, spki, bits));
    // The container key's bits, rebuilt as for the request, must equal the certificate's BIT
    // STRING content byte for byte with no unused bits. Every check comes before the first write
    // below.
    STEP_IF("Check certificate public key",
            certKey.PublicKey.cUnusedBits != 0 || certKey.PublicKey.cbData != bits.size() ||
                !std::equal(bits.begin(), bits.end(), certKey.PublicKey.pbData),
            NTE_BAD_PUBLIC_KEY);

    // First write: the encoded certificate is attached to the container's signing key, and the
    // store steps run only after it succeeds.
    STEP_BOOL("CryptSetKeyParam-KP_CERTIFICATE", CryptSetKeyParam(key.get(), KP_CERTIFICATE, der.data(), 0));

    // The provider information travels with the context into the store, so
    // the store holds the old certificate or the new one with it, never the
    // new one without.
    CRYPT_KEY_PROV_INFO provInfo = {};
    provInfo.pwszContainerName = const_cast<LPWSTR>(lpwContainer);
    provInfo.pwszProvName = const_cast<LPWSTR>(lpwCSPName);
    provInfo.dwProvType = dwProvType;
    provInfo.dwKeySpec = AT_SIGNATURE;
    STEP_BOOL("CertSetCertificateContextProperty-CERT_KEY_PROV_INFO_PROP_ID",
              CertSetCertificateContextProperty(certificate.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo));
    UniqueCertStore store;
    STEP_BOOL("CertOpenStore-MY",
              (store = UniqueCertStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                                     L"MY"))).valid());
    // CERT_STORE_ADD_REPLACE_EXISTING replaces a matching certificate already in "MY" instead of
    // failing.
    STEP_BOOL("CertAddCertificateContextToStore",
              CertAddCertificateContextToStore(store.get(), certificate.get(), CERT_STORE_ADD_REPLACE_EXISTING, NULL));
    return S_OK;
}
