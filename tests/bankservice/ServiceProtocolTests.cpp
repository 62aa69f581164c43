// The field requests, reply check B and the readers of the 5xxx and 2001
// replies, from canned texts; the trace of a retrieve exchange.
#include "bankservice/HttpsXMLDataProcess.h"

#include "core/Misc.h"
#include "engine/XMLDom.h"
#include "platform/Owners.h"
#include "platform/Result.h"
#include "support/PlainListener.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::wstring, std::wstring>>;

// Wraps the given element markup in an XML declaration and a response root, so each canned reply
// below differs only in its fields. For example, Reply("<code>2000</code>") gives a document whose
// root has one child, code.
std::string Reply(const std::string& fields)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response>" + fields + "</response>";
}

// The root's element children of a UTF-8 document, names and texts in order.
Fields RootFields(const std::string& xml, std::wstring* pRootName = nullptr)
{
    // Reads only the direct children of the root. A child whose text comes back null is recorded
    // with an empty string, so <result/> and <result></result> read the same.
    Fields fields;
    ComPtr<IXMLDOMDocument> document;
    // A failed load is recorded by the EXPECT but the test goes on. The null check below then
    // returns an empty list, so a caller comparing fields sees a mismatch instead of a crash.
    EXPECT_EQ(S_OK, LoadXMLDom(reinterpret_cast<const BYTE*>(xml.data()), static_cast<DWORD>(xml.size()),
                               document.put()));
    if (!document) {
        return fields;
    }
    ComPtr<IXMLDOMNode> root;
    EXPECT_EQ(S_OK, GetXMLRootNode(document.get(), root.put()));
    // The root's name is fetched only when a pointer is passed; the request tests use it to check
    // for "request".
    if (pRootName != nullptr) {
        UniqueBstr name;
        root->get_nodeName(name.put());
        *pRootName = name.get();
    }
    ComPtr<IXMLDOMNode> child;
    root->get_firstChild(child.put());
    // Walks siblings in document order. Moving next into child releases the previous node on each
    // turn, and the loop ends when get_nextSibling leaves the pointer empty.
    while (child) {
        UniqueBstr name;
        UniqueBstr text;
        child->get_nodeName(name.put());
        child->get_text(text.put());
        fields.emplace_back(name.get(), text ? std::wstring(text.get()) : std::wstring());
        ComPtr<IXMLDOMNode> next;
        child->get_nextSibling(next.put());
        child = std::move(next);
    }
    return fields;
}

// The request document inside a recorded POST: "AssistantMessage=" and the
// document's bytes as hex digits.
std::string PostedDocument(const std::string& request)
{
    // The body starts after the blank line that ends the HTTP headers. A request without one fails
    // the test and yields an empty document.
    const size_t at = request.find("\r\n\r\n");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no body";
        return std::string();
    }
    const std::string body = request.substr(at + 4);
    const std::string prefix = "AssistantMessage=";
    EXPECT_EQ(0u, body.compare(0, prefix.size(), prefix));
    std::string document;
    // Digits are read in pairs after the prefix, so a body of "AssistantMessage=3C72" turns "3C"
    // and "72" into two bytes. A lone trailing digit is left out by the i + 1 bound.
    for (size_t i = prefix.size(); i + 1 < body.size(); i += 2) {
        document.push_back(static_cast<char>(std::stoi(body.substr(i, 2), nullptr, 16)));
    }
    return document;
}

std::string Base64(const std::string& text)
{
    std::string base64;
    // A failed encode is recorded by the EXPECT, and the string is returned with whatever it then
    // holds.
    EXPECT_EQ(S_OK, Base64EncodeEx(reinterpret_cast<const BYTE*>(text.data()), text.size(), base64));
    return base64;
}

// A 3 x 2 picture, 24 bits a pixel, as a BMP file.
std::vector<BYTE> SmallBitmapFile()
{
    // BMP rows are padded to a multiple of 4 bytes. Three pixels at 3 bytes each make 9 bytes,
    // rounded up to 12, and two rows give 24 bytes of pixel data.
    const DWORD cbRow = 12;  // 9 bytes of pixels, padded to 4
    const DWORD cbPixels = cbRow * 2;
    BITMAPFILEHEADER file = {};
    BITMAPINFOHEADER info = {};
    // 0x4D42 is the "BM" signature of a BMP file, stored little-endian.
    file.bfType = 0x4D42;
    // The pixels follow the two headers directly, so the file size is the size of both headers
    // plus the 24 pixel bytes.
    file.bfOffBits = sizeof(file) + sizeof(info);
    file.bfSize = file.bfOffBits + cbPixels;
    info.biSize = sizeof(info);
    info.biWidth = 3;
    info.biHeight = 2;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    info.biSizeImage = cbPixels;
    // Every byte starts as 0x7F and the headers are then copied over the front, so all pixel bytes
    // share that value.
    std::vector<BYTE> bytes(file.bfSize, 0x7F);
    memcpy(bytes.data(), &file, sizeof(file));
    memcpy(bytes.data() + sizeof(file), &info, sizeof(info));
    return bytes;
}

