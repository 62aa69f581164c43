/*
 * Turns an image file held in memory into a drawable bitmap. The bytes are copied into a
 * global-memory stream, GDI+ decodes that stream, and the decoded image is converted to an
 * HBITMAP. GDI+ is started for each load by a session object declared before the stream and the
 * bitmap, so both are released before GDI+ shuts down. The result is built in a local Picture and
 * moved into the caller's only after every step has worked.
 */
#include "core/Picture.h"

#include "platform/Step.h"

#include <objidl.h>
#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <cstring>
#include <memory>

namespace {

// GDI+ for the length of one load.
class GdiplusSession {
public:
    GdiplusSession()
    {
        Gdiplus::GdiplusStartupInput input;
        // Only a session whose start-up worked is shut down by the destructor.
        m_bStarted = Gdiplus::GdiplusStartup(&m_token, &input, NULL) == Gdiplus::Ok;
    }
    ~GdiplusSession()
    {
        if (m_bStarted) {
            Gdiplus::GdiplusShutdown(m_token);
        }
    }
    GdiplusSession(const GdiplusSession&) = delete;
    GdiplusSession& operator=(const GdiplusSession&) = delete;
    bool Started() const { return m_bStarted; }

private:
    ULONG_PTR m_token = 0;
    bool m_bStarted = false;
};

// A stream over its own copy of the bytes.
HRESULT MakeMemoryStream(const BYTE* pbData, DWORD cbData, IStream** ppStream)
{
    TraceHelper trace("MakeMemoryStream");
    // The copy lets the stream outlive the caller's buffer. CreateStreamOnHGlobal takes a movable
    // block.
    HGLOBAL hCopy = GlobalAlloc(GMEM_MOVEABLE, cbData);
    STEP_IF("GlobalAlloc", hCopy == NULL, E_OUTOFMEMORY);
    void* pvCopy = GlobalLock(hCopy);
    if (pvCopy == NULL) {
        GlobalFree(hCopy);
        STEP_IF("GlobalLock", true, E_OUTOFMEMORY);
    }
    memcpy(pvCopy, pbData, cbData);
    GlobalUnlock(hCopy);
    // TRUE hands the block to the stream, which frees it on release; only when the stream was not
    // made is the block still this function's to free.
    const HRESULT hrStream = CreateStreamOnHGlobal(hCopy, TRUE, ppStream);
    if (FAILED(hrStream)) {
        GlobalFree(hCopy);
    }
    STEP_HR("CreateStreamOnHGlobal", hrStream);
    return S_OK;
}

}  // namespace

HRESULT LoadPictureFromMemory(const BYTE* pbData, DWORD cbData, Picture& picture)
{
    TraceHelper trace("LoadPictureFromMemory");
    STEP_IF("Check parameter", pbData == NULL || cbData == 0, E_INVALIDARG);
    GdiplusSession gdiplus;
    STEP_IF("GdiplusStartup", !gdiplus.Started(), E_FAIL);
    ComPtr<IStream> stream;
    STEP_HR("MakeMemoryStream", MakeMemoryStream(pbData, cbData, stream.put()));

    Picture loaded;
    {
        // The block ends the bitmap before the stream and the GDI+ session go, since GDI+ may read
        // from the stream for as long as the bitmap lives.
        std::unique_ptr<Gdiplus::Bitmap> bitmap(Gdiplus::Bitmap::FromStream(stream.get(), FALSE));
        STEP_IF("Bitmap from stream", !bitmap || bitmap->GetLastStatus() != Gdiplus::Ok,
                HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        loaded.Width = static_cast<LONG>(bitmap->GetWidth());
        loaded.Height = static_cast<LONG>(bitmap->GetHeight());
        STEP_IF("Check image size", loaded.Width <= 0 || loaded.Height <= 0, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        HBITMAP hBitmap = NULL;
        // Transparent pixels are filled with opaque white in the converted bitmap.
        const Gdiplus::Status status = bitmap->GetHBITMAP(Gdiplus::Color(255, 255, 255, 255), &hBitmap);
        // An out-of-memory status keeps its own code; every other failure reads as unreadable
        // data.
        STEP_IF("GetHBITMAP", status != Gdiplus::Ok || hBitmap == NULL,
                status == Gdiplus::OutOfMemory ? E_OUTOFMEMORY : HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        loaded.Bitmap.reset(hBitmap);
    }
    // The original bytes are kept too, so the file can be saved as it came.
    loaded.Data.assign(pbData, pbData + cbData);
    picture = std::move(loaded);
    return S_OK;
}
