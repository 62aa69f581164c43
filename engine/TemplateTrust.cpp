// Reading and verifying the configuration template.
//
// The template is stored with every byte XORed with the deployment's key
// byte. Its signature is a detached PKCS#7 message over the raw bytes of the
// last "Components" element; the signer must carry the deployment's
// template-signing usage and chain to the anchors of resource 501 (nothing
// else is trusted for templates). The system's message
// verification is not relied upon alone: some implementations accept changed
// content when the signature carries signed attributes, so the content hash
// is compared with the messageDigest attribute here as well.
#include "engine/TemplateTrust.h"

#include "core/Misc.h"
#include "engine/XMLDom.h"
#include "engine/XMLParsing.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Step.h"

#include "VardenProfile.h"

#include <shlwapi.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Serves as both the message encoding and the certificate encoding in every decode, store and
// verify call below.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Enforced only where pointers are 4 bytes; builds with other pointer sizes skip the size check.
static_assert(sizeof(void*) != 4 || sizeof(CRYPT_VERIFY_MESSAGE_PARA) == 20,
              "the verify parameters are 20 bytes in the 32-bit program");
// Keeps the byte cast in the unscrambling loop from dropping any bits of the key.
static_assert(VARDEN_TEMPLATE_KEY_BYTE >= 0 && VARDEN_TEMPLATE_KEY_BYTE <= 0xFF, "the key is one byte");

// Tags are matched as these exact byte sequences, with ASCII case ignored. An opening tag that has
// attributes or inner whitespace is therefore not found.
constexpr char kComponentsOpen[] = "<Components>";
constexpr char kComponentsClose[] = "</Components>";
constexpr char kSignatureOpen[] = "<Signature>";
constexpr char kSignatureClose[] = "</Signature>";

// Only A to Z are folded. Bytes of 0x80 and above pass unchanged, so multibyte UTF-8 is compared
// byte for byte.
char AsciiLower(BYTE ch)
{
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : static_cast<char>(ch);
}

// Offset of the last occurrence of tag (ASCII case-insensitive), or false.
template <size_t N>
bool FindLastTag(const BYTE* pbText, DWORD cbText, const char (&tag)[N], DWORD* pdwOffset)
{
    constexpr DWORD cchTag = N - 1;
    // A text shorter than the tag cannot hold it, and without this test the start position below
    // would wrap around.
    if (cbText < cchTag) {
        return false;
    }
    // Tries start positions from cbText - cchTag down to 0. Testing dwPos-- > 0 lets the last pass
    // run at 0 without the unsigned counter wrapping. The first hit going backwards is the last
    // occurrence. Example: 20 bytes and a 12-character tag try positions 8, 7, ..., 0.
    for (DWORD dwPos = cbText - cchTag + 1; dwPos-- > 0;) {
        DWORD i = 0;
        while (i < cchTag && AsciiLower(pbText[dwPos + i]) == AsciiLower(static_cast<BYTE>(tag[i]))) {
            ++i;
        }
        if (i == cchTag) {
            *pdwOffset = dwPos;
            return true;
        }
    }
    return false;
}

// The bytes between the last opening and the last closing tag; with
// bWithTags the tags themselves are included.
template <size_t NOpen, size_t NClose>
bool FindLastElement(const BYTE* pbText, DWORD cbText, const char (&open)[NOpen], const char (&close)[NClose],
                     bool bWithTags, DWORD* pdwStart, DWORD* pdwLength)
{
    // Null pointers fail the search instead of being dereferenced.
    if (pbText == NULL || pdwStart == NULL || pdwLength == NULL) {
        return false;
    }
    DWORD dwOpen = 0;
    DWORD dwClose = 0;
    if (!FindLastTag(pbText, cbText, open, &dwOpen) || !FindLastTag(pbText, cbText, close, &dwClose)) {
        return false;
    }
    // Example: a 12-byte opening tag at offset 10 and a 13-byte closing tag at offset 100 give
    // start 10 and length 103 with tags. Without tags they give start 22 and length 78.
    const DWORD dwInnerStart = dwOpen + (NOpen - 1);
    // Fails when the last closing tag starts before the content of the last opening tag. This
    // happens, for example, when the last opening tag has no closing tag after it.
    if (dwClose < dwInnerStart) {
        return false;
    }
    *pdwStart = bWithTags ? dwOpen : dwInnerStart;
    *pdwLength = bWithTags ? dwClose + (NClose - 1) - dwOpen : dwClose - dwInnerStart;
    return true;
}

