// vardenctl cert retrieve | renew: the certificate pages' two flows against
// the bank's certificate service, with the one inserted USB key. Codes the
// customer reads (the identifying-code picture, the SMS code) are taken as
// options or asked for on the console; the trade password arrives only as the
// password control's value, never as typed text.
#include "Cli.h"

#include "bankservice/CertRequest.h"
#include "bankservice/HttpsXMLDataProcess.h"
#include "bankservice/USBKeyInterface.h"
#include "core/Misc.h"
#include "core/NetError.h"
#include "core/ServerConfig.h"
#include "platform/Owners.h"
#include "platform/StringIds.h"
#include "platform/UIStrings.h"

namespace cli {

int RunCertRetrieve(Args& args, bool bJson);
int RunCertRenew(Args& args, bool bJson);

namespace {

constexpr DWORD kEnglish = 2;
constexpr DWORD kMessageChars = 512;

// A state text of the pages with its "%ws" filled: the service's message when
// one came back, otherwise "Unknown error(0x%08x)".
std::wstring StateText(UINT uId, HRESULT hr, const wchar_t* lpwMessage)
{
    std::wstring text = LoadResString(uId, kEnglish);
    std::wstring fill = lpwMessage != NULL ? lpwMessage : L"";
    if (fill.empty()) {
        fill = Format(L"%ls(0x%08x)", LoadResString(IDS_CERT_UNKNOWN_ERROR, kEnglish), static_cast<unsigned>(hr));
    }
    const size_t at = text.find(L"%ws");
    if (at != std::wstring::npos) {
        text.replace(at, 3, fill);
    }
    return text;
}

// A line typed on the console (or piped in), without its line end; false at
// the end of the input.
bool ReadInputLine(const std::wstring& prompt, std::wstring* pLine)
{
    PrintErrorLine(prompt);
    HANDLE hInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    char ch = 0;
    DWORD cbRead = 0;
    bool bAny = false;
    while (ReadFile(hInput, &ch, 1, &cbRead, NULL) && cbRead == 1) {
        bAny = true;
        if (ch == '\n') {
            break;
        }
        if (ch != '\r') {
            line.push_back(ch);
        }
        if (line.size() > 256) {
            return false;
        }
    }
    if (!bAny) {
        return false;
    }
    *pLine = std::wstring(line.begin(), line.end());
    return !pLine->empty();
}

// The one inserted key: its serial and provider. Fails with the page's texts
// for no key and for more than one.
int FindTheKey(USBKeyCSPInfo* pKey)
{
    USBKeyCSPInfoList keys;
    const HRESULT hr = GetAllInsertUSBKeyCSPInfo(NULL, 0, keys);
    if (FAILED(hr) || keys.empty()) {
        return Fail(FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_NOT_READY), LoadResString(IDS_CERT_KEY_NOT_READY, kEnglish));
    }
    if (keys.size() > 1) {
        return Fail(HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES), LoadResString(IDS_CERT_TOO_MANY_KEYS, kEnglish));
    }
    *pKey = keys.front();
    return 0;
}

// The session and the identifying code: both as options, or a new picture
// written to a file and the code asked for on the console.
int TakeSession(Args& args, const std::wstring& base, std::wstring* pSession, std::wstring* pCode)
{
    std::wstring pictureFile;
    if (!TakeOption(args, L"--session", pSession) || !TakeOption(args, L"--captcha", pCode) ||
        !TakeOption(args, L"--captcha-out", &pictureFile)) {
        return UsageError(kCertCommand, L"--session, --captcha and --captcha-out each need a value");
    }
    if (pSession->empty() != pCode->empty()) {
        return UsageError(kCertCommand, L"give --session and --captcha together (or neither, to be asked)");
    }
    if (!pSession->empty()) {
        return 0;
    }
    Picture picture;
    HRESULT hr = GetIdentifyingCode(base.c_str(), picture, *pSession);
    if (FAILED(hr)) {
        std::wstring url;
        MakeServiceURL(base.c_str(), url);
        return Fail(hr, Format(L"the identifying-code picture from %ls failed", url.c_str()));
    }
    if (pictureFile.empty()) {
        wchar_t wszTemp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, wszTemp);
        pictureFile = std::wstring(wszTemp) + L"vardenctl-identifying-code.bmp";
    }
    UniqueFile file(CreateFileW(pictureFile.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    DWORD cbWritten = 0;
    if (!file || !WriteFile(file.get(), picture.Data.data(), static_cast<DWORD>(picture.Data.size()), &cbWritten, NULL)) {
        return FailFile(HRESULT_FROM_WIN32(GetLastError()), L"write", pictureFile);
    }
    file.reset();
    if (!ReadInputLine(L"Identifying code (the picture is " + pictureFile + L"): ", pCode)) {
        return Fail(HRESULT_FROM_WIN32(ERROR_CANCELLED), L"no identifying code was typed");
    }
    return 0;
}

int ImportAndReport(bool bJson, const std::wstring& keyAlgorithm, const std::wstring& container, const std::wstring& csp,
                    const std::string& cert, UINT uDoneId)
{
    const HRESULT hr = ImportSignCert(keyAlgorithm.c_str(), container.c_str(), csp.c_str(), cert, IMPORT_SIGN_CERT);
    if (FAILED(hr)) {
        return Fail(hr, StateText(IDS_CERT_IMPORT_FAILED, hr, NULL));
    }
    const std::wstring message = LoadResString(uDoneId, kEnglish);
    if (bJson) {
        JsonWriter json;
        json.BeginObject().Key(L"keyAlgorithm").String(keyAlgorithm).Key(L"container").String(container)
            .Key(L"csp").String(csp).Key(L"certificate").String(std::wstring(cert.begin(), cert.end()))
            .Key(L"message").String(message).EndObject();
        PrintLine(json.Text());
    } else {
        PrintLine(message);
        PrintLine(L"key algorithm: " + keyAlgorithm + L", container: " + container);
    }
    return 0;
}

}  // namespace

