// C++17 interface over the C functions of qxPropHandling.h: RAII lists, typed properties,
// methods with typed arguments, change callbacks as std::function, and one exception type that
// carries the error code. Header only; it keeps no state of its own in the library.
#ifndef QX_PROP_HANDLING_HPP
#define QX_PROP_HANDLING_HPP

#include "qxPropHandling.h"

#include <cstdint>
#include <cstring>
#include <cstddef>
#include <functional>
#include <iterator>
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

// One record of qxCompGetParam without input.
inline TypedValue getParam(ComponentHandle h, int id, const TypedValue* in = nullptr, size_t n = 0) {
    TypedValue out{};
    check(qxCompGetParam(h, id, in, n, &out, 1), "qxCompGetParam");
    return out;
}
inline uint32_t getU32(ComponentHandle h, int id) { return getParam(h, id).value.u; }
// The text IDs write into a caller buffer; 256 bytes hold every type and flags text.
inline std::string getParamText(ComponentHandle h, int id, const char* separator = nullptr) {
    char buf[256] = {};
    TypedValue in[2] = {};
    in[0].type = ptUInt;
    in[0].value.u = sizeof buf;
    in[1] = typed(separator);
    TypedValue out{};
    out.value.p = buf;
    check(qxCompGetParam(h, id, in, separator ? 2 : 1, &out, 1), "qxCompGetParam");
    return buf;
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

class List;

// Any component addressed by its entry handle, as iteration over a list yields it.
class Component {
public:
    Component() = default;
    explicit Component(ComponentHandle h) : h_(h) {}
    ComponentHandle handle() const { return h_; }

    std::string name() const {
        const char* n = detail::getParam(h_, cpName).value.s;
        return n ? n : "";
    }
    unsigned type() const { return detail::getU32(h_, cpType); }
    unsigned flags() const { return detail::getU32(h_, cpFlags); }
    std::string typeText() const { return detail::getParamText(h_, cpTypeText); }
    std::string flagsText(const char* separator = " | ") const {
        return detail::getParamText(h_, cpFlagsText, separator);
    }
    bool isList() const { return type() == ctList; }
    bool isMethod() const { return type() == ctMeth; }
    bool isProperty() const { return (type() & ctProp) != 0; }

    // The typed views; the type is not checked here, a wrong one fails at the first access.
    template <class T>
    Property<T> property() const { return Property<T>(h_); }
    Method method() const { return Method(h_); }
    // The list in this entry, as a view (not deleted by the returned object).
    inline List list() const;

private:
    ComponentHandle h_ = QXPROP_INVALID_HANDLE;
};

// The occupied entries of one list in index order (empty slots are skipped), as an input range:
// for (qxprop::Component c : list.components()) ...
class ComponentRange {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Component;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Component;

        iterator() = default;
        explicit iterator(ComponentHandle h) : h_(h) {}
        Component operator*() const { return Component(h_); }
        iterator& operator++() {
            h_ = detail::getU32(h_, cpNextSibling);
            if ((h_ & 0xFFFFu) == QXPROP_LIST_ITSELF) h_ = QXPROP_INVALID_HANDLE;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& o) const { return h_ == o.h_; }
        bool operator!=(const iterator& o) const { return h_ != o.h_; }

    private:
        ComponentHandle h_ = QXPROP_INVALID_HANDLE;
    };

    // first: what cpFirstSibling gave; the list's own handle means "no entries".
    explicit ComponentRange(ComponentHandle first)
        : first_((first & 0xFFFFu) == QXPROP_LIST_ITSELF ? QXPROP_INVALID_HANDLE : first) {}
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(); }

private:
    ComponentHandle first_;
};

