// The skin library and the theme functions: the number tables, loading and
// changing the skin from a copy of the shipped library, what a missing or
// changed library does, and the help documents it carries.
#include "UiTestSupport.h"

#include "core/Settings.h"
#include "support/TraceCapture.h"
#include "ui/AppContext.h"
#include "ui/SkinChooser.h"
#include "ui/SkinLayout.h"
#include "ui/Theme.h"
#include "ui/resources/DynamicRes.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// These are the results the theme functions are checked against; the names give each code's
// meaning.
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kNoSuchResource = static_cast<HRESULT>(0x80070716);

// A point inside the main window's title band, clear of the logo and the
// sheen: it shows the skin's main colour.
constexpr int kBandX = 300;
constexpr int kBandY = 90;

enum class Hue { Blue, Green, Orange, Grey, None };

// Classifies a pixel by its strongest channel. A spread under 40 between the strongest and weakest
// channels counts as Grey. For example, RGB(200, 120, 40) has a spread of 160 and red is highest,
// so it is Orange. On a tie for highest, Blue wins, then Green.
Hue HueOf(COLORREF cr)
{
    if (cr == CLR_INVALID) {
        return Hue::None;
    }
    const int r = GetRValue(cr), g = GetGValue(cr), b = GetBValue(cr);
    const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
    if (hi - lo < 40) {
        return Hue::Grey;
    }
    return hi == b ? Hue::Blue : hi == g ? Hue::Green : Hue::Orange;
}

// Indexed by skin index: skins 0 to 3 are expected to show blue, green, orange and grey in the
// title band.
const Hue kSkinHues[] = {Hue::Blue, Hue::Green, Hue::Orange, Hue::Grey};

TEST(SkinIndexToDynamicResNumber, MapsTheFourSkinsAndTreatsOthersAsTheFirst)
{
    const struct {
        DWORD dwIndex;
        DWORD dwNumber;
    } kCases[] = {{0, 5}, {1, 7}, {2, 8}, {3, 6}, {4, 5}, {99, 5}, {0xFFFFFFFF, 5}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.dwIndex);
        EXPECT_EQ(c.dwNumber, SkinIndexToDynamicResNumber(c.dwIndex));
    }
}

