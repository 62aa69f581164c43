/*
 * Runs the skin chooser as a modeless dialog whose per-window state lives in GWLP_USERDATA:
 * CreateSkinChooser allocates the state and passes it through CreateDialogParamW, WM_INITDIALOG
 * stores it and WM_NCDESTROY deletes it. Each of the four owner-drawn pictures gets one attempt to
 * render its skin. Each picture is framed, in the highlight colour when it shows the skin in use.
 * A click hides the chooser, writes the chosen index into the user settings and posts
 * WM_CHANGE_SKIN to the owner, whose handler OnChangeSkin loads the skin, redraws and saves.
 * Closing the chooser only hides it.
 */
#include "ui/SkinChooser.h"

#include "core/Settings.h"
#include "platform/Step.h"
#include "platform/UIStrings.h"
#include "ui/DialogSkin.h"
#include "ui/SkinLayout.h"
#include "ui/Theme.h"
#include "ui/ThemeDialogIds.h"

namespace {

// One entry per picture control. DrawPicture indexes the arrays below with CtlID minus
// IDC_SKIN_PICTURE_1, so the four picture ids must be consecutive.
constexpr int kSkinCount = 4;

// Per-window state, allocated by CreateSkinChooser and deleted at WM_NCDESTROY; its destructor
// frees whichever preview bitmaps were made.
struct SkinChooserState {
    RunContext* pContext = nullptr;
    DialogSkin skin;
    // The pictures, drawn once at the pictures' size (loading a skin means
    // verifying the library's signature, too slow for every paint).
    HBITMAP hPreview[kSkinCount] = {};
    // Set before the first render attempt, so a skin whose preview fails is not reloaded on every
    // paint; that picture keeps a plain face.
    bool bPreviewTried[kSkinCount] = {};

