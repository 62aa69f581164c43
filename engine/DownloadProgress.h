// Downloads that show progress and honour the cancel button: the progress
// context that the scan run builds and passes through the repairs, its
// callback, and the download on top of the core transfer.
#pragma once

#include <windows.h>

// Posted to the progress window: wParam 0, lParam (100 << 16) + percent.
constexpr UINT WM_VARDEN_PROGRESS = 2124;

// progressWindow, cancelEvent, startRatio, endRatio, percentOut, updateRect,
// totalSize, processedSize, chunkSize.
typedef HRESULT (*PFN_UI_DISPLAY_UPDATE)(HWND hProgressWnd, HANDLE hCancelEvent, DWORD dwStartRatio,
                                         DWORD dwEndRatio, DWORD* pdwPercent, const RECT* prcUpdate,
                                         DWORD dwTotalSize, DWORD* pdwProcessedSize, DWORD dwChunkSize);

struct DownloadProgressContext {
    HWND hProgressWnd = NULL;        // may be null: no window is touched
    HANDLE hCancelEvent = NULL;      // may be null: no cancellation
    DWORD dwTotalSize = 0;           // bytes of the whole job (the entries' Size values)
    DWORD* pdwProcessedSize = NULL;  // bytes done so far, kept by the caller
    DWORD* pdwPercent = NULL;        // the percent last shown, kept by the caller
    DWORD dwStartRatio = 0;          // percent at the first byte
    DWORD dwEndRatio = 100;          // percent at the last byte
    RECT rcUpdate = {};              // the progress area in the window's parent
    PFN_UI_DISPLAY_UPDATE pfnCallback = NULL;  // normally UIDisplayUpdateCallback
    HWND hPageWnd = NULL;            // the page whose status line the repairs update; may be null
};

// Called after each chunk of a download or a long repair. Fails with
// 0x80070057 when pdwProcessedSize is null or dwEndRatio < dwStartRatio, and
// with 0x800704C7 when hCancelEvent is given and signalled, and with
// 0x800700DF when the processed size would pass 4294967295 bytes (nothing is
// added: the counter never wraps). Otherwise adds
// dwChunkSize to *pdwProcessedSize and computes the percent, the nearest
// integer to start + (end - start) * processed / total (processed is taken
// as at most total; a total of 0 gives start). When it differs from
// *pdwPercent it is stored there, and, when a window is given, prcUpdate is
// invalidated in the window's parent and WM_VARDEN_PROGRESS posted to it.
// pdwPercent may be null (nothing stored or posted).
HRESULT UIDisplayUpdateCallback(HWND hProgressWnd, HANDLE hCancelEvent, DWORD dwStartRatio, DWORD dwEndRatio,
                                DWORD* pdwPercent, const RECT* prcUpdate, DWORD dwTotalSize,
                                DWORD* pdwProcessedSize, DWORD dwChunkSize);

// Fetches lpwUrl into lpwLocalPath (DownloadUrlToFile of core/Download.h)
// and, when a context is given, calls its callback after every chunk; a
// failing callback result ends the download with that result and no file
// (0x800704C7 when the user cancelled). A context whose total size is 0 takes
// the length that the server announces; with a context, a body announced
// above 4294967295 bytes fails with 0x800700DF. dwMaxBytes is
// the entry's declared Size when the caller has one: a longer body fails
// with 0x800700DF and never reaches the disk beyond that size. 0 for none.
HRESULT DownloadFileWithUIUpdate(LPCWSTR lpwUrl, LPCWSTR lpwLocalPath, DownloadProgressContext* pContext,
                                 DWORD dwConnectTimeout, DWORD dwMaxBytes = 0);
