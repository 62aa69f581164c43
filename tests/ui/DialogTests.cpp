// The run-at-log-on value, the settings dialog and the skin chooser, driven by
// messages to the hidden dialogs.
#include "UiTestSupport.h"
#include "support/Display.h"

#include "core/Settings.h"
#include "platform/UIStrings.h"
#include "ui/AppContext.h"
#include "ui/SettingsDialog.h"
#include "ui/SkinChooser.h"
#include "ui/Theme.h"
#include "ui/ThemeDialogIds.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Compared with SetRunAtLogon's result where a path must be refused: the one holding a quote and
// the empty one.
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);

// Fixture for the run-at-log-on tests: they read and write the registry value directly, so what
// SetRunAtLogon stores is checked as text and type, not only through IsRunAtLogonSet.
class RunAtLogon : public testing::Test {
protected:
    // Built before each test body and destroyed after it, so every value the tests write or delete
    // lies within the guard's lifetime.
    RegistryValueGuard m_guard{HKEY_LOCAL_MACHINE, kRunKeyPath, kRunValueName};

    // True when the value can be read; pdwType, when given, receives the stored registry type so a
    // test can require REG_SZ.
    static bool Value(std::wstring& value, DWORD* pdwType = nullptr)
    {
        return ReadRegistryString(HKEY_LOCAL_MACHINE, kRunKeyPath, kRunValueName, value, pdwType);
    }
    static void WriteRaw(const std::wstring& value)
    {
        HKEY hKey = NULL;
        // RegCreateKeyExW opens the key or creates it; ASSERT_EQ can sit here because the helper
        // returns void, and a failure returns before hKey is used.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKeyPath, 0, NULL, 0, KEY_SET_VALUE, NULL,
                                                 &hKey, NULL));
        // The byte count includes the terminating null, so WriteRaw(L"") stores a present value of
        // 2 bytes that reads back as an empty string rather than as missing.
        RegSetValueExW(hKey, kRunValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(hKey);
    }
};

TEST_F(RunAtLogon, OnWritesTheQuotedPathAndMinOffDeletes)
{
    // Paths with spaces, an ampersand and a hyphen: the quotes must keep each one a single
    // argument ahead of -min.
    const wchar_t* kPaths[] = {L"C:\\Program Files\\Varden Assistant\\VardenAssistant.exe",
                               L"C:\\Varden\\VardenAssistant.exe", L"D:\\A & B\\x -y\\VardenAssistant.exe"};
    for (const wchar_t* path : kPaths) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(path)));
        // Starting from an absent value makes each pass independent of what the previous pass or
        // an earlier test left.
        ASSERT_EQ(S_OK, SetRunAtLogon(FALSE));
        EXPECT_FALSE(IsRunAtLogonSet());

        // Given a path, SetRunAtLogon stores that path instead of the running module's.
        ASSERT_EQ(S_OK, SetRunAtLogon(TRUE, path));
        std::wstring value;
        DWORD dwType = 0;
        ASSERT_TRUE(Value(value, &dwType));
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), dwType);
        EXPECT_EQ(L"\"" + std::wstring(path) + L"\" -min", value);
        EXPECT_TRUE(IsRunAtLogonSet());

        ASSERT_EQ(S_OK, SetRunAtLogon(FALSE));
        // Off removes the value outright, so Value fails rather than reading an empty string.
        EXPECT_FALSE(Value(value));
        EXPECT_FALSE(IsRunAtLogonSet());
        EXPECT_EQ(S_OK, SetRunAtLogon(FALSE));  // already absent
    }
}

// SetRunAtLogon(TRUE) without a path replaces whatever is there, here an unquoted value with the
// same -min suffix, with the running executable's quoted path.
TEST_F(RunAtLogon, OnReplacesAnUnquotedOrForeignValueWithThisProgram)
{
    WriteRaw(L"C:\\Program Files\\Varden Assistant\\VardenAssistant.exe -min");
    ASSERT_EQ(S_OK, SetRunAtLogon(TRUE));
    // GetModuleFileNameW(NULL) gives the test executable's own path, which is what the call
    // without a path is expected to store.
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(NULL, self, MAX_PATH);
    std::wstring value;
    ASSERT_TRUE(Value(value));
    EXPECT_EQ(L"\"" + std::wstring(self) + L"\" -min", value);
}

