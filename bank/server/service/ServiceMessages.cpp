/*
 * Turns a POST body into a reply: the hex body is decoded and parsed, the trimmed `type` picks a
 * handler from kHandlers, and every refusal becomes a reply rather than an escaping exception. The
 * 5xxx handlers share one SessionState per session id through sessions_.With. Each first checks
 * the identifying code, then the flow and last step, so retrieve must run 5001, 5002, 5013 and
 * renew 5011, 5012, 5013 with one key. Values needed after the With call (SMS code, Source, the
 * answer, the issued certificate) are copied into locals inside the lambda and used outside it.
 */
#include "server/service/ServiceMessages.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>

#include <openssl/rand.h>

#include "common/Base64.h"
#include "common/Hex.h"
#include "common/OpenSslError.h"
#include "common/Pem.h"
#include "server/Log.h"
#include "server/service/CodePicture.h"
#include "server/service/PasswordValue.h"
#include "server/service/RenewCheck.h"

namespace varden::bankserver {
namespace {

// Maps one hex digit of either case to 0 to 15, and anything else to -1, which
// DecodeAssistantMessage treats as a refusal.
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

// Strips only ASCII space, tab, CR and LF from both ends and returns a copy; other white space is
// kept.
std::string Trim(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// A refusal: the reply's code and the text the customer is shown.
struct ReplyError {
    // Always one of the kCode constants, which view string literals, so the view stays valid after
    // the throw.
    std::string_view code;
    std::string message;
};

// The limit Need applies to serialNo; the other short fields use kMaxShortField.
constexpr std::size_t kMaxSerial = 64;
constexpr std::size_t kMaxShortField = 63;

// The text of a field the request must carry, trimmed; ER01 when it is
// missing, empty or longer than `limit`.
std::string Need(const XmlRequest& request, const char* name, std::size_t limit = kMaxShortField)
{
    const std::string* text = request.Field(name);
    // A field of white space only counts as missing, so an absent field and "  " get the same
    // message.
    if (!text || Trim(*text).empty())
        throw ReplyError{kCodeBadRequest, std::string("The request has no ") + name + "."};
    // The limit applies after trimming, so padding around a 63-character value does not make it
    // too long.
    std::string value = Trim(*text);
    if (value.size() > limit)
        throw ReplyError{kCodeBadRequest, std::string("The request's ") + name + " is longer than " +
                                              std::to_string(limit) + " characters."};
    return value;
}

// Different sizes fail without comparing. Otherwise bytes are compared after std::toupper in the
// current locale; taking unsigned char keeps bytes above 127 non-negative for toupper.
bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::toupper(x) == std::toupper(y);
           });
}

// One random byte per draw, kept only below 250: 250 is a multiple of 10, so each digit comes from
// exactly 25 byte values. Bytes 250 to 255 are drawn again, so the loop can take more than `count`
// draws. A failed RAND_bytes is handed to bank::CheckOpenSsl.
std::string RandomDigits(std::size_t count)
{
    std::string digits;
    while (digits.size() < count) {
        unsigned char byte = 0;
        bank::CheckOpenSsl(RAND_bytes(&byte, 1) == 1, "RAND_bytes (code)");
        if (byte < 250) // no bias toward low digits
            digits += static_cast<char>('0' + byte % 10);
    }
    return digits;
}

// Callers reach this only while wrong is below kMaxWrongTries, so with 3 tries, wrong 1 gives "2
// tries left" and wrong 2 gives "1 try left".
std::string TriesLeft(int wrong)
{
    const int left = kMaxWrongTries - wrong;
    return left == 1 ? "1 try left" : std::to_string(left) + " tries left";
}

