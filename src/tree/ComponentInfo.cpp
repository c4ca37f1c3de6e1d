// The text that the frame appends to the log line of a failure naming a component.
#include "core/Exceptions.h"
#include "core/Library.h"
#include "log/Log.h"
#include "tree/ComponentHooks.h"
#include "tree/DerivationHooks.h"
#include "tree/PropListManager.h"
#include "tree/TreeHooks.h"

#include <array>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace qx {

namespace {

// "[Selector(=value)]...Name", following first selectors; stops at a component met twice.
std::string selectingPath(const CComponent& c) {
    std::string path = c.name();
    std::unordered_set<const CComponent*> seen{&c};
    const auto valueText = derivationHooks().valueText;
    for (const CComponent* cur = &c; !cur->shared().selectingFeatures().empty();) {
        const CPropList* o = cur->owner();
        if (!o) break;
        const uint16_t index = cur->shared().selectingFeatures().front();
        if (index >= o->entryCount()) throw std::out_of_range("selecting feature index");
        const CComponent* selector = o->componentAt(index);
        if (!selector || !seen.insert(selector).second) break;
        path = "[" + selector->name() + "(=" + (valueText ? valueText(*selector) : std::string()) +
               ")]" + path;
        cur = selector;
    }
    return path;
}

// Appended piece by piece into the failure's log line: no text of the path is built apart.
void appendComponentInfoText(uint32_t handle, LogRecord& line) {
    if (handle == kNoHandle) return;
    const CPropList* list = listManager().findList(listIdOf(handle));
    if (!list) return;
    const uint16_t index = entryIndexOf(handle);
    if (index >= list->entryCount()) throw std::out_of_range("component index");
    const CComponent* c = list->componentAt(index);
    if (!c) return;

    // The component and its owners, innermost first.
    std::array<const CComponent*, 16> near;
    std::vector<const CComponent*> far;
    size_t depth = 0;
    for (const CComponent* x = c; x; x = x->owner(), ++depth) {
        if (depth < near.size()) {
            near[depth] = x;
        } else {
            if (far.empty()) far.assign(near.begin(), near.end());
            far.push_back(x);
        }
    }
    const CComponent* const* chain = far.empty() ? near.data() : far.data();
    line.append(". Full feature path: '");
    for (size_t i = depth; i-- > 0;) {
        line.append(chain[i]->name());
        if (i != 0) line.append("/", 1);
    }
    line.append("'", 1);
    if (!c->shared().selectingFeatures().empty()) {
        line.append(", selecting path: '");
        line.append(selectingPath(*c));
        line.append("'", 1);
    }
}

} // namespace

void installTreeHooks() {
    LibraryHooks hooks;
    hooks.destroyTree = &CPropListManager::destroyInstance;
    hooks.componentInfo = &appendComponentInfoText;
    setLibraryHooks(hooks);
}

} // namespace qx
