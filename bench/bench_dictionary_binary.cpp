// Translated writes and reads (names for values) and binary data, beside the bare work.
#include "BenchRatio.h"

#include "property/Base64.h"
#include "qxPropHandling.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Tree {
    ComponentHandle list = 0, plain = 0xFFFF, mode = 0xFFFF, blob = 0xFFFF;
    Tree() {
        qxPropListCreate(&list, "bench", 0, 3);
        qxPropListRegisterProp(list, "Plain", vtInt, 1, 3, nullptr, &plain);
        qxPropListRegisterProp(list, "Mode", vtInt, 1, 3, nullptr, &mode);
        const char* names[] = {"Off", "On", "Software", "Hardware", "Continuous", "Burst"};
        for (int i = 0; i < 6; ++i) qxPropRegisterTranslationEntry(mode, names[i], i, 0);
        qxPropListRegisterProp(list, "Blob", vtString, 1, 3 | cfContainsBinaryData, nullptr, &blob);
    }
    ~Tree() { qxPropListDelete(list); }
};

void BM_WriteInt(benchmark::State& state) {
    Tree t;
    int64_t v = 0;
    ValArray a{vtInt, 0, 1, &v};
    for (auto _ : state) {
        v ^= 1;
        benchmark::DoNotOptimize(qxPropSetVal(t.plain, &a, 0, 1, nullptr, 0, 0));
    }
}
BENCHMARK(BM_WriteInt);

void BM_WriteByName(benchmark::State& state) {
    Tree t;
    const char* names[] = {"Software", "Burst"};
    int i = 0;
    for (auto _ : state) {
        const char* n = names[i ^= 1];
        ValArray a{vtString, 0, 1, &n};
        benchmark::DoNotOptimize(qxPropSetVal(t.mode, &a, 0, 1, nullptr, 0, 0));
    }
}
BENCHMARK(BM_WriteByName);

void BM_ReadIntAsText(benchmark::State& state) {
    Tree t;
    char buf[32];
    for (auto _ : state) {
        size_t size = sizeof buf;
        benchmark::DoNotOptimize(qxPropGetValAsStringEx(t.plain, nullptr, buf, &size, 0));
    }
}
BENCHMARK(BM_ReadIntAsText);

void BM_ReadAsName(benchmark::State& state) {
    Tree t;
    char buf[32];
    for (auto _ : state) {
        size_t size = sizeof buf;
        benchmark::DoNotOptimize(qxPropGetValAsStringEx(t.mode, nullptr, buf, &size, 0));
    }
}
BENCHMARK(BM_ReadAsName);

constexpr size_t kMiB = 1 << 20;

std::vector<uint8_t> data(uint8_t seed) {
    std::vector<uint8_t> d(kMiB);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 131 + seed);
    return d;
}

// Floor of a binary write and read: copying the bytes in, the Base64 text of them, copying out.
void BM_Floor_MemcpyAndBase64(benchmark::State& state) {
    const auto a = data(1), b = data(2);
    std::vector<uint8_t> cache(kMiB), out(kMiB);
    int i = 0;
    for (auto _ : state) {
        const auto& src = (i ^= 1) ? a : b;
        std::memcpy(cache.data(), src.data(), kMiB);
        const std::string text = qx::base64Encode(cache.data(), kMiB);
        benchmark::DoNotOptimize(text.data());
        std::memcpy(out.data(), cache.data(), kMiB);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Floor_MemcpyAndBase64)->Unit(benchmark::kMicrosecond);

// A 1 MiB binary write, then its text (the Base64 refresh) and the bytes read back.
void BM_BinaryWriteTextAndRead(benchmark::State& state) {
    Tree t;
    const auto a = data(1), b = data(2);
    std::vector<uint8_t> out(kMiB);
    std::vector<char> text(2 * kMiB);
    int i = 0;
    for (auto _ : state) {
        const auto& src = (i ^= 1) ? a : b;
        uint64_t block = reinterpret_cast<uintptr_t>(src.data());
        ValArray v{vtString, 0, 1, &block};
        TypedValue size{};
        size.type = ptUInt;
        size.value.u = kMiB;
        qxPropSetVal(t.blob, &v, 0, QXPROP_SETVAL_BINARY, &size, 1, 0);
        uint64_t textSlot = 0;
        ValArray get{vtString, 0, 1, &textSlot};
        qxPropGetVal(t.blob, &get, 0); // refreshes the Base64 text
        benchmark::DoNotOptimize(qxPropGetValAsBinaryData(t.blob, out.data(), out.size(), 0));
    }
}
BENCHMARK(BM_BinaryWriteTextAndRead)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return qxbench::runWithRatios(argc, argv,
                                  {{"BM_WriteByName", "BM_WriteInt"},
                                   {"BM_ReadAsName", "BM_ReadIntAsText"},
                                   {"BM_BinaryWriteTextAndRead", "BM_Floor_MemcpyAndBase64"}});
}