// The shipped library itself, loaded by full path.
class ShippedLibrary : public testing::Test {
protected:
    void SetUp() override
    {
        // The library is loaded by full path, so this flag makes its own folder the place where
        // its dependencies are looked up.
        m_hLibrary = LoadLibraryExW(ShippedSkinLibrary().c_str(), NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(nullptr, m_hLibrary) << GetLastError();
        // Both asserts stop in SetUp, so the test bodies call m_pfn without checking it.
        m_pfn = reinterpret_cast<PFN_GET_DYNAMIC_RES_ID>(GetProcAddress(m_hLibrary, GET_DYNAMIC_RES_ID_EXPORT));
        ASSERT_NE(nullptr, m_pfn);
    }
    void TearDown() override
    {
        if (m_hLibrary != NULL) {
            FreeLibrary(m_hLibrary);
        }
    }
    // Returns the raw bytes of one resource, or an empty string when the library has no resource
    // of that id and type; callers treat empty as not found.
    std::string Resource(DWORD dwId, LPCWSTR lpwType)
    {
        HRSRC hRes = FindResourceW(m_hLibrary, MAKEINTRESOURCEW(dwId), lpwType);
        if (hRes == NULL) {
            return std::string();
        }
        const char* p = static_cast<const char*>(LockResource(LoadResource(m_hLibrary, hRes)));
        return std::string(p, SizeofResource(m_hLibrary, hRes));
    }

    HMODULE m_hLibrary = NULL;
    PFN_GET_DYNAMIC_RES_ID m_pfn = nullptr;
};

TEST_F(ShippedLibrary, GetDynamicResIDNamesAResourceOfTheRightTypeForEveryNumber)
{
    const struct {
        DWORD dwNumber;
        HRESULT hr;
        LPCWSTR lpwType;  // null: no resource
    } kCases[] = {
        {0, S_OK, RT_HTML},          {1, S_OK, RT_HTML},          {2, S_OK, RT_HTML},
        {3, kNoSuchResource, nullptr}, {4, kNoSuchResource, nullptr}, {5, S_OK, L"PNG"},
        {6, S_OK, L"PNG"},           {7, S_OK, L"PNG"},           {8, S_OK, L"PNG"},
        {9, kNoSuchResource, nullptr}, {0xFFFFFFFF, kNoSuchResource, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.dwNumber);
        // A non-zero starting id lets the not-found cases show that the call clears it to 0.
        DWORD dwId = 12345;
        EXPECT_EQ(c.hr, m_pfn(c.dwNumber, &dwId));
        if (c.lpwType == nullptr) {
            EXPECT_EQ(0u, dwId);
            continue;
        }
        // The type is checked as well as the id: numbers 0 to 2 must name HTML documents and 5 to
        // 8 must name PNG images.
        EXPECT_FALSE(Resource(dwId, c.lpwType).empty()) << dwId;
    }
    // A null out pointer is refused even for a valid number.
    EXPECT_EQ(kInvalidArg, m_pfn(5, nullptr));
}

TEST_F(ShippedLibrary, SkinsArePicturesOfTheLayoutSize)
{
    for (DWORD dwNumber = 5; dwNumber <= 8; ++dwNumber) {
        SCOPED_TRACE(dwNumber);
        DWORD dwId = 0;
        ASSERT_EQ(S_OK, m_pfn(dwNumber, &dwId));
        const std::string png = Resource(dwId, L"PNG");
        ASSERT_GT(png.size(), 24u);
        // These are the eight signature bytes of PNG. The IHDR chunk follows them, with the
        // big-endian width at offset 16 and the height at offset 20.
        EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), png.substr(0, 8));
        // Reads four bytes, most significant first. Each byte is cast to unsigned char so that
        // values above 0x7F do not sign-extend into the higher bits.
        auto be32 = [&](size_t at) {
            return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
                   (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
        };
        EXPECT_EQ(static_cast<unsigned>(SKIN_IMAGE_WIDTH), static_cast<unsigned>(be32(16)));
        EXPECT_EQ(static_cast<unsigned>(SKIN_IMAGE_HEIGHT), static_cast<unsigned>(be32(20)));
    }
}

TEST_F(ShippedLibrary, HelpDocumentsAreSelfContainedHtmlInTheirLanguage)
{
    const struct {
        DWORD dwNumber;
        const char* lang;
    } kCases[] = {{0, "lang=\"zh-CN\""}, {1, "lang=\"zh-TW\""}, {2, "lang=\"en\""}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.dwNumber);
        DWORD dwId = 0;
        ASSERT_EQ(S_OK, m_pfn(c.dwNumber, &dwId));
        const std::string html = Resource(dwId, RT_HTML);
        EXPECT_NE(std::string::npos, html.find(c.lang));
        EXPECT_NE(std::string::npos, html.find("charset=\"utf-8\""));
        // None of these may appear, so each document renders from its own bytes alone, with no
        // script, link or outside source.
        for (const char* banned : {"<script", "src=", "href=", "url(", "http:", "https:", "@import"}) {
            EXPECT_EQ(std::string::npos, html.find(banned)) << banned;
        }
    }
}