// Whether a start tag's name holds "components" as the parser's child lookup
// sees names: StrStrIW on the UTF-16 form. ASCII names are compared here
// directly; any other name goes through the same conversion and comparison
// as the parser's. A name that is not UTF-8 never reaches the parser (the
// whole text's conversion fails), so it does not count.
bool NameHoldsComponents(const BYTE* pbName, DWORD cbName)
{
    // This is a substring test, so names such as MyComponents or componentsList also count.
    constexpr char kName[] = "components";
    constexpr DWORD cchName = sizeof(kName) - 1;
    bool bAscii = true;
    for (DWORD i = 0; i < cbName && bAscii; ++i) {
        // A single byte of 0x80 or above sends the whole name through the UTF-16 path.
        bAscii = pbName[i] < 0x80;
    }
    if (bAscii) {
        // An empty ASCII name, as CheckSignedComponents passes for end tags and comments, never
        // enters this loop and returns false.
        for (DWORD dwPos = 0; dwPos + cchName <= cbName; ++dwPos) {
            DWORD i = 0;
            while (i < cchName && AsciiLower(pbName[dwPos + i]) == kName[i]) {
                ++i;
            }
            if (i == cchName) {
                return true;
            }
        }
        return false;
    }
    const LPCSTR lpName = reinterpret_cast<LPCSTR>(pbName);
    // The first call measures the UTF-16 length and, because of MB_ERR_INVALID_CHARS, fails on
    // malformed UTF-8. The second call fills a string of exactly that length.
    const int cchWide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, lpName, static_cast<int>(cbName), NULL, 0);
    if (cchWide <= 0) {
        return false;
    }
    std::wstring wideName(static_cast<size_t>(cchWide), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, lpName, static_cast<int>(cbName), wideName.data(), cchWide);
    return StrStrIW(wideName.c_str(), L"Components") != NULL;
}

// These bytes end a start tag's name in CheckSignedComponents' scan: whitespace, the tag's closing
// '>' or '/', a new '<', or a zero byte.
bool EndsTagName(BYTE ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '>' || ch == '/' || ch == '<' ||
           ch == '\0';
}

// Reads the scrambled file and unscrambles it into a buffer with two zero
// bytes after the text. Steps are logged under the caller's name.
HRESULT ReadScrambledFile(const TraceHelper& trace, LPCWSTR lpwPath, UniqueBuffer<BYTE>& text, DWORD& cbText)
{
    // Logs under the caller's trace name, so the read steps appear within the caller's steps in
    // the log.
    LogValue(trace.Name(), "Path", lpwPath);
    // The attribute is reset first because the file is opened for writing as well as reading, and
    // a read-only attribute would refuse that open.
    STEP_HR("ChangeFileAttribute", ChangeFileAttribute(lpwPath, FILE_ATTRIBUTE_NORMAL));
    const HANDLE hXmlFile = CreateFileW(lpwPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, NULL);
    STEP_IF("CreateFile", hXmlFile == INVALID_HANDLE_VALUE, LastErrorResult());
    // UniqueFile closes the handle on every return below, successful or not.
    UniqueFile file(hXmlFile);

    LARGE_INTEGER liSize = {};
    STEP_BOOL("GetFileSizeEx", GetFileSizeEx(file.get(), &liSize));
    const ULONGLONG dwXmlFileLen = static_cast<ULONGLONG>(liSize.QuadPart);
    // A file larger than MAX_XML_TEMPLATE_FILE_SIZE is refused before anything is allocated. The
    // 64-bit size is narrowed to a DWORD only after passing this bound.
    STEP_IF("Xml Template File changed", dwXmlFileLen > MAX_XML_TEMPLATE_FILE_SIZE, VARDEN_E_FILE_TOO_LARGE);

    const DWORD cbFile = static_cast<DWORD>(dwXmlFileLen);
    // Two bytes beyond the file size are allocated, but cbText reports only the file's own bytes.
    UniqueBuffer<BYTE> buffer(AllocateArray<BYTE>(static_cast<size_t>(cbFile) + 2));
    STEP_IF("New buffer", !buffer, E_OUTOFMEMORY);
    DWORD cbRead = 0;
    STEP_BOOL("ReadFile", ReadFile(file.get(), buffer.get(), cbFile, &cbRead, NULL));
    // A short read is treated as a failure, so a partly read text is never unscrambled or
    // returned.
    STEP_IF("ReadFile", cbRead != cbFile, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));

    BYTE* pb = buffer.get();
    for (DWORD i = 0; i < cbFile; ++i) {
        // Each byte is XORed with the same key byte. Because XOR undoes itself, this single pass
        // reverses the scrambling.
        pb[i] ^= static_cast<BYTE>(VARDEN_TEMPLATE_KEY_BYTE);
    }
    // The outputs change only here, after every step has succeeded. On failure, text and cbText
    // keep their earlier values.
    text = std::move(buffer);
    cbText = cbFile;
    return S_OK;
}