// The checks every 5xxx request passes first: the session's identifying code
// must be the one typed, within its lifetime and tries, and once a flow has
// begun it runs for one key only.
void CheckAuthCode(SessionState& session, const std::string& authCode, Sessions::Clock::time_point now)
{
    // codeUsedUp is never reset on a session, so from here on every 5xxx request answers ER04
    // until 2001 opens a new session.
    if (session.codeUsedUp)
        throw ReplyError{kCodeAuthCodeGone, "The identifying code is no longer valid. Please get a new "
                                            "identifying-code picture and start again."};
    // The lifetime runs from session.opened, not from the last request: opened at 10:00:00, a
    // request at 10:05:01 is refused. Setting codeUsedUp makes later requests stop at the check
    // above.
    if (now - session.opened > kCodeLifetime) {
        session.codeUsedUp = true;
        throw ReplyError{kCodeAuthCodeGone, "The identifying code has expired (it holds 5 minutes). Please get a "
                                            "new identifying-code picture and start again."};
    }
    // The counter is raised on the session passed in, even though the request is then refused.
    // With 3 tries, the first two wrong codes answer ER03 with the tries left, and the third uses
    // the code up and answers ER04. CertAllowRetrieve raises the same counter for wrong customer
    // data.
    if (!SameIgnoringCase(authCode, session.code)) {
        if (++session.wrongCodes >= kMaxWrongTries) {
            session.codeUsedUp = true;
            throw ReplyError{kCodeAuthCodeGone, "The identifying code was typed wrong 3 times and is no longer "
                                                "valid. Please get a new identifying-code picture."};
        }
        throw ReplyError{kCodeWrongAuthCode, "The identifying code is wrong. Please type the code shown in the "
                                             "picture (" + TriesLeft(session.wrongCodes) + ")."};
    }
}

// The serial is bound only once a flow has begun; while flow is None any key passes and the caller
// records it.
void CheckSameKey(const SessionState& session, const std::string& serial)
{
    if (session.flow != Flow::None && session.serial != serial)
        throw ReplyError{kCodeWrongStep, "This session was begun with another USB key. Please keep the same key "
                                         "inserted, get a new identifying-code picture and start again."};
}

// An SMS code or a download code, as 5013 carries it.
void CheckOneTimeCode(std::string& expected, Sessions::Clock::time_point sent, int& wrong, const std::string& typed,
                      Sessions::Clock::time_point now, const char* what)
{
    // An empty expected code means none is outstanding; clearing it is how expiry and the third
    // wrong try retire a code.
    if (expected.empty())
        throw ReplyError{kCodeSmsCodeGone, std::string("The ") + what + " is no longer valid. Please request a new "
                                                                         "one."};
    // Counted from `sent`, the time the code was made, so a code made at 10:00 is refused after
    // 10:05.
    if (now - sent > kCodeLifetime) {
        expected.clear();
        throw ReplyError{kCodeSmsCodeGone, std::string("The ") + what + " has expired (it holds 5 minutes). Please "
                                                                         "request a new one."};
    }
    // The same three-try rule as the identifying code, on the counter passed in (wrongSmsCodes or
    // wrongDownloadCodes), which the caller resets whenever a new code is made.
    if (!SameIgnoringCase(typed, expected)) {
        if (++wrong >= kMaxWrongTries) {
            expected.clear();
            throw ReplyError{kCodeSmsCodeGone, std::string("The ") + what + " was typed wrong 3 times and is no "
                                                                             "longer valid. Please request a new one."};
        }
        throw ReplyError{kCodeWrongSmsCode, std::string("The ") + what + " is wrong. Please type it again (" +
                                                TriesLeft(wrong) + ")."};
    }
}

// code 2000 and result 1 come first and the extra fields follow in the order given, so `code`
// stays the front field that ServiceReply::Code reads.
ServiceReply Allowed(std::vector<std::pair<std::string, std::string>> more = {})
{
    ServiceReply reply;
    reply.fields.emplace_back("code", std::string(kCodeSuccess));
    reply.fields.emplace_back("result", "1");
    for (auto& field : more)
        reply.fields.push_back(std::move(field));
    return reply;
}

// "Not allowed" is an answer, not an error: code 2000, result 2, and a
// message saying why.
ServiceReply NotAllowed(std::string message)
{
    // A refusal as an answer: HandleRequest passes it on like a success, not through its catch
    // blocks.
    ServiceReply reply;
    reply.fields.emplace_back("code", std::string(kCodeSuccess));
    reply.fields.emplace_back("result", "2");
    reply.fields.emplace_back("message", std::move(message));
    return reply;
}

