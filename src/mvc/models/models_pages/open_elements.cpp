/*
 * Replays a fragment's tags and text against two lists: the stack of open elements, and the active
 * formatting elements, each tied by id to its stack entry. StartTag and EndTag deal with SVG and
 * MathML first, then pick a rule by the tag's name, which closes what the tag implies before
 * pushing or popping. A formatting entry whose id has left the stack is pending: text and many
 * start tags push it again under a new id. EndTags only reads both lists. Tags must come in
 * document order, as each rule depends on what is open.
 */
#include "mvc/models/models_pages/open_elements.h"

#include <algorithm>
#include <initializer_list>

namespace models_pages {
namespace {

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isHeading(std::string_view n) {
  // "hr" has the right length but fails the digit test, so it is no heading.
  return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6';
}

// Elements with no end tag; a start tag opens nothing.
bool isVoid(std::string_view n) {
  return oneOf(n,
               {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
                "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

bool isFormatting(std::string_view n) {
  return oneOf(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                   "strong", "tt", "u"});
}

// HTML's "special" elements: an end tag of another element does not close past them.
bool isSpecial(std::string_view n, bool foreign) {
  // The flag picks the list because a name counts only in its own vocabulary: "desc" is a boundary
  // inside SVG but not in HTML, and "table" is the other way round.
  if (foreign) {
    return oneOf(
        n, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title"});
  }
  return isHeading(n) ||
         oneOf(n, {"address",    "applet",   "area",       "article",  "aside",   "base",
                   "basefont",   "bgsound",  "blockquote", "body",     "br",      "button",
                   "caption",    "center",   "col",        "colgroup", "dd",      "details",
                   "dir",        "div",      "dl",         "dt",       "embed",   "fieldset",
                   "figcaption", "figure",   "footer",     "form",     "frame",   "frameset",
                   "head",       "header",   "hgroup",     "hr",       "html",    "iframe",
                   "img",        "input",    "keygen",     "li",       "link",    "listing",
                   "main",       "marquee",  "menu",       "meta",     "nav",     "noembed",
                   "noframes",   "noscript", "object",     "ol",       "p",       "param",
                   "plaintext",  "pre",      "script",     "search",   "section", "select",
                   "source",     "style",    "summary",    "table",    "tbody",   "td",
                   "template",   "textarea", "tfoot",      "th",       "thead",   "title",
                   "tr",         "track",    "ul",         "wbr",      "xmp"});
}

// Start tags that close an open p first.
bool closesP(std::string_view n) {
  return isHeading(n) ||
         oneOf(n, {"address", "article", "aside",  "blockquote", "center",     "details", "dialog",
                   "dir",     "div",     "dl",     "fieldset",   "figcaption", "figure",  "footer",
                   "form",    "header",  "hgroup", "hr",         "listing",    "main",    "menu",
                   "nav",     "ol",      "p",      "plaintext",  "pre",        "search",  "section",
                   "summary", "table",   "ul",     "xmp"});
}

// End tags that close their element, and whatever is open inside it, when it is in scope.
bool isBlockEnd(std::string_view n) {
  return oneOf(n,
               {"address", "article", "aside",  "blockquote", "button",   "center",     "details",
                "dialog",  "dir",     "div",    "dl",         "fieldset", "figcaption", "figure",
                "footer",  "form",    "header", "hgroup",     "listing",  "main",       "menu",
                "nav",     "ol",      "pre",    "search",     "section",  "summary",    "ul"});
}

bool hasImpliedEndTag(std::string_view n) {
  return oneOf(n, {"dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt", "rtc"});
}

// Start tags that leave SVG or MathML for HTML.
bool breaksOutOfForeign(std::string_view n) {
  return isHeading(n) ||
         oneOf(n, {"b",   "big",   "blockquote", "body",  "br",    "center", "code",   "dd",
                   "div", "dl",    "dt",         "em",    "embed", "head",   "hr",     "i",
                   "img", "li",    "listing",    "menu",  "meta",  "nobr",   "ol",     "p",
                   "pre", "ruby",  "s",          "small", "span",  "strong", "strike", "sub",
                   "sup", "table", "tt",         "u",     "ul",    "var"});
}

bool isTableSection(std::string_view n) { return oneOf(n, {"tbody", "thead", "tfoot"}); }

}  // namespace

// SVG and MathML elements whose content is HTML again.
bool OpenElements::isIntegrationPoint(std::string_view n) {
  // With one of these on top InForeignContent is false, so StartTag uses HTML's rules though the
  // element itself stays marked foreign: in `<svg><desc><p>` the p is an HTML element.
  return oneOf(n, {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext"});
}

void OpenElements::push(std::string_view name, bool foreign) {
  // Ids start at 1, which leaves 0 for markers. A fresh id per push tells a reopened element from
  // an earlier one of the same name.
  stack_.push_back({std::string(name), foreign, nextId_++});
}

void OpenElements::pushFormatting(std::string_view name) {
  push(name, false);
  // The push must come first: the entry takes its id from the new top of the stack.
  formatting_.push_back({std::string(name), stack_.back().id});
}

// Drops the entries after the last marker and the marker itself; without a marker the whole list
// is emptied.
void OpenElements::clearFormattingToMarker() {
  while (!formatting_.empty()) {
    bool marker = formatting_.back().id == 0;
    formatting_.pop_back();
    if (marker) return;
  }
}

std::size_t OpenElements::stackIndex(std::uint32_t id) const {
  for (std::size_t i = stack_.size(); i-- > 0;) {
    if (stack_[i].id == id) return i;
  }
  return std::string_view::npos;
}

bool OpenElements::onStack(std::uint32_t id) const {
  return stackIndex(id) != std::string_view::npos;
}

bool OpenElements::inScope(std::string_view name,
                           std::initializer_list<std::string_view> extra) const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    // The name is tested before the boundaries, so a table can be found although "table" is itself
    // a boundary. With [p, table, td] open, a search for p stops at td and fails.
    if (!it->foreign && it->name == name) return true;
    if (it->foreign) {
      // Plain SVG and MathML elements are passed over; only those that can hold HTML shut off what
      // lies outside them.
      if (isIntegrationPoint(it->name) || it->name == "annotation-xml") return false;
      continue;
    }
    if (oneOf(it->name, {"applet", "caption", "html", "table", "td", "th", "marquee", "object",
                         "template"}) ||
        oneOf(it->name, extra)) {
      return false;
    }
  }
  return false;
}

// Cells and captions are no boundary here, so from inside a td the tr and table around it are
// found, while an inner table hides the rows of an outer one.
bool OpenElements::inTableScope(std::string_view name) const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (!it->foreign && it->name == name) return true;
    if (!it->foreign && oneOf(it->name, {"html", "table", "template"})) return false;
  }
  return false;
}

// Without such an element this would empty the stack, so callers make sure first that it is open.
void OpenElements::popThrough(std::string_view name) {
  while (!stack_.empty()) {
    bool found = !stack_.back().foreign && stack_.back().name == name;
    stack_.pop_back();
    if (found) return;
  }
}

void OpenElements::PopCurrent() {
  if (!stack_.empty()) stack_.pop_back();
}

// Stops at `except` rather than skipping it: with [ul, li, p] and "li", p is popped and li stays.
// The empty default spares no element.
void OpenElements::generateImpliedEndTags(std::string_view except) {
  while (!stack_.empty() && !stack_.back().foreign && stack_.back().name != except &&
         hasImpliedEndTag(stack_.back().name)) {
    stack_.pop_back();
  }
}

void OpenElements::closeP() {
  // Button scope leaves a p outside an open button alone: with [p, button] open, a new div does
  // not close the p.
  if (!inButtonScope("p")) return;
  generateImpliedEndTags("p");
  popThrough("p");
}

// Ends the innermost cell, td or th alike; the caller has checked that one is open. Clearing to
// the marker keeps a b left open in this cell from reopening in the next.
void OpenElements::closeCell() {
  generateImpliedEndTags();
  while (!stack_.empty()) {
    bool cell = !stack_.back().foreign && oneOf(stack_.back().name, {"td", "th"});
    stack_.pop_back();
    if (cell) break;
  }
  clearFormattingToMarker();
}

// For `<p><b><i>x</p>y`, the end tag takes p, b and i (ids 1, 2, 3) off the stack but leaves b and
// i listed. The y then finds neither open, so the walk goes back to b and both are pushed again,
// as ids 4 and 5.
void OpenElements::reconstructFormatting() {
  if (formatting_.empty()) return;
  std::size_t i = formatting_.size();
  // Back to the entry after the last marker or the last entry still open.
  while (i > 0 && formatting_[i - 1].id != 0 && !onStack(formatting_[i - 1].id)) i--;
  for (; i < formatting_.size(); i++) {
    push(formatting_[i].name, false);
    // Without the new id the entry would still look closed and would be opened again at the next
    // text.
    formatting_[i].id = stack_.back().id;
  }
}

bool OpenElements::Text() {
  const std::size_t before = stack_.size();
  reconstructFormatting();
  // Reconstruction only pushes, so a changed size means that something was reopened.
  return stack_.size() != before;
}

void OpenElements::anyOtherEndTag(std::string_view name) {
  for (std::size_t i = stack_.size(); i-- > 0;) {
    const Element& node = stack_[i];
    if (!node.foreign && node.name == name) {
      // The implied end tags stop at `name`, so index i is still on the stack; resizing to i then
      // removes the element with all that is open inside it.
      generateImpliedEndTags(name);
      stack_.resize(std::min(i, stack_.size()));
      return;
    }
    // A special element met first makes the end tag void: with [span, div] open, `</span>` changes
    // nothing.
    if (isSpecial(node.name, node.foreign)) return;
  }
}

// How an end tag of a formatting element closes it when other elements were opened inside it
// and left open: blocks inside it stay open, and the formatting goes on inside them.
void OpenElements::adoptionAgency(std::string_view name) {
  if (!stack_.empty() && !stack_.back().foreign && stack_.back().name == name) {
    std::uint32_t id = stack_.back().id;
    bool listed = std::any_of(formatting_.begin(), formatting_.end(),
                              [&](const Formatting& f) { return f.id == id; });
    // An element on top without a list entry simply closes, as there is no formatting to carry on.
    if (!listed) {
      stack_.pop_back();
      return;
    }
  }
  // Each round moves the formatting element inside one more block. The limit of eight is the one
  // HTML's algorithm sets, and it bounds the work on deep nesting.
  for (int round = 0; round < 8; round++) {
    // The formatting element: the last one of that name after the last marker.
    std::size_t fe = formatting_.size();
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      // An end tag inside a cell or object cannot reach formatting that was opened outside it.
      if (formatting_[i].id == 0) break;
      if (formatting_[i].name == name) {
        fe = i;
        break;
      }
    }
    if (fe == formatting_.size()) {
      anyOtherEndTag(name);
      return;
    }
    const std::uint32_t feId = formatting_[fe].id;
    const std::size_t at = stackIndex(feId);
    // The element is already closed and only its entry is left. Erasing it keeps later text from
    // reopening it: in `<p><b>x</p></b>y` the y is not bold.
    if (at == std::string_view::npos) {
      formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(fe));
      return;
    }
    // Open but behind a scope boundary such as a table: the tag is ignored and both lists stay as
    // they are.
    if (!inScope(name)) return;
    std::size_t block = stack_.size();
    for (std::size_t i = at + 1; i < stack_.size(); i++) {
      if (isSpecial(stack_[i].name, stack_[i].foreign)) {
        block = i;
        break;
      }
    }
    // No block inside: the element closes with everything in it, but other entries stay listed.
    // After `<b><i>x</b>y` the i is opened again for the y.
    if (block == stack_.size()) {
      stack_.resize(at);
      formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(fe));
      return;
    }
    // Between the formatting element and the furthest block, the formatting elements nearest
    // the block (three at most) move inside it as copies; the other elements there are closed.
    std::vector<Element> kept;
    int counted = 0;
    for (std::size_t i = block; i-- > at + 1;) {
      // Elements without an entry count too. In `<b><i><em><u><s><div>`, `</b>` counts outward
      // from the div: s, u and em are kept, while i comes fourth and loses its entry, so it will
      // not reopen.
      counted++;
      auto listed = std::find_if(formatting_.begin(), formatting_.end(),
                                 [&](const Formatting& f) { return f.id == stack_[i].id; });
      if (listed == formatting_.end()) continue;
      if (counted > 3) {
        formatting_.erase(listed);
        continue;
      }
      // Inserting at the front restores the outermost-first order. The element keeps its id, so
      // its list entry still counts as open.
      kept.insert(kept.begin(), stack_[i]);
    }
    // The new stack is the outer elements, the kept ones, the block, the copy, then what was open
    // inside the block. For `<b><div><p>` and `</b>`, round one gives [div, b, p], round two [div,
    // p, b], and round three finds no block and closes the b.
    std::vector<Element> next(stack_.begin(), stack_.begin() + static_cast<std::ptrdiff_t>(at));
    next.insert(next.end(), kept.begin(), kept.end());
    next.push_back(stack_[block]);
    // A copy of the formatting element now holds what the block held.
    Element copy{std::string(name), false, nextId_++};
    next.push_back(copy);
    next.insert(next.end(), stack_.begin() + static_cast<std::ptrdiff_t>(block) + 1, stack_.end());
    stack_ = std::move(next);
    // The entry must follow the copy, or the next round would take the formatting element for
    // closed and stop.
    for (Formatting& f : formatting_) {
      if (f.id == feId) f.id = copy.id;
    }
  }
}