// Decodes the message once more with the content fed through it and checks
// what the system's verification may leave out: the signature over the
// computed hash with the signer's key and, when the signer has signed
// attributes, their messageDigest against the content's computed hash.
HRESULT CheckContentDigest(const BYTE* pbMessage, DWORD cbMessage, bool bDetached, const BYTE* pbContent,
                           DWORD cbContent, PCCERT_CONTEXT pSigner)
{
    TraceHelper trace("CheckContentDigest");
    // The detached flag must match the message's form. For a detached message, the content is fed
    // in a second, final update after the message itself.
    const HCRYPTMSG hDecodeMsg =
        CryptMsgOpenToDecode(kEncoding, bDetached ? CMSG_DETACHED_FLAG : 0, 0, 0, NULL, NULL);
    STEP_IF("CryptMsgOpenToDecode", hDecodeMsg == NULL, LastErrorResult());
    UniqueCryptMsg msg(hDecodeMsg);
    STEP_BOOL("CryptMsgUpdate (message)", CryptMsgUpdate(msg.get(), pbMessage, cbMessage, TRUE));
    if (bDetached) {
        // Gives a non-null pointer for empty content; with a byte count of 0, nothing is read
        // through it.
        static const BYTE kEmpty = 0;
        STEP_BOOL("CryptMsgUpdate (content)",
                  CryptMsgUpdate(msg.get(), pbContent != NULL ? pbContent : &kEmpty, cbContent, TRUE));
    }

    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA verifyPara = {};
    verifyPara.cbSize = sizeof(verifyPara);
    // Only the signer at index 0 is checked, against the certificate that the system's
    // verification returned.
    verifyPara.dwSignerIndex = 0;
    verifyPara.dwSignerType = CMSG_VERIFY_SIGNER_CERT;
    verifyPara.pvSigner = const_cast<CERT_CONTEXT*>(pSigner);
    STEP_BOOL("CryptMsgControl (verify signature)",
              CryptMsgControl(msg.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &verifyPara));

    DWORD cbComputed = 0;
    // Uses two calls: the first gets the size of the hash the message computed over the content,
    // the second fills it. The vector is then trimmed to the size actually written.
    STEP_BOOL("CryptMsgGetParam (computed hash size)",
              CryptMsgGetParam(msg.get(), CMSG_COMPUTED_HASH_PARAM, 0, NULL, &cbComputed));
    std::vector<BYTE> computed(cbComputed);
    STEP_BOOL("CryptMsgGetParam (computed hash)",
              CryptMsgGetParam(msg.get(), CMSG_COMPUTED_HASH_PARAM, 0, computed.data(), &cbComputed));
    computed.resize(cbComputed);

    // Without signed attributes the signature itself covers the content hash,
    // which the control above has just checked. Windows reports their absence
    // as CRYPT_E_ATTRIBUTES_MISSING, Wine as an empty parameter.
    DWORD cbAttributes = 0;
    // A failure other than absent attributes is returned as an error. Absence itself ends the
    // check with success.
    if (!CryptMsgGetParam(msg.get(), CMSG_SIGNER_AUTH_ATTR_PARAM, 0, NULL, &cbAttributes)) {
        const HRESULT hrAttributes = LastErrorResult();
        STEP_IF("CryptMsgGetParam (signed attributes size)", hrAttributes != CRYPT_E_ATTRIBUTES_MISSING,
                hrAttributes);
        return S_OK;
    }
    if (cbAttributes == 0) {
        return S_OK;
    }
    // Present attributes must hold exactly one messageDigest, equal to the
    // content's hash.
    STEP_IF("CryptMsgGetParam (signed attributes size)", cbAttributes < sizeof(CRYPT_ATTRIBUTES),
            CRYPT_E_HASH_VALUE);
    // A buffer smaller than the CRYPT_ATTRIBUTES header was refused just above, before it is read
    // through the cast below.
    std::vector<BYTE> attributeBuffer(cbAttributes);
    STEP_BOOL("CryptMsgGetParam (signed attributes)",
              CryptMsgGetParam(msg.get(), CMSG_SIGNER_AUTH_ATTR_PARAM, 0, attributeBuffer.data(), &cbAttributes));
    const auto* pAttributes = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attributeBuffer.data());

    const CRYPT_ATTRIBUTE* pDigestAttribute = NULL;
    DWORD cDigestAttributes = 0;
    // Scans every attribute and counts the messageDigest ones, so two digest attributes are
    // refused rather than trusting either one.
    for (DWORD i = 0; i < pAttributes->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attribute = pAttributes->rgAttr[i];
        if (attribute.pszObjId != NULL && strcmp(attribute.pszObjId, szOID_RSA_messageDigest) == 0) {
            pDigestAttribute = &attribute;
            ++cDigestAttributes;
        }
    }
    // The single messageDigest attribute must also carry exactly one value.
    STEP_IF("Find messageDigest", cDigestAttributes != 1 || pDigestAttribute->cValue != 1, CRYPT_E_HASH_VALUE);

    const CRYPT_ATTR_BLOB& value = pDigestAttribute->rgValue[0];
    DWORD cbDecoded = 0;
    // The value is a DER OCTET STRING. Decoding it with the two-call size pattern yields a
    // CRYPT_DATA_BLOB that holds the digest bytes.
    STEP_BOOL("CryptDecodeObject (size)", CryptDecodeObject(kEncoding, X509_OCTET_STRING, value.pbData,
                                                            value.cbData, 0, NULL, &cbDecoded));
    std::vector<BYTE> decoded(cbDecoded);
    STEP_BOOL("CryptDecodeObject", CryptDecodeObject(kEncoding, X509_OCTET_STRING, value.pbData, value.cbData, 0,
                                                     decoded.data(), &cbDecoded));
    const auto* pDigest = reinterpret_cast<const CRYPT_DATA_BLOB*>(decoded.data());
    // Lengths must be equal before the bytes are compared. An empty computed hash never matches,
    // even an empty digest.
    const bool bDigestMatches = pDigest->cbData == computed.size() && !computed.empty() &&
                                memcmp(pDigest->pbData, computed.data(), computed.size()) == 0;
    STEP_IF("Compare messageDigest", !bDigestMatches, CRYPT_E_HASH_VALUE);
    return S_OK;
}