// Log lines carry only the first 8 characters of the session id; a shorter id is returned whole by
// substr.
std::string ShortId(const std::string& id)
{
    return id.substr(0, 8);
}

} // namespace

// HandleRequest scans this table in order and compares the trimmed type exactly, so "1001" matches
// and "01001" does not. A new type needs an entry here and a member declared in the class.
const CertificateService::Handler CertificateService::kHandlers[] = {
    {"1001", &CertificateService::ServiceTime},
    {"2001", &CertificateService::IdentifyingCode},
    {"5001", &CertificateService::KeyAllowRetrieve},
    {"5002", &CertificateService::CertAllowRetrieve},
    {"5011", &CertificateService::KeyAllowRenew},
    {"5012", &CertificateService::CertAllowRenew},
    {"5013", &CertificateService::DownloadCertificate},
};

// issuer_ is built from setup_.pkiDir after setup_ has taken the moved setup; this depends on
// setup_ being declared before issuer_ in the class.
CertificateService::CertificateService(Sessions& sessions, ServiceSetup setup)
    : sessions_(sessions), setup_(std::move(setup)), issuer_(setup_.pkiDir)
{
}

// Only values pass through EscapeXmlText; the element names are written as they are, and every
// name used in this file is a literal.
std::string ServiceReply::ToXml() const
{
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><response>)";
    for (const auto& [name, value] : fields)
        xml += "<" + name + ">" + EscapeXmlText(value) + "</" + name + ">";
    xml += "</response>";
    return xml;
}

// The error form has no `result` field, only the code and the message.
ServiceReply ServiceReply::Error(std::string_view code, std::string message)
{
    ServiceReply reply;
    reply.fields.emplace_back("code", std::string(code));
    reply.fields.emplace_back("message", std::move(message));
    return reply;
}

std::string DecodeAssistantMessage(std::string_view body)
{
    // The prefix is matched case-sensitively and must start the body exactly.
    if (!body.starts_with(kMessagePrefix))
        throw ServiceRequestError("the body does not start with \"AssistantMessage=\"");
    const std::string_view hex = body.substr(kMessagePrefix.size());
    // Checked before the loop so that reading hex[i + 1] never runs past the end.
    if (hex.size() % 2 != 0)
        throw ServiceRequestError("the request has an odd number of hex digits");
    // The limit applies to decoded bytes before any allocation: 600000 hex digits decode to 300000
    // bytes, over 262144, and are refused.
    if (hex.size() / 2 > kMaxRequestXml)
        throw ServiceRequestError("the request is larger than " + std::to_string(kMaxRequestXml) + " bytes");
    std::string text;
    text.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexValue(hex[i]);
        const int low = HexValue(hex[i + 1]);
        // The offset counts from the start of the body, including the 17-character prefix, and
        // names the pair's first digit: a bad digit at hex index 4 or 5 reports offset 21.
        if (high < 0 || low < 0)
            throw ServiceRequestError("the request holds a character that is not a hex digit (at offset " +
                                      std::to_string(kMessagePrefix.size() + i) + ")");
        // Two digits make one byte, for example "3C" gives 3 * 16 + 12 = 60, the '<' character.
        text += static_cast<char>(high * 16 + low);
    }
    return text;
}

std::string ServiceTimeText(std::chrono::system_clock::time_point when)
{
    // gmtime_r gives UTC fields; tm_year counts from 1900 and tm_mon from 0, hence the
    // adjustments, and the result is always 14 digits in a 32-byte buffer.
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
    // Only decoding and parsing errors are caught here; everything after parsing is answered
    // inside HandleRequest.
    try {
        request = ParseRequestXml(DecodeAssistantMessage(body));
    } catch (const ServiceRequestError& error) {
        return ServiceReply::Error(kCodeBadRequest, error.what());
    } catch (const XmlError& error) {
        return ServiceReply::Error(kCodeBadRequest, std::string("the request is not a readable document: ") +
                                                        error.what());
    }
    // `type` is written only when the document parsed and has a type field; otherwise the caller's
    // string is left as it was.
    if (type) {
        if (const std::string* text = request.Field("type"))
            *type = Trim(*text);
    }
    return HandleRequest(request);
}