// cert retrieve: 5001 and 5002 (the bank sends the SMS code), then 5013 with
// the SMS code and the import. --request-sms stops after the SMS code was
// sent; --sms CODE continues a flow whose SMS code came already.
int RunCertRetrieve(Args& args, bool bJson)
{
    std::wstring base = GetInformationServerUrl();
    std::wstring identity, card, passwordValue, sms;
    const bool bRequestOnly = TakeFlag(args, L"--request-sms");
    if (!TakeOption(args, L"--url", &base) || !TakeOption(args, L"--id", &identity) ||
        !TakeOption(args, L"--card", &card) || !TakeOption(args, L"--password-value", &passwordValue) ||
        !TakeOption(args, L"--sms", &sms)) {
        return UsageError(kCertCommand, L"--url, --id, --card, --password-value and --sms each need a value");
    }
    if (sms.empty() && (identity.empty() || card.empty() || passwordValue.empty())) {
        return UsageError(kCertCommand, L"cert retrieve needs --id, --card and --password-value (or --sms to finish)");
    }
    if (bRequestOnly && !sms.empty()) {
        return UsageError(kCertCommand, L"--request-sms and --sms exclude each other");
    }
    std::wstring session, code;
    if (const int rc = TakeSession(args, base, &session, &code); rc != 0) {
        return rc;
    }
    if (!args.empty()) {
        return UsageError(kCertCommand, L"cert retrieve takes no argument '" + args[0] + L"'");
    }
    USBKeyCSPInfo key;
    if (const int rc = FindTheKey(&key); rc != 0) {
        return rc;
    }
    wchar_t wszMessage[kMessageChars] = {};
    if (sms.empty()) {
        const HRESULT hr = SubmitSMSCodeRequest(base.c_str(), code.c_str(), session.c_str(), key.KeySN.c_str(),
                                                identity.c_str(), card.c_str(), passwordValue.c_str(), wszMessage);
        if (FAILED(hr)) {
            return Fail(hr, StateText(IDS_CERT_SMS_FAILED, hr, wszMessage));
        }
        PrintErrorLine(LoadResString(IDS_CERT_RETRIEVE_APPROVED, kEnglish));
        if (bRequestOnly) {
            if (bJson) {
                JsonWriter json;
                json.BeginObject().Key(L"sessionId").String(session).Key(L"smsSent").Bool(true).EndObject();
                PrintLine(json.Text());
            } else {
                PrintLine(L"SMS code sent; finish with: cert retrieve --session ID --captcha CODE --sms CODE");
            }
            return 0;
        }
        if (!ReadInputLine(L"SMS code: ", &sms)) {
            return Fail(HRESULT_FROM_WIN32(ERROR_CANCELLED), L"no SMS code was typed");
        }
    }
    std::wstring keyAlgorithm, container;
    std::string cert;
    HRESULT hr = SubmitRetrieveCertificateRequest(base.c_str(), key.CSPName.c_str(), session.c_str(), code.c_str(),
                                                  key.KeySN.c_str(), sms.c_str(), keyAlgorithm, container, cert,
                                                  wszMessage);
    if (SUCCEEDED(hr) && cert.size() < 2) {
        hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    if (FAILED(hr)) {
        return Fail(hr, StateText(IDS_CERT_DOWNLOAD_FAILED, hr, wszMessage));
    }
    return ImportAndReport(bJson, keyAlgorithm, container, key.CSPName, cert, IDS_CERT_DOWNLOADED);
}

// cert renew: 5011, 5012 (the certificate signs the service's text), a new
// request with the old subject and key length, 5013, and the import.
int RunCertRenew(Args& args, bool bJson)
{
    std::wstring base = GetInformationServerUrl();
    std::wstring cn;
    if (!TakeOption(args, L"--url", &base) || !TakeOption(args, L"--cn", &cn)) {
        return UsageError(kCertCommand, L"--url and --cn each need a value");
    }
    if (cn.empty()) {
        return UsageError(kCertCommand, L"cert renew needs --cn NAME");
    }
    std::wstring session, code;
    if (const int rc = TakeSession(args, base, &session, &code); rc != 0) {
        return rc;
    }
    if (!args.empty()) {
        return UsageError(kCertCommand, L"cert renew takes no argument '" + args[0] + L"'");
    }
    USBKeyCSPInfo key;
    if (const int rc = FindTheKey(&key); rc != 0) {
        return rc;
    }
    wchar_t wszMessage[kMessageChars] = {};
    std::wstring keyAlgorithm, container;
    std::string cert;
    HRESULT hr = SubmitRenewCertificateRequest(base.c_str(), code.c_str(), session.c_str(), cn.c_str(),
                                               key.KeySN.c_str(), key.CSPName.c_str(), keyAlgorithm, container, cert,
                                               wszMessage);
    if (SUCCEEDED(hr) && cert.size() < 2) {
        hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    if (FAILED(hr)) {
        return Fail(hr, StateText(IDS_CERT_RENEW_FAILED, hr, wszMessage));
    }
    return ImportAndReport(bJson, keyAlgorithm, container, key.CSPName, cert, IDS_CERT_RENEWED);
}

}  // namespace cli
