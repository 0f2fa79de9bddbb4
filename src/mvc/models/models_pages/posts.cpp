#include "mvc/models/models_pages/posts.h"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "log/log.h"
#include "text/ascii.h"
#include "tools/parse.h"
#include "tools/unix_time.h"

namespace models_pages {

namespace ht = porch::htmltemplate;

namespace {

bool endsWithMd(std::string_view name) {
  return name.size() >= 3 && name.substr(name.size() - 3) == ".md";
}

// Why a link cannot be a route (a URL path holds no blank or tab, and "{" would read as a
// pattern's wildcard); empty when it can.
std::string_view linkRefusal(std::string_view link) {
  if (link.find(' ') != std::string_view::npos) return "a blank";
  if (link.find('\t') != std::string_view::npos) return "a tab";
  if (link.find('{') != std::string_view::npos) return "\"{\"";
  return {};
}

// Files that look like Markdown posts but are not read as posts, since only ".md" counts.
bool nearlyAPostFile(std::string_view name) {
  auto endsWithFold = [&](std::string_view end) {
    return name.size() > end.size() &&
           porch::text::EqualFoldASCII(name.substr(name.size() - end.size()), end);
  };
  return (endsWithFold(".md") && !endsWithMd(name)) || endsWithFold(".markdown");
}

// 3000-01-01T00:00:00Z: a post dated later most likely has its time in milliseconds.
constexpr std::int64_t kYear3000 = 32503680000;
// 2000-01-01T00:00:00Z: a time in milliseconds since then reads as a date after 3000.
constexpr std::int64_t kYear2000 = 946684800;

// The UTC date of a Unix time, as YYYY-MM-DD (any year).
std::string civilDate(std::int64_t seconds) {
  std::int64_t z = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0) + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// What reading and converting one post file gave.
struct Converted {
  std::optional<porch::Error> readErr;
  bool badName = false;
  std::shared_ptr<const Post> post;
};

Converted convertPost(const std::string& path) {
  Converted c;
  auto md = models::readFile(path);
  if (!md) {
    c.readErr = md.error();
    return c;
  }
  auto name = parsePostName(models::baseName(path));
  if (!name || !linkRefusal(name->Link).empty()) {
    // Loading ends here (or at an earlier failure); the HTML would never be used.
    c.badName = true;
    return c;
  }
  std::string html = tools::MdToHTML(tools::PostText(*md));
  html.shrink_to_fit();  // kept for the life of the process: no spare capacity
  md->clear();
  md->shrink_to_fit();  // the Markdown text is not kept
  c.post = createPost(std::move(name->Link), std::move(html), name->Timestamp);
  return c;
}

// The CPUs this process may run on (taskset, cgroups), not every CPU of the machine.
std::size_t usableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Converts every file; each result lands in its own slot, so the order of the files is kept
// whatever order the workers finish in.
std::vector<Converted> convertAll(const std::vector<std::string>& files) {
  std::vector<Converted> out(files.size());
  std::size_t workers = usableCpus();
  workers = std::min(workers, files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= files.size()) return;
      try {
        out[i] = convertPost(files[i]);
      } catch (const std::exception& e) {
        out[i].readErr = porch::Error(e.what());
      }
    }
  };
  if (workers <= 1) {
    work();
    return out;
  }
  std::vector<std::jthread> pool;
  pool.reserve(workers - 1);
  try {
    for (std::size_t w = 1; w < workers; w++) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones that started, and this one, do all the work.
  }
  work();
  return out;  // the jthreads are joined before out is handed back
}