TEST_F(RunAtLogon, AnEmptyValueShowsOffAndAPathWithAQuoteIsRefused)
{
    // An empty but present REG_SZ value: IsRunAtLogonSet must report off although the value
    // exists.
    WriteRaw(L"");
    EXPECT_FALSE(IsRunAtLogonSet());
    // A path holding a double quote could close the quotes early and add arguments, so it gets
    // kInvalidArg; an empty path is refused the same way.
    EXPECT_EQ(kInvalidArg, SetRunAtLogon(TRUE, L"C:\\x\" -evil \"y.exe"));
    EXPECT_EQ(kInvalidArg, SetRunAtLogon(TRUE, L""));
    std::wstring value;
    // Both refusals leave the registry as it was: the empty value is still present and still
    // empty.
    ASSERT_TRUE(Value(value));
    EXPECT_EQ(L"", value);
}

// ---- The dialogs -----------------------------------------------------------------

// The owner: a hidden window of our own that counts the times it is shown
// (the main window sets all its texts again then).
LONG g_ownerShown = 0;

// Counts WM_SHOWWINDOW only with a nonzero wParam, that is being shown; hiding passes through
// uncounted, and every message still goes to DefWindowProcW.
LRESULT CALLBACK OwnerProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    if (uMessage == WM_SHOWWINDOW && wParam) {
        ++g_ownerShown;
    }
    return DefWindowProcW(hWnd, uMessage, wParam, lParam);
}

// A hidden popup owner for the dialogs; constructing it resets g_ownerShown so each fixture counts
// from zero.
struct OwnerWindow {
    HWND hWnd = NULL;
    DWORD dwError = 0;   // why no window was made
    OwnerWindow()
    {
        g_ownerShown = 0;
        WNDCLASSW wc = {};
        wc.lpfnWndProc = OwnerProc;
        wc.hInstance = GetModuleHandleW(NULL);
        wc.lpszClassName = L"VardenThemeTestOwner";
        // The result is ignored: from the second fixture on, the class is already registered in
        // this process, RegisterClassW fails, and CreateWindowExW still finds the existing class.
        RegisterClassW(&wc);
        hWnd = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 100, 100, NULL, NULL, wc.hInstance, NULL);
        // Read straight after CreateWindowExW so no later call can overwrite the error that
        // REQUIRE_WINDOWS reports.
        dwError = GetLastError();
    }
    ~OwnerWindow()
    {
        if (hWnd != NULL) {
            DestroyWindow(hWnd);
        }
    }
    // Whether a WM_CHANGE_SKIN waits in the queue (taken out).
    bool TakeChangeSkin() const
    {
        MSG msg;
        // Filtered to this window and to WM_CHANGE_SKIN alone; PM_REMOVE takes the message out, so
        // each posted change is seen once and the next check starts from an empty queue. These
        // tests run no message loop, so nothing else removes it.
        return PeekMessageW(&msg, hWnd, WM_CHANGE_SKIN, WM_CHANGE_SKIN, PM_REMOVE) != FALSE;
    }
};

// Windows need a display, which the entry ui_dialog_tests gives the dialog
// tests: a window that cannot be made fails the test.
#define REQUIRE_WINDOWS(f) ASSERT_WINDOW_MADE((f).owner.hWnd, (f).owner.dwError)

