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
// YYYYMMDDhhmmss, `passtime` as the Unix time in milliseconds) and 2001
// (identifying code: a new `sessionId` and `imageBase64`, a BMP picture of a
// four-character code that the session remembers). Each type is one entry of
// the handler table in the .cpp file.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/service/RequestXml.h"
#include "server/service/Sessions.h"

namespace varden::bankserver {

inline constexpr std::string_view kServicePath = "/per/cfcacomm.do";
inline constexpr std::string_view kMessagePrefix = "AssistantMessage=";
inline constexpr std::string_view kCodeSuccess = "2000";
inline constexpr std::string_view kCodeBadRequest = "ER01";
inline constexpr std::string_view kCodeServiceFailure = "ER99";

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

class CertificateService {
public:
    explicit CertificateService(Sessions& sessions) : sessions_(sessions) {}

    // One exchange: the POST body in, the reply (success or error form) out.
    // `type` receives the request's message type when one could be read.
    ServiceReply HandleBody(std::string_view body, std::string* type = nullptr);

    // One parsed request document.
    ServiceReply HandleRequest(const XmlRequest& request);

private:
    ServiceReply ServiceTime(const XmlRequest& request);
    ServiceReply IdentifyingCode(const XmlRequest& request);

    struct Handler {
        std::string_view type;
        ServiceReply (CertificateService::*handle)(const XmlRequest&);
    };
    static const Handler kHandlers[];

    Sessions& sessions_;
};

} // namespace varden::bankserver
