// The configuration-file cipher: triple DES (CBC, PKCS#5 padding, zero IV)
// under the deployment's configuration key, one message per file, no header.
// It protects the user's settings ("CustomConfig.dat") and the bank's offline
// configuration ("CustomEncrypt.dat").
#pragma once

#include <windows.h>

// The working buffer, and so the largest file either direction accepts. The
// cipher text of a plain file must fit too, so the largest plain text that
// can be enciphered is 20479 bytes.
constexpr DWORD CONFIG_CIPHER_MAX_FILE_SIZE = 20480;

// Reads lpwPlainPath and (re)writes lpwCipherPath with its cipher text.
// Returns 0 or the failing step's code. The output is written beside the
// target under a temporary name and only then moved over it, so a failure
// leaves an existing target as it was; the temporary never outlives the call.
HRESULT EncryptConfigFile(LPCWSTR lpwPlainPath, LPCWSTR lpwCipherPath);

// Reads lpwCipherPath and (re)writes lpwPlainPath with the deciphered text,
// in the same write-beside-then-replace manner. A missing cipher file fails
// at "CreateFile" with 0x80070002; a file that does not decipher (foreign,
// corrupted, wrong key) at "Crypt configfile", typically with 0x80090005.
HRESULT DecryptConfigFile(LPCWSTR lpwCipherPath, LPCWSTR lpwPlainPath);

#include "Misc.h"

#include <string>

// Reads the values of a deciphered plain configuration file (a profile
// file), at most cchValue - 1 characters each. When it dies it drops the
// system's cached copy of the file, which must happen before the file is
// deleted.
class PlainProfileReader {
public:
    PlainProfileReader(LPCWSTR lpwPath, DWORD cchValue) : m_lpwPath(lpwPath), m_cchValue(cchValue) {}
    ~PlainProfileReader() { WritePrivateProfileStringW(NULL, NULL, NULL, m_lpwPath); }
    PlainProfileReader(const PlainProfileReader&) = delete;
    PlainProfileReader& operator=(const PlainProfileReader&) = delete;

    // The value, or "" when the section or key is absent.
    std::wstring Text(LPCWSTR lpwSection, LPCWSTR lpwKey) const;

private:
    LPCWSTR m_lpwPath;
    DWORD m_cchValue;
};

// The name of a plain-text temporary beside a configuration file, unique to
// this object; the file is deleted (attributes reset first) when the object
// dies, so the plain text never outlives the call that made it.
class TemporaryPlainFile {
public:
    // Picks "<name>.<guid><suffix>" in the folder of lpwNearPath. Nothing is
    // created.
    HRESULT Create(LPCWSTR lpwNearPath, LPCWSTR lpwSuffix);
    LPCWSTR Path() const { return m_file.Path(); }

private:
    TemporaryFile m_file;
};