void writeAll(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing useful to do when standard output is gone
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string postNameError(std::string_view path) {
  const std::string name = models::baseName(path);
  if (auto parsed = parsePostName(name)) {
    std::string_view what = linkRefusal(parsed->Link);
    std::string fixed = name;
    std::replace_if(
        fixed.begin(), fixed.end(), [](char c) { return c == ' ' || c == '\t' || c == '{'; }, '-');
    return fmt::format(
        "post name parse error: {}: the link of a post cannot hold {}; name the file {}", path,
        what, fixed);
  }
  // A number and a hyphen or a blank where the underscore belongs: "1735722000-hello.md".
  std::size_t digits = name.find_first_not_of("0123456789");
  if (name.find('_') == std::string::npos && digits != std::string::npos && digits > 0 &&
      (name[digits] == '-' || name[digits] == ' ') && digits + 1 < name.size()) {
    return fmt::format(
        "post name parse error: {}: a post file is named TIMESTAMP_link.md, with an underscore "
        "after the number: {}_{}",
        path, name.substr(0, digits), name.substr(digits + 1));
  }
  std::size_t low = name.find('_');
  std::string_view rest = std::string_view(name);
  if (low != std::string::npos) rest.remove_prefix(low + 1);
  if (rest == ".md") rest = "post.md";
  return fmt::format(
      "post name parse error: {}: a post file is named TIMESTAMP_link.md, for example "
      "1767000000_{}",
      path, rest);
}

std::optional<PostName> parsePostName(std::string_view name) {
  auto low = name.find('_');
  if (low == std::string_view::npos) return std::nullopt;
  std::string_view num = name.substr(0, low);
  bool negative = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) return std::nullopt;
  // Accumulate the magnitude; it may reach 2^63 for the most negative value.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (char ch : num) {
    if (!porch::text::IsASCIIDigit(ch)) return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  std::int64_t ts = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  PostLink link;
  link.reserve(name.size() - low);
  link.push_back('/');
  link.append(name.substr(low + 1));
  return PostName{ts, std::move(link)};
}

std::optional<porch::Error> visitPost(std::vector<std::string>& postFiles, const std::string& path,
                                      const models::FileInfo& f,
                                      const std::optional<porch::Error>& err) {
  if (err) return err;
  if (f.IsDir || !endsWithMd(f.Name)) return std::nullopt;
  postFiles.push_back(path);
  return std::nullopt;
}

porch::Result<PostsMap> LoadPosts(const std::string& dir, bool badNameIsFatal) {
  return LoadPosts(std::vector<std::string>{dir}, badNameIsFatal);
}

porch::Result<PostsMap> LoadPosts(const std::vector<std::string>& dirs, bool badNameIsFatal) {
  // The walk itself is sequential and only collects paths; an error stops it, and is reported
  // after every post file visited before it, as a one-by-one load would.
  std::vector<std::string> files;
  std::optional<porch::Error> walkErr;
  for (const std::string& dir : dirs) {
    walkErr = models::walk(dir, [&](const std::string& path, const models::FileInfo& f,
                                    const std::optional<porch::Error>& err) {
      if (!err && !f.IsDir && nearlyAPostFile(f.Name)) {
        porch::log::Printf("{} is ignored: post files end in \".md\"", path);
      }
      return visitPost(files, path, f, err);
    });
    if (walkErr) break;
  }

  std::vector<Converted> converted = convertAll(files);

  PostsMap posts;
  posts.reserve(converted.size());
  std::unordered_map<PostLink, std::size_t> fileOf;  // the file each stored post came from
  for (std::size_t i = 0; i < converted.size(); i++) {
    Converted& c = converted[i];
    if (c.readErr) return std::unexpected(std::move(*c.readErr));
    if (c.badName && badNameIsFatal) porch::log::Fatal(postNameError(files[i]));
    if (c.badName) return porch::Fail(postNameError(files[i]));
    if (c.post->Timestamp >= kYear3000) {
      const std::int64_t ts = c.post->Timestamp;
      std::string hint;
      if (ts / 1000 >= kYear2000 && ts / 1000 < kYear3000) {
        const std::string name = models::baseName(files[i]);
        hint = fmt::format(" (in milliseconds; in seconds the file is {}{})", ts / 1000,
                           name.substr(name.find('_')));
      }
      porch::log::Printf(
          "{}: the timestamp {} is the date {}, after the year 3000: a post file's number counts "
          "seconds since 1970{}",
          files[i], ts, civilDate(ts), hint);
    }
    // A later file with the same link replaces the earlier one.
    auto [it, fresh] = fileOf.try_emplace(c.post->Link, i);
    if (!fresh) {
      porch::log::Printf("{} and {} both have the link {}: serving {}", files[it->second], files[i],
                         c.post->Link, files[i]);
      it->second = i;
    }
    PostLink key = c.post->Link;
    posts.insert_or_assign(std::move(key), std::move(c.post));
  }
  if (walkErr) return std::unexpected(std::move(*walkErr));
  return posts;
}