// The Base64 text of the bundle inside the anchors document.
HRESULT ReadAnchorBundleText(const BYTE* pbXml, DWORD cbXml, std::string& base64)
{
    TraceHelper trace("ReadAnchorBundleText");
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("LoadXMLDom", LoadXMLDom(pbXml, cbXml, document.put()));
    ComPtr<IXMLDOMNode> root;
    STEP_HR("GetXMLRootNode", GetXMLRootNode(document.get(), root.put()));
    ComPtr<IXMLDOMNode> content;
    // The Base64 text is the content of the root's child element named P7bContent.
    STEP_HR("FindChildNode", FindChildNode(root.get(), L"P7bContent", content.put()));
    LPWSTR lpwText = NULL;
    STEP_HR("GetNodeValue", GetNodeValue(content.get(), &lpwText));
    // Takes ownership of the string from GetNodeValue, so it is freed on every return.
    UniqueBuffer<WCHAR> text(lpwText);
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(text.get(), wcslen(text.get()), base64));
    return S_OK;
}

// Adds every certificate of hFrom (may be null) to hTo.
HRESULT CopyCertificates(HCERTSTORE hFrom, HCERTSTORE hTo)
{
    // A null source store adds nothing and still succeeds.
    if (hFrom == NULL) {
        return S_OK;
    }
    PCCERT_CONTEXT pCertificate = NULL;
    // CertEnumCertificatesInStore frees the previous context on each call and returns null after
    // the last one. The loop therefore needs no release when it ends normally.
    while ((pCertificate = CertEnumCertificatesInStore(hFrom, pCertificate)) != NULL) {
        // With CERT_STORE_ADD_USE_EXISTING, a certificate already in hTo counts as added instead
        // of causing a failure.
        if (!CertAddCertificateContextToStore(hTo, pCertificate, CERT_STORE_ADD_USE_EXISTING, NULL)) {
            const HRESULT hr = LastErrorResult();
            // On early exit, the current context is still held by the enumeration and must be
            // freed here.
            CertFreeCertificateContext(pCertificate);
            return hr;
        }
    }
    return S_OK;
}

}  // namespace

