/*
 * Shows a MessageBoxW-style box drawn with DialogSkin, from a dialog template that has no
 * controls. ThemedMessageBox fills a BoxState on its own stack and passes its address to the modal
 * loop. At WM_INITDIALOG, BoxProc stores that pointer, then LayOut measures the text, sizes and
 * centres the window, and creates owner-drawn buttons. Drawing is split in two: WM_ERASEBKGND
 * paints the skin's background and title, and WM_PAINT adds the icon and the text. A click ends
 * the dialog with the button's id, while Escape and WM_CLOSE go through
 * GetThemedMessageBoxEscapeResult.
 */
#include "ui/ThemedMessageBox.h"

#include <algorithm>
#include <string>

#include "core/Settings.h"
#include "platform/Step.h"
#include "platform/StringIds.h"
#include "platform/UIStrings.h"
#include "ui/DialogSkin.h"
#include "ui/DialogTemplate.h"
#include "ui/SkinLayout.h"
#include "ui/Theme.h"

namespace {

// The window has no system caption (its style is WS_POPUP), so the skin paints its own title band.
// All content starts below that band.
constexpr int kCaptionHeight = DIALOG_TITLE_HEIGHT;
constexpr int kMargin = 16;
constexpr int kIconSize = 32;
constexpr int kButtonWidth = 84;
constexpr int kButtonHeight = 26;
constexpr int kButtonGap = 8;
constexpr int kMaxTextWidth = 380;
constexpr int kMinTextWidth = 200;

// Only the icon bits are compared. The well-known aliases share these values (MB_ICONSTOP and
// MB_ICONHAND equal MB_ICONERROR, MB_ICONEXCLAMATION equals MB_ICONWARNING), so they map here too.
// Any other value gives no icon, and LayOut then reserves no space for one.
LPCWSTR IconOfType(UINT uType)
{
    switch (uType & MB_ICONMASK) {
    case MB_ICONERROR:
        return IDI_ERROR;
    case MB_ICONWARNING:
        return IDI_WARNING;
    case MB_ICONQUESTION:
        return IDI_QUESTION;
    case MB_ICONINFORMATION:
        return IDI_INFORMATION;
    default:
        return nullptr;
    }
}

// Lives in ThemedMessageBox's frame for the whole modal loop. LayOut writes rcText and Paint reads
// it, so the text is drawn in exactly the rectangle it was measured for.
struct BoxState {
    std::wstring text;
    std::wstring caption;
    UINT uType = 0;
    HWND hOwner = NULL;   // the effective owner, null for none
    HICON hIcon = NULL;
    DialogSkin skin;
    RECT rcText = {};
    ThemedMessageBoxButton buttons[3] = {};
    int nButtons = 0;
};

// LayOut's measuring and Paint's drawing both use BodyFont, so the measured height matches the
// drawn text.
HFONT BodyFont() { return GetThemeFont(-13, FALSE); }
HFONT CaptionFont() { return GetThemeFont(-14, TRUE); }

// With DT_CALCRECT, DrawTextW draws nothing. It only fixes the rectangle, starting from width
// nMaxWidth and height 0: the bottom grows to the height of the wrapped text.
SIZE MeasureText(HWND hDlg, const std::wstring& text, HFONT hFont, int nMaxWidth)
{
    HDC hdc = GetDC(hDlg);
    HGDIOBJ hOld = SelectObject(hdc, hFont);
    RECT rc = {0, 0, nMaxWidth, 0};
    DrawTextW(hdc, text.c_str(), -1, &rc, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    SelectObject(hdc, hOld);
    ReleaseDC(hDlg, hdc);
    return SIZE{rc.right - rc.left, rc.bottom - rc.top};
}

// Sizes and places the box, creates its buttons.
void LayOut(HWND hDlg, BoxState* pState)
{
    // With an icon, the text starts 32 + 16 = 48 pixels further right.
    const int nIconSpace = pState->hIcon != NULL ? kIconSize + kMargin : 0;
    const SIZE textSize = MeasureText(hDlg, pState->text, BodyFont(), kMaxTextWidth);
    // The caption is measured as one line, since 10000 is wider than any break would need. Its
    // width is then capped at kMaxTextWidth + kIconSize = 412.
    const SIZE captionSize = MeasureText(hDlg, pState->caption, CaptionFont(), 10000);
    const int nButtonsWidth = pState->nButtons * kButtonWidth + (pState->nButtons - 1) * kButtonGap;
    // Client width is the widest of text, buttons and caption, plus both margins. Example: no
    // icon, text 150 wide, one button (84), caption 120. That gives max(max(150, 200), 84, 120) +
    // 32 = 232. Three buttons alone need 3 * 84 + 2 * 8 = 268.
    int cx = std::max<int>({nIconSpace + std::max<int>(textSize.cx, kMinTextWidth), nButtonsWidth,
                            std::min<int>(captionSize.cx, kMaxTextWidth + kIconSize)}) + 2 * kMargin;
    const int nBodyHeight = std::max<int>(textSize.cy, pState->hIcon != NULL ? kIconSize : 0);
    // Example: an icon and three lines of text 48 high give a body of max(48, 32) = 48. Then cy =
    // kCaptionHeight + 16 + 48 + 16 + 26 + 16.
    const int cy = kCaptionHeight + kMargin + nBodyHeight + kMargin + kButtonHeight + kMargin;

    // The right edge follows cx, so when buttons or caption widen the box, the text gets that room
    // too.
    pState->rcText = {kMargin + nIconSpace, kCaptionHeight + kMargin, cx - kMargin,
                      kCaptionHeight + kMargin + nBodyHeight};

    // Centres over the owner's window rectangle, or over the work area when ThemedMessageBox
    // dropped the owner.
    RECT rcArea = {};
    if (pState->hOwner != NULL) {
        GetWindowRect(pState->hOwner, &rcArea);
    } else {
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcArea, 0);
    }
    RECT rcWindow = {0, 0, cx, cy};
    // cx and cy are client sizes. AdjustWindowRectEx adds the border implied by the template's
    // style.
    AdjustWindowRectEx(&rcWindow, GetWindowLongW(hDlg, GWL_STYLE), FALSE, GetWindowLongW(hDlg, GWL_EXSTYLE));
    const int cxWindow = rcWindow.right - rcWindow.left;
    const int cyWindow = rcWindow.bottom - rcWindow.top;
    const int x = rcArea.left + ((rcArea.right - rcArea.left) - cxWindow) / 2;
    const int y = rcArea.top + ((rcArea.bottom - rcArea.top) - cyWindow) / 2;
    // A box with no owner is always topmost. An owned one becomes topmost only on MB_TOPMOST or
    // MB_SYSTEMMODAL, and otherwise keeps its z-order.
    const bool bTopmost = pState->hOwner == NULL || (pState->uType & (MB_TOPMOST | MB_SYSTEMMODAL)) != 0;
    SetWindowPos(hDlg, bTopmost ? HWND_TOPMOST : NULL, x, y, cxWindow, cyWindow,
                 bTopmost ? SWP_NOACTIVATE : SWP_NOZORDER | SWP_NOACTIVATE);

    // The default index is clamped to the last button. So MB_DEFBUTTON3 on MB_OKCANCEL picks index
    // 1 (Cancel), and MB_DEFBUTTON4 matches neither test and picks 0.
    const UINT uDefault = (pState->uType & MB_DEFMASK) == MB_DEFBUTTON3 ? 2
                        : (pState->uType & MB_DEFMASK) == MB_DEFBUTTON2 ? 1 : 0;
    const int nDefault = std::min<int>(uDefault, pState->nButtons - 1);
    const DWORD dwLanguage = GetLanguageIndex();
    // The buttons are right-aligned and placed left to right in array order.
    int xButton = cx - kMargin - nButtonsWidth;
    const int yButton = cy - kMargin - kButtonHeight;
    HWND hDefault = NULL;
    for (int i = 0; i < pState->nButtons; ++i) {
        const ThemedMessageBoxButton& button = pState->buttons[i];
        // Each button's control id is its result (IDOK, IDYES and so on), so WM_COMMAND can end
        // the dialog with it directly. BS_OWNERDRAW sends the drawing to WM_DRAWITEM.
        HWND hButton = CreateWindowExW(0, L"BUTTON", LoadResString(button.uTextId, dwLanguage),
                                       WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW,
                                       xButton, yButton, kButtonWidth, kButtonHeight, hDlg,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(button.nId)),
                                       reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hDlg, GWLP_HINSTANCE)), NULL);
        if (hButton != NULL) {
            SendMessageW(hButton, WM_SETFONT, reinterpret_cast<WPARAM>(BodyFont()), FALSE);
            if (i == nDefault) {
                hDefault = hButton;
            }
        }
        xButton += kButtonWidth + kButtonGap;
    }
    // DM_SETDEFID makes Enter answer with the default button's id, even if creating that button's
    // window failed.
    SendMessageW(hDlg, DM_SETDEFID, pState->buttons[nDefault].nId, 0);
    if (hDefault != NULL) {
        // Focus is set here, which is why WM_INITDIALOG returns FALSE.
        SetFocus(hDefault);
    }
}

