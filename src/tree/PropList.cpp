#include "tree/PropList.h"

#include "core/Exceptions.h"
#include "log/Log.h"
#include "tree/PropListManager.h"

namespace qx {

namespace {

// Deletes the chain of derived lists starting at head, each after everything derived from it.
void deleteDerivedChain(CPropList* head) {
    std::vector<CPropList*> chain;
    for (CPropList* d = head; d; d = d->nextDerivedSibling()) chain.push_back(d);
    for (CPropList* d : chain) deleteDerivedChain(d->firstDerived());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) delete *it;
}

} // namespace

CPropList::CPropList(const std::string& name, size_t size, uint32_t flags)
    : CComponent(name, SharedDataRef(new CComponentSharedData(kTypeList, flags, this))) {
    // Entries first: once registered, nothing may fail and leave a freed list in the table.
    entries_.resize(size);
    listID_ = listManager().registerList(this);
}

CPropList::~CPropList() {
    deleteDerivedChain(firstDerived_);

    for (EntryRef& e : entries_) {
        if (!e || !e->component) continue;
        CComponent* c = e->component;
        e->component = nullptr;
        if (c->owner() == this) {
            // Detach first, so that a dying sub-list does not reach back into this list.
            c->setOwner(nullptr);
            delete c;
        }
    }
    entries_.clear();
    nameIndex_.clear();

    if (derivedFrom_) {
        CPropList** link = &derivedFrom_->firstDerived_;
        while (*link && *link != this) link = &(*link)->nextDerivedSibling_;
        if (*link) *link = nextDerivedSibling_;
    }

    if (CPropList* o = owner()) {
        auto it = o->nameIndex_.find(name());
        if (it != o->nameIndex_.end()) {
            EntryRef& e = o->entries_[it->second];
            if (e && e->component == this) e->component = nullptr;
            o->nameIndex_.erase(it);
        }
        setOwner(nullptr);
        o->notifyChange(false, true, false, false);
    }

    if (CPropListManager* m = CPropListManager::existing()) m->removeList(this);
}

bool CPropList::isWithin(const CPropList* other) const {
    for (const CPropList* l = this; l; l = l->owner())
        if (l == other) return true;
    return false;
}

uint16_t CPropList::resolvePosition(const CComponent* c, uint16_t position) const {
    if (position == kPosFirstFree) {
        if (nameIndex_.size() < entries_.size()) {
            for (size_t i = 0; i < entries_.size(); ++i)
                if (!entries_[i] || !entries_[i]->component) return static_cast<uint16_t>(i);
        }
        position = kPosAppend;
    }
    if (position == kPosAppend) {
        if (entries_.size() >= kMaxListEntries) throw ECantRegisterComponent(c->name(), name());
        return static_cast<uint16_t>(entries_.size());
    }
    if (position < entries_.size()) {
        if (const CComponent* occupant = componentAt(position)) {
            writeError("%s: ERROR!! Entry %d in list %s occupied by %s. Cannot register component "
                       "%s here\n",
                       "qx::CPropList::registerComponent", position, name().c_str(),
                       occupant->name().c_str(), c->name().c_str());
            throw EListEntryOccupied();
        }
    }
    return position;
}

ComponentHandle CPropList::registerComponent(CComponent* c, uint16_t position) {
    const bool existingIndex = position < entries_.size();
    if ((shared().flags() & cfFixedSize) && !existingIndex) throw ENoModifySizeRights(name());
    if (nameIndex_.count(c->name())) throw EComponentAlreadyRegistered(c->name());
    if (c->owner() && c->owner() != this)
        throw EComponentHasOwnerAlready(c->name(), c->owner()->name());
    // Ownership must stay a tree: a list may not end up inside itself.
    if (c->isList() && isWithin(static_cast<const CPropList*>(c)))
        throw ECantRegisterComponent(c->name(), name());

    const uint16_t pos = resolvePosition(c, position);

    EntryRef cell(new EntryCell);
    if (pos >= entries_.size()) entries_.resize(static_cast<size_t>(pos) + 1);
    nameIndex_.emplace(c->name(), pos);

    cell->component = c;
    cell->entryFlags = c->shared().flags() & kEntryFlagsMask;
    c->shared().takeEntryFlags();
    c->setOwner(this);
    entries_[pos] = std::move(cell);
    notifyChange(true, true, false, false);
    c->setEntryIndex(pos);
    return entryHandle(pos);
}

} // namespace qx
