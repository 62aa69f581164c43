/*
 * Keeps the two server addresses and reads the enciphered offline configuration. The addresses
 * live in fixed process-wide buffers: CheckServerUrlConfig fills them, SetDownloadServerUrl may
 * replace the download one, and the getters hand out pointers to them. Each offline read deciphers
 * "CustomEncrypt.dat" into a plain file named uniquely for that call, reads it through
 * PlainConfig, and copies the result out only when every step worked. Lists are stored as sections
 * or keys numbered from 0, with a "Size" that is checked before any entry is read.
 */
#include "ServerConfig.h"

#include "ConfigCipher.h"
#include "Misc.h"
#include "NetUrl.h"
#include "VardenProfile.h"
#include "platform/Step.h"

#include <cwchar>
#include <new>

const wchar_t kCustomEncryptFileName[] = L"CustomEncrypt.dat";

namespace {

// The plain files' names; each call makes its own unique name from them.
constexpr wchar_t kBasicPlainFileName[] = L"BasicServerConfig.ini";
constexpr wchar_t kOfflinePlainFileName[] = L"CustomDecrypt.ini";

constexpr wchar_t kServerConfigSection[] = L"ServerConfigInfo";
constexpr wchar_t kScoreStandardSection[] = L"ScoreStandardSet";
constexpr wchar_t kItemScoreWeightSection[] = L"ItemScoreWeightSet";
constexpr wchar_t kTrustedIPSection[] = L"TrustedIPList";

constexpr DWORD kReadChars = 260;

// Written once at start-up, before other threads run.
wchar_t g_wszDownloadServerUrl[SERVER_URL_CHARS] = {};
wchar_t g_wszInformationServerUrl[SERVER_URL_CHARS] = {};

// A reader of one deciphered plain file, with the number forms it uses.
class PlainConfig : public PlainProfileReader {
public:
    explicit PlainConfig(LPCWSTR lpwPath) : PlainProfileReader(lpwPath, kReadChars) {}

    // Decimal text; absent, empty or non-numeric gives 0.
    LONG Integer(LPCWSTR lpwSection, LPCWSTR lpwKey) const
    {
        // wcstol stops at the first non-digit, so "12abc" gives 12, and text beyond LONG's range
        // is clamped to LONG_MAX or LONG_MIN.
        return wcstol(Text(lpwSection, lpwKey).c_str(), NULL, 10);
    }

