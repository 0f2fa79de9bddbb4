// Rendering speed of the template engine on pages shaped like the site's: the post index (50
// posts with previews) and one post page (a 20 KB body), both through a shared layout.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "htmltemplate/htmltemplate.h"

namespace {

using porch::htmltemplate::Set;
using porch::htmltemplate::Value;

// Shared head and footer, which kPosts and kPost pull in by name. The two numbers land in
// attributes, a URL query, plain text, a bare script value and a quoted script string, so one page
// takes values through each of these contexts. Data for either page must supply version and
// renderingTimestamp.
constexpr const char* kLayout = R"(
{{- define "head" -}}
<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>{{block "title" .}}porch{{end}}</title>
  <link rel="stylesheet" href="/assets/style.css?v={{.version}}">
  <style>body { margin: 0 auto; max-width: 42em; }</style>
</head>
<body>
<header><nav><a href="/">home</a> <a href="/posts/0">posts</a></nav></header>
{{- end -}}
{{- define "footer" -}}
<footer>
  <p>rendered at <time data-ts="{{.renderingTimestamp}}">{{.renderingTimestamp}}</time></p>
  <script>
    // show the rendering time in the reader's zone
    var ts = {{.renderingTimestamp}}, v = "{{.version}}";
    document.querySelector("time").title = new Date(ts * 1000).toString();
  </script>
</footer>
</body>
</html>
{{- end -}}
)";

// The else branch of the range is for an empty list, which Corpus does not produce: it has 50
// posts. Each article writes its link four times: in two href attributes, as text and inside a
// title.
constexpr const char* kPosts = R"({{template "head" .}}
<main>
{{- range $i, $p := .posts}}
  <article id="post-{{$i}}">
    <h2><a href="{{$p.Link}}">{{$p.Link}}</a></h2>
    <time datetime="{{$p.Timestamp}}">{{$p.Timestamp}}</time>
    {{$p.Preview}}
    <a class="more" href="{{$p.Link}}" title="read {{$p.Link}}">more</a>
  </article>
{{- else}}
  <p>no posts yet</p>
{{- end}}
</main>
<nav class="pagination">{{.pagi}}</nav>
{{template "footer" .}})";

constexpr const char* kPost = R"({{template "head" .}}
<main>
  <article>{{.data}}</article>
  <p class="modified">last changed <time data-ts="{{.modTimestamp}}">{{.modTimestamp}}</time></p>
</main>
{{template "footer" .}})";

// Puts the three templates into one set, so that the pages can find head and footer by name. A
// parse error ends the program, as no timing would mean anything after it.
Set makeSet() {
  Set set;
  for (auto [name, text] : {std::pair{"layout.gohtml", kLayout}, std::pair{"posts.gohtml", kPosts},
                            std::pair{"post.gohtml", kPost}}) {
    if (auto err = set.Parse(name, text)) {
      std::cerr << err->message << "\n";
      std::abort();
    }
  }
  return set;
}

// Holds the strings handed to StringRef and HTMLRef. links, previews and datas run in parallel:
// index i in each belongs to the same post.
struct Corpus {
  std::vector<std::string> links;
  std::vector<std::string> previews;
  std::vector<std::string> datas;
  std::string body;
  std::string pagi = R"(<a href="/posts/0">0</a> <b>1</b> <a href="/posts/2">2</a>)";

  Corpus() {
    for (int i = 0; i < 50; ++i) {
      std::string link = "/";
      // One day per post: i = 1 gives /1700086400_notes-on-thing-1. postsData() repeats this sum
      // for Timestamp, so change both together.
      link += std::to_string(1700000000 + i * 86400);
      link += "_notes-on-thing-";
      link += std::to_string(i);
      links.push_back(std::move(link));
      std::string preview = "<p>This is the opening paragraph of post ";
      preview += std::to_string(i);
      preview +=
          ", with <em>emphasis</em>, a <a href=\"https://example.com/\">link</a> &amp; some "
          "more words to make a realistic preview of the post.</p>";
      previews.push_back(std::move(preview));
      datas.push_back("<p>full text</p>");
    }
    // Whole paragraphs are appended until body holds at least 20480 bytes, so it ends on a closed
    // tag and overshoots by less than one paragraph.
    std::string para =
        "<p>Lorem ipsum dolor sit amet, <strong>consectetur</strong> adipiscing elit, sed do "
        "eiusmod tempor incididunt ut labore et dolore magna aliqua &amp; more.</p>\n";
    while (body.size() < 20 * 1024) body += para;
  }

