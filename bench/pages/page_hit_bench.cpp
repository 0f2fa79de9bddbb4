// The handler's side of a cached page: one hit answered in the form the request asks for, and
// the one-time cost of storing a page in all its forms.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"
#include "mvc/controllers/controllers_pages/main.h"
#include "mvc/models/app.h"
#include "mvc/models/cache.h"

namespace {

// 120 links, about 6.5 KB: a page the size of a post page of the load benchmark's site.
std::string listItems() {
  std::string out;
  for (int i = 0; i < 120; ++i) {
    out.append("<li><a href=\"/post-").append(std::to_string(i));
    out.append(".md\">a post of the site</a></li>\n");
  }
  return out;
}

std::string pageTemplate() {
  return "<!doctype html><title>porch</title><p>v{{.version}}</p><ul>\n" + listItems() + "</ul>\n";
}

std::shared_ptr<models::App> makeApp() {
  auto app = std::make_shared<models::App>();
  app->Cfg = std::make_shared<models::Config>();
  auto set = std::make_shared<porch::htmltemplate::Set>();
  if (set->Parse("main.gohtml", pageTemplate())) std::abort();
  app->Templates = set;
  app->PagesCache = models::initCache();
  app->SetLastTrack("None");
  app->Version = 1700000000;
  return app;
}

// Hits of the main page for a request with `headers`; with `revalidate`, the request also
// names the tag of the form it gets, as a browser's second visit does.
void pageHit(benchmark::State& state, std::vector<std::pair<std::string, std::string>> headers,
             bool revalidate = false) {
  auto app = makeApp();
  auto handler = controllers_pages::MainPageHandler(app);
  porch::http::Request r;
  r.method = "GET";
  // Built rather than assigned from a literal, which g++ 12 misreports under -Wrestrict.
  r.target = r.rawPath = r.path = std::string(1, '/');
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  {
    porch::http::ResponseWriter first;  // the miss that renders and stores the page
    handler(first, r);
    if (revalidate) r.headers.Add("If-None-Match", std::string(*first.Header().Get("ETag")));
  }
  std::size_t bytes = 0;
  int status = 0;
  for (auto _ : state) {
    porch::http::ResponseWriter w;
    handler(w, r);
    bytes = w.BodySize();
    status = w.Status();
    benchmark::DoNotOptimize(w);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["status"] = status;
}

const char* kBrowser = "gzip, deflate, br, zstd";

void BM_Hit(benchmark::State& state) { pageHit(state, {}); }
void BM_HitBrGzip(benchmark::State& state) { pageHit(state, {{"Accept-Encoding", "br, gzip"}}); }
void BM_HitBrowser(benchmark::State& state) { pageHit(state, {{"Accept-Encoding", kBrowser}}); }
void BM_HitGzipOnly(benchmark::State& state) { pageHit(state, {{"Accept-Encoding", "gzip"}}); }
void BM_HitRevalidated(benchmark::State& state) {
  pageHit(state, {{"Accept-Encoding", kBrowser}}, /*revalidate=*/true);
}

void BM_StorePage(benchmark::State& state) {
  const std::string page = listItems();
  for (auto _ : state) benchmark::DoNotOptimize(models::MakeCachedPage(page));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}

BENCHMARK(BM_Hit);
BENCHMARK(BM_HitBrGzip);
BENCHMARK(BM_HitBrowser);
BENCHMARK(BM_HitGzipOnly);
BENCHMARK(BM_HitRevalidated);
BENCHMARK(BM_StorePage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