// Members are built in declaration order and destroyed in reverse, so the owner window goes first
// while the directory and the run-value guard outlast it; context points into settings and tray,
// so it lives no longer than they do.
struct DialogFixture {
    SkinProgramDir dir;
    RegistryValueGuard runValue{HKEY_LOCAL_MACHINE, kRunKeyPath, kRunValueName};
    // Fields by position; the tests show AutoScan starts at 0 and AutoDefense at 1, and the
    // dialogs edit this object in place through context.
    UserSettings settings = {0, 1, 1, 0, 0, L"", L""};
    TrayThreadContext tray;
    RunContext context;
    OwnerWindow owner;
    DialogFixture()
    {
        context.pUserSettings = &settings;
        context.pTrayContext = &tray;
        // Language index 0 is the one shown by IDC_SET_LANGUAGE_ZH; setting it here and in the
        // destructor keeps a language chosen in one test from reaching the next.
        SetLanguageIndex(0);
    }
    ~DialogFixture() { SetLanguageIndex(0); }
};

std::wstring ControlText(HWND hDialog, int nId)
{
    // 256 characters covers the texts checked here; longer ones are cut, and the buffer starts
    // empty so a failed read gives an empty string.
    wchar_t text[256] = L"";
    GetDlgItemTextW(hDialog, nId, text, 256);
    return text;
}

void Check(HWND hDialog, int nId, bool bOn)
{
    // BM_SETCHECK changes the state without a click notification, and checking one radio button
    // this way does not clear the others, which is why the tests uncheck the old choice
    // themselves; the dialog reads the states on IDOK.
    SendDlgItemMessageW(hDialog, nId, BM_SETCHECK, bOn ? BST_CHECKED : BST_UNCHECKED, 0);
}

