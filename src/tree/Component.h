// Every node of the tree is a CComponent holding a counted reference to the data that components
// derived from one another share.
#pragma once

#include "core/IntrusivePtr.h"
#include "qxPropHandling.h"

#include <cstdint>
#include <string>

namespace qx {

class CComponent;
class CPropList;

constexpr uint32_t kTypeProperty = 0x10000;
constexpr uint32_t kTypeList = 0x20000;
constexpr uint32_t kTypeMethod = 0x40000;
constexpr uint32_t kEntryFlagsMask = QXPROP_ENTRY_FLAGS_MASK;
constexpr uint16_t kNoIndex = 0xFFFF;

class CComponentSharedData {
public:
    CComponentSharedData(uint32_t type, uint32_t flags, CComponent* client)
        : type_(type), flags_(flags), client_(client) {}
    CComponentSharedData(const CComponentSharedData&) = delete;
    CComponentSharedData& operator=(const CComponentSharedData&) = delete;
    virtual ~CComponentSharedData() = default;

    void addRef() noexcept { ++refs_; }
    void release() noexcept {
        if (--refs_ == 0) delete this;
    }

    uint32_t changeCounter() const { return changeCounter_; }
    uint32_t type() const { return type_; }
    uint32_t flags() const { return flags_; }
    CComponent* client() const { return client_; }

    void countChange() { ++changeCounter_; }
    // A new property's shared data is made before the property that becomes its client.
    void setClient(CComponent* client) { client_ = client; }

    // Registration moves the entry flags out of the shared flags into the list entry.
    void takeEntryFlags() { flags_ &= ~kEntryFlagsMask; }

private:
    uint32_t refs_ = 0;
    uint32_t changeCounter_ = 0;
    uint32_t type_;
    uint32_t flags_;
    CComponent* client_;
};

using SharedDataRef = IntrusivePtr<CComponentSharedData>;

class CComponent {
public:
    CComponent(std::string name, SharedDataRef shared)
        : name_(std::move(name)), shared_(std::move(shared)) {}
    CComponent(const CComponent&) = delete;
    CComponent& operator=(const CComponent&) = delete;
    virtual ~CComponent() = default;

    // Counts the change here and in every enclosing list.
    virtual void notifyChange(bool valueChanged, bool attributesChanged, bool propagate, bool force);

    const std::string& name() const { return name_; }
    CPropList* owner() const { return owner_; }
    void setOwner(CPropList* owner) { owner_ = owner; }
    uint16_t entryIndex() const { return entryIndex_; }
    void setEntryIndex(uint16_t index) { entryIndex_ = index; }
    uint32_t changeCounter() const { return changeCounter_; }
    uint32_t attributeChangeCounter() const { return attributeChangeCounter_; }

    CComponentSharedData& shared() const { return *shared_; }
    uint32_t type() const { return shared_->type(); }
    bool isProperty() const { return (type() & kTypeProperty) != 0; }
    bool isList() const { return (type() & kTypeList) != 0; }
    bool isMethod() const { return (type() & kTypeMethod) != 0; }

private:
    uint32_t changeCounter_ = 0;
    uint32_t attributeChangeCounter_ = 0;
    uint16_t entryIndex_ = kNoIndex;
    CPropList* owner_ = nullptr;
    std::string name_;
    SharedDataRef shared_;
};

} // namespace qx
