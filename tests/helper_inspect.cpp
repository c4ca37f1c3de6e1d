// An application with a small camera tree, run with QXPROP_INSPECT=1 by the live-view tests and
// the browser test. It prints "ready PID" when its tree is built, "callback NAME VALUE" when a
// change callback fires, and obeys lines on stdin:
//   set PATH TEXT    writes TEXT to the property (PATH: Camera/Exposure ...) through the C API
//   flood PATH N US  writes 1..N to the property (forced), US microseconds apart, then "flooded PATH"
//   rush PATH MS     writes 1, 2, ... to the property (forced) without a pause for MS milliseconds,
//                    then "rushed PATH LAST"
//   list NAME        creates a top-level list NAME with one property, "list NAME 0"
//   unlist NAME      deletes that list, "unlist NAME 0"
//   quit             returns from main (the library unloads with clients attached)
//   kill             ends the process at once, leaving its socket behind
#include "qxPropHandling.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <chrono>
#if defined(_WIN32)
#  include <process.h>
#  include <windows.h>
#  define getpid _getpid
#else
#  include <unistd.h>
#endif

namespace {

std::map<std::string, ComponentHandle> g_handles;
std::map<std::string, ComponentHandle> g_lists; // made by "list NAME"

void fail(const char* what, int rc) {
    std::printf("failed %s %d\n", what, rc);
    std::fflush(stdout);
    std::exit(3);
}
void check(int rc, const char* what) {
    if (rc != 0) fail(what, rc);
}

std::string valueText(ComponentHandle h) {
    char buf[256];
    size_t size = sizeof buf;
    if (qxPropGetValAsStringEx(h, nullptr, buf, &size, 0) != 0) return "<error>";
    return buf;
}

void onChange(ComponentHandle h, int64_t) {
    for (const auto& [path, handle] : g_handles)
        if (handle == h) {
            std::printf("callback %s %s\n", path.c_str(), valueText(h).c_str());
            std::fflush(stdout);
        }
}

// Refuses 4240 us: a value inside the limits and on the step that the device cannot take.
int64_t exposureCheck(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue* params,
                      size_t count) {
    if (count != 1) return 0;
    const long v = params[0].type == ptString ? std::atol(params[0].value.s) : params[0].value.i;
    return v == 4240 ? 1 : 0;
}

int64_t trigger(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue* params,
                size_t count) {
    std::printf("method Trigger %d\n", count > 0 ? params[0].value.i : -1);
    std::fflush(stdout);
    return count > 0 ? params[0].value.i * 2 : -1;
}

ComponentHandle prop(ComponentHandle list, const std::string& listPath, const char* name,
                     unsigned type, int flags, const char* format = nullptr) {
    ComponentHandle h = QXPROP_POS_APPEND;
    check(qxPropListRegisterProp(list, name, type, 1, flags, format, &h), name);
    g_handles[listPath + "/" + name] = h;
    return h;
}

int setText(ComponentHandle h, const char* text, int64_t force = 0) {
    const char* slot = text;
    ValArray a = {vtString, 0, 1, static_cast<void*>(&slot)};
    return qxPropSetVal(h, &a, 0, QXPROP_SETVAL_VALUES, nullptr, 0, force);
}

void setParamText(ComponentHandle h, int id, const char* text) {
    TypedValue v{};
    v.type = ptString;
    v.value.s = text;
    check(qxCompSetParam(h, id, &v, 1, 1), "param");
}
void setParamInt(ComponentHandle h, int id, int type, int value) {
    TypedValue v{};
    v.type = static_cast<unsigned>(type);
    v.value.i = value;
    check(qxCompSetParam(h, id, &v, 1, 1), "param");
}
// Limits are written as numbers of the property's type (texts are for values only).
void limits(ComponentHandle h, unsigned type, double min, double max, double inc, double def) {
    const struct {
        int key;
        double value;
    } keys[] = {{plMin, min}, {plMax, max}, {plInc, inc}, {plDefault, def}};
    for (const auto& k : keys) {
        int64_t slot = 0;
        if (type == vtDouble) std::memcpy(&slot, &k.value, sizeof slot);
        else slot = static_cast<int64_t>(k.value);
        ValArray a = {type, 0, 1, &slot};
        check(qxPropSetVal(h, &a, k.key, QXPROP_SETVAL_VALUES, nullptr, 0, 1), "limit");
    }
}

} // namespace