TEST(SettingsDialog, ShowsTheSettingsAndOkSavesEveryChoice)
{
    DialogFixture f;
    REQUIRE_WINDOWS(f);
    // The run value is absent, so the run-at-startup box must show unchecked.
    ASSERT_EQ(S_OK, SetRunAtLogon(FALSE));
    f.settings.AutoScan = 1;
    f.settings.CloseToHide = 0;
    f.settings.UpdateInterval = 2;
    HWND hDialog = CreateSettingsDialog(GetModuleHandleW(NULL), f.owner.hWnd, &f.context);
    ASSERT_NE(nullptr, hDialog) << GetLastError();
    EXPECT_FALSE(IsWindowVisible(hDialog));
    // Sending WM_SHOWWINDOW directly makes the dialog fill its controls from the settings while
    // the window stays hidden.
    SendMessageW(hDialog, WM_SHOWWINDOW, TRUE, 0);

    EXPECT_EQ(BST_UNCHECKED, IsDlgButtonChecked(hDialog, IDC_SET_RUN_AT_STARTUP));
    EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(hDialog, IDC_SET_AUTO_SCAN));
    EXPECT_EQ(BST_UNCHECKED, IsDlgButtonChecked(hDialog, IDC_SET_CLOSE_TO_HIDE));
    // UpdateInterval 2 shows as the monthly button; the weekly choice made below is saved as 1.
    EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(hDialog, IDC_SET_UPDATE_MONTHLY));
    EXPECT_EQ(BST_UNCHECKED, IsDlgButtonChecked(hDialog, IDC_SET_UPDATE_DAILY));
    EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(hDialog, IDC_SET_LANGUAGE_ZH));
    // Texts in the current language; each language named in its own.
    EXPECT_EQ(std::wstring(L"\u52a9\u624b\u542f\u52a8\u540e\u81ea\u52a8\u68c0\u6d4b"),   // 助手启动后自动检测
              ControlText(hDialog, IDC_SET_AUTO_SCAN));
    EXPECT_EQ(std::wstring(L"\u7b80\u4f53\u4e2d\u6587"), ControlText(hDialog, IDC_SET_LANGUAGE_ZH));
    EXPECT_EQ(std::wstring(L"\u7e41\u9ad4\u4e2d\u6587"), ControlText(hDialog, IDC_SET_LANGUAGE_TW));
    EXPECT_EQ(std::wstring(L"English"), ControlText(hDialog, IDC_SET_LANGUAGE_EN));

    Check(hDialog, IDC_SET_RUN_AT_STARTUP, true);
    Check(hDialog, IDC_SET_AUTO_SCAN, false);
    Check(hDialog, IDC_SET_CLOSE_TO_HIDE, true);
    Check(hDialog, IDC_SET_UPDATE_MONTHLY, false);
    Check(hDialog, IDC_SET_UPDATE_WEEKLY, true);
    Check(hDialog, IDC_SET_LANGUAGE_ZH, false);
    Check(hDialog, IDC_SET_LANGUAGE_EN, true);
    // SendMessageW runs the handler before returning, so the settings, language and run value can
    // be checked straight after.
    SendMessageW(hDialog, WM_COMMAND, IDOK, 0);

    EXPECT_EQ(0u, f.settings.AutoScan);
    EXPECT_EQ(1u, f.settings.CloseToHide);
    EXPECT_EQ(1u, f.settings.UpdateInterval);
    EXPECT_EQ(static_cast<DWORD>(LANGUAGE_ENGLISH), GetLanguageIndex());
    EXPECT_TRUE(IsRunAtLogonSet());
    EXPECT_FALSE(IsWindowVisible(hDialog));

    UserSettings saved = {};
    // The in-memory language is reset first, so the English read back must come from the saved
    // configuration.
    SetLanguageIndex(0);
    LoadConfiguration(&saved);
    EXPECT_EQ(0u, saved.AutoScan);
    EXPECT_EQ(1u, saved.CloseToHide);
    EXPECT_EQ(1u, saved.UpdateInterval);
    EXPECT_EQ(1u, saved.AutoDefense);  // kept as it was
    EXPECT_EQ(static_cast<DWORD>(LANGUAGE_ENGLISH), GetLanguageIndex());

    // Shown again: the texts follow the new language.
    SendMessageW(hDialog, WM_SHOWWINDOW, TRUE, 0);
    // The language index is now English, so the same WM_SHOWWINDOW loads English texts and keeps
    // the run-at-startup box checked from the run value.
    EXPECT_EQ(std::wstring(L"Scan after assistant startup"), ControlText(hDialog, IDC_SET_AUTO_SCAN));
    EXPECT_EQ(std::wstring(L"OK"), ControlText(hDialog, IDOK));
    EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(hDialog, IDC_SET_LANGUAGE_EN));
    EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(hDialog, IDC_SET_RUN_AT_STARTUP));

    // Off deletes the value.
    Check(hDialog, IDC_SET_RUN_AT_STARTUP, false);
    // Unchecked and confirmed again, the box deletes the run value.
    SendMessageW(hDialog, WM_COMMAND, IDOK, 0);
    EXPECT_FALSE(IsRunAtLogonSet());
    DestroyWindow(hDialog);
}

TEST(SettingsDialog, ALanguageChangeShowsTheMainWindowAgainAndNothingElseDoes)
{
    DialogFixture f;
    REQUIRE_WINDOWS(f);
    // The owner must be visible for the IsWindowVisible checks to mean anything; the count from
    // this show is taken into before and does not affect the cases.
    ShowWindow(f.owner.hWnd, SW_SHOWNORMAL);
    HWND hDialog = CreateSettingsDialog(GetModuleHandleW(NULL), f.owner.hWnd, &f.context);
    ASSERT_NE(nullptr, hDialog) << GetLastError();
    const struct {
        int nLanguage;
        DWORD dwLanguage;
        bool bShownAgain;
    } kCases[] = {{IDC_SET_LANGUAGE_ZH, 0, false}, {IDC_SET_LANGUAGE_TW, 1, true}, {IDC_SET_LANGUAGE_TW, 1, false},
                  {IDC_SET_LANGUAGE_EN, 2, true}};
    // Starting from language 0: choosing 0 again does not reshow the owner, moving to 1 does,
    // choosing 1 a second time does not, and moving to 2 does.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.dwLanguage);
        SendMessageW(hDialog, WM_SHOWWINDOW, TRUE, 0);
        // CheckRadioButton checks c.nLanguage and unchecks every other button with an ID in the
        // given range, so one language is chosen per pass.
        CheckRadioButton(hDialog, IDC_SET_LANGUAGE_ZH, IDC_SET_LANGUAGE_EN, c.nLanguage);
        const LONG before = g_ownerShown;
        SendMessageW(hDialog, WM_COMMAND, IDOK, 0);
        EXPECT_EQ(c.dwLanguage, GetLanguageIndex());
        // Compared with the count taken just before IDOK, so only a show caused by this press
        // counts.
        EXPECT_EQ(c.bShownAgain, g_ownerShown > before);
        EXPECT_TRUE(IsWindowVisible(f.owner.hWnd));
        EXPECT_FALSE(IsIconic(f.owner.hWnd));
    }
    DestroyWindow(hDialog);
}

