// The certificate service behind POST /per/cfcacomm.do.
//
// A request body is "AssistantMessage=" followed by the request document's
// UTF-8 bytes as hexadecimal digits; the reply is the reply document itself
// (UTF-8 XML, not hex):
//   <?xml version="1.0" encoding="UTF-8"?><response><code>2000</code>...</response>
// with "2000" for success and the reply's fields as further children of the
// root. A request the service cannot take (bad body, bad document, unknown
// type) gets the error form: code ER01 and a `message` naming the fault; an
// internal failure gets ER99.
//
// Message types answered here: 1001 (service time: `time` in UTC as
// YYYYMMDDhhmmss, `passtime` as the Unix time in milliseconds), 2001
// (identifying code: a new `sessionId` and `imageBase64`, a BMP picture of a
// four-character code that the session remembers), and the certificate flows
// on such a session:
//   retrieve  5001 (may the key retrieve?), 5002 (customer data and trade
//             password; an SMS code goes out), 5013 with the SMS code
//   renew     5011 (may the key renew? `Source` to sign), 5012 (signature
//             and certificate; `DownLoadCode`), 5013 with that code
// Each type is one entry of the handler table in the .cpp file; the ER codes
// the flows answer with are listed below.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <filesystem>

#include "server/service/CertificateIssuer.h"
#include "server/service/Customers.h"
#include "server/service/RequestXml.h"
#include "server/service/Sessions.h"

namespace varden::bankserver {

inline constexpr std::string_view kServicePath = "/per/cfcacomm.do";
inline constexpr std::string_view kMessagePrefix = "AssistantMessage=";
inline constexpr std::string_view kCodeSuccess = "2000";
inline constexpr std::string_view kCodeBadRequest = "ER01";
inline constexpr std::string_view kCodeServiceFailure = "ER99";
inline constexpr std::string_view kCodeUnknownSession = "ER02";   // no such session, or it expired
inline constexpr std::string_view kCodeWrongAuthCode = "ER03";    // identifying code wrong
inline constexpr std::string_view kCodeAuthCodeGone = "ER04";     // identifying code expired or used up
inline constexpr std::string_view kCodeWrongStep = "ER05";        // step out of order, or another key
inline constexpr std::string_view kCodeWrongCustomer = "ER06";    // customer data or password do not match
inline constexpr std::string_view kCodeBadPasswordValue = "ER07"; // password value unreadable or stale
inline constexpr std::string_view kCodeWrongSmsCode = "ER08";     // SMS or download code wrong
inline constexpr std::string_view kCodeSmsCodeGone = "ER09";      // SMS or download code expired or used up
inline constexpr std::string_view kCodeBadCertificate = "ER10";   // 5012: certificate refused
inline constexpr std::string_view kCodeBadSignature = "ER11";     // 5012: signature refused
inline constexpr std::string_view kCodeBadRequestP10 = "ER12";    // 5013: PKCS#10 request refused

// How long an identifying code, an SMS code and a download code hold, and
// how many wrong tries each takes before it is used up.
inline constexpr std::chrono::minutes kCodeLifetime{5};
inline constexpr int kMaxWrongTries = 3;

class ServiceRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServiceReply {
    std::vector<std::pair<std::string, std::string>> fields; // `code` first

    const std::string& Code() const { return fields.front().second; }
    std::string ToXml() const;
    static ServiceReply Error(std::string_view code, std::string message);
};

// The request document inside a POST body; throws ServiceRequestError when
// the prefix is missing or the digits are not an even number of hex digits.
std::string DecodeAssistantMessage(std::string_view body);

// Service time as the `time` field writes it: UTC, YYYYMMDDhhmmss.
std::string ServiceTimeText(std::chrono::system_clock::time_point when);

struct ServiceSetup {
    std::filesystem::path pkiDir;  // bank-ca.pem/.key, password.key
    Customers customers = Customers::Demo();
};

class CertificateService {
public:
    explicit CertificateService(Sessions& sessions, ServiceSetup setup = {});

    // One exchange: the POST body in, the reply (success or error form) out.
    // `type` receives the request's message type when one could be read.
    ServiceReply HandleBody(std::string_view body, std::string* type = nullptr);

    // One parsed request document.
    ServiceReply HandleRequest(const XmlRequest& request);

    // The message type of a POST body, or empty when it cannot be read.
    static std::string MessageTypeOf(std::string_view body);

private:
    ServiceReply ServiceTime(const XmlRequest& request);
    ServiceReply IdentifyingCode(const XmlRequest& request);
    ServiceReply KeyAllowRetrieve(const XmlRequest& request);
    ServiceReply CertAllowRetrieve(const XmlRequest& request);
    ServiceReply KeyAllowRenew(const XmlRequest& request);
    ServiceReply CertAllowRenew(const XmlRequest& request);
    ServiceReply DownloadCertificate(const XmlRequest& request);

    struct Handler {
        std::string_view type;
        ServiceReply (CertificateService::*handle)(const XmlRequest&);
    };
    static const Handler kHandlers[];

    Sessions& sessions_;
    ServiceSetup setup_;
    CertificateIssuer issuer_;
};

} // namespace varden::bankserver
