// A counted reference for objects that carry their own count (addRef/release), so that a cell
// or shared data block costs one allocation and one pointer per holder.
#pragma once

#include <utility>

namespace qx {

template <class T>
class IntrusivePtr {
public:
    IntrusivePtr() noexcept = default;
    explicit IntrusivePtr(T* p) noexcept : p_(p) {
        if (p_) p_->addRef();
    }
    IntrusivePtr(const IntrusivePtr& o) noexcept : p_(o.p_) {
        if (p_) p_->addRef();
    }
    IntrusivePtr(IntrusivePtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~IntrusivePtr() {
        if (p_) p_->release();
    }
    IntrusivePtr& operator=(IntrusivePtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    void reset() noexcept { IntrusivePtr().swap(*this); }
    void swap(IntrusivePtr& o) noexcept { std::swap(p_, o.p_); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

} // namespace qx
