// XML settings: qxPropListExport / qxPropListImport of a tree of 300,000 values (3,000 lists of
// 100 properties, every third an integer, a double, a text) beside Boost.PropertyTree's write_xml /
// read_xml of a ptree with the same names and values, and pugixml parsing our file as the floor of
// reading. QXPROP_PEER_PROPS changes the number of values.
//
// Durability: the export writes a temporary file, flushes it to disk (fsync), renames it over the
// old one and flushes the folder. write_xml does none of that; BM_Boost_WriteXmlDurable adds the
// same steps to it, and is the export's peer. Each side writes its own format: ours carries each
// property's type and flags as well (the file sizes are the file_MB counters).
// Reading: each side reads the file it wrote; BM_Boost_ReadXmlOurFile reads the very bytes the
// import reads. Every in-memory tree is freed outside the timed part, as the import's list is.
#include "PeerRatio.h"

#include "qxPropHandling.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace pt = boost::property_tree;

size_t propCount() {
    const char* n = std::getenv("QXPROP_PEER_PROPS");
    return n && *n ? std::strtoul(n, nullptr, 10) : 300000;
}

std::string g_dir;

double fileMb(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / (1 << 20) : 0;
}

// The text of value i of list l, the same on both sides.
std::string valueText(size_t l, size_t i) {
    return i % 3 == 2 ? "some text " + std::to_string(i) : std::to_string(l * 100 + i);
}

struct Trees {
    ComponentHandle root = QXPROP_INVALID_HANDLE;
    std::string base, ourFile, boostFile;
    pt::ptree boost;

    Trees() {
        base = g_dir + "/tree";
        ourFile = base + ".xml";
        boostFile = g_dir + "/boost.xml";
        qxPropListCreate(&root, "Tree", 0, 3);
        pt::ptree& top = boost.put_child("Tree", pt::ptree());
        const size_t n = propCount();
        for (size_t l = 0; l * 100 < n; ++l) {
            const std::string listName = "List" + std::to_string(l);
            ComponentHandle sub = 0, entry = QXPROP_POS_APPEND;
            qxPropListCreate(&sub, listName.c_str(), 0, 3);
            qxPropListRegisterList(root, sub, &entry);
            pt::ptree& bl = top.add_child(listName, pt::ptree());
            for (size_t i = 0; i < 100 && l * 100 + i < n; ++i) {
                const std::string name = "Property" + std::to_string(i);
                const unsigned type = i % 3 == 0 ? vtInt : i % 3 == 1 ? vtDouble : vtString;
                ComponentHandle h = QXPROP_POS_APPEND;
                qxPropListRegisterProp(sub, name.c_str(), type, 1, 3, nullptr, &h);
                const std::string text = valueText(l, i);
                uint64_t slot = reinterpret_cast<uintptr_t>(text.c_str());
                ValArray a{vtString, 0, 1, &slot};
                qxPropSetVal(h, &a, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 1);
                bl.add(name, text);
            }
        }
        qxPropListExport(root, base.c_str(), 0, 0);
        pt::write_xml(boostFile, boost);
    }
};

Trees& trees() {
    static Trees t;
    return t;
}

void BM_QxProp_Export(benchmark::State& state) {
    Trees& t = trees();
    for (auto _ : state)
        if (qxPropListExport(t.root, t.base.c_str(), 0, 0) != 0) {
            state.SkipWithError("export failed");
            break;
        }
    state.counters["file_MB"] = fileMb(t.ourFile);
}

void boostWrite(benchmark::State& state, bool durable) {
    Trees& t = trees();
    const std::string tmp = t.boostFile + ".tmp";
    for (auto _ : state) {
        {
            std::ofstream out(durable ? tmp : t.boostFile, std::ios::binary | std::ios::trunc);
            pt::write_xml(out, t.boost);
            out.flush();
            if (!out) { state.SkipWithError("write failed"); break; }
        }
        if (durable) {
            const int fd = ::open(tmp.c_str(), O_RDONLY);
            ::fsync(fd);
            ::close(fd);
            std::rename(tmp.c_str(), t.boostFile.c_str());
            const int dirFd = ::open(g_dir.c_str(), O_RDONLY | O_DIRECTORY);
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    state.counters["file_MB"] = fileMb(t.boostFile);
}
void BM_Boost_WriteXml(benchmark::State& state) { boostWrite(state, false); }
void BM_Boost_WriteXmlDurable(benchmark::State& state) { boostWrite(state, true); }

void BM_QxProp_Import(benchmark::State& state) {
    Trees& t = trees();
    for (auto _ : state) {
        ComponentHandle h = QXPROP_INVALID_HANDLE;
        if (qxPropListImport(&h, t.ourFile.c_str(), 0, 0) != 0) {
            state.SkipWithError("import failed");
            break;
        }
        state.PauseTiming();
        qxPropListDelete(h);
        state.ResumeTiming();
    }
}

void boostRead(benchmark::State& state, const std::string& file) {
    for (auto _ : state) {
        auto tree = std::make_unique<pt::ptree>();
        pt::read_xml(file, *tree);
        state.PauseTiming();
        if (tree->empty()) state.SkipWithError("nothing read");
        tree.reset();
        state.ResumeTiming();
    }
}
void BM_Boost_ReadXml(benchmark::State& state) { boostRead(state, trees().boostFile); }
void BM_Boost_ReadXmlOurFile(benchmark::State& state) { boostRead(state, trees().ourFile); }

void BM_Pugixml_ParseOurFile(benchmark::State& state) {
    Trees& t = trees();
    for (auto _ : state) {
        auto doc = std::make_unique<pugi::xml_document>();
        if (!doc->load_file(t.ourFile.c_str())) { state.SkipWithError("parse failed"); break; }
        state.PauseTiming();
        doc.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_QxProp_Export)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Boost_WriteXmlDurable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Boost_WriteXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QxProp_Import)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Boost_ReadXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Boost_ReadXmlOurFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugixml_ParseOurFile)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/qxprop-peer-xml-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return 1;
    g_dir = tmpl;
    const int rc = qxpeers::runPairs(argc, argv,
                                     {{"BM_QxProp_Export", "BM_Boost_WriteXmlDurable"},
                                      {"BM_QxProp_Export", "BM_Boost_WriteXml"},
                                      {"BM_QxProp_Import", "BM_Boost_ReadXml"},
                                      {"BM_QxProp_Import", "BM_Boost_ReadXmlOurFile"},
                                      {"BM_QxProp_Import", "BM_Pugixml_ParseOurFile"}});
    qxPropListDelete(trees().root);
    std::remove(trees().ourFile.c_str());
    std::remove(trees().boostFile.c_str());
    ::rmdir(g_dir.c_str());
    return rc;
}