namespace detail {

// The built-in list "root" (list ID 1), itself an entry of "globalRoot": holders sit in it.
constexpr ComponentHandle kRootList = 0x0001FFFFu;
constexpr ComponentHandle kRootEntry = 0x00000000u;

inline bool tryGetU32(ComponentHandle h, int id, uint32_t& out) {
    TypedValue v{};
    if (qxCompGetParam(h, id, nullptr, 0, &v, 1) != PROPHANDLING_NO_ERROR) return false;
    out = v.value.u;
    return true;
}

// Many C functions take a list's entry handle (name, path lookup, derivation links, callbacks of
// the list), and a top-level list has none. So a list made through List sits alone in a holder
// list of its own, named uniquely in "root": it has an entry like any list in a tree, and the
// holder's name tells whether a holder ID still belongs to the List object that made it.
class Holder {
public:
    Holder() = default;
    // Puts the top-level list `list` into a new holder. Stays empty, with the code in rc, when
    // none could be made ("root" gone, no list ID left).
    static Holder make(ComponentHandle list, int& rc) {
        // Counted under the component-access lock. Each module that includes this header has a
        // counter of its own: its address keeps their holders' names apart.
        static unsigned long serial = 0;
        Holder h;
        LockGuard lock;
        const std::string stem = "qxprop::List holder " +
                                 std::to_string(reinterpret_cast<uintptr_t>(&serial)) + ".";
        // A name that is taken (by a list that only looks like a holder) moves on to the next.
        for (int tries = 0; tries < 64; ++tries) {
            const std::string name = stem + std::to_string(++serial);
            ComponentHandle holder = 0, entry = QXPROP_POS_FIRST_FREE;
            if ((rc = qxPropListCreate(&holder, name.c_str(), 0, cfReadAccess | cfWriteAccess)) != 0)
                return h;
            rc = qxPropListRegisterList(kRootList, holder, &entry);
            if (rc == PROPHANDLING_COMPONENT_ALREADY_REGISTERED) {
                qxPropListDelete(holder);
                continue;
            }
            if (rc == 0) {
                ComponentHandle inHolder = 0;
                rc = qxPropListRegisterList(holder, list, &inHolder);
            }
            if (rc != 0) {
                qxPropListDelete(holder);
                return h;
            }
            h.list_ = holder;
            h.name_ = name;
            return h;
        }
        return h;
    }
    explicit operator bool() const { return list_ != QXPROP_INVALID_HANDLE; }
    // Whether the holder is still the one made here (its ID not given to another list since).
    bool ours() const {
        uint32_t entry = 0;
        if (!*this || qxIsPropListValid(list_) != 1 || !tryGetU32(list_, cpOwnerList, entry) ||
            (entry >> 16) != (kRootList >> 16))
            return false;
        TypedValue n{};
        return qxCompGetParam(entry, cpName, nullptr, 0, &n, 1) == 0 && n.value.s && name_ == n.value.s;
    }
    // Whether `list` still sits in it: a list deleted through the library (say with the list it
    // was derived from) leaves the holder empty, even when its ID has gone to another list since.
    bool holds(ComponentHandle list) const {
        uint32_t own = 0;
        return ours() && tryGetU32(list_ & 0xFFFF0000u, cpListOwnHandle, own) && own == list;
    }
    ComponentHandle handle() const { return list_; }
    ComponentHandle entry() const { return detail::getU32(list_, cpOwnerList); }
    // Deletes the holder with whatever is still in it, if it is still ours.
    void reset() {
        LockGuard lock; // the check and the deletion in one step
        if (ours()) qxPropListDelete(list_);
        list_ = QXPROP_INVALID_HANDLE;
        name_.clear();
    }

private:
    ComponentHandle list_ = QXPROP_INVALID_HANDLE;
    std::string name_;
};

} // namespace detail

// A list addressed by its own handle (list ID << 16 | 0xFFFF). Owning when made here (create,
// derive, clone, importFrom): the destructor deletes the list with everything in it, unless the
// library has deleted it already. A list made here is a list like any other, top-level or not:
// it is kept in a holder list of its own (an entry of the built-in "root"), so it has a name and
// an entry handle; give it to another list with adopt(), not with qxPropListRegisterList.
class List {
public:
    static List create(const std::string& name, size_t size = 0,
                       unsigned flags = cfReadAccess | cfWriteAccess) {
        ComponentHandle h = 0;
        detail::check(qxPropListCreate(&h, name.c_str(), size, flags), "qxPropListCreate");
        return owned(h);
    }
    // A view of an existing list, not deleted by this object.
    static List view(ComponentHandle h) { return List(h, false); }

