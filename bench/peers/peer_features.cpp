// Feature access: Aravis' GenICam node map of its fake camera beside properties with the same
// limits and dictionary, read and written through the C interface of each.
//   Width            integer, minimum 1, maximum SensorWidth, increment 1
//   ExposureTimeAbs  float, minimum 10, maximum 10,000,000
//   AcquisitionMode  enumeration Continuous = 1, SingleFrame = 2, MultiFrame = 3, set by name
// Aravis checks the range on writes (range check policy enabled), as the properties always do;
// its register cache stays at its default (off), so every access goes to the fake camera's
// memory, in this process. Both sides resolve the feature once and then use the node / handle.
#include "PeerRatio.h"

#include "qxPropHandling.h"

#include <arv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Aravis {
    ArvDevice* device = nullptr;
    ArvGc* gc = nullptr;
    ArvGcInteger* width = nullptr;
    ArvGcFloat* exposure = nullptr;
    ArvGcEnumeration* mode = nullptr;
    int64_t sensorWidth = 0;

    Aravis() {
        GError* error = nullptr;
        device = arv_fake_device_new("PEER0", &error);
        if (!device) {
            std::fprintf(stderr, "Aravis fake device: %s\n", error ? error->message : "?");
            std::exit(1);
        }
        gc = arv_device_get_genicam(device);
        arv_gc_set_range_check_policy(gc, ARV_RANGE_CHECK_POLICY_ENABLE);
        width = ARV_GC_INTEGER(arv_gc_get_node(gc, "Width"));
        exposure = ARV_GC_FLOAT(arv_gc_get_node(gc, "ExposureTimeAbs"));
        mode = ARV_GC_ENUMERATION(arv_gc_get_node(gc, "AcquisitionMode"));
        sensorWidth = arv_gc_integer_get_max(width, nullptr);
    }
    ~Aravis() { g_object_unref(device); }
};

Aravis& aravis() {
    static Aravis a;
    return a;
}

struct Props {
    // The camera's list is registered in a device list: look-ups by name start at a list entry.
    ComponentHandle devices = QXPROP_INVALID_HANDLE, list = QXPROP_INVALID_HANDLE,
                    listEntry = QXPROP_POS_APPEND, width = QXPROP_POS_APPEND,
                    exposure = QXPROP_POS_APPEND, mode = QXPROP_POS_APPEND;

    static void setInt(ComponentHandle h, int32_t v, int index) {
        uint64_t slot = static_cast<uint32_t>(v);
        ValArray a{vtInt, 0, 1, &slot};
        qxPropSetVal(h, &a, index, QXPROP_SETVAL_VALUES, nullptr, 0, 1);
    }
    static void setDouble(ComponentHandle h, double v, int index) {
        ValArray a{vtDouble, 0, 1, &v};
        qxPropSetVal(h, &a, index, QXPROP_SETVAL_VALUES, nullptr, 0, 1);
    }

    Props() {
        const int rw = cfReadAccess | cfWriteAccess;
        qxPropListCreate(&devices, "Devices", 0, rw);
        qxPropListCreate(&list, "FakeCamera", 0, rw);
        qxPropListRegisterList(devices, list, &listEntry);
        qxPropListRegisterProp(list, "Width", vtInt, 1, rw, nullptr, &width);
        qxPropListRegisterProp(list, "ExposureTimeAbs", vtDouble, 1, rw, nullptr, &exposure);
        qxPropListRegisterProp(list, "AcquisitionMode", vtInt, 1, rw, nullptr, &mode);
        setInt(width, 1, plMin);
        setInt(width, static_cast<int32_t>(aravis().sensorWidth), plMax);
        setInt(width, 1, plInc);
        setDouble(exposure, 10.0, plMin);
        setDouble(exposure, 10000000.0, plMax);
        qxPropRegisterTranslationEntry(mode, "Continuous", 1, 1);
        qxPropRegisterTranslationEntry(mode, "SingleFrame", 2, 1);
        qxPropRegisterTranslationEntry(mode, "MultiFrame", 3, 1);
    }
    ~Props() { qxPropListDelete(devices); }
};

Props& props() {
    static Props p;
    return p;
}

