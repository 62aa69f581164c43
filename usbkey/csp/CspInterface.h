// The provider interface that CryptoAPI calls into a cryptographic service
// provider DLL with: the dispatch table handed to CPAcquireContext and the
// entry points the loader resolves by name. Declared here because the
// toolchain's headers do not carry the provider side of CryptoAPI.
#pragma once

#include <windows.h>
#include <wincrypt.h>

extern "C" {

// Declares the C-linkage entry points a CryptoAPI provider DLL exports, the dispatch table
// CryptAcquireContext hands to CPAcquireContext, and the provider's registered name and type. Each
// CP function after CPAcquireContext takes the HCRYPTPROV that call issued and CPReleaseContext
// gives back. CryptoAPI finds a provider by its name and type, so both spellings of the name and
// the type below describe the one provider.
typedef BOOL(WINAPI* CspVerifyImageFn)(LPCSTR lpszImage, BYTE* pbSigData);
typedef void(WINAPI* CspReturnWindowFn)(HWND* phWnd);

// The dispatch table CryptAcquireContext passes in (version 3 layout).
struct CspVTable {
    DWORD Version;
    CspVerifyImageFn FuncVerifyImage;
    CspReturnWindowFn FuncReturnhWnd;
    DWORD dwProvType;
    BYTE* pbContextInfo;
    DWORD cbContextInfo;
    LPSTR pszProvName;
};

// szContainer is narrow, so a container name reaches the provider as ANSI text; dwFlags carries
// CryptAcquireContext's flags, such as CRYPT_VERIFYCONTEXT or CRYPT_NEWKEYSET.
BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, CspVTable* pVTable);
BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
// A NULL pbData asks only for the length in *pdwDataLen, and the caller then calls again with a
// buffer that large.
BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                        BYTE* pbData, DWORD* pdwDataLen);
BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                        HCRYPTKEY* phKey);
BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                          DWORD dwFlags);
BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
// cbBufLen is the room in pbData, while *pdwDataLen holds the plaintext length on entry and the
// ciphertext length on return; padding can make the output longer.
BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                      DWORD* pdwDataLen, DWORD cbBufLen);
// Decryption works in place and only shrinks the data, so no buffer length is passed.
BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                      DWORD* pdwDataLen);
BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags);
BOOL WINAPI CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                           DWORD dwFlags);
BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
// The key is chosen by dwKeySpec from the context's container, not by a key handle.
BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                       BYTE* pbSignature, DWORD* pdwSigLen);
BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                              HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);

// Registration entry points that add or remove the provider under the name and type below.
HRESULT WINAPI DllRegisterServer();
HRESULT WINAPI DllUnregisterServer();

}  // extern "C"

// The provider's registered name and type.
constexpr wchar_t SOFTKEY_CSP_NAME[] = L"Varden Soft Key CSP";
// Narrow spelling of the same name, for comparison with narrow strings such as pszProvName.
constexpr char SOFTKEY_CSP_NAME_A[] = "Varden Soft Key CSP";
constexpr DWORD SOFTKEY_CSP_TYPE = PROV_RSA_FULL;