    List(List&& o) noexcept
        : h_(o.h_), owning_(std::exchange(o.owning_, false)), holder_(std::move(o.holder_)),
          keepAlive_(std::move(o.keepAlive_)) {
        o.holder_ = detail::Holder();
    }
    List& operator=(List&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.h_;
            owning_ = std::exchange(o.owning_, false);
            holder_ = std::exchange(o.holder_, detail::Holder());
            keepAlive_ = std::move(o.keepAlive_);
        }
        return *this;
    }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    ~List() { reset(); }

    ComponentHandle handle() const { return h_; }
    bool valid() const { return qxIsPropListValid(h_) == 1; }
    // Gives up ownership: the list stays in the library, in its holder; qxPropListDelete(handle)
    // deletes it (the empty holder stays until the library's end).
    ComponentHandle release() {
        owning_ = false;
        holder_ = detail::Holder();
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
    // Makes child an entry of this list; child is then owned by this list. Returns the entry
    // handle. A list made by List moves out of its holder; the library cannot move it into a
    // list that is derived or has derived lists (PROPHANDLING_UNSUPPORTED_OPERATION): adopt
    // sub-lists before deriving.
    ComponentHandle adopt(List& child, uint16_t position = QXPROP_POS_APPEND) const {
        if (!child.holder_.holds(child.h_)) {
            ComponentHandle h = position;
            detail::check(qxPropListRegisterList(h_, child.h_, &h), "qxPropListRegisterList");
            child.owning_ = false;
            child.holder_.reset();
            return h;
        }
        LockGuard lock; // no other thread changes either list in between
        const ComponentHandle self = entryHandle();
        uint16_t at = position;
        if (position == QXPROP_POS_FIRST_FREE) at = static_cast<uint16_t>(detail::getU32(self, cpFirstFreeIndex));
        if (at != QXPROP_POS_APPEND && detail::getU32((h_ & 0xFFFF0000u) | at, cpIsValid) == 1)
            throw Error(PROPHANDLING_LIST_ENTRY_OCCUPIED, "List::adopt");
        detail::check(qxPropListMoveEntries(child.holder_.entry(), self, 0, 0, at, 3),
                      "qxPropListMoveEntries");
        child.holder_.reset(); // empty now
        child.owning_ = false;
        return detail::getU32(child.h_, cpOwnerList);
    }
    void remove(ComponentHandle entry) const {
        detail::check(qxPropListRemoveComp(entry), "qxPropListRemoveComp");
    }

    // The list's entry in its owner list (for a list made here, in its holder). Only a list made
    // through the C functions and never registered has none: the operations below that need it
    // throw PROPHANDLING_COMPONENT_ID_INVALID for it.
    ComponentHandle entryHandle() const {
        const ComponentHandle e = detail::getU32(h_, cpOwnerList);
        if (e == QXPROP_INVALID_HANDLE)
            throw Error(PROPHANDLING_COMPONENT_ID_INVALID,
                        "List::entryHandle (a top-level list made by qxPropListCreate has no entry)");
        return e;
    }
    std::string name() const { return Component(entryHandle()).name(); }
    ComponentRange components() const { return ComponentRange(detail::getU32(h_, cpFirstSibling)); }
    // The component of that name; throws (PROPHANDLING_COMPONENT_NOT_FOUND) when there is none.
    Component find(const std::string& name) const {
        TypedValue in = detail::typed(name);
        return Component(detail::getParam(h_, cpFindComponent, &in, 1).value.u);
    }
    // A list below this one by a path of names separated by '/' (empty pieces are skipped).
    // Throws PROPHANDLING_COMPONENT_NOT_FOUND for a missing name, PROPHANDLING_NOT_A_LIST when a
    // piece names no list.
    List findList(const std::string& path) const {
        ComponentHandle list = h_;
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            if (end > start) {
                const Component c = view(list).find(path.substr(start, end - start));
                if (!c.isList()) throw Error(PROPHANDLING_NOT_A_LIST, "List::findList");
                list = detail::getU32(c.handle(), cpListOwnHandle);
            }
            start = end + 1;
        }
        return view(list);
    }

    // Derivation: the list this one was derived from (isDerived() tells whether there is one),
    // and the lists derived from this one, as views. The links run through list entries: a list
    // derived from one made by qxPropListCreate and never registered is not seen.
    bool isDerived() const { return detail::getU32(entryHandle(), cpIsDerived) != 0; }
    List base() const {
        const ComponentHandle b = detail::getU32(entryHandle(), cpBaseList);
        if (b == QXPROP_INVALID_HANDLE) throw Error(PROPHANDLING_INVALID_INPUT_PARAMETER, "List::base");
        return view(detail::getU32(b, cpListOwnHandle));
    }
    std::vector<ComponentHandle> derivedLists() const {
        std::vector<ComponentHandle> out;
        for (ComponentHandle d = detail::getU32(entryHandle(), cpFirstDerivedList);
             d != QXPROP_INVALID_HANDLE; d = detail::getU32(d, cpNextDerivedList))
            out.push_back(detail::getU32(d, cpListOwnHandle));
        return out;
    }
    // Whether the entry still shares its base list's component (not written through this list).
    bool sharesWithBase(ComponentHandle entry) const { return detail::getU32(entry, cpIsDerived) != 0; }
    // Shares the base list's component again.
    void restoreDefault(ComponentHandle entry, bool force = false) const {
        detail::check(qxCompRestoreDefault(entry, force ? 1 : 0), "qxCompRestoreDefault");
    }

    // Calls f with the changed component's handle whenever component (this list's entry, or the
    // list's own entry by default) changes. The callback lives as long as this List object.
    using ChangeFunction = std::function<void(ComponentHandle)>;
    inline void onChange(ChangeFunction f, ComponentHandle component = QXPROP_INVALID_HANDLE);

    // A light copy sharing this list's properties until they are written through it.
    List derive(const char* name = nullptr) const {
        ComponentHandle h = 0;
        detail::check(qxPropListDerive(&h, h_, name), "qxPropListDerive");
        return owned(h);
    }
    List clone(const char* name = nullptr) const {
        ComponentHandle h = 0;
        detail::check(qxPropListClone(&h, h_, name), "qxPropListClone");
        return owned(h);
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
        return owned(h);
    }

