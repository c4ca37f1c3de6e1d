// The single owner of the table that maps list IDs to lists; resolves handles.
#pragma once

#include "tree/PropList.h"

#include <map>
#include <vector>

namespace qx {

class CPropListManager {
public:
    static constexpr uint16_t kNoSlot = 0xFFFF;
    static constexpr size_t kMaxLists = 0xFFFF; // IDs 0..0xFFFE

    // The manager of this process, or null before the first need.
    static CPropListManager* existing() noexcept { return instance_; }
    // Creates the manager with "globalRoot" and "root" on first need.
    static CPropListManager& get() {
        if (!instance_) [[unlikely]]
            create();
        return *instance_;
    }
    // Deletes every list in ascending ID order, then the manager.
    static void destroyInstance();

    uint16_t registerList(CPropList* list);
    void removeList(CPropList* list);
    uint16_t propListID(const CPropList* list) const;

    // The list of a handle's high 16 bits, or null.
    CPropList* findList(uint16_t id) const noexcept {
        // Read through the copy of the table's address: one dependent load less on every handle.
        return id < tableSize_ ? tableData_[id].list : nullptr;
    }
    // As findList, raising EInvalidListID with the whole handle.
    CPropList* getList(ComponentHandle h) const {
        CPropList* l = findList(listIdOf(h));
        if (!l) [[unlikely]]
            throwInvalidList(h);
        return l;
    }
    // The component of an entry: std::out_of_range beyond the entries, EComponentIDInvalid
    // for an empty entry. Inline: every export resolves a handle through it.
    CComponent* getComponent(const CPropList* list, uint16_t index) const {
        if (index >= list->entryCount()) [[unlikely]]
            throwIndexBeyondEntries();
        CComponent* c = list->componentAt(index);
        if (!c) [[unlikely]]
            throwEmptyEntry(list, index);
        return c;
    }
    CPropList* getSubList(const CPropList* list, uint16_t index) const;
    // The component at a handle's entry; raises as getList and getComponent do.
    CComponent* componentOf(ComponentHandle h) const { return getComponent(getList(h), entryIndexOf(h)); }

    size_t listCount() const { return index_.size(); }
    // Whether list is still alive (a pointer comparison only: list may have been freed).
    bool isRegistered(const CPropList* list) const { return index_.count(list) != 0; }

private:
    struct ListSlot {
        uint16_t nextFree;
        CPropList* list;
    };

    CPropListManager() = default;
    static void create();
    [[noreturn]] static void throwInvalidList(ComponentHandle h);
    [[noreturn]] static void throwIndexBeyondEntries();
    [[noreturn]] static void throwEmptyEntry(const CPropList* list, uint16_t index);

    std::vector<ListSlot> table_;
    std::map<const CPropList*, uint16_t> index_;
    uint16_t freeHead_ = kNoSlot;

    static CPropListManager* instance_;
    // table_.data() and table_.size(), kept up to date wherever the table grows or goes.
    static inline ListSlot* tableData_ = nullptr;
    static inline size_t tableSize_ = 0;
};

inline CPropListManager& listManager() { return CPropListManager::get(); }

} // namespace qx
