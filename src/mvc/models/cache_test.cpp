#include "mvc/models/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "http/etag.h"
#include "http/testing_coding.h"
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
using test_support::BytesOf;

// A page kept as it is, without compressed forms (what the map does with pages), of one part or
// of several.
PageRef bytes(std::string s) {
  auto page = std::make_shared<models::Page>();
  page->identity.parts.push_back(std::make_shared<const std::string>(std::move(s)));
  return page;
}
PageRef parts(std::initializer_list<const char*> ss) {
  auto page = std::make_shared<models::Page>();
  for (const char* s : ss) page->identity.parts.push_back(std::make_shared<const std::string>(s));
  return page;
}

TEST(Cache, NewCacheMisses) {
  auto cache = models::initCache();
  auto [data, ok] = cache->Get("main.gohtml");
  EXPECT_FALSE(ok);
  ASSERT_NE(data, nullptr);  // an empty page, never a null reference
  EXPECT_EQ(BytesOf(data->identity).size(), 0u);
  EXPECT_TRUE(data->brotli().parts.empty());
  EXPECT_TRUE(data->gzip().parts.empty());
  EXPECT_FALSE(data->brotli().tried);
  EXPECT_FALSE(data->gzip().tried);
  EXPECT_TRUE(cache->Data.empty());
}

TEST(Cache, LookupReturnsTheVeryBytesStored) {
  auto cache = models::initCache();
  PageRef page = parts({"<html>", "page", "</html>"});
  cache->Set("/posts/0", page);
  auto [data, ok] = cache->Get("/posts/0");
  EXPECT_TRUE(ok);
  EXPECT_EQ(data.get(), page.get());  // shared, not copied
  EXPECT_EQ(BytesOf(data->identity), "<html>page</html>");
}

TEST(Cache, LaterStoreReplacesEarlier) {
  auto cache = models::initCache();
  PageRef first = bytes("first"), second = bytes("second");
  cache->Set("/x.md", first);
  cache->Set("/x.md", second);
  EXPECT_EQ(cache->Get("/x.md").first.get(), second.get());
  EXPECT_EQ(cache->Data.size(), 1u);
  EXPECT_EQ(BytesOf(first->identity), "first");  // stored bytes are never changed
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
  for (const PageRef& empty : {bytes(""), parts({})}) {
    cache->Set("/empty.md", empty);
    auto [data, ok] = cache->Get("/empty.md");
    EXPECT_TRUE(ok);
    EXPECT_EQ(BytesOf(data->identity).size(), 0u);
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
  EXPECT_EQ(BytesOf(cache->Get(std::string_view("/a\0b", 4)).first->identity), "nul");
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
        if (BytesOf(data->identity).rfind(want, 0) != 0) bad++;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cache->Data.size(), static_cast<size_t>(kKeys));
  for (int k = 0; k < kKeys; k++) EXPECT_TRUE(cache->Get(key(k)).second);
}

