// The shared image loader: an image file held in memory (BMP, PNG, JPEG or
// GIF, whatever GDI+ reads) into a bitmap that windows can draw.
#pragma once

#include <windows.h>

#include <vector>

#include "platform/Owners.h"

namespace owners {
struct DeleteObjectFn { void operator()(HBITMAP h) const { DeleteObject(h); } };
}  // namespace owners

using UniqueBitmap = UniqueResource<HBITMAP, static_cast<HBITMAP>(NULL), owners::DeleteObjectFn>;

// An image as it came (the file's bytes, for saving) and as a bitmap.
struct Picture {
    std::vector<BYTE> Data;
    UniqueBitmap Bitmap;
    LONG Width = 0;
    LONG Height = 0;
};

// Loads cbData bytes of an image file into picture (which it replaces only on
// success). GDI+ is started for the call and shut down after it, so the
// caller needs no set-up of its own.
//   0x80070057  null or empty data
//   0x8007000D  bytes that GDI+ cannot read as an image, or an empty image
//   0x8007000E  memory
HRESULT LoadPictureFromMemory(const BYTE* pbData, DWORD cbData, Picture& picture);
