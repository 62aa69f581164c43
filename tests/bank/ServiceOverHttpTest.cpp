// Whole retrieve and renew sequences against a running demo bank, the
// /demo/ endpoints that show a test the codes a customer would read, and the
// fault switches that force an error or a broken connection per message type.
#include <gtest/gtest.h>

#include <map>

#include <openssl/x509.h>

#include "BankProcess.h"
#include "CustomerSide.h"
#include "common/Base64.h"
#include "server/service/RequestXml.h"

namespace {

using namespace varden::testing;
namespace bank = varden::bank;
using varden::bankserver::EscapeXmlText;
using varden::bankserver::ParseRequestXml;

using Fields = std::vector<std::pair<std::string, std::string>>;
// The key serial sent as serialNo in every 5001, 5002, 5011, 5012 and 5013 request of these tests.
constexpr const char* kSerial = "VRDB-KEY-HTTP-7";

// pki_ is declared before bank_, so it is built first and pki_.dir() exists when the bank process
// starts. Members are initialised in declaration order, whatever order the initializer list shows,
// and destroyed in reverse, so bank_ goes before pki_.
class DemoBank {
public:
    // extraArgs are passed on to the bank's command line, for example {"--fail-type",
    // "5013=ER05"}.
    explicit DemoBank(std::vector<std::string> extraArgs = {})
        : bank_(BankStartOptions{.pki = pki_.dir(), .extraArgs = std::move(extraArgs)})
    {
    }

    // Posts one request as the assistant does; the reply's fields by name.
    std::map<std::string, std::string> Post(const std::string& type, const Fields& fields)
    {
        // Values are escaped but names are not, and fields keep their given order. The request
        // goes over TLS to the service port. Error codes such as ER05 still arrive with status
        // 200, since the code sits in the body. The parser refuses repeated fields, so the map
        // cannot lose a duplicate.
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<request><type>" + type + "</type>";
        for (const auto& [name, value] : fields)
            xml += "<" + name + ">" + EscapeXmlText(value) + "</" + name + ">";
        xml += "</request>\r\n";
        const WireResult wire =
            Exchange(bank_.ports().service, MakeRequest("POST", "/per/cfcacomm.do", AssistantBody(xml)), Tls());
        const HttpMessage reply = ParseResponse(wire.bytes);
        EXPECT_EQ(200, reply.status) << wire.error;
        std::map<std::string, std::string> answer;
        for (auto& [name, value] : ParseRequestXml(reply.body).fields)
            answer[name] = value;
        return answer;
    }

    // Unlike Post, this sends no declaration and does not parse the reply. It returns the raw wire
    // result, so a test can see how the connection ended even when no response arrives.
    WireResult PostRaw(const std::string& type, const Fields& fields)
    {
        std::string xml = "<request><type>" + type + "</type>";
        for (const auto& [name, value] : fields)
            xml += "<" + name + ">" + EscapeXmlText(value) + "</" + name + ">";
        xml += "</request>";
        return Exchange(bank_.ports().service, MakeRequest("POST", "/per/cfcacomm.do", AssistantBody(xml)), Tls());
    }

    // A GET on any port; the tests use it for the /demo/ endpoints on both the service and the
    // https port.
    HttpMessage Demo(int port, const std::string& target)
    {
        return ParseResponse(Exchange(port, MakeRequest("GET", target), Tls()).bytes);
    }

    // The fault switches live at /__control/faults on the http port. A POST carries its body as
    // text/plain; any other method sends no body. The tests add switch lines with POST and clear
    // them with DELETE.
    HttpMessage Control(const std::string& method, const std::string& body = {})
    {
        return ParseResponse(
            Exchange(bank_.ports().http,
                     MakeRequest(method, "/__control/faults",
                                 method == "POST" ? std::optional<std::string>(body) : std::nullopt, "text/plain"))
                .bytes);
    }

    // 1001, 2001 and the picture's code read from /demo/captcha.
    void Begin(std::string& passtime, std::string& id, std::string& code)
    {
        // The order matters. 1001 supplies the passtime that AskForSms later seals with the
        // password, 2001 opens the session, and /demo/captcha returns that session's picture code
        // as its plain body.
        passtime = Post("1001", {})["passtime"];
        id = Post("2001", {})["sessionId"];
        const HttpMessage captcha = Demo(bank_.ports().service, "/demo/captcha?sessionId=" + id);
        EXPECT_EQ(200, captcha.status);
        code = captcha.body;
    }