// The title band and the face come with WM_ERASEBKGND; the icon and the
// text on top.
void Paint(HWND hDlg, BoxState* pState)
{
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hDlg, &ps);
    if (pState->hIcon != NULL) {
        DrawIconEx(hdc, kMargin, kCaptionHeight + kMargin, pState->hIcon, kIconSize, kIconSize, 0, NULL, DI_NORMAL);
    }
    pState->skin.ControlColour(hdc);   // the face's text colour, transparent
    HGDIOBJ hOld = SelectObject(hdc, BodyFont());
    RECT rcText = pState->rcText;
    DrawTextW(hdc, pState->text.c_str(), -1, &rcText, DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    SelectObject(hdc, hOld);
    EndPaint(hDlg, &ps);
}

// A linear search over at most three entries. It returns null for ids that are not buttons, such
// as IDCANCEL on MB_YESNO.
const ThemedMessageBoxButton* FindButton(const BoxState* pState, int nId)
{
    for (int i = 0; i < pState->nButtons; ++i) {
        if (pState->buttons[i].nId == nId) {
            return &pState->buttons[i];
        }
    }
    return nullptr;
}

bool HasButton(const BoxState* pState, int nId)
{
    return FindButton(pState, nId) != nullptr;
}

INT_PTR CALLBACK BoxProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Messages that arrive before WM_INITDIALOG read a zero user value. The null checks below send
    // those to default handling.
    BoxState* pState = reinterpret_cast<BoxState*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    switch (uMsg) {
    case WM_INITDIALOG:
        pState = reinterpret_cast<BoxState*>(lParam);
        SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
        SetWindowTextW(hDlg, pState->caption.c_str());
        LayOut(hDlg, pState);
        SetForegroundWindow(hDlg);
        return FALSE;   // the focus is on the default button
    case WM_PAINT:
        if (pState == nullptr) {
            break;
        }
        Paint(hDlg, pState);
        return TRUE;
    case WM_ERASEBKGND:
        if (pState == nullptr) {
            break;
        }
        // A nonzero DWLP_MSGRESULT reports the background as erased, so nothing repaints over the
        // skin.
        pState->skin.PaintBackground(hDlg, reinterpret_cast<HDC>(wParam), pState->caption.c_str());
        SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, 1);
        return TRUE;
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORBTN:
        return pState != nullptr
                   ? reinterpret_cast<INT_PTR>(pState->skin.ControlColour(reinterpret_cast<HDC>(wParam)))
                   : FALSE;
    case WM_DRAWITEM: {
        const DRAWITEMSTRUCT* pItem = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        const ThemedMessageBoxButton* pButton =
            pState != nullptr ? FindButton(pState, static_cast<int>(pItem->CtlID)) : nullptr;
        if (pButton == nullptr) {
            break;
        }
        pState->skin.DrawButton(pItem, LoadResString(pButton->uTextId, GetLanguageIndex()));
        return TRUE;
    }
    case WM_NCHITTEST:
        // Every hit test is answered by DialogSkin::HitTest, without falling through to default
        // handling.
        SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, DialogSkin::HitTest(hDlg, lParam));
        return TRUE;
    case WM_COMMAND: {
        // Escape and the close key reach here as IDCANCEL with notification code BN_CLICKED (0).
        if (pState == nullptr || HIWORD(wParam) != BN_CLICKED) {
            break;
        }
        const int nId = LOWORD(wParam);
        // Example: on MB_YESNO, Escape sends IDCANCEL, which is not a button. The escape result is
        // 0, so the box stays open. On MB_OK, IDCANCEL ends the box with IDOK.
        if (HasButton(pState, nId)) {
            EndDialog(hDlg, nId);
        } else if (nId == IDCANCEL) {
            const int nResult = GetThemedMessageBoxEscapeResult(pState->uType);
            if (nResult != 0) {
                EndDialog(hDlg, nResult);
            }
        }
        return TRUE;
    }
    case WM_CLOSE:
        if (pState != nullptr) {
            const int nResult = GetThemedMessageBoxEscapeResult(pState->uType);
            if (nResult != 0) {
                EndDialog(hDlg, nResult);
            }
        }
        // Returning TRUE even when nothing matched keeps the box open for types with no escape
        // answer.
        return TRUE;
    default:
        break;
    }
    return FALSE;
}

}  // namespace

