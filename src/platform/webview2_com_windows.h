#pragma once
// Small COM pieces for the window shell: an owning reference to a runtime object, the runtime's
// allocated strings, and the shell's own handler and options objects built on the declarations
// of webview2_abi_windows.h.

#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "base/wide_text_windows.h"
#include "platform/webview2_abi_windows.h"

namespace corvalet::platform::wv2 {

// Holds one reference to a runtime object (anything whose vtable begins with IUnknown's slots).
template <typename T>
class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }

    // Takes a reference the caller already owns (an out-value of the runtime).
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own (an argument the runtime lends to a handler).
    static Ref share(T* p) {
        if (p) p->lpVtbl->AddRef(p);
        return adopt(p);
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** out() {
        reset();
        return &p_;
    }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->lpVtbl->Release(p);
    }

private:
    T* p_ = nullptr;
};

// A string the runtime hands out through `get(&text)`, allocated with CoTaskMemAlloc, as UTF-8;
// empty when the call failed.
template <typename Get>
std::string getString(Get get) {
    LPWSTR text = nullptr;
    HRESULT hr = get(&text);
    std::string out = SUCCEEDED(hr) && text ? base::narrow(text) : std::string();
    ::CoTaskMemFree(text);
    return out;
}

inline LPWSTR taskMemCopy(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return out;
}

// A handler object the runtime calls back: IUnknown for its own IID, and Invoke(A, B) passed to
// a function. The runtime keeps its own reference for as long as it may call; the shell's
// reference goes when it hands the object over (see make()).
template <typename A, typename B>
class Handler {
public:
    using Fn = std::function<HRESULT(A, B)>;

    // A new handler with one reference, owned by the returned Ref-like pointer: give it to the
    // runtime, then release() it.
    static Handler* make(const GUID& iid, Fn fn) { return new Handler(iid, std::move(fn)); }

    IUnknown* asUnknown() { return reinterpret_cast<IUnknown*>(this); }
    void release() { Release(this); }

private:
    Handler(const GUID& iid, Fn fn) : vtbl_(&kVtbl), iid_(iid), fn_(std::move(fn)) {}

    static HRESULT STDMETHODCALLTYPE QueryInterface(Handler* self, REFIID iid, void** out) {
        if (!out) return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, self->iid_)) {
            AddRef(self);
            *out = self;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    static ULONG STDMETHODCALLTYPE AddRef(Handler* self) { return ++self->refs_; }
    static ULONG STDMETHODCALLTYPE Release(Handler* self) {
        ULONG left = --self->refs_;
        if (left == 0) delete self;
        return left;
    }
    static HRESULT STDMETHODCALLTYPE Invoke(Handler* self, A a, B b) { return self->fn_ ? self->fn_(a, b) : S_OK; }

    static constexpr HandlerVtbl<Handler, A, B> kVtbl{&QueryInterface, &AddRef, &Release, &Invoke};

    const HandlerVtbl<Handler, A, B>* vtbl_;  // first member: the object's address is its vtable's
    std::atomic<ULONG> refs_{1};
    GUID iid_;
    Fn fn_;
};

// The environment options the shell passes to the runtime. The target version must be the
// found runtime's: the creation function fails without one.
class Options {
public:
    static Options* make(std::wstring targetVersion) { return new Options(std::move(targetVersion)); }
    IUnknown* asUnknown() { return reinterpret_cast<IUnknown*>(this); }
    void release() { Release(reinterpret_cast<EnvironmentOptions*>(this)); }

private:
    explicit Options(std::wstring version) : vtbl_(&kVtbl), version_(std::move(version)) {}
    static Options* self(EnvironmentOptions* p) { return reinterpret_cast<Options*>(p); }

    static HRESULT STDMETHODCALLTYPE QueryInterface(EnvironmentOptions* p, REFIID iid, void** out) {
        if (!out) return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_EnvironmentOptions)) {
            AddRef(p);
            *out = p;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    static ULONG STDMETHODCALLTYPE AddRef(EnvironmentOptions* p) { return ++self(p)->refs_; }
    static ULONG STDMETHODCALLTYPE Release(EnvironmentOptions* p) {
        ULONG left = --self(p)->refs_;
        if (left == 0) delete self(p);
        return left;
    }
    static HRESULT STDMETHODCALLTYPE getText(const std::wstring& text, LPWSTR* out) {
        if (!out) return E_POINTER;
        *out = taskMemCopy(text);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT STDMETHODCALLTYPE getArguments(EnvironmentOptions*, LPWSTR* out) { return getText(L"", out); }
    static HRESULT STDMETHODCALLTYPE getLanguage(EnvironmentOptions*, LPWSTR* out) { return getText(L"zh-CN", out); }
    static HRESULT STDMETHODCALLTYPE getVersion(EnvironmentOptions* p, LPWSTR* out) {
        return getText(self(p)->version_, out);
    }
    static HRESULT STDMETHODCALLTYPE putText(EnvironmentOptions*, LPCWSTR) { return E_NOTIMPL; }
    static HRESULT STDMETHODCALLTYPE getSingleSignOn(EnvironmentOptions*, BOOL* out) {
        if (!out) return E_POINTER;
        *out = FALSE;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE putSingleSignOn(EnvironmentOptions*, BOOL) { return E_NOTIMPL; }

    static constexpr EnvironmentOptionsVtbl kVtbl{&QueryInterface, &AddRef,          &Release,        &getArguments,
                                                  &putText,        &getLanguage,     &putText,        &getVersion,
                                                  &putText,        &getSingleSignOn, &putSingleSignOn};

    const EnvironmentOptionsVtbl* vtbl_;
    std::atomic<ULONG> refs_{1};
    std::wstring version_;
};

}  // namespace corvalet::platform::wv2