    // Through 5001 and 5002; returns the SMS code read from /demo/sms.
    std::string AskForSms(const std::string& passtime, const std::string& id, const std::string& code)
    {
        // 5001 checks the key serial and the picture code. 5002 sends the customer's identity,
        // card and password, where the password is sealed with the service's password key over
        // "passtime|password" from the same sequence's 1001. Both must answer code 2000 with
        // result 1. /demo/sms then returns the SMS code that the bank made for the session.
        const auto key = Post("5001", {{"serialNo", kSerial}, {"authCode", code}, {"sessionId", id}});
        EXPECT_EQ("2000", key.at("code"));
        EXPECT_EQ("1", key.at("result"));
        const auto customer = Post("5002", {{"identityId", kDemoIdentityId},
                                            {"cardId", kDemoCardId},
                                            {"password", SealPassword(pki_.passwordKey(),
                                                                      passtime + "|" + kDemoPassword)},
                                            {"authCode", code},
                                            {"serialNo", kSerial},
                                            {"sessionId", id}});
        EXPECT_EQ("2000", customer.at("code")) << customer.at("message");
        EXPECT_EQ("1", customer.at("result"));
        const HttpMessage sms = Demo(bank_.ports().service, "/demo/sms?sessionId=" + id);
        EXPECT_EQ(200, sms.status);
        return sms.body;
    }

