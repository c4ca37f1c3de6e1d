// Synchronisation objects over the OS layer's named objects.
#pragma once

#include "platform/Platform.h"

#include <memory>
#include <string>

namespace qx {

// A mutex named across processes (name null or empty: this process only). Creation is not
// checked: a failed one leaves no handle and every wait fails.
class CMutex {
public:
    explicit CMutex(const char* name) : handle_(platform::NamedMutex::open(name ? name : "")) {}
    platform::WaitResult wait(uint32_t timeoutMs) const {
        return handle_ ? handle_->wait(timeoutMs) : platform::WaitResult::Failed;
    }
    bool release() const { return handle_ && handle_->release(); }
    bool valid() const { return handle_ != nullptr; }

private:
    std::unique_ptr<platform::NamedMutex> handle_;
};

// A count of the processes that hold a named resource: each object is one unit for its lifetime,
// and the unit of a process that dies is dropped by the kernel, so a crash never leaves a holder.
class CSemaphore {
public:
    explicit CSemaphore(const std::string& name) : holder_(platform::HolderCount::acquire(name)) {}
    bool valid() const { return holder_ != nullptr; }
    // Live holders, this one included. Without the named object this one counts as alone.
    unsigned holders() const { return holder_ ? holder_->holders() : 1; }
    // Live holders of name without becoming one.
    static unsigned countHolders(const std::string& name) { return platform::countHolders(name); }

private:
    std::unique_ptr<platform::HolderCount> holder_;
};

// Holds a CMutex from construction to destruction (no wait when the mutex could not be made).
class CMutexHold {
public:
    explicit CMutexHold(const CMutex* mutex) : mutex_(mutex) {
        if (mutex_) {
            const platform::WaitResult r = mutex_->wait(platform::kInfinite);
            held_ = r == platform::WaitResult::Acquired || r == platform::WaitResult::Abandoned;
            abandoned_ = r == platform::WaitResult::Abandoned;
        }
    }
    // The previous holder ended without releasing the mutex, maybe in the middle of its work.
    bool abandoned() const { return abandoned_; }
    ~CMutexHold() {
        if (held_) mutex_->release();
    }
    CMutexHold(const CMutexHold&) = delete;
    CMutexHold& operator=(const CMutexHold&) = delete;

private:
    const CMutex* mutex_;
    bool held_ = false;
    bool abandoned_ = false;
};

} // namespace qx
