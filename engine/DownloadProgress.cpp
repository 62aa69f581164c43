// Progress and cancellation of downloads and long repairs.
#include "engine/DownloadProgress.h"

#include "core/Download.h"
#include "platform/Step.h"

namespace {

// The chunk hook handed to the core transfer.
HRESULT OnDownloadChunk(void* pvContext, DWORD cbChunk, ULONGLONG ullContentLength)
{
    // The hook is registered only together with a non-null context, so pvContext is always that
    // context.
    auto* pContext = static_cast<DownloadProgressContext*>(pvContext);
    // The progress counts in 32 bits: a body announced above 4 GiB is
    // refused at its first block rather than counted wrong.
    if (ullContentLength > 0xFFFFFFFFULL) {
        TraceHelper trace("OnDownloadChunk");
        return LOG_STEP_FAILURE("Check Content-Length", "ullContentLength > 0xFFFFFFFF", VARDEN_E_FILE_TOO_LARGE);
    }
    // A job total of 0 is taken from the first announced length and then kept. For example, total
    // 0 and length 5000 gives 5000 for all later chunks.
    if (pContext->dwTotalSize == 0 && ullContentLength != 0 && ullContentLength <= 0xFFFFFFFFULL) {
        pContext->dwTotalSize = static_cast<DWORD>(ullContentLength);
    }
    // A context without its own callback uses the default progress callback.
    const PFN_UI_DISPLAY_UPDATE pfnCallback =
        pContext->pfnCallback != NULL ? pContext->pfnCallback : UIDisplayUpdateCallback;
    return pfnCallback(pContext->hProgressWnd, pContext->hCancelEvent, pContext->dwStartRatio, pContext->dwEndRatio,
                       pContext->pdwPercent, &pContext->rcUpdate, pContext->dwTotalSize,
                       pContext->pdwProcessedSize, cbChunk);
}

}  // namespace

HRESULT UIDisplayUpdateCallback(HWND hProgressWnd, HANDLE hCancelEvent, DWORD dwStartRatio, DWORD dwEndRatio,
                                DWORD* pdwPercent, const RECT* prcUpdate, DWORD dwTotalSize,
                                DWORD* pdwProcessedSize, DWORD dwChunkSize)
{
    TraceHelper trace("UIDisplayUpdateCallback");
    if (pdwProcessedSize == NULL || dwEndRatio < dwStartRatio) {
        return LOG_STEP_FAILURE("Check parameter", "pdwProcessedSize == NULL || dwEndRatio < dwStartRatio",
                                E_INVALIDARG);
    }
    // A zero timeout only polls the event, so the download never blocks here.
    if (hCancelEvent != NULL && WaitForSingleObject(hCancelEvent, 0) == WAIT_OBJECT_0) {
        return LOG_STEP_FAILURE("User Cancelled", "WaitForSingleObject(hCancelEvent) == WAIT_OBJECT_0",
                                VARDEN_E_CANCELLED);
    }
    // Tests for overflow without forming the sum. Processed 0xFFFFFFF0 and chunk 0x20 gives 0x20 >
    // 0xF, which is refused before anything is added.
    if (dwChunkSize > 0xFFFFFFFFu - *pdwProcessedSize) {
        return LOG_STEP_FAILURE("Check processed size", "*pdwProcessedSize + dwChunkSize > 0xFFFFFFFF",
                                VARDEN_E_FILE_TOO_LARGE);
    }
    *pdwProcessedSize += dwChunkSize;

    // In 64 bits, so a large file cannot wrap the product.
    DWORD dwPercent = dwStartRatio;
    if (dwTotalSize != 0) {
        const ULONGLONG ullDone = *pdwProcessedSize < dwTotalSize ? *pdwProcessedSize : dwTotalSize;
        const ULONGLONG ullSpan = static_cast<ULONGLONG>(dwEndRatio - dwStartRatio);
        // Adding total/2 rounds to the nearest value. Start 20, end 80, total 1000, done 333 gives
        // (60*333+500)/1000 = 20, so the percent is 40.
        dwPercent = dwStartRatio + static_cast<DWORD>((ullSpan * ullDone + dwTotalSize / 2) / dwTotalSize);
    }
    // An unchanged percent posts nothing, so the window gets at most one message per percent step.
    if (pdwPercent == NULL || *pdwPercent == dwPercent) {
        return S_OK;
    }
    *pdwPercent = dwPercent;
    if (hProgressWnd != NULL) {
        const HWND hParent = GetParent(hProgressWnd);
        if (hParent != NULL) {
            // The parent's area is repainted because the progress area lies in the parent window.
            InvalidateRect(hParent, prcUpdate, TRUE);
        }
        // The high word carries the range 100 and the low word the percent, e.g. 40 gives
        // 0x640028.
        PostMessageW(hProgressWnd, WM_VARDEN_PROGRESS, 0, static_cast<LPARAM>((100 << 16) + dwPercent));
    }
    return S_OK;
}

HRESULT DownloadFileWithUIUpdate(LPCWSTR lpwUrl, LPCWSTR lpwLocalPath, DownloadProgressContext* pContext,
                                 DWORD dwConnectTimeout, DWORD dwMaxBytes)
{
    TraceHelper trace("DownloadFileWithUIUpdate");
    STEP_IF("Check parameter", lpwUrl == NULL || lpwUrl[0] == L'\0', E_INVALIDARG);
    STEP_IF("Check parameter", lpwLocalPath == NULL || lpwLocalPath[0] == L'\0', E_INVALIDARG);
    STEP_HR("DownloadUrlToFile",
            DownloadUrlToFile(lpwUrl, lpwLocalPath, dwConnectTimeout, dwMaxBytes,
                              pContext != NULL ? OnDownloadChunk : NULL, pContext));
    return S_OK;
}