    // Every exchange in these tests goes over TLS, the control port included.
    static WireOptions Tls() { return WireOptions{.tls = true}; }
    ServicePki& pki() { return pki_; }
    BankProcess& process() { return bank_; }

private:
    ServicePki pki_;
    BankProcess bank_;
};

// A full retrieve: 1001, 2001, the picture code, 5001, 5002 and the SMS code, then 5013 with a
// fresh 1024-bit RSA key's certificate request and the SMS code as DownLoadCode. The issued
// certificate must verify under the bank CA, carry the requested public key and have the demo
// subject.
TEST(ServiceOverHttp, AWholeRetrieve)
{
    DemoBank bank;
    std::string passtime, id, code;
    bank.Begin(passtime, id, code);
    ASSERT_EQ(4u, code.size());
    // The e-banking host tells the same code.
    EXPECT_EQ(code, bank.Demo(bank.process().ports().https, "/demo/captcha?sessionId=" + id).body);
    // There is no SMS code until 5002 has succeeded, so /demo/sms answers 404 at this point.
    EXPECT_EQ(404, bank.Demo(bank.process().ports().service, "/demo/sms?sessionId=" + id).status)
        << "no SMS code yet";

    const std::string sms = bank.AskForSms(passtime, id, code);
    ASSERT_EQ(4u, sms.size());
    const auto rsa = NewRsaKey(1024);
    const auto reply = bank.Post("5013", {{"serialNo", kSerial},
                                          {"authCode", code},
                                          {"p10", P10Text(MakeP10(rsa.get()))},
                                          {"DownLoadCode", sms},
                                          {"sessionId", id}});
    ASSERT_EQ("2000", reply.at("code")) << reply.at("message");
    const bank::X509Ptr cert = ParseCertificateBase64(reply.at("cert"));
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(1, X509_verify(cert.get(), X509_get0_pubkey(bank.pki().bankCa())));
    EXPECT_EQ(1, EVP_PKEY_eq(rsa.get(), X509_get0_pubkey(cert.get())));
    EXPECT_EQ("/O=Varden Bank/OU=vrdb/CN=Demo Customer", NameOf(X509_get_subject_name(cert.get())));

    // The log must record the SMS line and the 5013 summary, and it must never hold the plain
    // trade password, even though 5002 carried it sealed.
    const std::string log = bank.process().Log();
    EXPECT_NE(std::string::npos, log.find("sms: code " + sms + " sent to Demo Customer")) << log;
    EXPECT_NE(std::string::npos, log.find("(type 5013, code 2000)")) << log;
    EXPECT_EQ(std::string::npos, log.find(kDemoPassword)) << "the trade password is never logged";
}

// Renewal uses an existing SM2 certificate issued by the bank CA. 5011 returns Source, Base64 text
// to be signed. 5012 takes that text signed with the old key, together with the old certificate,
// and returns a DownLoadCode. 5013 then issues a certificate for a new key that keeps the old
// subject.
TEST(ServiceOverHttp, AWholeRenewOfAnSm2Certificate)
{
    DemoBank bank;
    const auto oldKey = NewSm2Key();
    const bank::X509Ptr old = IssueCertificate(oldKey.get(), "O=Varden Bank, OU=vrdb, CN=Renewing Customer",
                                               bank.pki().bankCa(), bank.pki().bankCaKey(), -300 * 86400L,
                                               20 * 86400L);
    std::string passtime, id, code;
    bank.Begin(passtime, id, code);
    const auto key = bank.Post("5011", {{"serialNo", kSerial}, {"authCode", code}, {"sessionId", id}});
    ASSERT_EQ("2000", key.at("code"));
    ASSERT_EQ("1", key.at("result"));
    // This Base64Decode returns an optional that is empty when the text is not Base64.
    const auto source = bank::Base64Decode(key.at("Source"));
    ASSERT_TRUE(source.has_value());
    const std::string text(source->begin(), source->end());

    const auto allowed = bank.Post("5012", {{"Signature", SignContent(old.get(), oldKey.get(), text)},
                                            {"Cert", CertificateBase64(old.get())},
                                            {"serialNo", kSerial},
                                            {"authCode", code},
                                            {"sessionId", id}});
    ASSERT_EQ("2000", allowed.at("code")) << allowed.at("message");
    ASSERT_EQ("1", allowed.at("result"));

    const auto newKey = NewSm2Key();
    const auto reply = bank.Post("5013", {{"serialNo", kSerial},
                                          {"authCode", code},
                                          {"p10", P10Text(MakeP10(newKey.get()))},
                                          {"DownLoadCode", allowed.at("DownLoadCode")},
                                          {"sessionId", id}});
    ASSERT_EQ("2000", reply.at("code")) << reply.at("message");
    const bank::X509Ptr cert = ParseCertificateBase64(reply.at("cert"));
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(1, X509_verify(cert.get(), X509_get0_pubkey(bank.pki().bankCa())));
    EXPECT_EQ(1, EVP_PKEY_eq(newKey.get(), X509_get0_pubkey(cert.get())));
    EXPECT_EQ(NameOf(X509_get_subject_name(old.get())), NameOf(X509_get_subject_name(cert.get())));
}

TEST(ServiceOverHttp, AForcedCodeAnswersInsteadOfTheService)
{
    // The switch makes every 5013 answer ER05 with a message that mentions the fault switch.
    DemoBank bank({"--fail-type", "5013=ER05"});
    std::string passtime, id, code;
    bank.Begin(passtime, id, code);
    const std::string sms = bank.AskForSms(passtime, id, code);
    const auto rsa = NewRsaKey(1024);
    // The same fields are posted twice. Success after the DELETE shows that the forced answer used
    // up neither the session nor the SMS code.
    const Fields download = {{"serialNo", kSerial},
                             {"authCode", code},
                             {"p10", P10Text(MakeP10(rsa.get()))},
                             {"DownLoadCode", sms},
                             {"sessionId", id}};
    const auto forced = bank.Post("5013", download);
    EXPECT_EQ("ER05", forced.at("code"));
    EXPECT_NE(std::string::npos, forced.at("message").find("fault switch")) << forced.at("message");

    // The forced answer left the session as it was: without the switch the
    // same request succeeds.
    EXPECT_EQ(200, bank.Control("DELETE").status);
    EXPECT_EQ("2000", bank.Post("5013", download).at("code"));
}

TEST(ServiceOverHttp, ATransportFaultHitsOneMessageType)
{
    DemoBank bank;
    // The line "type=5002 reset" makes only 5002 requests end with a connection reset. The 5001
    // below still answers normally, and the password is never checked because the reset comes
    // first.
    ASSERT_EQ(200, bank.Control("POST", "type=5002 reset\n").status);
    std::string passtime, id, code;
    bank.Begin(passtime, id, code);
    EXPECT_EQ("2000", bank.Post("5001", {{"serialNo", kSerial}, {"authCode", code}, {"sessionId", id}}).at("code"));
    const WireResult reset = bank.PostRaw("5002", {{"identityId", kDemoIdentityId},
                                                   {"cardId", kDemoCardId},
                                                   {"password", "AAAA"},
                                                   {"authCode", code},
                                                   {"serialNo", kSerial},
                                                   {"sessionId", id}});
    EXPECT_EQ(Closure::Reset, reset.closure);
    // No parseable response arrives before the reset, so ParseResponse yields status 0.
    EXPECT_EQ(0, ParseResponse(reset.bytes).status);

    // The /demo/ endpoints are never faulted, like the control endpoint.
    ASSERT_EQ(200, bank.Control("POST", "* status=503\n").status);
    EXPECT_EQ(code, bank.Demo(bank.process().ports().service, "/demo/captcha?sessionId=" + id).body);
    EXPECT_EQ(404, bank.Demo(bank.process().ports().service, "/demo/captcha?sessionId=nothing").status);
    EXPECT_EQ(400, bank.Demo(bank.process().ports().service, "/demo/sms").status);
}

TEST(ServiceOverHttp, BadStartOptionsAreNamed)
{
    TempDir dir;
    WriteBytes(dir / "customers.txt", ToBytes("customer 1234 42 abcdef Nobody\n"));
    const std::string program = VARDEN_BANK_EXE;
    // Port 0 is passed for every listener, so the run fails only on the customers file line. That
    // failure exits with 1 and names the file, the line and the identity-card field. A --fail-type
    // without "=CODE" exits with 2 and a usage hint.
    const ProcessResult badFile =
        RunProcess(program, {"serve", "--pki", TestPkiDir().string(), "--http-port", "0", "--https-port", "0",
                             "--service-port", "0", "--customers", (dir / "customers.txt").string()});
    EXPECT_EQ(1, badFile.exitCode);
    EXPECT_NE(std::string::npos, badFile.err.find("customers.txt: line 1: the identity-card number")) << badFile.err;
    const ProcessResult badType = RunProcess(program, {"serve", "--fail-type", "5013"});
    EXPECT_EQ(2, badType.exitCode);
    EXPECT_NE(std::string::npos, badType.err.find("--fail-type takes TYPE=CODE")) << badType.err;
}

} // namespace