std::shared_ptr<const std::string> shared(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// A list of links, large enough for both compressors to make it smaller.
std::string links(int n) {
  std::string html;
  for (int i = 0; i < n; ++i)
    html += "<li><a href=\"/post-" + std::to_string(i) + ".md\">post</a>\n";
  return html;
}

// A page is stored as rendered and tagged; a compressed form, added later, decodes to the page
// and carries the tag of its own bytes, and is kept only where it is smaller: otherwise it is
// marked as tried, without bytes.
TEST(WithForm, KeepsTheSmallerFormWithItsTag) {
  using porch::http::ContentCoding;
  const std::string html = links(100);
  struct Case {
    std::string page;
    std::shared_ptr<const std::string> shared;
    bool compressed;
  } cases[] = {
      {html, nullptr, true},
      // Compressed and tagged as the whole page, whatever its identity bytes share.
      {"<main>" + html + "</main>", shared(html), true},
      {"<p>x</p>", nullptr, false},
      {"<p>x</p>", shared("x"), false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.substr(0, 20) + (c.shared ? " (shared)" : ""));
    auto page = models::MakeCachedPage(c.page, c.shared);
    ASSERT_FALSE(page->identity.parts.empty());
    EXPECT_EQ(BytesOf(page->identity), c.page);
    EXPECT_EQ(page->identity.etag, porch::http::BytesETag(c.page));
    EXPECT_EQ(page->packed, nullptr);  // no room taken for forms nobody asked for
    for (const auto* stored : {&page->brotli(), &page->gzip()}) {  // none made yet
      EXPECT_TRUE(stored->parts.empty());
      EXPECT_FALSE(stored->tried);
      EXPECT_EQ(stored->etag, "");
    }
    for (auto coding : {ContentCoding::Brotli, ContentCoding::Gzip}) {
      SCOPED_TRACE(std::string(porch::http::CodingName(coding)));
      auto with = models::WithForm(*page, coding);
      const models::PageForm& form = with->Form(coding);
      EXPECT_TRUE(form.tried);
      // The page it was made from is left as it was, and the new one shares its bytes.
      EXPECT_FALSE(page->Form(coding).tried);
      EXPECT_EQ(test_support::PartsOf(with->identity), test_support::PartsOf(page->identity));
      EXPECT_EQ(with->identity.etag, page->identity.etag);
      if (!c.compressed) {
        EXPECT_TRUE(form.parts.empty());
        EXPECT_EQ(form.etag, "");
        EXPECT_FALSE(with->Offers(coding));
        continue;
      }
      EXPECT_TRUE(with->Offers(coding));
      ASSERT_EQ(form.parts.size(), 1u);
      const std::string& packed = *form.parts[0];
      EXPECT_LT(packed.size(), c.page.size());
      EXPECT_EQ(porch::http::test_support::Decode(coding, packed), c.page);
      EXPECT_EQ(form.etag, porch::http::BytesETag(packed));
      // Kept for the life of the process: no spare room from the compressor's worst-case buffer.
      EXPECT_LT(packed.capacity(), packed.size() + 32);
      EXPECT_NE(form.etag, page->identity.etag);
    }
  }
}

// Forms are added one at a time: a page with both has the very bytes of each step before it, and
// the identity form always stays what was rendered.
TEST(WithForm, AddsToTheFormsAlreadyMade) {
  using porch::http::ContentCoding;
  auto page = models::MakeCachedPage(links(50));
  auto withBrotli = models::WithForm(*page, ContentCoding::Brotli);
  auto withBoth = models::WithForm(*withBrotli, ContentCoding::Gzip);
  EXPECT_EQ(test_support::PartsOf(withBoth->brotli()), test_support::PartsOf(withBrotli->brotli()));
  EXPECT_EQ(withBoth->brotli().etag, withBrotli->brotli().etag);
  EXPECT_TRUE(withBrotli->gzip().parts.empty());
  EXPECT_FALSE(withBrotli->gzip().tried);
  ASSERT_EQ(withBoth->gzip().parts.size(), 1u);
  EXPECT_EQ(porch::http::test_support::Decode(ContentCoding::Gzip, BytesOf(withBoth->gzip())),
            links(50));
  EXPECT_EQ(test_support::PartsOf(withBoth->identity), test_support::PartsOf(page->identity));
  // Identity is always offered and never made: asking for it copies the page.
  auto same = models::WithForm(*withBoth, ContentCoding::Identity);
  EXPECT_EQ(test_support::PartsOf(same->brotli()), test_support::PartsOf(withBoth->brotli()));
  EXPECT_EQ(test_support::PartsOf(same->gzip()), test_support::PartsOf(withBoth->gzip()));
  EXPECT_TRUE(same->Offers(ContentCoding::Identity));
}

// Whatever the page shares, its identity parts joined are the rendering, byte for byte; the
// shared bytes are referred to, never copied, when they occur in it.
TEST(MakeCachedPage, SharesTheGivenBytesWhereTheyOccur) {
  auto html = shared("<p>post</p>");
  struct Case {
    const char* name;
    std::string rendered;
    std::shared_ptr<const std::string> shared;
    std::vector<std::string> parts;  // "*" marks the shared bytes
  } cases[] = {
      {"middle", "<main><p>post</p></main>", html, {"<main>", "*", "</main>"}},
      {"start", "<p>post</p></main>", html, {"*", "</main>"}},
      {"end", "<main><p>post</p>", html, {"<main>", "*"}},
      {"whole", "<p>post</p>", html, {"*"}},
      {"twice: the first is shared", "a<p>post</p>b<p>post</p>", html, {"a", "*", "b<p>post</p>"}},
      {"escaped by the template", "&lt;p&gt;post&lt;/p&gt;", html, {"&lt;p&gt;post&lt;/p&gt;"}},
      {"nothing shared", "<main></main>", nullptr, {"<main></main>"}},
      {"empty shared bytes", "<main></main>", shared(""), {"<main></main>"}},
      {"empty rendering", "", html, {""}},
  };
  for (const auto& c : cases) {
    auto page = models::MakeCachedPage(c.rendered, c.shared);
    const auto& parts = page->identity.parts;
    EXPECT_EQ(BytesOf(page->identity), c.rendered) << c.name;
    ASSERT_EQ(parts.size(), c.parts.size()) << c.name;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      if (c.parts[i] == "*") {
        EXPECT_EQ(parts[i], c.shared) << c.name;
      } else {
        EXPECT_EQ(*parts[i], c.parts[i]) << c.name;
      }
    }
  }
}

