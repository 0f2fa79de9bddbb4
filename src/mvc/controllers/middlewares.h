#pragma once
// The middleware chain that wraps every routed handler, and the request log it writes.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/http.h"

namespace controllers {

// Takes a handler and returns a handler that wraps it.
using Middleware = std::function<porch::http::Handler(porch::http::Handler)>;

// The chain every route is wrapped in: the logging middleware alone. Built once during static
// initialisation, before main runs, and never changed.
extern const Middleware MiddlewaresChain;

// Applies the middlewares to a final handler; the first listed is the outermost (it sees the
// request first and finishes last). With no middlewares the final handler is returned as is.
Middleware createMiddlewaresChain(std::vector<Middleware> middlewares);

// Serves each request through next, then logs "METHOD PATH DURATION" as one line: the method as
// received, the decoded path without its query, and the time next took on the monotonic clock.
// So that a request is one readable record, also under journald, the method and the path are
// written with "%" as %25, control bytes (C0, DEL, C1), the line and paragraph separators
// (U+2028, U+2029), the bidirectional controls (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069)
// and bytes that are not valid UTF-8 as %XX, and each cut where it would take more than 8 KiB as
// written, so that it stays within 8 KiB with a mark saying how much was left out.
porch::http::Handler loggingMiddleware(porch::http::Handler next);

// A duration in the compact unit form of the request log ("0s", "850ns", "1.5µs", "1.234567ms",
// "1m1s", "2h3m4.000000005s"): the largest fitting unit, exact decimals with trailing zeros
// dropped.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace controllers
