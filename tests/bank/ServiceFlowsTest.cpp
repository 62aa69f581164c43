// The certificate service's retrieve and renew flows without the network:
// every request is a parsed document handed to the service, every key,
// request and signature is made here with OpenSSL as a customer's key would.
#include <gtest/gtest.h>

#include <map>

#include <openssl/x509.h>

#include "CustomerSide.h"
#include "common/Base64.h"
#include "server/service/ServiceMessages.h"

namespace {

using namespace varden::testing;
using namespace varden::bankserver;
namespace bank = varden::bank;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kSerial = "VRDB-KEY-0042";
constexpr long kDay = 24 * 3600;

// Turns Base64 text into a byte string for the tests to search. Text that does not decode yields a
// fixed marker, so a failing check prints something readable instead of dereferencing an empty
// result.
std::string FromBase64(const std::string& text)
{
    const auto bytes = bank::Base64Decode(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not Base64>");
}

// One response from the service, flattened into a name-to-value map. If a name appears more than
// once, the last value wins.
struct Answer {
    std::map<std::string, std::string> fields;
    std::string Code() const { return fields.at("code"); }
    std::string operator[](const std::string& name) const
    {
        const auto found = fields.find(name);
        return found == fields.end() ? std::string("<none>") : found->second;
    }
};

// Prints every field for failure messages. Each value is cut to 200 characters so that a Base64
// certificate does not flood the output.
std::ostream& operator<<(std::ostream& out, const Answer& answer)
{
    for (const auto& [name, value] : answer.fields)
        out << name << "=" << value.substr(0, 200) << " ";
    return out;
}

// One demo bank's service with its own PKI and a clock the test moves.
class ServiceRig {
public:
    // service_ is built from pki_ and sessions_, so it must stay declared after both. Members are
    // initialised in declaration order, not in the order of this list.
    ServiceRig() : service_(sessions_, ServiceSetup{pki_.dir(), Customers::Demo()})
    {
        // Sessions read the time through this lambda, which returns now_. Advance therefore ages
        // sessions without waiting. Certificate validity is still judged against the real clock,
        // as BankCertificate and ExpectIssuedByBankCa show.
        sessions_.SetClock([this] { return now_; });
    }

    // The request carries "type" first, then the given fields in order. Fields are taken by value
    // so they can be moved in. No network is involved: the parsed request goes straight to
    // HandleRequest.
    Answer Send(const std::string& type, std::vector<std::pair<std::string, std::string>> fields)
    {
        XmlRequest request;
        request.root = "request";
        request.fields.emplace_back("type", type);
        for (auto& field : fields)
            request.fields.push_back(std::move(field));
        Answer answer;
        for (const auto& [name, value] : service_.HandleRequest(request).fields)
            answer.fields[name] = value;
        return answer;
    }

    // A new session from a 2001 picture; the code it shows.
    std::string Open(std::string* code = nullptr)
    {
        // A 2001 request with no fields opens a session. The code the picture would show is read
        // from sessions_ directly, standing in for a person reading it.
        const Answer answer = Send("2001", {});
        const std::string id = answer["sessionId"];
        if (code)
            *code = *sessions_.CodeOf(id);
        return id;
    }

    Answer KeyRetrieve(const std::string& id, const std::string& code, const std::string& serial = kSerial)
    {
        return Send("5001", {{"serialNo", serial}, {"authCode", code}, {"sessionId", id}});
    }
    Answer CustomerRetrieve(const std::string& id, const std::string& code, const std::string& password,
                            const std::string& identity = kDemoIdentityId, const std::string& serial = kSerial)
    {
        return Send("5002", {{"identityId", identity},
                             {"cardId", kDemoCardId},
                             {"password", password},
                             {"authCode", code},
                             {"serialNo", serial},
                             {"sessionId", id}});
    }
    Answer KeyRenew(const std::string& id, const std::string& code, const std::string& serial = kSerial)
    {
        return Send("5011", {{"serialNo", serial}, {"authCode", code}, {"sessionId", id}});
    }
    Answer CertRenew(const std::string& id, const std::string& code, const std::string& signature,
                     const std::string& cert)
    {
        return Send("5012", {{"Signature", signature},
                             {"Cert", cert},
                             {"serialNo", kSerial},
                             {"authCode", code},
                             {"sessionId", id}});
    }
    Answer Download(const std::string& id, const std::string& code, const std::string& p10,
                    const std::string& downloadCode)
    {
        return Send("5013", {{"serialNo", kSerial},
                             {"authCode", code},
                             {"p10", p10},
                             {"DownLoadCode", downloadCode},
                             {"sessionId", id}});
    }

    std::string GoodPassword() { return SealPasswordAt(pki_.passwordKey(), kDemoPassword); }
    std::string Sms(const std::string& id) { return *sessions_.SmsCodeOf(id); }

    // A session through 5001 and 5002: its id, code and SMS code.
    std::string ReadyToRetrieve(std::string& code, std::string& sms)
    {
        const std::string id = Open(&code);
        EXPECT_EQ("1", KeyRetrieve(id, code)["result"]);
        EXPECT_EQ("2000", CustomerRetrieve(id, code, GoodPassword()).Code());
        sms = Sms(id);
        return id;
    }

    // A certificate of the bank CA for `key` that expires in `days` days.
    bank::X509Ptr BankCertificate(EVP_PKEY* key, long days, const std::string& subject = kOldSubject)
    {
        // Both offsets are seconds from the present, since kDay is 86400. Example: days = 30 gives
        // a certificate valid from 300 days ago until 30 days ahead.
        return IssueCertificate(key, subject, pki_.bankCa(), pki_.bankCaKey(), -300 * kDay, days * kDay);
    }

    void Advance(seconds by) { now_ += by; }
    const ServicePki& pki() const { return pki_; }

    // The subject given to old certificates. The renew test checks that the new certificate keeps
    // it.
    static constexpr const char* kOldSubject = "O=Varden Bank, OU=vrdb, CN=Old Customer 7";

private:
    ServicePki pki_;
    Sessions sessions_;
    // Starts at the real present, so certificates issued against the real clock and the session
    // clock agree until Advance is called.
    Sessions::Clock::time_point now_ = Sessions::Clock::now();
    CertificateService service_;
};

// The checks below verify the signature with the bank CA's public key and compare the issuer name
// with the CA's subject. They also confirm that the certified key equals the request's key, and
// that the validity window contains the real current time.
void ExpectIssuedByBankCa(const ServiceRig& rig, X509* cert, EVP_PKEY* key)
{
    // ASSERT in a void function returns at once, so the checks below never touch a null
    // certificate.
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(1, X509_verify(cert, X509_get0_pubkey(rig.pki().bankCa()))) << "signed by the bank CA";
    EXPECT_EQ(NameOf(X509_get_subject_name(rig.pki().bankCa())), NameOf(X509_get_issuer_name(cert)));
    EXPECT_EQ(1, EVP_PKEY_eq(key, X509_get0_pubkey(cert))) << "for the request's key";
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert)), 0);
}