std::string CertificateService::MessageTypeOf(std::string_view body)
{
    // Decodes and parses the body again on its own, and any std::exception ends in the empty
    // string.
    try {
        const XmlRequest request = ParseRequestXml(DecodeAssistantMessage(body));
        if (const std::string* text = request.Field("type"))
            return Trim(*text);
    } catch (const std::exception&) {
    }
    return {};
}

ServiceReply CertificateService::HandleRequest(const XmlRequest& request)
{
    // The root must be exactly <request>; the name is echoed back in the message.
    if (request.root != "request")
        return ServiceReply::Error(kCodeBadRequest, "the root element is <" + request.root + ">, not <request>");
    const std::string* typeText = request.Field("type");
    if (!typeText)
        return ServiceReply::Error(kCodeBadRequest, "the request has no type");
    // Fixed requests are formatted with a width of four; allow padding.
    const std::string type = Trim(*typeText);
    // The first matching entry handles the request; if none matches, the loop falls through to the
    // unknown-type error.
    for (const Handler& handler : kHandlers) {
        if (handler.type == type) {
            try {
                return (this->*handler.handle)(request);
            } catch (const ReplyError& error) {
                return ServiceReply::Error(error.code, error.message);
            } catch (const std::exception& error) {
                return ServiceReply::Error(kCodeServiceFailure, std::string("the service failed: ") + error.what());
            }
        }
    }
    return ServiceReply::Error(kCodeBadRequest, "unknown message type '" + type + "'");
}

ServiceReply CertificateService::ServiceTime(const XmlRequest&)
{
    // One reading of the clock feeds both fields, so `time` and `passtime` describe the same
    // instant.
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
    // Every 2001 opens a fresh session holding the code, which may evict the oldest session when
    // the store is full. The picture is drawn with a seed from std::random_device.
    const std::string code = NewIdentifyingCode();
    const bank::Bytes picture = RenderCodePicture(code, std::random_device{}());
    ServiceReply reply;
    reply.fields.emplace_back("code", std::string(kCodeSuccess));
    reply.fields.emplace_back("sessionId", sessions_.Open(code));
    reply.fields.emplace_back("imageBase64", bank::Base64Line(picture));
    return reply;
}

ServiceReply CertificateService::KeyAllowRetrieve(const XmlRequest& request)
{
    // All fields are read before the session is touched, so a missing field answers ER01 without
    // spending a try.
    const std::string serial = Need(request, "serialNo", kMaxSerial);
    const std::string authCode = Need(request, "authCode");
    const std::string id = Need(request, "sessionId");
    // Taken from sessions_.Now(), the clock Sessions::Open uses for `opened`, so the lifetime
    // check compares like with like.
    const auto now = sessions_.Now();
    const bool live = sessions_.With(id, [&](SessionState& session) {
        CheckAuthCode(session, authCode, now);
        // A renewing session cannot switch to retrieving, but a new or retrieving one may run 5001
        // again, which sets lastStep back to "5001".
        if (session.flow == Flow::Renew)
            throw ReplyError{kCodeWrongStep, "This session is renewing a certificate. Please get a new "
                                             "identifying-code picture to retrieve one."};
        CheckSameKey(session, serial);
        // The flow and key are bound before KeyRefused is asked, so a refused key still ties this
        // session to that key.
        session.flow = Flow::Retrieve;
        session.serial = serial;
        session.lastStep = "5001";
    });
    if (!live)
        throw ReplyError{kCodeUnknownSession, "The session is unknown or has expired. Please get a new "
                                              "identifying-code picture."};
    // Asked after the With call; a refused key gets the not-allowed answer (2000, result 2), not
    // an error code.
    if (setup_.customers.KeyRefused(serial))
        return NotAllowed("This USB key cannot receive a certificate. Please contact Varden Bank.");
    return Allowed();
}