// Values inside the limits and on the step, alternating so that every write changes the value.
constexpr int32_t kWidths[2] = {640, 1024};
constexpr double kExposures[2] = {5000.0, 20000.0};
const char* const kModes[2] = {"SingleFrame", "Continuous"};

void check(benchmark::State& state, bool ok) {
    if (!ok) state.SkipWithError("access failed");
}

// ---- integer ------------------------------------------------------------------------------------

void BM_Aravis_IntRead(benchmark::State& state) {
    Aravis& a = aravis();
    for (auto _ : state) {
        GError* e = nullptr;
        benchmark::DoNotOptimize(arv_gc_integer_get_value(a.width, &e));
        if (e) { g_clear_error(&e); state.SkipWithError("read failed"); break; }
    }
}

void BM_QxProp_IntRead(benchmark::State& state) {
    Props& p = props();
    uint64_t slot = 0;
    ValArray v{vtInt, 0, 1, &slot};
    for (auto _ : state) {
        if (qxPropGetVal(p.width, &v, 0) != 0) { state.SkipWithError("read failed"); break; }
        benchmark::DoNotOptimize(slot);
    }
}

void BM_Aravis_IntWrite(benchmark::State& state) {
    Aravis& a = aravis();
    unsigned i = 0;
    for (auto _ : state) {
        GError* e = nullptr;
        arv_gc_integer_set_value(a.width, kWidths[++i & 1], &e);
        if (e) { g_clear_error(&e); state.SkipWithError("write failed"); break; }
    }
    check(state, arv_gc_integer_get_value(a.width, nullptr) == kWidths[i & 1]);
}

