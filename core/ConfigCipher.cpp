#include "ConfigCipher.h"

#include "Misc.h"
#include "VardenProfile.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Step.h"
#include "platform/WinDecl.h"

#include <wincrypt.h>
#include <string>

// The profile's key text (ConfigKeyText.cpp).
extern const wchar_t g_wszConfigKeyText[];

namespace {

// The names the step lines use.
constexpr DWORD MAXFILESIZE = CONFIG_CIPHER_MAX_FILE_SIZE;

// The key is the first 24 bytes of the key text in UTF-16LE: its first
// twelve characters, low byte first. The rest of the text takes no part.
constexpr size_t kKeyBytes = 24;
constexpr size_t kKeyChars = kKeyBytes / sizeof(wchar_t);
static_assert(sizeof(VARDEN_CONFIG_KEY_TEXT) / sizeof(wchar_t) - 1 >= kKeyChars,
              "the configuration key text needs at least twelve characters");

// A plain-text key blob: header, key length, key bytes.
struct ConfigKeyBlob {
    BLOBHEADER header;
    DWORD dwKeySize;
    BYTE rgbKey[kKeyBytes];
};
static_assert(sizeof(ConfigKeyBlob) == 36, "the key blob is 36 bytes");

void FillKeyBlob(ConfigKeyBlob& blob)
{
    blob.header.bType = PLAINTEXTKEYBLOB;
    blob.header.bVersion = CUR_BLOB_VERSION;
    blob.header.reserved = 0;
    blob.header.aiKeyAlg = CALG_3DES;
    blob.dwKeySize = kKeyBytes;
    const wchar_t* lpwKeyText = g_wszConfigKeyText;
    for (size_t i = 0; i < kKeyChars; ++i) {
        blob.rgbKey[2 * i] = static_cast<BYTE>(lpwKeyText[i] & 0xFF);
        blob.rgbKey[2 * i + 1] = static_cast<BYTE>((lpwKeyText[i] >> 8) & 0xFF);
    }
}

// The working buffer: MAXFILESIZE cleared bytes, scrubbed before it is freed
// because it holds plain text.
class WorkBuffer {
public:
    WorkBuffer() noexcept : m_pb(static_cast<BYTE*>(AllocateBuffer(MAXFILESIZE))) {}
    ~WorkBuffer()
    {
        if (m_pb != NULL) {
            SecureZeroMemory(m_pb, MAXFILESIZE);
            FreeBuffer(m_pb);
        }
    }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    BYTE* get() const noexcept { return m_pb; }

private:
    BYTE* m_pb;
};

// Opens the verify-context provider and imports the key with CBC, PKCS#5
// padding and 64 mode bits, set in that order. Steps are logged under the
// caller's name.
HRESULT AcquireConfigKey(const TraceHelper& trace, UniqueCryptProv& provider, UniqueCryptKey& key)
{
    STEP_BOOL("CryptAcquireContext",
              CryptAcquireContextW(provider.put(), NULL, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));

    ConfigKeyBlob blob = {};
    FillKeyBlob(blob);
    const BOOL bImported = CryptImportKey(provider.get(), reinterpret_cast<const BYTE*>(&blob), sizeof(blob), 0, 0,
                                          key.put());
    const DWORD dwImportError = GetLastError();
    SecureZeroMemory(&blob, sizeof(blob));
    SetLastError(dwImportError);
    STEP_BOOL("CryptImportKey", bImported);

    DWORD dwPadding = PKCS5_PADDING;
    STEP_BOOL("CryptSetKeyParam (KP_PADDING)",
              CryptSetKeyParam(key.get(), KP_PADDING, reinterpret_cast<const BYTE*>(&dwPadding), 0));
    DWORD dwMode = CRYPT_MODE_CBC;
    STEP_BOOL("CryptSetKeyParam (KP_MODE)",
              CryptSetKeyParam(key.get(), KP_MODE, reinterpret_cast<const BYTE*>(&dwMode), 0));
    DWORD dwModeBits = 64;
    STEP_BOOL("CryptSetKeyParam (KP_MODE_BITS)",
              CryptSetKeyParam(key.get(), KP_MODE_BITS, reinterpret_cast<const BYTE*>(&dwModeBits), 0));
    return S_OK;
}

// Opens the file that is read, checks its size against the buffer and reads
// it whole. Returns the number of bytes read in *pdwDataLen.
HRESULT ReadSourceFile(const TraceHelper& trace, LPCWSTR lpwPath, DWORD dwAccess, const char* lpOpenReason,
                       const char* lpSizeReason, BYTE* lpBuffer, DWORD* pdwDataLen)
{
    // Attributes go back to normal first, so that a read-only or hidden
    // file is handled like any other.
    SetFileAttributesW(lpwPath, FILE_ATTRIBUTE_NORMAL);
    UniqueFile source(
        CreateFileW(lpwPath, dwAccess, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
    if (!source) {
        return LogStepFailure(__FILE__, __LINE__, trace.Name(), "CreateFile", lpOpenReason, LastErrorResult());
    }
    LOG_STEP("CreateFile");

    DWORD dwSizeHigh = 0;
    const DWORD nEncryptedDataLen = GetFileSize(source.get(), &dwSizeHigh);
    STEP_IF("GetFileSize", nEncryptedDataLen == INVALID_FILE_SIZE && GetLastError() != NO_ERROR, LastErrorResult());
    if (nEncryptedDataLen > MAXFILESIZE) {
        return LogStepFailure(__FILE__, __LINE__, trace.Name(), "File changed", lpSizeReason,
                              VARDEN_E_FILE_TOO_LARGE);
    }

    DWORD dwRead = 0;
    STEP_BOOL("read file", ReadFile(source.get(), lpBuffer, nEncryptedDataLen, &dwRead, NULL));
    *pdwDataLen = dwRead;
    return S_OK;
}

// Writes the result to a new file beside the target and moves it over the
// target, so that the target is either the old file or the complete new one.
// The temporary is gone when this returns, on every path.
HRESULT WriteBesideAndReplace(const TraceHelper& trace, LPCWSTR lpwTarget, const BYTE* pbData, DWORD cbData,
                              const char* lpCreateReason)
{
    TemporaryPlainFile temporary;  // outlives the handle below
    STEP_HR("MakeUniqueSiblingPath", temporary.Create(lpwTarget, L".tmp"));
    {
        UniqueFile output(CreateFileW(temporary.Path(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      NULL));
        if (!output) {
            return LogStepFailure(__FILE__, __LINE__, trace.Name(), "CreateFile", lpCreateReason,
                                  LastErrorResult());
        }
        LOG_STEP("CreateFile");
        DWORD dwWritten = 0;
        STEP_BOOL("WriteFile", WriteFile(output.get(), pbData, cbData, &dwWritten, NULL));
        STEP_IF("WriteFile", dwWritten != cbData, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
        STEP_BOOL("FlushFileBuffers", FlushFileBuffers(output.get()));
    }

    // A read-only target would refuse to be replaced.
    if (FileExists(lpwTarget)) {
        ChangeFileAttribute(lpwTarget, FILE_ATTRIBUTE_NORMAL);
    }
    STEP_BOOL("MoveFileEx", MoveFileExW(temporary.Path(), lpwTarget,
                                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    return S_OK;
}

}  // namespace

HRESULT TemporaryPlainFile::Create(LPCWSTR lpwNearPath, LPCWSTR lpwSuffix)
{
    m_file.Reset();
    std::wstring path;
    const HRESULT hr = MakeUniqueSiblingPath(lpwNearPath, lpwSuffix, path);
    if (SUCCEEDED(hr)) {
        m_file.Reset(std::move(path));
    }
    return hr;
}

HRESULT EncryptConfigFile(LPCWSTR lpwPlainPath, LPCWSTR lpwCipherPath)
{
    TraceHelper trace("EncryptConfigFile");
    STEP_IF("Check Parameter", lpwPlainPath == NULL || lpwCipherPath == NULL, E_INVALIDARG);

    UniqueCryptProv provider;
    UniqueCryptKey key;
    HRESULT hr = AcquireConfigKey(trace, provider, key);
    if (FAILED(hr)) {
        return hr;
    }

    WorkBuffer buffer;
    BYTE* lpBuffer = buffer.get();
    STEP_IF("New buffer", !lpBuffer, E_OUTOFMEMORY);

    DWORD dwDataLen = 0;
    hr = ReadSourceFile(trace, lpwPlainPath, GENERIC_READ | GENERIC_WRITE, "hSourceFile == INVALID_HANDLE_VALUE",
                        "nEncryptedDataLen > MAXFILESIZE", lpBuffer, &dwDataLen);
    if (FAILED(hr)) {
        return hr;
    }

    // PKCS#5 always adds one to eight bytes: a plain text of MAXFILESIZE
    // bytes does not fit the buffer and fails here.
    STEP_BOOL("Crypt configfile", CryptEncrypt(key.get(), 0, TRUE, 0, lpBuffer, &dwDataLen, MAXFILESIZE));

    return WriteBesideAndReplace(trace, lpwCipherPath, lpBuffer, dwDataLen, "hEncryptFile == INVALID_HANDLE_VALUE");
}

HRESULT DecryptConfigFile(LPCWSTR lpwCipherPath, LPCWSTR lpwPlainPath)
{
    TraceHelper trace("DecryptConfigFile");
    STEP_IF("Check Parameter", lpwCipherPath == NULL || lpwPlainPath == NULL, E_INVALIDARG);

    UniqueCryptProv provider;
    UniqueCryptKey key;
    HRESULT hr = AcquireConfigKey(trace, provider, key);
    if (FAILED(hr)) {
        return hr;
    }

    WorkBuffer buffer;
    BYTE* lpBuffer = buffer.get();
    STEP_IF("New buffer", !lpBuffer, E_OUTOFMEMORY);

    DWORD dwDataLen = 0;
    hr = ReadSourceFile(trace, lpwCipherPath, GENERIC_READ, "hEncryptFile == INVALID_HANDLE_VALUE",
                        "nEncryptedDataLen>MAXFILESIZE", lpBuffer, &dwDataLen);
    if (FAILED(hr)) {
        return hr;
    }

    // An empty file is no cipher text (padding always adds a block); the
    // provider would look before the buffer for the padding byte.
    if (dwDataLen == 0) {
        return LogStepFailure(__FILE__, __LINE__, trace.Name(), "Crypt configfile", "nEncryptedDataLen == 0",
                              NTE_BAD_DATA);
    }
    STEP_BOOL("Crypt configfile", CryptDecrypt(key.get(), 0, TRUE, 0, lpBuffer, &dwDataLen));

    return WriteBesideAndReplace(trace, lpwPlainPath, lpBuffer, dwDataLen, "hDecryptFile== INVALID_HANDLE_VALUE");
}

std::wstring PlainProfileReader::Text(LPCWSTR lpwSection, LPCWSTR lpwKey) const
{
    std::wstring value(m_cchValue, L'\0');
    const DWORD cch = GetPrivateProfileStringW(lpwSection, lpwKey, L"", value.data(), m_cchValue, m_lpwPath);
    value.resize(cch);
    return value;
}
