#include "platform/UIStrings.h"

#include "VardenProfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kLanguages[] = {0, 1, 2};

// The ids of StringIds.h, read from the header itself so that an id added
// there without its texts is caught.
std::vector<std::pair<std::string, UINT>> HeaderIds()
{
    std::ifstream in(STRING_IDS_HEADER);
    std::vector<std::pair<std::string, UINT>> ids;
    const std::regex define(R"(^#define\s+(IDS_\w+)\s+(\d+)\s*$)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, define))
            ids.emplace_back(m[1], static_cast<UINT>(std::stoul(m[2])));
    }
    return ids;
}

// The printf conversions of a format text, in order ("%%" is none).
std::vector<std::wstring> Conversions(const std::wstring& text)
{
    std::vector<std::wstring> found;
    const std::wregex conversion(LR"(%[-+ #0]*(\d+|\*)?(\.(\d+|\*))?(hh|h|ll|l|w|I64|I32|I)?[diouxXeEfgGcCsSpn%])");
    for (std::wsregex_iterator it(text.begin(), text.end(), conversion), end; it != end; ++it) {
        if (it->str() != L"%%")
            found.push_back(it->str());
    }
    return found;
}

// First in this file: several threads make the first lookups at once and
// all see the same complete tables.
TEST(UIStrings, ThreadsShareOneLoad)
{
    const auto ids = HeaderIds();
    ASSERT_FALSE(ids.empty());
    std::vector<std::thread> threads;
    std::vector<size_t> found(4, 0);
    for (size_t t = 0; t < found.size(); ++t) {
        threads.emplace_back([&, t] {
            for (const auto& id : ids)
                for (DWORD language : kLanguages)
                    found[t] += *LoadResString(id.second, language) != L'\0' ? 1 : 0;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (size_t count : found)
        EXPECT_EQ(ids.size() * 3, count);
}

TEST(UIStrings, EveryIdHasATextInEveryLanguage)
{
    const auto ids = HeaderIds();
    ASSERT_GT(ids.size(), 200u);
    for (const auto& id : ids) {
        for (DWORD language : kLanguages) {
            SCOPED_TRACE(id.first + " language " + std::to_string(language));
            LPCWSTR lpwText = FindUIString(id.second, UIStringLanguageId(language));
            ASSERT_NE(nullptr, lpwText);
            EXPECT_NE(L'\0', lpwText[0]);
        }
    }
}

// A format whose conversions differ between languages would read the wrong
// arguments (a crash in swprintf).
TEST(UIStrings, FormatsTakeTheSameArgumentsInEveryLanguage)
{
    size_t formats = 0;
    for (const auto& id : HeaderIds()) {
        SCOPED_TRACE(id.first);
        const std::vector<std::wstring> english = Conversions(LoadResString(id.second, 2));
        formats += english.empty() ? 0 : 1;
        EXPECT_EQ(english, Conversions(LoadResString(id.second, 0)));
        EXPECT_EQ(english, Conversions(LoadResString(id.second, 1)));
    }
    EXPECT_GT(formats, 20u);  // the scan's, the pages' and the report's formats
}

TEST(UIStrings, EnglishTextsAsTheProgramShowsThem)
{
    struct TextCase {
        UINT id;
        const wchar_t* text;
    };
    const TextCase cases[] = {
        {IDS_CERT_UNKNOWN_ERROR, L"Unknown error"},
        {IDS_VITAL_COMPONENT_ERROR,
         L"Unknown error occur in Vital component. Please press \"OK\" to exit and reinstall."},
        {IDS_COMPONENT_UPDATE_FAILED, L"Important component update failed. After press \"OK\" to restart the "
                                      L"software to continue update or reinstall. "},
        {IDS_SSL_CACHE_CLEARED, L"Clear SSL cache  successfully"},
        {IDS_LOCAL_TIME_INCORRECT, L"Local time is incorrect. Exact time: %04d-%02d-%02d %02d:%02d"},
        {IDS_CERT_EXPIRY_NOTICE, L"Certificate [%ws] will expire, it remains [%d] days."},
        {IDS_USER_CERTIFICATE_FORMAT, L"DN: %ws, SN: %ws, Issuer: %ws, Date From: %ws, Date To: %ws"},
        {IDS_PRODUCT_ENABLED, L" is already enabled"},
        {IDS_NEWS_LOADING, L"Geting the newest news..."},
        {IDS_SIGN_TEST_TEXT, L"Test AccountTo=AcNo=0000000000000001~|~Test AccountFrom=AcNo2=0000000000000000~|~"
                             L"none=lmtpayeracctype=00~|~none=bankno=000000~|~"},
        {IDS_LANGUAGE_NAME, L"English"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_STREQ(c.text, LoadResString(c.id, 2));
    }
}

// The tables are UTF-8 sources; the resource compiler must have turned them
// into the right UTF-16 units.
TEST(UIStrings, ChineseTextsDecodeToTheirCharacters)
{
    struct TextCase {
        UINT id;
        DWORD language;
        const wchar_t* text;
    };
    const TextCase cases[] = {
        {IDS_GROUP_NORMAL, 0, L"\u6b63\u5e38\u9879"},                                  // 正常项
        {IDS_GROUP_ABNORMAL, 1, L"\u7570\u5e38\u9805"},                                // 異常項
        {IDS_LANGUAGE_NAME, 0, L"\u7b80\u4f53\u4e2d\u6587"},                           // 简体中文
        {IDS_LANGUAGE_NAME, 1, L"\u7e41\u9ad4\u4e2d\u6587"},                           // 繁體中文
        {IDS_SUMMARY_ABNORMAL_FOUND, 0, L"\u53d1\u73b0 %d \u4e2a\u5f02\u5e38\u9879\uff0c"
                                        L"\u8bf7\u4f7f\u7528\u4e00\u952e\u4fee\u590d\u3002"},  // 发现 %d 个异常项，请使用一键修复。
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_STREQ(c.text, LoadResString(c.id, c.language));
    }
}

TEST(UIStrings, UnknownIdsAndLanguagesAreAbsent)
{
    // 8001 and 9003 share their blocks with texts; 6005 and 1 do not.
    for (UINT id : {1u, 6005u, 8001u, 9003u, 65535u}) {
        SCOPED_TRACE(id);
        for (DWORD language : kLanguages) {
            EXPECT_EQ(nullptr, FindUIString(id, UIStringLanguageId(language)));
            EXPECT_STREQ(L"", LoadResString(id, language));
        }
    }
    // Never another language's table instead.
    EXPECT_EQ(nullptr, FindUIString(IDS_TAB_SCAN, MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT)));
    EXPECT_EQ(nullptr, FindUIString(IDS_TAB_SCAN, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_UK)));
    EXPECT_EQ(0, UIStringLanguageId(3));
    EXPECT_STREQ(L"", LoadResString(IDS_TAB_SCAN, 3));
}

TEST(UIStrings, LanguageIdsOfTheIndexes)
{
    EXPECT_EQ(2052, UIStringLanguageId(0));
    EXPECT_EQ(1028, UIStringLanguageId(1));
    EXPECT_EQ(1033, UIStringLanguageId(2));
    EXPECT_STREQ(L"Scan", FindUIString(IDS_TAB_SCAN, 1033));
}

// The code-signer names are the deployment profile's, the same in every
// language.
TEST(UIStrings, SignerNamesComeFromTheProfile)
{
    for (DWORD language : kLanguages) {
        SCOPED_TRACE(language);
        EXPECT_STREQ(VARDEN_SIGNER_NAME_1, LoadResString(IDS_SIGNER_NAME_1, language));
        EXPECT_STREQ(VARDEN_SIGNER_NAME_2, LoadResString(IDS_SIGNER_NAME_2, language));
    }
}

// The signing test text is signed as code-page-936 bytes: the Simplified
// Chinese entry must convert without loss, and it carries the English
// fields with the two labels in Chinese.
TEST(UIStrings, SigningTestTextConvertsToCodePage936)
{
    const std::wstring text = FindUIString(IDS_SIGN_TEST_TEXT, 2052);
    BOOL bUsedDefault = FALSE;
    const int cb = WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, text.c_str(), static_cast<int>(text.size()), NULL,
                                       0, NULL, &bUsedDefault);
    ASSERT_GT(cb, 0);
    std::string bytes(cb, '\0');
    ASSERT_EQ(cb, WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, text.c_str(), static_cast<int>(text.size()),
                                      bytes.data(), cb, NULL, &bUsedDefault));
    EXPECT_FALSE(bUsedDefault);
    std::wstring back(text.size() * 2, L'\0');
    back.resize(MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes.data(), cb, back.data(),
                                    static_cast<int>(back.size())));
    EXPECT_EQ(text, back);
    EXPECT_NE(text.size(), bytes.size());  // the labels are double-byte characters

    std::wstring fields = text;
    for (const auto& [chinese, english] : {std::pair<std::wstring, std::wstring>{L"\u6d4b\u8bd5\u6536\u6b3e\u8d26\u6237",
                                                                                  L"Test AccountTo"},
                                           {L"\u6d4b\u8bd5\u4ed8\u6b3e\u8d26\u6237", L"Test AccountFrom"}}) {
        const size_t at = fields.find(chinese);
        ASSERT_NE(std::wstring::npos, at);
        fields.replace(at, chinese.size(), english);
    }
    EXPECT_EQ(L"Test AccountTo=AcNo=0000000000000001~|~Test AccountFrom=AcNo2=0000000000000000~|~"
              L"none=lmtpayeracctype=00~|~none=bankno=000000~|~",
              fields);
}

}  // namespace
