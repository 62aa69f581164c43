// Data signing with a certificate's key. The hash is made and signed inside
// the key's provider (the USB key's CSP); the signature is wrapped here into a
// PKCS#7 SignedData, handed out as Base64. Also the encoder that turns a raw
// SM2 signature (r || s) into its DER forms.
//
// Buffers handed out are allocated with AllocateBuffer; the caller frees them
// with FreeBuffer (platform/Memory.h).
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "inspect/Certificate.h"

// SignBinaryData options.
constexpr DWORD SIGN_DATA_DETACHED = 0x1;     // the message carries no content
constexpr DWORD SIGN_DATA_SINGLE_PASS = 0x2;  // hash the data in one call

// SM2EncodeRawSignature types.
constexpr DWORD SM2_ENCODE_INTEGERS = 256;          // INTEGER r, INTEGER s back to back
constexpr DWORD SM2_ENCODE_SEQUENCE = 512;          // SEQUENCE { r, s } (2 means the same)
constexpr DWORD SM2_ENCODE_SEQUENCE_SHORT = 2;
constexpr DWORD SM2_ENCODE_OCTET_SEQUENCE = 1024;   // OCTET STRING { SEQUENCE { r, s } }
constexpr DWORD SM2_RAW_SIGNATURE_SIZE = 64;

// The digest and signature-algorithm OIDs written into the SignedData for a
// hash ALG_ID: CALG_MD5, CALG_SHA1, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512.
// Any other gives NTE_BAD_ALGID (0x80090008); null out-pointers 0x80070057.
// The texts are static.
HRESULT GetAlgorithmIdentifiers(ALG_ID algHash, LPCSTR* lppDigestOid, LPCSTR* lppSignatureOid);

// The digest of the data through a hash object of hProv, or of a
// verification context of its own when hProv is 0.
HRESULT CalculateHash(HCRYPTPROV hProv, ALG_ID algHash, const BYTE* pbData, DWORD cbData, BYTE** ppbHash,
                      DWORD* pcbHash);

// Hashes the data on the provider of the certificate's private key (in
// 4,096-byte pieces, or in one call when bSinglePass is set) and signs the
// hash with the key. The signature is in CryptoAPI's order (least
// significant byte first), as CryptSignHash gives it. An ALG_ID outside the
// table of GetAlgorithmIdentifiers is refused before the key is acquired.
HRESULT CalculateHashandSign(PCCERT_CONTEXT pCertificate, ALG_ID algHash, const BYTE* pbData, DWORD cbData,
                             BYTE** ppbSignature, DWORD* pcbSignature, BOOL bSinglePass);

// The SignedData of one signer in a ContentInfo, Base64 text (zero
// terminated; *pcchPKCS7, when asked, without the terminator). The signature
// is taken as CalculateHashandSign gives it: RSA in CryptoAPI's order (least
// significant byte first); for a certificate with an SM2 key the raw r||s,
// written as SEQUENCE { r, s } under "1.2.156.10197.1.301.1". The
// content comes from the file lpwContentFile when that is given, else from
// pbContent/cbContent; with neither the message is detached (its contentInfo
// names the type only). pAuthAttributes (may be null) go into the signer
// information as authenticated attributes.
HRESULT EncapsulatePKCS7(PCCERT_CONTEXT pCertificate, LPCSTR lpDigestOid, LPCSTR lpSignatureOid,
                         const BYTE* pbSignature, DWORD cbSignature, const BYTE* pbContent, DWORD cbContent,
                         LPCWSTR lpwContentFile, const CRYPT_ATTRIBUTES* pAuthAttributes, LPSTR* lppPKCS7,
                         DWORD* pcchPKCS7);

// Hash, sign and wrap: the Base64 PKCS#7 of the data signed with the
// certificate's key. dwOptions: SIGN_DATA_DETACHED, SIGN_DATA_SINGLE_PASS.
HRESULT SignBinaryData(LPSTR* lppPKCS7, PCCERT_CONTEXT pCertificate, const BYTE* pbData, DWORD cbData,
                       ALG_ID algHash, DWORD dwOptions, DWORD* pcchPKCS7 = nullptr);

// Signs the test text (string 9002 of the Simplified Chinese table, as code
// page 936 bytes) with SHA-1. lppPKCS7 may be null when only the outcome
// counts.
HRESULT SignRandomData(PCCERT_CONTEXT pCertificate, LPSTR* lppPKCS7 = nullptr);

// Signs the test text with the first certificate of the current user's "MY"
// store whose subject matches lpwSubjectCN and that passes pFilter (may be
// null); see GetSignCertificateList. No such certificate gives
// CRYPT_E_NOT_FOUND (0x80092004).
HRESULT SignRandomData(LPCWSTR lpwSubjectCN, const CertificateOtherFilter* pFilter, LPSTR* lppPKCS7 = nullptr);

// The test text as code page 936 bytes (no terminator).
HRESULT GetSignTestText(std::string& text);

// The DER form of a raw SM2 signature of 64 bytes (r then s, each 32 bytes
// big-endian): each half becomes an INTEGER of 32 bytes, or 33 with a leading
// zero byte when its top bit is set (leading zero bytes are kept). Types:
// 256 the two INTEGERs, 512 or 2 a SEQUENCE of them, 1024 that SEQUENCE in an
// OCTET STRING; another type gives 0x80070057, another size 0x8007000D.
HRESULT SM2EncodeRawSignature(const BYTE* pbRaw, DWORD cbRaw, DWORD dwType, BYTE** ppbEncoded, DWORD* pcbEncoded);

// True for an SM2 public key: id-ecPublicKey on the curve sm2p256v1.
bool IsSM2PublicKeyAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& algorithm);
