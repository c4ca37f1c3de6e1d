#include "interface/Method.h"

#include "core/Exceptions.h"
#include "core/Library.h"
#include "tree/PropList.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/Platform.h"

namespace qx {

namespace {

void eraseAll(std::string& s, const char* what) {
    for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, 2);
}

// The entry handle of list in its owner, found by its name; kNoHandle when absent.
ComponentHandle entryHandleInOwner(const CPropList& list) {
    const CPropList* owner = list.owner();
    if (!owner) return kNoHandle;
    for (size_t i = 0; i < owner->entryCount(); ++i) {
        const CComponent* c = owner->componentAt(i);
        if (c && c->name() == list.name()) return owner->entryHandle(static_cast<uint16_t>(i));
    }
    return kNoHandle;
}

// Guarded by the component-access lock; never destroyed, as the tree may outlive static
// destructors.
std::unordered_set<const CMethod*>& liveMethods() {
    static auto* live = new std::unordered_set<const CMethod*>;
    return *live;
}
using Referrers = std::unordered_map<CComponent*, uint32_t>;
std::unordered_map<const CMethod*, Referrers>& methodReferrers() {
    static auto* refs = new std::unordered_map<const CMethod*, Referrers>;
    return *refs;
}

} // namespace

bool isLiveMethod(const CMethod* m) { return liveMethods().count(m) != 0; }

void methodReferenced(const CMethod* m, CComponent& c) { ++methodReferrers()[m][&c]; }

void methodUnreferenced(const CMethod* m, CComponent& c) {
    auto& all = methodReferrers();
    auto it = all.find(m);
    if (it == all.end()) return;
    auto r = it->second.find(&c);
    if (r != it->second.end() && --r->second == 0) it->second.erase(r);
    if (it->second.empty()) all.erase(it);
}

CMethod::~CMethod() {
    liveMethods().erase(this);
    auto& all = methodReferrers();
    auto it = all.find(this);
    if (it == all.end()) return;
    const Referrers referrers = std::move(it->second);
    all.erase(it);
    for (const auto& [c, count] : referrers) c->dropMethodReference(this);
}

std::string CMethod::parseSignature(const std::string& name) {
    const size_t at = name.find('@');
    if (at == std::string::npos || at + 1 == name.size()) throw EInvalidParameterList(name);
    const std::string sig = name.substr(at + 1);
    for (size_t i = 0; i < sig.size(); ++i) {
        if (!std::strchr("fiIpsv", sig[i]) || sig[i] == '\0') throw EInvalidParameterList(name);
        if (sig[i] == 'v' && i > 0) throw EInvalidParameterList(name);
    }
    return sig;
}

CMethod::CMethod(const std::string& name, qxMethodFunction function, const TypedValue* userData,
                 uint64_t userDataCount, uint32_t flags)
    : CComponent(name, kTypeMethod, SharedDataRef(new CComponentSharedData(flags, nullptr))),
      function_(function) {
    shared().setClient(this);
    if (!function) throw EMethodPtrInvalid(name);
    signature_ = parseSignature(name);
    if (userData) userData_.assign(userData, userData + userDataCount);
    liveMethods().insert(this);
}

CMethod::CMethod(const CMethod& src, CPropList* newOwner, const char* name)
    : CComponent(src, newOwner, name), function_(src.function_), userData_(src.userData_) {
    setSharedData(SharedDataRef(new CComponentSharedData(src.shared(), this)));
    signature_ = parseSignature(this->name());
    liveMethods().insert(this);
}

std::unique_ptr<CComponent> CMethod::clone(CPropList* newOwner, const char* name, bool) const {
    return std::make_unique<CMethod>(*this, newOwner, name);
}

void CMethod::invoke(ComponentHandle hCall, TypedValue* params, uint64_t paramCount,
                     int64_t* pResult) {
    std::vector<TypedValue> userData = userData_;
    if (listHandle_ == kNoHandle && owner() && owner()->owner())
        listHandle_ = entryHandleInOwner(*owner());
    const ComponentHandle hList = listHandle_;
    const qxMethodFunction function = function_;
    int64_t result;
    {
        CompLockRelease unlocked;
        result = function(hCall, hList, userData.empty() ? nullptr : userData.data(), userData.size(),
                          params, paramCount);
    }
    if (pResult) *pResult = result;
}

void CMethod::invokeWithText(ComponentHandle hCall, const char* paramText, const char* delimiters,
                             int64_t* pResult) {
    if (!paramText) {
        invoke(hCall, nullptr, 0, pResult);
        return;
    }
    if (!delimiters || std::strpbrk(delimiters, ",._")) throw EInvalidInputParameter();

    std::vector<std::string> tokens;
    const std::string text(paramText);
    if (!*delimiters) {
        if (!text.empty()) tokens.push_back(text);
    } else {
        for (size_t p = text.find_first_not_of(delimiters); p != std::string::npos;) {
            const size_t end = text.find_first_of(delimiters, p);
            tokens.push_back(text.substr(p, end == std::string::npos ? std::string::npos : end - p));
            p = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
        }
    }
    const size_t expected = signature_.size() - 1;
    if (tokens.size() != expected)
        throw EWrongParamCount(static_cast<int>(expected), static_cast<int>(tokens.size()));

    std::vector<TypedValue> records(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string& t = tokens[i];
        TypedValue& r = records[i];
        r = TypedValue{};
        char* end = nullptr;
        switch (signature_[i + 1]) {
        case 'I':
            r.type = ptInt64;
            r.value.i64 = std::strtoll(t.c_str(), &end, 10);
            if (end == t.c_str()) throw EInvalidInputParameter();
            break;
        case 'f': {
            r.type = ptDouble;
            if (size_t comma = t.find(','); comma != std::string::npos) t[comma] = '.';
            r.value.d = platform::strtodC(t.c_str(), &end); // no number reads as 0.0
            break;
        }
        case 'i':
            r.type = ptInt;
            r.value.i = static_cast<int32_t>(std::strtoll(t.c_str(), &end, 0));
            if (end == t.c_str()) throw EInvalidInputParameter();
            break;
        case 'p': {
            r.type = ptPointer;
            eraseAll(t, "0x");
            eraseAll(t, "0X");
            const unsigned long long v = std::strtoull(t.c_str(), &end, 16);
            if (end == t.c_str()) throw EInvalidInputParameter();
            r.value.u64 = v;
            break;
        }
        case 's':
            r.type = ptString;
            if (t == "_") t.clear();
            break;
        default:
            throw EInvalidParameterList(rawMessage, "The functions parameter list is invalid");
        }
    }
    // Texts point into the tokens, which live until the call returns.
    for (size_t i = 0; i < tokens.size(); ++i)
        if (records[i].type == ptString) records[i].value.s = tokens[i].c_str();
    invoke(hCall, records.empty() ? nullptr : records.data(), records.size(), pResult);
}

} // namespace qx