// Any type that is not listed, such as MB_RETRYCANCEL, gets a single OK button. Entries past the
// returned count are left untouched.
int GetThemedMessageBoxButtons(UINT uType, ThemedMessageBoxButton (&buttons)[3])
{
    switch (uType & MB_TYPEMASK) {
    case MB_OKCANCEL:
        buttons[0] = {IDOK, IDS_DIALOG_OK};
        buttons[1] = {IDCANCEL, IDS_DIALOG_CANCEL};
        return 2;
    case MB_YESNO:
        buttons[0] = {IDYES, IDS_DIALOG_YES};
        buttons[1] = {IDNO, IDS_DIALOG_NO};
        return 2;
    case MB_YESNOCANCEL:
        buttons[0] = {IDYES, IDS_DIALOG_YES};
        buttons[1] = {IDNO, IDS_DIALOG_NO};
        buttons[2] = {IDCANCEL, IDS_DIALOG_CANCEL};
        return 3;
    default:
        buttons[0] = {IDOK, IDS_DIALOG_OK};
        return 1;
    }
}

// Example: MB_YESNOCANCEL gives IDCANCEL, MB_OK gives IDOK, and MB_YESNO gives 0.
int GetThemedMessageBoxEscapeResult(UINT uType)
{
    ThemedMessageBoxButton buttons[3] = {};
    const int nButtons = GetThemedMessageBoxButtons(uType, buttons);
    for (int i = 0; i < nButtons; ++i) {
        if (buttons[i].nId == IDCANCEL) {
            return IDCANCEL;
        }
    }
    return nButtons == 1 ? IDOK : 0;
}

