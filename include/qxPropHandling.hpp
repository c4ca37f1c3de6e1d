// C++17 interface over the C functions of qxPropHandling.h: RAII lists, typed properties,
// methods with typed arguments, change callbacks as std::function, and one exception type that
// carries the error code. Header only; it keeps no state of its own in the library.
#ifndef QX_PROP_HANDLING_HPP
#define QX_PROP_HANDLING_HPP

#include "qxPropHandling.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qxprop {

// A failing call: its error code and the code's name.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& what)
        : std::runtime_error(what + ": " + qxPropHandlingErrorCodeToString(code)), code_(code) {}
    int code() const noexcept { return code_; }
    const char* codeName() const noexcept { return qxPropHandlingErrorCodeToString(code_); }

private:
    int code_;
};

namespace detail {

inline void check(int rc, const char* what) {
    if (rc != PROPHANDLING_NO_ERROR) throw Error(rc, what);
}

template <class T>
struct ValueTraits;
template <>
struct ValueTraits<int32_t> {
    static constexpr unsigned type = vtInt;
    static uint64_t toSlot(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
    static int32_t fromSlot(uint64_t s) { return static_cast<int32_t>(static_cast<uint32_t>(s)); }
};
template <>
struct ValueTraits<int64_t> {
    static constexpr unsigned type = vtInt64;
    static uint64_t toSlot(int64_t v) { return static_cast<uint64_t>(v); }
    static int64_t fromSlot(uint64_t s) { return static_cast<int64_t>(s); }
};
template <>
struct ValueTraits<double> {
    static constexpr unsigned type = vtDouble;
    static uint64_t toSlot(double v) {
        uint64_t s;
        std::memcpy(&s, &v, sizeof s);
        return s;
    }
    static double fromSlot(uint64_t s) {
        double v;
        std::memcpy(&v, &s, sizeof v);
        return v;
    }
};
template <>
struct ValueTraits<void*> {
    static constexpr unsigned type = vtPtr;
    static uint64_t toSlot(void* v) { return reinterpret_cast<uintptr_t>(v); }
    static void* fromSlot(uint64_t s) { return reinterpret_cast<void*>(static_cast<uintptr_t>(s)); }
};
template <>
struct ValueTraits<std::string> {
    static constexpr unsigned type = vtString;
    static std::string fromSlot(uint64_t s) {
        const char* t = reinterpret_cast<const char*>(static_cast<uintptr_t>(s));
        return t ? std::string(t) : std::string();
    }
};

inline TypedValue typed(int32_t v) {
    TypedValue t{};
    t.type = ptInt;
    t.value.i = v;
    return t;
}
inline TypedValue typed(int64_t v) {
    TypedValue t{};
    t.type = ptInt64;
    t.value.i64 = v;
    return t;
}
inline TypedValue typed(double v) {
    TypedValue t{};
    t.type = ptDouble;
    t.value.d = v;
    return t;
}
inline TypedValue typed(void* v) {
    TypedValue t{};
    t.type = ptPointer;
    t.value.p = v;
    return t;
}
inline TypedValue typed(const char* v) {
    TypedValue t{};
    t.type = ptString;
    t.value.s = v;
    return t;
}
inline TypedValue typed(const std::string& v) { return typed(v.c_str()); }

// Reads a text through the buffer protocol of the *Ex functions.
template <class Call>
std::string readText(Call&& call, const char* what) {
    size_t size = 0;
    check(call(nullptr, &size), what);
    std::string out(size, '\0');
    check(call(out.data(), &size), what);
    out.resize(size ? size - 1 : 0);
    return out;
}

} // namespace detail

// Counts one user of the library for its lifetime (the tree survives while one is alive).
class Library {
public:
    Library() { qxPropHandlingLibInit(); }
    ~Library() { qxPropHandlingLibDone(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

// Holds the component-access lock of this process across several calls.
class LockGuard {
public:
    LockGuard() { qxLockCompAccess(0); }
    ~LockGuard() { qxUnlockCompAccess(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
};

// A property addressed by its entry handle; T is int32_t, int64_t, double, void* or std::string.
template <class T>
class Property {
    using Traits = detail::ValueTraits<T>;

public:
    Property() = default;
    explicit Property(ComponentHandle h) : h_(h) {}
    ComponentHandle handle() const { return h_; }

    T read(int index = 0) const {
        uint64_t slot = 0;
        ValArray a{Traits::type, 0, 1, &slot};
        detail::check(qxPropGetVal(h_, &a, index), "qxPropGetVal");
        return Traits::fromSlot(slot);
    }
    std::vector<T> readAll(size_t count) const {
        std::vector<uint64_t> slots(count);
        ValArray a{Traits::type, 0, count, slots.data()};
        detail::check(qxPropGetVal(h_, &a, 0), "qxPropGetVal");
        std::vector<T> out;
        out.reserve(count);
        for (uint64_t s : slots) out.push_back(Traits::fromSlot(s));
        return out;
    }
    void write(const T& value, int index = 0, bool force = false) const {
        write(std::vector<T>{value}, index, force);
    }
    void write(const std::vector<T>& values, int index = 0, bool force = false) const {
        std::vector<uint64_t> slots;
        slots.reserve(values.size());
        for (const T& v : values) slots.push_back(toSlot(v));
        ValArray a{Traits::type, 0, slots.size(), slots.data()};
        detail::check(qxPropSetVal(h_, &a, index, QXPROP_SETVAL_VALUES, nullptr, 0, force ? 1 : 0),
                      "qxPropSetVal");
    }
    // The value as text (format: one printf conversion for the value; null for the property's).
    std::string text(int index = 0, const char* format = nullptr) const {
        return detail::readText(
            [&](char* b, size_t* s) { return qxPropGetValAsStringEx(h_, format, b, s, index); },
            "qxPropGetValAsStringEx");
    }
    std::string texts(const char* separator = nullptr, const char* format = nullptr) const {
        return detail::readText(
            [&](char* b, size_t* s) {
                return qxPropGetValArrayAsStringEx(h_, format, separator, b, s, 0,
                                                   QXPROP_LAST_VALUE, 0);
            },
            "qxPropGetValArrayAsStringEx");
    }
    // Writes a text: numbers are parsed, dictionary names translated.
    void writeText(const std::string& text, int index = 0, bool force = false) const {
        const char* t = text.c_str();
        ValArray a{vtString, 0, 1, &t};
        detail::check(qxPropSetVal(h_, &a, index, QXPROP_SETVAL_VALUES, nullptr, 0, force ? 1 : 0),
                      "qxPropSetVal");
    }

    void setMin(const T& v) const { write(v, plMin); }
    void setMax(const T& v) const { write(v, plMax); }
    void setStep(const T& v) const { write(v, plInc); }
    void setDefault(const T& v) const { write(v, plDefault); }
    T limit(PropertyLimit which) const { return read(which); }
    void removeLimit(PropertyLimit which) const {
        detail::check(qxPropRemoveVal(h_, which, 0), "qxPropRemoveVal");
    }

    // Translation dictionary: names for values.
    void addEntry(const std::string& name, const T& value) const {
        detail::check(qxPropRegisterTranslationEntry(h_, name.c_str(),
                                                     static_cast<int64_t>(toSlot(value)), 0),
                      "qxPropRegisterTranslationEntry");
    }
    void removeEntry(const std::string& name) const {
        detail::check(qxPropRemoveTranslationEntry(h_, name.c_str(), 0), "qxPropRemoveTranslationEntry");
    }
    void removeDictionary() const {
        detail::check(qxPropRemoveTranslationTable(h_, 0), "qxPropRemoveTranslationTable");
    }
    std::vector<std::pair<std::string, T>> entries(size_t count) const {
        std::vector<uint64_t> names(count), values(count);
        ValArray n{vtString, 0, count, names.data()}, v{Traits::type, 0, count, values.data()};
        detail::check(qxPropGetTranslationTable(h_, &n, &v), "qxPropGetTranslationTable");
        std::vector<std::pair<std::string, T>> out;
        for (size_t i = 0; i < count; ++i)
            out.emplace_back(detail::ValueTraits<std::string>::fromSlot(names[i]),
                             Traits::fromSlot(values[i]));
        return out;
    }

private:
    static uint64_t toSlot(const T& v) {
        if constexpr (std::is_same_v<T, std::string>)
            return reinterpret_cast<uintptr_t>(v.c_str());
        else
            return Traits::toSlot(v);
    }

    ComponentHandle h_ = QXPROP_INVALID_HANDLE;
};

// A method addressed by its entry handle.
class Method {
public:
    Method() = default;
    explicit Method(ComponentHandle h) : h_(h) {}
    ComponentHandle handle() const { return h_; }

    // Typed arguments: int32_t, int64_t, double, pointers and texts.
    template <class... Args>
    int64_t operator()(const Args&... args) const {
        TypedValue records[sizeof...(Args) + 1] = {detail::typed(args)...};
        int64_t result = 0;
        detail::check(qxMethCall(h_, sizeof...(Args) ? records : nullptr, sizeof...(Args), &result),
                      "qxMethCall");
        return result;
    }
    // One text of arguments, split at the delimiters and converted by the signature.
    int64_t callText(const std::string& text, const char* delimiters = " ") const {
        int64_t result = 0;
        detail::check(qxMethCallS(h_, text.c_str(), delimiters, &result), "qxMethCallS");
        return result;
    }

private:
    ComponentHandle h_ = QXPROP_INVALID_HANDLE;
};

// The signature of a method's function: the call's records, its result is the call's result.
using MethodBody = int64_t (*)(ComponentHandle hCall, ComponentHandle hList, TypedValue* userData,
                               size_t userDataCount, TypedValue* params, size_t paramCount);

// A list addressed by its own handle (list ID << 16 | 0xFFFF). Owning when created here: the
// destructor deletes the list with everything in it.
class List {
public:
    static List create(const std::string& name, size_t size = 0,
                       unsigned flags = cfReadAccess | cfWriteAccess) {
        ComponentHandle h = 0;
        detail::check(qxPropListCreate(&h, name.c_str(), size, flags), "qxPropListCreate");
        return List(h, true);
    }
    // A view of an existing list, not deleted by this object.
    static List view(ComponentHandle h) { return List(h, false); }

    List(List&& o) noexcept : h_(o.h_), owning_(std::exchange(o.owning_, false)) {}
    List& operator=(List&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.h_;
            owning_ = std::exchange(o.owning_, false);
        }
        return *this;
    }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    ~List() { reset(); }

    ComponentHandle handle() const { return h_; }
    bool valid() const { return qxIsPropListValid(h_) == 1; }
    // Gives up ownership: the list stays in the library.
    ComponentHandle release() {
        owning_ = false;
        return h_;
    }

    template <class T>
    Property<T> addProperty(const std::string& name, size_t count = 1,
                            int flags = cfReadAccess | cfWriteAccess, const char* format = nullptr,
                            uint16_t position = QXPROP_POS_APPEND) const {
        ComponentHandle h = position;
        detail::check(qxPropListRegisterProp(h_, name.c_str(), detail::ValueTraits<T>::type, count,
                                             flags, format, &h),
                      "qxPropListRegisterProp");
        return Property<T>(h);
    }
    // name carries the signature: "Name@rp..." (return character, then the parameters).
    Method addMethod(const std::string& name, MethodBody body, const std::vector<TypedValue>& userData = {},
                     unsigned flags = cfReadAccess | cfWriteAccess) const {
        ComponentHandle h = QXPROP_POS_APPEND;
        union {
            MethodBody f;
            void* p;
        } fn;
        fn.f = body;
        detail::check(qxPropListRegisterMethod(h_, name.c_str(), fn.p,
                                               userData.empty() ? nullptr : userData.data(),
                                               userData.size(), flags, &h),
                      "qxPropListRegisterMethod");
        return Method(h);
    }
    // Makes child an entry of this list; child is then owned by this list. Returns the entry handle.
    ComponentHandle adopt(List& child, uint16_t position = QXPROP_POS_APPEND) const {
        ComponentHandle h = position;
        detail::check(qxPropListRegisterList(h_, child.h_, &h), "qxPropListRegisterList");
        child.owning_ = false;
        return h;
    }
    void remove(ComponentHandle entry) const {
        detail::check(qxPropListRemoveComp(entry), "qxPropListRemoveComp");
    }

    // A light copy sharing this list's properties until they are written through it.
    List derive(const char* name = nullptr) const {
        ComponentHandle h = 0;
        detail::check(qxPropListDerive(&h, h_, name), "qxPropListDerive");
        return List(h, true);
    }
    List clone(const char* name = nullptr) const {
        ComponentHandle h = 0;
        detail::check(qxPropListClone(&h, h_, name), "qxPropListClone");
        return List(h, true);
    }

    // Settings: an XML file (default) or, with sfRegistry, the registry store.
    void exportTo(const std::string& setting, unsigned flags = 0, unsigned scope = QXPROP_SCOPE_USER) const {
        detail::check(qxPropListExport(h_, setting.c_str(), flags, scope), "qxPropListExport");
    }
    void updateFrom(const std::string& setting, unsigned flags = 0,
                    unsigned scope = QXPROP_SCOPE_USER) const {
        detail::check(qxPropListUpdate(h_, setting.c_str(), flags, scope), "qxPropListUpdate");
    }
    static List importFrom(const std::string& setting, unsigned flags = 0,
                           unsigned scope = QXPROP_SCOPE_USER) {
        ComponentHandle h = 0;
        detail::check(qxPropListImport(&h, setting.c_str(), flags, scope), "qxPropListImport");
        return List(h, true);
    }

private:
    List(ComponentHandle h, bool owning) : h_(h), owning_(owning) {}
    void reset() {
        if (owning_ && qxIsPropListValid(h_) == 1) qxPropListDelete(h_);
        owning_ = false;
    }

    ComponentHandle h_ = QXPROP_INVALID_HANDLE;
    bool owning_ = false;
};

// A change callback around a std::function, attached to components with attach(). The function
// lives as long as this object; the library is told of its end in the destructor.
class ChangeCallback {
public:
    using Function = std::function<void(ComponentHandle)>;

    explicit ChangeCallback(Function f) : holder_(std::make_unique<Function>(std::move(f))) {
        TypedValue link = detail::typed(static_cast<void*>(holder_.get()));
        detail::check(qxCompCreateFeatureChangedCallback(&trampoline, &link, 1, &h_),
                      "qxCompCreateFeatureChangedCallback");
    }
    ~ChangeCallback() { qxCompDeleteCallback(h_); }
    ChangeCallback(const ChangeCallback&) = delete;
    ChangeCallback& operator=(const ChangeCallback&) = delete;

    int64_t handle() const { return h_; }
    void attach(ComponentHandle component) const {
        detail::check(qxCompAttachCallback(component, h_), "qxCompAttachCallback");
    }
    void detach(ComponentHandle component) const {
        detail::check(qxCompDetachCallback(component, h_), "qxCompDetachCallback");
    }

private:
    static void trampoline(ComponentHandle hComp, int64_t userValue) {
        auto* f = reinterpret_cast<Function*>(static_cast<uintptr_t>(userValue));
        if (f && *f) (*f)(hComp);
    }

    std::unique_ptr<Function> holder_;
    int64_t h_ = -1;
};

} // namespace qxprop

#endif // QX_PROP_HANDLING_HPP
