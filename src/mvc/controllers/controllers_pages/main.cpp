/*
 * Answers the requests that reach the main route: the method is compared first, then the path, and
 * whatever is left gets the main page. The MainPageHandler overloads all end in the one that takes
 * an AsyncCountFunc, which builds the handler; the other two only supply or wrap a count source.
 * Pages go through ServePage and the app's page cache, while the count and the fixed texts go
 * through sendText and touch no cache.
 */
#include "mvc/controllers/controllers_pages/main.h"

#include <utility>

#include "log/log.h"
#include "mvc/controllers/controllers_pages/rendered_page.h"
#include "mvc/models/models_pages/main.h"
#include "tools/logs.h"

namespace controllers_pages {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

void sendText(porch::http::ResponseWriter& w, std::shared_ptr<const std::string> data) {
  w.Header().Set("Content-Type", std::string(kTextPlain));
  w.WriteHeader(200);
  w.Write(std::move(data));
}

}  // namespace

const std::string_view kLiminalText =
    "If you're not careful and you slip out of reality in the wrong place, you "
    "will end up in the "
    "Backrooms, where there is nothing but the smell of old damp carpet, the "
    "madness of endless "
    "yellow wallpaper, the constant buzz of fluorescent lights at full hum, "
    "and countless miles of "
    "empty rooms to wander in forever.\n";

porch::http::Handler MainPageHandler(std::shared_ptr<const models::App> app) {
  return MainPageHandler(std::move(app), AsyncCountFunc(tools::GetJournalctlLogsCountAsync));
}

// Fits a blocking source to the asynchronous form: the count is taken on the calling thread and
// done runs before the call returns.
porch::http::Handler MainPageHandler(std::shared_ptr<const models::App> app, CountFunc count) {
  return MainPageHandler(
      std::move(app),
      AsyncCountFunc([count = std::move(count)](
                         const std::string& service, const std::string& pattern, std::int64_t hours,
                         CountDone done) { done(count(service, pattern, hours)); }));
}

porch::http::Handler MainPageHandler(std::shared_ptr<const models::App> app, AsyncCountFunc count) {
  // Worked out once, when the handler is built: TemplatesExt ".gohtml" gives "404.gohtml".
  std::string notFound = std::string(models_pages::kNotFoundTemplateBase) + app->Cfg->TemplatesExt;
  return [app = std::move(app), count = std::move(count), notFound = std::move(notFound)](
             porch::http::ResponseWriter& w, const porch::http::Request& r) {
    // The three methods are compared byte for byte, before anything else.
    if (r.method == "COUNT") {
      // The count may need a journal walk, which runs on a thread of its own: the answer is
      // finished when the count is there (at once, when one is kept).
      auto completion = w.Defer();
      // The callback may run after this handler has returned, on another thread, so it holds
      // completion by value; w is only borrowed and has to stay valid until Done.
      count("server", app->Cfg->ServerDomain, 24,
            [&w, completion](porch::Result<std::string> counted) {
              if (!counted) {
                porch::log::Print(counted.error().message);
                // A failed count is still answered 200, with an empty body; only the log tells
                // why.
                sendCount(w, std::string());
              } else {
                sendCount(w, std::move(*counted));
              }
              completion->Done();
            });
      return;
    }
    if (r.method == "LOVE") {
      sendLove(w);
      return;
    }
    if (r.method == "LIMINAL") {
      sendLiminal(w);
      return;
    }

    // With a 404 page among the templates, a GET or HEAD of any other path than "/" is answered
    // with it: every path that no other route takes names nothing.
    if (r.path != "/" && (r.method == "GET" || r.method == "HEAD") &&
        app->Templates->Has(notFound)) {
      // Kept under the template's name, not the path, so unknown paths share one entry.
      ServePage(
          w, r, *app->PagesCache, notFound,
          [&] { return models_pages::RenderNotFoundPage(*app->Templates, notFound, app->Version); },
          {.contentType = kHTMLType, .status = 404, .cacheControl = {}});
      return;
    }
    ServePage(w, r, *app->PagesCache, kMainPageKey,
              [&] { return models_pages::RenderMainPage(*app->Templates, app->Version); },
              {.contentType = kHTMLType, .status = 200, .cacheControl = app->Cfg->CacheControl});
  };
}

void sendMainPage(porch::http::ResponseWriter& w, const models::PageForm& form) {
  sendPage(w, form, kHTMLType);
}

void sendCount(porch::http::ResponseWriter& w, std::string data) {
  sendText(w, std::make_shared<const std::string>(std::move(data)));
}

void sendLove(porch::http::ResponseWriter& w) {
  // Made on the first call and never destroyed, so an answer still being sent at exit can go on
  // sharing it.
  static const auto* love =
      new std::shared_ptr<const std::string>(std::make_shared<const std::string>("13.01.2005\n"));
  sendText(w, *love);
}

void sendLiminal(porch::http::ResponseWriter& w) {
  static const auto* liminal =
      new std::shared_ptr<const std::string>(std::make_shared<const std::string>(kLiminalText));
  sendText(w, *liminal);
}

}  // namespace controllers_pages
