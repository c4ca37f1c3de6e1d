// Settings stored under a registry key ("native settings"): a list and everything below it as
// keys and typed values, in the layout other tools read.
#pragma once

#include "platform/Registry.h"

#include <cstdint>
#include <string>

namespace qx {

class CPropList;

// How a request meets a store that another process or thread holds. A request that may be tried
// again gives up at once (the export's frame then waits without the component-access lock, see
// CRegistrySetting::retryWhileBusy); else it waits a few seconds with the lock held and fails.
struct StoreWait {
    int64_t deadlineMs = 0; // 0 until the first wait
    bool mayRetry = false;  // this attempt may give up at once

    static int64_t nowMs();
    bool timeLeft() const;
};

// Settings in the registry store, what the setting exports call for sfRegistry. Each request
// runs in one transaction of the store. Failures are exceptions. Given a StoreWait, a request
// returns false (null for the import) when the store was busy and it may be tried again after
// waitForStore; without one it waits as the store is configured to.
struct CRegistrySetting {
    // Replaces the stored setting by list.
    static bool doExport(const std::string& name, CPropList& list, uint32_t scope, uint32_t flags,
                         StoreWait* wait = nullptr);
    // A new list from a stored setting (sfRawRegistryPath: any key path below the hive),
    // registered in parentList at position when a parent is given.
    static CPropList* doImport(const std::string& name, uint32_t scope, uint32_t flags,
                               CPropList* parentList, uint16_t position, StoreWait* wait = nullptr);
    static bool doUpdate(const std::string& name, CPropList& list, uint32_t scope, uint32_t flags,
                         StoreWait* wait = nullptr);
    // Whether anything was deleted is not reported.
    static bool doDelete(const std::string& name, uint32_t scope, uint32_t flags,
                         StoreWait* wait = nullptr);
    // *busy tells that the store was busy (the answer then means nothing).
    static bool exists(const std::string& name, uint32_t scope, uint32_t flags,
                       StoreWait* wait = nullptr, bool* busy = nullptr);
    static std::string contentDescriptor(const std::string& name, uint32_t scope, uint32_t flags,
                                         StoreWait* wait = nullptr, bool* busy = nullptr);

    // Waits, without any lock of the caller's, until the store is free or the request's time is
    // up (a minute from its first wait).
    static void waitForStore(uint32_t scope, bool write, StoreWait& wait);

    // What an attempt returns that found the store busy: never an error code.
    static constexpr int kStoreBusy = 1;
    // Runs attempt(wait) (one frame of an export) until it returns something else than
    // kStoreBusy, waiting for the store between attempts.
    template <class Attempt>
    static int retryWhileBusy(uint32_t scope, bool write, Attempt&& attempt) {
        StoreWait wait;
        for (;;) {
            const int rc = attempt(wait);
            if (rc != kStoreBusy) return rc;
            waitForStore(scope, write, wait);
        }
    }
};

} // namespace qx