TEST(ServiceFlows, RetrieveIssuesTheCustomersCertificateForTheRequestsKey)
{
    ServiceRig rig;
    std::string code;
    const std::string id = rig.Open(&code);
    // The picture's code is compared without regard to case.
    std::string lower = code;
    // Lowercases the code to show that 5001 accepts either case. The later steps still send the
    // code as shown.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Answer key = rig.KeyRetrieve(id, lower);
    EXPECT_EQ("2000", key.Code()) << key;
    EXPECT_EQ("1", key["result"]);
    const Answer customer = rig.CustomerRetrieve(id, code, rig.GoodPassword());
    EXPECT_EQ("2000", customer.Code()) << customer;
    EXPECT_EQ("1", customer["result"]);
    const std::string sms = rig.Sms(id);
    // Download uses this four-character code as its DownLoadCode.
    EXPECT_EQ(4u, sms.size());

    const auto rsa = NewRsaKey(1024);
    const Answer issued = rig.Download(id, code, P10Text(MakeP10(rsa.get())), sms);
    ASSERT_EQ("2000", issued.Code()) << issued;
    const bank::X509Ptr cert = ParseCertificateBase64(issued["cert"]);
    ExpectIssuedByBankCa(rig, cert.get(), rsa.get());
    // The request itself is built by MakeP10, yet the issued subject is the demo customer's name.
    // The service therefore sets the subject from its own customer data.
    EXPECT_EQ("/O=Varden Bank/OU=vrdb/CN=Demo Customer", NameOf(X509_get_subject_name(cert.get())))
        << "the customer's name under the bank's unit, not the request's subject";

    // The flow is over: the session's code is used up.
    EXPECT_EQ("ER04", rig.KeyRetrieve(id, code).Code());
}