    ~SkinChooserState()
    {
        for (HBITMAP hBitmap : hPreview) {
            if (hBitmap != NULL) {
                DeleteObject(hBitmap);
            }
        }
    }
};

// Null before WM_INITDIALOG stores the pointer and after WM_NCDESTROY clears it, which is why the
// handlers check it.
SkinChooserState* StateOf(HWND hChooser)
{
    return reinterpret_cast<SkinChooserState*>(GetWindowLongPtrW(hChooser, GWLP_USERDATA));
}

// The caller guarantees that CtlID is one of the picture ids. The picture sits inside a 2-pixel
// frame: a 104x80 control gives a 100x76 preview, which is rendered at that size on the first
// paint and only copied afterwards.
void DrawPicture(SkinChooserState& state, const DRAWITEMSTRUCT* pItem)
{
    const int nSkin = static_cast<int>(pItem->CtlID) - IDC_SKIN_PICTURE_1;
    const RECT& rc = pItem->rcItem;
    const int cx = rc.right - rc.left - 4;
    const int cy = rc.bottom - rc.top - 4;
    // A control 4 pixels or less in either direction gets no render attempt and does not use up
    // its one try.
    if (!state.bPreviewTried[nSkin] && cx > 0 && cy > 0) {
        state.bPreviewTried[nSkin] = true;
        RenderSkinPreview(static_cast<DWORD>(nSkin), cx, cy, &state.hPreview[nSkin]);
    }
    // A frame in the highlight colour marks the skin in use.
    const bool bInUse = GetThemeIndex() == static_cast<DWORD>(nSkin);
    // The whole rectangle is filled with the frame colour first; the preview or the button face
    // then covers all but the 2-pixel border.
    HBRUSH hFrame = CreateSolidBrush(bInUse ? RGB(255, 170, 0) : GetSysColor(COLOR_3DSHADOW));
    FillRect(pItem->hDC, &rc, hFrame);
    DeleteObject(hFrame);
    if (state.hPreview[nSkin] != NULL) {
        HDC hdcMem = CreateCompatibleDC(pItem->hDC);
        HGDIOBJ hOld = SelectObject(hdcMem, state.hPreview[nSkin]);
        BitBlt(pItem->hDC, rc.left + 2, rc.top + 2, cx, cy, hdcMem, 0, 0, SRCCOPY);
        SelectObject(hdcMem, hOld);
        DeleteDC(hdcMem);
    } else {
        RECT rcInner = {rc.left + 2, rc.top + 2, rc.right - 2, rc.bottom - 2};
        FillRect(pItem->hDC, &rcInner, GetSysColorBrush(COLOR_BTNFACE));
    }
}

// The close face is the fourth title-bar button in the skin: x runs from 700 + 3*28 = 784 to 812,
// and y from 130 to 154 normally or from 160 to 184 while pressed. The face is scaled to the
// button; when no skin is loaded, the system caption close glyph is drawn instead.
void DrawCloseButton(const DRAWITEMSTRUCT* pItem)
{
    constexpr int kCloseButton = 3;  // skin, settings, minimise, close, ...
    const int nRow = (pItem->itemState & ODS_SELECTED) ? SKIN_TITLE_BUTTONS_HOVER_Y
                                                         : SKIN_TITLE_BUTTONS_NORMAL_Y;
    const RECT rcSkin = {SKIN_TITLE_BUTTONS_X + kCloseButton * SKIN_TITLE_BUTTON_WIDTH, nRow,
                         SKIN_TITLE_BUTTONS_X + (kCloseButton + 1) * SKIN_TITLE_BUTTON_WIDTH,
                         nRow + SKIN_TITLE_BUTTON_HEIGHT};
    if (!DrawSkinPartStretched(pItem->hDC, pItem->rcItem, rcSkin)) {
        RECT rc = pItem->rcItem;
        DrawFrameControl(pItem->hDC, &rc, DFC_CAPTION, DFCS_CAPTIONCLOSE);
    }
}

// nPicture counts from 1, so picture 3 stores Theme 2. The chooser hides first, so it is gone
// whether or not the change succeeds. The skin is loaded later by OnChangeSkin, which puts Theme
// back when the load fails.
void OnPictureClicked(HWND hChooser, SkinChooserState& state, int nPicture)
{
    TraceHelper trace("OnSkinPictureClicked");
    ShowWindow(hChooser, SW_HIDE);
    if (state.pContext == nullptr || state.pContext->pUserSettings == nullptr) {
        LOG_STEP_FAILURE("Check context", "pUserSettings == NULL", E_INVALIDARG);
        return;
    }
    state.pContext->pUserSettings->Theme = static_cast<DWORD>(nPicture - 1);
    HWND hOwner = GetWindow(hChooser, GW_OWNER);
    // Posted rather than sent, so the skin change runs from the owner's queue after this click
    // handler has returned.
    if (hOwner != NULL && !PostMessageW(hOwner, WM_CHANGE_SKIN, 0, 0)) {
        LOG_STEP_FAILURE("PostMessage", "bResult == FALSE", LastErrorResult());
    }
}

INT_PTR CALLBACK SkinChooserProc(HWND hChooser, UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    SkinChooserState* pState = StateOf(hChooser);
    switch (uMessage) {
    case WM_INITDIALOG:
        // lParam is the state pointer passed to CreateDialogParamW; storing it makes it available
        // to every later message.
        SetWindowLongPtrW(hChooser, GWLP_USERDATA, lParam);
        SetWindowTextW(hChooser, LoadResString(IDS_SKIN_CHOOSER_TITLE, GetLanguageIndex()));
        return TRUE;
    case WM_SHOWWINDOW:
        // The title is reloaded on each show because the language can change while the chooser is
        // hidden; returning FALSE leaves the showing itself to default handling.
        if (wParam) {
            SetWindowTextW(hChooser, LoadResString(IDS_SKIN_CHOOSER_TITLE, GetLanguageIndex()));
            InvalidateRect(hChooser, NULL, TRUE);
        }
        return FALSE;
    case WM_COMMAND: {
        if (pState == nullptr) {
            return FALSE;
        }
        const int nId = LOWORD(wParam);
        if (nId >= IDC_SKIN_PICTURE_1 && nId <= IDC_SKIN_PICTURE_4 && HIWORD(wParam) == STN_CLICKED) {
            OnPictureClicked(hChooser, *pState, nId - IDC_SKIN_PICTURE_1 + 1);
            return TRUE;
        }
        if (nId == IDCANCEL) {
            ShowWindow(hChooser, SW_HIDE);
            return TRUE;
        }
        return FALSE;
    }
    case WM_ERASEBKGND:
        if (pState != nullptr) {
            // The skinned background and title are painted here; the result 1 tells the dialog
            // manager the background is already erased.
            pState->skin.PaintBackground(hChooser, reinterpret_cast<HDC>(wParam),
                                         LoadResString(IDS_SKIN_CHOOSER_TITLE, GetLanguageIndex()));
            SetWindowLongPtrW(hChooser, DWLP_MSGRESULT, 1);
            return TRUE;
        }
        return FALSE;
    case WM_DRAWITEM: {
        const auto* pItem = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (pState == nullptr) {
            return FALSE;
        }
        if (pItem->CtlType == ODT_STATIC && pItem->CtlID >= IDC_SKIN_PICTURE_1 && pItem->CtlID <= IDC_SKIN_PICTURE_4) {
            DrawPicture(*pState, pItem);
            return TRUE;
        }
        // Any owner-drawn button is drawn as the close button.
        if (pItem->CtlType == ODT_BUTTON) {
            DrawCloseButton(pItem);
            return TRUE;
        }
        return FALSE;
    }
    case WM_SETCURSOR:
        // The hand cursor appears only over the four pictures; elsewhere FALSE leaves the default
        // cursor.
        if (GetDlgCtrlID(reinterpret_cast<HWND>(wParam)) >= IDC_SKIN_PICTURE_1 &&
            GetDlgCtrlID(reinterpret_cast<HWND>(wParam)) <= IDC_SKIN_PICTURE_4) {
            SetCursor(LoadCursorW(NULL, IDC_HAND));
            SetWindowLongPtrW(hChooser, DWLP_MSGRESULT, TRUE);
            return TRUE;
        }
        return FALSE;
    case WM_NCHITTEST:
        // The hit-test answer comes wholly from DialogSkin::HitTest and is returned as the message
        // result.
        SetWindowLongPtrW(hChooser, DWLP_MSGRESULT, DialogSkin::HitTest(hChooser, lParam));
        return TRUE;
    case WM_CLOSE:
        // Closing only hides the chooser, so the dialog and its cached previews live until the
        // owner is destroyed.
        ShowWindow(hChooser, SW_HIDE);
        return TRUE;
    case WM_NCDESTROY:
        // This is the window's last message. Deleting the state frees the preview bitmaps, and
        // clearing the pointer makes StateOf return null afterwards.
        delete pState;
        SetWindowLongPtrW(hChooser, GWLP_USERDATA, 0);
        return FALSE;
    default:
        return FALSE;
    }
}

}  // namespace

