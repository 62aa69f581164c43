/*
 * Pins down which texts IsWebAddress accepts and that OpenWebAddress refuses the rest. An accepted
 * address has http or https in any letter case, the two slashes and a non-empty host, and may
 * carry a port, query and fragment. Other schemes, bare paths, UNC names, missing hosts, leading
 * blanks, quotes, spaces, tabs and backslashes are refused, as are empty and null input.
 */
#include "ui/FoundationLibrary.h"

#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct AddressCase {
    const wchar_t* url;
    BOOL want;
};

const AddressCase kAddresses[] = {
    {L"http://www.varden.test/", TRUE},
    {L"https://ebank.varden.test/per/prelogin.do?_locale=zh_CN", TRUE},
    {L"HTTPS://EBANK.VARDEN.TEST/ent/prelogin.do", TRUE},
    {L"HtTp://www.varden.test", TRUE},
    {L"https://ebank.varden.test:9444/news?a=1#top", TRUE},
    {L"file:///C:/windows/system32/calc.exe", FALSE},
    {L"javascript:alert(1)", FALSE},
    {L"C:\\windows\\system32\\calc.exe", FALSE},
    {L"calc.exe", FALSE},
    {L"\\\\server\\share\\setup.exe", FALSE},
    {L"ftp://www.varden.test/", FALSE},
    {L"mailto:help@varden.test", FALSE},
    {L"http:www.varden.test", FALSE},
    {L"https://", FALSE},
    {L"https:///path", FALSE},
    {L"https://:443/", FALSE},
    {L" https://www.varden.test", FALSE},
    // What reaches the browser's command line must stay one argument.
    {L"https://www.varden.test/\" --load-extension=x", FALSE},
    {L"https://www.varden.test/a b", FALSE},
    {L"https://www.varden.test/\tx", FALSE},
    {L"https://www.varden.test\\..\\x", FALSE},
    {L"", FALSE},
    {nullptr, FALSE},
};

TEST(IsWebAddress, OnlyHttpAndHttpsWithAHost)
{
    for (const AddressCase& c : kAddresses) {
        SCOPED_TRACE(c.url != nullptr ? c.url : L"(null)");
        EXPECT_EQ(c.want, IsWebAddress(c.url));
    }
}

TEST(IsWebAddress, LengthLimit)
{
    std::wstring url = L"https://www.varden.test/";
    // The prefix is 24 chars, so padding makes the URL exactly WEB_ADDRESS_MAX_CHARS long, which
    // must be accepted; one char more is refused. The limit therefore counts the last allowed
    // char.
    url.append(WEB_ADDRESS_MAX_CHARS - url.size(), L'a');
    EXPECT_TRUE(IsWebAddress(url.c_str()));
    url += L'a';
    EXPECT_FALSE(IsWebAddress(url.c_str()));
}

// A refused text never reaches the shell; the refusal is in the trace with
// the text, so the help desk sees what was asked for.
TEST(OpenWebAddress, RefusesAndTracesEverythingElse)
{
    const wchar_t* kRefused[] = {L"file:///C:/windows/system32/calc.exe", L"javascript:alert(1)",
                                 L"C:\\windows\\system32\\calc.exe", L""};
    for (const wchar_t* url : kRefused) {
        SCOPED_TRACE(url);
        // A fresh capture for each URL, so trace steps from an earlier refusal cannot satisfy
        // FindStep here.
        TraceCapture capture;
        EXPECT_EQ(E_INVALIDARG, OpenWebAddress(url));
        EXPECT_TRUE(capture.FindStep(std::wstring(L"OpenWebAddress - Refused address: ") + url));
        EXPECT_TRUE(capture.FindStep(L"OpenWebAddress - Check address"));
        EXPECT_FALSE(capture.FindStep(L"ShellExecute"));
    }
    TraceCapture capture;
    // A null address is refused too and traced with the text "(null)" in place of the address.
    EXPECT_EQ(E_INVALIDARG, OpenWebAddress(nullptr));
    EXPECT_TRUE(capture.FindStep(L"OpenWebAddress - Refused address: (null)"));
}

}  // namespace
