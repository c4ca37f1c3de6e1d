// Synchronisation objects over the OS layer's named objects.
#pragma once

#include "platform/Platform.h"

#include <memory>

namespace qx {

class CSyncObjImpl {
public:
    explicit CSyncObjImpl(std::unique_ptr<platform::NamedMutex> handle)
        : handle_(std::move(handle)), ownsHandle_(handle_ != nullptr) {}
    virtual ~CSyncObjImpl() = default; // closes the handle it owns
    platform::NamedMutex* handle() const { return handle_.get(); }
    bool ownsHandle() const { return ownsHandle_; }

private:
    std::unique_ptr<platform::NamedMutex> handle_;
    bool ownsHandle_;
};

class CSyncObj {
public:
    virtual ~CSyncObj() = default;
    CSyncObjImpl* impl() const { return impl_.get(); }

protected:
    explicit CSyncObj(std::unique_ptr<CSyncObjImpl> impl) : impl_(std::move(impl)) {}

private:
    std::unique_ptr<CSyncObjImpl> impl_;
};

// A mutex named across processes (name null or empty: this process only). Creation is not
// checked: a failed one leaves no handle and every wait fails.
class CMutex : public CSyncObj {
public:
    explicit CMutex(const char* name)
        : CSyncObj(std::make_unique<CSyncObjImpl>(platform::NamedMutex::open(name ? name : ""))) {}

    platform::WaitResult wait(uint32_t timeoutMs) const {
        platform::NamedMutex* h = impl()->handle();
        return h ? h->wait(timeoutMs) : platform::WaitResult::Failed;
    }
    bool release() const {
        platform::NamedMutex* h = impl()->handle();
        return h && h->release();
    }
    bool valid() const { return impl()->handle() != nullptr; }
};

} // namespace qx
