// The text that the frame appends to the log line of a failure naming a component.
#include "core/Exceptions.h"
#include "core/Library.h"
#include "tree/PropListManager.h"
#include "tree/TreeHooks.h"

#include <stdexcept>

namespace qx {

namespace {

std::string buildComponentInfo(uint32_t handle) {
    if (handle == kNoHandle) return std::string();
    const CPropList* list = listManager().findList(static_cast<uint16_t>(handle >> 16));
    if (!list) return std::string();
    const uint16_t index = static_cast<uint16_t>(handle & 0xFFFF);
    if (index >= list->entryCount()) throw std::out_of_range("component index");
    const CComponent* c = list->componentAt(index);
    if (!c) return std::string();

    std::string path = c->name();
    for (const CPropList* o = c->owner(); o; o = o->owner()) path = o->name() + "/" + path;
    return ". Full feature path: '" + path + "'";
}

} // namespace

void installTreeHooks() {
    LibraryHooks hooks;
    hooks.destroyTree = &CPropListManager::destroyInstance;
    hooks.componentInfo = &buildComponentInfo;
    setLibraryHooks(hooks);
}

} // namespace qx