// A page's own bytes, split or whole, keep no spare room either.
TEST(MakeCachedPage, OwnPartsKeepNoSpareCapacity) {
  auto html = shared(links(20));
  std::string before(300, 'b'), after(300, 'a');
  const std::string wrapped = before + *html + after;
  for (auto [rendered, with] : {std::pair{wrapped, html},
                                std::pair{before + after, std::shared_ptr<const std::string>()}}) {
    rendered.reserve(rendered.size() * 4);  // as a rendering that grew by doubling may have
    auto page = models::MakeCachedPage(std::move(rendered), with);
    for (const auto& part : page->identity.parts) {
      if (part == with) continue;
      EXPECT_LT(part->capacity(), part->size() + 32) << part->substr(0, 10);
    }
  }
}

// A form made apart joins the page stored under its key only while that is still the rendering
// it was made from and has no such form yet.
TEST(CacheAddForm, JoinsOnlyTheSameRendering) {
  using porch::http::ContentCoding;
  const std::string html = links(100);
  struct Case {
    std::string what;
    std::function<void(models::Cache&, const PageRef&)> meanwhile;
    bool joined;
  };
  const std::vector<Case> cases = {
      {"nothing meanwhile", [](models::Cache&, const PageRef&) {}, true},
      {"rendered again",
       [&](models::Cache& c, const PageRef&) {
         c.Set("/p", models::MakeCachedPage(html + "<p>new</p>"));
       },
       false},
      {"the other form made",
       [](models::Cache& c, const PageRef& p) {
         c.Set("/p", models::WithForm(*p, ContentCoding::Gzip));
       },
       true},
      {"the same form made",
       [](models::Cache& c, const PageRef& p) {
         c.Set("/p", models::WithForm(*p, ContentCoding::Brotli));
       },
       false},
      {"gone", [](models::Cache& c, const PageRef&) { c.Data.clear(); }, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    models::Cache cache;
    auto page = models::MakeCachedPage(html);
    cache.Set("/p", page);
    auto made = models::WithForm(*page, ContentCoding::Brotli);
    k.meanwhile(cache, page);
    const PageRef before = cache.Get("/p").first;
    cache.AddForm("/p", *page, ContentCoding::Brotli, made->brotli());
    const PageRef after = cache.Get("/p").first;
    if (!k.joined) {
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_NE(after, before);
    EXPECT_EQ(after->brotli().etag, made->brotli().etag);
    EXPECT_EQ(after->brotli().parts, made->brotli().parts);
    EXPECT_EQ(after->identity.parts, before->identity.parts);
    EXPECT_EQ(after->gzip().tried, before->gzip().tried);  // the other form stays as it was
  }
}

// Before the workers run, and for a cache nobody shares, the caller makes the form itself; with
// them, the form is made apart, once per page and coding, and joins the stored page.
TEST(FormWorkers, MakeTheFormApartAndStoreIt) {
  using porch::http::ContentCoding;
  auto cache = models::initCache();
  auto page = models::MakeCachedPage(links(100));
  cache->Set("/p", page);
  EXPECT_EQ(models::MakeFormLater(*cache, "/p", page, ContentCoding::Brotli),
            models::FormJob::NoWorkers);
  models::StartFormWorkers(1, 4);
  models::Cache unshared;
  EXPECT_EQ(models::MakeFormLater(unshared, "/p", page, ContentCoding::Brotli),
            models::FormJob::NoWorkers);
  EXPECT_EQ(models::MakeFormLater(*cache, "/p", page, ContentCoding::Brotli),
            models::FormJob::Queued);
  EXPECT_EQ(models::MakeFormLater(*cache, "/p", page, ContentCoding::Gzip),
            models::FormJob::Queued);
  models::WaitForFormWorkers();
  const PageRef stored = cache->Get("/p").first;
  EXPECT_EQ(stored->brotli().etag, models::WithForm(*page, ContentCoding::Brotli)->brotli().etag);
  EXPECT_EQ(stored->gzip().etag, models::WithForm(*page, ContentCoding::Gzip)->gzip().etag);
  EXPECT_FALSE(stored->brotli().parts.empty());
  EXPECT_FALSE(stored->gzip().parts.empty());
  EXPECT_EQ(stored->identity.parts, page->identity.parts);
}

}  // namespace
