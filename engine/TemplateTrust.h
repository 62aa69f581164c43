// The configuration template on disk: reading the scrambled file, locating
// its signed span and signature, verifying the detached PKCS#7 signature and
// the signer's chain to the template-signer trust anchors that the program
// carries (resource "CERTIFICATE" 501), and handing the text to the parser.
// The calling thread must have COM initialised: the parser and the anchors
// document use MSXML.
#pragma once

#include "core/FileTrust.h"
#include <windows.h>
#include <wincrypt.h>

struct XMLProfileInfo;

// The largest template file that is read.
constexpr DWORD MAX_XML_TEMPLATE_FILE_SIZE = 0x100000;

// The local template, relative to the program's directory.
constexpr wchar_t XML_TEMPLATE_RELATIVE_PATH[] = L"xml\\XMLTemplate.xml";

// The resource that holds the template-signer trust anchors: an XML document
// "<root><P7bContent>BASE64</P7bContent></root>" whose text is a
// certificates-only PKCS#7 bundle.
constexpr WORD TEMPLATE_ANCHORS_RESOURCE_ID = 501;
constexpr wchar_t TEMPLATE_ANCHORS_RESOURCE_TYPE[] = L"CERTIFICATE";

// Results and checks of the signer's chain: the same as every certificate
// judgement of the program (core/FileTrust.h), under the names the template
// code has always used. Templates use all four checks; "complete" means the
// chain ends at one of the anchors.
constexpr HRESULT VARDEN_E_CHAIN_NOT_TIME_VALID = VARDEN_E_CERT_NOT_TIME_VALID;
constexpr HRESULT VARDEN_E_CHAIN_PARTIAL = VARDEN_E_CERT_CHAIN_PARTIAL;
constexpr HRESULT VARDEN_E_CHAIN_NOT_SIGNATURE_VALID = VARDEN_E_CERT_NOT_SIGNATURE_VALID;
constexpr DWORD CHAIN_CHECK_TIME = VALIDATE_CERT_TIME;
constexpr DWORD CHAIN_CHECK_CONSTRAINTS = VALIDATE_CERT_CONSTRAINTS;
constexpr DWORD CHAIN_CHECK_COMPLETE = VALIDATE_CERT_COMPLETE;
constexpr DWORD CHAIN_CHECK_SIGNATURE = VALIDATE_CERT_SIGNATURE;
constexpr DWORD CHAIN_CHECK_ALL = VALIDATE_CERT_ALL;

// Reads, unscrambles, verifies and parses the local template
// ("xml\XMLTemplate.xml" in the program's directory) into pProfile, which the
// caller releases with DestroyXMLProfileInfo whatever the result. Returns 0 or
// the code of the first failing step: a file above MAX_XML_TEMPLATE_FILE_SIZE
// gives 0x800700DF, a signature that does not verify its code (and nothing
// is parsed), a text whose parsed component list would not be the signed
// one 0xA0002A00 (CheckSignedComponents; nothing is parsed), a parse failure
// the parser's code.
HRESULT ReadXmlTemplate(XMLProfileInfo* pProfile);
// The same for a template file anywhere (vardenctl, tests). Like the local
// template, the file's attributes are reset to normal and it is opened for
// reading and writing.
HRESULT ReadXmlTemplateFile(LPCWSTR lpwPath, XMLProfileInfo* pProfile);
// Reads and unscrambles a template file without verifying it: the text into
// a new buffer of *pcbText bytes plus two zero bytes, freed with FreeBuffer.
HRESULT ReadXmlTemplateText(LPCWSTR lpwPath, BYTE** ppbText, DWORD* pcbText);

// Verifies the unscrambled template text: the signature text must be a
// detached PKCS#7 signature over the signed span by a signer that passes
// VerifyTemplateSignerCertificate. Missing tags give
// 0x80004005, a null text 0x80070057.
HRESULT VerifyXmlSignature(const BYTE* pbText, DWORD cbText);

// The signed span: from the first byte of the last "<Components>" through the
// last byte of the last "</Components>" (ASCII case-insensitive, raw bytes).
// The signature text: the bytes between the last "<Signature>" and the last
// "</Signature>". Offsets are from pbText. Both return false when either tag
// is missing or the closing tag does not follow the opening one.
bool GetXMLSourceData(const BYTE* pbText, DWORD cbText, DWORD* pdwStart, DWORD* pdwLength);
bool GetXMLSignatureData(const BYTE* pbText, DWORD cbText, DWORD* pdwStart, DWORD* pdwLength);

// The parser takes the first child of the root whose name holds "Components"
// (FindChildNode), while the signature covers the last "<Components>"
// element only. This check makes them the same element: the text must hold
// exactly one start tag whose name holds "components" in any letter case
// (prefixed names such as "x:Components" and names like "OldComponents"
// included), and that tag must be the one where the signed span begins.
// Every '<' followed by a name counts: comments and CDATA sections are not
// understood, so a template that mentions such a tag in them is refused
// too. Bytes after a zero byte count as well; a name that is not UTF-8 does
// not (the parser refuses such a text as a whole). Returns 0, 0xA0002A00
// when the text breaks the rule or has no signed span, 0x80070057 for a
// null text.
HRESULT CheckSignedComponents(const BYTE* pbText, DWORD cbText);

// Verifies a PKCS#7 SignedData message (DER) with signer index 0, the signer's
// certificate being the one the message carries. Detached (bAttached FALSE):
// pbContent is the signed content. Attached: the message carries the content,
// which must equal pbContent when one is given. Beyond the system's check, the
// content's hash is compared with the signed messageDigest attribute and the
// signature is checked once more over the computed hash, so changed content
// is refused whatever attributes the signature has (0x80091007 or the
// system's code). On success *ppSigner (may be null) receives the signer's
// certificate, which the caller frees. No trust decision is made here.
HRESULT VerifySignature(const BYTE* pbMessage, DWORD cbMessage, BOOL bAttached, const BYTE* pbContent,
                        DWORD cbContent, PCCERT_CONTEXT* ppSigner);
// The same with the message as Base64 text.
HRESULT VerifySignatureBase64(LPCWSTR lpwSignature, BOOL bAttached, const BYTE* pbContent, DWORD cbContent,
                              PCCERT_CONTEXT* ppSigner);

// Builds the certificate's chain with an engine whose only roots are the
// certificates in hAnchors (the certificate's own store and the anchors help
// to find intermediates) and checks what dwChecks asks for, in this order:
// time 0xA0001A13, a chain that ends at an anchor 0xA0001A15, signatures
// 0xA0001A16, constraints 0xA0001A15.
HRESULT VerifyCertificateChainToAnchors(PCCERT_CONTEXT pCertificate, HCERTSTORE hAnchors, DWORD dwChecks);
// Opens the anchors of resource 501 of the running program as a memory
// store. A missing resource gives its Win32 error; a bundle without
// certificates 0x80092004.
HRESULT LoadTemplateTrustAnchors(HCERTSTORE* phAnchors);
// The template signer's check: the certificate must carry the deployment's
// template-signing usage (extended key usage VARDEN_TEMPLATE_SIGNER_USAGE,
// else 0x800B0110) and chain to the anchors of resource 501 with
// CHAIN_CHECK_ALL.
HRESULT VerifyTemplateSignerCertificate(PCCERT_CONTEXT pSigner);
