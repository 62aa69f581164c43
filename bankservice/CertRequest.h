// The certificate request made inside the USB key and the import of the
// certificate the bank issues for it. The request is a PKCS#10
// CertificationRequest signed with a new key pair in a new container of the
// key's provider; the certificate goes back into that container and into the
// current user's "MY" store with the key-provider information that leads to
// it.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

// The fixed challengePassword of every request.
inline constexpr char CERT_REQUEST_CHALLENGE_PASSWORD[] = "503718";

// The key length that means SM2 (any other means RSA of that many bits).
inline constexpr DWORD CERT_REQUEST_SM2_KEY_LENGTH = 256;

// ImportSignCert flag: the signing certificate of the container.
inline constexpr DWORD IMPORT_SIGN_CERT = 1;

// A new container named by a new GUID in lpwCSPName with an AT_SIGNATURE key
// pair (RSA of dwKeyLength bits, SM2 for 256), and the request for
// lpwSubjectDN ("CN=..., OU=..., O=..., C=CN") signed with it: SHA-1 with
// RSA, or SM2 with SM3 (Z of the default ID). *pRequest is the DER request as
// Base64 with CR LF after every 64 characters; *pContainerName the GUID
// string. On failure the container is deleted again and both outputs are
// empty. A subject attribute name outside the known ones, an empty value or
// a malformed DN gives 0x80070057 before the key is touched.
HRESULT GeneratePKCS10Req(LPCWSTR lpwCSPName, LPCWSTR lpwSubjectDN, DWORD dwKeyLength, std::string* pRequest,
                          std::wstring* pContainerName);

// Writes the Base64 certificate (line breaks allowed) into the container
// (KP_CERTIFICATE of its AT_SIGNATURE key) and into the current user's "MY"
// store with CERT_KEY_PROV_INFO naming that container and provider; a
// certificate already in "MY" is replaced. lpwKeyAlg is "RSA" or "SM2" and
// must match the certificate's key; a certificate whose public key is not the
// container's is refused with NTE_BAD_PUBLIC_KEY (0x80090015) and nothing is
// written. dwFlag: IMPORT_SIGN_CERT (the only form this key takes).
HRESULT ImportSignCert(LPCWSTR lpwKeyAlg, LPCWSTR lpwContainer, LPCWSTR lpwCSPName, const std::string& certBase64,
                       DWORD dwFlag);

// Deletes a container that GeneratePKCS10Req made, for a request the service
// did not answer with a certificate. Returns the provider's result.
HRESULT DeleteRequestContainer(LPCWSTR lpwCSPName, LPCWSTR lpwContainer);

// ---- Parts, for the flows and tests ---------------------------------------------------

// The key-generation flag for a provider: for a name containing "Microsoft",
// 1 on Windows 2000, XP and Server 2003 (major version 5) and 0x8001 on later
// systems; 0 for any other provider.
DWORD GetKeyGenerationFlag(LPCWSTR lpwCSPName, DWORD dwMajorVersion);

// The DER Name of a subject DN text. Attribute names (case-insensitive): CN,
// SERIALNUMBER, C, L, S or ST, STREET, O, OU, businessCategory, PostalCode,
// Email (or E), jurisdictionOfIncorporationLocalityName,
// jurisdictionOfIncorporationStateOrProvinceName,
// jurisdictionOfIncorporationCountryName. Attributes are separated by ',' or
// ';'; a value may be quoted ("..." with "" for a quote inside). Values are
// PrintableString where they fit it (C and the jurisdiction country must),
// Email IA5String, others UTF8String. Anything else: 0x80070057.
HRESULT EncodeSubjectDN(LPCWSTR lpwSubjectDN, std::vector<BYTE>& name);

// Base64 with CR LF after every 64 characters.
std::string Base64WithLineBreaks(const std::vector<BYTE>& data);