int ThemedMessageBox(HWND hOwner, LPCWSTR lpwText, LPCWSTR lpwCaption, UINT uType)
{
    TraceHelper trace("ThemedMessageBox");
    BoxState state;
    state.text = lpwText != nullptr ? lpwText : L"";
    state.caption = lpwCaption != nullptr ? lpwCaption : L"";
    state.uType = uType;
    // Keeps the owner only when it is an existing, visible, non-minimised window. Otherwise the
    // box has no owner, disables nothing, and is centred on the work area.
    state.hOwner = hOwner != NULL && IsWindow(hOwner) && IsWindowVisible(hOwner) && !IsIconic(hOwner) ? hOwner : NULL;
    state.nButtons = GetThemedMessageBoxButtons(uType, state.buttons);
    const LPCWSTR lpwIcon = IconOfType(uType);
    // With a null instance, LoadIconW returns the shared system icon.
    state.hIcon = lpwIcon != nullptr ? LoadIconW(NULL, lpwIcon) : NULL;
    LogValue(trace.Name(), "Text", state.text.c_str());

    // The template has no controls. LayOut creates the buttons once the window exists.
    const std::vector<DWORD> dialog = BuildDialogTemplate(WS_POPUP | WS_BORDER | DS_MODALFRAME, 0,
                                                          state.caption.c_str());
    const INT_PTR nResult = DialogBoxIndirectParamW(GetModuleHandleW(NULL),
                                                    reinterpret_cast<LPCDLGTEMPLATEW>(dialog.data()), state.hOwner,
                                                    BoxProc, reinterpret_cast<LPARAM>(&state));
    // DialogBoxIndirectParamW returns -1 on failure. Every EndDialog here passes a positive id, so
    // any result of 0 or less is treated as failure and reported as 0.
    const HRESULT hrBox = nResult <= 0 ? LastErrorResult() : S_OK;
    if (nResult <= 0) {
        LOG_STEP_FAILURE("DialogBoxIndirectParamW", "nResult <= 0", hrBox);
        return 0;
    }
    return static_cast<int>(nResult);
}
