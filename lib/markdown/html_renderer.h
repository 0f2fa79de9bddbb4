#pragma once
// The HTML renderer's working state: the output buffer, the pending run of text that smart
// punctuation reads as one piece, the quote states and the heading ids given out so far.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markdown/document.h"
#include "markdown/inline_parser.h"
#include "markdown/markdown.h"
#include "markdown/smartypants.h"
#include "markdown/table_row.h"

namespace porch::markdown {

struct HTMLRenderer::State {
  explicit State(RenderOptions options);

  void render(const DocumentData& doc);
  void children(int parent, bool tight);
  void block(int idx, bool tight, bool last);
  void table(const TableData& t);
  void tableRow(std::string_view line, const std::vector<Align>& aligns, bool header);
  void inlines(std::string_view text);
  bool altText(const Inline& it);
  std::string_view autolinkText(const Inline& it) const;
  void flushRun();
  // The pending run: a view of the source while it is one piece, else a copy in runBuf.
  void runAppend(std::string_view v) {
    if (!runBuffered) {
      if (runView.empty()) {
        runView = v;
        return;
      }
      runBuf.assign(runView);
      runBuffered = true;
    }
    runBuf.append(v);
  }
  std::string& runBuffer() {
    if (!runBuffered) {
      runBuf.assign(runView);
      runBuffered = true;
    }
    return runBuf;
  }
  void runAppendBare(std::string_view address);
  void linkStart(std::string_view dest, std::string_view title, bool hasTitle);
  void openTarget(bool relative);
  std::string uniqueId(std::string_view id);

  RenderOptions options;
  bool smart = false;
  SmartypantsOptions smartOptions;
  SmartypantsOptions altOptions;  // inside image descriptions: no <sup>/<sub>
  QuoteState quotes;
  std::unordered_map<std::string, int> ids;
  const DocumentData* doc = nullptr;
  std::unique_ptr<InlineParser> parser;
  std::string out;
  std::string runBuf;
  std::string_view runView;
  bool runBuffered = false;
  int altDepth = 0;                   // image descriptions open: their items are alt text
  std::vector<const Inline*> images;  // the ImageOpen items of those descriptions
  std::vector<TableCell> cells;
  std::vector<std::int32_t> closing;
};

}  // namespace porch::markdown