bool GetXMLSourceData(const BYTE* pbText, DWORD cbText, DWORD* pdwStart, DWORD* pdwLength)
{
    // The signed bytes keep their tags: they run from the '<' of the last opening tag through the
    // '>' of the last closing one.
    return FindLastElement(pbText, cbText, kComponentsOpen, kComponentsClose, true, pdwStart, pdwLength);
}

bool GetXMLSignatureData(const BYTE* pbText, DWORD cbText, DWORD* pdwStart, DWORD* pdwLength)
{
    // Only the text between the tags is returned, which is the Base64 of the PKCS#7 message.
    return FindLastElement(pbText, cbText, kSignatureOpen, kSignatureClose, false, pdwStart, pdwLength);
}

HRESULT CheckSignedComponents(const BYTE* pbText, DWORD cbText)
{
    TraceHelper trace("CheckSignedComponents");
    STEP_IF("Check parameter", pbText == NULL, E_INVALIDARG);
    DWORD dwSourceStart = 0;
    DWORD dwSourceLength = 0;
    // A text with no complete Components element is a bad document.
    STEP_IF("GetXMLSourceData", !GetXMLSourceData(pbText, cbText, &dwSourceStart, &dwSourceLength),
            VARDEN_E_BAD_DOCUMENT);

    // Every '<' that opens an element's start tag; end tags, comments,
    // declarations and processing instructions start with '/', '!' or '?'.
    DWORD cComponentsTags = 0;
    DWORD dwTagStart = 0;
    const BYTE* const pbEnd = pbText + cbText;
    // The scan covers the whole text, not just the signed element, so a matching start tag
    // anywhere counts.
    for (const BYTE* p = pbText; p < pbEnd;) {
        const BYTE* pOpen = static_cast<const BYTE*>(memchr(p, '<', static_cast<size_t>(pbEnd - p)));
        if (pOpen == NULL) {
            break;
        }
        const BYTE* pName = pOpen + 1;
        const BYTE* pNameEnd = pName;
        // After '/', '!' or '?' the name stays empty, and an empty name never holds components.
        if (pName < pbEnd && *pName != '/' && *pName != '!' && *pName != '?') {
            while (pNameEnd < pbEnd && !EndsTagName(*pNameEnd)) {
                ++pNameEnd;
            }
        }
        // Only the offset of the first matching start tag is recorded; later matches only raise
        // the count.
        if (NameHoldsComponents(pName, static_cast<DWORD>(pNameEnd - pName))) {
            if (cComponentsTags++ == 0) {
                dwTagStart = static_cast<DWORD>(pOpen - pbText);
            }
        }
        // Scanning resumes just past the '<'. A '<' that ended a name is therefore examined on the
        // next pass.
        p = pName;
    }
    // The whole file may contain exactly one start tag whose name holds components, and that tag
    // must open the signed element. Example: an extra ComponentsX start tag before the signed one
    // makes the count 2, and the text is refused.
    STEP_IF("Check signed components", cComponentsTags != 1, VARDEN_E_BAD_DOCUMENT);
    STEP_IF("Check signed components", dwTagStart != dwSourceStart, VARDEN_E_BAD_DOCUMENT);
    return S_OK;
}