ServiceReply CertificateService::CertAllowRetrieve(const XmlRequest& request)
{
    const std::string identityId = Need(request, "identityId");
    const std::string cardId = Need(request, "cardId");
    // The password field holds a value opened with the private key in password.key, hence its
    // larger limit.
    const std::string passwordValue = Need(request, "password", 4096);
    const std::string authCode = Need(request, "authCode");
    const std::string serial = Need(request, "serialNo", kMaxSerial);
    const std::string id = Need(request, "sessionId");
    const auto now = sessions_.Now();
    std::string sms;
    std::string customerName;
    const bool live = sessions_.With(id, [&](SessionState& session) {
        CheckAuthCode(session, authCode, now);
        // lastStep must be exactly "5001", so repeating 5002 after it succeeded answers ER05 until
        // 5001 runs again.
        if (session.flow != Flow::Retrieve || session.lastStep != "5001")
            throw ReplyError{kCodeWrongStep, "Please let the assistant check the USB key (5001) before asking "
                                             "for the SMS code."};
        CheckSameKey(session, serial);
        // The key file is read on every 5002.
        const bank::EvpPkeyPtr key = bank::ReadPrivateKeyPem(setup_.pkiDir / "password.key");
        std::string password;
        try {
            // OpenPasswordValue gets the system wall clock, not the sessions' clock; its errors
            // become ER07.
            password = OpenPasswordValue(key.get(), passwordValue, std::chrono::system_clock::now());
        } catch (const PasswordValueError& error) {
            throw ReplyError{kCodeBadPasswordValue, std::string("The trade password could not be read (") +
                                                        error.what() + "). Please type it again."};
        }
        const Customer* customer = setup_.customers.Find(identityId, cardId);
        // An unknown identity and card pair and a wrong password give the same answer.
        const bool match = customer != nullptr && SamePassword(password, customer->password);
        // Overwrites the plain password once it has been compared.
        std::fill(password.begin(), password.end(), '\0');
        if (!match) {
            // Wrong customer data cost a try of the session, so guessing
            // passwords needs a new picture every three guesses.
            if (++session.wrongCodes >= kMaxWrongTries)
                session.codeUsedUp = true;
            // The third failure uses the code up, and the message then asks for a new picture.
            throw ReplyError{kCodeWrongCustomer,
                             "The identity-card number, bank-card number and trade password do not match our "
                             "records. Please check them and try again" +
                                 std::string(session.codeUsedUp ? " with a new identifying-code picture." : ".")};
        }
        session.customerName = customer->name;
        // A new four-digit code replaces any earlier one. lastSmsCode keeps a copy that
        // Sessions::SmsCodeOf returns even after smsCode is cleared by expiry or wrong tries.
        session.smsCode = RandomDigits(4);
        session.lastSmsCode = session.smsCode;
        session.smsSent = now;
        // A new code gets the full number of tries.
        session.wrongSmsCodes = 0;
        session.lastStep = "5002";
        // Copied out so the log line below can be written after the With call.
        sms = session.smsCode;
        customerName = customer->name;
    });
    if (!live)
        throw ReplyError{kCodeUnknownSession, "The session is unknown or has expired. Please get a new "
                                              "identifying-code picture."};
    // The SMS code and the customer's name go to the server log with the short session id.
    LogLine("sms: code " + sms + " sent to " + customerName + " (session " + ShortId(id) + "...)");
    return Allowed();
}

