// The exchanges with the certificate service: each builds its request, posts
// it and reads the reply.
#include "HttpsXMLDataProcess.h"

#include "CertRequest.h"
#include "DataSigning.h"
#include "SSL.h"
#include "core/Misc.h"
#include "inspect/Certificate.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Step.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// A null pointer and an empty string both count as a missing argument, so every parameter check
// below rejects either with E_INVALIDARG.
bool IsEmpty(LPCWSTR lpwText)
{
    return lpwText == NULL || lpwText[0] == L'\0';
}

// Posts the request; any transport failure is reported as 0x80072EFD.
HRESULT PostServiceRequest(LPCWSTR lpwServiceURL, const std::string& request, UniqueBuffer<char>& reply)
{
    // The trace is named after this step, and each STEP_IF/STEP_HR below is attached to it.
    TraceHelper trace("PostServiceRequest");
    char* pchReply = NULL;
    const HRESULT hrPost = HttpsCommuicatePOST(lpwServiceURL, request.c_str(), &pchReply);
    // The buffer goes into reply before the result is checked, so any buffer the transport handed
    // out is owned and released by reply even when the step fails.
    reply.reset(pchReply);
    // A success that still brings no buffer is treated like a transport failure, so the callers
    // can pass reply.get() on without a null check.
    STEP_IF("HttpsCommuicatePOST", FAILED(hrPost) || !reply, SERVICE_E_CANNOT_CONNECT);
    return S_OK;
}

DWORD ReplyLength(const UniqueBuffer<char>& reply)
{
    // Counts bytes up to the first zero byte. The transport zero-terminates the reply, and
    // PostServiceRequest has already made sure the buffer is not null.
    return static_cast<DWORD>(strlen(reply.get()));
}

// The certificate of the user's "MY" store whose subject CN is exactly
// lpwSubjectCN and whose private key is in the provider lpwCSPName.
HRESULT FindRenewCertificate(LPCWSTR lpwSubjectCN, LPCWSTR lpwCSPName, UniqueCertContext& certificate)
{
    // The caller has checked that lpwSubjectCN is neither null nor empty, which wcschr and the
    // comparison below rely on.
    TraceHelper trace("FindRenewCertificate");
    CertificateOtherFilter filter;
    filter.lpwProvider = lpwCSPName;
    filter.bPrivateKey = TRUE;
    // '#' separates the listing's filter entries; a CN holding one cannot be
    // asked for.
    STEP_IF("Check subject CN", wcschr(lpwSubjectCN, L'#') != NULL, E_INVALIDARG);
    // For example, lpwSubjectCN "Li" becomes the listing filter "CN=Li".
    const std::wstring subject = std::wstring(L"CN=") + lpwSubjectCN;
    std::vector<UniqueCertContext> certificates;
    // The filter keeps only certificates with a private key held by lpwCSPName, so the renewal can
    // sign with the key that is found.
    STEP_HR("GetSignCertificateList", GetSignCertificateList(subject.c_str(), NULL, &filter, certificates));
    // The listing matches substrings ("CN=Li" also finds "CN=Lisa"): keep the
    // exact name only.
    for (UniqueCertContext& candidate : certificates) {
        // The buffer is zeroed, so a certificate whose CN cannot be read compares as an empty name
        // and never matches the non-empty lpwSubjectCN.
        wchar_t wszCN[256] = {};
        CertGetNameStringW(candidate.get(), CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), wszCN,
                           256);
        // The first exact match in the listing's order wins; any other candidates are released
        // when the vector goes out of scope.
        if (wcscmp(wszCN, lpwSubjectCN) == 0) {
            certificate = std::move(candidate);
            return S_OK;
        }
    }
    // The CN is logged only when nothing matched, to tell this failure apart from a listing
    // failure.
    LogValue(trace.Name(), "Subject CN", lpwSubjectCN);
    return LOG_STEP_FAILURE("Find certificate", "no certificate with this CN", CRYPT_E_NOT_FOUND);
}