    float Float(LPCWSTR lpwSection, LPCWSTR lpwKey) const
    {
        // Read as a double and narrowed: "0.5" gives 0.5f, and text with no number gives 0.
        return static_cast<float>(wcstod(Text(lpwSection, lpwKey).c_str(), NULL));
    }
};

// A template so that one reader fills both BasicServerConfig and OfflineServerConfig, which share
// these four member names but no type.
template <typename Record>
void ReadBasicValues(const PlainConfig& config, Record& record)
{
    record.AnnouncementPeriod = config.Float(kServerConfigSection, L"AnnouncementPeriod");
    record.AdvertisementPeriod = config.Float(kServerConfigSection, L"AdvertisementPeriod");
    record.FAQPeriod = config.Integer(kServerConfigSection, L"FAQPeriod");
    record.CertWarningSpan = config.Integer(kServerConfigSection, L"CertWarningSpan");
}

// Text into a fixed field. Text that does not fit is refused (the field is
// left empty) rather than cut.
bool CopyToField(const std::wstring& text, wchar_t (&field)[SCORE_DESC_CHARS])
{
    field[0] = L'\0';
    // wcsnlen stops at an embedded null. With SCORE_DESC_CHARS 256, 255 characters fit beside the
    // terminator and 256 are refused.
    const size_t cchText = wcsnlen(text.c_str(), text.size());
    if (cchText >= SCORE_DESC_CHARS) {
        return false;
    }
    wmemcpy(field, text.c_str(), cchText);
    field[cchText] = L'\0';
    return true;
}

// A Chinese description: the UTF-8 text, Base64-encoded. Any failure leaves
// the field empty.
HRESULT DecodeDescription(const std::wstring& value, wchar_t (&field)[SCORE_DESC_CHARS])
{
    // Cleared first so that every early return below leaves the field empty.
    field[0] = L'\0';
    if (value.empty()) {
        return S_OK;
    }
    std::string base64;
    // The reader gives UTF-16, so the Base64 text is narrowed before decoding, and the decoded
    // bytes are then read as UTF-8 back into UTF-16.
    HRESULT hr = UTF16ToUTF8(value.c_str(), value.size(), base64);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<BYTE> utf8;
    hr = Base64DecodeEx(base64.c_str(), base64.size(), utf8);
    if (FAILED(hr)) {
        return hr;
    }
    std::wstring text;
    hr = UTF8ToUTF16(reinterpret_cast<const char*>(utf8.data()), utf8.size(), text);
    if (FAILED(hr)) {
        return hr;
    }
    return CopyToField(text, field) ? S_OK : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
}

// For example, (L"IP", 3) gives "IP3" and (kScoreStandardSection, 0) gives "ScoreStandardSet0".
std::wstring IndexedName(LPCWSTR lpwPrefix, LONG lIndex)
{
    return lpwPrefix + std::to_wstring(lIndex);
}

// A list's "Size": at most OFFLINE_CONFIG_MAX_LIST, so that a damaged value
// cannot keep the reader going through millions of missing entries.
HRESULT ReadListSize(const TraceHelper& trace, const PlainConfig& config, LPCWSTR lpwSection, LONG* plSize)
{
    const LONG lSize = config.Integer(lpwSection, L"Size");
    // Only the upper bound is checked. A negative size passes and makes the reading loops run no
    // times, and an overlong number clamps to LONG_MAX and is refused here.
    if (lSize > OFFLINE_CONFIG_MAX_LIST) {
        LogValue(trace.Name(), "Section", lpwSection);
        return LOG_STEP_FAILURE("Check Size", "lSize > OFFLINE_CONFIG_MAX_LIST", HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    }
    *plSize = lSize;
    return S_OK;
}

void ReadScoreStandards(const TraceHelper& trace, const PlainConfig& config, LONG lSize, std::vector<ScoreStandard>& bands)
{
    for (LONG i = 0; i < lSize; ++i) {
        const std::wstring section = IndexedName(kScoreStandardSection, i);
        ScoreStandard band;
        band.StartPoint = config.Integer(section.c_str(), L"StartPoint");
        band.EndPoint = config.Integer(section.c_str(), L"EndPoint");
        // A description that fails to decode or copy is traced and left empty; the band is still
        // kept and the read goes on.
        HRESULT hr = DecodeDescription(config.Text(section.c_str(), L"SCDesc"), band.SCDesc);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("Decode SCDesc", "FAILED(hResult)", hr);
        }
        hr = DecodeDescription(config.Text(section.c_str(), L"TCDesc"), band.TCDesc);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("Decode TCDesc", "FAILED(hResult)", hr);
        }
        if (!CopyToField(config.Text(section.c_str(), L"ENDesc"), band.ENDesc)) {
            LOG_STEP_FAILURE("Copy ENDesc", "cchText >= SCORE_DESC_CHARS",
                             HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
        }
        // An append may throw std::bad_alloc, which ReadOfflineServerConfig catches.
        bands.push_back(band);
    }
}

void ReadItemScoreWeights(const PlainConfig& config, LONG lSize, std::vector<ItemScoreWeight>& weights)
{
    for (LONG i = 0; i < lSize; ++i) {
        const std::wstring section = IndexedName(kItemScoreWeightSection, i);
        ItemScoreWeight weight;
        weight.ID = config.Integer(section.c_str(), L"ID");
        weight.WarningWeight = config.Integer(section.c_str(), L"WarningWeight");
        weight.ErrorWeight = config.Integer(section.c_str(), L"ErrorWeight");
        weights.push_back(weight);
    }
}

void ReadTrustedIPs(const PlainConfig& config, LONG lSize, std::vector<std::wstring>& addresses)
{
    for (LONG i = 0; i < lSize; ++i) {
        // Unlike the other lists, the addresses are keys "IP0", "IP1", … in one section rather
        // than one section per entry.
        addresses.push_back(config.Text(kTrustedIPSection, IndexedName(L"IP", i).c_str()));
    }
}

// Deciphers "CustomEncrypt.dat" into a plain file beside it whose name,
// made from lpwPlainName, is unique to this call. The caller's object
// deletes the plain file.
HRESULT DecipherOfflineConfig(const TraceHelper& trace, LPCWSTR lpwPlainName, TemporaryPlainFile& plain)
{
    wchar_t wszCipherPath[MAX_PATH] = {};
    STEP_HR("CombineFilePath", CombineFilePath(kCustomEncryptFileName, wszCipherPath, FALSE));
    wchar_t wszPlainPath[MAX_PATH] = {};
    STEP_HR("CombineFilePath", CombineFilePath(lpwPlainName, wszPlainPath, FALSE));
    // A name unique to this call keeps concurrent reads from writing over each other's plain file.
    STEP_HR("MakeUniqueSiblingPath", plain.Create(wszPlainPath, L".ini"));
    STEP_HR("DecryptConfigFile", DecryptConfigFile(wszCipherPath, plain.Path()));
    return S_OK;
}

}  // namespace