TEST(ServiceFlows, RenewKeepsTheSubjectAndTakesAnSm2Key)
{
    ServiceRig rig;
    const auto oldKey = NewRsaKey(2048);
    // The old certificate has 30 days left. An 80-day certificate is accepted below, while a
    // 125-day one is refused as not yet within three months.
    const bank::X509Ptr old = rig.BankCertificate(oldKey.get(), 30);
    std::string code;
    const std::string id = rig.Open(&code);
    const Answer key = rig.KeyRenew(id, code);
    ASSERT_EQ("2000", key.Code()) << key;
    EXPECT_EQ("1", key["result"]);
    // Source is Base64 text containing the key serial. The customer must sign it, so the renewal
    // is bound to this key.
    const std::string source = FromBase64(key["Source"]);
    EXPECT_NE(std::string::npos, source.find(kSerial));

    // The old certificate and its key sign Source. A 2000 answer with result 1 carries the
    // DownLoadCode that step 5013 needs in place of an SMS code.
    const Answer allowed = rig.CertRenew(id, code, SignContent(old.get(), oldKey.get(), source),
                                         CertificateBase64(old.get()));
    ASSERT_EQ("2000", allowed.Code()) << allowed;
    EXPECT_EQ("1", allowed["result"]);
    ASSERT_NE("<none>", allowed["DownLoadCode"]);

    const auto sm2 = NewSm2Key();
    // The renewed certificate is for a new SM2 key, while the old certificate was RSA. A renewal
    // need not keep the key type.
    const Answer issued = rig.Download(id, code, P10Text(MakeP10(sm2.get())), allowed["DownLoadCode"]);
    ASSERT_EQ("2000", issued.Code()) << issued;
    const bank::X509Ptr cert = ParseCertificateBase64(issued["cert"]);
    ExpectIssuedByBankCa(rig, cert.get(), sm2.get());
    EXPECT_EQ(NameOf(X509_get_subject_name(old.get())), NameOf(X509_get_subject_name(cert.get())));
    // The key is written as id-ecPublicKey on the curve sm2p256v1.
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert.get());
    ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR* parameters = nullptr;
    // Reads the algorithm OID and its parameters from the certificate's SubjectPublicKeyInfo. For
    // an EC key, the parameter is the curve's object identifier.
    X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &parameters, spki);
    EXPECT_EQ(NID_X9_62_id_ecPublicKey, OBJ_obj2nid(algorithm));
    const void* curve = nullptr;
    int curveType = 0;
    X509_ALGOR_get0(nullptr, &curveType, &curve, parameters);
    // The curve must be a named OID. A parameter of any other type would make the cast on the next
    // line meaningless.
    ASSERT_EQ(V_ASN1_OBJECT, curveType);
    EXPECT_EQ(NID_sm2, OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(curve)));
}

TEST(ServiceFlows, RenewAcceptsSignaturesAsTheKeysMakeThem)
{
    const auto rsa = NewRsaKey(1024);
    const auto sm2 = NewSm2Key();
    struct Case {
        const char* what;
        EVP_PKEY* key;
        SignOptions options;
    };
    const Case cases[] = {
        {"RSA, content inside", rsa.get(), {}},
        {"RSA, detached", rsa.get(), {.detached = true}},
        {"SM2, 64 bytes in CryptoAPI's order", sm2.get(), {}},
        {"SM2, DER", sm2.get(), {.derSm2 = true}},
        {"SM2, detached", sm2.get(), {.detached = true}},
    };
    // Each case gets a new rig, so the old certificate must come from that rig's CA. An 80-day
    // remaining life is accepted here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceRig rig;
        const bank::X509Ptr old = rig.BankCertificate(c.key, 80);
        std::string code;
        const std::string id = rig.Open(&code);
        // Source is taken from a 5011 in this same session, and 5012 must sign exactly that text.
        const std::string source = FromBase64(rig.KeyRenew(id, code)["Source"]);
        const Answer answer =
            rig.CertRenew(id, code, SignContent(old.get(), c.key, source, c.options), CertificateBase64(old.get()));
        EXPECT_EQ("2000", answer.Code()) << answer;
        EXPECT_EQ("1", answer["result"]);
    }
}

