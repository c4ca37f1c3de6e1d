// Transactions of the caller, the lock between threads and the fault hook of the tests.
#include "platform/PosixRegistryImpl.h"

namespace qx::platform {

namespace hivedb {

bool lockSlowly(std::recursive_mutex& m, uint32_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int attempt = 0;; ++attempt) {
        if (attempt < 16)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(attempt < 64 ? 50 : 500));
        if (m.try_lock()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

} // namespace hivedb

using namespace hivedb;

// ---- transactions ----------------------------------------------------------------------------------

RegistryTransaction::RegistryTransaction(const RegistryKey& key, Mode mode, uint32_t waitMs) {
    if (!key.hive_) {
        result_ = key.error_;
        return;
    }
    Impl& h = key.hive_->impl();
    if (h.forked()) {
        result_ = kRegInvalidHandle;
        return;
    }
    if (waitMs == kWaitAsConfigured) waitMs = h.busyTimeoutMs;
    if (!lockFor(h.mutex, waitMs)) {
        result_ = kRegBusy;
        return;
    }
    outermost_ = h.txDepth == 0 && sqlite3_get_autocommit(h.db);
    if (outermost_) {
        const bool write = mode == Mode::Write && !h.readOnly;
        if (write && waitMs != h.busyTimeoutMs) sqlite3_busy_timeout(h.db, static_cast<int>(waitMs));
        result_ = h.run(write ? kBeginImmediate : kBeginDeferred);
        if (write && waitMs != h.busyTimeoutMs)
            sqlite3_busy_timeout(h.db, static_cast<int>(h.busyTimeoutMs));
    } else if (h.txDepth > 0 && sqlite3_get_autocommit(h.db)) {
        result_ = kRegCantWrite; // the outer transaction was rolled back by an error
    } else {
        result_ = h.run(kSavepointTx);
    }
    if (result_ != kRegSuccess) {
        h.mutex.unlock();
        return;
    }
    ++h.txDepth;
    hive_ = key.hive_;
    active_ = true;
}

RegistryTransaction::~RegistryTransaction() { rollback(); }

RegResult RegistryTransaction::commit() {
    if (!active_) return result_ != kRegSuccess ? result_ : kRegInvalidHandle;
    Impl& h = hive_->impl();
    RegResult rc;
    if (outermost_) {
        // An error inside (a full disk, say) may have rolled everything back already.
        rc = sqlite3_get_autocommit(h.db) ? kRegCantWrite : h.run(kCommit);
        if (rc != kRegSuccess && !sqlite3_get_autocommit(h.db)) h.run(kRollback);
    } else {
        rc = h.run(kReleaseTx);
    }
    --h.txDepth;
    active_ = false;
    result_ = rc;
    h.mutex.unlock();
    hive_.reset();
    return rc;
}

void RegistryTransaction::rollback() {
    if (!active_) return;
    Impl& h = hive_->impl();
    if (outermost_) {
        if (!sqlite3_get_autocommit(h.db)) h.run(kRollback);
    } else {
        h.run(kRollbackToTx);
        h.run(kReleaseTx);
    }
    --h.txDepth;
    active_ = false;
    h.mutex.unlock();
    hive_.reset();
}

} // namespace qx::platform