void OpenElements::StartTag(std::string_view name, bool selfClosing) {
  // Foreign elements skip the HTML rules below whatever their name, so an `a` inside an SVG gets
  // no formatting entry and is never reopened.
  if (InForeignContent() && !breaksOutOfForeign(name)) {
    if (!selfClosing) push(name, true);
    return;
  }
  while (InForeignContent()) stack_.pop_back();  // a breakout tag ends the SVG or MathML

  if (name == "svg" || name == "math") {
    reconstructFormatting();
    if (!selfClosing) push(name, true);
    return;
  }
  // These belong to the page around the fragment, so they open nothing here.
  if (oneOf(name, {"html", "head", "body", "frameset"})) return;
  if (name == "li" || name == "dd" || name == "dt") {
    // An open item of the same kind ends, unless a block other than address, div or p lies
    // between.
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Element& node = stack_[i];
      bool same = !node.foreign &&
                  (name == "li" ? node.name == "li" : (node.name == "dd" || node.name == "dt"));
      if (same) {
        // A copy, because node lives in the stack that the next calls pop. It can also differ from
        // `name`: a new dd ends an open dt.
        std::string item = node.name;
        generateImpliedEndTags(item);
        popThrough(item);
        break;
      }
      // An inner list stops the walk: with [ul, li, ul] open, a new li leaves the outer li open.
      if (isSpecial(node.name, node.foreign) && !oneOf(node.name, {"address", "div", "p"})) {
        break;
      }
    }
    closeP();
    push(name, false);
    return;
  }
  if (closesP(name)) {
    closeP();
    // Only a heading that is the current element ends: `<h1><h2>` closes the h1, but in
    // `<h1><em><h2>` the h2 opens inside both.
    if (isHeading(name) && !stack_.empty() && !stack_.back().foreign &&
        isHeading(stack_.back().name)) {
      stack_.pop_back();
    }
    // This concerns hr, which closes a p but has no content to hold open.
    if (!isVoid(name)) push(name, false);
    return;
  }
  if (name == "button") {
    // Buttons do not nest, so a second one ends the first.
    if (inScope("button")) {
      generateImpliedEndTags();
      popThrough("button");
    }
    reconstructFormatting();
    push(name, false);
    return;
  }
  if (name == "a") {
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      if (formatting_[i].id == 0) break;
      if (formatting_[i].name != "a") continue;
      // Links do not nest. The adoption agency can return with the old link still open, as in
      // `<a><table><a>`, where the table hides it, so the id is saved first and the link is then
      // erased from both lists.
      const std::uint32_t id = formatting_[i].id;
      adoptionAgency("a");
      std::erase_if(formatting_, [&](const Formatting& f) { return f.id == id; });
      std::erase_if(stack_, [&](const Element& e) { return e.id == id; });
      break;
    }
    reconstructFormatting();
    pushFormatting(name);
    return;
  }
  if (name == "nobr") {
    // Pending formatting is reopened before the test, so that a nobr among it counts as open. The
    // adoption agency may close more formatting, hence the second call.
    reconstructFormatting();
    if (inScope("nobr")) {
      adoptionAgency("nobr");
      reconstructFormatting();
    }
    pushFormatting(name);
    return;
  }
  if (isFormatting(name)) {
    reconstructFormatting();
    pushFormatting(name);
    return;
  }
  if (oneOf(name, {"applet", "marquee", "object"})) {
    reconstructFormatting();
    push(name, false);
    // The marker goes in after formatting has been reopened, so it separates what was opened
    // outside from what is opened inside; the end tag clears back to it.
    insertMarker();
    return;
  }
  if (oneOf(name, {"td", "th", "tr", "caption", "colgroup"}) || isTableSection(name)) {
    // Parts of a table: outside one they are ignored; inside, each ends the open part it
    // cannot stand in.
    if (!inTableScope("table")) return;
    // Parts close from the inside out. The cell must go first, since popping through the tr would
    // remove it but leave its marker. With [table, tbody, tr, td] open, a new tbody ends the td,
    // the tr and the old tbody, leaving [table, tbody].
    if (inTableScope("td") || inTableScope("th")) closeCell();
    if (name != "td" && name != "th" && inTableScope("tr")) popThrough("tr");
    if ((isTableSection(name) || name == "caption" || name == "colgroup")) {
      for (std::string_view section : {"tbody", "thead", "tfoot"}) {
        if (inTableScope(section)) popThrough(section);
      }
    }
    push(name, false);
    if (name == "td" || name == "th" || name == "caption") insertMarker();
    return;
  }
  if (name == "option" || name == "optgroup") {
    if (!stack_.empty() && !stack_.back().foreign && stack_.back().name == "option") {
      stack_.pop_back();
    }
    reconstructFormatting();
    push(name, false);
    return;
  }
  if (oneOf(name, {"rb", "rtc", "rp", "rt"})) {
    // An rp or rt may stand in an open rtc, so that one is spared; an rb or rtc ends it.
    if (inScope("ruby")) generateImpliedEndTags(name == "rp" || name == "rt" ? "rtc" : "");
    push(name, false);
    return;
  }
  if (isVoid(name)) {
    // A void element is content too: after `<p><b>x</p>`, an img opens the b again around itself.
    reconstructFormatting();
    return;
  }
  reconstructFormatting();
  push(name, false);
}

