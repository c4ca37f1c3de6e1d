// The undo journal of registry transactions on Windows (see WinRegistry.cpp).
//
// Before a transaction changes anything, the journal records how to put it back: a value's old
// type and data (or that it was missing), a key that did not exist, or a copy of a tree about to
// be deleted. The records are values of one key, HKCU\Software\qxPropHandling\Journals\<hive>,
// whose value "open" exists while the transaction runs. Commit deletes "open" first, one atomic
// step, then the rest; a journal that still has "open" belongs to a transaction that never
// committed and is played backwards by the next transaction of any process (which holds the
// hive's mutex, so the writer is gone).
#pragma once

#include "platform/Registry.h"

#include <string>
#include <vector>

#include <windows.h>

namespace qx::platform {

class RegistryJournal {
public:
    RegistryJournal() = default;
    ~RegistryJournal();
    RegistryJournal(const RegistryJournal&) = delete;
    RegistryJournal& operator=(const RegistryJournal&) = delete;

    // root: the hive's root key; name: the hive's name, which names the journal's key.
    void attach(HKEY root, const std::string& name);

    bool active() const { return active_; }
    RegResult recover();
    RegResult begin();
    RegResult commit();
    void rollback();
    // Nested transactions: rollbackToMark undoes what followed the last mark.
    void mark();
    void unmark();
    void rollbackToMark();

    // Called before the change, with paths below the hive's root.
    RegResult noteValue(HKEY key, const std::string& keyPath, const std::string& name);
    RegResult noteNewKey(const std::string& path);
    RegResult noteDeleteTree(const std::string& path, bool keepKey);

private:
    bool covered(const std::string& path) const;
    RegResult append(const std::string& record);
    RegResult undoFrom(size_t first);

    HKEY root_ = nullptr;
    std::string journalPath_;
    HKEY journal_ = nullptr;
    bool active_ = false;
    size_t count_ = 0;
    std::vector<size_t> marks_;
    std::vector<std::string> coveredPaths_; // folded: new keys and copied trees
    std::vector<std::string> notedValues_;  // folded "path\nname"
};

} // namespace qx::platform