void BM_QxProp_IntWrite(benchmark::State& state) {
    Props& p = props();
    unsigned i = 0;
    uint64_t slot = 0;
    ValArray v{vtInt, 0, 1, &slot};
    for (auto _ : state) {
        slot = static_cast<uint32_t>(kWidths[++i & 1]);
        if (qxPropSetVal(p.width, &v, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 0) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    slot = 0;
    qxPropGetVal(p.width, &v, 0);
    check(state, static_cast<int32_t>(slot) == kWidths[i & 1]);
}

// Writes above the maximum: both refuse them (and neither stores anything).
void BM_Aravis_IntWriteTooLarge(benchmark::State& state) {
    Aravis& a = aravis();
    for (auto _ : state) {
        GError* e = nullptr;
        arv_gc_integer_set_value(a.width, a.sensorWidth + 1, &e);
        if (!e) { state.SkipWithError("accepted"); break; }
        g_clear_error(&e);
    }
}

void BM_QxProp_IntWriteTooLarge(benchmark::State& state) {
    Props& p = props();
    uint64_t slot = static_cast<uint32_t>(aravis().sensorWidth + 1);
    ValArray v{vtInt, 0, 1, &slot};
    for (auto _ : state)
        if (qxPropSetVal(p.width, &v, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 0) !=
            PROPHANDLING_PROP_VAL_TOO_LARGE) {
            state.SkipWithError("accepted");
            break;
        }
}

// ---- float --------------------------------------------------------------------------------------

void BM_Aravis_FloatRead(benchmark::State& state) {
    Aravis& a = aravis();
    for (auto _ : state) {
        GError* e = nullptr;
        benchmark::DoNotOptimize(arv_gc_float_get_value(a.exposure, &e));
        if (e) { g_clear_error(&e); state.SkipWithError("read failed"); break; }
    }
}

void BM_QxProp_FloatRead(benchmark::State& state) {
    Props& p = props();
    double d = 0;
    ValArray v{vtDouble, 0, 1, &d};
    for (auto _ : state) {
        if (qxPropGetVal(p.exposure, &v, 0) != 0) { state.SkipWithError("read failed"); break; }
        benchmark::DoNotOptimize(d);
    }
}

void BM_Aravis_FloatWrite(benchmark::State& state) {
    Aravis& a = aravis();
    unsigned i = 0;
    for (auto _ : state) {
        GError* e = nullptr;
        arv_gc_float_set_value(a.exposure, kExposures[++i & 1], &e);
        if (e) { g_clear_error(&e); state.SkipWithError("write failed"); break; }
    }
    check(state, arv_gc_float_get_value(a.exposure, nullptr) == kExposures[i & 1]);
}

void BM_QxProp_FloatWrite(benchmark::State& state) {
    Props& p = props();
    unsigned i = 0;
    double d = 0;
    ValArray v{vtDouble, 0, 1, &d};
    for (auto _ : state) {
        d = kExposures[++i & 1];
        if (qxPropSetVal(p.exposure, &v, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 0) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    d = 0;
    qxPropGetVal(p.exposure, &v, 0);
    check(state, d == kExposures[i & 1]);
}

// ---- enumeration --------------------------------------------------------------------------------

void BM_Aravis_EnumSetByName(benchmark::State& state) {
    Aravis& a = aravis();
    unsigned i = 0;
    for (auto _ : state) {
        GError* e = nullptr;
        arv_gc_enumeration_set_string_value(a.mode, kModes[++i & 1], &e);
        if (e) { g_clear_error(&e); state.SkipWithError("write failed"); break; }
    }
    const char* now = arv_gc_enumeration_get_string_value(a.mode, nullptr);
    check(state, now && std::strcmp(now, kModes[i & 1]) == 0);
}

void BM_QxProp_EnumSetByName(benchmark::State& state) {
    Props& p = props();
    unsigned i = 0;
    uint64_t slot = 0;
    ValArray v{vtString, 0, 1, &slot};
    for (auto _ : state) {
        slot = reinterpret_cast<uintptr_t>(kModes[++i & 1]);
        if (qxPropSetVal(p.mode, &v, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 0) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    char now[32] = "";
    qxPropGetValAsString(p.mode, nullptr, now, sizeof now, 0);
    check(state, std::strcmp(now, kModes[i & 1]) == 0);
}

void BM_Aravis_EnumGetName(benchmark::State& state) {
    Aravis& a = aravis();
    for (auto _ : state) {
        GError* e = nullptr;
        benchmark::DoNotOptimize(arv_gc_enumeration_get_string_value(a.mode, &e));
        if (e) { g_clear_error(&e); state.SkipWithError("read failed"); break; }
    }
}

// The name as text into the caller's buffer (Aravis returns a pointer to its entry's name).
void BM_QxProp_EnumGetName(benchmark::State& state) {
    Props& p = props();
    char name[32];
    for (auto _ : state) {
        if (qxPropGetValAsString(p.mode, nullptr, name, sizeof name, 0) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(name);
    }
}

// ---- by name: the feature looked up on every access ---------------------------------------------

void BM_Aravis_IntReadByName(benchmark::State& state) {
    Aravis& a = aravis();
    for (auto _ : state) {
        GError* e = nullptr;
        benchmark::DoNotOptimize(arv_device_get_integer_feature_value(a.device, "Width", &e));
        if (e) { g_clear_error(&e); state.SkipWithError("read failed"); break; }
    }
}

void BM_QxProp_IntReadByName(benchmark::State& state) {
    Props& p = props();
    uint64_t slot = 0;
    ValArray v{vtInt, 0, 1, &slot};
    for (auto _ : state) {
        ComponentHandle h = QXPROP_INVALID_HANDLE;
        if (qxPropListFindComp(&h, p.listEntry, "Width", 0, 0) != 0 || qxPropGetVal(h, &v, 0) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(slot);
    }
}

#define PEER_PAIR(name)                  \
    BENCHMARK(BM_QxProp_##name);         \
    BENCHMARK(BM_Aravis_##name)
PEER_PAIR(IntRead);
PEER_PAIR(IntWrite);
PEER_PAIR(IntWriteTooLarge);
PEER_PAIR(FloatRead);
PEER_PAIR(FloatWrite);
PEER_PAIR(EnumSetByName);
PEER_PAIR(EnumGetName);
PEER_PAIR(IntReadByName);

} // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* n : {"IntRead", "IntWrite", "IntWriteTooLarge", "FloatRead", "FloatWrite",
                          "EnumSetByName", "EnumGetName", "IntReadByName"})
        pairs.emplace_back(std::string("BM_QxProp_") + n, std::string("BM_Aravis_") + n);
    return qxpeers::runPairs(argc, argv, pairs);
}
