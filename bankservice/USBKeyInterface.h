// The USB keys: the key-type list ("USBKeyConfig.dat"), the vendor libraries
// that answer for each key type, and what is built on them (is a key of a
// type inserted, which types are inserted at once, the keys' serials, CSP
// names, status and bank certificates).
//
// Every call into a vendor library, and the loading and freeing of it, runs
// under one process-wide lock: the libraries are not written for two threads
// at once. The lock is recursive, so the functions below nest freely.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "platform/StringIds.h"

// ---- Key types and the configuration list -------------------------------------

// The library path of a node: at most 259 characters plus the terminator.
constexpr DWORD USBKEY_LIBRARY_PATH_CHARS = MAX_PATH;

// The stored (enciphered) configuration and the plain name it is read under.
constexpr wchar_t USBKEY_CONFIG_FILE_NAME[] = L"USBKeyConfig.dat";
constexpr wchar_t USBKEY_CONFIG_PLAIN_FILE_NAME[] = L"USBKeyConfig.ini";

// One key type: its bit (1, 2, 4, 8, ...) and the vendor library's path
// relative to the program folder, e.g. "USBKey\Key.VRD.FeiTianFirst.x86.dll".
struct KeyDriverConfigNode {
    DWORD Type = 0;
    wchar_t LibraryPath[USBKEY_LIBRARY_PATH_CHARS] = {};
};

// The key types in configuration order.
using KeyDriverConfigList = std::vector<KeyDriverConfigNode>;

// LoadKeyDriverConfigList, and when that fails SetDefaultKeyDriverConfigList.
// The list must be empty (E_INVALIDARG otherwise).
HRESULT GetKeyDriverConfiguration(KeyDriverConfigList& list);
// Deciphers "USBKeyConfig.dat" of the program folder into a plain file unique
// to this call (deleted on every path) and reads its update index: section
// "ComponentsUpdate", "Count", "File01".."FileNN"; every file whose path holds
// "USBKey\" (letter case aside) becomes a node, its "Type" read from the
// section named by that path. The list must be empty (E_INVALIDARG). A file
// that cannot be read or deciphered gives the cipher's code; one that yields
// no key type at all gives 0x8007000D. On failure the list stays empty.
HRESULT LoadKeyDriverConfigList(KeyDriverConfigList& list);
// The four default types 1, 2, 4, 8 with their libraries. A list that is not
// empty gives E_INVALIDARG.
HRESULT SetDefaultKeyDriverConfigList(KeyDriverConfigList& list);
void ReleaseKeyDriverConfigList(KeyDriverConfigList& list);

// The process's list. Start-up builds it once with
// InitializeKeyDriverConfigList before other threads run; whoever reads it
// without start-up (vardenctl, tests) gets it built on first use. Initialize
// replaces a list built before (tests change the program folder between
// cases); it must not run while other threads use the list.
HRESULT InitializeKeyDriverConfigList();
const KeyDriverConfigList& GetProcessKeyDriverConfigList();

// ---- The process-wide USB-key lock -------------------------------------------

// Makes the lock; start-up calls it first thing. Every function here makes it
// on first use as well, so callers without start-up are safe. The lock lives
// until the process ends.
void InitializeUSBKeyLock();

// Holds the lock for its lifetime.
class USBKeyLockGuard {
public:
    USBKeyLockGuard();
    ~USBKeyLockGuard();
    USBKeyLockGuard(const USBKeyLockGuard&) = delete;
    USBKeyLockGuard& operator=(const USBKeyLockGuard&) = delete;
};

// ---- The vendor library -------------------------------------------------------

// The eight exports, standard calling convention. Texts are UTF-8; the length
// of the two-call texts is in bytes (in: the buffer's size, out: the text's).
typedef DWORD(WINAPI* PFN_UKI_CheckKeyInsert)();
typedef DWORD(WINAPI* PFN_UKI_GetKeyCount)(DWORD* pulCount);
typedef DWORD(WINAPI* PFN_UKI_GetKeySN)(DWORD* pulLength, char* pBuffer);
typedef DWORD(WINAPI* PFN_UKI_GetCSPName)(DWORD* pulLength, char* pBuffer);
typedef DWORD(WINAPI* PFN_UKI_GetKeyCertCN)(const char* lpKeySN, DWORD* pulLength, char* pBuffer);
typedef DWORD(WINAPI* PFN_UKI_GetPINRetry)(const char* lpKeySN, DWORD* pulCount);
typedef DWORD(WINAPI* PFN_UKI_CheckInitPin)(const char* lpKeySN, DWORD* pulFlag);
typedef DWORD(WINAPI* PFN_UKI_CheckKeyLock)(const char* lpKeySN, DWORD* pulFlag);

struct USBKeyFunction {
    PFN_UKI_CheckKeyInsert pfnUKI_CheckKeyInsert;
    PFN_UKI_GetKeyCount pfnUKI_GetKeyCount;
    PFN_UKI_GetKeySN pfnUKI_GetKeySN;
    PFN_UKI_GetCSPName pfnUKI_GetCSPName;
    PFN_UKI_GetKeyCertCN pfnUKI_GetKeyCertCN;
    PFN_UKI_GetPINRetry pfnUKI_GetPINRetry;
    PFN_UKI_CheckInitPin pfnUKI_CheckInitPin;
    PFN_UKI_CheckKeyLock pfnUKI_CheckKeyLock;
};

// Result codes of the key functions.
constexpr HRESULT USBKEY_E_NOT_INSERTED = static_cast<HRESULT>(0x8007048F);  // ERROR_DEVICE_NOT_CONNECTED
constexpr HRESULT USBKEY_E_EMPTY_TEXT = static_cast<HRESULT>(0x80100024);
// The largest two-call text we accept from a library, in bytes.
constexpr DWORD USBKEY_MAX_TEXT_BYTES = 64 * 1024;

