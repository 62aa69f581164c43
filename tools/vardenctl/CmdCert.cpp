// vardenctl cert verify | sign: signing with a certificate of the current
// user's "MY" store through its key's provider (the USB key's CSP), as the
// certificate pages' "Cert Verify" does.
#include "Cli.h"

#include "bankservice/DataSigning.h"
#include "bankservice/USBKeyInterface.h"
#include "core/Misc.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/StringIds.h"
#include "platform/UIStrings.h"

#include <cstring>

namespace cli {

// These are declared in cli outside the anonymous namespace so that RunCert can dispatch to them.
int RunCertRetrieve(Args& args, bool bJson);
int RunCertRenew(Args& args, bool bJson);

namespace {

// The language argument passed to every LoadResString call in this file.
constexpr DWORD kEnglish = 2;

struct HashName {
    const wchar_t* name;
    ALG_ID alg;
};
// The --hash names, matched without regard to case; for example, "SHA256" selects CALG_SHA_256.
const HashName kHashes[] = {
    {L"md5", CALG_MD5}, {L"sha1", CALG_SHA1}, {L"sha256", CALG_SHA_256}, {L"sha384", CALG_SHA_384},
    {L"sha512", CALG_SHA_512},
};

std::wstring CodeText(HRESULT hr) { return Format(L"0x%08X", static_cast<unsigned>(hr)); }

// 7106 with the code in place of its "%ws".
std::wstring SignFailedText(HRESULT hr)
{
    std::wstring text = LoadResString(IDS_CERT_SIGN_FAILED, kEnglish);
    const size_t at = text.find(L"%ws");
    if (at != std::wstring::npos) {
        // Only the first "%ws" is replaced. A resource text without one is returned unchanged.
        text.replace(at, 3, CodeText(hr));
    }
    return text;
}

std::wstring SubjectText(PCCERT_CONTEXT pCertificate)
{
    wchar_t wszName[512] = {};
    // The subject is cut off at 512 characters. Because the buffer starts zeroed, a failed call
    // gives an empty string.
    CertNameToStrW(X509_ASN_ENCODING, &pCertificate->pCertInfo->Subject, CERT_X500_NAME_STR, wszName, 512);
    return wszName;
}

HRESULT WriteWholeFile(const std::wstring& path, const char* pData, DWORD cbData)
{
    // CREATE_ALWAYS replaces an existing file. Share mode 0 locks it while it is open.
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    if (!file) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    DWORD cbWritten = 0;
    if (!WriteFile(file.get(), pData, cbData, &cbWritten, NULL) || cbWritten != cbData) {
        const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        // The handle is closed before DeleteFileW because the file was opened without sharing. A
        // short write can leave GetLastError at success, so E_FAIL keeps the result a failure.
        file.reset();
        DeleteFileW(path.c_str());
        return FAILED(hr) ? hr : E_FAIL;
    }
    return S_OK;
}

int RunVerify(Args& args, bool bJson)
{
    std::wstring cn, output;
    // TakeOption fails only when a value is missing. An option that is absent leaves its string
    // empty, which is why the cn check comes next.
    if (!TakeOption(args, L"--cn", &cn) || !TakeOption(args, L"--out", &output)) {
        return UsageError(kCertCommand, L"--cn and --out each need a value");
    }
    if (cn.empty()) {
        return UsageError(kCertCommand, L"cert verify needs --cn NAME");
    }
    // The options are taken out first, so anything left here is a stray word.
    if (!args.empty()) {
        return UsageError(kCertCommand, L"cert verify takes no argument '" + args[0] + L"'");
    }
    LPSTR lpPKCS7 = NULL;
    HRESULT hr = SignRandomData(cn.c_str(), NULL, &lpPKCS7);
    if (FAILED(hr)) {
        // CRYPT_E_NOT_FOUND gets its own message about the MY store. Any other code gets the
        // resource text with the code filled in.
        return Fail(hr, hr == CRYPT_E_NOT_FOUND ? L"no certificate of '" + cn + L"' in the current user's MY store"
                                                 : SignFailedText(hr));
    }
    UniqueBuffer<char> pkcs7(lpPKCS7);
    if (!output.empty()) {
        // The PKCS#7 is terminated text, so strlen gives its length.
        hr = WriteWholeFile(output, pkcs7.get(), static_cast<DWORD>(strlen(pkcs7.get())));
        if (FAILED(hr)) {
            return FailFile(hr, L"write", output);
        }
    }
    const std::wstring message = LoadResString(IDS_CERT_SIGN_SUCCEEDED, kEnglish);
    if (bJson) {
        JsonWriter json;
        // "code" shows the last success code, which is S_OK (0x00000000) after a write.
        json.BeginObject().Key(L"cn").String(cn).Key(L"signed").Bool(true).Key(L"code").String(CodeText(hr))
            .Key(L"message").String(message).EndObject();
        PrintLine(json.Text());
    } else {
        PrintLine(message);
    }
    return 0;
}

int RunSign(Args& args, bool bJson)
{
    // The flags come out before the options. Otherwise "--out --detached" would write to a file
    // named "--detached"; this way --out is left without a value and the call is a usage error.
    const bool bDetached = TakeFlag(args, L"--detached");
    const bool bSinglePass = TakeFlag(args, L"--single-pass");
    // The hash stays "sha1" when --hash is absent, because TakeOption leaves the string unchanged.
    std::wstring cn, input, output, hash = L"sha1";
    if (!TakeOption(args, L"--cn", &cn) || !TakeOption(args, L"--in", &input) ||
        !TakeOption(args, L"--out", &output) || !TakeOption(args, L"--hash", &hash)) {
        return UsageError(kCertCommand, L"--cn, --in, --out and --hash each need a value");
    }
    if (cn.empty() || input.empty() || output.empty()) {
        return UsageError(kCertCommand, L"cert sign needs --cn NAME --in FILE --out FILE");
    }
    if (!args.empty()) {
        return UsageError(kCertCommand, L"cert sign takes no argument '" + args[0] + L"'");
    }
    const HashName* pHash = NULL;
    // The loop does not break, but the names are distinct, so at most one entry matches.
    for (const HashName& h : kHashes) {
        if (_wcsicmp(h.name, hash.c_str()) == 0) {
            pHash = &h;
        }
    }
    if (pHash == NULL) {
        return UsageError(kCertCommand, L"--hash takes md5, sha1, sha256, sha384 or sha512, not '" + hash + L"'");
    }

    std::vector<UniqueCertContext> certificates;
    HRESULT hr = GetSignCertificateList(cn.c_str(), NULL, NULL, certificates);
    if (FAILED(hr)) {
        return Fail(hr, L"cannot read the current user's MY store");
    }
    if (certificates.empty()) {
        return Fail(CRYPT_E_NOT_FOUND, L"no certificate of '" + cn + L"' in the current user's MY store");
    }
    // certificates owns the context, so it has to outlive this raw pointer, which is used up to
    // the end of the function.
    PCCERT_CONTEXT pCertificate = certificates.front().get();
    BYTE* pbData = NULL;
    DWORD cbData = 0;
    hr = ReadFileSimple(input.c_str(), &pbData, &cbData);
    if (FAILED(hr)) {
        return FailFile(hr, L"read", input);
    }
    // data takes ownership of the buffer that ReadFileSimple returned.
    UniqueBuffer<BYTE> data(pbData);
    LPSTR lpPKCS7 = NULL;
    DWORD cchPKCS7 = 0;
    // The two flags combine as bits; giving both yields SIGN_DATA_DETACHED |
    // SIGN_DATA_SINGLE_PASS.
    const DWORD dwOptions = (bDetached ? SIGN_DATA_DETACHED : 0) | (bSinglePass ? SIGN_DATA_SINGLE_PASS : 0);
    hr = SignBinaryData(&lpPKCS7, pCertificate, data.get(), cbData, pHash->alg, dwOptions, &cchPKCS7);
    if (FAILED(hr)) {
        return Fail(hr, SignFailedText(hr));
    }
    UniqueBuffer<char> pkcs7(lpPKCS7);
    // The length written is the one SignBinaryData reported, not one counted with strlen.
    hr = WriteWholeFile(output, pkcs7.get(), cchPKCS7);
    if (FAILED(hr)) {
        return FailFile(hr, L"write", output);
    }
    const std::wstring subject = SubjectText(pCertificate);
    if (bJson) {
        JsonWriter json;
        json.BeginObject().Key(L"subject").String(subject).Key(L"hash").String(pHash->name)
            .Key(L"detached").Bool(bDetached).Key(L"input").String(input).Key(L"bytes").Number(cbData)
            .Key(L"output").String(output).EndObject();
        PrintLine(json.Text());
    } else {
        PrintLine(Format(L"signed %ls (%lu bytes, %ls) with %ls into %ls", input.c_str(),
                         static_cast<unsigned long>(cbData), pHash->name, subject.c_str(), output.c_str()));
    }
    return 0;
}

std::wstring UtcText(const SYSTEMTIME& st)
{
    // The time is written as year-month-day "T" hour:minute:second with a trailing "Z". Every
    // field is zero-padded and no milliseconds are shown.
    return Format(L"%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

// The bank certificates of the inserted keys, one line or record each.
int RunList(const Args& args, bool bJson)
{
    if (!args.empty()) {
        return UsageError(kCertCommand, L"cert list takes no argument, not '" + args[0] + L"'");
    }
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    USBKeyCSPInfoList keys;
    // The current time is passed in as a FILETIME.
    const HRESULT hr = GetAllInsertUSBKeyCSPInfo(&now, 0, keys);
    if (FAILED(hr)) {
        return Fail(hr, L"cannot read the inserted USB keys");
    }
    // The JSON is built in both modes but printed only with --json. Text mode prints each
    // certificate as soon as it is found.
    JsonWriter json;
    json.BeginObject().Key(L"certificates").BeginArray();
    size_t count = 0;
    for (const USBKeyCSPInfo& key : keys) {
        for (const USBKeyCertificateInfo& certificate : key.Certificates) {
            // A key length of 256 is labelled SM2 and any other length RSA; for example, 2048
            // gives "RSA".
            const wchar_t* algorithm = certificate.KeyLength == 256 ? L"SM2" : L"RSA";
            ++count;
            if (bJson) {
                json.BeginObject()
                    .Key(L"keySerial").String(key.KeySN)
                    .Key(L"subject").String(certificate.Subject)
                    .Key(L"serialNumber").String(certificate.SerialNumber)
                    .Key(L"notBefore").String(UtcText(certificate.NotBefore))
                    .Key(L"notAfter").String(UtcText(certificate.NotAfter))
                    .Key(L"keyAlgorithm").String(algorithm)
                    .Key(L"keyLength").Number(certificate.KeyLength)
                    .EndObject();
            } else {
                PrintLine(Format(L"%ls  %ls %lu  serial %ls  valid %ls to %ls  key %ls", certificate.Subject.c_str(),
                                 algorithm, static_cast<unsigned long>(certificate.KeyLength),
                                 certificate.SerialNumber.c_str(), UtcText(certificate.NotBefore).c_str(),
                                 UtcText(certificate.NotAfter).c_str(), key.KeySN.c_str()));
            }
        }
    }
    json.EndArray().EndObject();
    if (bJson) {
        PrintLine(json.Text());
    } else if (count == 0) {
        PrintLine(L"no bank certificate in the inserted keys");
    }
    return 0;
}

int RunCert(const Args& arguments)
{
    // The arguments are copied because the helpers remove entries. "--json" is taken out wherever
    // it appears, so "--json list" and "list --json" behave the same.
    Args args = arguments;
    const bool bJson = TakeFlag(args, L"--json");
    if (args.empty()) {
        return UsageError(kCertCommand, L"name what to do: verify, sign, list, retrieve or renew");
    }
    // The first remaining word chooses the subcommand. The rest, without it, goes to that
    // subcommand.
    const std::wstring what = args[0];
    args.erase(args.begin());
    if (what == L"verify") {
        return RunVerify(args, bJson);
    }
    if (what == L"sign") {
        return RunSign(args, bJson);
    }
    if (what == L"list") {
        return RunList(args, bJson);
    }
    if (what == L"retrieve") {
        return RunCertRetrieve(args, bJson);
    }
    if (what == L"renew") {
        return RunCertRenew(args, bJson);
    }
    return UsageError(kCertCommand, L"unknown cert command '" + what + L"'; expected verify, sign, list, retrieve or renew");
}

}  // namespace

// The usage text is split at "\n". Lines that begin with "cert" become forms; the lines starting
// with spaces are printed as their explanations.
const Command kCertCommand = {
    L"cert",
    L"cert verify --cn NAME [--out FILE] [--json]\n"
    L"                            sign the test text with the first certificate of the current user's MY store\n"
    L"                            whose subject holds NAME, through its key's provider; exit 0 when it signed;\n"
    L"                            --out keeps the PKCS#7 (Base64)\n"
    L"cert sign --cn NAME --in FILE --out FILE [--hash md5|sha1|sha256|sha384|sha512] [--detached] [--single-pass] [--json]\n"
    L"                            sign FILE with that certificate (SHA-1 unless --hash) and write the PKCS#7\n"
    L"                            SignedData as Base64 to the --out file; --detached leaves the content out\n"
    L"cert list [--json]          the bank certificates in the inserted keys: subject, serial number,\n"
    L"                            validity, key algorithm and length\n"
    L"cert retrieve --id ID --card CARD --password-value VALUE [--request-sms] [SESSION] [--url BASE] [--json]\n"
    L"cert retrieve --sms CODE SESSION [--url BASE] [--json]\n"
    L"                            retrieve a certificate into the inserted key: the bank checks the customer and\n"
    L"                            sends an SMS code (asked for on the console unless --request-sms stops there),\n"
    L"                            then issues the certificate for a new key pair made in the key; VALUE is the\n"
    L"                            password control's value\n"
    L"cert renew --cn NAME [SESSION] [--url BASE] [--json]\n"
    L"                            renew the certificate NAME of the inserted key: it signs the bank's text, a new\n"
    L"                            key pair of the same kind (RSA of its length, or SM2) gets the new certificate\n"
    L"                            SESSION: --session ID --captcha CODE from 'protocol captcha', or nothing: a new\n"
    L"                            picture is written to --captcha-out FILE (default in %TEMP%) and the code asked for",
    RunCert,
};

}  // namespace cli
