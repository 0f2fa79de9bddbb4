#pragma once
// `porch --check`: everything a start does up to listening, without a socket or a network
// request, reporting every problem found instead of stopping at the first.

#include <string>
#include <vector>

namespace app {

struct CheckReport {
  std::vector<std::string> Errors;    // each makes a start fail or a page answer 500
  std::vector<std::string> Warnings;  // what a start logs and goes on
};

// Checks the site in the working directory: config.json, every post file, every template
// file, the listener's settings, the route table, and every page rendered once (the main page,
// each index page, each post, the feed). Nothing is written but the report's lines.
CheckReport CheckSite();

// Runs CheckSite and writes its report on standard error, one line per problem ("error: …",
// "warning: …") and a summary; returns the exit status: 1 with any error, else 0.
int RunCheck();

}  // namespace app
