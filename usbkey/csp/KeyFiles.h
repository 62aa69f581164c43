// The files of one container: per key type the key pair ("Signature.key",
// "Exchange.key": the system provider's private-key blob) and the
// certificate ("Signature.cer", "Exchange.cer": DER, the name the vendor
// libraries read).
#pragma once

#include "usbkey/csp/KeyContainers.h"
#include "platform/WinDecl.h"

#include <windows.h>
#include <wincrypt.h>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace softkeycsp {

// AT_SIGNATURE for AT_SIGNATURE/CALG_RSA_SIGN, AT_KEYEXCHANGE for
// AT_KEYEXCHANGE/CALG_RSA_KEYX, 0 for anything else.
DWORD SpecOfAlg(ALG_ID alg);

// A new RSA key pair of the given size for the key type (AT_SIGNATURE or
// AT_KEYEXCHANGE), replacing the one there
// (and its certificate, which no longer matches). Returns its public blob.
DWORD GenerateKeyPair(const ContainerRef& ref, DWORD keyType, DWORD bits, std::vector<BYTE>& publicBlob);

// A new SM2 key pair as the AT_SIGNATURE pair (its certificate goes with the
// old pair). Returns its public blob (BLOBHEADER and the 65-byte point).
DWORD GenerateSm2KeyPair(const ContainerRef& ref, std::vector<BYTE>& publicBlob);

// A public or private blob of an SM2 pair.
bool IsSm2KeyBlob(const std::vector<BYTE>& blob);

// The system's random source (a verification context of its provider).
bool SystemRandom(uint8_t* pb, size_t cb);

// The PUBLICKEYBLOB of that key type's pair; NTE_NO_KEY when there is none.
DWORD ReadPublicKey(const ContainerRef& ref, DWORD keyType, std::vector<BYTE>& publicBlob);

// A well-formed RSA PUBLICKEYBLOB, or an SM2 one whose point is on the curve.
bool IsPublicKeyBlob(const std::vector<BYTE>& blob);

// That key type's certificate; SCARD_E_NO_SUCH_CERTIFICATE when there is none.
DWORD ReadCertificate(const ContainerRef& ref, DWORD keyType, std::vector<BYTE>& certificate);

// Stores a DER certificate (its length taken from its own DER header) for the
// key type after checking that it parses and carries the key pair's public key.
DWORD WriteCertificate(const ContainerRef& ref, DWORD keyType, const std::vector<BYTE>& publicBlob,
                       const BYTE* pbCertificate);

// That key type's private key, loaded for one operation and wiped afterwards.
class PrivateKey {
public:
    PrivateKey() = default;
    ~PrivateKey() { Clear(); }
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;

    DWORD Load(const ContainerRef& ref, DWORD keyType);
    const std::vector<BYTE>& Blob() const { return m_blob; }
    DWORD Bits() const;
    void Clear();

private:
    std::vector<BYTE> m_blob;
};

}  // namespace softkeycsp
