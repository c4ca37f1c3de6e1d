// Registration, removal and moves in random order against a plain model of the entries, and the
// name index on its own: every component must sit at its entry index, be found by its name and
// be owned by its list after every step.
#include "test_tree_support.h"

#include "core/Exceptions.h"
#include "tree/NameIndex.h"

#include <map>
#include <optional>
#include <random>
#include <stdexcept>

namespace {

using qx::CPropList;
using qxtest::CTestComponent;

using Model = std::vector<std::optional<std::string>>;

bool holds(const Model& m, const std::string& name) {
    for (const auto& e : m)
        if (e == name) return true;
    return false;
}
size_t names(const Model& m) {
    size_t n = 0;
    for (const auto& e : m) n += e.has_value();
    return n;
}

// The expected outcome of each operation, written from the rules rather than from the code.
enum class Outcome { ok, refused };

Outcome modelRegister(Model& m, const std::string& name, uint16_t pos) {
    if (holds(m, name)) return Outcome::refused;
    size_t at = m.size();
    if (pos == qx::kPosFirstFree) {
        for (size_t i = 0; i < m.size(); ++i)
            if (!m[i]) {
                at = i;
                break;
            }
    } else if (pos != qx::kPosAppend) {
        if (pos < m.size() && m[pos]) return Outcome::refused;
        at = pos;
    }
    if (at >= m.size()) m.resize(at + 1);
    m[at] = name;
    return Outcome::ok;
}

Outcome modelRemove(Model& m, uint16_t index) {
    if (m.empty()) return Outcome::refused;
    const size_t i = index == 0xFFFF ? m.size() - 1 : index;
    if (i >= m.size() || !m[i]) return Outcome::refused;
    m[i].reset();
    if (names(m) == 0) m.clear();
    return Outcome::ok;
}

Outcome modelMove(Model& s, Model& d, uint16_t first, uint16_t last, uint16_t pos,
                  uint32_t mode) {
    if (s.empty()) return Outcome::ok;
    const size_t l = last == 0xFFFF ? s.size() - 1 : last;
    const size_t p = pos == 0xFFFF ? d.size() : pos;
    if (first >= s.size() || l >= s.size() || l < first || p > d.size()) return Outcome::refused;
    for (size_t k = first; k <= l; ++k)
        if (s[k] && holds(d, *s[k])) return Outcome::refused;
    Model range(s.begin() + first, s.begin() + static_cast<ptrdiff_t>(l) + 1);
    size_t k = 0;
    if (mode & 2)
        for (; k < range.size() && p + k < d.size() && !d[p + k]; ++k) d[p + k] = range[k];
    d.insert(d.begin() + static_cast<ptrdiff_t>(p + k), range.begin() + static_cast<ptrdiff_t>(k),
             range.end());
    for (size_t j = first; j <= l; ++j) s[j].reset();
    if (mode & 1) s.erase(s.begin() + first, s.begin() + static_cast<ptrdiff_t>(l) + 1);
    return Outcome::ok;
}

void expectMatches(const CPropList& l, const Model& m, const std::vector<std::string>& pool) {
    ASSERT_EQ(l.entryCount(), m.size()) << l.name();
    EXPECT_EQ(l.componentCount(), names(m)) << l.name();
    for (size_t i = 0; i < m.size(); ++i) {
        const qx::CComponent* c = l.componentAt(i);
        ASSERT_EQ(c != nullptr, m[i].has_value()) << l.name() << " entry " << i;
        if (!c) continue;
        EXPECT_EQ(c->name(), *m[i]);
        EXPECT_EQ(c->entryIndex(), i);
        EXPECT_EQ(c->owner(), &l);
    }
    for (const std::string& name : pool) {
        ComponentHandle expected = 0xFFFFFFFFu;
        for (size_t i = 0; i < m.size(); ++i)
            if (m[i] == name) expected = l.entryHandle(static_cast<uint16_t>(i));
        EXPECT_EQ(l.findComponent(name), expected) << l.name() << " " << name;
    }
}

using ListModel = qxtest::TreeFixture;

TEST_F(ListModel, RandomRegistrationsRemovalsAndMovesKeepEntriesAndNamesInStep) {
    std::mt19937 rng(20240611);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<std::string> pool;
    for (int i = 0; i < 24; ++i) pool.push_back("n" + std::to_string(i));

    CPropList* lists[3] = {list("A"), list("B"), list("C")};
    Model models[3];
    int done[3] = {0, 0, 0}; // successful registrations, removals, moves
    for (int step = 0; step < 6000; ++step) {
        const size_t li = pick(3);
        CPropList& l = *lists[li];
        Model& m = models[li];
        const size_t what = pick(10);
        if (what < 5) {
            const std::string& name = pool[pick(pool.size())];
            const uint16_t positions[] = {qx::kPosAppend, qx::kPosFirstFree,
                                          static_cast<uint16_t>(pick(m.size() + 4))};
            const uint16_t pos = positions[pick(3)];
            const Outcome expected = modelRegister(m, name, pos);
            auto c = std::make_unique<CTestComponent>(name);
            bool ok = true;
            try {
                l.registerComponent(std::move(c), pos);
            } catch (const qx::Eqx&) {
                ok = false;
            }
            ASSERT_EQ(ok, expected == Outcome::ok) << "step " << step << " register " << name << "@" << pos;
            done[0] += ok;
        } else if (what < 7) {
            const uint16_t index = pick(8) == 0 ? 0xFFFF : static_cast<uint16_t>(pick(m.size() + 2));
            const Outcome expected = modelRemove(m, index);
            bool ok = true;
            try {
                l.removeComponent(index);
            } catch (const qx::Eqx&) {
                ok = false;
            } catch (const std::out_of_range&) {
                ok = false;
            }
            ASSERT_EQ(ok, expected == Outcome::ok) << "step " << step << " remove " << index;
            done[1] += ok;
        } else {
            const size_t di = (li + 1 + pick(2)) % 3;
            const uint16_t first = static_cast<uint16_t>(pick(m.size() + 2));
            const uint16_t last = pick(5) == 0 ? 0xFFFF : static_cast<uint16_t>(first + pick(4));
            const uint16_t pos = pick(5) == 0 ? 0xFFFF : static_cast<uint16_t>(pick(models[di].size() + 2));
            const uint32_t mode = static_cast<uint32_t>(pick(4));
            const bool moves = !m.empty();
            const Outcome expected = modelMove(m, models[di], first, last, pos, mode);
            bool ok = true;
            try {
                l.moveEntries(*lists[di], first, last, pos, mode);
            } catch (const qx::Eqx&) {
                ok = false;
            } catch (const std::out_of_range&) {
                ok = false;
            }
            ASSERT_EQ(ok, expected == Outcome::ok) << "step " << step << " move";
            done[2] += ok && moves;
        }
        for (int k = 0; k < 3; ++k) {
            expectMatches(*lists[k], models[k], pool);
            if (HasFatalFailure() || HasFailure()) FAIL() << "after step " << step;
        }
    }
    // Each kind of change happened often enough to mean something.
    for (int n : done) EXPECT_GT(n, 300);
}

TEST_F(ListModel, TheFirstFreeEntryIsFoundAfterEveryKindOfChange) {
    CPropList* l = list("L", 6);
    CPropList* other = list("Other");
    for (int i = 0; i < 6; ++i) {
        auto c = std::make_unique<CTestComponent>("c" + std::to_string(i));
        l->registerComponent(std::move(c), static_cast<uint16_t>(i));
    }
    l->removeComponent(4);
    l->removeComponent(1);
    auto next = [&](const std::string& name) {
        auto c = std::make_unique<CTestComponent>(name);
        return l->registerComponent(std::move(c), qx::kPosFirstFree) & 0xFFFF;
    };
    EXPECT_EQ(next("x1"), 1u);
    EXPECT_EQ(next("x4"), 4u);
    EXPECT_EQ(next("x6"), 6u);
    l->moveEntries(*other, 2, 3, 0, 0); // leaves 2 and 3 empty
    EXPECT_EQ(next("y2"), 2u);
    // A sub-list deleted on its own leaves its entry empty too.
    auto* sub = new CPropList("Sub", 0, 3);
    l->removeComponent(0);
    l->registerList(*sub, 0);
    delete sub;
    EXPECT_EQ(next("z0"), 0u);
    EXPECT_EQ(next("z3"), 3u);
    EXPECT_EQ(next("z7"), 7u); // all taken: appended
}

// ---- the name index alone ------------------------------------------------------------------------

TEST(NameIndex, AgreesWithAnOrderedMapThroughGrowthAndErasure) {
    std::mt19937 rng(7);
    std::vector<std::unique_ptr<CTestComponent>> owned;
    qx::EntryArray entries(3000);
    qx::CNameIndex index;
    std::map<std::string, uint16_t> model;
    auto nameOf = [](size_t k) { return "name-" + std::to_string(k * 7919 % 10007); };
    for (int step = 0; step < 40000; ++step) {
        const size_t slot = rng() % entries.size();
        const std::string name = nameOf(slot);
        if (!entries[slot].component) {
            owned.push_back(std::make_unique<CTestComponent>(name));
            entries[slot].component = owned.back().get();
            index.insert(name, static_cast<uint16_t>(slot), entries);
            model.emplace(name, static_cast<uint16_t>(slot));
        } else {
            ASSERT_TRUE(index.erase(name, entries));
            ASSERT_FALSE(index.erase(name, entries));
            entries[slot] = qx::ListEntry{};
            model.erase(name);
        }
        ASSERT_EQ(index.size(), model.size());
        if (step % 997 == 0) {
            for (size_t k = 0; k < entries.size(); ++k) {
                auto it = model.find(nameOf(k));
                EXPECT_EQ(index.find(nameOf(k), entries),
                          it == model.end() ? qx::CNameIndex::kNotFound : int(it->second));
            }
            EXPECT_EQ(index.find("absent", entries), qx::CNameIndex::kNotFound);
        }
    }
    // Rebuilt from the entries, the index finds the same.
    qx::CNameIndex rebuilt;
    rebuilt.prepare(model.size());
    rebuilt.fill(entries);
    EXPECT_EQ(rebuilt.size(), model.size());
    for (const auto& [name, slot] : model) EXPECT_EQ(rebuilt.find(name, entries), slot);
}

} // namespace
