// The one allocator pair for buffers that a function hands to its caller.
// Whoever receives such a buffer frees it with FreeBuffer, whichever module
// allocated it: both sides use the process heap.
#pragma once

#include <windows.h>
#include <cstddef>
#include <memory>

// Zero-filled; null when the heap cannot satisfy the request.
inline void* AllocateBuffer(size_t cbSize)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, cbSize ? cbSize : 1);
}

inline void FreeBuffer(void* pBuffer)
{
    if (pBuffer != NULL) {
        HeapFree(GetProcessHeap(), 0, pBuffer);
    }
}

template <typename T>
T* AllocateArray(size_t cElements)
{
    if (cElements > static_cast<size_t>(-1) / sizeof(T)) {
        return NULL;
    }
    return static_cast<T*>(AllocateBuffer(cElements * sizeof(T)));
}

struct BufferDeleter {
    void operator()(void* p) const { FreeBuffer(p); }
};

// Owns a buffer from AllocateBuffer (or one handed out by a function that
// documents FreeBuffer as its release).
template <typename T>
using UniqueBuffer = std::unique_ptr<T, BufferDeleter>;