void OpenElements::EndTag(std::string_view name) {
  if (!stack_.empty() && stack_.back().foreign) {
    // Closes the SVG or MathML element of that name, or, past them, is an HTML end tag.
    for (std::size_t i = stack_.size(); i-- > 0;) {
      // The search ends at the nearest HTML element. With [div, svg, g] open, `</svg>` leaves
      // [div], while `</div>` finds no foreign match and goes on to the HTML rules, which close
      // all three.
      if (!stack_[i].foreign) break;
      if (stack_[i].name == name) {
        stack_.resize(i);
        return;
      }
    }
  }
  if (oneOf(name, {"html", "body", "br"})) return;
  if (name == "p") {
    closeP();  // an end tag of no open p stands for an empty p, which changes nothing
    return;
  }
  if (name == "li") {
    // The list boundaries protect an outer item: with [ul, li, ul] open, `</li>` is ignored.
    if (!inScope("li", {"ol", "ul"})) return;
    generateImpliedEndTags("li");
    popThrough("li");
    return;
  }
  if (name == "dd" || name == "dt") {
    if (!inScope(name)) return;
    generateImpliedEndTags(name);
    popThrough(name);
    return;
  }
  if (isHeading(name)) {
    bool any = false;
    // An end tag of any level closes the innermost open heading, so `</h3>` ends an h1.
    for (std::string_view h : {"h1", "h2", "h3", "h4", "h5", "h6"}) any = any || inScope(h);
    if (!any) return;
    generateImpliedEndTags();
    while (!stack_.empty()) {
      bool heading = !stack_.back().foreign && isHeading(stack_.back().name);
      stack_.pop_back();
      if (heading) return;
    }
    return;
  }
  if (isBlockEnd(name)) {
    if (!inScope(name)) return;
    generateImpliedEndTags();
    popThrough(name);
    return;
  }
  if (oneOf(name, {"applet", "marquee", "object"})) {
    if (!inScope(name)) return;
    generateImpliedEndTags();
    popThrough(name);
    clearFormattingToMarker();
    return;
  }
  if (isFormatting(name)) {
    adoptionAgency(name);
    return;
  }
  if (name == "td" || name == "th" || name == "caption") {
    if (!inTableScope(name)) return;
    generateImpliedEndTags();
    popThrough(name);
    clearFormattingToMarker();
    return;
  }
  if (name == "table" || name == "tr" || isTableSection(name)) {
    if (!inTableScope(name)) return;
    popThrough(name);
    return;
  }
  anyOtherEndTag(name);
}

// Both lists are outermost first, so both are read backwards. For `<p><b>x</p>` the stack is
// empty, yet the result is "</b>", because the b is still pending and would otherwise spread to
// the text that follows.
std::string OpenElements::EndTags() const {
  std::string out;
  // Formatting elements that a misnested end tag closed but the next text would open again.
  for (auto it = formatting_.rbegin(); it != formatting_.rend(); ++it) {
    if (it->id != 0 && !onStack(it->id)) out.append("</").append(it->name).append(">");
  }
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    out.append("</").append(it->name).append(">");
  }
  return out;
}

}  // namespace models_pages
