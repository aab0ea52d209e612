// A counted reference to a COM interface: AddRef when a reference is copied in, Release when
// it is dropped.
#ifndef KVXCPS_PLATFORM_COM_COM_PTR_H
#define KVXCPS_PLATFORM_COM_COM_PTR_H

#include <kvxcps/com.h>

#include <cstddef>
#include <utility>

namespace kvx::com {

template <class T>
class ComPtr {
public:
    // Where a callee writes a new reference: converts to T** and to void** (QueryInterface,
    // CreateInstance), so one out() serves both kinds of out-parameter.
    class OutParam {
    public:
        explicit OutParam(T** slot) noexcept : slot_(slot) {}
        operator T**() const noexcept { return slot_; }
        operator void**() const noexcept { return reinterpret_cast<void**>(slot_); }

    private:
        T** slot_;
    };

    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Shares `p`: takes a reference of its own.
    explicit ComPtr(T* p) noexcept : p_(p)
    {
        if (p_ != nullptr) p_->AddRef();
    }
    ComPtr(const ComPtr& other) noexcept : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(other.detach()) {}
    ~ComPtr() { reset(); }

    ComPtr& operator=(const ComPtr& other) noexcept
    {
        ComPtr(other).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        ComPtr(std::move(other)).swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    // Takes over a reference that the caller already holds (no AddRef).
    static ComPtr adopt(T* p) noexcept
    {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    // Drops the current reference and takes over `p` without AddRef.
    void attach(T* p) noexcept
    {
        reset();
        p_ = p;
    }
    // Hands the reference to the caller (no Release).
    [[nodiscard]] T* detach() noexcept
    {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept
    {
        T* p = detach();
        if (p != nullptr) p->Release();
    }
    // Drops the current reference and returns the slot for an out-parameter.
    OutParam out() noexcept
    {
        reset();
        return OutParam(&p_);
    }

    // Queries `iid` into `result`, which must be a ComPtr of the interface that `iid` names.
    template <class U>
    HRESULT queryInterface(REFIID iid, ComPtr<U>& result) const noexcept
    {
        if (p_ == nullptr) {
            result.reset();
            return E_POINTER;
        }
        return p_->QueryInterface(iid, result.out());
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    void swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

    friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace kvx::com

#endif  // KVXCPS_PLATFORM_COM_COM_PTR_H