HRESULT VerifySignature(const BYTE* pbMessage, DWORD cbMessage, BOOL bAttached, const BYTE* pbContent,
                        DWORD cbContent, PCCERT_CONTEXT* ppSigner)
{
    TraceHelper trace("VerifySignature");
    // Null content is accepted only together with a zero length.
    STEP_IF("Check parameter", pbMessage == NULL || cbMessage == 0 || (pbContent == NULL && cbContent != 0),
            E_INVALIDARG);
    // Cleared first, so the caller finds null after any failure.
    if (ppSigner != NULL) {
        *ppSigner = NULL;
    }

    // With no signer callback, the signer certificate comes from the certificates carried in the
    // message. Its chain is checked separately by the callers.
    CRYPT_VERIFY_MESSAGE_PARA verifyPara = {};
    verifyPara.cbSize = sizeof(verifyPara);
    verifyPara.dwMsgAndCertEncodingType = kEncoding;
    verifyPara.hCryptProv = 0;
    verifyPara.pfnGetSignerCertificate = NULL;
    verifyPara.pvGetArg = NULL;

    UniqueCertContext signer;
    // In the detached form, the caller's content is what was signed. The system verifies the
    // signature over it, and CheckContentDigest then decodes the message again to check the digest
    // itself.
    if (!bAttached) {
        static const BYTE kEmpty = 0;
        // Same non-null pointer for empty content as in CheckContentDigest.
        const BYTE* rgpbToBeSigned[1] = {pbContent != NULL ? pbContent : &kEmpty};
        DWORD rgcbToBeSigned[1] = {cbContent};
        STEP_BOOL("CryptVerifyDetachedMessageSignature",
                  CryptVerifyDetachedMessageSignature(&verifyPara, 0, pbMessage, cbMessage, 1, rgpbToBeSigned,
                                                      rgcbToBeSigned, signer.put()));
        // A success that returns no signer is still refused.
        STEP_IF("Check signer", !signer, CRYPT_E_NO_SIGNER);
        STEP_HR("CheckContentDigest",
                CheckContentDigest(pbMessage, cbMessage, true, pbContent, cbContent, signer.get()));
    } else {
        // In the attached form, this first call only measures the content carried inside the
        // message.
        DWORD cbDecoded = 0;
        STEP_BOOL("CryptVerifyMessageSignature (length)",
                  CryptVerifyMessageSignature(&verifyPara, 0, pbMessage, cbMessage, NULL, &cbDecoded, NULL));
        // One extra byte keeps the allocation non-empty when the content has no bytes.
        UniqueBuffer<BYTE> decoded(AllocateArray<BYTE>(static_cast<size_t>(cbDecoded) + 1));
        STEP_IF("New buffer", !decoded, E_OUTOFMEMORY);
        STEP_BOOL("CryptVerifyMessageSignature",
                  CryptVerifyMessageSignature(&verifyPara, 0, pbMessage, cbMessage, decoded.get(), &cbDecoded,
                                              signer.put()));
        STEP_IF("Check signer", !signer, CRYPT_E_NO_SIGNER);
        // The attached message is decoded without outside content, so its digest is checked
        // against the content it carries.
        STEP_HR("CheckContentDigest", CheckContentDigest(pbMessage, cbMessage, false, NULL, 0, signer.get()));
        // When content is supplied, the message's own content must equal it byte for byte. With
        // null content, the comparison is skipped.
        if (pbContent != NULL) {
            const bool bSameContent =
                cbDecoded == cbContent && (cbContent == 0 || memcmp(decoded.get(), pbContent, cbContent) == 0);
            STEP_IF("Compare content", !bSameContent, CRYPT_E_HASH_VALUE);
        }
    }
    // The signer context passes to the caller, who must free it. On any earlier failure,
    // UniqueCertContext frees it.
    if (ppSigner != NULL) {
        *ppSigner = signer.release();
    }
    return S_OK;
}

HRESULT VerifySignatureBase64(LPCWSTR lpwSignature, BOOL bAttached, const BYTE* pbContent, DWORD cbContent,
                              PCCERT_CONTEXT* ppSigner)
{
    TraceHelper trace("VerifySignatureBase64");
    STEP_IF("Check parameter", lpwSignature == NULL, E_INVALIDARG);
    if (ppSigner != NULL) {
        *ppSigner = NULL;
    }
    std::string base64;
    // The signature is converted to UTF-8 for the Base64 decoder, and the decoded bytes are passed
    // to VerifySignature as the PKCS#7 message.
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(lpwSignature, wcslen(lpwSignature), base64));
    std::vector<BYTE> message;
    STEP_HR("Base64DecodeEx", Base64DecodeEx(base64.data(), base64.size(), message));
    STEP_HR("VerifySignature", VerifySignature(message.data(), static_cast<DWORD>(message.size()), bAttached,
                                               pbContent, cbContent, ppSigner));
    return S_OK;
}