// The key length the renewal asks for: 256 for an SM2 key (an EC key), the
// RSA modulus length otherwise.
HRESULT GetCertificateKeyLength(PCCERT_CONTEXT pCertificate, DWORD* pdwKeyLength)
{
    TraceHelper trace("GetCertificateKeyLength");
    const CERT_PUBLIC_KEY_INFO& info = pCertificate->pCertInfo->SubjectPublicKeyInfo;
    // A null algorithm OID skips this check and falls through to the modulus length.
    if (info.Algorithm.pszObjId != NULL && strcmp(info.Algorithm.pszObjId, "1.2.840.10045.2.1") == 0) {
        *pdwKeyLength = 256;
        return S_OK;
    }
    // CertGetPublicKeyLength gives 0 when it cannot read the key, which is turned into NTE_BAD_KEY
    // rather than passed on as a zero length.
    const DWORD dwLength = CertGetPublicKeyLength(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                  const_cast<PCERT_PUBLIC_KEY_INFO>(&info));
    STEP_IF("CertGetPublicKeyLength", dwLength == 0, NTE_BAD_KEY);
    *pdwKeyLength = dwLength;
    return S_OK;
}

// Sends the request as 5013 and reads the certificate.
HRESULT DownloadCertificate(LPCWSTR lpwServiceURL, LPCWSTR lpwSessionId, LPCWSTR lpwSerialNo, LPCWSTR lpwAuthCode,
                            const std::string& p10, LPCWSTR lpwDownLoadCode, std::string& cert,
                            LPWSTR lpwErrorMessage)
{
    TraceHelper trace("DownloadCertificate");
    std::wstring p10Text;
    // The PKCS#10 text comes from key generation as UTF-8, but the request composer takes wide
    // strings, so it is converted first.
    STEP_HR("UTF8ToUTF16", UTF8ToUTF16(p10.data(), p10.size(), p10Text));
    std::string request;
    STEP_HR("ComposeDownLoadCertRequestXML", ComposeDownLoadCertRequestXML(lpwSessionId, lpwSerialNo, lpwAuthCode,
                                                                           p10Text.c_str(), lpwDownLoadCode, request));
    UniqueBuffer<char> reply;
    STEP_HR("PostServiceRequest", PostServiceRequest(lpwServiceURL, request, reply));
    // The service's error code is parsed into this local buffer and then dropped; only
    // lpwErrorMessage reaches the caller.
    wchar_t wszErrorCode[SERVICE_ERROR_CODE_CHARS] = {};
    STEP_HR("ParseCertificateDownloadResponseXML",
            ParseCertificateDownloadResponseXML(reply.get(), ReplyLength(reply), cert, wszErrorCode, lpwErrorMessage));
    return S_OK;
}

// DownloadCertificate for a request made in a new container: when no
// certificate comes back the container goes again, so that a refused or
// failed request leaves no key pair behind in the key.
HRESULT DownloadRequestedCertificate(LPCWSTR lpwServiceURL, LPCWSTR lpwCSPName, LPCWSTR lpwContainer,
                                     LPCWSTR lpwSessionId, LPCWSTR lpwSerialNo, LPCWSTR lpwAuthCode,
                                     const std::string& p10, LPCWSTR lpwDownLoadCode, std::string& cert,
                                     LPWSTR lpwErrorMessage)
{
    // cert is filled by the reply parser; hr is passed on unchanged, so a success that brings no
    // certificate still returns S_OK.
    const HRESULT hr = DownloadCertificate(lpwServiceURL, lpwSessionId, lpwSerialNo, lpwAuthCode, p10,
                                           lpwDownLoadCode, cert, lpwErrorMessage);
    // A cert of fewer than 2 characters (for example "" or a single character) counts as no
    // certificate, the same test the two Submit functions use to clear containerName.
    if (FAILED(hr) || cert.size() < 2) {
        DeleteRequestContainer(lpwCSPName, lpwContainer);
    }
    return hr;
}

}  // namespace