  // Builds a new value tree on every call. The keys must match the names that kPosts and kLayout
  // read.
  Value postsData() const {
    Value::ListType posts;
    posts.reserve(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      posts.push_back(Value::Record({{"Link", Value::StringRef(links[i])},
                                     {"Preview", Value::HTMLRef(previews[i])},
                                     {"Data", Value::HTMLRef(datas[i])},
                                     {"Timestamp", Value::Int(1700000000 + i * 86400)}}));
    }
    Value::MapType m;
    m["pagi"] = Value::HTMLRef(pagi);
    m["version"] = Value::Int(1718000000);
    m["renderingTimestamp"] = Value::Int(1718000123);
    m["posts"] = Value::List(std::move(posts));
    return Value::Map(std::move(m));
  }

  Value postData() const {
    Value::MapType m;
    m["version"] = Value::Int(1718000000);
    m["renderingTimestamp"] = Value::Int(1718000123);
    m["data"] = Value::HTMLRef(body);
    m["modTimestamp"] = Value::Int(1717000000);
    return Value::Map(std::move(m));
  }
};

// Built on first use and kept until the program ends, so its strings outlast the values made from
// them. Each benchmark here first calls it before its timed loop, which keeps the building out of
// the figures.
const Corpus& corpus() {
  static const Corpus c;
  return c;
}

void render(benchmark::State& state, const Set& set, const char* name, const Value& data) {
  std::string out;
  // An error here is reported and the timed loop never starts.
  if (auto err = set.Execute(out, name, data)) {  // first execution runs the analysis
    state.SkipWithError(err->message.c_str());
    return;
  }
  std::size_t bytes = out.size();
  for (auto _ : state) {
    // The same string is refilled each round, so growing the output buffer is hardly part of the
    // figure.
    out.clear();
    set.Execute(out, name, data);
    benchmark::DoNotOptimize(out.data());
  }
  // The total assumes pages of equal size: 1000 rounds of a 20000-byte page count as 20000000
  // bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_IndexPage50Posts(benchmark::State& state) {
  Set set = makeSet();
  render(state, set, "posts.gohtml", corpus().postsData());
}
BENCHMARK(BM_IndexPage50Posts);

void BM_PostPage20KB(benchmark::State& state) {
  Set set = makeSet();
  render(state, set, "post.gohtml", corpus().postData());
}
BENCHMARK(BM_PostPage20KB);

// As the renderers do it: a fresh data map and a fresh output buffer each time.
void BM_IndexPageWithDataBuilding(benchmark::State& state) {
  Set set = makeSet();
  std::string warm;
  // Pays for the one-time analysis before timing starts; without it the first round would include
  // that cost.
  set.Execute(warm, "posts.gohtml", corpus().postsData());
  for (auto _ : state) {
    std::string out;
    set.Execute(out, "posts.gohtml", corpus().postsData());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_IndexPageWithDataBuilding);

// Parsing the set and the one-time escaping analysis, for comparison.
void BM_ParseAnalyseAndRenderOnce(benchmark::State& state) {
  // Built once outside the loop, so data building is not timed here.
  const Value data = corpus().postsData();
  for (auto _ : state) {
    // A new set each round forces parsing and analysis to happen again.
    Set set = makeSet();
    std::string out;
    set.Execute(out, "posts.gohtml", data);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ParseAnalyseAndRenderOnce);

}  // namespace

BENCHMARK_MAIN();