// Sample inputs for the trace test. Each value is searched for verbatim in the captured trace, and
// the identity and card numbers are long enough that their masked forms show a run of stars before
// the last four characters.
const wchar_t kIdentityId[] = L"11010519491231002X";
const wchar_t kCardId[] = L"6222020200112233445";
const wchar_t kPassword[] = L"c2XeyHXuBMMdk2T9h9XmABXwvWIt";
const wchar_t kSessionId[] = L"sess-4fd3a9c07b2e";
const wchar_t kSmsCode[] = L"Q7Z3";

}  // namespace

// ---- Requests ----------------------------------------------------------------

TEST(ComposeFieldRequests, TypeFirstThenFieldsInTableOrder)
{
    // One row per request type: a label for SCOPED_TRACE, a captureless lambda that fills the
    // request string, and the expected root children in order, with type always first.
    struct Case {
        const char* name;
        HRESULT (*compose)(std::string&);
        Fields want;
    };
    const Case cases[] = {
        {"5001",
         [](std::string& r) { return ComposeKeyAllowRetrieveRequestXML(L"SN1", L"AB12", L"S1", r); },
         {{L"type", L"5001"}, {L"serialNo", L"SN1"}, {L"authCode", L"AB12"}, {L"sessionId", L"S1"}}},
        {"5002",
         [](std::string& r) {
             return ComposeCertAllowRetrieveRequestXML(L"S1", L"AB12", L"SN1", L"ID1", L"CARD1", L"PW1", r);
         },
         {{L"type", L"5002"}, {L"identityId", L"ID1"}, {L"cardId", L"CARD1"}, {L"password", L"PW1"},
          {L"authCode", L"AB12"}, {L"serialNo", L"SN1"}, {L"sessionId", L"S1"}}},
        {"5011",
         [](std::string& r) { return ComposeKeyAllowRenewRequestXML(L"SN1", L"AB12", L"S1", r); },
         {{L"type", L"5011"}, {L"serialNo", L"SN1"}, {L"authCode", L"AB12"}, {L"sessionId", L"S1"}}},
        {"5012",
         [](std::string& r) { return ComposeCertAllowRenewRequestXML(L"S1", L"AB12", L"SN1", L"SIG", L"CERT", r); },
         {{L"type", L"5012"}, {L"Signature", L"SIG"}, {L"Cert", L"CERT"}, {L"serialNo", L"SN1"},
          {L"authCode", L"AB12"}, {L"sessionId", L"S1"}}},
        {"5013",
         [](std::string& r) { return ComposeDownLoadCertRequestXML(L"S1", L"SN1", L"AB12", L"P10", L"DC", r); },
         {{L"type", L"5013"}, {L"serialNo", L"SN1"}, {L"authCode", L"AB12"}, {L"p10", L"P10"},
          {L"DownLoadCode", L"DC"}, {L"sessionId", L"S1"}}},
    };
    // Each composed request must load as XML and carry exactly the listed children in that order.
    // Its root must be "request", and it must start with the XML declaration at offset 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request;
        ASSERT_EQ(S_OK, c.compose(request));
        std::wstring rootName;
        EXPECT_EQ(c.want, RootFields(request, &rootName));
        EXPECT_EQ(L"request", rootName);
        EXPECT_EQ(0u, request.find("<?xml")) << request;
    }
}