int main() {
#if !defined(_WIN32)
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const int rw = cfReadAccess | cfWriteAccess;
    ComponentHandle camera = 0;
    check(qxPropListCreate(&camera, "Camera", 0, rw), "Camera");
    const ComponentHandle exposure = prop(camera, "Camera", "Exposure", vtInt, rw);
    limits(exposure, vtInt, 10, 100000, 10, 1000);
    check(setText(exposure, "1000"), "Exposure");
    setParamText(exposure, cpDocString, "Exposure time in microseconds");
    setParamText(exposure, cpDisplayName, "Exposure Time");
    const ComponentHandle gain = prop(camera, "Camera", "Gain", vtDouble, rw, "%.2f");
    limits(gain, vtDouble, 0, 24, 0.5, 0);
    setParamInt(gain, cpVisibility, ptVisibility, cvExpert);
    const ComponentHandle mode = prop(camera, "Camera", "Mode", vtInt, rw);
    check(qxPropRegisterTranslationEntry(mode, "Continuous", 0, 0), "dict");
    check(qxPropRegisterTranslationEntry(mode, "SingleFrame", 1, 0), "dict");
    check(qxPropRegisterTranslationEntry(mode, "MultiFrame", 2, 0), "dict");
    const ComponentHandle serial = prop(camera, "Camera", "Serial", vtString, cfReadAccess);
    check(setText(serial, "SN-123", 1), "Serial");
    prop(camera, "Camera", "Name", vtString, rw);
    {
        ComponentHandle m = QXPROP_POS_APPEND;
        qxMethodFunction fn = &trigger;
        void* function;
        std::memcpy(&function, &fn, sizeof function);
        check(qxPropListRegisterMethod(camera, "Trigger@ii", function, nullptr, 0, rw, &m), "Trigger");
        g_handles["Camera/Trigger@ii"] = m;
    }
    ComponentHandle advanced = 0;
    check(qxPropListCreate(&advanced, "Advanced", 0, rw), "Advanced");
    ComponentHandle advancedEntry = QXPROP_POS_APPEND;
    check(qxPropListRegisterList(camera, advanced, &advancedEntry), "Advanced entry");
    const ComponentHandle temp = prop(advanced, "Camera/Advanced", "Temperature", vtDouble, cfReadAccess);
    setParamInt(temp, cpVisibility, ptVisibility, cvGuru);
    prop(advanced, "Camera/Advanced", "Hidden", vtInt, rw);
    setParamInt(g_handles["Camera/Advanced/Hidden"], cpVisibility, ptVisibility, cvInvisible);

    ComponentHandle channel = 0;
    check(qxPropListDerive(&channel, camera, "Channel1"), "Channel1");

    int64_t changed = 0, writeCheck = 0;
    check(qxCompCreateFeatureChangedCallback(&onChange, nullptr, 0, &changed), "callback");
    for (ComponentHandle h : {exposure, gain, mode}) check(qxCompAttachCallback(h, changed), "attach");
    check(qxCompCreateCallback(2, &exposureCheck, nullptr, 0, &writeCheck), "write callback");
    check(qxCompAttachCallback(exposure, writeCheck), "attach write");

    std::printf("ready %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
#if defined(_WIN32)
        // The exit code the tests' killChild gives (0x100 + signal).
        if (line == "kill") TerminateProcess(GetCurrentProcess(), 0x100 + 9);
#else
        if (line == "kill") ::kill(::getpid(), SIGKILL);
#endif
        if (line.rfind("flood ", 0) == 0) {
            const size_t sp = line.find(' ', 6);
            const std::string path = line.substr(6, sp - 6);
            char* rest = nullptr;
            const long n = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, &rest, 10);
            const long pause = rest ? std::strtol(rest, nullptr, 10) : 0;
            const auto it = g_handles.find(path);
            for (long v = 1; it != g_handles.end() && v <= n; ++v) {
                setText(it->second, std::to_string(v).c_str(), 1);
                if (pause > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
            }
            std::printf("flooded %s\n", path.c_str());
            std::fflush(stdout);
        }
        if (line.rfind("rush ", 0) == 0) {
            const size_t sp = line.find(' ', 5);
            const std::string path = line.substr(5, sp - 5);
            const long ms = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
            const auto it = g_handles.find(path);
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            long v = 0;
            while (it != g_handles.end() && std::chrono::steady_clock::now() < end)
                setText(it->second, std::to_string(++v).c_str(), 1);
            std::printf("rushed %s %ld\n", path.c_str(), v);
            std::fflush(stdout);
        }
        if (line.rfind("list ", 0) == 0 || line.rfind("unlist ", 0) == 0) {
            const bool make = line[0] == 'l';
            const std::string name = line.substr(make ? 5 : 7);
            int rc = 0;
            if (make) {
                ComponentHandle l = 0, p = QXPROP_POS_APPEND;
                rc = qxPropListCreate(&l, name.c_str(), 0, rw);
                if (rc == 0) rc = qxPropListRegisterProp(l, "Value", vtInt, 1, rw, nullptr, &p);
                g_lists[name] = l;
            } else {
                rc = qxPropListDelete(g_lists[name]);
                g_lists.erase(name);
            }
            std::printf("%s %s %d\n", make ? "list" : "unlist", name.c_str(), rc);
            std::fflush(stdout);
        }
        if (line.rfind("set ", 0) == 0) {
            const size_t sp = line.find(' ', 4);
            const std::string path = line.substr(4, sp - 4);
            const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
            const auto it = g_handles.find(path);
            const int rc = it == g_handles.end() ? -1 : setText(it->second, value.c_str());
            std::printf("set %s %d\n", path.c_str(), rc);
            std::fflush(stdout);
        }
    }
    std::printf("bye\n");
    std::fflush(stdout);
    return 0;
}