TEST(LoadTheme, LoadsTheSkinOfTheSettingsAndDrawsItsParts)
{
    SkinProgramDir dir;
    // Before any LoadTheme nothing is drawn, so the pixel read gives CLR_INVALID.
    EXPECT_FALSE(IsSkinLoaded());
    EXPECT_EQ(CLR_INVALID, DrawnSkinPixel(kBandX, kBandY));
    for (DWORD dwIndex = 0; dwIndex < 4; ++dwIndex) {
        SCOPED_TRACE(dwIndex);
        // Unloading first makes each LoadTheme start from no skin and pick up the index just set.
        UnloadTheme();
        SetThemeIndex(dwIndex);
        ASSERT_EQ(S_OK, LoadTheme());
        EXPECT_TRUE(IsSkinLoaded());
        EXPECT_EQ(kSkinHues[dwIndex], HueOf(DrawnSkinPixel(kBandX, kBandY)));
        // While a skin is loaded, GetSkinColour returns the drawn pixel and ignores the fallback
        // passed in.
        EXPECT_EQ(DrawnSkinPixel(kBandX, kBandY), GetSkinColour(kBandX, kBandY, CLR_INVALID));
    }
    UnloadTheme();
    EXPECT_FALSE(IsSkinLoaded());
    // After unloading, the fallback colour passed in comes back unchanged.
    EXPECT_EQ(RGB(1, 2, 3), GetSkinColour(kBandX, kBandY, RGB(1, 2, 3)));
}

TEST(LoadTheme, WithoutTheLibraryGoesOnWithoutASkin)
{
    SkinProgramDir dir;
    dir.RemoveLibrary();
    TraceCapture trace;
    // With the library gone, loading fails with file-not-found and leaves no skin. The trace shows
    // that the failure happened at the signature check step.
    EXPECT_EQ(kFileNotFound, LoadTheme());
    EXPECT_FALSE(IsSkinLoaded());
    EXPECT_TRUE(trace.FindStep(L"GetDynamicResRealID - VerifyExecutableFileSignedCertValidation"));
}

TEST(ChangeTheme, ReplacesTheSkinAndRefusesTheOneInUseAndIndexesAboveThree)
{
    SkinProgramDir dir;
    ASSERT_EQ(S_OK, LoadTheme());
    ASSERT_EQ(Hue::Blue, HueOf(DrawnSkinPixel(kBandX, kBandY)));

    // Index 0 is the skin already in use, so it is refused just like the out-of-range indices, and
    // the band stays blue.
    EXPECT_EQ(kInvalidArg, ChangeTheme(0));  // in use
    EXPECT_EQ(kInvalidArg, ChangeTheme(4));
    EXPECT_EQ(kInvalidArg, ChangeTheme(0xFFFFFFFF));
    EXPECT_EQ(Hue::Blue, HueOf(DrawnSkinPixel(kBandX, kBandY)));

    // A real change redraws at once: index 2 is the orange skin.
    EXPECT_EQ(S_OK, ChangeTheme(2));
    EXPECT_EQ(Hue::Orange, HueOf(DrawnSkinPixel(kBandX, kBandY)));
    // ChangeTheme leaves the index to its caller.
    EXPECT_EQ(0u, GetThemeIndex());
}

TEST(ChangeTheme, KeepsTheOldSkinWhenTheLibraryIsMissingOrChanged)
{
    const struct {
        const char* name;
        bool bTamper;
        const wchar_t* step;
    } kCases[] = {{"missing", false, L"GetDynamicResRealID - VerifyExecutableFileSignedCertValidation"},
                  {"one byte changed", true, L"GetDynamicResRealID - VerifyExecutableFileSignedCertValidation"}};
    // A removed library and an altered one both fail at the same step. The code in the trace
    // record must equal the HRESULT that ChangeTheme returns, and the earlier skin stays loaded
    // and drawn.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        SkinProgramDir dir;
        ASSERT_EQ(S_OK, LoadTheme());
        const COLORREF crBefore = DrawnSkinPixel(kBandX, kBandY);
        if (c.bTamper) {
            dir.TamperLibrary();
        } else {
            dir.RemoveLibrary();
        }
        TraceCapture trace;
        const HRESULT hr = ChangeTheme(1);
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        TraceRecord record;
        ASSERT_TRUE(trace.FindStep(c.step, &record));
        EXPECT_EQ(hr, record.code);
        EXPECT_TRUE(IsSkinLoaded());
        EXPECT_EQ(crBefore, DrawnSkinPixel(kBandX, kBandY));
    }
}