HRESULT LoadTemplateTrustAnchors(HCERTSTORE* phAnchors)
{
    TraceHelper trace("LoadTemplateTrustAnchors");
    STEP_IF("Check parameter", phAnchors == NULL, E_INVALIDARG);
    *phAnchors = NULL;
    // The null module handle looks up the resource in the executable that started the process.
    const HRSRC hResource =
        FindResourceW(NULL, MAKEINTRESOURCEW(TEMPLATE_ANCHORS_RESOURCE_ID), TEMPLATE_ANCHORS_RESOURCE_TYPE);
    STEP_IF("FindResource", hResource == NULL, LastErrorResult());
    const HGLOBAL hData = LoadResource(NULL, hResource);
    STEP_IF("LoadResource", hData == NULL, LastErrorResult());
    const auto* pbXml = static_cast<const BYTE*>(LockResource(hData));
    const DWORD cbXml = SizeofResource(NULL, hResource);
    // An empty resource is treated as missing.
    STEP_IF("LockResource", pbXml == NULL || cbXml == 0, HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND));

    std::string base64;
    STEP_HR("ReadAnchorBundleText", ReadAnchorBundleText(pbXml, cbXml, base64));
    std::vector<BYTE> bundle;
    STEP_HR("Base64DecodeEx", Base64DecodeEx(base64.data(), base64.size(), bundle));
    CRYPT_DATA_BLOB blob = {static_cast<DWORD>(bundle.size()), bundle.data()};
    // The decoded bytes are opened as a PKCS#7 certificate store.
    const HCERTSTORE hBundle = CertOpenStore(CERT_STORE_PROV_PKCS7, kEncoding, 0, 0, &blob);
    STEP_IF("CertOpenStore", hBundle == NULL, LastErrorResult());
    // UniqueCertStore closes the store on each failure below; on success, ownership is released to
    // the caller.
    UniqueCertStore anchors(hBundle);
    // A bundle with no certificates would anchor nothing, so it is refused. The enumerated context
    // is released straight away.
    PCCERT_CONTEXT pFirst = CertEnumCertificatesInStore(anchors.get(), NULL);
    STEP_IF("CertEnumCertificatesInStore", pFirst == NULL, CRYPT_E_NOT_FOUND);
    CertFreeCertificateContext(pFirst);
    *phAnchors = anchors.release();
    return S_OK;
}

HRESULT VerifyCertificateChainToAnchors(PCCERT_CONTEXT pCertificate, HCERTSTORE hAnchors, DWORD dwChecks)
{
    TraceHelper trace("VerifyCertificateChainToAnchors");
    STEP_IF("Check parameter", pCertificate == NULL || hAnchors == NULL, E_INVALIDARG);

    // Intermediates may come with the certificate (the message's
    // certificates) or with the anchors' bundle. They are copied into one
    // memory store: Wine refuses a message's store as a collection member.
    const HCERTSTORE hMemory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, NULL);
    STEP_IF("CertOpenStore", hMemory == NULL, LastErrorResult());
    UniqueCertStore others(hMemory);
    // The certificate goes in first, then every certificate from its own store, then the anchors.
    // The chain builder can then find intermediates from either source.
    STEP_BOOL("CertAddCertificateContextToStore", CertAddCertificateContextToStore(others.get(), pCertificate,
                                                                                   CERT_STORE_ADD_USE_EXISTING, NULL));
    STEP_HR("Copy certificate store", CopyCertificates(pCertificate->hCertStore, others.get()));
    STEP_HR("Copy anchors", CopyCertificates(hAnchors, others.get()));

    CERT_CHAIN_ENGINE_CONFIG config = {};
    config.cbSize = sizeof(config);
    // hExclusiveRoot makes the anchors the only roots this engine trusts; the system's root store
    // plays no part.
    config.hExclusiveRoot = hAnchors;
    UniqueCertChainEngine engine;
    STEP_BOOL("CertCreateCertificateChainEngine", CertCreateCertificateChainEngine(&config, engine.put()));

    // dwChecks is passed on to CheckCertificateChain unchanged.
    STEP_HR("CheckCertificateChain",
            CheckCertificateChain(pCertificate, engine.get(), others.get(), hAnchors, dwChecks));
    return S_OK;
}

HRESULT VerifyTemplateSignerCertificate(PCCERT_CONTEXT pSigner)
{
    TraceHelper trace("VerifyTemplateSignerCertificate");
    STEP_IF("Check parameter", pSigner == NULL, E_INVALIDARG);
    // Only a certificate made for template signing signs templates: not the
    // TLS server's, not a code signer's, whatever root they chain to.
    STEP_HR("CheckCertificateUsage", CheckCertificateUsage(pSigner, VARDEN_TEMPLATE_SIGNER_USAGE));
    UniqueCertStore anchors;
    // The anchors are loaded from the resource again on each call and closed when the call
    // returns.
    STEP_HR("LoadTemplateTrustAnchors", LoadTemplateTrustAnchors(anchors.put()));
    // Every template signer is chained to the anchors with CHAIN_CHECK_ALL.
    STEP_HR("VerifyCertificateChainToAnchors",
            VerifyCertificateChainToAnchors(pSigner, anchors.get(), CHAIN_CHECK_ALL));
    return S_OK;
}

