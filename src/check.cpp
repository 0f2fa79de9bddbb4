#include "check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "http/request_target.h"
#include "log/log.h"
#include "mvc/models/config.h"
#include "mvc/models/models_pages/feed.h"
#include "mvc/models/models_pages/posts.h"
#include "mvc/models/templates.h"
#include "mvc/models/walk.h"
#include "quiet.h"
#include "site.h"

namespace app {
namespace {

// Each post file read and its name parsed on its own, so that every bad one is named (loading
// stops at the first).
void checkPostFiles(const std::string& dir, std::vector<std::string>& errors) {
  if (dir.empty()) return;  // loading says what to write there
  std::vector<std::string> files;
  auto err = models::walk(dir, [&](const std::string& path, const models::FileInfo& f,
                                   const std::optional<porch::Error>& walkErr) {
    return models_pages::visitPost(files, path, f, walkErr);
  });
  if (err && files.empty()) return;  // no folder: loading names the setting
  if (err) errors.push_back(err->message);
  for (const auto& path : files) {
    if (auto text = models::readFile(path); !text) {
      errors.push_back(text.error().message);
    } else if (!models_pages::parsePostName(models::baseName(path))) {
      errors.push_back(models_pages::postNameError(path));
    }
  }
}

// Each template file parsed into a set of its own, so that every one that does not parse is
// named (loading stops at the first).
void checkTemplateFiles(const std::string& dir, const std::string& ext,
                        std::vector<std::string>& errors) {
  if (dir.empty()) return;
  bool any = false;
  auto err =
      models::walk(dir,
                   [&](const std::string& path, const models::FileInfo& f,
                       const std::optional<porch::Error>& walkErr) -> std::optional<porch::Error> {
                     if (walkErr || f.IsDir || !std::string_view(f.Name).ends_with(ext))
                       return std::nullopt;
                     any = true;
                     auto text = models::readFile(path);
                     if (!text) {
                       errors.push_back(text.error().message);
                       return std::nullopt;
                     }
                     porch::htmltemplate::Set set;
                     set.Funcs(models::templateFuncs({}));
                     if (auto parseErr = set.Parse(f.Name, *text))
                       errors.push_back(parseErr->message);
                     return std::nullopt;
                   });
  if (err && any) errors.push_back(err->message);
}

std::string bodyText(const porch::http::ResponseWriter& w) {
  std::string out;
  for (const auto& part : w.Body()) {
    if (const auto* s = std::get_if<std::shared_ptr<const std::string>>(&part)) out += **s;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Every page of the site asked for once through its route table.
void renderPages(const Site& site, std::vector<std::string>& errors) {
  const models::App& app = *site.App;
  std::vector<std::string> paths{"/"};
  const auto n = static_cast<std::int64_t>(app.PostsMap.size());
  const std::int64_t perPage = app.Cfg->PostsMaxCountOnPage;
  for (std::int64_t i = 0; perPage > 0 && i * perPage < n; ++i) {
    paths.push_back(fmt::format("/posts/{}", i));
  }
  for (const auto& post : app.PostsIndex.List) paths.push_back(post->Link);
  paths.emplace_back(models_pages::kFeedPath);
  paths.emplace_back("/sitemap.xml");
  paths.emplace_back("/porch-check/a-path-no-route-takes");  // the not-found page, if any

  for (const auto& path : paths) {
    porch::http::Request r;
    r.method = "GET";
    r.target = path;
    if (!porch::http::ParseRequestTarget(r)) continue;
    porch::http::ResponseWriter w;
    site.Router->ServeHTTP(w, r);
    if (w.Status() >= 500) {
      errors.push_back(fmt::format("GET {} answers {}: {}", path, w.Status(), bodyText(w)));
    }
  }
}

void dedupe(std::vector<std::string>& lines) {
  std::set<std::string> seen;
  std::erase_if(lines, [&](const std::string& l) { return !seen.insert(l).second; });
}

}  // namespace

CheckReport CheckSite() {
  CheckReport report;
  auto cfg = models::loadConfig("config.json", &report.Warnings);
  if (!cfg) {
    report.Errors.push_back(cfg.error().message);
    return report;
  }
  // The listener's settings as written; which of the two addresses a start takes depends on the
  // machine's interfaces, so both are looked at when ServerIP is set.
  if (auto hint = models::listenHint(*cfg, false); !hint.empty()) report.Errors.push_back(hint);
  if (!cfg->ServerIP.empty()) {
    if (auto hint = models::listenHint(*cfg, true); !hint.empty()) report.Errors.push_back(hint);
  }
  checkPostFiles(cfg->PostsDir, report.Errors);
  if (cfg->ShowDrafts) checkPostFiles(cfg->DraftsDir, report.Errors);
  checkTemplateFiles(cfg->TemplatesDir, cfg->TemplatesExt, report.Errors);

  {
    Quiet quiet;
    models::LoadOptions options;
    options.Strict = true;
    options.Warnings = &report.Warnings;
    options.Errors = &report.Errors;
    auto site = LoadSite(options);
    if (!site) {
      report.Errors.push_back(site.error().message);
    } else {
      renderPages(**site, report.Errors);
    }
  }
  dedupe(report.Errors);
  dedupe(report.Warnings);
  return report;
}

int RunCheck() {
  CheckReport report = CheckSite();
  std::string out;
  for (const auto& e : report.Errors) out += fmt::format("error: {}\n", e);
  for (const auto& w : report.Warnings) out += fmt::format("warning: {}\n", w);
  auto plural = [](std::size_t n, std::string_view one) {
    return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s");
  };
  out += fmt::format("porch --check: {}, {}\n", plural(report.Errors.size(), "error"),
                     plural(report.Warnings.size(), "warning"));
  std::fwrite(out.data(), 1, out.size(), stderr);
  return report.Errors.empty() ? 0 : 1;
}

}  // namespace app