// Joins the base URL and SERVICE_PATH exactly as given, with no '/' added between them, so the
// base must already end where the path should begin.
HRESULT MakeServiceURL(LPCWSTR lpwBaseURL, std::wstring& serviceURL)
{
    TraceHelper trace("MakeServiceURL");
    STEP_IF("Check parameter", IsEmpty(lpwBaseURL), E_INVALIDARG);
    wchar_t wszURL[SERVICE_URL_CHARS] = {};
    const size_t cchBase = wcslen(lpwBaseURL);
    const size_t cchPath = wcslen(SERVICE_PATH);
    // The sum must stay below SERVICE_URL_CHARS so that one zero is left for the terminator. With
    // 10 base characters and 20 path characters, 30 must be less than SERVICE_URL_CHARS. wszURL
    // was zeroed, so the terminator is already in place.
    STEP_IF("Check URL length", cchBase + cchPath >= SERVICE_URL_CHARS,
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    wmemcpy(wszURL, lpwBaseURL, cchBase);
    wmemcpy(wszURL + cchBase, SERVICE_PATH, cchPath);
    serviceURL = wszURL;
    return S_OK;
}

// Sends the fixed request of type SERVICE_TYPE_IDENTIFYING_CODE and parses the picture and the
// session id out of the reply; the later exchanges take that session id as lpwSessionId.
HRESULT GetIdentifyingCode(LPCWSTR lpwBaseURL, Picture& picture, std::wstring& sessionId)
{
    TraceHelper trace("GetIdentifyingCode");
    STEP_IF("Check parameter", IsEmpty(lpwBaseURL), E_INVALIDARG);
    std::wstring url;
    STEP_HR("MakeServiceURL", MakeServiceURL(lpwBaseURL, url));
    std::string request;
    STEP_HR("ComposeFixedRequestXML", ComposeFixedRequestXML(SERVICE_TYPE_IDENTIFYING_CODE, request));
    UniqueBuffer<char> reply;
    STEP_HR("PostServiceRequest", PostServiceRequest(url.c_str(), request, reply));
    STEP_HR("ParseIdentifyingCode", ParseIdentifyingCode(reply.get(), ReplyLength(reply), picture, sessionId));
    return S_OK;
}

// Unlike the Submit functions, this one takes the finished service URL (the output of
// MakeServiceURL), not the base URL.
HRESULT CheckKeyRetrieveRequest(LPCWSTR lpwServiceURL, LPCWSTR lpwSerialNo, LPCWSTR lpwAuthCode,
                                LPCWSTR lpwSessionId, BOOL* pbAllowed, LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage)
{
    TraceHelper trace("CheckKeyRetrieveRequest");
    STEP_IF("Check parameter",
            IsEmpty(lpwServiceURL) || IsEmpty(lpwSerialNo) || IsEmpty(lpwAuthCode) || IsEmpty(lpwSessionId) ||
                pbAllowed == NULL,
            E_INVALIDARG);
    std::string request;
    STEP_HR("ComposeKeyAllowRetrieveRequestXML",
            ComposeKeyAllowRetrieveRequestXML(lpwSerialNo, lpwAuthCode, lpwSessionId, request));
    UniqueBuffer<char> reply;
    STEP_HR("PostServiceRequest", PostServiceRequest(lpwServiceURL, request, reply));
    STEP_HR("ParseAllowRetrieveResponseXML",
            ParseAllowRetrieveResponseXML(reply.get(), ReplyLength(reply), pbAllowed, lpwErrorCode, lpwErrorMessage));
    return S_OK;
}

// Like the key check, it takes the finished service URL, and *pbAllowed is whatever the parser
// writes.
HRESULT CheckCertRetrieveRequest(LPCWSTR lpwServiceURL, LPCWSTR lpwSessionId, LPCWSTR lpwAuthCode,
                                 LPCWSTR lpwIdentityId, LPCWSTR lpwCardId, LPCWSTR lpwPassword, LPCWSTR lpwSerialNo,
                                 BOOL* pbAllowed, LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage)
{
    TraceHelper trace("CheckCertRetrieveRequest");
    STEP_IF("Check parameter",
            IsEmpty(lpwServiceURL) || IsEmpty(lpwSessionId) || IsEmpty(lpwAuthCode) || IsEmpty(lpwIdentityId) ||
                IsEmpty(lpwCardId) || IsEmpty(lpwPassword) || IsEmpty(lpwSerialNo) || pbAllowed == NULL,
            E_INVALIDARG);
    std::string request;
    STEP_HR("ComposeCertAllowRetrieveRequestXML",
            ComposeCertAllowRetrieveRequestXML(lpwSessionId, lpwAuthCode, lpwSerialNo, lpwIdentityId, lpwCardId,
                                               lpwPassword, request));
    UniqueBuffer<char> reply;
    STEP_HR("PostServiceRequest", PostServiceRequest(lpwServiceURL, request, reply));
    STEP_HR("ParseAllowRetrieveResponseXML",
            ParseAllowRetrieveResponseXML(reply.get(), ReplyLength(reply), pbAllowed, lpwErrorCode, lpwErrorMessage));
    return S_OK;
}

// Makes two permission checks in a fixed order, the key first and then the customer. It succeeds
// only when both allow, and a refusal from the first means the second request is never sent.
HRESULT SubmitSMSCodeRequest(LPCWSTR lpwBaseURL, LPCWSTR lpwAuthCode, LPCWSTR lpwSessionId, LPCWSTR lpwSerialNo,
                             LPCWSTR lpwIdentityId, LPCWSTR lpwCardId, LPCWSTR lpwPassword,
                             LPWSTR lpwErrorMessage)
{
    TraceHelper trace("SubmitSMSCodeRequest");
    STEP_IF("Check parameter",
            IsEmpty(lpwBaseURL) || IsEmpty(lpwAuthCode) || IsEmpty(lpwSessionId) || IsEmpty(lpwSerialNo) ||
                IsEmpty(lpwIdentityId) || IsEmpty(lpwCardId) || IsEmpty(lpwPassword),
            E_INVALIDARG);
    std::wstring url;
    STEP_HR("MakeServiceURL", MakeServiceURL(lpwBaseURL, url));
    wchar_t wszErrorCode[SERVICE_ERROR_CODE_CHARS] = {};
    BOOL bAllowed = FALSE;
    STEP_HR("CheckKeyRetrieveRequest", CheckKeyRetrieveRequest(url.c_str(), lpwSerialNo, lpwAuthCode, lpwSessionId,
                                                               &bAllowed, wszErrorCode, lpwErrorMessage));
    STEP_IF("Key allowed to retrieve", !bAllowed, SERVICE_E_RETRIEVE_NOT_ALLOWED);
    // bAllowed is reset so that a TRUE left over from the key check cannot let the customer check
    // pass if the parser does not write it.
    bAllowed = FALSE;
    STEP_HR("CheckCertRetrieveRequest",
            CheckCertRetrieveRequest(url.c_str(), lpwSessionId, lpwAuthCode, lpwIdentityId, lpwCardId, lpwPassword,
                                     lpwSerialNo, &bAllowed, wszErrorCode, lpwErrorMessage));
    STEP_IF("Customer allowed to retrieve", !bAllowed, SERVICE_E_RETRIEVE_NOT_ALLOWED);
    return S_OK;
}

// The source string it returns is what CheckCertRenewRequest later signs, so it must be called
// first.
HRESULT CheckKeyRenewRequest(LPCWSTR lpwServiceURL, LPCWSTR lpwSerialNo, LPCWSTR lpwAuthCode, LPCWSTR lpwSessionId,
                             BOOL* pbAllowed, std::wstring& source, LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage)
{
    TraceHelper trace("CheckKeyRenewRequest");
    STEP_IF("Check parameter",
            IsEmpty(lpwServiceURL) || IsEmpty(lpwSerialNo) || IsEmpty(lpwAuthCode) || IsEmpty(lpwSessionId) ||
                pbAllowed == NULL,
            E_INVALIDARG);
    std::string request;
    STEP_HR("ComposeKeyAllowRenewRequestXML",
            ComposeKeyAllowRenewRequestXML(lpwSerialNo, lpwAuthCode, lpwSessionId, request));
    UniqueBuffer<char> reply;
    STEP_HR("PostServiceRequest", PostServiceRequest(lpwServiceURL, request, reply));
    STEP_HR("ParseKeyAllowRenewResponseXML",
            ParseKeyAllowRenewResponseXML(reply.get(), ReplyLength(reply), pbAllowed, source, lpwErrorCode,
                                          lpwErrorMessage));
    return S_OK;
}

// Finds the local certificate to renew, signs the server's source with that certificate's key and
// sends the signature together with the certificate. The outputs are written only after every step
// has succeeded, so on failure the caller's variables keep their earlier values.
HRESULT CheckCertRenewRequest(LPCWSTR lpwServiceURL, LPCWSTR lpwSessionId, LPCWSTR lpwAuthCode,
                              LPCWSTR lpwSerialNo, LPCWSTR lpwSubjectCN, LPCWSTR lpwCSPName, LPCWSTR lpwSource,
                              BOOL* pbAllowed, DWORD* pdwKeyLength, std::wstring& subjectDN,
                              std::wstring& downLoadCode, LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage)
{
    TraceHelper trace("CheckCertRenewRequest");
    // Unlike the other strings, lpwSource is only tested for null; an empty source is signed as
    // zero bytes.
    STEP_IF("Check parameter",
            IsEmpty(lpwServiceURL) || IsEmpty(lpwSessionId) || IsEmpty(lpwAuthCode) || IsEmpty(lpwSerialNo) ||
                IsEmpty(lpwSubjectCN) || IsEmpty(lpwCSPName) || lpwSource == NULL || pbAllowed == NULL ||
                pdwKeyLength == NULL,
            E_INVALIDARG);
    UniqueCertContext certificate;
    STEP_HR("FindRenewCertificate", FindRenewCertificate(lpwSubjectCN, lpwCSPName, certificate));
    DWORD dwKeyLength = 0;
    STEP_HR("GetCertificateKeyLength", GetCertificateKeyLength(certificate.get(), &dwKeyLength));
    std::wstring dn;
    STEP_HR("GetCertificateNameText", GetCertificateNameText(certificate.get(), false, dn));

    std::string sourceUtf8;
    // The source is signed as its UTF-8 bytes, without a terminator, with a SHA-1 digest.
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(lpwSource, wcslen(lpwSource), sourceUtf8));
    LPSTR lpSignature = NULL;
    STEP_HR("SignBinaryData",
            SignBinaryData(&lpSignature, certificate.get(), reinterpret_cast<const BYTE*>(sourceUtf8.data()),
                           static_cast<DWORD>(sourceUtf8.size()), CALG_SHA1, 0));
    // The signature buffer is owned from here, so the early returns below release it.
    UniqueBuffer<char> signature(lpSignature);
    std::wstring signatureText;
    STEP_HR("UTF8ToUTF16", UTF8ToUTF16(signature.get(), strlen(signature.get()), signatureText));
    std::string certBase64;
    STEP_HR("Base64EncodeEx",
            Base64EncodeEx(certificate.get()->pbCertEncoded, certificate.get()->cbCertEncoded, certBase64));
    // Widening byte by byte is enough here because Base64 output is plain ASCII.
    const std::wstring certText(certBase64.begin(), certBase64.end());

    std::string request;
    STEP_HR("ComposeCertAllowRenewRequestXML",
            ComposeCertAllowRenewRequestXML(lpwSessionId, lpwAuthCode, lpwSerialNo, signatureText.c_str(),
                                            certText.c_str(), request));
    UniqueBuffer<char> reply;
    STEP_HR("PostServiceRequest", PostServiceRequest(lpwServiceURL, request, reply));
    BOOL bAllowed = FALSE;
    std::wstring code;
    STEP_HR("ParseCertAllowRenewRequestXML",
            ParseCertAllowRenewRequestXML(reply.get(), ReplyLength(reply), &bAllowed, code, lpwErrorCode,
                                          lpwErrorMessage));
    *pbAllowed = bAllowed;
    *pdwKeyLength = dwKeyLength;
    subjectDN = std::move(dn);
    downLoadCode = std::move(code);
    return S_OK;
}