HRESULT VerifyXmlSignature(const BYTE* pbText, DWORD cbText)
{
    TraceHelper trace("VerifyXmlSignature");
    STEP_IF("Check parameter", pbText == NULL, E_INVALIDARG);
    DWORD dwSourceStart = 0;
    DWORD dwSourceLength = 0;
    // Both searches look for the last element of their kind, and a missing element fails the call
    // with E_FAIL.
    STEP_IF("GetXMLSourceData", !GetXMLSourceData(pbText, cbText, &dwSourceStart, &dwSourceLength), E_FAIL);
    DWORD dwSignatureStart = 0;
    DWORD dwSignatureLength = 0;
    STEP_IF("GetXMLSignatureData", !GetXMLSignatureData(pbText, cbText, &dwSignatureStart, &dwSignatureLength),
            E_FAIL);

    // The Base64 text is copied into its own buffer, with one spare byte after it, before
    // conversion to UTF-16.
    UniqueBuffer<char> signature(AllocateArray<char>(static_cast<size_t>(dwSignatureLength) + 1));
    STEP_IF("New buffer", !signature, E_OUTOFMEMORY);
    memcpy(signature.get(), pbText + dwSignatureStart, dwSignatureLength);
    LPWSTR lpwSignature = NULL;
    STEP_HR("UTF8ToUTF16", UTF8ToUTF16(signature.get(), &lpwSignature, NULL));
    UniqueBuffer<WCHAR> wideSignature(lpwSignature);

    UniqueCertContext signer;
    // FALSE selects the detached form. The signature covers the bytes of the last Components
    // element, tags included, exactly as they stand in the unscrambled text.
    STEP_HR("VerifySignatureBase64", VerifySignatureBase64(wideSignature.get(), FALSE, pbText + dwSourceStart,
                                                           dwSourceLength, signer.put()));
    // A valid signature alone is not enough: the signer must also carry the template usage and
    // chain to the anchors.
    STEP_HR("VerifyTemplateSignerCertificate", VerifyTemplateSignerCertificate(signer.get()));
    return S_OK;
}

HRESULT ReadXmlTemplateText(LPCWSTR lpwPath, BYTE** ppbText, DWORD* pcbText)
{
    TraceHelper trace("ReadXmlTemplateText");
    // The outputs are cleared before reading, so they stay null and 0 after any failure.
    STEP_IF("Check parameter", lpwPath == NULL || ppbText == NULL || pcbText == NULL, E_INVALIDARG);
    *ppbText = NULL;
    *pcbText = 0;
    UniqueBuffer<BYTE> text;
    DWORD cbText = 0;
    // No signature check happens here. On success, the caller gets the unscrambled bytes as read
    // and owns the returned buffer.
    const HRESULT hrRead = ReadScrambledFile(trace, lpwPath, text, cbText);
    if (FAILED(hrRead)) {
        return hrRead;  // the failing step is already logged
    }
    *ppbText = text.release();
    *pcbText = cbText;
    return S_OK;
}

HRESULT ReadXmlTemplateFile(LPCWSTR lpwPath, XMLProfileInfo* pProfile)
{
    TraceHelper trace("ReadXmlTemplateFile");
    STEP_IF("Check parameter", lpwPath == NULL || pProfile == NULL, E_INVALIDARG);
    UniqueBuffer<BYTE> text;
    DWORD cbText = 0;
    const HRESULT hrRead = ReadScrambledFile(trace, lpwPath, text, cbText);
    if (FAILED(hrRead)) {
        return hrRead;  // the failing step is already logged
    }
    // The signature is verified before the structural check and the parse, so unsigned text never
    // reaches the parser.
    STEP_HR("VerifyXmlSignature failed", VerifyXmlSignature(text.get(), cbText));
    // Only the last Components element is signed; the parser must not be
    // able to read any other.
    STEP_HR("CheckSignedComponents", CheckSignedComponents(text.get(), cbText));
    // The parser sees the text only after both the signature and the single-Components check have
    // passed.
    STEP_HR("ParseXMLProfileInformation", ParseXMLProfileInformation(text.get(), cbText, pProfile));
    return S_OK;
}

HRESULT ReadXmlTemplate(XMLProfileInfo* pProfile)
{
    TraceHelper trace("ReadXmlTemplate");
    STEP_IF("Check parameter", pProfile == NULL, E_INVALIDARG);
    wchar_t wszPath[MAX_PATH] = {};
    // The path of XML_TEMPLATE_RELATIVE_PATH is built by CombineFilePath into a MAX_PATH buffer.
    STEP_HR("CombineFilePath", CombineFilePath(XML_TEMPLATE_RELATIVE_PATH, wszPath, FALSE));
    STEP_HR("ReadXmlTemplateFile", ReadXmlTemplateFile(wszPath, pProfile));
    return S_OK;
}
