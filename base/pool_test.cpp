#include "base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

struct Item {
  std::atomic<bool> in_use{false};
  int value = 0;
};

struct Counted {
  std::atomic<int> made{0};
  Pool<Item> pool;
  explicit Counted(size_t max_idle)
      : pool(
            [this] {
              made.fetch_add(1);
              return std::make_unique<Item>();
            },
            max_idle) {}
};

TEST(PoolTest, ReusesReturnedObjects) {
  Counted c(4);
  std::unique_ptr<Item> a = c.pool.Get();
  a->value = 7;
  Item* raw = a.get();
  c.pool.Put(std::move(a));
  std::unique_ptr<Item> b = c.pool.Get();
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(b->value, 7);  // the pool hands back the object as it was put
  EXPECT_EQ(c.made.load(), 1);
  c.pool.Put(nullptr);  // ignored
  EXPECT_NE(c.pool.Get(), nullptr);
  EXPECT_EQ(c.made.load(), 2);
}

TEST(PoolTest, KeepsAtMostMaxIdle) {
  Counted c(2);
  std::vector<std::unique_ptr<Item>> items;
  for (int i = 0; i < 5; ++i) items.push_back(c.pool.Get());
  std::set<Item*> returned;
  for (auto& it : items) {
    returned.insert(it.get());
    c.pool.Put(std::move(it));
  }
  ASSERT_EQ(c.made.load(), 5);
  // Only two were kept; the third Get must build a fresh one.
  auto x = c.pool.Get();
  auto y = c.pool.Get();
  EXPECT_TRUE(returned.count(x.get()) && returned.count(y.get()));
  auto z = c.pool.Get();
  EXPECT_EQ(c.made.load(), 6);
}

TEST(PoolTest, ConcurrentGetPutNeverSharesAnObject) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  Counted c(64);
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, &shared] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_ptr<Item> item = c.pool.Get();
        if (item->in_use.exchange(true)) shared.fetch_add(1);
        item->in_use.store(false);
        c.pool.Put(std::move(item));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  // Each thread holds at most one object at a time and the pool keeps them
  // all, so no more than one object per thread is ever built.
  EXPECT_LE(c.made.load(), kThreads);
}

}  // namespace
}  // namespace base