TEST(ServiceFlows, RenewRefusesCertificatesAndSignaturesItCannotTrust)
{
    const auto key = NewRsaKey(2048);
    const auto otherKey = NewRsaKey(2048);
    const auto rogueRoot = NewRsaKey(2048);
    struct Case {
        const char* what;
        // the certificate sent and the signature over the text handed out
        std::function<std::pair<std::string, std::string>(ServiceRig&, const std::string& source)> make;
        const char* code;
        // A null result means the test does not check the result field. That only matters for
        // cases whose code is 2000.
        const char* result;  // for code 2000
        const char* message; // part of the message
    };
    // The lambdas capture the three keys by reference. The keys are declared outside the array and
    // loop, so they outlive every call.
    const Case cases[] = {
        {"expires in four months",
         [&](ServiceRig& rig, const std::string& source) {
             // 125 days left is still answered with code 2000, but with result 2 and a message
             // about three months, and no DownLoadCode.
             const auto cert = rig.BankCertificate(key.get(), 125);
             return std::pair(CertificateBase64(cert.get()), SignContent(cert.get(), key.get(), source));
         },
         "2000", "2", "three months"},
        {"expired",
         [&](ServiceRig& rig, const std::string& source) {
             // A notAfter two days in the past, so the certificate is already expired by the real
             // clock.
             const auto cert = IssueCertificate(key.get(), ServiceRig::kOldSubject, rig.pki().bankCa(),
                                                rig.pki().bankCaKey(), -400 * kDay, -2 * kDay);
             return std::pair(CertificateBase64(cert.get()), SignContent(cert.get(), key.get(), source));
         },
         "ER10", nullptr, "expired"},
        {"issued by someone else",
         [&](ServiceRig&, const std::string& source) {
             // A root made from rogueRoot's own key with no issuer certificate given. The leaf it
             // signs carries the real subject, yet the service refuses it as not issued by the
             // bank.
             const auto root = IssueCertificate(rogueRoot.get(), "CN=Varden Bank CA", nullptr, rogueRoot.get(),
                                                -kDay, 300 * kDay);
             const auto cert = IssueCertificate(key.get(), ServiceRig::kOldSubject, root.get(), rogueRoot.get(),
                                                -kDay, 30 * kDay);
             return std::pair(CertificateBase64(cert.get()), SignContent(cert.get(), key.get(), source));
         },
         "ER10", nullptr, "not issued by Varden Bank"},
        {"not a certificate",
         [&](ServiceRig&, const std::string&) { return std::pair(std::string("AAAA"), std::string("AAAA")); },
         "ER10", nullptr, "cannot be read"},
        {"signature over another text",
         [&](ServiceRig& rig, const std::string& source) {
             const auto cert = rig.BankCertificate(key.get(), 30);
             // Appending one character changes the signed content. A signature with content inside
             // is then reported as not over the renewal text.
             return std::pair(CertificateBase64(cert.get()), SignContent(cert.get(), key.get(), source + "x"));
         },
         "ER11", nullptr, "not the renewal text"},
        {"detached signature over another text",
         [&](ServiceRig& rig, const std::string& source) {
             const auto cert = rig.BankCertificate(key.get(), 30);
             // When detached, the content is not in the signature. The check instead fails as a
             // verification against Source.
             return std::pair(CertificateBase64(cert.get()),
                              SignContent(cert.get(), key.get(), source + "x", {.detached = true}));
         },
         "ER11", nullptr, "does not verify"},
        {"signed by another certificate's key",
         [&](ServiceRig& rig, const std::string& source) {
             const auto cert = rig.BankCertificate(key.get(), 30);
             const auto other = rig.BankCertificate(otherKey.get(), 30);
             // The certificate sent is for key, but the signature is made with the other
             // certificate and its key.
             return std::pair(CertificateBase64(cert.get()), SignContent(other.get(), otherKey.get(), source));
         },
         "ER11", nullptr, "not made with the certificate"},
        {"SHA-256 instead of SHA-1",
         [&](ServiceRig& rig, const std::string& source) {
             const auto cert = rig.BankCertificate(key.get(), 30);
             // Everything is valid except the digest. The expected message shows that renewal
             // signatures must use SHA-1.
             return std::pair(CertificateBase64(cert.get()),
                              SignContent(cert.get(), key.get(), source, {.md = EVP_sha256()}));
         },
         "ER11", nullptr, "SHA-1"},
        {"not a signature",
         [&](ServiceRig& rig, const std::string&) {
             const auto cert = rig.BankCertificate(key.get(), 30);
             return std::pair(CertificateBase64(cert.get()), std::string("MIIB"));
         },
         "ER11", nullptr, "no PKCS#7"},
    };
    // Each case opens its own session and fetches a new Source before building the certificate and
    // signature.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceRig rig;
        std::string code;
        const std::string id = rig.Open(&code);
        const std::string source = FromBase64(rig.KeyRenew(id, code)["Source"]);
        const auto [cert, signature] = c.make(rig, source);
        const Answer answer = rig.CertRenew(id, code, signature, cert);
        EXPECT_EQ(c.code, answer.Code()) << answer;
        if (c.result)
            EXPECT_EQ(c.result, answer["result"]);
        EXPECT_NE(std::string::npos, answer["message"].find(c.message)) << answer;
        // No refused case hands out a DownLoadCode, including the 2000 / result 2 case.
        EXPECT_EQ("<none>", answer["DownLoadCode"]);
        // The text was spent: a second try needs a new one from 5011.
        EXPECT_EQ("ER05", rig.CertRenew(id, code, signature, cert).Code());
    }
}

