/*
 * Reads the list of USB-key types from an enciphered configuration file, or falls back to four
 * built-in types, then loads each type's vendor library, resolves its exports into a function
 * table and asks it whether a key is inserted and for its serials, CSP name, status and
 * certificate names. One process-wide critical section, made on first use, guards every library
 * load, free and vendor call. A thread that holds a critical section may enter it again, so outer
 * functions such as ReadReportedKeys hold it while the inner Get functions take it once more. Key
 * records join what a library reports with the current user's "MY" certificates whose subject
 * holds "OU=vrdb", keep the matching certificate that expires last and class its expiry against a
 * reference time.
 */
#include "USBKeyInterface.h"

#include "core/ConfigCipher.h"
#include "core/FileTrust.h"
#include "core/Misc.h"
#include "core/Settings.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Step.h"
#include "platform/UIStrings.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

namespace {

// ---- The lock --------------------------------------------------------------------

class USBKeyLock {
public:
    USBKeyLock() { InitializeCriticalSection(&m_section); }
    ~USBKeyLock() { DeleteCriticalSection(&m_section); }
    USBKeyLock(const USBKeyLock&) = delete;
    USBKeyLock& operator=(const USBKeyLock&) = delete;
    // Enter blocks until the section is free or already owned by this thread; each Enter needs
    // exactly one Leave, and USBKeyLockGuard pairs them by scope.
    void Enter() { EnterCriticalSection(&m_section); }
    void Leave() { LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

// Made on first use; the compiler guards the construction against two
// threads arriving at once.
USBKeyLock& TheUSBKeyLock()
{
    // A function-local static, so the section exists before any guard first enters it; its
    // destructor deletes the section only at process exit.
    static USBKeyLock lock;
    return lock;
}

// ---- The configuration list ------------------------------------------------------

constexpr wchar_t kIndexSection[] = L"ComponentsUpdate";
// Matched anywhere in a File entry's path and in any letter case, so both "Bin\USBKey\a.dll" and
// "usbkey\a.dll" count as key libraries.
constexpr wchar_t kKeyLibraryMarker[] = L"usbkey\\";
// More entries than any real index holds; a damaged Count cannot keep the
// reader going through millions of missing keys.
constexpr LONG kMaxIndexFiles = 1000;
// The buffer size, in characters, passed to PlainProfileReader for each value read from the
// deciphered index.
constexpr DWORD kReadChars = 1024;

// A fallback key type for when the configuration cannot be used; each Type is a distinct bit so
// that several inserted types can be ORed into one mask.
struct DefaultKeyType {
    DWORD Type;
    const wchar_t* LibraryPath;
};

const DefaultKeyType kDefaultKeyTypes[] = {
    {1, L"USBKey\\Key.VRD.FeiTianFirst.x86.dll"},
    {2, L"USBKey\\Key.VRD.FeiTianPreSecond.x86.dll"},
    {4, L"USBKey\\Key.VRD.FeiTianSecond.x86.dll"},
    {8, L"USBKey\\Key.VRD.TodosPreSecond.x86.dll"},
};

// The process's key-type list and whether it has been built; both are set only while the lock is
// held.
KeyDriverConfigList g_processList;
bool g_bProcessListBuilt = false;

// Lowers each character with towlower under the current C locale; the argument is taken by value,
// so the caller's string is left untouched.
std::wstring ToLower(std::wstring text)
{
    for (wchar_t& ch : text) {
        ch = static_cast<wchar_t>(towlower(ch));
    }
    return text;
}

// Case-insensitive substring test, done by lowering both sides; an empty part always matches.
bool ContainsNoCase(const std::wstring& text, const std::wstring& part)
{
    return ToLower(text).find(ToLower(part)) != std::wstring::npos;
}

// A library path must stay inside the program folder: no drive, no root,
// no share, no "..".
bool IsProgramRelativePath(const std::wstring& path)
{
    // Rejects a leading separator (a rooted path or a \\server share) and any colon, which covers
    // drive letters and stream names alike.
    if (path.empty() || path[0] == L'\\' || path[0] == L'/' || path.find(L':') != std::wstring::npos) {
        return false;
    }
    // Checks each segment between separators; the loop also visits the last segment, or the empty
    // one after a trailing separator. Example: "USBKey\..\a.dll" splits into "USBKey", "..",
    // "a.dll" and is rejected at the second; "a..b" passes, since only a segment exactly equal to
    // ".." compares equal.
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) {
            end = path.size();
        }
        if (path.compare(start, end - start, L"..") == 0) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Decimal text of a whole number; anything else gives false.
bool ParseDecimal(const std::wstring& text, DWORD* pdwValue)
{
    return SUCCEEDED(ParseDecimalDword(text.c_str(), pdwValue));
}

// Reads Count, then File01..FileNN, and keeps only the entries whose path holds the marker; each
// kept path then names its own section, whose Type value gives the key type. A missing or zero
// Type, a path too long for the node's fixed buffer or a path that could leave the program folder
// is logged and skipped, not fatal.
HRESULT ReadIndexNodes(const TraceHelper& trace, const PlainProfileReader& index, KeyDriverConfigList& nodes)
{
    DWORD dwCount = 0;
    STEP_IF("Read Count", !ParseDecimal(index.Text(kIndexSection, L"Count"), &dwCount),
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    STEP_IF("Check Count", dwCount > static_cast<DWORD>(kMaxIndexFiles), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    for (DWORD i = 1; i <= dwCount; ++i) {
        wchar_t wszKey[16] = {};
        // %02u pads to two digits: i = 7 gives "File07" and i = 123 gives "File123"; 16 characters
        // hold any count up to kMaxIndexFiles.
        swprintf(wszKey, 16, L"File%02u", static_cast<unsigned>(i));
        const std::wstring path = index.Text(kIndexSection, wszKey);
        if (!ContainsNoCase(path, kKeyLibraryMarker)) {
            continue;
        }
        LogValue(trace.Name(), "Key library", path.c_str());
        KeyDriverConfigNode node;
        if (!ParseDecimal(index.Text(path.c_str(), L"Type"), &node.Type) || node.Type == 0) {
            LOG_STEP_FAILURE("Read Type", "dwType == 0", HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
            continue;
        }
        // The length must stay below USBKEY_LIBRARY_PATH_CHARS so the terminator still fits: a
        // 259-character path is kept and one of 260 is skipped.
        if (path.size() >= USBKEY_LIBRARY_PATH_CHARS) {
            LOG_STEP_FAILURE("Check path", "wcslen(wszFileRelativePath) >= MAX_PATH",
                             HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
            continue;
        }
        if (!IsProgramRelativePath(path)) {
            LOG_STEP_FAILURE("Check path", "path leaves the program folder", E_ACCESSDENIED);
            continue;
        }
        // Copies exactly the path's characters and terminates by hand; the length check above
        // guarantees that both fit.
        wmemcpy(node.LibraryPath, path.c_str(), path.size());
        node.LibraryPath[path.size()] = L'\0';
        nodes.push_back(node);
    }
    // An index that names no usable key library fails here, which sends GetKeyDriverConfiguration
    // to the defaults.
    STEP_IF("Check key types", nodes.empty(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    return S_OK;
}

// ---- Vendor texts ----------------------------------------------------------------

HRESULT VendorStatus(DWORD dwStatus)
{
    // Vendor statuses are treated as Win32 error codes and converted; callers pass only statuses
    // other than 0.
    return HResultFromWin32Error(dwStatus);
}

// The two-call pattern: size, then fill a zeroed buffer of length + 1 bytes
// whose size travels with the call. Only the first call's length is read,
// whatever the second reports.
template <typename Call>
HRESULT ReadTwoCallText(const TraceHelper& trace, const char* lpEmptyStep, Call call, std::wstring& text)
{
    DWORD ulLength = 0;
    // The first call passes a null buffer, so the library only reports the text's length in bytes.
    const DWORD dwSizeStatus = call(&ulLength, static_cast<char*>(NULL));
    STEP_IF("Get length", dwSizeStatus != 0, VendorStatus(dwSizeStatus));
    STEP_IF(lpEmptyStep, ulLength == 0, USBKEY_E_EMPTY_TEXT);
    STEP_IF("Check length", ulLength > USBKEY_MAX_TEXT_BYTES, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));

    // One byte more than reported, passed as the buffer size. Example: a reported length of 10
    // allocates 11 bytes and hands 11 to the second call.
    const DWORD cbBuffer = ulLength + 1;
    UniqueBuffer<char> buffer(static_cast<char*>(AllocateBuffer(cbBuffer)));
    STEP_IF("Allocate", !buffer, E_OUTOFMEMORY);
    DWORD ulSize = cbBuffer;
    const DWORD dwFillStatus = call(&ulSize, buffer.get());
    STEP_IF("Get text", dwFillStatus != 0, VendorStatus(dwFillStatus));
    // A second length equal to the first or to the buffer size is expected; any other value is
    // only logged, because the read below is bounded by ulLength anyway.
    if (ulSize != ulLength && ulSize != cbBuffer) {
        LogValue(trace.Name(), "Second length differs", std::to_wstring(ulSize).c_str());
    }

    // strnlen stops at the first NUL within ulLength bytes: a library that reports 10 but writes
    // "abc" and a NUL gives 3 bytes to convert.
    const size_t cbText = strnlen(buffer.get(), ulLength);
    std::wstring converted;
    STEP_HR("UTF8ToUTF16", UTF8ToUTF16(buffer.get(), cbText, converted));
    // Assigned only after the conversion succeeds, so on any failure the caller's text keeps its
    // old value.
    text = std::move(converted);
    return S_OK;
}

// Splits at '|' and drops empty pieces: "A||B|" gives "A" and "B", and an empty text gives no
// pieces. The output is cleared first, so earlier contents never survive.
void SplitList(const std::wstring& text, std::vector<std::wstring>& pieces)
{
    pieces.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L'|', start);
        if (end == std::wstring::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
}

// Refuses a null or empty serial before converting, so the vendor functions never receive an empty
// serial.
HRESULT KeySNToUTF8(const TraceHelper& trace, LPCWSTR lpwKeySN, std::string& keySN)
{
    STEP_IF("Check key serial", lpwKeySN == NULL || *lpwKeySN == L'\0', E_INVALIDARG);
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(lpwKeySN, wcslen(lpwKeySN), keySN));
    return S_OK;
}

// ---- A loaded library --------------------------------------------------------------

// The type's library with its table, freed when the object dies. Used only
// under the lock.
class KeyLibrary {
public:
    // The table starts cleared and m_hModule null, so destroying an object that never loaded frees
    // nothing.
    KeyLibrary() { InitializeUSBKeyFunction(&m_table); }
    ~KeyLibrary()
    {
        if (m_hModule != NULL) {
            FreeUSBKeyFunctionLibrary(m_hModule, &m_table);
        }
    }
    KeyLibrary(const KeyLibrary&) = delete;
    KeyLibrary& operator=(const KeyLibrary&) = delete;

    // If the library loads but its exports do not resolve, Load fails with m_hModule still set,
    // and the destructor frees the library.
    HRESULT Load(DWORD dwType)
    {
        HRESULT hr = LoadUSBKeyFunctionLibrary(dwType, &m_hModule);
        if (SUCCEEDED(hr)) {
            hr = GetUSBKeyFunctionAddress(m_hModule, &m_table);
        }
        return hr;
    }
    const USBKeyFunction* Table() const { return &m_table; }

private:
    HMODULE m_hModule = NULL;
    USBKeyFunction m_table;
};

// Step 3 of the insert check, on a resolved table.
HRESULT CheckKeyInserted(const USBKeyFunction* pTable)
{
    // Prefers CheckKeyInsert, where only a return of exactly TRUE (1) counts as inserted. Without
    // that export, GetKeyCount must give status 0 and a count that is above 0 when read as signed.
    // The table must come from a successful GetUSBKeyFunctionAddress, which guarantees GetKeyCount
    // is set.
    TraceHelper trace("CheckKeyInserted");
    if (pTable->pfnUKI_CheckKeyInsert != NULL) {
        const DWORD hResult = pTable->pfnUKI_CheckKeyInsert();
        STEP_IF("CheckKeyInsert", hResult != TRUE, USBKEY_E_NOT_INSERTED);
        return S_OK;
    }
    DWORD dwKeyCount = 0;
    const DWORD dwStatus = pTable->pfnUKI_GetKeyCount(&dwKeyCount);
    STEP_IF("GetKeyCount", dwStatus != 0, VendorStatus(dwStatus));
    const LONG ulKeyCount = static_cast<LONG>(dwKeyCount);
    STEP_IF("Not found insert ukey", ulKeyCount <= 0, USBKEY_E_NOT_INSERTED);
    return S_OK;
}

// ---- Certificates -----------------------------------------------------------------

HRESULT NameText(const CERT_NAME_BLOB* pName, std::wstring& text)
{
    const DWORD dwEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // The first call returns the length needed, terminator included, and 0 when the name cannot be
    // rendered; the second fills the string, which is then cut at the first NUL so that it carries
    // no terminator.
    const DWORD cchName = CertNameToStrW(dwEncoding, const_cast<CERT_NAME_BLOB*>(pName), CERT_X500_NAME_STR, NULL, 0);
    if (cchName == 0) {
        return E_FAIL;
    }
    std::wstring name(cchName, L'\0');
    CertNameToStrW(dwEncoding, const_cast<CERT_NAME_BLOB*>(pName), CERT_X500_NAME_STR, name.data(), cchName);
    name.resize(wcsnlen(name.c_str(), cchName));
    text = std::move(name);
    return S_OK;
}

// CryptoAPI keeps the serial least significant byte first, so walking from the last byte gives the
// usual order: the bytes {0x01, 0xA2} give "a201". An empty serial gives an empty text.
std::wstring SerialHex(const CRYPT_INTEGER_BLOB& serial)
{
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring hex;
    for (DWORD i = serial.cbData; i > 0; --i) {
        const BYTE b = serial.pbData[i - 1];
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
    }
    return hex;
}

ULONGLONG FileTimeValue(const FILETIME& time)
{
    // Joins the two halves into one count of 100-nanosecond units, so that times compare and add
    // as plain integers.
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Returns 2 when NotAfter lies before the reference, 1 when it falls within the warning span after
// it, and 0 otherwise; an expiry exactly at the reference is not yet expired.
DWORD CertificateTimeState(PCCERT_CONTEXT pCertificate, ULONGLONG ullReference, DWORD dwWarningHours)
{
    const ULONGLONG ullNotAfter = FileTimeValue(pCertificate->pCertInfo->NotAfter);
    if (ullNotAfter < ullReference) {
        return 2;
    }
    // One hour is 3600 seconds, or 36,000,000,000 units of 100 ns. Example: 72 warning hours with
    // expiry 48 hours away gives 1, and expiry 100 hours away gives 0.
    const ULONGLONG ullSpan = static_cast<ULONGLONG>(dwWarningHours) * 36000000000ull;
    return ullNotAfter < ullReference + ullSpan ? 1 : 0;
}

// The bank certificates of the current user's "MY" store.
HRESULT ReadBankCertificates(std::vector<UniqueCertContext>& certificates, std::vector<std::wstring>& subjects)
{
    TraceHelper trace("ReadBankCertificates");
    UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                                        L"MY"));
    if (!store) {
        // A user without a "MY" store has no bank certificates.
        LOG_STEP_FAILURE("CertOpenStore", "hCertStore == NULL", LastErrorResult());
        return S_OK;
    }
    PCCERT_CONTEXT pCertificate = NULL;
    // CertEnumCertificatesInStore frees the previous context on each call, so every certificate
    // that is kept is duplicated first; the loop ends on a null context with nothing left to free.
    while ((pCertificate = CertEnumCertificatesInStore(store.get(), pCertificate)) != NULL) {
        std::wstring subject;
        // A subject that cannot be rendered is skipped. certificates and subjects are appended
        // together and stay aligned by index, which the matching in GetSpecifyKeyCSPInfo relies
        // on.
        if (FAILED(NameText(&pCertificate->pCertInfo->Subject, subject)) || !ContainsNoCase(subject, L"OU=vrdb")) {
            continue;
        }
        certificates.emplace_back(CertDuplicateCertificateContext(pCertificate));
        subjects.push_back(std::move(subject));
    }
    return S_OK;
}

// The first failing step ends the call with info partly filled; GetSpecifyKeyCSPInfo turns that
// into a failure of the whole key type.
HRESULT DescribeCertificate(PCCERT_CONTEXT pCertificate, const std::wstring& subject, ULONGLONG ullReference,
                            DWORD dwWarningHours, USBKeyCertificateInfo& info)
{
    TraceHelper trace("DescribeCertificate");
    const CERT_INFO* pInfo = pCertificate->pCertInfo;
    info.Subject = subject;
    STEP_HR("Issuer", NameText(&pInfo->Issuer, info.Issuer));
    info.SerialNumber = SerialHex(pInfo->SerialNumber);
    STEP_BOOL("FileTimeToSystemTime", FileTimeToSystemTime(&pInfo->NotBefore, &info.NotBefore));
    STEP_BOOL("FileTimeToSystemTime", FileTimeToSystemTime(&pInfo->NotAfter, &info.NotAfter));
    // cbHash starts at the 20-byte Thumbprint size, which is exactly the length of a SHA-1 hash.
    DWORD cbHash = sizeof(info.Thumbprint);
    STEP_BOOL("CertGetCertificateContextProperty",
              CertGetCertificateContextProperty(pCertificate, CERT_SHA1_HASH_PROP_ID, info.Thumbprint, &cbHash));
    // An EC key here is SM2 (256 bits); the system may not know its curve.
    const CERT_PUBLIC_KEY_INFO& key = pInfo->SubjectPublicKeyInfo;
    info.KeyLength = key.Algorithm.pszObjId != NULL && strcmp(key.Algorithm.pszObjId, "1.2.840.10045.2.1") == 0
                         ? 256
                         : CertGetPublicKeyLength(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                  const_cast<CERT_PUBLIC_KEY_INFO*>(&key));
    info.TimeState = CertificateTimeState(pCertificate, ullReference, dwWarningHours);
    return S_OK;
}

// What one key reported, gathered under the lock.
struct ReportedKey {
    USBKeyCSPInfo Key;
    std::vector<std::wstring> CertCNs;
};

// Holds the lock for the whole sequence, so the library is loaded, queried and freed with no other
// thread's vendor call in between. library is declared after the guard, so it is destroyed, and
// the library freed, before the lock is left.
HRESULT ReadReportedKeys(DWORD dwType, std::vector<ReportedKey>& keys)
{
    TraceHelper trace("ReadReportedKeys");
    USBKeyLockGuard lock;
    KeyLibrary library;
    STEP_HR("LoadUSBKeyLibrary", library.Load(dwType));
    STEP_HR("CheckKeyInserted", CheckKeyInserted(library.Table()));
    std::wstring cspName;
    STEP_HR("GetUSBKeyCSPName", GetUSBKeyCSPName(library.Table(), cspName));
    std::vector<std::wstring> keySNs;
    STEP_HR("GetUSBKeySN", GetUSBKeySN(library.Table(), keySNs));
    for (const std::wstring& keySN : keySNs) {
        ReportedKey reported;
        reported.Key.Type = dwType;
        reported.Key.KeySN = keySN;
        reported.Key.CSPName = cspName;
        // A status failure for any one serial fails the whole type; the keys gathered so far stay
        // local and are dropped.
        STEP_HR("GetUSBKeyStatusInfo", GetUSBKeyStatusInfo(library.Table(), keySN.c_str(), &reported.Key.Status));
        const HRESULT hr = GetUSBKeyCertCN(library.Table(), keySN.c_str(), reported.CertCNs);
        // A key without certificates (a new or initialised key) reports an
        // empty text.
        if (hr != USBKEY_E_EMPTY_TEXT) {
            STEP_HR("GetUSBKeyCertCN", hr);
        }
        keys.push_back(std::move(reported));
    }
    return S_OK;
}

}  // namespace

// ---- The lock -----------------------------------------------------------------------

void InitializeUSBKeyLock()
{
    // Forces the lock to be made now, so later uses find it already built.
    TheUSBKeyLock();
}

// Each guard enters once and leaves once, so guards nested on one thread stay balanced.
USBKeyLockGuard::USBKeyLockGuard()
{
    TheUSBKeyLock().Enter();
}

USBKeyLockGuard::~USBKeyLockGuard()
{
    TheUSBKeyLock().Leave();
}

// ---- The configuration list -----------------------------------------------------------

HRESULT LoadKeyDriverConfigList(KeyDriverConfigList& list)
{
    TraceHelper trace("LoadKeyDriverConfigList");
    // A list that is not empty is refused, so nothing is ever merged into older entries.
    STEP_IF("Check Parameter", !list.empty(), E_INVALIDARG);

    wchar_t wszCipherPath[MAX_PATH] = {};
    STEP_HR("CombineFilePath", CombineFilePath(USBKEY_CONFIG_FILE_NAME, wszCipherPath, FALSE));
    wchar_t wszPlainPath[MAX_PATH] = {};
    STEP_HR("CombineFilePath", CombineFilePath(USBKEY_CONFIG_PLAIN_FILE_NAME, wszPlainPath, FALSE));
    // The deciphered configuration is written to a uniquely named file beside the plain path, with
    // an ".ini" ending, and read back from there.
    TemporaryPlainFile plain;
    STEP_HR("MakeUniqueSiblingPath", plain.Create(wszPlainPath, L".ini"));
    STEP_HR("DecryptConfigFile", DecryptConfigFile(wszCipherPath, plain.Path()));

    // Nodes are built in a local list and moved into the caller's only on success, so any failure,
    // allocation included, leaves the caller's list empty.
    KeyDriverConfigList nodes;
    try {
        PlainProfileReader index(plain.Path(), kReadChars);
        const HRESULT hr = ReadIndexNodes(trace, index, nodes);
        if (FAILED(hr)) {
            return hr;
        }
    } catch (const std::bad_alloc&) {
        return LogStepFailure(__FILE__, __LINE__, trace.Name(), "Append", "std::bad_alloc", E_OUTOFMEMORY);
    }
    list = std::move(nodes);
    return S_OK;
}

HRESULT SetDefaultKeyDriverConfigList(KeyDriverConfigList& list)
{
    TraceHelper trace("SetDefaultKeyDriverConfigList");
    STEP_IF("Check Parameter", !list.empty(), E_INVALIDARG);
    try {
        for (const DefaultKeyType& type : kDefaultKeyTypes) {
            KeyDriverConfigNode node;
            node.Type = type.Type;
            // Copies at most 259 characters into a zero-filled array, so the last element stays
            // the terminator.
            wcsncpy(node.LibraryPath, type.LibraryPath, USBKEY_LIBRARY_PATH_CHARS - 1);
            list.push_back(node);
        }
    } catch (const std::bad_alloc&) {
        // Drops any partial append, so on failure the list is as empty as it was on entry.
        list.clear();
        return LogStepFailure(__FILE__, __LINE__, trace.Name(), "Append", "std::bad_alloc", E_OUTOFMEMORY);
    }
    return S_OK;
}

void ReleaseKeyDriverConfigList(KeyDriverConfigList& list)
{
    // Swapping with a temporary releases the vector's storage, which clear() alone may keep.
    KeyDriverConfigList().swap(list);
}

HRESULT GetKeyDriverConfiguration(KeyDriverConfigList& list)
{
    TraceHelper trace("GetKeyDriverConfiguration");
    STEP_IF("Check Parameter", !list.empty(), E_INVALIDARG);
    // Any failure of the configuration file, whether it is missing, cannot be deciphered or names
    // no key library, switches to the defaults; only a failure of the defaults is returned.
    if (SUCCEEDED(LoadKeyDriverConfigList(list))) {
        return S_OK;
    }
    STEP_HR("SetDefaultKeyDriverConfigList", SetDefaultKeyDriverConfigList(list));
    return S_OK;
}

HRESULT InitializeKeyDriverConfigList()
{
    // The old list is released first so that GetKeyDriverConfiguration's empty-list precondition
    // holds. The built flag is set even on failure, so a list that could not be built stays empty
    // instead of being retried on every read.
    USBKeyLockGuard lock;
    ReleaseKeyDriverConfigList(g_processList);
    const HRESULT hr = GetKeyDriverConfiguration(g_processList);
    g_bProcessListBuilt = true;
    return hr;
}

const KeyDriverConfigList& GetProcessKeyDriverConfigList()
{
    // InitializeKeyDriverConfigList takes the same lock again on this thread, which a critical
    // section allows.
    USBKeyLockGuard lock;
    if (!g_bProcessListBuilt) {
        InitializeKeyDriverConfigList();
    }
    return g_processList;
}

// ---- The vendor library ------------------------------------------------------------------

HRESULT GetKeyLibraryPath(LPWSTR lpwFullPath, DWORD dwType)
{
    TraceHelper trace("GetKeyLibraryPath");
    STEP_IF("Check Parameter", lpwFullPath == NULL, E_INVALIDARG);
    const wchar_t* wszFileRelativePath = L"";
    // Takes the first node whose Type equals dwType; when types repeat, the later nodes are never
    // used.
    for (const KeyDriverConfigNode& node : GetProcessKeyDriverConfigList()) {
        if (node.Type == dwType) {
            wszFileRelativePath = node.LibraryPath;
            break;
        }
    }
    // An unknown type leaves the relative path empty and ends here with E_INVALIDARG.
    STEP_IF("Check key driver type.", wcslen(wszFileRelativePath) <= 0, E_INVALIDARG);
    wchar_t wszPath[MAX_PATH] = {};
    STEP_HR("CombineFilePath", CombineFilePath(wszFileRelativePath, wszPath, FALSE));
    wcscpy(lpwFullPath, wszPath);
    return S_OK;
}

HRESULT LoadUSBKeyFunctionLibrary(DWORD dwType, HMODULE* phModule)
{
    TraceHelper trace("LoadUSBKeyFunctionLibrary");
    // Once phModule is checked, it is set to null before any other step, so every later failure
    // leaves the caller holding null.
    STEP_IF("Check Parameter", phModule == NULL, E_INVALIDARG);
    *phModule = NULL;
    wchar_t wszPath[MAX_PATH] = {};
    STEP_HR("GetKeyLibraryPath", GetKeyLibraryPath(wszPath, dwType));
    LogValue(trace.Name(), "Library", wszPath);
    USBKeyLockGuard lock;
    HMODULE hKeyLib = LoadLibraryExW(wszPath, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    STEP_IF("LoadLibrary", hKeyLib == NULL, LastErrorResult());
    *phModule = hKeyLib;
    return S_OK;
}

// Sets every slot to null; a null table pointer is ignored.
void InitializeUSBKeyFunction(USBKeyFunction* pstUSBKeyFunction)
{
    if (pstUSBKeyFunction != NULL) {
        *pstUSBKeyFunction = USBKeyFunction{};
    }
}

namespace {

// Writes the lookup's result, null included, into the slot, so a missing export always leaves its
// slot null; the return value tells whether it was found.
template <typename Pointer>
bool Resolve(HMODULE hModule, const char* lpName, Pointer* ppfn)
{
    *ppfn = reinterpret_cast<Pointer>(reinterpret_cast<void*>(GetProcAddress(hModule, lpName)));
    return *ppfn != NULL;
}

// Each required export is checked right after its lookup, so the last error still belongs to that
// GetProcAddress when the failure is reported; the first missing export stops the scan.
HRESULT ResolveRequired(HMODULE hModule, USBKeyFunction* pstUSBKeyFunction)
{
    TraceHelper trace("GetUSBKeyFunctionAddress");
    Resolve(hModule, "GetKeyCount", &pstUSBKeyFunction->pfnUKI_GetKeyCount);
    STEP_IF("GetProcAddress(GetKeyCount)", pstUSBKeyFunction->pfnUKI_GetKeyCount == NULL, LastErrorResult());
    Resolve(hModule, "GetCSPName", &pstUSBKeyFunction->pfnUKI_GetCSPName);
    STEP_IF("GetProcAddress(GetCSPName)", pstUSBKeyFunction->pfnUKI_GetCSPName == NULL, LastErrorResult());
    Resolve(hModule, "GetKeySN", &pstUSBKeyFunction->pfnUKI_GetKeySN);
    STEP_IF("GetProcAddress(GetKeySN)", pstUSBKeyFunction->pfnUKI_GetKeySN == NULL, LastErrorResult());
    Resolve(hModule, "GetCertCN", &pstUSBKeyFunction->pfnUKI_GetKeyCertCN);
    STEP_IF("GetProcAddress(GetCertCN)", pstUSBKeyFunction->pfnUKI_GetKeyCertCN == NULL, LastErrorResult());
    Resolve(hModule, "GetPINRetry", &pstUSBKeyFunction->pfnUKI_GetPINRetry);
    STEP_IF("GetProcAddress(GetPINRetry)", pstUSBKeyFunction->pfnUKI_GetPINRetry == NULL, LastErrorResult());
    Resolve(hModule, "CheckInitPin", &pstUSBKeyFunction->pfnUKI_CheckInitPin);
    STEP_IF("GetProcAddress(CheckInitPin)", pstUSBKeyFunction->pfnUKI_CheckInitPin == NULL, LastErrorResult());
    Resolve(hModule, "CheckKeyLock", &pstUSBKeyFunction->pfnUKI_CheckKeyLock);
    STEP_IF("GetProcAddress(CheckKeyLock)", pstUSBKeyFunction->pfnUKI_CheckKeyLock == NULL, LastErrorResult());
    return S_OK;
}

}  // namespace

HRESULT GetUSBKeyFunctionAddress(HMODULE hModule, USBKeyFunction* pstUSBKeyFunction)
{
    TraceHelper trace("GetUSBKeyFunctionAddress");
    STEP_IF("Check Parameter", hModule == NULL || pstUSBKeyFunction == NULL, E_INVALIDARG);
    // The table is cleared first so that no slot from an earlier library survives; on failure it
    // is cleared again, dropping the optional export and any required ones already found.
    InitializeUSBKeyFunction(pstUSBKeyFunction);
    // Optional: a library without it is asked for its key count instead.
    Resolve(hModule, "CheckKeyInsert", &pstUSBKeyFunction->pfnUKI_CheckKeyInsert);
    const HRESULT hr = ResolveRequired(hModule, pstUSBKeyFunction);
    if (FAILED(hr)) {
        InitializeUSBKeyFunction(pstUSBKeyFunction);
        return hr;
    }
    return S_OK;
}

HRESULT FreeUSBKeyFunctionLibrary(HMODULE hModule, USBKeyFunction* pstUSBKeyFunction)
{
    TraceHelper trace("FreeUSBKeyFunctionLibrary");
    // The table is cleared before the free, even for a null module, so no slot keeps pointing into
    // an unloaded library.
    InitializeUSBKeyFunction(pstUSBKeyFunction);
    if (hModule == NULL) {
        return S_OK;
    }
    USBKeyLockGuard lock;
    STEP_IF("FreeLibrary", !FreeLibrary(hModule), E_FAIL);
    return S_OK;
}

// ---- Texts and status ----------------------------------------------------------------------

HRESULT GetUSBKeyCSPName(const USBKeyFunction* pstUSBKeyFunction, std::wstring& cspName)
{
    TraceHelper trace("GetUSBKeyCSPName");
    STEP_IF("Check Parameter", pstUSBKeyFunction == NULL || pstUSBKeyFunction->pfnUKI_GetCSPName == NULL,
            E_INVALIDARG);
    USBKeyLockGuard lock;
    // The lambda gives the export the (length, buffer) shape that ReadTwoCallText calls twice;
    // both calls run under this guard, so no other vendor call falls between the size query and
    // the fill.
    const auto call = [pstUSBKeyFunction](DWORD* pulLength, char* pBuffer) {
        return pstUSBKeyFunction->pfnUKI_GetCSPName(pulLength, pBuffer);
    };
    STEP_HR("GetCSPName", ReadTwoCallText(trace, "CSP Name is null.", call, cspName));
    return S_OK;
}

HRESULT GetUSBKeySN(const USBKeyFunction* pstUSBKeyFunction, std::vector<std::wstring>& keySNs)
{
    TraceHelper trace("GetUSBKeySN");
    STEP_IF("Check Parameter", pstUSBKeyFunction == NULL || pstUSBKeyFunction->pfnUKI_GetKeySN == NULL, E_INVALIDARG);
    USBKeyLockGuard lock;
    const auto call = [pstUSBKeyFunction](DWORD* pulLength, char* pBuffer) {
        return pstUSBKeyFunction->pfnUKI_GetKeySN(pulLength, pBuffer);
    };
    std::wstring text;
    STEP_HR("GetKeySN", ReadTwoCallText(trace, "KeySN size is zero.", call, text));
    // Example: a library that reports "K1|K2" yields the two serials "K1" and "K2".
    SplitList(text, keySNs);
    return S_OK;
}

HRESULT GetUSBKeyCertCN(const USBKeyFunction* pstUSBKeyFunction, LPCWSTR lpwKeySN, std::vector<std::wstring>& certCNs)
{
    TraceHelper trace("GetUSBKeyCertCN");
    STEP_IF("Check Parameter", pstUSBKeyFunction == NULL || pstUSBKeyFunction->pfnUKI_GetKeyCertCN == NULL,
            E_INVALIDARG);
    std::string keySN;
    STEP_HR("Convert key serial", KeySNToUTF8(trace, lpwKeySN, keySN));
    USBKeyLockGuard lock;
    // keySN is captured by reference; it outlives both calls, which finish inside this function.
    const auto call = [pstUSBKeyFunction, &keySN](DWORD* pulLength, char* pBuffer) {
        return pstUSBKeyFunction->pfnUKI_GetKeyCertCN(keySN.c_str(), pulLength, pBuffer);
    };
    std::wstring text;
    STEP_HR("GetCertCN", ReadTwoCallText(trace, "KeyCertSN size is zero.", call, text));
    SplitList(text, certCNs);
    return S_OK;
}

HRESULT GetUSBKeyStatusInfo(const USBKeyFunction* pstUSBKeyFunction, LPCWSTR lpwKeySN, USBKeyStatusInfo* pstStatus)
{
    TraceHelper trace("GetUSBKeyStatusInfo");
    STEP_IF("Check Parameter",
            pstUSBKeyFunction == NULL || pstStatus == NULL || pstUSBKeyFunction->pfnUKI_GetPINRetry == NULL ||
                pstUSBKeyFunction->pfnUKI_CheckInitPin == NULL || pstUSBKeyFunction->pfnUKI_CheckKeyLock == NULL,
            E_INVALIDARG);
    std::string keySN;
    STEP_HR("Convert key serial", KeySNToUTF8(trace, lpwKeySN, keySN));
    USBKeyLockGuard lock;
    // The three checks stop at the first status other than 0, and *pstStatus is written only after
    // all three succeed.
    DWORD ulRetry = 0, ulInitFlag = 0, ulLock = 0;
    DWORD dwStatus = pstUSBKeyFunction->pfnUKI_GetPINRetry(keySN.c_str(), &ulRetry);
    STEP_IF("GetPINRetry", dwStatus != 0, VendorStatus(dwStatus));
    dwStatus = pstUSBKeyFunction->pfnUKI_CheckInitPin(keySN.c_str(), &ulInitFlag);
    STEP_IF("CheckInitPin", dwStatus != 0, VendorStatus(dwStatus));
    dwStatus = pstUSBKeyFunction->pfnUKI_CheckKeyLock(keySN.c_str(), &ulLock);
    STEP_IF("CheckKeyLock", dwStatus != 0, VendorStatus(dwStatus));
    pstStatus->PINRetry = ulRetry;
    pstStatus->InitPin = ulInitFlag == 0 ? 1 : 0;
    pstStatus->KeyLock = ulLock;
    return S_OK;
}

// ---- Inserted keys ----------------------------------------------------------------------------

HRESULT CheckUSBKeyInsert(DWORD dwType, DWORD* pdwMask)
{
    // On any failure the mask is left as it was, so a caller gathering several types loses only
    // the failing type's bit.
    TraceHelper trace("CheckUSBKeyInsert");
    STEP_IF("Check Parameter", pdwMask == NULL, E_INVALIDARG);
    USBKeyLockGuard lock;
    KeyLibrary library;
    STEP_HR("LoadUSBKeyLibrary", library.Load(dwType));
    STEP_HR("CheckKeyInserted", CheckKeyInserted(library.Table()));
    *pdwMask |= dwType;
    return S_OK;
}

HRESULT GetInsertUSBKeyCombineMark(DWORD* pdwMask)
{
    TraceHelper trace("GetInsertUSBKeyCombineMark");
    STEP_IF("Check Parameter", pdwMask == NULL, E_INVALIDARG);
    // Gathered in a local and written once, so *pdwMask ends as exactly the inserted types.
    // Example: keys of types 1 and 4 inserted give 5.
    DWORD dwMask = 0;
    for (const KeyDriverConfigNode& node : GetProcessKeyDriverConfigList()) {
        // A failed check only leaves the type's bit out; it is logged inside.
        CheckUSBKeyInsert(node.Type, &dwMask);
    }
    LogValue(trace.Name(), "Mask", std::to_wstring(dwMask).c_str());
    *pdwMask = dwMask;
    return S_OK;
}

// ---- Key records ---------------------------------------------------------------------------------

HRESULT GetSpecifyKeyCSPInfo(DWORD dwType, const FILETIME* pReferenceTime, DWORD dwWarningHours,
                             USBKeyCSPInfoList& list)
{
    TraceHelper trace("GetSpecifyKeyCSPInfo");
    // Without a reference, the current UTC time is taken once, so every certificate of the call is
    // judged against the same instant.
    FILETIME reference = {};
    if (pReferenceTime != NULL) {
        reference = *pReferenceTime;
    } else {
        GetSystemTimeAsFileTime(&reference);
    }
    try {
        // The vendor library only under the lock; the store afterwards.
        std::vector<ReportedKey> reported;
        STEP_HR("ReadReportedKeys", ReadReportedKeys(dwType, reported));

        std::vector<UniqueCertContext> certificates;
        std::vector<std::wstring> subjects;
        STEP_HR("ReadBankCertificates", ReadBankCertificates(certificates, subjects));

        // Each key's record is moved out of reported as it is finished, so reported must not be
        // read after this loop.
        USBKeyCSPInfoList keys;
        for (ReportedKey& one : reported) {
            for (const std::wstring& certCN : one.CertCNs) {
                // Where the store holds several (an old and a renewed one
                // under one name), the latest to expire is the key's.
                size_t best = certificates.size();
                for (size_t i = 0; i < certificates.size(); ++i) {
                    if (!ContainsNoCase(subjects[i], certCN)) {
                        continue;
                    }
                    if (best == certificates.size() ||
                        CompareFileTime(&certificates[i].get()->pCertInfo->NotAfter,
                                        &certificates[best].get()->pCertInfo->NotAfter) > 0) {
                        best = i;
                    }
                }
                // A reported name with no certificate in the store is only logged; the key is
                // still listed, possibly with no certificates at all.
                if (best == certificates.size()) {
                    LogValue(trace.Name(), "No bank certificate in store for", certCN.c_str());
                    continue;
                }
                USBKeyCertificateInfo info;
                info.CommonName = certCN;
                info.DisplayText = certCN + L", SN=" + one.Key.KeySN;
                STEP_HR("DescribeCertificate", DescribeCertificate(certificates[best].get(), subjects[best],
                                                                   FileTimeValue(reference), dwWarningHours, info));
                one.Key.Certificates.push_back(std::move(info));
            }
            keys.push_back(std::move(one.Key));
        }
        list.insert(list.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    } catch (const std::bad_alloc&) {
        return LogStepFailure(__FILE__, __LINE__, trace.Name(), "Append", "std::bad_alloc", E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT GetAllInsertUSBKeyCSPInfo(const FILETIME* pReferenceTime, DWORD dwWarningHours, USBKeyCSPInfoList& list)
{
    TraceHelper trace("GetAllInsertUSBKeyCSPInfo");
    // The list is not cleared, so the results are appended to whatever the caller passed in, and
    // the call returns S_OK even when no type yields a key.
    for (const KeyDriverConfigNode& node : GetProcessKeyDriverConfigList()) {
        // A type without a key, or whose library fails, is logged inside and
        // left out; the others are still read.
        GetSpecifyKeyCSPInfo(node.Type, pReferenceTime, dwWarningHours, list);
    }
    return S_OK;
}

BOOL CSPInfoSetIsEqual(const USBKeyCSPInfoList& first, const USBKeyCSPInfoList& second)
{
    // Only counts are compared, in order: one key with two certificates on each side compares
    // equal whatever the serials, names or times.
    if (first.size() != second.size()) {
        return FALSE;
    }
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i].Certificates.size() != second[i].Certificates.size()) {
            return FALSE;
        }
    }
    return TRUE;
}

// ---- Texts -------------------------------------------------------------------------------------------

LPCWSTR LoadUSBKeyString(UINT uId)
{
    // Always asks for the English text, whatever the user's language.
    return LoadResString(uId, LANGUAGE_ENGLISH);
}