TEST(SettingsDialog, CancelShowsTheSettingsAgainAndChangesNothing)
{
    DialogFixture f;
    REQUIRE_WINDOWS(f);
    HWND hDialog = CreateSettingsDialog(GetModuleHandleW(NULL), f.owner.hWnd, &f.context);
    ASSERT_NE(nullptr, hDialog) << GetLastError();
    SendMessageW(hDialog, WM_SHOWWINDOW, TRUE, 0);
    Check(hDialog, IDC_SET_AUTO_SCAN, true);
    Check(hDialog, IDC_SET_LANGUAGE_ZH, false);
    Check(hDialog, IDC_SET_LANGUAGE_TW, true);
    SendMessageW(hDialog, WM_COMMAND, IDCANCEL, 0);

    // After Cancel the controls go back to the stored settings, the settings object and language
    // are unchanged, and no custom configuration file appears in the program directory.
    EXPECT_EQ(BST_UNCHECKED, IsDlgButtonChecked(hDialog, IDC_SET_AUTO_SCAN));
    EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(hDialog, IDC_SET_LANGUAGE_ZH));
    EXPECT_EQ(0u, f.settings.AutoScan);
    EXPECT_EQ(0u, GetLanguageIndex());
    EXPECT_FALSE(f.dir.Exists(kCustomConfigFileName));
    DestroyWindow(hDialog);
}

TEST(SkinChooser, APictureSetsThemePostsTheChangeAndHides)
{
    DialogFixture f;
    REQUIRE_WINDOWS(f);
    ASSERT_EQ(S_OK, LoadTheme());
    HWND hChooser = CreateSkinChooser(GetModuleHandleW(NULL), f.owner.hWnd, &f.context);
    ASSERT_NE(nullptr, hChooser) << GetLastError();
    const struct {
        int nPicture;
        DWORD dwTheme;
    } kCases[] = {{IDC_SKIN_PICTURE_1, 0}, {IDC_SKIN_PICTURE_2, 1}, {IDC_SKIN_PICTURE_3, 2}, {IDC_SKIN_PICTURE_4, 3}};
    // Picture n sets Theme n - 1: the first picture gives 0, the fourth 3.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.nPicture);
        // 99 matches none of the expected themes, so each pass has to write Theme itself.
        f.settings.Theme = 99;
        // STN_CLICKED in the high word and the picture's ID in the low word, the form a clicked
        // static control's notification takes.
        SendMessageW(hChooser, WM_COMMAND, MAKEWPARAM(c.nPicture, STN_CLICKED), 0);
        EXPECT_EQ(c.dwTheme, f.settings.Theme);
        // The change is posted to the owner, so it waits in the queue until TakeChangeSkin removes
        // it.
        EXPECT_TRUE(f.owner.TakeChangeSkin());
        EXPECT_FALSE(IsWindowVisible(hChooser));
    }
    // The close button only hides.
    f.settings.Theme = 0;
    // Cancel posts no change and leaves Theme as it was.
    SendMessageW(hChooser, WM_COMMAND, IDCANCEL, 0);
    EXPECT_FALSE(f.owner.TakeChangeSkin());
    EXPECT_EQ(0u, f.settings.Theme);
    DestroyWindow(hChooser);
}

}  // namespace