ServiceReply CertificateService::KeyAllowRenew(const XmlRequest& request)
{
    const std::string serial = Need(request, "serialNo", kMaxSerial);
    const std::string authCode = Need(request, "authCode");
    const std::string id = Need(request, "sessionId");
    const auto now = sessions_.Now();
    std::string source;
    const bool live = sessions_.With(id, [&](SessionState& session) {
        CheckAuthCode(session, authCode, now);
        // A retrieving session cannot switch to renewing.
        if (session.flow == Flow::Retrieve)
            throw ReplyError{kCodeWrongStep, "This session is retrieving a certificate. Please get a new "
                                             "identifying-code picture to renew one."};
        CheckSameKey(session, serial);
        // Returning early leaves `source` empty and the session untouched; the empty text is what
        // turns into the not-allowed answer below.
        if (setup_.customers.KeyRefused(serial))
            return;
        // 16 random bytes, written as lowercase hex, make each Source text different.
        std::uint8_t nonce[16];
        bank::CheckOpenSsl(RAND_bytes(nonce, sizeof nonce) == 1, "RAND_bytes (renewal text)");
        session.flow = Flow::Renew;
        session.serial = serial;
        session.lastStep = "5011";
        // The text to sign has CRLF-separated lines: a title, the key serial, the UTC time and the
        // nonce.
        session.source = "Varden Bank certificate renewal\r\nkey: " + serial + "\r\ntime: " +
                         ServiceTimeText(std::chrono::system_clock::now()) + "\r\nnonce: " + bank::LowerHex(nonce);
        // Any earlier 5012 result is dropped, so a repeated 5011 starts the renewal over.
        session.renewCertificate.clear();
        session.downloadCode.clear();
        source = session.source;
    });
    if (!live)
        throw ReplyError{kCodeUnknownSession, "The session is unknown or has expired. Please get a new "
                                              "identifying-code picture."};
    if (source.empty())
        return NotAllowed("This USB key cannot renew its certificate. Please contact Varden Bank.");
    // The Source text's bytes are sent Base64-encoded.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(source.data());
    return Allowed({{"Source", bank::Base64Line(std::span(bytes, source.size()))}});
}

ServiceReply CertificateService::CertAllowRenew(const XmlRequest& request)
{
    const std::string signature = Need(request, "Signature", 64 * 1024);
    const std::string certText = Need(request, "Cert", 64 * 1024);
    const std::string serial = Need(request, "serialNo", kMaxSerial);
    const std::string authCode = Need(request, "authCode");
    const std::string id = Need(request, "sessionId");
    const auto now = sessions_.Now();
    std::optional<ServiceReply> answer;
    const bool live = sessions_.With(id, [&](SessionState& session) {
        CheckAuthCode(session, authCode, now);
        // Needs lastStep "5011" and an unused Source; after one 5012, Source is empty, so another
        // 5012 needs a new 5011.
        if (session.flow != Flow::Renew || session.lastStep != "5011" || session.source.empty())
            throw ReplyError{kCodeWrongStep, "Please let the assistant check the USB key (5011) before sending "
                                             "the certificate to renew."};
        CheckSameKey(session, serial);
        // The text is signed once: whatever the outcome, the next attempt
        // needs a new one from 5011.
        const std::string source = std::move(session.source);
        // A moved-from string is left in an unspecified state, so it is cleared explicitly.
        session.source.clear();
        // One wall-clock reading serves both the certificate check and the renewal-window check.
        const auto wallClock = std::chrono::system_clock::now();
        bank::X509Ptr cert;
        try {
            // A certificate refusal answers ER10 and a signature refusal ER11; either way the
            // Source is already spent.
            cert = CheckRenewCertificate(certText, setup_.pkiDir, wallClock);
        } catch (const RenewError& error) {
            throw ReplyError{kCodeBadCertificate, error.what()};
        }
        try {
            CheckSourceSignature(signature, cert.get(), source);
        } catch (const RenewError& error) {
            throw ReplyError{kCodeBadSignature, error.what()};
        }
        // Outside the window the answer is not-allowed. lastStep stays "5011" but with no Source,
        // so 5013 is refused and a new 5011 is needed.
        if (!DueForRenewal(cert.get(), wallClock)) {
            answer = NotAllowed("The certificate can be renewed only in the three months before it expires.");
            return;
        }
        // The checked certificate is kept as DER so that 5013 can copy its subject.
        session.renewCertificate = bank::CertificateToDer(cert.get());
        session.downloadCode = RandomDigits(6);
        session.downloadCodeSent = now;
        session.wrongDownloadCodes = 0;
        session.lastStep = "5012";
        // Once the lambda runs, it either throws or sets `answer`, so the dereference below always
        // finds a value when `live` is true.
        answer = Allowed({{"DownLoadCode", session.downloadCode}});
    });
    if (!live)
        throw ReplyError{kCodeUnknownSession, "The session is unknown or has expired. Please get a new "
                                              "identifying-code picture."};
    return *answer;
}