HWND CreateSkinChooser(HINSTANCE hInstance, HWND hOwner, RunContext* pstContext)
{
    TraceHelper trace("CreateSkinChooser");
    // With nothrow, a failed allocation gives null, which is logged as E_OUTOFMEMORY instead of
    // throwing.
    auto* pState = new (std::nothrow) SkinChooserState;
    if (pState == nullptr) {
        LOG_STEP_FAILURE("New state", "pState == NULL", E_OUTOFMEMORY);
        return NULL;
    }
    pState->pContext = pstContext;
    HWND hChooser = CreateDialogParamW(hInstance, MAKEINTRESOURCEW(IDD_SKIN_CHOOSER), hOwner, SkinChooserProc,
                                       reinterpret_cast<LPARAM>(pState));
    if (hChooser == NULL) {
        LOG_STEP_FAILURE("CreateDialogParam", "hChooser == NULL", LastErrorResult());
        delete pState;
        return NULL;
    }
    LOG_STEP("CreateDialogParam");
    return hChooser;
}

void ShowSkinChooser(HWND hChooser)
{
    if (hChooser == NULL) {
        return;
    }
    ShowWindow(hChooser, SW_SHOW);
    SetForegroundWindow(hChooser);
}

HRESULT OnChangeSkin(RunContext* pstContext)
{
    TraceHelper trace("OnChangeSkin");
    // A missing context or settings is rejected with 0x80070057 before anything changes.
    STEP_IF("Check parameter", pstContext == nullptr || pstContext->pUserSettings == nullptr, E_INVALIDARG);
    UserSettings& settings = *pstContext->pUserSettings;
    // When ChangeTheme fails (for example, when Theme already names the skin in use), Theme is set
    // back to the index in use. The settings therefore never name a skin that is not loaded, and
    // the failure is still returned below.
    const HRESULT hrChange = ChangeTheme(settings.Theme);
    if (FAILED(hrChange)) {
        settings.Theme = GetThemeIndex();
    }
    STEP_HR("ChangeTheme", hrChange);
    // Reached only on success: the process-wide index follows the settings, so the chooser's
    // highlighted frame now marks the new skin.
    SetThemeIndex(settings.Theme);
    // The main window is redrawn with all its children erased. The tray panel is invalidated only
    // while visible.
    if (pstContext->pTrayContext != nullptr) {
        if (pstContext->pTrayContext->hMainWindow != NULL) {
            RedrawWindow(pstContext->pTrayContext->hMainWindow, NULL, NULL,
                         RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
        }
        HWND hTray = pstContext->pTrayContext->hTrayWindow;
        if (hTray != NULL && IsWindowVisible(hTray)) {
            InvalidateRect(hTray, NULL, TRUE);
        }
    }
    // The save comes last and runs only after a successful change; a save failure is returned
    // while the new skin stays in use.
    STEP_HR("WriteCustomConfig", WriteCustomConfig(&settings));
    return S_OK;
}
