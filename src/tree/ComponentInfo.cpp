// The text that the frame appends to the log line of a failure naming a component.
#include "core/Exceptions.h"
#include "core/Library.h"
#include "tree/ComponentHooks.h"
#include "tree/DerivationHooks.h"
#include "tree/PropListManager.h"
#include "tree/TreeHooks.h"

#include <stdexcept>
#include <unordered_set>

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

std::string buildComponentInfo(uint32_t handle) {
    if (handle == kNoHandle) return std::string();
    const CPropList* list = listManager().findList(listIdOf(handle));
    if (!list) return std::string();
    const uint16_t index = entryIndexOf(handle);
    if (index >= list->entryCount()) throw std::out_of_range("component index");
    const CComponent* c = list->componentAt(index);
    if (!c) return std::string();

    std::string path = c->name();
    for (const CPropList* o = c->owner(); o; o = o->owner()) path = o->name() + "/" + path;
    std::string text = ". Full feature path: '" + path + "'";
    if (!c->shared().selectingFeatures().empty())
        text += ", selecting path: '" + selectingPath(*c) + "'";
    return text;
}

} // namespace

void installTreeHooks() {
    LibraryHooks hooks;
    hooks.destroyTree = &CPropListManager::destroyInstance;
    hooks.componentInfo = &buildComponentInfo;
    setLibraryHooks(hooks);
}

} // namespace qx
