// Derived lists, clones, copy on write, restoring defaults and the update of one list from
// another.
#include "tree/PropList.h"

#include "core/Exceptions.h"
#include "log/Log.h"
#include "tree/ComponentHooks.h"
#include "tree/DerivationHooks.h"
#include "tree/ListRef.h"
#include "tree/PropListManager.h"

#include <algorithm>
#include <stdexcept>

namespace qx {

namespace {

DerivationHooks g_derivationHooks;


void notifyLists(const std::vector<ListRef>& lists) {
    for (const ListRef& r : lists)
        if (r.alive()) r->notifyChange(true, true, false, false);
}

bool writable(const CComponent& c, uint32_t override) {
    return (override & kOverrideAccess) || (c.shared().flags() & cfWriteAccess);
}

} // namespace

DerivationHooks setDerivationHooks(const DerivationHooks& hooks) {
    DerivationHooks old = g_derivationHooks;
    g_derivationHooks = hooks;
    return old;
}

const DerivationHooks& derivationHooks() { return g_derivationHooks; }

// ---- construction -----------------------------------------------------------------------------

CPropList::CPropList(const CPropList& src, CPropList* owner, const char* name, bool shareSharedData)
    : CComponent(src, owner, name) {
    if (shareSharedData) {
        setSharedData(src.sharedRef());
    } else {
        // Shared user data and feature links stay behind; each non-empty text counts a change.
        const CComponentSharedData& from = src.shared();
        SharedDataRef sd(new CComponentSharedData(from.flags(), this));
        sd->copyPresentation(from);
        sd->setDisplayName(from.displayName(), this);
        sd->setDocumentation(from.documentation(), this);
        setSharedData(std::move(sd));
    }
    userText_ = src.userText_;
    contentDescriptor_ = src.contentDescriptor_;
    // Entries first: once registered, nothing may fail and leave a freed list in the table.
    entries_.resize(src.entries_.size());
    listID_ = listManager().registerList(this);
}

// Derivation and cloning walk the source's sub-lists with a work list: nesting depth is up to
// the caller. A failure deletes the new top list, and with it everything built below it.
CPropList* CPropList::copyTree(const CPropList& source, CPropList* owner, const char* name,
                               bool derive) {
    struct Job {
        const CPropList* src;
        CPropList* dst;
        size_t next;
    };
    auto make = [derive](const CPropList& src, CPropList* o, const char* n) {
        auto* l = new CPropList(src, o, n, derive);
        if (derive) l->linkToBase(const_cast<CPropList&>(src));
        return l;
    };
    CPropList* top = make(source, owner, name);
    try {
        std::vector<Job> jobs;
        jobs.push_back({&source, top, 0});
        while (!jobs.empty()) {
            const CPropList* src = jobs.back().src;
            CPropList* dst = jobs.back().dst;
            const size_t i = jobs.back().next++;
            if (i >= src->entries_.size()) {
                // The index reads names through the entries: copied once they are all in place.
                dst->nameIndex_ = src->nameIndex_;
                dst->firstFreeHint_ = src->firstFreeHint_;
                jobs.pop_back();
                continue;
            }
            CComponent* c = src->entries_[i].component;
            if (!c) continue;
            const uint32_t flags = src->entries_[i].entryFlags;
            const auto index = static_cast<uint16_t>(i);
            if (c->isList()) {
                CPropList* sub = make(static_cast<const CPropList&>(*c), dst, nullptr);
                dst->placeCopiedEntry(index, sub, flags);
                jobs.push_back({static_cast<const CPropList*>(c), sub, 0});
            } else if (!derive || (c->isProperty() && (c->shared().flags() & cfAlwaysForceClone))) {
                std::unique_ptr<CComponent> copy = c->clone(dst, nullptr, false);
                dst->placeCopiedEntry(index, copy.get(), flags);
                copy.release(); // dst owns it now
            } else {
                dst->placeCopiedEntry(index, c, flags);
            }
        }
    } catch (...) {
        top->setOwner(nullptr); // it never got into its owner's entries
        delete top;
        throw;
    }
    return top;
}

void CPropList::placeCopiedEntry(uint16_t index, CComponent* c, uint32_t entryFlags) {
    entries_[index] = ListEntry{c, entryFlags};
    if (c->owner() == this) c->setEntryIndex(index);
}

CPropList* CPropList::derive(CPropList& base, CPropList* owner, const char* name) {
    return copyTree(base, owner, name, true);
}

CPropList* CPropList::cloneList(const CPropList& src, CPropList* owner, const char* name) {
    return copyTree(src, owner, name, false);
}

// ---- entries handed down to derived lists -----------------------------------------------------

std::vector<CPropList*> CPropList::entryRecipients(uint16_t index, bool replacing,
                                                   const std::string& name, bool report) const {
    // Pre-order: a list comes before the lists derived from it, which take the entry from it.
    // A list that keeps its own entry keeps it for the lists derived from it too, but its later
    // siblings, derived from the same base, still take the base's entry.
    std::vector<CPropList*> out, stack;
    if (firstDerived_) stack.push_back(firstDerived_);
    while (!stack.empty()) {
        CPropList* d = stack.back();
        stack.pop_back();
        if (d->nextDerivedSibling_) stack.push_back(d->nextDerivedSibling_);
        const CComponent* there = index < d->entries_.size() ? d->entries_[index].component : nullptr;
        bool takes;
        if (replacing) {
            // Only an entry that still shares the replaced component follows; an emptied one
            // stays empty.
            takes = there && there->owner() != d;
        } else if (there) {
            takes = false;
            if (report && there->owner() != d)
                writeError("%s: ERROR! List entry occupied.\n", "qx::CPropList::repairDependencyTree");
        } else if (d->nameIndex_.find(name, d->entries_) != CNameIndex::kNotFound) {
            // A name may exist once per list.
            takes = false;
            if (report)
                writeError("%s: ERROR! Component %s already registered in list %s.\n",
                           "qx::CPropList::repairDependencyTree", name.c_str(), d->name().c_str());
        } else {
            takes = true;
        }
        if (!takes) continue;
        out.push_back(d);
        if (d->firstDerived_) stack.push_back(d->firstDerived_);
    }
    return out;
}

void CPropList::checkListsForDerived(const CComponent* c, uint16_t index) const {
    // Every list that takes the entry gets a derived copy of c's whole list tree.
    size_t perCopy = 0;
    std::vector<const CPropList*> stack{static_cast<const CPropList*>(c)};
    while (!stack.empty()) {
        const CPropList* l = stack.back();
        stack.pop_back();
        ++perCopy;
        for (const ListEntry& e : l->entries_)
            if (e.component && e.component->isList())
                stack.push_back(static_cast<const CPropList*>(e.component));
    }
    const size_t copies = entryRecipients(index, false, c->name(), false).size();
    const CPropListManager& m = listManager();
    if (copies * perCopy > CPropListManager::kMaxLists - m.listCount()) throw ECantAllocateNewList();
}

std::vector<CPropList*> CPropList::handDownEntry(uint16_t index, bool replacing) {
    const CComponent* c = entries_[index].component;
    std::vector<CPropList*> recipients = entryRecipients(index, replacing, c->name(), true);
    std::vector<CPropList*> done;
    done.reserve(recipients.size());
    for (CPropList* d : recipients) {
        CPropList* base = d->derivedFrom_;
        // A list whose base could not take the entry has nothing to take it from.
        if (base != this && std::find(done.begin(), done.end(), base) == done.end()) continue;
        const ListEntry& from = base->entries_[index];
        CPropList* derivedSub = nullptr;
        try {
            if (!replacing) {
                if (from.component->isList())
                    derivedSub = derive(static_cast<CPropList&>(*from.component), d, nullptr);
                d->nameIndex_.reserve(d->nameIndex_.size() + 1, d->entries_);
                if (index >= d->entries_.size()) d->entries_.resize(static_cast<size_t>(index) + 1);
            }
        } catch (...) {
            if (derivedSub) {
                derivedSub->setOwner(nullptr);
                delete derivedSub;
            }
            writeError("%s: ERROR! Entry %d of list %s could not be handed down to list %s.\n",
                       "qx::CPropList::repairDependencyTree", index, name().c_str(),
                       d->name().c_str());
            continue;
        }
        ListEntry& to = d->entries_[index];
        if (replacing) {
            // The entry flags belong to d's place and stay.
            to.component = from.component;
        } else {
            CComponent* entered = derivedSub ? derivedSub : from.component;
            to = ListEntry{entered, from.entryFlags};
            if (derivedSub) derivedSub->setEntryIndex(index);
            d->nameIndex_.insert(entered->name(), index, d->entries_);
            if (index == d->firstFreeHint_) ++d->firstFreeHint_;
        }
        done.push_back(d);
    }
    return done;
}

void CPropList::registerInDerivedLists(uint16_t index) {
    std::vector<ListRef> refs;
    for (CPropList* d : handDownEntry(index, false)) refs.emplace_back(d);
    notifyLists(refs);
}

// ---- copy on write, defaults ------------------------------------------------------------------

CComponent* CPropList::propertyForWriteSlow(uint16_t index, uint32_t override) {
    if (index >= entries_.size() || !entries_[index].component) throw EComponentIDInvalid();
    CComponent* c = entries_[index].component;
    if (!c->isProperty())
        throw ENotAProperty(strPrintf("%s(index %d in list '%s'), ", c->name().c_str(), index,
                                      name().c_str()));
    if (!writable(*c, override)) throw ENoWriteRights(c->name());
    if (c->owner() == this) return c;

    // A shared entry of a derived list: the list gets its own copy, which keeps the base
    // property's shared data (and so none of its attributes can change through it).
    std::unique_ptr<CComponent> copy = c->clone(this, nullptr, true);
    copy->setEntryIndex(index);
    CComponent* own = copy.release();
    entries_[index].component = own;
    std::vector<ListRef> refs;
    if (firstDerived_)
        for (CPropList* d : handDownEntry(index, true)) refs.emplace_back(d);
    const ListRef self(this);
    notifyLists(refs);
    if (self.alive() && entries_[index].component == own) own->notifyChange(true, true, false, false);
    if (!self.alive() || index >= entries_.size() || entries_[index].component != own)
        throw EComponentIDInvalid(); // caller code run by the notifications took it away
    setDefault(false);
    return own;
}

void CPropList::restoreDefault(uint16_t index, uint32_t override) {
    if (index >= entries_.size()) throw std::out_of_range("invalid vector<T> subscript");
    CComponent* c = entries_[index].component;
    if (!c || c->isMethod() || !writable(*c, override)) return;
    if (c->isList()) {
        static_cast<CPropList*>(c)->restoreDefaults(override);
        return;
    }
    if (!c->isProperty()) return;
    if (c->shared().flags() & cfAlwaysForceClone) {
        if (g_derivationHooks.restoreDefaultVals) g_derivationHooks.restoreDefaultVals(*c);
        return;
    }

    CPropList* base = derivedFrom_;
    if (!base || index >= base->entries_.size()) return;
    CComponent* shared = base->entries_[index].component;
    // Only a copy of the base's property gives way to it: a component this list registered
    // itself in an entry that the base left empty is not a default to drop.
    if (shared == c || !shared || &shared->shared() != &c->shared()) return;

    entries_[index].component = shared;
    std::vector<ListRef> refs;
    if (firstDerived_)
        for (CPropList* d : handDownEntry(index, true)) refs.emplace_back(d);
    if (c->owner() == this) {
        c->setOwner(nullptr);
        delete c;
    }
    const ListRef self(this), baseRef(base);
    notifyLists(refs);
    if (!self.alive()) return;
    notifyChange(true, true, false, false);

    // The base property's change method and change callback hear of it as of a change here.
    auto stillShared = [&] {
        return self.alive() && baseRef.alive() && index < entries_.size() &&
               entries_[index].component == shared;
    };
    const ComponentEventHooks& h = componentEventHooks();
    if (stillShared() && shared->changeMethod() && !shared->isChangeMethodDisabled() &&
        h.callChangeMethod)
        h.callChangeMethod(*this, index);
    if (stillShared() && shared->changeCallback() && !shared->isChangeCallbackDisabled() &&
        h.fireChangeCallback)
        h.fireChangeCallback(*shared, listID());
}

void CPropList::restoreDefaults(uint32_t override) {
    struct Job {
        ListRef list;
        size_t next;
    };
    std::vector<Job> jobs;
    jobs.push_back({ListRef(this), 0});
    while (!jobs.empty()) {
        if (!jobs.back().list.alive()) {
            // Caller code run by a change deleted the list: a sub-list is left out, the list
            // the call was for ends the call.
            if (jobs.size() == 1) throw EComponentIDInvalid("the list was deleted while its defaults were restored");
            jobs.pop_back();
            continue;
        }
        CPropList* l = jobs.back().list.get();
        const size_t i = jobs.back().next++;
        if (i >= l->entries_.size()) {
            l->setDefault(true); // carried up to the lists above
            jobs.pop_back();
            continue;
        }
        CComponent* c = l->entries_[i].component;
        if (c && c->isList()) {
            if (writable(*c, override)) jobs.push_back({ListRef(static_cast<CPropList*>(c)), 0});
            continue;
        }
        l->restoreDefault(static_cast<uint16_t>(i), override);
    }
}

bool CPropList::isEntryDefault(uint16_t index) const {
    if (index >= entries_.size()) return false;
    const CComponent* c = entries_[index].component;
    if (!c) return false;
    if (c->isProperty() &&
        !(g_derivationHooks.hasDefaultLimit && g_derivationHooks.hasDefaultLimit(*c)))
        return derivedFrom_ && index < derivedFrom_->entries_.size() &&
               derivedFrom_->entries_[index].component == c;
    return c->isDefault();
}

// ---- change propagation -----------------------------------------------------------------------

void CPropList::propagateChangeToDerived(uint16_t index, bool propagate) {
    // Each derived list after the lists derived from it and after its later siblings: the
    // reverse of the order built here. A list with its own copy is not concerned (unless
    // propagate), nor are the lists derived from it; its siblings are.
    std::vector<ListRef> order;
    std::vector<CPropList*> stack;
    if (firstDerived_) stack.push_back(firstDerived_);
    while (!stack.empty()) {
        CPropList* d = stack.back();
        stack.pop_back();
        const bool own = index < d->entries_.size() && d->entries_[index].component &&
                         d->entries_[index].component->owner() == d;
        if (own && !propagate) {
            if (d->nextDerivedSibling_) stack.push_back(d->nextDerivedSibling_);
            continue;
        }
        order.emplace_back(d);
        if (d->firstDerived_) stack.push_back(d->firstDerived_);
        if (d->nextDerivedSibling_) stack.push_back(d->nextDerivedSibling_);
    }
    std::reverse(order.begin(), order.end());
    notifyLists(order);
}

// ---- update -----------------------------------------------------------------------------------

uint64_t CPropList::updateFrom(const CPropList* src) {
    if (!src)
        throw EIncompatibleComponents(
            strPrintf("List '%s' has been compared with a NULL reference", name().c_str()));
    struct Job {
        ListRef dst, src;
        size_t next;
    };
    uint64_t result = 0;
    std::vector<Job> jobs;
    const ListRef top(this), topSrc(src);
    jobs.push_back({top, topSrc, 0});
    // Caller code run by a copy on write, a change or a read may delete either list, or a
    // sub-list of either: a sub-list that went away is left out, the update ends when one of
    // the two lists it was called for did.
    auto gone = [&] {
        if (top.alive() && topSrc.alive()) return;
        writeWarning("%s: WARNING!!! A list of this update was deleted while it ran. The update "
                     "ends.\n", "qx::CPropList::update");
        throw EComponentIDInvalid("a list of the update was deleted by caller code");
    };
    while (!jobs.empty()) {
        Job& j = jobs.back();
        if (!j.dst.alive() || !j.src.alive()) {
            gone();
            writeWarning("%s: WARNING!!! A sub-list of this update was deleted while it ran. It is "
                         "left out.\n", "qx::CPropList::update");
            jobs.pop_back();
            continue;
        }
        CPropList* t = j.dst.get();
        const CPropList* s = j.src.get();
        const size_t i = j.next++;
        if (i >= std::min(t->entries_.size(), s->entries_.size())) {
            jobs.pop_back();
            continue;
        }
        CComponent* a = t->entries_[i].component;
        CComponent* b = s->entries_[i].component;
        if (!a || !b || a == b || a->type() != b->type()) continue;
        const auto index = static_cast<uint16_t>(i);
        if (a->isList()) {
            jobs.push_back({ListRef(static_cast<CPropList*>(a)), ListRef(static_cast<CPropList*>(b)), 0});
        } else if (a->isProperty()) {
            const ListRef dstRef = j.dst, srcRef = j.src;
            CComponent* p = t->getPropertyForWrite(index, kWriteForced);
            // The copy on write notifies: both entries are checked again afterwards.
            if (!dstRef.alive() || !srcRef.alive()) {
                gone();
                continue;
            }
            if (index >= s->entries_.size() || s->entries_[index].component != b ||
                index >= t->entries_.size() || t->entries_[index].component != p)
                continue;
            const int64_t userData = p->userData();
            int copied = 0;
            try {
                if (g_derivationHooks.assignFrom) copied = g_derivationHooks.assignFrom(*p, *b);
            } catch (const EComponentIDInvalid&) {
                copied = -1; // a read callback removed the property it ran for
            }
            if (copied == 1) result |= static_cast<uint64_t>(userData);
            // The copy ran the read callbacks and the change notification.
            if (!top.alive() || !topSrc.alive()) gone();
        } else if (!a->isMethod()) {
            writeError("%s: ERROR!!! %s in %s is not a recognized type (%x).\n",
                       "qx::CPropList::update", a->name().c_str(), t->name().c_str(), a->type());
        }
    }
    return result;
}

} // namespace qx
