// The typed values of the registry interface and the encodings of their bytes, the same on every
// system over each backend's setValue and queryValue; and the test hook both backends ask.
#include "platform/Platform.h"
#include "platform/Registry.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace qx::platform {

namespace {
std::atomic<RegFaultHook> g_faultHook{nullptr};
std::atomic<void*> g_faultContext{nullptr};
} // namespace

void setRegistryFaultHook(RegFaultHook hook, void* context) {
    g_faultContext.store(context, std::memory_order_relaxed);
    g_faultHook.store(hook, std::memory_order_release);
}

RegFault registryFault(const char* operation, std::string_view name) {
    const RegFaultHook hook = g_faultHook.load(std::memory_order_acquire);
    if (!hook) [[likely]]
        return RegFault{};
    return hook(g_faultContext.load(std::memory_order_relaxed), operation, name);
}

RegResult RegistryKey::setDword(std::string_view name, uint32_t value) const {
    std::string bytes;
    appendLittleEndian(bytes, value, 4);
    return setValue(name, RegType::Dword, bytes);
}

RegResult RegistryKey::setQword(std::string_view name, uint64_t value) const {
    std::string bytes;
    appendLittleEndian(bytes, value, 8);
    return setValue(name, RegType::Qword, bytes);
}

RegResult RegistryKey::setMultiString(std::string_view name,
                                      const std::vector<std::string>& strings) const {
    return setValue(name, RegType::MultiSz, encodeMultiString(strings));
}

RegResult RegistryKey::setBinary(std::string_view name, std::string_view bytes) const {
    return setValue(name, RegType::Binary, bytes);
}

namespace {

// A REG_DWORD or REG_QWORD value, which must have its type's size.
RegResult getNumber(const RegistryKey& key, std::string_view name, RegType wanted, size_t size,
                    uint64_t& value) {
    RegType type = RegType::None;
    std::string data;
    const RegResult rc = key.queryValue(name, type, data);
    if (rc != kRegSuccess) return rc;
    if (type != wanted) return kRegUnsupportedType;
    if (data.size() != size) return kRegInvalidData;
    value = readLittleEndian(data);
    return kRegSuccess;
}

} // namespace

RegResult RegistryKey::getDword(std::string_view name, uint32_t& value) const {
    uint64_t v = 0;
    const RegResult rc = getNumber(*this, name, RegType::Dword, 4, v);
    if (rc == kRegSuccess) value = static_cast<uint32_t>(v);
    return rc;
}

RegResult RegistryKey::getQword(std::string_view name, uint64_t& value) const {
    return getNumber(*this, name, RegType::Qword, 8, value);
}

RegResult RegistryKey::getString(std::string_view name, std::string& text, RegType* typeOut) const {
    RegType type = RegType::None;
    std::string data;
    const RegResult rc = queryValue(name, type, data);
    if (rc != kRegSuccess) return rc;
    if (type != RegType::Sz && type != RegType::ExpandSz) return kRegUnsupportedType;
    data.resize(decodeString(data).size());
    text = std::move(data);
    if (typeOut) *typeOut = type;
    return kRegSuccess;
}

RegResult RegistryKey::getExpandedString(std::string_view name, std::string& text) const {
    RegType type = RegType::None;
    const RegResult rc = getString(name, text, &type);
    if (rc == kRegSuccess && type == RegType::ExpandSz) text = expandEnvironment(text);
    return rc;
}

RegResult RegistryKey::getMultiString(std::string_view name, std::vector<std::string>& strings) const {
    RegType type = RegType::None;
    std::string data;
    const RegResult rc = queryValue(name, type, data);
    if (rc != kRegSuccess) return rc;
    if (type != RegType::MultiSz) return kRegUnsupportedType;
    strings = decodeMultiString(data);
    return kRegSuccess;
}

// ---- data helpers ----------------------------------------------------------------------------------

std::string encodeMultiString(const std::vector<std::string>& strings) {
    size_t size = 1;
    for (const std::string& s : strings) size += s.size() + 1;
    std::string out;
    out.reserve(size);
    for (const std::string& s : strings) {
        out += s;
        out += '\0';
    }
    out += '\0';
    return out;
}

std::vector<std::string> decodeMultiString(std::string_view data) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string_view::npos) end = data.size();
        // Only the zero byte at the very end closes the list; an empty string before it is one
        // of the strings.
        if (end == start && end + 1 == data.size()) break;
        out.emplace_back(data.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string_view decodeString(std::string_view data) {
    const size_t end = data.find('\0');
    return end == std::string_view::npos ? data : data.substr(0, end);
}

} // namespace qx::platform
