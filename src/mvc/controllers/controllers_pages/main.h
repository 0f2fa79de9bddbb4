#pragma once
// The "/" route: the main page for every path no other route takes, and the fixed answers to
// the request methods COUNT, LOVE and LIMINAL.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.h"
#include "http/http.h"
#include "mvc/models/app.h"

namespace controllers_pages {

// Where the COUNT answer comes from: (serviceName, grepPattern, hoursAgo).
using CountFunc =
    std::function<porch::Result<std::string>(const std::string&, const std::string&, std::int64_t)>;

// The same without waiting: hands the outcome to a function, then or later, on any thread.
using CountDone = std::function<void(porch::Result<std::string>)>;
using AsyncCountFunc =
    std::function<void(const std::string&, const std::string&, std::int64_t, CountDone)>;

// The handler of "/". count stands in for the journal in tests. A COUNT answer is deferred
// (ResponseWriter::Defer) and finished when the count has come.
porch::http::Handler MainPageHandler(std::shared_ptr<const models::App> app);
porch::http::Handler MainPageHandler(std::shared_ptr<const models::App> app, CountFunc count);
porch::http::Handler MainPageHandler(std::shared_ptr<const models::App> app, AsyncCountFunc count);

// The cache key of the main page, whatever path led to it.
inline constexpr std::string_view kMainPageKey = "main.gohtml";

// The fixed LIMINAL answer: one sentence and a newline.
extern const std::string_view kLiminalText;

void sendMainPage(porch::http::ResponseWriter& w, const models::PageForm& form);
void sendCount(porch::http::ResponseWriter& w, std::string data);
void sendLove(porch::http::ResponseWriter& w);
void sendLiminal(porch::http::ResponseWriter& w);

}  // namespace controllers_pages
