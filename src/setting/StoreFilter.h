// Which components a setting stores and applies: the one rule both setting kinds, writers and
// readers, follow.
#pragma once

#include "qxPropHandling.h"

#include <cstdint>

namespace qx {

class StoreFilter {
public:
    explicit StoreFilter(uint32_t storageFlags) : flags_(storageFlags) {}

    // Whether the rule leaves anything out at all.
    bool filters() const { return readOnlyOut() || invisibleOut(); }
    // Whether a component takes part: its write access is judged by accessFlags, its visibility
    // by visibilityFlags (callers pass the flags they know: stored ones, shared ones, entry flags
    // or the effective flags with the invisibility of enclosing entries).
    bool passes(uint32_t accessFlags, uint32_t visibilityFlags) const {
        if (readOnlyOut() && !(accessFlags & cfWriteAccess)) return false;
        return !(invisibleOut() && (visibilityFlags & cfInvisible));
    }
    bool passes(uint32_t flags) const { return passes(flags, flags); }
    // What a writer stores: what passes, unless the component refuses to be stored.
    bool stores(uint32_t accessFlags, uint32_t visibilityFlags) const {
        return !(accessFlags & cfDisallowSerialize) && passes(accessFlags, visibilityFlags);
    }
    bool stores(uint32_t flags) const { return stores(flags, flags); }

private:
    bool readOnlyOut() const { return !(flags_ & sfIncludeReadOnly); }
    bool invisibleOut() const { return (flags_ & sfSkipInvisible) != 0; }

    uint32_t flags_;
};

} // namespace qx