TEST(ServiceFlows, TheIdentifyingCodeHoldsFiveMinutesAndThreeTries)
{
    // One rig serves all three blocks, each with its own session. The clock moved in the second
    // block carries into the third, which only matters for sessions opened before it.
    ServiceRig rig;
    {
        SCOPED_TRACE("wrong three times");
        std::string code;
        const std::string id = rig.Open(&code);
        // The first two wrong codes get ER03 and report the tries left. The third wrong code
        // already gets ER04, and after that so does the right one.
        const Answer first = rig.KeyRetrieve(id, "0000");
        EXPECT_EQ("ER03", first.Code());
        EXPECT_NE(std::string::npos, first["message"].find("2 tries left")) << first;
        EXPECT_EQ("ER03", rig.KeyRetrieve(id, "0000").Code());
        EXPECT_EQ("ER04", rig.KeyRetrieve(id, "0000").Code());
        EXPECT_EQ("ER04", rig.KeyRetrieve(id, code).Code()) << "the right code comes too late";
    }
    {
        SCOPED_TRACE("expired");
        std::string code;
        const std::string id = rig.Open(&code);
        // Four minutes in, the code still works. One minute and one second more makes 5:01 since
        // the session opened. The lifetime is counted from Open, not from the last successful
        // step.
        rig.Advance(minutes(4));
        EXPECT_EQ("2000", rig.KeyRetrieve(id, code).Code());
        rig.Advance(minutes(1) + seconds(1));
        const Answer late = rig.CustomerRetrieve(id, code, rig.GoodPassword());
        EXPECT_EQ("ER04", late.Code());
        EXPECT_NE(std::string::npos, late["message"].find("expired")) << late;
    }
    {
        SCOPED_TRACE("unknown session and missing fields");
        std::string code;
        const std::string id = rig.Open(&code);
        // An id no session has is answered with ER02.
        EXPECT_EQ("ER02", rig.KeyRetrieve("0123456789abcdef0123456789abcdef", code).Code());
        const Answer missing = rig.Send("5001", {{"serialNo", kSerial}, {"sessionId", id}});
        EXPECT_EQ("ER01", missing.Code());
        EXPECT_NE(std::string::npos, missing["message"].find("authCode")) << missing;
        // This 5013 lacks p10 and comes before any 5001, and it gets ER01 rather than ER05.
        // Missing fields are reported before step order.
        EXPECT_EQ("ER01", rig.Send("5013", {{"serialNo", kSerial}, {"authCode", code}, {"sessionId", id},
                                            {"DownLoadCode", "1234"}})
                              .Code());
    }
}

