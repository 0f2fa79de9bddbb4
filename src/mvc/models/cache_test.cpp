#include "mvc/models/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "http/etag.h"
#include "http/testing_coding.h"

// Counts the allocations made on this thread, to check that lookups make none.
namespace {
thread_local long allocations = 0;
}
void* operator new(std::size_t n) {
  allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = models::Cache::Page;

// A page kept as it is, without compressed forms: what the map does with pages.
Bytes bytes(std::string s) {
  auto page = std::make_shared<models::CachedPage>();
  page->identity.bytes = std::make_shared<const std::string>(std::move(s));
  return page;
}

TEST(Cache, NewCacheMisses) {
  auto cache = models::initCache();
  auto [data, ok] = cache->Get("main.gohtml");
  EXPECT_FALSE(ok);
  ASSERT_NE(data, nullptr);  // empty bytes, never a null reference
  ASSERT_NE(data->identity.bytes, nullptr);
  EXPECT_TRUE(data->identity.bytes->empty());
  EXPECT_TRUE(cache->Data.empty());
}

TEST(Cache, LookupReturnsTheVeryBytesStored) {
  auto cache = models::initCache();
  Bytes page = bytes("<html>page</html>");
  cache->Set("/posts/0", page);
  auto [data, ok] = cache->Get("/posts/0");
  EXPECT_TRUE(ok);
  EXPECT_EQ(data.get(), page.get());  // shared, not copied
}

TEST(Cache, LaterStoreReplacesEarlier) {
  auto cache = models::initCache();
  Bytes first = bytes("first"), second = bytes("second");
  cache->Set("/x.md", first);
  cache->Set("/x.md", second);
  EXPECT_EQ(cache->Get("/x.md").first.get(), second.get());
  EXPECT_EQ(cache->Data.size(), 1u);
  EXPECT_EQ(*first->identity.bytes, "first");  // stored bytes are never changed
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
  cache->Set("/empty.md", bytes(""));
  auto [data, ok] = cache->Get("/empty.md");
  EXPECT_TRUE(ok);
  EXPECT_EQ(data->identity.bytes->size(), 0u);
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
  EXPECT_EQ(*cache->Get(std::string_view("/a\0b", 4)).first->identity.bytes, "nul");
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
        if (data->identity.bytes->rfind(want, 0) != 0) bad++;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cache->Data.size(), static_cast<size_t>(kKeys));
  for (int k = 0; k < kKeys; k++) EXPECT_TRUE(cache->Get(key(k)).second);
}

// The forms of a stored page: each decodes to the page and carries the tag of its own bytes;
// a compressed form that is not smaller is not kept.
TEST(MakeCachedPage, KeepsTheSmallerFormsWithTheirTags) {
  using porch::http::ContentCoding;
  std::string html;
  for (int i = 0; i < 100; ++i)
    html += "<li><a href=\"/post-" + std::to_string(i) + ".md\">post</a>\n";
  struct Case {
    std::string page;
    bool compressed;
  } cases[] = {{html, true}, {"<p>x</p>", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.substr(0, 20));
    auto page = models::MakeCachedPage(c.page);
    ASSERT_NE(page->identity.bytes, nullptr);
    EXPECT_EQ(*page->identity.bytes, c.page);
    EXPECT_EQ(page->identity.etag, porch::http::BytesETag(c.page));
    for (auto [coding, form] : {std::pair{ContentCoding::Brotli, &page->brotli},
                                std::pair{ContentCoding::Gzip, &page->gzip}}) {
      SCOPED_TRACE(std::string(porch::http::CodingName(coding)));
      if (!c.compressed) {
        EXPECT_EQ(form->bytes, nullptr);
        continue;
      }
      ASSERT_NE(form->bytes, nullptr);
      EXPECT_LT(form->bytes->size(), c.page.size());
      EXPECT_EQ(porch::http::test_support::Decode(coding, *form->bytes), c.page);
      EXPECT_EQ(form->etag, porch::http::BytesETag(*form->bytes));
      // Kept for the life of the process: no spare room from the compressor's worst-case buffer.
      EXPECT_LT(form->bytes->capacity(), form->bytes->size() + 32);
      EXPECT_NE(form->etag, page->identity.etag);
    }
  }
}

}  // namespace