ServiceReply CertificateService::DownloadCertificate(const XmlRequest& request)
{
    const std::string serial = Need(request, "serialNo", kMaxSerial);
    const std::string authCode = Need(request, "authCode");
    const std::string p10 = Need(request, "p10", 64 * 1024);
    const std::string downloadCode = Need(request, "DownLoadCode");
    const std::string id = Need(request, "sessionId");
    const auto now = sessions_.Now();
    IssuedCertificate issued;
    const bool live = sessions_.With(id, [&](SessionState& session) {
        // The identifying code and the key are checked before the step, so a request on a used-up
        // session answers ER04 whatever its flow.
        CheckAuthCode(session, authCode, now);
        CheckSameKey(session, serial);
        CustomerRequest customer;
        bank::X509Ptr old;
        // The flow and last step decide which one-time code is checked and what names the
        // certificate: retrieve takes the SMS code and the customer's name as the common name,
        // renew takes the download code and the old certificate's subject.
        if (session.flow == Flow::Retrieve && session.lastStep == "5002") {
            CheckOneTimeCode(session.smsCode, session.smsSent, session.wrongSmsCodes, downloadCode, now,
                             "SMS code");
            customer.commonName = session.customerName;
        } else if (session.flow == Flow::Renew && session.lastStep == "5012") {
            CheckOneTimeCode(session.downloadCode, session.downloadCodeSent, session.wrongDownloadCodes,
                             downloadCode, now, "download code");
            const unsigned char* p = session.renewCertificate.data();
            // Parses the DER stored at 5012; d2i_X509 advances p past what it read.
            old.reset(d2i_X509(nullptr, &p, static_cast<long>(session.renewCertificate.size())));
            bank::CheckOpenSsl(old != nullptr, "d2i_X509 (certificate being renewed)");
            // The subject pointer points into `old`, which stays alive in this scope until
            // IssueForCustomer has run.
            customer.subject = X509_get_subject_name(old.get());
        } else {
            throw ReplyError{kCodeWrongStep, "The certificate can be downloaded only after the SMS code (retrieve) "
                                             "or the renewal check (renew) succeeded."};
        }
        // An empty result means the text was not Base64, and an empty decoding is refused too.
        const auto der = bank::Base64Decode(p10);
        if (!der || der->empty())
            throw ReplyError{kCodeBadRequestP10, "The certificate request is not Base64 text."};
        try {
            // IssueError answers ER12; any other exception from issuing reaches HandleRequest and
            // becomes ER99.
            issued = issuer_.IssueForCustomer(*der, customer);
        } catch (const IssueError& error) {
            throw ReplyError{kCodeBadRequestP10, std::string("The certificate request was refused: ") +
                                                     error.what() + "."};
        }
        // The flow is complete: the picture's code has served its purpose.
        session.codeUsedUp = true;
        // Together with codeUsedUp, any later request on this session answers ER04.
        session.flow = Flow::None;
        session.lastStep.clear();
        session.downloadCode.clear();
    });
    if (!live)
        throw ReplyError{kCodeUnknownSession, "The session is unknown or has expired. Please get a new "
                                              "identifying-code picture."};
    LogLine("issue: certificate " + issued.serialNumber + " for " + issued.subject + " (session " + ShortId(id) +
            "...)");
    // The success reply carries the issued certificate's DER as Base64 and has no `result` field.
    ServiceReply reply;
    reply.fields.emplace_back("code", std::string(kCodeSuccess));
    reply.fields.emplace_back("cert", bank::Base64Line(issued.der));
    return reply;
}

} // namespace varden::bankserver