// Makes a new key pair and request in lpwCSPName with RETRIEVE_SUBJECT_DN and RETRIEVE_KEY_LENGTH
// and sends lpwSMSCode as the download code. keyAlgorithm is always "RSA" on this path.
HRESULT SubmitRetrieveCertificateRequest(LPCWSTR lpwBaseURL, LPCWSTR lpwCSPName, LPCWSTR lpwSessionId,
                                         LPCWSTR lpwAuthCode, LPCWSTR lpwSerialNo, LPCWSTR lpwSMSCode,
                                         std::wstring& keyAlgorithm, std::wstring& containerName, std::string& cert,
                                         LPWSTR lpwErrorMessage)
{
    TraceHelper trace("SubmitRetrieveCertificateRequest");
    STEP_IF("Check parameter",
            IsEmpty(lpwBaseURL) || IsEmpty(lpwCSPName) || IsEmpty(lpwSessionId) || IsEmpty(lpwAuthCode) ||
                IsEmpty(lpwSerialNo) || IsEmpty(lpwSMSCode),
            E_INVALIDARG);
    std::wstring url;
    STEP_HR("MakeServiceURL", MakeServiceURL(lpwBaseURL, url));
    std::string p10;
    std::wstring container;
    STEP_HR("GeneratePKCS10Req",
            GeneratePKCS10Req(lpwCSPName, RETRIEVE_SUBJECT_DN, RETRIEVE_KEY_LENGTH, &p10, &container));
    // The container name is logged before the download, so the log shows which container was
    // deleted if the download fails.
    LogValue(trace.Name(), "Container", container.c_str());
    std::string issued;
    STEP_HR("DownloadCertificate", DownloadRequestedCertificate(url.c_str(), lpwCSPName, container.c_str(),
                                                                lpwSessionId, lpwSerialNo, lpwAuthCode, p10,
                                                                lpwSMSCode, issued, lpwErrorMessage));
    keyAlgorithm = L"RSA";
    // The container was deleted by DownloadRequestedCertificate when fewer than 2 characters came
    // back, so an empty name is returned instead of one that no longer exists.
    containerName = issued.size() < 2 ? std::wstring() : std::move(container);  // none kept without a certificate
    cert = std::move(issued);
    return S_OK;
}