HRESULT CheckServerUrlConfig(DWORD dwMode)
{
    TraceHelper trace("CheckServerUrlConfig");
    // A refused mode returns before either buffer changes.
    STEP_IF("Check Parameter", dwMode != SERVER_URL_MODE_BUILT_IN, E_INVALIDARG);

    const std::wstring information =
        std::wstring(L"https://") + VARDEN_EBANK_HOST + L":" + std::to_wstring(VARDEN_EBANK_PORT);
    const std::wstring download = information + VARDEN_DOWNLOAD_PATH;
    // Only the download address is measured: the information address is its prefix, so it fits
    // whenever the download address fits.
    STEP_IF("Check length", download.size() >= SERVER_URL_CHARS, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));

    // wcsncpy pads with nulls up to 259 characters, so a longer earlier address leaves no tail
    // behind. The last element is zero from start-up, is never written, and so stays the
    // terminator.
    wcsncpy(g_wszDownloadServerUrl, download.c_str(), SERVER_URL_CHARS - 1);
    wcsncpy(g_wszInformationServerUrl, information.c_str(), SERVER_URL_CHARS - 1);
    LogValue(trace.Name(), "Download server", g_wszDownloadServerUrl);
    LogValue(trace.Name(), "Information server", g_wszInformationServerUrl);
    return S_OK;
}

HRESULT SetDownloadServerUrl(LPCWSTR lpwUrl)
{
    TraceHelper trace("SetDownloadServerUrl");
    // The null test comes first, so wcslen never sees a null pointer.
    STEP_IF("Check parameter", lpwUrl == NULL || wcslen(lpwUrl) >= SERVER_URL_CHARS, E_INVALIDARG);
    // The buffer is written only after the URL passes, so a refused URL keeps the previous
    // address.
    STEP_HR("CheckHttpsServerUrl", CheckHttpsServerUrl(lpwUrl));
    wcsncpy(g_wszDownloadServerUrl, lpwUrl, SERVER_URL_CHARS - 1);
    LogValue(trace.Name(), "Download server", g_wszDownloadServerUrl);
    return S_OK;
}

LPCWSTR GetDownloadServerUrl()
{
    // The pointer stays valid for the life of the process, but what it reads changes if the
    // address is set again.
    return g_wszDownloadServerUrl;
}

LPCWSTR GetInformationServerUrl()
{
    return g_wszInformationServerUrl;
}

HRESULT ReadOfflineBasicServerConfig(BasicServerConfig* pstConfig)
{
    TraceHelper trace("ReadOfflineBasicServerConfig");
    STEP_IF("Check Parameter", pstConfig == NULL, E_INVALIDARG);

    TemporaryPlainFile plain;
    const HRESULT hr = DecipherOfflineConfig(trace, kBasicPlainFileName, plain);
    if (FAILED(hr)) {
        return hr;
    }

    // The reader ends with the block, before the plain file's owner at the end of the function;
    // the caller's record is written only after that.
    BasicServerConfig config;
    {
        PlainConfig reader(plain.Path());
        ReadBasicValues(reader, config);
    }
    *pstConfig = config;
    return S_OK;
}

HRESULT ReadOfflineServerConfig(OfflineServerConfig* pstConfig)
{
    TraceHelper trace("ReadOfflineServerConfig");
    STEP_IF("Check Parameter", pstConfig == NULL, E_INVALIDARG);

    TemporaryPlainFile plain;
    const HRESULT hr = DecipherOfflineConfig(trace, kOfflinePlainFileName, plain);
    if (FAILED(hr)) {
        return hr;
    }

    // Filled aside and handed over whole, so that a failure part-way never
    // leaves the caller a half-read record.
    OfflineServerConfig config;
    try {
        PlainConfig reader(plain.Path());
        LONG lBands = 0, lWeights = 0, lAddresses = 0;
        // All three sizes are checked before any entry is read, so a damaged count fails the read
        // before any list is filled.
        STEP_HR("ReadListSize", ReadListSize(trace, reader, kScoreStandardSection, &lBands));
        STEP_HR("ReadListSize", ReadListSize(trace, reader, kItemScoreWeightSection, &lWeights));
        STEP_HR("ReadListSize", ReadListSize(trace, reader, kTrustedIPSection, &lAddresses));
        ReadBasicValues(reader, config);
        ReadScoreStandards(trace, reader, lBands, config.ScoreStandards);
        ReadItemScoreWeights(reader, lWeights, config.ItemScoreWeights);
        ReadTrustedIPs(reader, lAddresses, config.TrustedIPs);
    } catch (const std::bad_alloc&) {
        // The out-of-memory result returns before the move below, so the caller's record is left
        // as it was.
        return LogStepFailure(__FILE__, __LINE__, trace.Name(), "Append", "std::bad_alloc", E_OUTOFMEMORY);
    }
    *pstConfig = std::move(config);
    return S_OK;
}
