#include "mvc/models/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "testing/sent_page.h"

// Counts the allocations made on this thread, to check that lookups make none.
namespace {
thread_local long allocations = 0;
}
// Not inlined, neither this nor the deletes below: g++ would otherwise pair malloc() or free()
// with the operator on the other side and warn of a mismatch that is not one.
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using PageRef = models::Cache::PageRef;

// A page of one part, or of several.
PageRef bytes(std::string s) {
  return std::make_shared<const models::Page>(
      models::Page{{std::make_shared<const std::string>(std::move(s))}});
}
PageRef parts(std::initializer_list<const char*> ss) {
  models::Page page;
  for (const char* s : ss) page.Parts.push_back(std::make_shared<const std::string>(s));
  return std::make_shared<const models::Page>(std::move(page));
}

TEST(Cache, NewCacheMisses) {
  auto cache = models::initCache();
  auto [data, ok] = cache->Get("main.gohtml");
  EXPECT_FALSE(ok);
  ASSERT_NE(data, nullptr);  // an empty page, never a null reference
  EXPECT_EQ(test_support::BytesOf(*data).size(), 0u);
  EXPECT_TRUE(cache->Data.empty());
}

TEST(Cache, LookupReturnsTheVeryBytesStored) {
  auto cache = models::initCache();
  PageRef page = parts({"<html>", "page", "</html>"});
  cache->Set("/posts/0", page);
  auto [data, ok] = cache->Get("/posts/0");
  EXPECT_TRUE(ok);
  EXPECT_EQ(data.get(), page.get());  // shared, not copied
  EXPECT_EQ(test_support::BytesOf(*data), "<html>page</html>");
}

TEST(Cache, LaterStoreReplacesEarlier) {
  auto cache = models::initCache();
  PageRef first = bytes("first"), second = bytes("second");
  cache->Set("/x.md", first);
  cache->Set("/x.md", second);
  EXPECT_EQ(cache->Get("/x.md").first.get(), second.get());
  EXPECT_EQ(cache->Data.size(), 1u);
  EXPECT_EQ(test_support::BytesOf(*first), "first");  // stored bytes are never changed
}

TEST(Cache, LookupsAllocateNothing) {
  auto cache = models::initCache();
  std::string longKey(200, 'k');  // longer than any small-string buffer
  cache->Set(longKey, bytes("page"));
  cache->Get("warm-up");  // the shared empty value of a miss is made once
  long before = allocations;
  auto hit = cache->Get(longKey);
  auto miss = cache->Get(std::string_view(longKey).substr(1));
  EXPECT_EQ(allocations, before);
  EXPECT_TRUE(hit.second);
  EXPECT_FALSE(miss.second);
}

TEST(Cache, EmptyPageIsAHit) {
  auto cache = models::initCache();
  for (PageRef empty : {bytes(""), parts({})}) {
    cache->Set("/empty.md", empty);
    auto [data, ok] = cache->Get("/empty.md");
    EXPECT_TRUE(ok);
    EXPECT_EQ(test_support::BytesOf(*data).size(), 0u);
  }
}

TEST(Cache, KeysCompareByteForByte) {
  auto cache = models::initCache();
  cache->Set("/posts/1", bytes("one"));
  for (const char* other : {"/POSTS/1", "/posts/1/", "/posts/1 ", "/posts/"}) {
    EXPECT_FALSE(cache->Get(other).second) << other;
  }
  // A key with an embedded NUL differs from its prefix.
  cache->Set(std::string("/a\0b", 4), bytes("nul"));
  EXPECT_FALSE(cache->Get("/a").second);
  EXPECT_EQ(test_support::BytesOf(*cache->Get(std::string_view("/a\0b", 4)).first), "nul");
}

// Readers and writers at once: every hit must see one of the complete values stored for its
// key, never a torn or foreign one. Run under the thread sanitizer for data races.
TEST(Cache, ConcurrentReadersAndWriters) {
  auto cache = models::initCache();
  constexpr int kKeys = 16, kWriters = 4, kReaders = 8, kRounds = 2000;
  auto key = [](int k) { return "/posts/" + std::to_string(k); };
  auto value = [](int k, int round) {
    return "page " + std::to_string(k) + " #" + std::to_string(round);
  };
  std::atomic<int> bad{0};
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; r++) {
        int k = (r + w) % kKeys;
        cache->Set(key(k), bytes(value(k, r)));
      }
    });
  }
  for (int rd = 0; rd < kReaders; rd++) {
    threads.emplace_back([&, rd] {
      for (int r = 0; r < kRounds; r++) {
        int k = (r * 7 + rd) % kKeys;
        auto [data, ok] = cache->Get(key(k));
        if (!ok) continue;
        std::string want = "page " + std::to_string(k) + " #";
        if (test_support::BytesOf(*data).rfind(want, 0) != 0) bad++;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cache->Data.size(), static_cast<size_t>(kKeys));
  for (int k = 0; k < kKeys; k++) EXPECT_TRUE(cache->Get(key(k)).second);
}

}  // namespace
