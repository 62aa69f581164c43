/*
 * A modeless settings dialog that is created once, then shown and hidden instead of destroyed.
 * CreateSettingsDialog allocates the per-dialog state and hands it in through the creation
 * parameter; WM_INITDIALOG stores it in the window's user data, and WM_NCDESTROY frees it. Each
 * time the dialog is shown, its fonts, texts and values are reloaded from the shared user
 * settings, the language index and the HKLM Run value. OK writes the controls back into those
 * settings, saves the language, the Run value and the config file, and refreshes the owner's texts
 * when the language changed.
 */
#include "ui/SettingsDialog.h"

#include "core/Settings.h"
#include "platform/Owners.h"
#include "platform/Step.h"
#include "platform/UIStrings.h"
#include "ui/DialogSkin.h"
#include "ui/Theme.h"
#include "ui/ThemeDialogIds.h"

#include <vector>

const wchar_t kRunKeyPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kRunValueName[] = L"VardenAssistantTool";

namespace {

// Owned by the dialog window from WM_INITDIALOG until WM_NCDESTROY deletes it.
struct SettingsDialogState {
    RunContext* pContext = nullptr;
    DialogSkin skin;
};

// Returns null for messages that arrive before WM_INITDIALOG stores the pointer or after
// WM_NCDESTROY clears it, hence the null checks in the procedure.
SettingsDialogState* StateOf(HWND hDialog)
{
    return reinterpret_cast<SettingsDialogState*>(GetWindowLongPtrW(hDialog, GWLP_USERDATA));
}

// The value's text, empty when it is absent or not a string.
std::wstring ReadRunValue()
{
    UniqueHKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKeyPath, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
        return std::wstring();
    }
    DWORD dwType = 0;
    DWORD cbData = 0;
    // The first query asks only for type and size; a value of 0 or 1 byte is treated as absent.
    if (RegQueryValueExW(key.get(), kRunValueName, NULL, &dwType, NULL, &cbData) != ERROR_SUCCESS ||
        (dwType != REG_SZ && dwType != REG_EXPAND_SZ) || cbData < sizeof(wchar_t)) {
        return std::wstring();
    }
    // One element more than the data holds keeps the text terminated even when the stored string
    // lacks its terminator, e.g. cbData 10 gives 6 elements. If the value grows between the two
    // queries, the second fails and the result is empty.
    std::vector<wchar_t> buffer(cbData / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key.get(), kRunValueName, NULL, &dwType, reinterpret_cast<BYTE*>(buffer.data()),
                         &cbData) != ERROR_SUCCESS) {
        return std::wstring();
    }
    return std::wstring(buffer.data());
}

void SetTexts(HWND hDialog)
{
    // The language is read once so every text set here comes from the same language.
    const DWORD dwLanguage = GetLanguageIndex();
    SetWindowTextW(hDialog, LoadResString(IDS_SETTINGS_TITLE, dwLanguage));
    static const struct {
        int nControl;
        UINT uString;
    } kTexts[] = {
        {IDC_SET_RUN_AT_STARTUP, IDS_SETTING_RUN_AT_STARTUP}, {IDC_SET_AUTO_SCAN, IDS_SETTING_AUTO_SCAN},
        {IDC_SET_CLOSE_TO_HIDE, IDS_SETTING_CLOSE_TO_HIDE},   {IDC_SET_UPDATE_LABEL, IDS_SETTING_UPDATE_FREQUENCY},
        {IDC_SET_UPDATE_DAILY, IDS_UPDATE_DAILY},             {IDC_SET_UPDATE_WEEKLY, IDS_UPDATE_WEEKLY},
        {IDC_SET_UPDATE_MONTHLY, IDS_UPDATE_MONTHLY},         {IDC_SET_LANGUAGE_LABEL, IDS_SETTING_LANGUAGE},
        {IDOK, IDS_DIALOG_OK},                                {IDCANCEL, IDS_DIALOG_CANCEL},
    };
    for (const auto& text : kTexts) {
        SetDlgItemTextW(hDialog, text.nControl, LoadResString(text.uString, dwLanguage));
    }
    // Each language is named in its own language.
    SetDlgItemTextW(hDialog, IDC_SET_LANGUAGE_ZH, LoadResString(IDS_LANGUAGE_NAME, LANGUAGE_SIMPLIFIED_CHINESE));
    SetDlgItemTextW(hDialog, IDC_SET_LANGUAGE_TW, LoadResString(IDS_LANGUAGE_NAME, LANGUAGE_TRADITIONAL_CHINESE));
    SetDlgItemTextW(hDialog, IDC_SET_LANGUAGE_EN, LoadResString(IDS_LANGUAGE_NAME, LANGUAGE_ENGLISH));
    // The background paints the title itself (see WM_ERASEBKGND), so the whole dialog is
    // invalidated to repaint it in the new language.
    InvalidateRect(hDialog, NULL, TRUE);
}

