#include "tree/PropList.h"
#include "tree/ListRef.h"

#include "core/Exceptions.h"
#include "log/Log.h"
#include "tree/PropListManager.h"

#include <algorithm>
#include <stdexcept>

namespace qx {

CPropList::CPropList(const std::string& name, size_t size, uint32_t flags)
    : CComponent(name, kTypeList, flags) {
    // Entries first: once registered, nothing may fail and leave a freed list in the table.
    // The names of that many entries are indexed without a rehash (a stored list of 10,000
    // properties rehashed its index 11 times while it was read).
    entries_.resize(size);
    if (size > 0) nameIndex_.reserve(size, entries_);
    listID_ = listManager().registerList(this);
}

CPropList::~CPropList() {
    ++deletions_;
    // What the lists inside counted goes to the lists above before they go.
    if (owner()) settleCounts();
    if (teardown_ == Teardown::none) dismantle();
    EntryArray().swap(entries_);
    nameIndex_.clear();
    unlinkFromBase();

    if (CPropList* o = owner()) {
        int i = o->nameIndex_.find(name(), o->entries_);
        if (i < 0 || o->componentAt(static_cast<size_t>(i)) != this) {
            i = entryIndex() < o->entries_.size() && o->componentAt(entryIndex()) == this
                    ? entryIndex()
                    : CNameIndex::kNotFound;
        }
        if (i >= 0) {
            o->nameIndex_.erase(name(), o->entries_);
            o->clearEntry(static_cast<size_t>(i));
        }
        setOwner(nullptr);
        o->notifyChange(false, true, false, false);
    }

    if (CPropListManager* m = CPropListManager::existing()) m->removeList(this);
}

void CPropList::queueForOwner() {
    // Up to the first list that is queued already: the lists above it are queued too.
    for (CPropList* l = this; l->owner() && !l->queued_; l = l->owner()) {
        CPropList* o = l->owner();
        l->queued_ = true;
        l->prevPending_ = nullptr;
        l->nextPending_ = o->firstPending_;
        if (o->firstPending_) o->firstPending_->prevPending_ = l;
        o->firstPending_ = l;
    }
}

void CPropList::settleCounts() const {
    if (firstPending_) {
        // Every list below with pending counts, each before the lists below it; taken in the
        // other order, each list hands its counts on after it received those of its sub-lists.
        std::vector<const CPropList*> order{this};
        for (size_t i = 0; i < order.size(); ++i)
            for (const CPropList* c = order[i]->firstPending_; c; c = c->nextPending_) order.push_back(c);
        for (size_t i = order.size(); i-- > 0;) {
            auto* l = const_cast<CPropList*>(order[i]);
            for (CPropList* c = l->firstPending_; c;) {
                CPropList* next = c->nextPending_;
                l->addCounts(c->pendingChanges_, c->pendingAttributeChanges_);
                l->pendingChanges_ += c->pendingChanges_;
                l->pendingAttributeChanges_ += c->pendingAttributeChanges_;
                c->pendingChanges_ = c->pendingAttributeChanges_ = 0;
                c->queued_ = false;
                c->nextPending_ = c->prevPending_ = nullptr;
                c = next;
            }
            l->firstPending_ = nullptr;
        }
    }
    if (!owner()) pendingChanges_ = pendingAttributeChanges_ = 0; // no list above to hand them to
}

void CPropList::handOverCounts() {
    settleCounts();
    if (CPropList* o = owner()) {
        if (pendingChanges_ || pendingAttributeChanges_)
            for (CPropList* l = o; l; l = l->owner()) l->addCounts(pendingChanges_, pendingAttributeChanges_);
        if (queued_) {
            if (prevPending_)
                prevPending_->nextPending_ = nextPending_;
            else
                o->firstPending_ = nextPending_;
            if (nextPending_) nextPending_->prevPending_ = prevPending_;
        }
    }
    pendingChanges_ = pendingAttributeChanges_ = 0;
    queued_ = false;
    nextPending_ = prevPending_ = nullptr;
}

void CPropList::unlinkFromBase() {
    if (!derivedFrom_) return;
    if (prevDerivedSibling_)
        prevDerivedSibling_->nextDerivedSibling_ = nextDerivedSibling_;
    else if (derivedFrom_->firstDerived_ == this)
        derivedFrom_->firstDerived_ = nextDerivedSibling_;
    if (nextDerivedSibling_) nextDerivedSibling_->prevDerivedSibling_ = prevDerivedSibling_;
    derivedFrom_ = nullptr;
    nextDerivedSibling_ = nullptr;
    prevDerivedSibling_ = nullptr;
}

void CPropList::linkToBase(CPropList& base) {
    derivedFrom_ = &base;
    nextDerivedSibling_ = base.firstDerived_;
    prevDerivedSibling_ = nullptr;
    if (base.firstDerived_) base.firstDerived_->prevDerivedSibling_ = this;
    base.firstDerived_ = this;
}

void CPropList::dismantle() {
    struct Task {
        CPropList* list;
        size_t next;                 // next entry to clear
        CPropList* resume = nullptr; // where the search for the next derived list to go starts
    };
    teardown_ = Teardown::running;
    // Most lists hold no lists and have none derived from them: they need no work list.
    size_t next = 0;
    if (!firstDerived_) {
        for (; next < entries_.size(); ++next) {
            CComponent* c = entries_[next].component;
            if (!c || c->owner() != this) {
                entries_[next] = ListEntry{};
                continue;
            }
            if (c->isList()) break;
            entries_[next] = ListEntry{};
            c->setOwner(nullptr);
            delete c;
        }
        if (next == entries_.size()) {
            teardown_ = Teardown::done;
            return;
        }
    }
    std::vector<Task> tasks;
    tasks.push_back({this, next});
    while (!tasks.empty()) {
        CPropList* l = tasks.back().list;

        // Lists derived from l go first, each after the lists derived from it and after its
        // later siblings: the first such list in that order has neither.
        if (CPropList* d = l->firstDerived_) {
            // The search goes on where the last deleted list was: starting from the head each
            // time would make a long chain quadratic.
            // Deleting a derived list also deletes the lists it owns, which may include the one
            // the search meant to resume at: then it starts from the head again.
            CPropList* r = tasks.back().resume;
            const CPropListManager* m = CPropListManager::existing();
            if (r && m && m->isRegistered(r)) d = r;
            while (d->firstDerived_ || d->nextDerivedSibling_)
                d = d->firstDerived_ ? d->firstDerived_ : d->nextDerivedSibling_;
            CPropList* next = d->prevDerivedSibling_ ? d->prevDerivedSibling_ : d->derivedFrom_;
            tasks.back().resume = next == l ? nullptr : next;
            if (d->teardown_ == Teardown::running) {
                // d is being deleted further up (l lies inside it): it loses its base here, and
                // with it every entry that refers to a component of l.
                for (ListEntry& e : d->entries_)
                    if (e.component && e.component->owner() == l) e = ListEntry{};
                d->unlinkFromBase();
            } else {
                d->teardown_ = Teardown::running;
                tasks.push_back({d, 0});
            }
            continue;
        }

        Task& t = tasks.back();
        CPropList* sub = nullptr;
        while (t.next < l->entries_.size() && !sub) {
            ListEntry& e = l->entries_[t.next++];
            CComponent* c = e.component;
            e = ListEntry{};
            if (!c || c->owner() != l) continue; // shared entries are only cleared
            // A dying list needs no news from its contents.
            c->setOwner(nullptr);
            if (c->isList()) {
                sub = static_cast<CPropList*>(c);
            } else {
                delete c;
            }
        }
        if (sub) {
            sub->teardown_ = Teardown::running;
            tasks.push_back({sub, 0});
            continue;
        }

        l->teardown_ = Teardown::done;
        tasks.pop_back();
        if (l != this) delete l;
    }
}

std::unique_ptr<CComponent> CPropList::clone(CPropList* newOwner, const char* name,
                                             bool /*shareSharedData*/) const {
    // A copied list always gets shared data of its own; derivation is the sharing copy.
    return std::unique_ptr<CComponent>(cloneList(*this, newOwner, name));
}

bool CPropList::isWithin(const CPropList* other) const {
    for (const CPropList* l = this; l; l = l->owner())
        if (l == other) return true;
    return false;
}

void CPropList::clearEntry(size_t index) {
    entries_[index] = ListEntry{};
    if (index < firstFreeHint_) firstFreeHint_ = static_cast<uint16_t>(index);
}

uint16_t CPropList::firstEmptyEntry() const {
    if (nameIndex_.size() >= entries_.size()) return kNoIndex;
    // Below the hint every entry is taken; the second pass only guards the hint.
    for (size_t i = firstFreeHint_; i < entries_.size(); ++i)
        if (!componentAt(i)) return firstFreeHint_ = static_cast<uint16_t>(i);
    for (size_t i = 0; i < entries_.size(); ++i)
        if (!componentAt(i)) return firstFreeHint_ = static_cast<uint16_t>(i);
    return kNoIndex;
}

uint16_t CPropList::resolvePosition(const CComponent* c, uint16_t position) const {
    if (position == kPosFirstFree) {
        const uint16_t empty = firstEmptyEntry();
        if (empty != kNoIndex) return empty;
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

ComponentHandle CPropList::attach(CComponent* c, uint16_t position) {
    const bool existingIndex = position < kPosFirstFree && position < entries_.size();
    if ((shared().flags() & cfFixedSize) && !existingIndex) throw ENoModifySizeRights(name());
    if (nameIndex_.find(c->name(), entries_) != CNameIndex::kNotFound)
        throw EComponentAlreadyRegistered(c->name());
    if (c->owner() && c->owner() != this)
        throw EComponentHasOwnerAlready(c->name(), c->owner()->name());
    // Ownership must stay a tree: a list may not end up inside itself.
    // Nor inside a list derived from it (or from a list within it): deleting it deletes that
    // derived list, which would take down the list that holds it while it is being deleted.
    // A list with no components and none derived from it holds no list but itself and has no
    // derived lists: both walks up the owners are skipped (deep chains are built that way, and
    // the walks would make building them quadratic).
    const bool bare = c->isList() && static_cast<const CPropList*>(c)->componentCount() == 0 &&
                      !static_cast<const CPropList*>(c)->firstDerived_;
    if (bare && c == this) throw ECantRegisterComponent(c->name(), name());
    if (c->isList() && !bare && isWithin(static_cast<const CPropList*>(c)))
        throw ECantRegisterComponent(c->name(), name());
    if (c->isList() && !bare)
        for (const CPropList* l = this; l; l = l->owner())
            for (const CPropList* b = l->derivedFrom(); b; b = b->derivedFrom())
                if (b->isWithin(static_cast<const CPropList*>(c)))
                    throw ECantRegisterComponent(c->name(), name());

    const uint16_t pos = resolvePosition(c, position);
    if (firstDerived_ && c->isList()) checkListsForDerived(c, pos);

    // What can fail (memory) comes before the first change.
    nameIndex_.reserve(nameIndex_.size() + 1, entries_);
    if (pos >= entries_.size()) entries_.resize(static_cast<size_t>(pos) + 1);

    entries_[pos] = ListEntry{c, c->shared().flags() & kEntryFlagsMask};
    c->shared().takeEntryFlags();
    c->setOwner(this);
    c->setEntryIndex(pos);
    nameIndex_.insert(c->name(), pos, entries_);
    if (pos == firstFreeHint_) ++firstFreeHint_;
    // The derived lists' notifications and this list's run caller code, which may delete this
    // list (and c with it): then nothing here is touched again and no handle is given.
    const ListRef self(this);
    const uint64_t deletions = listDeletions();
    if (firstDerived_) {
        registerInDerivedLists(pos);
        if (listDeletions() != deletions && !self.alive()) return kNoHandle;
    }
    // Last, so that caller code run by the notification sees the component in place.
    const ComponentHandle h = entryHandle(pos);
    notifyChange(true, true, false, false);
    return listDeletions() == deletions || self.alive() ? h : kNoHandle;
}


ComponentHandle CPropList::registeredHandle(ComponentHandle h) {
    if (h == kNoHandle)
        throw EComponentIDInvalid("the list was deleted while the component was registered in it");
    return h;
}

ComponentHandle CPropList::findComponent(std::string_view name, bool raise) const {
    const int i = nameIndex_.find(name, entries_);
    if (i != CNameIndex::kNotFound) return entryHandle(static_cast<uint16_t>(i));
    if (raise) throw EComponentNotFound(std::string(name), this->name());
    return kNoHandle;
}

ComponentHandle CPropList::findComponentRecursive(std::string_view name, uint32_t typeFilter,
                                                  uint32_t depth) const {
    auto matchIn = [&](const CPropList& l) -> ComponentHandle {
        const int i = l.nameIndex_.find(name, l.entries_);
        if (i == CNameIndex::kNotFound) return kNoHandle;
        const CComponent* c = l.componentAt(static_cast<size_t>(i));
        if (typeFilter != 0 && c &&
            (((typeFilter & kFindSkipLists) && c->isList()) ||
             ((typeFilter & kFindSkipMethods) && c->isMethod()) ||
             ((typeFilter & kFindSkipProperties) && c->isProperty())))
            return kNoHandle;
        return l.entryHandle(static_cast<uint16_t>(i));
    };

    ComponentHandle h = matchIn(*this);
    if (h != kNoHandle || depth == 0) return h;

    // Depth first in entry order without recursion: nesting depth is up to the caller.
    struct Level {
        const CPropList* list;
        size_t next;
        uint32_t depth; // levels still to search below list
    };
    std::vector<Level> stack;
    stack.push_back({this, 0, depth});
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next >= top.list->entries_.size()) {
            stack.pop_back();
            continue;
        }
        const CComponent* c = top.list->componentAt(top.next++);
        if (!c || !c->isList()) continue;
        const auto* sub = static_cast<const CPropList*>(c);
        h = matchIn(*sub);
        if (h != kNoHandle) return h;
        const uint32_t below = top.depth - 1;
        if (below > 0) stack.push_back({sub, 0, below});
    }
    return kNoHandle;
}

std::vector<CPropList*> CPropList::derivedPostOrder() const {
    // Reversed, the order is: a list, then (the same way) its later siblings, then the lists
    // derived from it; that order is easy to produce with a stack.
    std::vector<CPropList*> order, stack;
    if (firstDerived_) stack.push_back(firstDerived_);
    while (!stack.empty()) {
        CPropList* d = stack.back();
        stack.pop_back();
        order.push_back(d);
        if (d->firstDerived_) stack.push_back(d->firstDerived_);
        if (d->nextDerivedSibling_) stack.push_back(d->nextDerivedSibling_);
    }
    return std::vector<CPropList*>(order.rbegin(), order.rend());
}

void CPropList::removeComponent(uint16_t index) {
    const size_t i = index == kNoIndex && !entries_.empty() ? entries_.size() - 1 : index;
    if (i >= entries_.size()) throw std::out_of_range("invalid vector<T> subscript");
    if (!componentAt(i)) throw EComponentIDInvalid();
    // Derived lists may refer to the component: they drop it before it goes. A derived list's own
    // entry may hold another of these lists, which then goes with it, and their notifications run
    // caller code that may delete any of them or this list: only live ones are visited.
    if (firstDerived_) {
        std::vector<ListRef> derived;
        for (CPropList* d : derivedPostOrder()) derived.emplace_back(d);
        const ListRef self(this);
        const CComponentWatch watch(componentAt(i));
        for (const ListRef& d : derived)
            if (d.alive()) d->dropEntry(i);
        if (!self.alive())
            throw EComponentIDInvalid("the list was deleted while the component was removed from it");
        // Caller code may have removed it already (and put another in its place).
        if (!watch.alive() || i >= entries_.size() || componentAt(i) != watch.get(0)) return;
    }
    dropEntry(i);
}

void CPropList::dropEntry(size_t index) {
    if (index >= entries_.size()) return;
    CComponent* c = componentAt(index);
    if (!c) return;
    nameIndex_.erase(c->name(), entries_);
    clearEntry(index);
    if (c->owner() == this) {
        // Detached first: the component's deletion must not reach back into this list.
        c->setOwner(nullptr);
        delete c;
    }
    if (nameIndex_.empty()) {
        EntryArray().swap(entries_);
        firstFreeHint_ = 0;
    }
    notifyChange(true, true, false, false);
}

void CPropList::moveEntries(CPropList& dst, uint16_t first, uint16_t last, uint16_t dstPosition,
                            uint32_t mode) {
    if (entries_.empty()) return;
    if (derivedFrom_ || firstDerived_ || dst.derivedFrom_ || dst.firstDerived_)
        throw EUnsupportedOperation(name());
    // Within one list the range would have to be renumbered while it moves: refused.
    if (&dst == this) throw EUnsupportedOperation(name());

    const size_t lastIndex = last == kNoIndex ? entries_.size() - 1 : last;
    const size_t dstPos = dstPosition == kNoIndex ? dst.entries_.size() : dstPosition;
    if (first >= entries_.size() || lastIndex >= entries_.size() || lastIndex < first ||
        dstPos > dst.entries_.size())
        throw std::out_of_range("invalid component index");
    const size_t count = lastIndex - first + 1;

    // Every check before anything moves: names stay unique in dst, ownership stays a tree.
    size_t movedNames = 0;
    const CComponent* firstMoved = nullptr;
    for (size_t k = first; k <= lastIndex; ++k) {
        const CComponent* c = componentAt(k);
        if (!c) continue;
        if (!firstMoved) firstMoved = c;
        ++movedNames;
        if (dst.nameIndex_.find(c->name(), dst.entries_) != CNameIndex::kNotFound)
            throw EComponentAlreadyRegistered(c->name());
        if (c->isList() && dst.isWithin(static_cast<const CPropList*>(c)))
            throw ECantRegisterComponent(c->name(), dst.name());
    }
    size_t filled = 0;
    if (mode & kMoveFillEmpty)
        while (filled < count && dstPos + filled < dst.entries_.size() &&
               !dst.componentAt(dstPos + filled))
            ++filled;
    const size_t inserted = count - filled;
    if (dst.entries_.size() + inserted > kMaxListEntries)
        throw ECantRegisterComponent(firstMoved ? firstMoved->name() : name(), dst.name());

    // Memory next; from here on nothing fails.
    dst.entries_.reserve(dst.entries_.size() + inserted);
    CNameIndex srcIndex, dstIndex;
    srcIndex.prepare(nameIndex_.size() - movedNames);
    dstIndex.prepare(dst.nameIndex_.size() + movedNames);

    const auto range = entries_.begin() + static_cast<ptrdiff_t>(first);
    for (size_t k = 0; k < filled; ++k) dst.entries_[dstPos + k] = range[k];
    dst.entries_.insert(dst.entries_.begin() + static_cast<ptrdiff_t>(dstPos + filled),
                        range + static_cast<ptrdiff_t>(filled), range + static_cast<ptrdiff_t>(count));
    std::fill(range, range + static_cast<ptrdiff_t>(count), ListEntry{});
    for (size_t k = 0; k < count; ++k) {
        CComponent* c = dst.componentAt(dstPos + k);
        if (!c) continue;
        if (c->owner() == this) c->setOwner(&dst);
        c->setEntryIndex(static_cast<uint16_t>(dstPos + k));
    }
    for (size_t k = dstPos + count; k < dst.entries_.size(); ++k)
        if (CComponent* c = dst.componentAt(k)) c->setEntryIndex(static_cast<uint16_t>(k));
    if (mode & kMoveRemoveFromSource) {
        entries_.erase(range, range + static_cast<ptrdiff_t>(count));
        for (size_t k = first; k < entries_.size(); ++k)
            if (CComponent* c = componentAt(k)) c->setEntryIndex(static_cast<uint16_t>(k));
    }

    srcIndex.fill(entries_);
    dstIndex.fill(dst.entries_);
    nameIndex_.swap(srcIndex);
    dst.nameIndex_.swap(dstIndex);
    if (first < firstFreeHint_) firstFreeHint_ = first;
    if (dstPos < dst.firstFreeHint_) dst.firstFreeHint_ = static_cast<uint16_t>(dstPos);

    notifyChange(true, true, false, false);
    dst.notifyChange(true, true, false, false);
}

const ListEntry& CPropList::occupiedEntry(size_t index) const {
    if (index >= entries_.size()) throw std::out_of_range("invalid vector<T> subscript");
    const ListEntry& e = entries_[index];
    if (!e.component) throw EComponentIDInvalid();
    return e;
}

bool CPropList::enclosedInvisible() const {
    for (const CPropList* l = this; l->owner(); l = l->owner()) {
        const CPropList* o = l->owner();
        if (l->entryIndex() < o->entries_.size() && (o->entryFlags(l->entryIndex()) & cfInvisible))
            return true;
    }
    return false;
}

uint32_t CPropList::effectiveFlags(size_t index) const {
    const ListEntry& e = occupiedEntry(index);
    uint32_t flags = e.component->shared().flags() | e.entryFlags;
    if (!(flags & cfInvisible) && enclosedInvisible()) flags |= cfInvisible;
    return flags;
}

bool CPropList::setEntryFlag(size_t index, uint32_t flag, bool on) {
    ListEntry& e = const_cast<ListEntry&>(occupiedEntry(index));
    flag &= kEntryFlagsMask;
    const uint32_t wanted = on ? (e.entryFlags | flag) : (e.entryFlags & ~flag);
    if (wanted == e.entryFlags) return false;
    e.entryFlags = wanted;
    return true;
}

bool CPropList::setContentDescriptor(const std::string& text) {
    if (contentDescriptor_ == text) return false;
    contentDescriptor_ = text;
    notifyChange(true, true, false, false);
    return true;
}

} // namespace qx