std::optional<std::int64_t> HoldBackFuturePosts(PostsMap& posts, std::int64_t now) {
  std::optional<std::int64_t> next;
  std::erase_if(posts, [&](const auto& entry) {
    const std::int64_t at = entry.second->Timestamp;
    if (at <= now) return false;
    if (!next || at < *next) next = at;
    return true;
  });
  return next;
}

std::vector<std::shared_ptr<const Post>> PostsList(const PostsMap& m) {
  std::vector<std::shared_ptr<const Post>> list;
  list.reserve(m.size());
  for (const auto& [link, post] : m) list.push_back(post);
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a->Timestamp > b->Timestamp; });
  return list;
}

PostsIndex IndexPosts(std::vector<std::shared_ptr<const Post>> postsList) {
  PostsIndex index;
  std::size_t bytes = 0;
  for (const auto& p : postsList) bytes += p->Link.size() + 1;
  index.Links.reserve(bytes);
  for (const auto& p : postsList) index.Links.append(p->Link).push_back('\n');
  index.List = std::move(postsList);
  return index;
}

std::int64_t PagesCount(std::int64_t posts, std::int64_t perPage) {
  if (perPage < 1) return 0;
  // (posts + perPage - 1) / perPage, computed without overflow.
  return posts / perPage + (posts % perPage != 0 ? 1 : 0);
}

PostsPage CreatePage(const PostsIndex& posts, std::int64_t pageNumber,
                     std::int64_t postsMaxCountOnPage) {
  // One write, so that concurrent listings do not mix inside a line.
  writeAll(STDOUT_FILENO, posts.Links.data(), posts.Links.size());

  const auto& postsList = posts.List;
  PostsPage page;
  page.PageNumber = pageNumber;
  const auto len = static_cast<std::int64_t>(postsList.size());
  page.PagesCount = PagesCount(len, postsMaxCountOnPage);
  if (pageNumber < 0 || pageNumber >= page.PagesCount) return page;  // past the last page
  std::int64_t start = pageNumber * postsMaxCountOnPage;             // < len, so no overflow
  std::int64_t end = start + std::min(postsMaxCountOnPage, len - start);
  page.PostsListOnPage.assign(postsList.begin() + start, postsList.begin() + end);
  return page;
}

std::string paginationLinks(std::int64_t pageNumber, std::int64_t pagesCount) {
  // Two's-complement wrapping, as the page numbers are plain 64-bit integers.
  auto wrapAdd = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  };
  std::int64_t prev = pageNumber == 0 ? wrapAdd(pagesCount, -1) : wrapAdd(pageNumber, -1);
  std::int64_t next = wrapAdd(pageNumber, 1);
  if (pagesCount == -1) {
    next = 0;  // INT64_MIN % -1 would trap
  } else if (pagesCount != 0) {
    next %= pagesCount;
  }
  return fmt::format("<a href=\"/posts/{}\"><-</a>&nbsp;&nbsp;<a href=\"/posts/{}\">-></a>", prev,
                     next);
}

porch::Result<std::string> PostsPage::RenderPostsPage(const ht::Set& templates,
                                                      std::int64_t version) const {
  if (PagesCount < 1) return porch::Fail("posts page without pages");
  std::string pagi = paginationLinks(PageNumber, PagesCount);

  ht::Value::ListType posts;
  posts.reserve(PostsListOnPage.size());
  for (const auto& p : PostsListOnPage) posts.push_back(PostValue(*p));
  ht::Value data = ht::Value::Map({
      {"pagi", ht::Value::HTMLRef(pagi)},
      {"version", ht::Value::Int(version)},
      {"renderingTimestamp", ht::Value::Int(tools::UnixSeconds())},
      {"posts", ht::Value::List(std::move(posts))},
  });
  std::string out;
  if (auto err = templates.Execute(out, "posts.gohtml", data)) return std::unexpected(*err);
  return out;
}

}  // namespace models_pages