void SetFonts(HWND hDialog)
{
    // Fonts are set without redrawing; SetTexts, called after this, invalidates the dialog.
    HFONT hFont = GetThemeFont(-12, FALSE);
    for (HWND hChild = GetWindow(hDialog, GW_CHILD); hChild != NULL; hChild = GetWindow(hChild, GW_HWNDNEXT)) {
        SendMessageW(hChild, WM_SETFONT, reinterpret_cast<WPARAM>(hFont), FALSE);
    }
}

// Shows what the settings, the language and the registry hold.
void LoadValues(HWND hDialog, const UserSettings& settings)
{
    // The check box reflects the registry, not the settings file; any non-empty Run value counts
    // as set.
    CheckDlgButton(hDialog, IDC_SET_RUN_AT_STARTUP, IsRunAtLogonSet() ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(hDialog, IDC_SET_AUTO_SCAN, settings.AutoScan == 1 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(hDialog, IDC_SET_CLOSE_TO_HIDE, settings.CloseToHide == 1 ? BST_CHECKED : BST_UNCHECKED);
    // 1 maps to weekly, 2 to monthly, and any other value falls back to daily.
    const int nUpdate = settings.UpdateInterval == 1   ? IDC_SET_UPDATE_WEEKLY
                        : settings.UpdateInterval == 2 ? IDC_SET_UPDATE_MONTHLY
                                                       : IDC_SET_UPDATE_DAILY;
    CheckRadioButton(hDialog, IDC_SET_UPDATE_DAILY, IDC_SET_UPDATE_MONTHLY, nUpdate);
    // The three language buttons are taken as consecutive IDs in the order Simplified Chinese,
    // Traditional Chinese, English, so index 2 checks the English button.
    CheckRadioButton(hDialog, IDC_SET_LANGUAGE_ZH, IDC_SET_LANGUAGE_EN,
                     IDC_SET_LANGUAGE_ZH + static_cast<int>(GetLanguageIndex()));
}

// The main window sets all its texts again when it is shown: hide it and show
// it again. (A minimised window gets no WM_SHOWWINDOW when it is restored, so
// it is brought back to normal first.)
void ReloadOwnerTexts(HWND hOwner)
{
    // Nothing to refresh when there is no owner or it is not on screen.
    if (hOwner == NULL || !IsWindowVisible(hOwner)) {
        return;
    }
    if (IsIconic(hOwner)) {
        ShowWindow(hOwner, SW_RESTORE);
    }
    // Hiding and showing again sends the owner WM_SHOWWINDOW, which reloads its texts in the new
    // language.
    ShowWindow(hOwner, SW_HIDE);
    RedrawWindow(hOwner, NULL, NULL, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    ShowWindow(hOwner, SW_SHOW);
    SetForegroundWindow(hOwner);
}

HRESULT OnSettingsOk(HWND hDialog, SettingsDialogState& state)
{
    TraceHelper trace("OnSettingsOk");
    STEP_IF("Check parameter", state.pContext == nullptr || state.pContext->pUserSettings == nullptr,
            E_INVALIDARG);
    // The shared settings are changed in place, so the new values stay in use even when saving
    // below fails.
    UserSettings& settings = *state.pContext->pUserSettings;
    settings.AutoScan = IsDlgButtonChecked(hDialog, IDC_SET_AUTO_SCAN) == BST_CHECKED ? 1 : 0;
    settings.CloseToHide = IsDlgButtonChecked(hDialog, IDC_SET_CLOSE_TO_HIDE) == BST_CHECKED ? 1 : 0;
    settings.UpdateInterval = IsDlgButtonChecked(hDialog, IDC_SET_UPDATE_WEEKLY) == BST_CHECKED    ? 1
                              : IsDlgButtonChecked(hDialog, IDC_SET_UPDATE_MONTHLY) == BST_CHECKED ? 2
                                                                                                   : 0;
    const DWORD dwOldLanguage = GetLanguageIndex();
    DWORD dwLanguage = dwOldLanguage;
    // When no language button is checked the old language is kept; if several were, the last one
    // checked wins.
    for (DWORD i = 0; i < 3; ++i) {
        if (IsDlgButtonChecked(hDialog, IDC_SET_LANGUAGE_ZH + static_cast<int>(i)) == BST_CHECKED) {
            dwLanguage = i;
        }
    }
    SetLanguageIndex(dwLanguage);

    // The registry and the file are both tried; the first failure is the
    // result, and the dialog closes either way with the new values in use.
    const BOOL bRun = IsDlgButtonChecked(hDialog, IDC_SET_RUN_AT_STARTUP) == BST_CHECKED;
    const HRESULT hrRun = SetRunAtLogon(bRun);
    if (FAILED(hrRun)) {
        LOG_STEP_FAILURE("SetRunAtLogon", "FAILED(hResult)", hrRun);
    }
    const HRESULT hrSave = WriteCustomConfig(&settings);
    if (FAILED(hrSave)) {
        LOG_STEP_FAILURE("WriteCustomConfig", "FAILED(hResult)", hrSave);
    }
    // The dialog is hidden before the owner is refreshed, so that SetForegroundWindow in
    // ReloadOwnerTexts leaves the owner on top.
    ShowWindow(hDialog, SW_HIDE);
    if (dwLanguage != dwOldLanguage) {
        ReloadOwnerTexts(GetWindow(hDialog, GW_OWNER));
    }
    // A registry failure takes precedence; when both fail, hrRun is returned.
    return FAILED(hrRun) ? hrRun : hrSave;
}

INT_PTR CALLBACK SettingsDialogProc(HWND hDialog, UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    // At WM_INITDIALOG this is still null; the state arrives in lParam there and is stored for
    // later messages.
    SettingsDialogState* pState = StateOf(hDialog);
    switch (uMessage) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(hDialog, GWLP_USERDATA, lParam);
        SetFonts(hDialog);
        SetTexts(hDialog);
        return TRUE;
    case WM_SHOWWINDOW:
        // wParam is non-zero only when the dialog is being shown, so values edited in another
        // language or cancelled earlier are replaced by the current ones.
        if (wParam && pState != nullptr && pState->pContext != nullptr && pState->pContext->pUserSettings != nullptr) {
            SetFonts(hDialog);
            SetTexts(hDialog);
            LoadValues(hDialog, *pState->pContext->pUserSettings);
        }
        return FALSE;
    case WM_COMMAND:
        if (pState == nullptr) {
            return FALSE;
        }
        if (LOWORD(wParam) == IDOK) {
            // The HRESULT of OK is handed back to a caller that sends IDOK through SendMessage.
            SetWindowLongPtrW(hDialog, DWLP_MSGRESULT, OnSettingsOk(hDialog, *pState));
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            if (pState->pContext != nullptr && pState->pContext->pUserSettings != nullptr) {
                // Cancel discards the edits by reloading the controls from the unchanged settings.
                LoadValues(hDialog, *pState->pContext->pUserSettings);
            }
            ShowWindow(hDialog, SW_HIDE);
            return TRUE;
        }
        return FALSE;
    case WM_ERASEBKGND:
        if (pState != nullptr) {
            pState->skin.PaintBackground(hDialog, reinterpret_cast<HDC>(wParam),
                                         LoadResString(IDS_SETTINGS_TITLE, GetLanguageIndex()));
            // A result of 1 tells the system the background is already erased.
            SetWindowLongPtrW(hDialog, DWLP_MSGRESULT, 1);
            return TRUE;
        }
        return FALSE;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        // The skin's brush handle is the message's result.
        return pState != nullptr ? reinterpret_cast<INT_PTR>(pState->skin.ControlColour(reinterpret_cast<HDC>(wParam)))
                                 : FALSE;
    case WM_DRAWITEM: {
        const auto* pItem = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (pState == nullptr || pItem->CtlType != ODT_BUTTON) {
            return FALSE;
        }
        // Button captions longer than 127 characters are cut off when drawn.
        wchar_t text[128] = L"";
        GetWindowTextW(pItem->hwndItem, text, ARRAYSIZE(text));
        pState->skin.DrawButton(pItem, text);
        return TRUE;
    }
    case WM_NCHITTEST:
        // The skin's hit test is used whether or not the state exists, so the borderless dialog
        // can still be dragged.
        SetWindowLongPtrW(hDialog, DWLP_MSGRESULT, DialogSkin::HitTest(hDialog, lParam));
        return TRUE;
    case WM_CLOSE:
        // Closing is treated as Cancel, so the dialog is only hidden and keeps its state for the
        // next show.
        SendMessageW(hDialog, WM_COMMAND, IDCANCEL, 0);
        return TRUE;
    case WM_NCDESTROY:
        delete pState;
        // Cleared so that any later message finds no state instead of freed memory.
        SetWindowLongPtrW(hDialog, GWLP_USERDATA, 0);
        return FALSE;
    default:
        return FALSE;
    }
}

}  // namespace

// Produces the quoted path followed by " -min", e.g. C:\A B\x.exe gives "C:\A B\x.exe" -min, so
// the program starts hidden in the tray. An empty path or one containing a quote is rejected,
// since the quotes could not enclose it.
HRESULT FormatRunAtLogonCommand(LPCWSTR lpwProgramPath, std::wstring& command)
{
    TraceHelper trace("FormatRunAtLogonCommand");
    STEP_IF("Check parameter", lpwProgramPath == nullptr || *lpwProgramPath == L'\0' || wcschr(lpwProgramPath, L'"'),
            E_INVALIDARG);
    command = L"\"";
    command += lpwProgramPath;
    command += L"\" -min";
    return S_OK;
}

HRESULT SetRunAtLogon(BOOL bOn, LPCWSTR lpwProgramPath)
{
    TraceHelper trace("SetRunAtLogon");
    // Switching off succeeds when the key or the value is already missing.
    if (!bOn) {
        UniqueHKey key;
        const LSTATUS lOpen = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKeyPath, 0, KEY_SET_VALUE, key.put());
        STEP_IF("RegOpenKeyEx", lOpen != ERROR_SUCCESS && lOpen != ERROR_FILE_NOT_FOUND, HResultFromStatus(lOpen));
        if (lOpen == ERROR_FILE_NOT_FOUND) {
            return S_OK;
        }
        const LSTATUS lDelete = RegDeleteValueW(key.get(), kRunValueName);
        STEP_IF("RegDeleteValue", lDelete != ERROR_SUCCESS && lDelete != ERROR_FILE_NOT_FOUND,
                HResultFromStatus(lDelete));
        return S_OK;
    }

    wchar_t programPath[MAX_PATH] = L"";
    if (lpwProgramPath == nullptr) {
        const DWORD cchPath = GetModuleFileNameW(NULL, programPath, MAX_PATH);
        // A length equal to MAX_PATH means the path was truncated, so it is reported as a
        // too-small buffer.
        STEP_IF("GetModuleFileName", cchPath == 0 || cchPath >= MAX_PATH,
                cchPath == 0 ? LastErrorResult() : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
        lpwProgramPath = programPath;
    }
    std::wstring command;
    STEP_HR("FormatRunAtLogonCommand", FormatRunAtLogonCommand(lpwProgramPath, command));
    // When the registry already holds exactly this command, nothing is opened for writing.
    if (ReadRunValue() == command) {
        return S_OK;
    }
    UniqueHKey key;
    STEP_WIN32("RegCreateKeyEx", RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKeyPath, 0, NULL, 0,
                                                 KEY_QUERY_VALUE | KEY_SET_VALUE, NULL, key.put(), NULL));
    STEP_WIN32("RegSetValueEx",
               RegSetValueExW(key.get(), kRunValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))));
    return S_OK;
}

