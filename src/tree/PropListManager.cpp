#include "tree/PropListManager.h"

#include "tree/ComponentHooks.h"

#include "core/Exceptions.h"
#include "log/Log.h"

#include <stdexcept>

namespace qx {

CPropListManager* CPropListManager::instance_ = nullptr;

namespace {
ListSetObserver g_listSetObserver = nullptr;
}

void setListSetObserver(ListSetObserver observer) { g_listSetObserver = observer; }

void CPropListManager::create() {
    // Published before the built-in lists exist: their constructors register with it.
    instance_ = new CPropListManager;
    try {
        auto* globalRoot = new CPropList("globalRoot", 0, cfReadAccess | cfWriteAccess);
        auto* root = new CPropList("root", 0, cfReadAccess | cfWriteAccess);
        globalRoot->registerList(*root, kPosAppend);
    } catch (...) {
        destroyInstance();
        throw;
    }
}

void CPropListManager::destroyInstance() {
    CPropListManager* m = instance_;
    if (!m) return;
    for (size_t id = 0; id < m->table_.size(); ++id) delete m->table_[id].list;
    instance_ = nullptr;
    tableData_ = nullptr;
    tableSize_ = 0;
    delete m;
}

void CPropListManager::throwInvalidList(ComponentHandle h) {
    throw EInvalidListID(strPrintf("0x%08x", h));
}

uint16_t CPropListManager::registerList(CPropList* list) {
    uint16_t id;
    if (freeHead_ != kNoSlot) {
        id = freeHead_;
        index_.emplace(list, id);
        freeHead_ = table_[id].nextFree;
        table_[id] = ListSlot{kNoSlot, list};
        if (g_listSetObserver) [[unlikely]]
            g_listSetObserver();
        return id;
    }
    if (table_.size() >= kMaxLists) throw ECantAllocateNewList();
    if (table_.size() == table_.capacity()) table_.reserve(table_.capacity() + table_.capacity() / 2 + 16);
    id = static_cast<uint16_t>(table_.size());
    index_.emplace(list, id);
    table_.push_back(ListSlot{kNoSlot, list});
    tableData_ = table_.data();
    tableSize_ = table_.size();
    if (g_listSetObserver) [[unlikely]]
        g_listSetObserver();
    return id;
}

void CPropListManager::removeList(CPropList* list) {
    uint16_t id;
    try {
        id = propListID(list);
    } catch (const Eqx&) {
        return;
    }
    table_[id] = ListSlot{freeHead_, nullptr};
    freeHead_ = id;
    if (index_.erase(list) == 0)
        writeError("%s: Inconsistent property list hash table detected.\n",
                   "qx::CPropListManager::removeList");
    if (g_listSetObserver) [[unlikely]]
        g_listSetObserver();
}

uint16_t CPropListManager::propListID(const CPropList* list) const {
    // A registered list keeps the ID it was given; the table confirms it without a search.
    const uint16_t own = list->listID();
    if (own < table_.size() && table_[own].list == list) return own;
    auto it = index_.find(list);
    if (it != index_.end() && it->second < table_.size() && table_[it->second].list == list)
        return it->second;
    writeError("%s: Inconsistent property list hash table detected. Using fallback method(slower).\n",
               "qx::CPropListManager::propListID");
    for (size_t id = 0; id < table_.size(); ++id)
        if (table_[id].list == list) return static_cast<uint16_t>(id);
    writeError("%s: ERROR!!! Can't find list %p.\n", "qx::CPropListManager::propListID",
               static_cast<const void*>(list));
    throw EInvalidListID();
}

void CPropListManager::throwIndexBeyondEntries() {
    throw std::out_of_range("invalid vector<T> subscript");
}

void CPropListManager::throwEmptyEntry(const CPropList* list, uint16_t index) {
    throw EComponentIDInvalid(strPrintf("list %s, 0x%08x", list->name().c_str(),
                                        list->entryHandle(index)));
}

CPropList* CPropListManager::getSubList(const CPropList* list, uint16_t index) const {
    CComponent* c = getComponent(list, index);
    if (!c->isList())
        throw ENotAList(strPrintf("%s(0x%08x), ", c->name().c_str(), list->entryHandle(index)));
    return static_cast<CPropList*>(c);
}

} // namespace qx