// The full path of the first node of that type in the process's list
// (CombineFilePath on the program folder) into lpwFullPath of MAX_PATH
// characters. No such node, or an empty path, gives 0x80070057.
HRESULT GetKeyLibraryPath(LPWSTR lpwFullPath, DWORD dwType);
// Loads the type's library by its full path only (its own dependencies are
// looked up beside it, never in the current directory). Failure gives the
// loader's error as an HRESULT.
HRESULT LoadUSBKeyFunctionLibrary(DWORD dwType, HMODULE* phModule);
void InitializeUSBKeyFunction(USBKeyFunction* pstUSBKeyFunction);
// Resolves the exports; "CheckKeyInsert" may be absent, any other missing
// export fails with the loader's error (0x8007007F) and leaves the table
// cleared.
HRESULT GetUSBKeyFunctionAddress(HMODULE hModule, USBKeyFunction* pstUSBKeyFunction);
// Clears the table and frees the library; a failed FreeLibrary gives E_FAIL.
HRESULT FreeUSBKeyFunctionLibrary(HMODULE hModule, USBKeyFunction* pstUSBKeyFunction);

// The two-call texts. A reported length of 0 gives 0x80100024, one above
// USBKEY_MAX_TEXT_BYTES 0x8007000D; a library status other than 0 comes back
// as an HRESULT. The text is read with the length of the first call whatever
// the second reports, so a library cannot make us read past the buffer. The
// lists are split at "|", empty pieces dropped.
HRESULT GetUSBKeyCSPName(const USBKeyFunction* pstUSBKeyFunction, std::wstring& cspName);
HRESULT GetUSBKeySN(const USBKeyFunction* pstUSBKeyFunction, std::vector<std::wstring>& keySNs);
HRESULT GetUSBKeyCertCN(const USBKeyFunction* pstUSBKeyFunction, LPCWSTR lpwKeySN, std::vector<std::wstring>& certCNs);

// A key's status.
struct USBKeyStatusInfo {
    DWORD InitPin = 0;    // 1: the key is not initialised (CheckInitPin reported flag 0)
    DWORD KeyLock = 0;    // as CheckKeyLock reported it; not 0: locked
    DWORD PINRetry = 0;   // PIN attempts left
};
// GetPINRetry, CheckInitPin, CheckKeyLock in that order; the first status
// other than 0 ends the call as an HRESULT.
HRESULT GetUSBKeyStatusInfo(const USBKeyFunction* pstUSBKeyFunction, LPCWSTR lpwKeySN, USBKeyStatusInfo* pstStatus);

// ---- Inserted keys ------------------------------------------------------------

// Whether a key of the type is inserted: CheckKeyInsert must give 1, or, in a
// library without it, GetKeyCount a count above 0; no key gives 0x8007048F.
// On success the type's bit is ORed into *pdwMask.
HRESULT CheckUSBKeyInsert(DWORD dwType, DWORD* pdwMask);
// The bits of every configured type with a key inserted (0: none).
HRESULT GetInsertUSBKeyCombineMark(DWORD* pdwMask);

// ---- Key records --------------------------------------------------------------

// A bank certificate of a key, matched in the current user's "MY" store.
struct USBKeyCertificateInfo {
    std::wstring CommonName;     // the name the key reported
    std::wstring Subject;        // X.500 text
    std::wstring Issuer;         // X.500 text
    std::wstring SerialNumber;   // lower-case hex, most significant byte first
    SYSTEMTIME NotBefore = {};   // UTC
    SYSTEMTIME NotAfter = {};    // UTC
    std::wstring DisplayText;    // CommonName ", SN=" key serial
    BYTE Thumbprint[20] = {};    // SHA-1 of the certificate: finds it again in "MY"
    DWORD KeyLength = 0;         // public key bits (256: SM2)
    DWORD TimeState = 0;         // 0 valid, 1 expires within the warning span, 2 expired
};

// One inserted key.
struct USBKeyCSPInfo {
    DWORD Type = 0;
    std::wstring KeySN;
    std::wstring CSPName;
    USBKeyStatusInfo Status;
    std::vector<USBKeyCertificateInfo> Certificates;
};

using USBKeyCSPInfoList = std::vector<USBKeyCSPInfo>;

// The inserted keys of one type, each with its status and the bank
// certificates ("OU=vrdb") of the "MY" store whose names the key reports,
// appended to list. The time state is judged against pReferenceTime (UTC
// file time; null: now) and the warning span in hours. No key gives
// 0x8007048F; on any failure nothing is appended.
HRESULT GetSpecifyKeyCSPInfo(DWORD dwType, const FILETIME* pReferenceTime, DWORD dwWarningHours,
                             USBKeyCSPInfoList& list);
// The same for every configured type, in configuration order; a type without
// a key, or whose library cannot be used, is left out (and logged).
HRESULT GetAllInsertUSBKeyCSPInfo(const FILETIME* pReferenceTime, DWORD dwWarningHours, USBKeyCSPInfoList& list);
// The same number of keys and, position by position, the same number of
// certificates.
BOOL CSPInfoSetIsEqual(const USBKeyCSPInfoList& first, const USBKeyCSPInfoList& second);

// ---- Texts ----------------------------------------------------------------------

// The key texts of the string table that the pages, the scan and the
// command-line tool show: IDS_UKEY_* of platform/StringIds.h.

// The English text of the id; empty for an unknown id.
LPCWSTR LoadUSBKeyString(UINT uId);