BOOL IsRunAtLogonSet()
{
    // Any non-empty string counts, even one that names another program or lacks "-min".
    return ReadRunValue().empty() ? FALSE : TRUE;
}

HWND CreateSettingsDialog(HINSTANCE hInstance, HWND hOwner, RunContext* pstContext)
{
    TraceHelper trace("CreateSettingsDialog");
    // On success the dialog owns the state; only when creation fails is it deleted here.
    auto* pState = new (std::nothrow) SettingsDialogState;
    if (pState == nullptr) {
        LOG_STEP_FAILURE("New state", "pState == NULL", E_OUTOFMEMORY);
        return NULL;
    }
    pState->pContext = pstContext;
    // A modeless dialog: messages go through the caller's message loop, and the handle lives until
    // the owner destroys it.
    HWND hDialog = CreateDialogParamW(hInstance, MAKEINTRESOURCEW(IDD_SETTINGS), hOwner, SettingsDialogProc,
                                      reinterpret_cast<LPARAM>(pState));
    if (hDialog == NULL) {
        LOG_STEP_FAILURE("CreateDialogParam", "hDialog == NULL", LastErrorResult());
        delete pState;
        return NULL;
    }
    LOG_STEP("CreateDialogParam");
    return hDialog;
}

void ShowSettingsDialog(HWND hDialog)
{
    if (hDialog == NULL) {
        return;
    }
    // Showing triggers WM_SHOWWINDOW, which reloads the texts and values before the user sees
    // them.
    ShowWindow(hDialog, SW_SHOW);
    SetForegroundWindow(hDialog);
}