private:
    List(ComponentHandle h, bool owning) : h_(h), owning_(owning) {}
    // An owning List always has its holder: without one it could not tell later whether the
    // ID still names its list. A list that cannot get one goes again at once.
    static List owned(ComponentHandle h) {
        int rc = 0;
        detail::Holder holder = detail::Holder::make(h, rc);
        if (!holder) {
            qxPropListDelete(h);
            detail::check(rc ? rc : PROPHANDLING_COMPONENT_ALREADY_REGISTERED, "qxprop::List holder");
        }
        List l(h, true);
        l.holder_ = std::move(holder);
        return l;
    }
    void reset() {
        // Never delete what is no longer ours: a list the library deleted (with its base, say)
        // may have left its ID to an unrelated list by now.
        if (owning_) holder_.reset();
        holder_ = detail::Holder();
        owning_ = false;
        keepAlive_.clear(); // after the list: no callback fires into a destroyed function
    }

    ComponentHandle h_ = QXPROP_INVALID_HANDLE;
    bool owning_ = false;
    detail::Holder holder_;
    std::vector<std::shared_ptr<void>> keepAlive_; // callbacks made by onChange()
};

inline List Component::list() const { return List::view(detail::getU32(h_, cpListOwnHandle)); }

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

inline void List::onChange(ChangeFunction f, ComponentHandle component) {
    auto cb = std::make_shared<ChangeCallback>(std::move(f));
    cb->attach(component == QXPROP_INVALID_HANDLE ? entryHandle() : component);
    keepAlive_.push_back(std::move(cb));
}

} // namespace qxprop

#endif // QX_PROP_HANDLING_HPP