// The steps must run in order: the key check yields the source, the certificate check signs it and
// yields the DN, key length and download code, and the new key pair reuses that DN and key length.
HRESULT SubmitRenewCertificateRequest(LPCWSTR lpwBaseURL, LPCWSTR lpwAuthCode, LPCWSTR lpwSessionId,
                                      LPCWSTR lpwSubjectCN, LPCWSTR lpwSerialNo, LPCWSTR lpwCSPName,
                                      std::wstring& keyAlgorithm, std::wstring& containerName, std::string& cert,
                                      LPWSTR lpwErrorMessage)
{
    TraceHelper trace("SubmitRenewCertificateRequest");
    STEP_IF("Check parameter",
            IsEmpty(lpwBaseURL) || IsEmpty(lpwAuthCode) || IsEmpty(lpwSessionId) || IsEmpty(lpwSubjectCN) ||
                IsEmpty(lpwSerialNo) || IsEmpty(lpwCSPName),
            E_INVALIDARG);
    std::wstring url;
    STEP_HR("MakeServiceURL", MakeServiceURL(lpwBaseURL, url));
    wchar_t wszErrorCode[SERVICE_ERROR_CODE_CHARS] = {};
    BOOL bAllowed = FALSE;
    std::wstring source;
    STEP_HR("CheckKeyRenewRequest", CheckKeyRenewRequest(url.c_str(), lpwSerialNo, lpwAuthCode, lpwSessionId,
                                                         &bAllowed, source, wszErrorCode, lpwErrorMessage));
    STEP_IF("Key allowed to renew", !bAllowed, SERVICE_E_RENEW_NOT_ALLOWED);
    // bAllowed is reset so that the key check's TRUE cannot carry over into the certificate check.
    bAllowed = FALSE;
    DWORD dwKeyLength = 0;
    std::wstring subjectDN;
    std::wstring downLoadCode;
    STEP_HR("CheckCertRenewRequest",
            CheckCertRenewRequest(url.c_str(), lpwSessionId, lpwAuthCode, lpwSerialNo, lpwSubjectCN, lpwCSPName,
                                  source.c_str(), &bAllowed, &dwKeyLength, subjectDN, downLoadCode, wszErrorCode,
                                  lpwErrorMessage));
    STEP_IF("Certificate allowed to renew", !bAllowed, SERVICE_E_RENEW_NOT_ALLOWED);
    std::string p10;
    std::wstring container;
    STEP_HR("GeneratePKCS10Req", GeneratePKCS10Req(lpwCSPName, subjectDN.c_str(), dwKeyLength, &p10, &container));
    LogValue(trace.Name(), "Container", container.c_str());
    std::string issued;
    STEP_HR("DownloadCertificate", DownloadRequestedCertificate(url.c_str(), lpwCSPName, container.c_str(),
                                                                lpwSessionId, lpwSerialNo, lpwAuthCode, p10,
                                                                downLoadCode.c_str(), issued, lpwErrorMessage));
    // "SM2" only when the old certificate's key length equals CERT_REQUEST_SM2_KEY_LENGTH; any
    // other length is reported as "RSA".
    keyAlgorithm = dwKeyLength == CERT_REQUEST_SM2_KEY_LENGTH ? L"SM2" : L"RSA";
    containerName = issued.size() < 2 ? std::wstring() : std::move(container);  // none kept without a certificate
    cert = std::move(issued);
    return S_OK;
}
