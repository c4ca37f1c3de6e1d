// Request lines of the live view, straight into the code that answers them, against a small
// tree that each input builds and removes again. Every answer must be one line of valid JSON
// with "ok" (or an event); nothing may crash or trip a sanitizer.
#include "inspect/Json.h"
#include "inspect/Protocol.h"
#include "qxPropHandling.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

int64_t echo(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue*, size_t n) {
    return static_cast<int64_t>(n);
}

void build() {
    ComponentHandle list = 0, h = QXPROP_POS_APPEND, sub = 0, entry = QXPROP_POS_APPEND;
    qxPropListCreate(&list, "Camera", 0, 3);
    qxPropListRegisterProp(list, "Exposure", vtInt, 1, 3, nullptr, &h);
    int64_t max = 1000;
    ValArray a = {vtInt, 0, 1, &max};
    qxPropSetVal(h, &a, plMax, QXPROP_SETVAL_VALUES, nullptr, 0, 1);
    h = QXPROP_POS_APPEND;
    qxPropListRegisterProp(list, "Mode", vtInt, 1, 3, nullptr, &h);
    qxPropRegisterTranslationEntry(h, "On", 1, 0);
    h = QXPROP_POS_APPEND;
    qxPropListRegisterProp(list, "Name", vtString, 2, 3, nullptr, &h);
    h = QXPROP_POS_APPEND;
    qxMethodFunction fn = &echo;
    void* function;
    static_assert(sizeof function == sizeof fn);
    __builtin_memcpy(&function, &fn, sizeof function);
    qxPropListRegisterMethod(list, "Echo@iis", function, nullptr, 0, 3, &h);
    qxPropListCreate(&sub, "Sub", 0, 3);
    qxPropListRegisterList(list, sub, &entry);
    h = QXPROP_POS_APPEND;
    qxPropListRegisterProp(sub, "Gain", vtDouble, 1, 3, nullptr, &h);
    ComponentHandle derived = 0;
    qxPropListDerive(&derived, list, "Copy");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    build();
    qx::inspect::Session session;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Each line one request, as the endpoint splits them.
    while (!input.empty()) {
        const size_t nl = input.find('\n');
        const std::string_view line = input.substr(0, nl);
        const std::string answer = qx::inspect::answerRequest(line, session);
        std::string why;
        const auto parsed = qx::inspect::parseJson(answer, why, 64, 1u << 24);
        if (!parsed || !parsed->find("ok") || answer.find('\n') != std::string::npos) {
            std::fprintf(stderr, "bad answer to <%.*s>: %s\n", static_cast<int>(line.size()),
                         line.data(), answer.c_str());
            std::abort();
        }
        if (nl == std::string_view::npos) break;
        input.remove_prefix(nl + 1);
    }
    // The tree as it was: every top-level list but the built-in ones goes (a load may add one).
    for (uint32_t id = 2; id < 64; ++id) qxPropListDelete((id << 16) | 0xFFFF);
    return 0;
}
