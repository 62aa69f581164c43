// One move-only owner for every kind of Windows handle. put() frees the old
// value before handing out its address, release() gives the value up.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>
#include <oleauto.h>
#include <utility>

// Owns one value of type T whose empty state is the constant Empty, and frees it with a
// default-constructed Close functor. Empty is a template argument, so it must be a constant
// expression. Comparing against it decides both valid() and whether reset() calls Close at all.
template <typename T, T Empty, typename Close>
class UniqueResource {
public:
    UniqueResource() noexcept = default;
    explicit UniqueResource(T value) noexcept : m_value(value) {}
    // Destruction goes through reset(), so a value equal to Empty is never handed to Close.
    ~UniqueResource() { reset(); }

    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    // The moved-from owner is left holding Empty, so its destructor closes nothing and the value
    // is freed exactly once.
    UniqueResource(UniqueResource&& other) noexcept : m_value(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept
    {
        // A self-move leaves the value in place: release() empties it and reset() stores it back
        // without closing.
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    T get() const noexcept { return m_value; }
    bool valid() const noexcept { return m_value != Empty; }
    explicit operator bool() const noexcept { return valid(); }

    // Frees any held value first, then exposes the slot. A call that writes through the address,
    // such as RegOpenKeyExW's out parameter, cannot leak the previous value. The slot reads Empty
    // until the call writes it.
    T* put() noexcept
    {
        reset();
        return &m_value;
    }

    // Gives up ownership without closing. The caller now frees the returned value, and this owner
    // holds Empty.
    T release() noexcept { return std::exchange(m_value, Empty); }

    // With no argument it closes and empties; with a value it takes ownership of that value. The
    // old value is swapped out before Close runs, so the owner never holds a value that is being
    // freed.
    void reset(T value = Empty) noexcept
    {
        T old = std::exchange(m_value, value);
        if (old != Empty) {
            Close()(old);
        }
    }

private:
    T m_value = Empty;
};

namespace owners {
// Each functor calls the matching system release function and ignores its result. CertCloseStore
// and CryptReleaseContext are called with flags 0.
struct CloseHandleFn { void operator()(HANDLE h) const { CloseHandle(h); } };
struct RegCloseKeyFn { void operator()(HKEY h) const { RegCloseKey(h); } };
struct InternetCloseFn { void operator()(HINTERNET h) const { InternetCloseHandle(h); } };
struct CertCloseStoreFn { void operator()(HCERTSTORE h) const { CertCloseStore(h, 0); } };
struct CertFreeContextFn { void operator()(PCCERT_CONTEXT p) const { CertFreeCertificateContext(p); } };
struct CryptReleaseContextFn { void operator()(HCRYPTPROV h) const { CryptReleaseContext(h, 0); } };
struct CryptDestroyKeyFn { void operator()(HCRYPTKEY h) const { CryptDestroyKey(h); } };
struct CryptDestroyHashFn { void operator()(HCRYPTHASH h) const { CryptDestroyHash(h); } };
struct FreeLibraryFn { void operator()(HMODULE h) const { FreeLibrary(h); } };
struct SysFreeStringFn { void operator()(BSTR s) const { SysFreeString(s); } };
// Search handles from FindFirstFileW are released with FindClose rather than CloseHandle, even
// though both are HANDLE.
struct FindCloseFn { void operator()(HANDLE h) const { FindClose(h); } };
struct CryptMsgCloseFn { void operator()(HCRYPTMSG h) const { CryptMsgClose(h); } };
struct CertFreeChainEngineFn { void operator()(HCERTCHAINENGINE h) const { CertFreeCertificateChainEngine(h); } };
struct CertFreeChainFn { void operator()(PCCERT_CHAIN_CONTEXT p) const { CertFreeCertificateChain(p); } };
}  // namespace owners

using UniqueHandle = UniqueResource<HANDLE, static_cast<HANDLE>(NULL), owners::CloseHandleFn>;
using UniqueHKey = UniqueResource<HKEY, static_cast<HKEY>(NULL), owners::RegCloseKeyFn>;
using UniqueInternet = UniqueResource<HINTERNET, static_cast<HINTERNET>(NULL), owners::InternetCloseFn>;
using UniqueCertStore = UniqueResource<HCERTSTORE, static_cast<HCERTSTORE>(NULL), owners::CertCloseStoreFn>;
using UniqueCertContext = UniqueResource<PCCERT_CONTEXT, static_cast<PCCERT_CONTEXT>(NULL), owners::CertFreeContextFn>;
using UniqueCryptProv = UniqueResource<HCRYPTPROV, static_cast<HCRYPTPROV>(0), owners::CryptReleaseContextFn>;
using UniqueCryptKey = UniqueResource<HCRYPTKEY, static_cast<HCRYPTKEY>(0), owners::CryptDestroyKeyFn>;
using UniqueCryptHash = UniqueResource<HCRYPTHASH, static_cast<HCRYPTHASH>(0), owners::CryptDestroyHashFn>;
using UniqueLibrary = UniqueResource<HMODULE, static_cast<HMODULE>(NULL), owners::FreeLibraryFn>;
using UniqueBstr = UniqueResource<BSTR, static_cast<BSTR>(NULL), owners::SysFreeStringFn>;
using UniqueCryptMsg = UniqueResource<HCRYPTMSG, static_cast<HCRYPTMSG>(NULL), owners::CryptMsgCloseFn>;
using UniqueCertChainEngine =
    UniqueResource<HCERTCHAINENGINE, static_cast<HCERTCHAINENGINE>(NULL), owners::CertFreeChainEngineFn>;
using UniqueCertChain = UniqueResource<PCCERT_CHAIN_CONTEXT, static_cast<PCCERT_CHAIN_CONTEXT>(NULL), owners::CertFreeChainFn>;

// INVALID_HANDLE_VALUE is not a constant expression, so files get their own
// owner class with the same surface.
class UniqueFile {
public:
    UniqueFile() noexcept = default;
    explicit UniqueFile(HANDLE h) noexcept : m_h(h) {}
    ~UniqueFile() { reset(); }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    UniqueFile(UniqueFile&& o) noexcept : m_h(o.release()) {}
    UniqueFile& operator=(UniqueFile&& o) noexcept
    {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    HANDLE get() const noexcept { return m_h; }
    // Both INVALID_HANDLE_VALUE and NULL count as empty, so a handle from either kind of API can
    // be held and neither is passed to CloseHandle.
    bool valid() const noexcept { return m_h != INVALID_HANDLE_VALUE && m_h != NULL; }
    explicit operator bool() const noexcept { return valid(); }
    // As with UniqueResource::put, the held handle is closed before its address is handed out.
    HANDLE* put() noexcept { reset(); return &m_h; }
    // Release leaves INVALID_HANDLE_VALUE, the default empty state, rather than NULL.
    HANDLE release() noexcept { return std::exchange(m_h, INVALID_HANDLE_VALUE); }
    void reset(HANDLE h = INVALID_HANDLE_VALUE) noexcept
    {
        HANDLE old = std::exchange(m_h, h);
        if (old != INVALID_HANDLE_VALUE && old != NULL) {
            CloseHandle(old);
        }
    }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};

// A COM interface pointer.
template <typename I>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ~ComPtr() { reset(); }
    // A copy shares the interface and takes its own reference with AddRef.
    ComPtr(const ComPtr& o) noexcept : m_p(o.m_p) { if (m_p) m_p->AddRef(); }
    // The source is AddRef'd before reset() releases the old pointer. Assigning a pointer to
    // itself, or to another owner of the same object, therefore never drops the last reference
    // before the new one is taken.
    ComPtr& operator=(const ComPtr& o) noexcept
    {
        if (o.m_p) o.m_p->AddRef();
        reset();
        m_p = o.m_p;
        return *this;
    }
    // Moving transfers the reference without touching the count; the source becomes null.
    ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ComPtr& operator=(ComPtr&& o) noexcept
    {
        if (this != &o) {
            reset();
            m_p = std::exchange(o.m_p, nullptr);
        }
        return *this;
    }
    I* get() const noexcept { return m_p; }
    I* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    // Releases any held interface before exposing the slot, so an out parameter filled by a
    // creation or query call does not leak the earlier pointer.
    I** put() noexcept { reset(); return &m_p; }
    // For calls that take void**, such as QueryInterface and CoCreateInstance; it resets first,
    // just like put().
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
    // Returns the pointer without calling Release. The caller now owns that reference.
    I* release() noexcept { return std::exchange(m_p, nullptr); }
    void reset() noexcept
    {
        // The member is nulled before Release runs, so any code reached from Release sees this
        // owner as already empty.
        if (I* p = std::exchange(m_p, nullptr)) {
            p->Release();
        }
    }

private:
    I* m_p = nullptr;
};
