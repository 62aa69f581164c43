// Judging files: their digest, and for executables their Authenticode
// signature and the certificate chain of the signer.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <string>
#include <vector>

#include "platform/Owners.h"

// ---- Digest ------------------------------------------------------------------

// The read block of CalculateFileHashValue, in bytes.
constexpr DWORD FILE_HASH_READ_BLOCK = 256 * 1024;

// The digest of a file with the CryptoAPI algorithm algId (CALG_SHA1 for
// the template's and the update index's digests; CALG_MD5, CALG_SHA_256,
// CALG_SHA_384 and CALG_SHA_512 work as well) as lower-case hex, two
// characters a byte. A missing file gives its Win32 error (0x80070002), an
// algorithm the providers do not know 0x80090008.
HRESULT CalculateFileHashValue(LPCWSTR lpwPath, ALG_ID algId, std::wstring& digest);
// The same into a new string that the caller frees with FreeBuffer; null on
// failure.
HRESULT CalculateFileHashValue(LPCWSTR lpwPath, ALG_ID algId, LPWSTR* lppwDigest);

// ---- Certificates ------------------------------------------------------------

// The common name of the certificate's subject into a new string that the
// caller frees with FreeBuffer. A subject without a common name (or with an
// empty one) gives 0x80092004.
HRESULT GetCertificateCN(PCCERT_CONTEXT pCertificate, LPWSTR* lppwName);

// What ValidateCertificate looks at; combine them.
constexpr DWORD VALIDATE_CERT_TIME = 0x1;         // every certificate of the chain inside its validity now
constexpr DWORD VALIDATE_CERT_CONSTRAINTS = 0x2;  // CA constraints, extensions, no cycle, not revoked
constexpr DWORD VALIDATE_CERT_COMPLETE = 0x4;     // the chain ends at a root the machine trusts
constexpr DWORD VALIDATE_CERT_SIGNATURE = 0x8;    // every certificate's signature verifies
// Executable signers are checked for a complete chain with valid signatures.
constexpr DWORD VALIDATE_CERT_SIGNER_CHECKS = VALIDATE_CERT_COMPLETE | VALIDATE_CERT_SIGNATURE;
constexpr DWORD VALIDATE_CERT_ALL = 0xF;

// Results of ValidateCertificate.
constexpr HRESULT VARDEN_E_CERT_NOT_TIME_VALID = static_cast<HRESULT>(0xA0001A13);
constexpr HRESULT VARDEN_E_CERT_CHAIN_PARTIAL = static_cast<HRESULT>(0xA0001A15);
constexpr HRESULT VARDEN_E_CERT_NOT_SIGNATURE_VALID = static_cast<HRESULT>(0xA0001A16);

// The chain checks behind every certificate judgement: builds the chain of
// pCertificate with hEngine (NULL: the machine's engine) and the certificates
// of hAdditional (NULL: the certificate's own store), and applies the
// VALIDATE_CERT_* flags. With hAnchors, a complete chain must also end at one
// of its certificates.
HRESULT CheckCertificateChain(PCCERT_CONTEXT pCertificate, HCERTCHAINENGINE hEngine, HCERTSTORE hAdditional,
                              HCERTSTORE hAnchors, DWORD dwFlags);

// Builds the certificate's chain with the system's engine (the current
// user's and the machine's trusted roots; intermediates also from the store
// the certificate came from) and checks what dwFlags asks for, in this
// order: time 0xA0001A13; complete 0xA0001A15 when the chain is partial or
// its root is not trusted; signatures 0xA0001A16; constraints 0xA0001A15.
// A null certificate gives 0x80070057.
HRESULT ValidateCertificate(PCCERT_CONTEXT pCertificate, DWORD dwFlags);

// ---- Executable signatures -----------------------------------------------------

// Loads "wintrust.dll" from the system folder, never from anywhere else.
HRESULT LoadWintrustLibrary(HMODULE* phModule);

// Verifies the file's Authenticode signature (no user interface, no
// revocation checks) with WinVerifyTrust from hWintrust, and returns the
// certificates of the first signer's chain, leaf first, as duplicated
// contexts. A signature that does not verify gives WinVerifyTrust's result
// (0x800B0100 unsigned, 0x80096010 changed after signing, ...); a signer
// without certificates 0x80096002. pbTimestamped, when given, tells whether
// the signature carries a time stamp (a counter-signature).
HRESULT WinVerifyTrustBySelf(HMODULE hWintrust, LPCWSTR lpwPath, std::vector<UniqueCertContext>& signerCertificates,
                             bool* pbTimestamped = nullptr);

// 0 when the certificate's extended key usage extension lists lpszUsage (a
// dotted OID). A certificate without the extension, or whose extension does
// not list it, gives 0x800B0110 (CERT_E_WRONG_USAGE): a certificate valid
// "for every usage" is not taken for a particular one.
HRESULT CheckCertificateUsage(PCCERT_CONTEXT pCertificate, LPCSTR lpszUsage);

// The signer rule over a signer's chain, leaf first. The signer's own
// certificate (the first) decides: its common name must equal one of the
// accepted names (each "CN=" and the whole name; letter case ignored, no
// substring) or 0x80004005, it must carry the code-signing usage or
// 0x800B0110, and it must pass ValidateCertificate with dwValidateFlags. A
// common name that cannot be read gives its error, an empty chain
// 0x80096002 (TRUST_E_NO_SIGNER_CERT).
HRESULT CheckSignerChainNames(const std::vector<UniqueCertContext>& chain, LPCWSTR lpwAccepted1,
                              LPCWSTR lpwAccepted2, DWORD dwValidateFlags = VALIDATE_CERT_SIGNER_CHECKS);

// The accepted code-signer names of the deployment (strings 9000 and 9001).
LPCWSTR GetAcceptedSignerName1();
LPCWSTR GetAcceptedSignerName2();

// 0 when the file carries a valid Authenticode signature whose signer
// passes CheckSignerChainNames with the accepted names; a signature without a
// time stamp also needs the accepted certificate to be inside its validity. A missing file gives
// 0x80070002, a library that does not load its Win32 error.
HRESULT VerifyExecutableFileSignedCertValidation(LPCWSTR lpwPath);
