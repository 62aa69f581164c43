// The bank's server addresses and its offline configuration
// ("CustomEncrypt.dat" in the program's directory, enciphered with the
// configuration-file cipher).
#pragma once

#include <windows.h>
#include <string>
#include <vector>

// Width of the server addresses, in characters with the terminator.
constexpr size_t SERVER_URL_CHARS = 260;
// Width of a score band's descriptions, in characters with the terminator.
constexpr size_t SCORE_DESC_CHARS = 256;

// The only mode: the built-in addresses of the deployment profile.
constexpr DWORD SERVER_URL_MODE_BUILT_IN = 1;

// Sets both server addresses. Mode 1 sets the built-in values (download
// server "https://<e-banking host>:<port><download path>", information server
// "https://<e-banking host>:<port>"); any other mode leaves them as they are
// and returns 0x80070057. Call before other threads start; the addresses are
// read-only afterwards.
HRESULT CheckServerUrlConfig(DWORD dwMode);

// Replaces the download server address for the whole process (vardenctl's
// --server): it must be an https server URL (CheckHttpsServerUrl) shorter
// than SERVER_URL_CHARS, else the address stays and 0x80070057 or the URL
// check's code is returned. Same threading rule as CheckServerUrlConfig.
HRESULT SetDownloadServerUrl(LPCWSTR lpwUrl);

// The addresses as last set; empty before CheckServerUrlConfig(1).
LPCWSTR GetDownloadServerUrl();
LPCWSTR GetInformationServerUrl();

struct BasicServerConfig {
    float AnnouncementPeriod = 0;
    float AdvertisementPeriod = 0;
    LONG FAQPeriod = 0;
    LONG CertWarningSpan = 0;   // warning window before a certificate expires
};

// One score band of the scan's result.
struct ScoreStandard {
    LONG StartPoint = 0;
    LONG EndPoint = 0;
    wchar_t SCDesc[SCORE_DESC_CHARS] = {};   // Simplified Chinese
    wchar_t TCDesc[SCORE_DESC_CHARS] = {};   // Traditional Chinese
    wchar_t ENDesc[SCORE_DESC_CHARS] = {};   // English
};

struct ItemScoreWeight {
    LONG ID = 0;
    LONG WarningWeight = 0;
    LONG ErrorWeight = 0;
};

// The basic values followed by the scan's tables, each in file order.
struct OfflineServerConfig {
    float AnnouncementPeriod = 0;
    float AdvertisementPeriod = 0;
    LONG FAQPeriod = 0;
    LONG CertWarningSpan = 0;
    std::vector<ScoreStandard> ScoreStandards;
    std::vector<ItemScoreWeight> ItemScoreWeights;
    std::vector<std::wstring> TrustedIPs;
};

// The name of the offline configuration in the program's directory.
extern const wchar_t kCustomEncryptFileName[];

// Largest "Size" of a list in the offline configuration. The whole file is at
// most 20 KiB, so no real list comes near it; a larger value is a damaged
// file and fails the read with 0x8007000D instead of reading that many
// missing entries.
constexpr LONG OFFLINE_CONFIG_MAX_LIST = 1024;

// Read the offline configuration. Return 0, 0x80070057 for a null record,
// 0x8007000D for a list "Size" above OFFLINE_CONFIG_MAX_LIST, or the decipher
// step's code (no file, a file that does not decipher), in which case the
// record is left as it was. Missing keys give zeros and empty lists.
// Safe to call from several threads at once.
HRESULT ReadOfflineBasicServerConfig(BasicServerConfig* pstConfig);
HRESULT ReadOfflineServerConfig(OfflineServerConfig* pstConfig);
