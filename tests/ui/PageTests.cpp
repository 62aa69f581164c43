// The text the help page shows where no HTML engine exists.
#include <gtest/gtest.h>

#include "ui/PageHelp.h"

// One HTML input and the plain text HtmlToText is expected to give for it.
struct HtmlCase {
    const wchar_t* html;
    const wchar_t* text;
};

TEST(HtmlToText, TagsGoBlocksBreakEntitiesDecodeScriptsVanish)
{
    // Blocks end in CRLF, a heading after text gets a blank line before it, runs of whitespace
    // fold to one space and are trimmed at the edges, list items get a bullet, script and style
    // content drops along with any tags inside it, an unclosed tag is cut off, and an unknown
    // entity is kept as written.
    const HtmlCase kCases[] = {
        {L"<p>One</p><p>Two</p>", L"One\r\nTwo"},
        {L"<h1>Help</h1><p>Intro</p><h2>Scan</h2><p>Press it</p>", L"Help\r\nIntro\r\n\r\nScan\r\nPress it"},
        {L"<h1>Title</h1>\n  some   spaced\n text", L"Title\r\nsome spaced text"},
        {L"<p>Steps</p><ul><li>one</li></ul><p>Done</p>", L"Steps\r\n\r\n\x2022 one\r\nDone"},
        {L"a &amp; b &lt;c&gt; &quot;d&quot; &#39;e&#39;&nbsp;f", L"a & b <c> \"d\" 'e' f"},
        {L"<ul><li>first</li><li>second</li></ul>", L"\x2022 first\r\n\x2022 second"},
        {L"Intro<ul><li> one </li></ul>", L"Intro\r\n\r\n\x2022 one"},
        {L"x<script>alert('<p>no</p>')</script>y", L"xy"},
        {L"<style>p { color: red }</style>shown", L"shown"},
        {L"line<br>next<BR/>last", L"line\r\nnext\r\nlast"},
        {L"unclosed <b", L"unclosed"},
        {L"&unknown; stays", L"&unknown; stays"},
        {L"检测<p>修复</p>", L"检测\r\n修复"},
        {L"", L""},
    };
    for (const HtmlCase& c : kCases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(std::wstring(c.text), HtmlToText(c.html));
    }
}
