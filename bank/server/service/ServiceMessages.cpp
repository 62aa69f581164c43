#include "server/service/ServiceMessages.h"

#include <ctime>
#include <random>

#include "common/Base64.h"
#include "server/service/CodePicture.h"

namespace varden::bankserver {
namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Trim(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

} // namespace

const CertificateService::Handler CertificateService::kHandlers[] = {
    {"1001", &CertificateService::ServiceTime},
    {"2001", &CertificateService::IdentifyingCode},
};

std::string ServiceReply::ToXml() const
{
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><response>)";
    for (const auto& [name, value] : fields)
        xml += "<" + name + ">" + EscapeXmlText(value) + "</" + name + ">";
    xml += "</response>";
    return xml;
}

ServiceReply ServiceReply::Error(std::string_view code, std::string message)
{
    ServiceReply reply;
    reply.fields.emplace_back("code", std::string(code));
    reply.fields.emplace_back("message", std::move(message));
    return reply;
}

std::string DecodeAssistantMessage(std::string_view body)
{
    if (!body.starts_with(kMessagePrefix))
        throw ServiceRequestError("the body does not start with \"AssistantMessage=\"");
    const std::string_view hex = body.substr(kMessagePrefix.size());
    if (hex.size() % 2 != 0)
        throw ServiceRequestError("the request has an odd number of hex digits");
    if (hex.size() / 2 > kMaxRequestXml)
        throw ServiceRequestError("the request is larger than " + std::to_string(kMaxRequestXml) + " bytes");
    std::string text;
    text.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexValue(hex[i]);
        const int low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0)
            throw ServiceRequestError("the request holds a character that is not a hex digit (at offset " +
                                      std::to_string(kMessagePrefix.size() + i) + ")");
        text += static_cast<char>(high * 16 + low);
    }
    return text;
}

std::string ServiceTimeText(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

ServiceReply CertificateService::HandleBody(std::string_view body, std::string* type)
{
    XmlRequest request;
    try {
        request = ParseRequestXml(DecodeAssistantMessage(body));
    } catch (const ServiceRequestError& error) {
        return ServiceReply::Error(kCodeBadRequest, error.what());
    } catch (const XmlError& error) {
        return ServiceReply::Error(kCodeBadRequest, std::string("the request is not a readable document: ") +
                                                        error.what());
    }
    if (type) {
        if (const std::string* text = request.Field("type"))
            *type = Trim(*text);
    }
    return HandleRequest(request);
}

ServiceReply CertificateService::HandleRequest(const XmlRequest& request)
{
    if (request.root != "request")
        return ServiceReply::Error(kCodeBadRequest, "the root element is <" + request.root + ">, not <request>");
    const std::string* typeText = request.Field("type");
    if (!typeText)
        return ServiceReply::Error(kCodeBadRequest, "the request has no type");
    // Fixed requests are formatted with a width of four; allow padding.
    const std::string type = Trim(*typeText);
    for (const Handler& handler : kHandlers) {
        if (handler.type == type) {
            try {
                return (this->*handler.handle)(request);
            } catch (const std::exception& error) {
                return ServiceReply::Error(kCodeServiceFailure, std::string("the service failed: ") + error.what());
            }
        }
    }
    return ServiceReply::Error(kCodeBadRequest, "unknown message type '" + type + "'");
}

ServiceReply CertificateService::ServiceTime(const XmlRequest&)
{
    const auto now = std::chrono::system_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    ServiceReply reply;
    reply.fields.emplace_back("code", std::string(kCodeSuccess));
    reply.fields.emplace_back("time", ServiceTimeText(now));
    reply.fields.emplace_back("passtime", std::to_string(millis));
    return reply;
}

ServiceReply CertificateService::IdentifyingCode(const XmlRequest&)
{
    const std::string code = NewIdentifyingCode();
    const bank::Bytes picture = RenderCodePicture(code, std::random_device{}());
    ServiceReply reply;
    reply.fields.emplace_back("code", std::string(kCodeSuccess));
    reply.fields.emplace_back("sessionId", sessions_.Open(code));
    reply.fields.emplace_back("imageBase64", bank::Base64Line(picture));
    return reply;
}

} // namespace varden::bankserver