TEST(ComposeFieldRequests, MarkupInValuesIsEscapedAndSurvivesTheRoundTrip)
{
    // A value that would break out of its element if inserted as text, and
    // non-ASCII text that must arrive as UTF-8.
    const std::wstring value = L"a<b>&c</serialNo><x>\u4e2d";
    std::string request;
    ASSERT_EQ(S_OK, ComposeCertAllowRetrieveRequestXML(L"S1", L"AB12", value.c_str(), L"ID1", L"CARD1",
                                                       L"p<&>w", request));
    // Had the serial number been inserted raw, "<x>" would appear as markup. Finding none, and
    // finding "&lt;&amp;&gt;" from the password, shows that both values were escaped.
    EXPECT_EQ(std::string::npos, request.find("<x>"));
    EXPECT_NE(std::string::npos, request.find("&lt;&amp;&gt;")) << request;
    EXPECT_NE(std::string::npos, request.find("\xE4\xB8\xAD")) << request;
    const Fields fields = RootFields(request);
    ASSERT_EQ(7u, fields.size());
    // In the 5002 order checked above, index 5 is serialNo and index 3 is password. Both parsed
    // texts must equal the inputs exactly once they are unescaped.
    EXPECT_EQ(value, fields[5].second);
    EXPECT_EQ(L"p<&>w", fields[3].second);
}

TEST(ComposeFieldRequests, MissingArgumentsAreRefused)
{
    // The string is preset so the last check can show that a refused call leaves the output as it
    // was. Each call passes exactly one NULL, each time in a different argument position.
    std::string request = "before";
    EXPECT_EQ(E_INVALIDARG, ComposeKeyAllowRetrieveRequestXML(NULL, L"A", L"S", request));
    EXPECT_EQ(E_INVALIDARG, ComposeCertAllowRetrieveRequestXML(L"S", L"A", L"SN", L"ID", L"CARD", NULL, request));
    EXPECT_EQ(E_INVALIDARG, ComposeKeyAllowRenewRequestXML(L"SN", L"A", NULL, request));
    EXPECT_EQ(E_INVALIDARG, ComposeCertAllowRenewRequestXML(L"S", L"A", L"SN", NULL, L"C", request));
    EXPECT_EQ(E_INVALIDARG, ComposeDownLoadCertRequestXML(L"S", L"SN", L"A", L"P", NULL, request));
    EXPECT_EQ("before", request);
}

TEST(MaskIdentityText, KeepsOnlyTheLastFour)
{
    // The expected results follow one pattern. Eighteen characters give 14 stars then "002X", and
    // five give one star then "2345". Exactly four characters come back as four stars, and empty
    // input stays empty.
    EXPECT_EQ(L"**************002X", MaskIdentityText(kIdentityId));
    EXPECT_EQ(L"*2345", MaskIdentityText(L"12345"));
    EXPECT_EQ(L"****", MaskIdentityText(L"1234"));
    EXPECT_EQ(L"", MaskIdentityText(L""));
}

// Secrets stay out of the trace: the whole retrieve request pair goes out
// (5001 then 5002) and the download request is built, with everything
// recorded.
TEST(ServiceTrace, RetrieveExchangeKeepsSecretsOutAndMasksNumbers)
{
    // The listener answers each POST with the same allowed reply, so both the 5001 and 5002 steps
    // of SubmitSMSCodeRequest get an allowed result.
    PlainListener bank(PlainListener::OkResponse(Reply("<code>2000</code><result>1</result>")), true);
    const std::wstring base = bank.Url(L"http", L"");
    TraceCapture capture;
    wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
    ASSERT_EQ(S_OK, SubmitSMSCodeRequest(base.c_str(), L"AB12", kSessionId, L"KEY-SN-0042", kIdentityId, kCardId,
                                         kPassword, wszMessage));
    std::string request;
    // Nothing is sent here. The 5013 request is only built, so that whatever its building writes
    // to the trace is captured along with the exchange.
    ASSERT_EQ(S_OK, ComposeDownLoadCertRequestXML(kSessionId, L"KEY-SN-0042", L"AB12", L"MIIBP10", kSmsCode, request));

    const std::wstring all = capture.AllText();
    // This guards against a pass that proves nothing. Without the serial number in the trace, the
    // absence checks below would pass even if nothing had been traced.
    ASSERT_NE(std::wstring::npos, all.find(L"KEY-SN-0042")) << "the trace recorded nothing of the exchange";
    for (const wchar_t* secret : {kPassword, kSessionId, kSmsCode, kIdentityId, kCardId}) {
        // The failure message narrows each wchar_t to a char, which keeps these ASCII sample
        // values readable.
        EXPECT_EQ(std::wstring::npos, all.find(secret)) << "in the trace: " << std::string(secret, secret + wcslen(secret));
    }
    // The numbers appear masked, their first characters nowhere.
    EXPECT_NE(std::wstring::npos, all.find(L"identityId=**************002X"));
    // The card number has 19 characters, so it is masked as 15 stars followed by "3445".
    EXPECT_NE(std::wstring::npos, all.find(L"cardId=***************3445"));
    // The leading six digits of each number are checked on their own, so a form masked only at its
    // end would still fail.
    EXPECT_EQ(std::wstring::npos, all.find(L"110105"));
    EXPECT_EQ(std::wstring::npos, all.find(L"622202"));
    // Other fields are traced whole.
    EXPECT_NE(std::wstring::npos, all.find(L"AB12"));

    // The wire carried everything, in the order of the table.
    const std::vector<std::string> posted = bank.Requests();
    // Only the 5001 and 5002 requests reach the wire; building the 5013 request posts nothing.
    ASSERT_EQ(2u, posted.size());
    // The second body must carry the unmasked values. This shows that masking applies to the trace
    // and not to what is sent.
    EXPECT_EQ(L"5001", RootFields(PostedDocument(posted[0]))[0].second);
    const Fields fields = RootFields(PostedDocument(posted[1]));
    EXPECT_EQ((Fields{{L"type", L"5002"}, {L"identityId", kIdentityId}, {L"cardId", kCardId},
                      {L"password", kPassword}, {L"authCode", L"AB12"}, {L"serialNo", L"KEY-SN-0042"},
                      {L"sessionId", kSessionId}}),
              fields);
    // The second POST must target this path, with the space marking the end of the request target.
    EXPECT_NE(std::string::npos, posted[1].find("POST /per/cfcacomm.do "));
}