TEST(CheckEssentialDynamicComponent, PresentMissingFolderAndChanged)
{
    const struct {
        const char* name;
        // arrange changes the fresh folder before the check. A lambda with no captures converts to
        // this plain function pointer.
        void (*arrange)(const SkinProgramDir&);
        bool bSuccess;
        bool bNotFound;
    } kCases[] = {
        {"present", [](const SkinProgramDir&) {}, true, false},
        {"missing", [](const SkinProgramDir& d) { d.RemoveLibrary(); }, false, true},
        {"a folder of that name",
         [](const SkinProgramDir& d) {
             d.RemoveLibrary();
             // A directory standing where the library should be counts as not found, the same as
             // no entry at all.
             ASSERT_TRUE(CreateDirectoryW(d.Library().c_str(), NULL));
         },
         false, true},
        {"one byte changed", [](const SkinProgramDir& d) { d.TamperLibrary(); }, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        SkinProgramDir dir;
        c.arrange(dir);
        const HRESULT hr = CheckEssentialDynamicComponent(nullptr);
        if (c.bSuccess) {
            EXPECT_EQ(S_OK, hr);
        } else if (c.bNotFound) {
            EXPECT_EQ(kFileNotFound, hr);
        } else {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
            EXPECT_NE(kFileNotFound, hr);
        }
    }
}

TEST(GetDynamicResRealID, HandsOutTheLibraryAndTheId)
{
    SkinProgramDir dir;
    HMODULE hLibrary = NULL;
    DWORD dwId = 0;
    // Number 8 resolves to the orange skin's id, and the library handle goes to the caller, which
    // frees it below.
    ASSERT_EQ(S_OK, GetDynamicResRealID(8, &hLibrary, &dwId));
    ASSERT_NE(nullptr, hLibrary);
    EXPECT_EQ(static_cast<DWORD>(IDR_SKIN_ORANGE), dwId);
    // Loaded from the program folder, not from anywhere the search finds.
    wchar_t loaded[MAX_PATH] = L"";
    GetModuleFileNameW(hLibrary, loaded, MAX_PATH);
    // The comparison ignores case, as Windows paths do.
    EXPECT_EQ(0, lstrcmpiW(dir.Library().c_str(), loaded)) << loaded;
    FreeLibrary(hLibrary);

    // Number 4 has no resource, so the call fails and clears the out handle to null.
    EXPECT_EQ(kNoSuchResource, GetDynamicResRealID(4, &hLibrary, &dwId));
    EXPECT_EQ(nullptr, hLibrary);
    EXPECT_EQ(kInvalidArg, GetDynamicResRealID(5, nullptr, &dwId));
}

TEST(WriteHelpDocument, WritesTheLanguagesDocumentOverAReadOnlyFile)
{
    const struct {
        DWORD dwLanguage;
        const wchar_t* file;
        const char* lang;
    } kCases[] = {{0, L"CustomHelpZh.html", "lang=\"zh-CN\""},
                  {1, L"CustomHelpBig.html", "lang=\"zh-TW\""},
                  {2, L"CustomHelpEn.html", "lang=\"en\""},
                  {7, L"CustomHelpZh.html", "lang=\"zh-CN\""}};
    // Language 7 is outside the three known languages and falls back to the zh-CN document and its
    // file name.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.dwLanguage);
        SkinProgramDir dir;
        EXPECT_STREQ(c.file, HelpDocumentFileName(c.dwLanguage));
        // A large junk file, marked read-only and hidden, is put in the way first. This shows that
        // the write replaces it completely and clears both attributes.
        dir.WriteBytes(c.file, std::string(100000, 'x'));
        ASSERT_TRUE(SetFileAttributesW(dir.File(c.file).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

        ASSERT_EQ(S_OK, WriteHelpDocument(c.dwLanguage, dir.File(c.file).c_str()));
        const std::string html = dir.ReadBytes(c.file);
        EXPECT_EQ(0u, html.find("<!DOCTYPE html>"));
        EXPECT_NE(std::string::npos, html.find(c.lang));
        EXPECT_EQ(std::string::npos, html.find("xxxx"));  // nothing of the old file is left
        EXPECT_EQ(0u, GetFileAttributesW(dir.File(c.file).c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    }
}

TEST(WriteHelpDocument, AnUnsignedLibraryWritesNothing)
{
    SkinProgramDir dir;
    dir.TamperLibrary();
    const std::wstring path = dir.File(L"CustomHelpEn.html");
    EXPECT_TRUE(FAILED(WriteHelpDocument(2, path.c_str())));
    // A failed signature check leaves no file behind, not even an empty one.
    EXPECT_FALSE(dir.Exists(L"CustomHelpEn.html"));
}

TEST(ReadDynamicResources, AResourceTheLibraryLacksLeavesTheFile)
{
    SkinProgramDir dir;
    HMODULE hLibrary = NULL;
    DWORD dwId = 0;
    ASSERT_EQ(S_OK, GetDynamicResRealID(2, &hLibrary, &dwId));
    dir.WriteBytes(L"old.html", "old");
    // A skin's id is no RT_HTML resource.
    EXPECT_TRUE(FAILED(ReadDynamicResources(hLibrary, IDR_SKIN_BLUE, RT_HTML, dir.File(L"old.html").c_str())));
    // The failed read leaves the existing file's contents as they were.
    EXPECT_EQ("old", dir.ReadBytes(L"old.html"));
    // An empty destination path is refused as an invalid argument.
    EXPECT_EQ(kInvalidArg, ReadDynamicResources(hLibrary, dwId, RT_HTML, L""));
    FreeLibrary(hLibrary);
}

TEST(RenderSkinPreview, DrawsAnySkinScaledWithoutTouchingTheOneInUse)
{
    SkinProgramDir dir;
    ASSERT_EQ(S_OK, LoadTheme());
    for (DWORD dwIndex = 0; dwIndex < 4; ++dwIndex) {
        SCOPED_TRACE(dwIndex);
        HBITMAP hBitmap = NULL;
        // Each of the four skins renders at the requested 160 by 118, whether or not it is the one
        // loaded.
        ASSERT_EQ(S_OK, RenderSkinPreview(dwIndex, 160, 118, &hBitmap));
        BITMAP info = {};
        ASSERT_NE(0, GetObjectW(hBitmap, sizeof(info), &info));
        EXPECT_EQ(160, info.bmWidth);
        EXPECT_EQ(118, info.bmHeight);
        HDC hdc = CreateCompatibleDC(NULL);
        HGDIOBJ hOld = SelectObject(hdc, hBitmap);
        // The title band, scaled: y 90 of 501 rows.
        EXPECT_EQ(kSkinHues[dwIndex], HueOf(GetPixel(hdc, 70, 90 * 118 / 501)));
        SelectObject(hdc, hOld);
        DeleteDC(hdc);
        DeleteObject(hBitmap);
    }
    // Rendering previews did not replace the loaded skin, so the main band is still blue.
    EXPECT_EQ(Hue::Blue, HueOf(DrawnSkinPixel(kBandX, kBandY)));
    HBITMAP hBitmap = NULL;
    // An index above 3 and a zero width are both refused.
    EXPECT_EQ(kInvalidArg, RenderSkinPreview(4, 10, 10, &hBitmap));
    EXPECT_EQ(kInvalidArg, RenderSkinPreview(0, 0, 10, &hBitmap));
}

// ---- The main window's WM_CHANGE_SKIN ----------------------------------------------

struct SkinChangeFixture {
    SkinProgramDir dir;
    UserSettings settings = {0, 1, 1, 0, 0, L"", L""};
    TrayThreadContext tray;
    RunContext context;
    // The context points at the fixture's own members, so it is valid only while the fixture
    // lives.
    SkinChangeFixture()
    {
        context.pUserSettings = &settings;
        context.pTrayContext = &tray;
    }
};

TEST(OnChangeSkin, ChangesTheSkinSetsTheIndexAndSaves)
{
    SkinChangeFixture f;
    ASSERT_EQ(S_OK, LoadTheme());
    // The requested skin reaches OnChangeSkin through the settings that the context points at.
    f.settings.Theme = 3;
    EXPECT_EQ(S_OK, OnChangeSkin(&f.context));
    EXPECT_EQ(3u, GetThemeIndex());
    EXPECT_EQ(Hue::Grey, HueOf(DrawnSkinPixel(kBandX, kBandY)));
    ASSERT_TRUE(f.dir.Exists(kCustomConfigFileName));
    UserSettings saved = {};
    // Resetting the index first means the 3 read back cannot be the value the change left in
    // memory.
    SetThemeIndex(0);
    LoadConfiguration(&saved);
    EXPECT_EQ(3u, saved.Theme);
}

TEST(OnChangeSkin, TheSkinInUseChangesAndSavesNothing)
{
    SkinChangeFixture f;
    SetThemeIndex(2);
    ASSERT_EQ(S_OK, LoadTheme());
    f.settings.Theme = 2;
    EXPECT_EQ(kInvalidArg, OnChangeSkin(&f.context));
    EXPECT_EQ(2u, GetThemeIndex());
    EXPECT_EQ(2u, f.settings.Theme);
    // Asking for the skin in use fails before anything is written, so no config file appears.
    EXPECT_FALSE(f.dir.Exists(kCustomConfigFileName));
}

TEST(OnChangeSkin, AFailedChangePutsThemeBackAndSavesNothing)
{
    SkinChangeFixture f;
    SetThemeIndex(1);
    ASSERT_EQ(S_OK, LoadTheme());
    f.dir.TamperLibrary();
    f.settings.Theme = 3;
    EXPECT_TRUE(FAILED(OnChangeSkin(&f.context)));
    // After a failed change, the settings' Theme goes back from the requested 3 to 1.
    EXPECT_EQ(1u, f.settings.Theme);
    EXPECT_EQ(1u, GetThemeIndex());
    EXPECT_EQ(Hue::Green, HueOf(DrawnSkinPixel(kBandX, kBandY)));
    EXPECT_FALSE(f.dir.Exists(kCustomConfigFileName));
    // A null context is refused.
    EXPECT_EQ(kInvalidArg, OnChangeSkin(nullptr));
}

}  // namespace

namespace {

// The program's icon (the notification area takes it at 16x16).
TEST(ShippedProgram, CarriesItsIconAtThreeSizes)
{
    std::wstring program = ShippedSkinLibrary();
    // The program's executable is expected beside the shipped library. Only the part after the
    // last backslash is swapped.
    program.replace(program.rfind(L'\\') + 1, std::wstring::npos, L"VardenAssistant.exe");
    // Maps the executable for its resources only, without running any of its code.
    HMODULE hProgram = LoadLibraryExW(program.c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, hProgram) << GetLastError();
    HRSRC hGroup = FindResourceW(hProgram, MAKEINTRESOURCEW(IDI_VARDEN), RT_GROUP_ICON);
    ASSERT_NE(nullptr, hGroup);
    // The group: reserved, type 1, count, then 14-byte entries (width first).
    const BYTE* pGroup = static_cast<const BYTE*>(LockResource(LoadResource(hProgram, hGroup)));
    ASSERT_NE(nullptr, pGroup);
    // The count is at byte offset 4 and the entries start at 6, so entry i's width byte is at 6 +
    // 14 * i, for example 20 for the second entry.
    const WORD wCount = *reinterpret_cast<const WORD*>(pGroup + 4);
    ASSERT_EQ(3, wCount);
    const BYTE kWidths[] = {16, 32, 48};
    for (int i = 0; i < wCount; ++i) {
        EXPECT_EQ(kWidths[i], pGroup[6 + i * 14]);
    }
    for (int size : {16, 32, 48}) {
        SCOPED_TRACE(size);
        // Each of the three sizes must load from the icon group.
        HICON hIcon = static_cast<HICON>(LoadImageW(hProgram, MAKEINTRESOURCEW(IDI_VARDEN), IMAGE_ICON, size, size, 0));
        EXPECT_NE(nullptr, hIcon);
        if (hIcon != NULL) {
            DestroyIcon(hIcon);
        }
    }
    FreeLibrary(hProgram);
}

}  // namespace