TEST(ServiceFlows, StepsOutOfOrderOrForAnotherKeyAreRefused)
{
    // One valid request serves every case. Each case fails on order or key, never on the request's
    // content.
    const auto rsa = NewRsaKey(1024);
    const std::string p10 = P10Text(MakeP10(rsa.get()));
    struct Case {
        const char* what;
        std::function<Answer(ServiceRig&, const std::string& id, const std::string& code)> run;
    };
    const Case cases[] = {
        {"5002 before 5001",
         [](ServiceRig& rig, const std::string& id, const std::string& code) {
             return rig.CustomerRetrieve(id, code, rig.GoodPassword());
         }},
        {"5013 after 5001 only",
         [&](ServiceRig& rig, const std::string& id, const std::string& code) {
             // The result is ignored. Only the later step's answer is checked.
             rig.KeyRetrieve(id, code);
             return rig.Download(id, code, p10, "1234");
         }},
        {"5012 before 5011",
         [](ServiceRig& rig, const std::string& id, const std::string& code) {
             return rig.CertRenew(id, code, "AAAA", "AAAA");
         }},
        {"5013 after 5011 only",
         [&](ServiceRig& rig, const std::string& id, const std::string& code) {
             rig.KeyRenew(id, code);
             return rig.Download(id, code, p10, "1234");
         }},
        {"renew in a retrieve session",
         [](ServiceRig& rig, const std::string& id, const std::string& code) {
             rig.KeyRetrieve(id, code);
             return rig.KeyRenew(id, code);
         }},
        {"retrieve in a renew session",
         [](ServiceRig& rig, const std::string& id, const std::string& code) {
             rig.KeyRenew(id, code);
             return rig.KeyRetrieve(id, code);
         }},
        {"5002 for another key",
         [](ServiceRig& rig, const std::string& id, const std::string& code) {
             rig.KeyRetrieve(id, code);
             // 5001 named kSerial, so 5002 for a different serial is treated as out of order.
             return rig.CustomerRetrieve(id, code, rig.GoodPassword(), kDemoIdentityId, "VRDB-OTHER");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceRig rig;
        std::string code;
        const std::string id = rig.Open(&code);
        const Answer answer = c.run(rig, id, code);
        // Every out-of-order step gets ER05 and carries a message.
        EXPECT_EQ("ER05", answer.Code()) << answer;
        EXPECT_NE("<none>", answer["message"]);
    }
}

TEST(ServiceFlows, CustomerCheckRefusesWrongDataAndUnusablePasswords)
{
    struct Case {
        const char* what;
        std::function<std::string(const ServiceRig&)> password;
        std::string identity;
        const char* code;
    };
    const auto other = NewRsaKey(2048);
    // ER06 marks a password or identity that does not match. ER07 marks a password value the
    // service cannot use: too old, sealed under another key, or sent unsealed.
    const Case cases[] = {
        {"wrong password", [](const ServiceRig& rig) { return SealPasswordAt(rig.pki().passwordKey(), "135790"); },
         kDemoIdentityId, "ER06"},
        {"another customer's identity card",
         [](const ServiceRig& rig) { return SealPasswordAt(rig.pki().passwordKey(), kDemoPassword); },
         "11010519850615002X", "ER06"},
        {"stale password value",
         [](const ServiceRig& rig) {
             return SealPasswordAt(rig.pki().passwordKey(), kDemoPassword, minutes(-6));
         },
         kDemoIdentityId, "ER07"},
        {"sealed under another key", [&](const ServiceRig&) { return SealPasswordAt(other.get(), kDemoPassword); },
         kDemoIdentityId, "ER07"},
        {"the typed password itself", [](const ServiceRig&) { return std::string(kDemoPassword); },
         kDemoIdentityId, "ER07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceRig rig;
        std::string code;
        const std::string id = rig.Open(&code);
        rig.KeyRetrieve(id, code);
        const Answer answer = rig.CustomerRetrieve(id, code, c.password(rig), c.identity);
        EXPECT_EQ(c.code, answer.Code()) << answer;
        // A refused customer check never triggers an SMS.
        EXPECT_EQ("", rig.Sms(id)) << "no SMS went out";
    }

    // Guessing costs the session: the third wrong guess uses the code up.
    ServiceRig rig;
    std::string code;
    const std::string id = rig.Open(&code);
    // 5001 must pass first, or 5002 would be refused as out of order.
    rig.KeyRetrieve(id, code);
    const auto guess = [&](const char* password) {
        return rig.CustomerRetrieve(id, code, SealPasswordAt(rig.pki().passwordKey(), password)).Code();
    };
    // Wrong passwords count against the session. After three ER06 answers the code is used up, and
    // even the right password gets ER04.
    EXPECT_EQ("ER06", guess("111111"));
    EXPECT_EQ("ER06", guess("222222"));
    EXPECT_EQ("ER06", guess("333333"));
    EXPECT_EQ("ER04", guess(kDemoPassword));
}

TEST(ServiceFlows, DownloadChecksTheSmsCodeAndTheRequest)
{
    {
        SCOPED_TRACE("SMS code wrong, then used up");
        ServiceRig rig;
        std::string code, sms;
        const std::string id = rig.ReadyToRetrieve(code, sms);
        const auto rsa = NewRsaKey(1024);
        const std::string p10 = P10Text(MakeP10(rsa.get()));
        // Picks a value that is sure to differ from the real SMS code.
        const std::string wrong = sms == "0000" ? "1111" : "0000";
        EXPECT_EQ("ER08", rig.Download(id, code, p10, wrong).Code());
        EXPECT_EQ("ER08", rig.Download(id, code, p10, wrong).Code());
        // The third wrong SMS code gets ER09 instead of ER08, and from then on the right one is
        // refused as well.
        EXPECT_EQ("ER09", rig.Download(id, code, p10, wrong).Code());
        EXPECT_EQ("ER09", rig.Download(id, code, p10, sms).Code()) << "a new SMS code is needed";
        // 5001 and 5002 again send a new one.
        EXPECT_EQ("1", rig.KeyRetrieve(id, code)["result"]);
        EXPECT_EQ("2000", rig.CustomerRetrieve(id, code, rig.GoodPassword()).Code());
        EXPECT_EQ("2000", rig.Download(id, code, p10, rig.Sms(id)).Code());
    }

    const auto rsa = NewRsaKey(1024);
    const auto small = NewRsaKey(768);
    const auto sm2 = NewSm2Key();
    // A key on the P-256 curve, which the service must refuse as neither RSA nor SM2.
    const auto ec = bank::EvpPkeyPtr(EVP_EC_gen("P-256"));
    struct Case {
        const char* what;
        std::string p10;
        const char* message;
    };
    // Each request is refused with ER12, and part of the message names the problem.
    const Case cases[] = {
        {"RSA of 768 bits", P10Text(MakeP10(small.get())), "at least 1024"},
        {"signed by another key", P10Text(MakeP10(rsa.get(), {.signer = small.get()})), "does not verify"},
        {"SM2 signed with another identity", P10Text(MakeP10(sm2.get(), {.sm2Id = "ALICE123@YAHOO.COM"})),
         "does not verify"},
        {"P-256 key", P10Text(MakeP10(ec.get(), {.md = EVP_sha256()})), "neither RSA nor SM2"},
        {"not Base64", "MII*", "not Base64"},
        {"not a request", "AAAA", "no PKCS#10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceRig rig;
        std::string code, sms;
        // ReadyToRetrieve takes a new rig through 5001 and 5002 and returns the session's code and
        // SMS code.
        const std::string id = rig.ReadyToRetrieve(code, sms);
        const Answer answer = rig.Download(id, code, c.p10, sms);
        EXPECT_EQ("ER12", answer.Code()) << answer;
        EXPECT_NE(std::string::npos, answer["message"].find(c.message)) << answer;
        // A refused request leaves the flow open for a corrected one.
        EXPECT_EQ("2000", rig.Download(id, code, P10Text(MakeP10(rsa.get(), {.md = EVP_sha256()})), sms).Code());
    }
}

TEST(ServiceFlows, ARefusedKeyIsNotAllowed)
{
    ServiceRig rig;
    // The same serial is tried for retrieve (5001) and renew (5011), each in its own session of
    // one rig.
    for (const char* type : {"5001", "5011"}) {
        SCOPED_TRACE(type);
        std::string code;
        const std::string id = rig.Open(&code);
        const Answer answer =
            rig.Send(type, {{"serialNo", "VRDB-REFUSED-0001"}, {"authCode", code}, {"sessionId", id}});
        // A refused serial is still answered with 2000. The refusal shows as result 2 with a
        // message, and no Source is handed out.
        EXPECT_EQ("2000", answer.Code()) << answer;
        EXPECT_EQ("2", answer["result"]);
        EXPECT_EQ("<none>", answer["Source"]);
        EXPECT_NE("<none>", answer["message"]);
    }
}

} // namespace