// ---- Reply check B and the allowed flag --------------------------------------------

TEST(ParseAllowRetrieveResponseXML, CodesResultsAndMessages)
{
    // want is a DWORD so that literals with the high bit set fit the initializer; each is cast
    // back to HRESULT when compared. A wantAllowed of 7 means the flag must keep its preset value.
    struct Case {
        const char* label;
        std::string reply;
        DWORD want;
        BOOL wantAllowed;
        const wchar_t* wantCode;
        const wchar_t* wantMessage;
    };
    // The order of code and result does not matter. Result 1 allows; 2 or an empty result succeeds
    // but does not allow. A reply with an ER code fills the code buffer, and fills the message
    // only if the reply has one.
    const Case cases[] = {
        {"allowed", Reply("<code>2000</code><result>1</result>"), S_OK, TRUE, L"", L"untouched"},
        {"result 2", Reply("<result>2</result><code>2000</code>"), S_OK, FALSE, L"", L"untouched"},
        {"result empty", Reply("<code>2000</code><result/>"), S_OK, FALSE, L"", L"untouched"},
        {"result 0", Reply("<code>2000</code><result>0</result>"), 0xA0001A32, 7, L"", L"untouched"},
        {"no result", Reply("<code>2000</code>"), 0xA0001A30, 7, L"", L"untouched"},
        {"no code", Reply("<result>1</result>"), 0xA0001A30, 7, L"", L"untouched"},
        {"ER05 with message", Reply("<code>ER05</code><message>card locked</message>"), 0x80072F78, 7, L"ER05",
         L"card locked"},
        // The ER table of check A plays no part here.
        {"ER26", Reply("<code>ER26</code><result>1</result>"), 0x80072F78, 7, L"ER26", L"untouched"},
        {"er26", Reply("<code>er26</code>"), 0x80072F78, 7, L"er26", L"untouched"},
        {"not XML", "<response><code>2000", 0x800705B9, 7, L"", L"untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // 7 is neither TRUE nor FALSE, so rows expecting 7 show the flag was never written.
        BOOL bAllowed = 7;
        wchar_t wszCode[SERVICE_ERROR_CODE_CHARS] = {};
        wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = L"untouched";
        EXPECT_EQ(static_cast<HRESULT>(c.want),
                  ParseAllowRetrieveResponseXML(c.reply.data(), static_cast<DWORD>(c.reply.size()), &bAllowed,
                                                wszCode, wszMessage));
        EXPECT_EQ(c.wantAllowed, bAllowed);
        EXPECT_STREQ(c.wantCode, wszCode);
        EXPECT_STREQ(c.wantMessage, wszMessage);
    }
}

TEST(CheckCertDownloadXMLResponseCodeValue, LongCodeAndMessageAreCutToTheirBuffers)
{
    // The expectations below show the code cut to 63 characters and the message to its first 511,
    // so "TAIL" is lost. Each is still terminated, since the buffers are compared as strings.
    const std::string longCode(100, 'C');
    const std::string longMessage = std::string(511, 'm') + "TAIL";
    const std::string reply = Reply("<code>" + longCode + "</code><message>" + longMessage + "</message>");
    // Guards around the buffers catch a write past their ends.
    struct {
        wchar_t code[SERVICE_ERROR_CODE_CHARS];
        wchar_t guard1[4];
        wchar_t message[SERVICE_ERROR_MESSAGE_CHARS];
        wchar_t guard2[4];
    } buffers;
    // Fills the whole struct, buffers and guards alike, with '#'. Dividing by sizeof(wchar_t)
    // turns the byte size into a character count.
    wmemset(reinterpret_cast<wchar_t*>(&buffers), L'#', sizeof(buffers) / sizeof(wchar_t));
    std::string cert = "before";
    EXPECT_EQ(SERVICE_E_RESPONSE_CODE, ParseCertificateDownloadResponseXML(reply.data(), static_cast<DWORD>(reply.size()),
                                                                         cert, buffers.code, buffers.message));
    EXPECT_EQ(std::wstring(63, L'C'), buffers.code);
    EXPECT_EQ(std::wstring(511, L'm'), buffers.message);
    EXPECT_EQ(std::wstring(4, L'#'), std::wstring(buffers.guard1, 4));
    EXPECT_EQ(std::wstring(4, L'#'), std::wstring(buffers.guard2, 4));
    // On an error reply the certificate output keeps its earlier contents.
    EXPECT_EQ("before", cert);
}

TEST(ParseKeyAllowRenewResponseXML, DecodesSourceToTheTextToSign)
{
    // The text mixes ASCII with UTF-8 bytes, which shows Source is base64-decoded and then read as
    // UTF-8 into the wide result.
    const std::string text = "renew:KEY-SN-0042:20261213 \xE4\xB8\xAD\xE6\x96\x87";
    const std::string reply = Reply("<code>2000</code><result>1</result><Source>" + Base64(text) + "</Source>");
    BOOL bAllowed = FALSE;
    std::wstring source;
    ASSERT_EQ(S_OK, ParseKeyAllowRenewResponseXML(reply.data(), static_cast<DWORD>(reply.size()), &bAllowed, source,
                                                  NULL, NULL));
    EXPECT_TRUE(bAllowed);
    EXPECT_EQ(L"renew:KEY-SN-0042:20261213 \u4e2d\u6587", source);

    struct Case {
        const char* label;
        std::string reply;
        DWORD want;
    };
    const Case bad[] = {
        {"no Source", Reply("<code>2000</code><result>1</result>"), 0xA0001A30},
        {"result 0", Reply("<code>2000</code><result>0</result><Source>YQ==</Source>"), 0xA0001A32},
        {"not UTF-8", Reply("<code>2000</code><result>1</result><Source>/w==</Source>"), 0x80070459},
        {"ER", Reply("<code>ER01</code><Source>YQ==</Source>"), 0x80072F78},
    };
    // Each bad reply must return its own result and leave both outputs as they were, even when the
    // reply carries a decodable Source.
    for (const Case& c : bad) {
        SCOPED_TRACE(c.label);
        BOOL bOut = 7;
        std::wstring out = L"before";
        EXPECT_EQ(static_cast<HRESULT>(c.want),
                  ParseKeyAllowRenewResponseXML(c.reply.data(), static_cast<DWORD>(c.reply.size()), &bOut, out, NULL,
                                                NULL));
        EXPECT_EQ(7, bOut);
        EXPECT_EQ(L"before", out);
    }
}

TEST(ParseCertAllowRenewRequestXML, HandsOutTheDownloadCode)
{
    // Result 2 succeeds with the flag cleared, yet the download code is still handed out. NULL
    // code and message buffers are accepted.
    const std::string reply = Reply("<code>2000</code><DownLoadCode>DL-9931</DownLoadCode><result>2</result>");
    BOOL bAllowed = TRUE;
    std::wstring code;
    ASSERT_EQ(S_OK, ParseCertAllowRenewRequestXML(reply.data(), static_cast<DWORD>(reply.size()), &bAllowed, code,
                                                  NULL, NULL));
    EXPECT_FALSE(bAllowed);
    EXPECT_EQ(L"DL-9931", code);
    const std::string missing = Reply("<code>2000</code><result>1</result>");
    code = L"before";
    // A reply without DownLoadCode gives VARDEN_E_NOT_FOUND even with result 1, and the code
    // output keeps its old text.
    EXPECT_EQ(VARDEN_E_NOT_FOUND, ParseCertAllowRenewRequestXML(missing.data(), static_cast<DWORD>(missing.size()),
                                                                &bAllowed, code, NULL, NULL));
    EXPECT_EQ(L"before", code);
}

TEST(ParseCertificateDownloadResponseXML, CertificateOrTheServicesError)
{
    std::string cert;
    const std::string ok = Reply("<code>2000</code><cert>MIIBcert==</cert>");
    // The cert element's text is returned as it stands, still in base64.
    ASSERT_EQ(S_OK, ParseCertificateDownloadResponseXML(ok.data(), static_cast<DWORD>(ok.size()), cert, NULL, NULL));
    EXPECT_EQ("MIIBcert==", cert);

    // The UTF-8 message must come back as wide text. The cert still holds the value from the
    // earlier call, which shows the error path does not clear it.
    const std::string er05 = Reply("<code>ER05</code><message>\xE7\x9F\xAD\xE4\xBF\xA1 code expired</message>");
    wchar_t wszCode[SERVICE_ERROR_CODE_CHARS] = {};
    wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
    EXPECT_EQ(SERVICE_E_RESPONSE_CODE, ParseCertificateDownloadResponseXML(er05.data(), static_cast<DWORD>(er05.size()),
                                                                         cert, wszCode, wszMessage));
    EXPECT_STREQ(L"ER05", wszCode);
    EXPECT_STREQ(L"\u77ed\u4fe1 code expired", wszMessage);
    EXPECT_EQ("MIIBcert==", cert);

    const std::string noCert = Reply("<code>2000</code>");
    // A success code with no cert element gives the same not-found result as a missing download
    // code.
    EXPECT_EQ(VARDEN_E_NOT_FOUND,
              ParseCertificateDownloadResponseXML(noCert.data(), static_cast<DWORD>(noCert.size()), cert, NULL, NULL));
}

// ---- The identifying-code picture -----------------------------------------------------

TEST(ParseIdentifyingCode, LoadsThePictureAndTheSession)
{
    const std::vector<BYTE> bmp = SmallBitmapFile();
    const std::string picture(bmp.begin(), bmp.end());
    // The BMP is base64-encoded into imageBase64. The parser must hand back the same bytes and
    // read width 3 and height 2 from its header.
    const std::string reply = Reply("<code>2000</code><sessionId>S-77</sessionId><imageBase64>" + Base64(picture) +
                                    "</imageBase64>");
    Picture image;
    std::wstring session;
    ASSERT_EQ(S_OK, ParseIdentifyingCode(reply.data(), static_cast<DWORD>(reply.size()), image, session));
    EXPECT_EQ(L"S-77", session);
    EXPECT_EQ(3, image.Width);
    EXPECT_EQ(2, image.Height);
    EXPECT_TRUE(image.Bitmap);
    EXPECT_EQ(bmp, image.Data);
}

TEST(ParseIdentifyingCode, BadRepliesHandOutNothing)
{
    const std::vector<BYTE> bmp = SmallBitmapFile();
    const std::string picture = Base64(std::string(bmp.begin(), bmp.end()));
    struct Case {
        const char* label;
        std::string reply;
        DWORD want;
    };
    // Upper-case ER26 gets a result of its own, while lower-case er26 gets the same value the
    // allowed-retrieve test expects for every ER code. An empty picture and bytes that are no
    // picture give the same result.
    const Case cases[] = {
        {"ER26", Reply("<code>ER26</code><sessionId>S</sessionId><imageBase64>" + picture + "</imageBase64>"),
         0xA000FF05},
        {"er26", Reply("<code>er26</code>"), 0x80072F78},
        {"no session", Reply("<code>2000</code><imageBase64>" + picture + "</imageBase64>"), 0xA0001A30},
        {"no picture", Reply("<code>2000</code><sessionId>S</sessionId>"), 0xA0001A30},
        {"empty picture", Reply("<code>2000</code><sessionId>S</sessionId><imageBase64/>"), 0x8007000D},
        {"not a picture",
         Reply("<code>2000</code><sessionId>S</sessionId><imageBase64>" + Base64("not an image at all") +
               "</imageBase64>"),
         0x8007000D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Picture image;
        std::wstring session = L"before";
        EXPECT_EQ(static_cast<HRESULT>(c.want),
                  ParseIdentifyingCode(c.reply.data(), static_cast<DWORD>(c.reply.size()), image, session));
        // The session keeps its preset text and no bitmap is produced, even for ER26, whose reply
        // does carry a sessionId.
        EXPECT_EQ(L"before", session);
        EXPECT_FALSE(image.Bitmap);
    }
}
