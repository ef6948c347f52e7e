// The slot's number table and the cache over it with many objects: numbers
// that share their low bits, growth, erasure in the middle of probe runs, and
// eviction order after many misses.
#include "engine/files/cache/number_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "engine/files/cache/fake_cache_owner.h"

namespace kelpar {
namespace {

TEST(NumberTable, AgreesWithAMapOnCollidingNumbers) {
    // Numbers a power of two apart land on the same home entry of a table of
    // that size; mixed with a dense run they make long probe runs whose
    // middles are erased.
    for (const int32_t stride : {1, 16, 1024, 65536}) {
        SCOPED_TRACE(stride);
        std::mt19937 random(static_cast<uint32_t>(stride));
        TNumberTable<int> table;
        std::map<int32_t, int*> model;
        std::vector<int> objects(600);
        for (int step = 0; step < 20000; ++step) {
            const int32_t n = static_cast<int32_t>(1 + (random() % 600) * static_cast<uint32_t>(stride) % 0x7FFFFFF0u);
            int* object = &objects[static_cast<size_t>(random() % objects.size())];
            const auto it = model.find(n);
            if (it == model.end()) {
                table.Insert(n, object);
                model[n] = object;
            } else if (random() % 2 == 0) {
                if (it->second != object) {
                    table.Erase(n, object);  // another object's number: it stays
                    ASSERT_EQ(table.Find(n), it->second);
                }
                table.Erase(n, it->second);
                model.erase(it);
            }
            if (step % 997 == 0) {
                for (int32_t k = 0; k < 600; ++k) {
                    const int32_t m = static_cast<int32_t>(1 + static_cast<uint32_t>(k) * static_cast<uint32_t>(stride) % 0x7FFFFFF0u);
                    const auto found = model.find(m);
                    ASSERT_EQ(table.Find(m), found == model.end() ? nullptr : found->second) << m;
                }
            }
        }
        ASSERT_EQ(table.Size(), model.size());
        for (const auto& [n, object] : model) ASSERT_EQ(table.Find(n), object) << n;
        table.Clear();
        EXPECT_EQ(table.Find(model.empty() ? 1 : model.begin()->first), nullptr);
    }
}

// A private budget lets one slot hold thousands of objects; after many
// misses in random order the cache still finds each one it holds and evicts
// the least recently used, as the chain says.
TEST(NumberTable, CacheWithManyObjectsEvictsTheOldestUse) {
    testing::FakeFile f;
    using testing::TestObject;
    f.FillDisk(20000);
    f.cache.SetBudget(3000);
    std::deque<int32_t> model;  // newest first
    std::mt19937 random(3);
    for (int step = 0; step < 30000; ++step) {
        // Mostly a spread of numbers, now and then a run that scans.
        const int32_t n = step % 5000 < 500 ? 1 + step % 5000 * 7 % 20000 : 1 + static_cast<int32_t>(random() % 20000);
        TestObject* o = nullptr;
        ASSERT_TRUE(f.Fetch(0, n, o));
        ASSERT_EQ(o->value, static_cast<uint32_t>(100 + n));
        f.cache.Release(o);
        const auto at = std::find(model.begin(), model.end(), n);
        if (at != model.end()) model.erase(at);
        model.push_front(n);
        if (model.size() > 3000) model.pop_back();
    }
    ASSERT_EQ(f.cache.Count(0), 3000);
    const std::vector<int32_t> newest = f.cache.NewestFirst(0);
    ASSERT_TRUE(std::equal(newest.begin(), newest.end(), model.begin(), model.end()));
    for (const int32_t n : model) ASSERT_NE(f.cache.Find(0, n), nullptr) << n;
    int32_t last = 0;
    f.cache.ForEach(0, [&](TestObject& o) {
        EXPECT_GT(o.Number(), last);
        last = o.Number();
    });
}

}  // namespace
}  // namespace kelpar
