/*
 * Turns the parsed block tree into HTML by walking it depth first and appending to one string,
 * `out`. Blocks write their own tags and hand their text to `inlines`, which parses it with one
 * reused inline parser and goes through the resulting items in source order. Visible text is not
 * written at once but gathered in a run, and `flushRun` must come before any tag is appended, or
 * the text would land behind that tag. While an image description is open, `altText` handles the
 * items instead, so that they add text to the alt attribute and no markup.
 */
#include "markdown/html_renderer.h"

#include <algorithm>

#include "markdown/scan.h"
#include "text/ascii.h"

namespace porch::markdown {

namespace {

// A destination is relative when it stays on this site: empty, a fragment, an absolute path
// (not //host), or ./ and ../ paths.
bool isRelative(std::string_view d) {
  if (d.empty() || d[0] == '#') return true;
  if (d[0] == '/') return d.size() == 1 || d[1] != '/';
  // A bare name such as `page.html` matches none of these forms, so it counts as leaving the site.
  return d.starts_with("./") || d.starts_with("../");
}

// A bare address as written, backslash escapes removed, escaped for HTML; character references
// in it are kept.
void escapeBare(std::string& out, std::string_view s) {
  std::string decoded;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash before anything else, or at the very end, stands for itself: `a\_b` gives `a_b`,
    // but `a\zb` keeps its backslash.
    if (c == '\\' && i + 1 < s.size() && IsMarkdownPunct(s[i + 1])) {
      c = s[++i];
    } else if (c == '&') {
      int kind = 0;
      std::size_t len = ScanEntity(s.substr(i), kind, decoded);
      // The reference is copied raw because escaping its '&' again would turn `&amp;` into
      // `&amp;amp;`. Only the length is used here; the decoded form is ignored.
      if (len > 0) {
        out.append(s.substr(i, len));
        // The loop's own `++i` steps over the last byte of the reference.
        i += len - 1;
        continue;
      }
    }
    EscapeHTML(out, std::string_view(&c, 1));
  }
}

void appendCode(std::string& out, std::string_view code) {
  // Line ends become spaces; one space is stripped from each side when both have one.
  bool allSpace = code.find_first_not_of(" \n") == std::string_view::npos;
  // Code made only of spaces keeps them all. Empty code also counts as all space, so `front` and
  // `back` are not reached for it. The content " `` " becomes "``", which is how a span can start
  // or end with a backtick.
  if (!allSpace && code.size() >= 2 && (code.front() == ' ' || code.front() == '\n') &&
      (code.back() == ' ' || code.back() == '\n')) {
    code = code.substr(1, code.size() - 2);
  }
  // Marks where this span begins, so that the replacement below leaves the line ends already in
  // `out` alone.
  std::size_t start = out.size();
  EscapeHTML(out, code);
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\n', ' ');
}

const char* tagName(TagKind k, bool open) {
  switch (k) {
    case TagKind::Em:
      return open ? "<em>" : "</em>";
    case TagKind::Strong:
      return open ? "<strong>" : "</strong>";
    case TagKind::Del:
      return open ? "<del>" : "</del>";
  }
  return "";
}

// Each attribute brings its leading space, so the result can follow the tag name directly; a
// column without alignment adds nothing.
const char* alignAttr(Align a) {
  switch (a) {
    case Align::Left:
      return " align=\"left\"";
    case Align::Right:
      return " align=\"right\"";
    case Align::Center:
      return " align=\"center\"";
    case Align::None:
      break;
  }
  return "";
}

}  // namespace

HTMLRenderer::State::State(RenderOptions opts) : options(opts) {
  smart = opts.Has(RenderOption::Smartypants);
  // LaTeX dashes switch dashes on as well, so that option works without the plain one. None of
  // these settings matters unless `smart` is set, since `flushRun` otherwise only escapes.
  smartOptions.dashes =
      opts.Has(RenderOption::SmartypantsDashes) || opts.Has(RenderOption::SmartypantsLatexDashes);
  smartOptions.latexDashes = opts.Has(RenderOption::SmartypantsLatexDashes);
  smartOptions.fractions = opts.Has(RenderOption::SmartypantsFractions);
  altOptions = smartOptions;
  altOptions.fractions = false;
}

// Keeps a pointer to `d` and builds a parser over it, so the document must stay alive and
// unchanged until the walk ends.
void HTMLRenderer::State::render(const DocumentData& d) {
  doc = &d;
  parser = std::make_unique<InlineParser>(d);
  out.clear();
  // HTML is usually 1.2 to 1.5 times the Markdown; reserving more touches no extra memory.
  out.reserve(d.text.size() * 2 + 256);
  children(0, false);
}

// Siblings are followed in a loop and only nesting recurses, through `block`, so the stack depth
// follows the depth of the tree, not its length. The last child is the one whose `next` is
// negative.
void HTMLRenderer::State::children(int parent, bool tight) {
  for (int c = doc->blocks[parent].firstChild; c >= 0; c = doc->blocks[c].next) {
    block(c, tight, doc->blocks[c].next < 0);
  }
}

// Returns `id` or a numbered variant, and records it, so each call uses up a name. `ids` maps a
// name to the last number tried for it: three headings with id `a` get `a`, `a-1` and `a-2`.
std::string HTMLRenderer::State::uniqueId(std::string_view id) {
  std::string cur(id);
  while (true) {
    auto it = ids.find(cur);
    if (it == ids.end()) break;
    std::string next = cur + "-" + std::to_string(it->second + 1);
    if (ids.find(next) == ids.end()) {
      ++it->second;
      cur = std::move(next);
    } else {
      // The numbered name is already taken, perhaps by a heading that asked for it. With `a` and
      // `a-1` in use, another `a` moves on to `a-1`, finds that too, and ends as `a-1-1`. The name
      // grows each time, so the search ends.
      cur += "-1";
    }
  }
  ids.emplace(cur, 0);
  return cur;
}

void HTMLRenderer::State::block(int idx, bool tight, bool last) {
  const Block& b = doc->blocks[idx];
  switch (b.kind) {
    case BlockKind::Root:
      children(idx, false);
      break;
    case BlockKind::Paragraph:
      // A tight paragraph has no tags to separate it from what follows, so it ends its line only
      // if a sibling comes next; the last one leaves `</li>` or `</dd>` on the same line.
      if (tight) {
        inlines(b.text);
        if (!last) out += '\n';
      } else {
        out += "<p>";
        inlines(b.text);
        out += "</p>\n";
      }
      break;
    case BlockKind::Heading: {
      // Makes a single digit, so the level must be below ten.
      char level = static_cast<char>('0' + b.level);
      out += "<h";
      out += level;
      if (!b.info.empty()) {
        out += " id=\"";
        EscapeHTML(out, uniqueId(b.info));
        out += '"';
      }
      out += '>';
      inlines(b.text);
      out += "</h";
      out += level;
      out += ">\n";
      break;
    }
    case BlockKind::ThematicBreak:
      out += "<hr>\n";
      break;
    case BlockKind::CodeBlock: {
      out += "<pre><code";
      std::string_view info = b.info;
      // Only the first word of the info string names the language: `cpp numbered` gives
      // `language-cpp`.
      std::size_t sp = info.find_first_of(" \t");
      if (sp != std::string_view::npos) info = info.substr(0, sp);
      if (!info.empty()) {
        out += " class=\"language-";
        EscapeHTML(out, info);  // as written
        out += '"';
      }
      out += '>';
      if (b.fenced) {
        EscapeHTML(out, b.text);
      } else {
        // Indented code: each line loses four columns of indentation.
        std::string_view t = b.text;
        std::size_t p = 0;
        while (p < t.size()) {
          std::size_t e = t.find('\n', p);
          if (e == std::string_view::npos) e = t.size();
          int col = 0;
          std::size_t i = p;
          std::size_t pad = 0;
          // Stops after four columns or at the first other character, so a line with less
          // indentation loses just what it has. A tab runs to the next multiple of four: after one
          // space, (1 + 4) & ~3 is 4, so the space and the tab go together.
          while (i < e && col < 4 && (t[i] == ' ' || t[i] == '\t')) {
            if (t[i] == '\t') {
              int nc = (col + 4) & ~3;
              if (nc > 4) pad = static_cast<std::size_t>(nc - 4);
              col = nc;
            } else {
              ++col;
            }
            ++i;
          }
          out.append(pad, ' ');
          EscapeHTML(out, t.substr(i, e - i));
          // Every line gets a line end, even a last one that had none. A text that already ends in
          // one gains no extra empty line, because `p` then equals the size and the loop stops.
          out += '\n';
          p = e + 1;
        }
      }
      out += "</code></pre>\n";
      break;
    }
    case BlockKind::HtmlBlock:
      out += b.text;
      out += '\n';
      break;
    case BlockKind::MathBlock:
      out += "<p><span class=\"math display\">\\[";
      EscapeHTML(out, b.text);
      out += "\\]</span></p>\n";
      break;
    case BlockKind::BlockQuote:
      out += "<blockquote>\n";
      children(idx, false);
      out += "</blockquote>\n";
      break;
    case BlockKind::List:
      out += b.ordered ? "<ol>\n" : "<ul>\n";
      // Tightness is stored on the list and not on its items, so it is passed down here.
      for (int c = b.firstChild; c >= 0; c = doc->blocks[c].next) block(c, b.tight, false);
      out += b.ordered ? "</ol>\n" : "</ul>\n";
      break;
    case BlockKind::ListItem:
    case BlockKind::DefDesc: {
      // An item takes the tightness of its list from the argument; a definition carries its own
      // flag.
      bool t = b.kind == BlockKind::ListItem ? tight : b.tight;
      out += b.kind == BlockKind::ListItem ? "<li>" : "<dd>";
      int first = b.firstChild;
      // The line breaks after the opening tag unless a tight paragraph follows directly:
      // `<li>one</li>` when tight, `<li>` and then `<p>one</p>` on its own line when loose. An
      // empty item stays `<li></li>`.
      if (first >= 0 && !(t && doc->blocks[first].kind == BlockKind::Paragraph)) out += '\n';
      children(idx, t);
      out += b.kind == BlockKind::ListItem ? "</li>\n" : "</dd>\n";
      break;
    }
    case BlockKind::Table:
      table(doc->tables[b.table]);
      break;
    case BlockKind::DefList:
      out += "<dl>\n";
      children(idx, false);
      out += "</dl>\n";
      break;
    case BlockKind::DefTerm:
      out += "<dt>";
      inlines(b.text);
      out += "</dt>\n";
      break;
  }
}

// Fits a row to the column count of the table: surplus cells are dropped and missing ones are
// written empty. `cells` is shared scratch that the loop still reads while `inlines` runs, so
// nothing called from there may split another row.
void HTMLRenderer::State::tableRow(std::string_view line, const std::vector<Align>& aligns,
                                   bool header) {
  SplitTableRow(line, cells);
  const char* tag = header ? "th" : "td";
  out += "<tr>\n";
  std::size_t col = 0;
  std::size_t ncols = aligns.size();
  for (const TableCell& c : cells) {
    if (col >= ncols) break;
    // A span is cut at the right edge: with three columns, a cell of span 4 in the second column
    // gets `colspan="2"`. It takes the alignment of its first column.
    std::size_t span = std::min<std::size_t>(static_cast<std::size_t>(c.span), ncols - col);
    out += '<';
    out += tag;
    out += alignAttr(aligns[col]);
    if (span > 1) {
      out += " colspan=\"";
      out += std::to_string(span);
      out += '"';
    }
    out += '>';
    inlines(c.text);
    out += "</";
    out += tag;
    out += ">\n";
    col += span;
  }
  for (; col < ncols; ++col) {
    out += '<';
    out += tag;
    out += alignAttr(aligns[col]);
    out += "></";
    out += tag;
    out += ">\n";
  }
  out += "</tr>\n";
}

void HTMLRenderer::State::table(const TableData& t) {
  // The flag decides, not the caption text, and the closing part below tests the same flag, so
  // `figure` is opened and closed together.
  if (t.hasCaption) {
    out += "<figure";
    if (!t.captionId.empty()) {
      out += " id=\"";
      EscapeHTML(out, t.captionId);
      out += '"';
    }
    out += ">\n";
  }
  out += "<table>\n";
  if (!t.header.empty()) {
    out += "<thead>\n";
    for (std::string_view r : t.header) tableRow(r, t.aligns, true);
    out += "</thead>\n";
  }
  if (!t.body.empty()) {
    out += "<tbody>\n";
    for (std::string_view r : t.body) tableRow(r, t.aligns, false);
    out += "</tbody>\n";
  }
  if (!t.footer.empty()) {
    out += "<tfoot>\n";
    for (std::string_view r : t.footer) tableRow(r, t.aligns, false);
    out += "</tfoot>\n";
  }
  out += "</table>\n";
  if (t.hasCaption) {
    out += "<figcaption>";
    inlines(t.caption);
    out += "</figcaption>\n</figure>\n";
  }
}

// Writes the collected text and empties the run. The run is either a view of existing text or,
// once pieces had to be joined or changed, a buffer; `runBuffered` tells which. `quotes` is not
// reset here, so what it holds can carry across the tag between two runs.
void HTMLRenderer::State::flushRun() {
  std::string_view r = runBuffered ? std::string_view(runBuf) : runView;
  if (!r.empty()) {
    if (smart) {
      Smartypants(r, out, quotes, altDepth > 0 ? altOptions : smartOptions);
    } else {
      EscapeRun(r, out);
    }
  }
  runView = {};
  runBuf.clear();
  runBuffered = false;
}

// The text of a bare link, for the run: backslash escapes removed, references kept verbatim.
void HTMLRenderer::State::runAppendBare(std::string_view s) {
  // The text differs from the source once escapes are gone and marks are added, so it has to go to
  // the buffer; a view could not express it.
  std::string& b = runBuffer();
  std::string decoded;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && IsMarkdownPunct(s[i + 1])) {
      b += s[++i];
    } else if (c == '&') {
      int kind = 0;
      std::size_t len = ScanEntity(s.substr(i), kind, decoded);
      if (len > 0) {
        // A NUL on each side marks the reference for the flush, which would otherwise see a plain
        // '&'. The normalised input contains no NUL, so the marks cannot be confused with text.
        b += '\0';
        b.append(s.substr(i, len));
        b += '\0';
        i += len - 1;
      } else {
        b += c;
      }
    } else {
      b += c;
    }
  }
}

void HTMLRenderer::State::openTarget(bool relative) {
  if (!relative && options.Has(RenderOption::HrefTargetBlank)) out += " target=\"_blank\"";
}

void HTMLRenderer::State::linkStart(std::string_view dest, std::string_view title, bool hasTitle) {
  out += "<a href=\"";
  EscapeAttrUnescaped(out, dest);
  out += '"';
  openTarget(isRelative(dest));
  // A title that is present but empty still writes `title=""`.
  if (hasTitle) {
    out += " title=\"";
    EscapeAttrUnescaped(out, title);
    out += '"';
  }
  out += '>';
}

// What an autolink shows: its address; a mailto: address without the scheme.
std::string_view HTMLRenderer::State::autolinkText(const Inline& it) const {
  std::string_view address = parser->Content(it);
  // The length test leaves a bare `mailto:` whole, since removing the scheme would give a link
  // with no text.
  if (it.kind == InlineKind::AutoLink && address.size() > 7 &&
      text::StartsWithFoldASCII(address, "mailto:")) {
    return address.substr(7);
  }
  return address;
}

// The one place that decides what an image description holds: the alt attribute takes the text
// that each item shows, without any tag. Text is text there as anywhere (false: the caller
// writes it); emphasis leaves its unused delimiters, links their text, code spans, math and
// autolinks their content; a line break is a space and raw HTML nothing. A nested image adds
// its own description.
bool HTMLRenderer::State::altText(const Inline& it) {
  switch (it.kind) {
    case InlineKind::Text:
    case InlineKind::Char:
    case InlineKind::Entity:
    case InlineKind::Escaped:
    case InlineKind::SoftBreak:
      return false;
    case InlineKind::HardBreak:
      runAppend(" ");
      break;
    case InlineKind::Code:
    case InlineKind::Math:
      runAppend(parser->Content(it));
      break;
    case InlineKind::AutoLink:
    case InlineKind::AutoMail:
      runAppend(autolinkText(it));
      break;
    case InlineKind::BareLink:
      runAppendBare(parser->Text(it));
      break;
    case InlineKind::Delim:
      // `count` is the number of delimiter characters that emphasis did not use, so only those
      // show; with zero nothing is added.
      runAppend(parser->Text(it).substr(0, it.count));
      break;
    case InlineKind::LinkOpen:
    case InlineKind::LinkClose:
    case InlineKind::Html:
      break;
    case InlineKind::ImageOpen:
      images.push_back(&it);
      ++altDepth;
      break;
    case InlineKind::ImageClose: {
      // `images` has an entry for every level of `altDepth`, and this function runs only while the
      // depth is above zero, so the stack cannot be empty here.
      const Inline* img = images.back();
      images.pop_back();
      // Only the outermost image has a tag. In `![a ![b](x) c](y)` the inner close just lowers the
      // depth from 2 to 1, and the single `img` for `y` gets the description `a b c`.
      if (--altDepth > 0) break;
      flushRun();
      out += '"';
      const LinkInfo& l = parser->Links()[img->link];
      if (l.hasTitle) {
        out += " title=\"";
        EscapeAttrUnescaped(out, l.title);
        out += '"';
      }
      out += " />";
      break;
    }
  }
  return true;
}

void HTMLRenderer::State::inlines(std::string_view text) {
  if (text.size() > kMaxInlineText) {
    runAppend(text);
    flushRun();
    return;
  }
  // The items, tags and links read below belong to this parse, and `images` points into the items,
  // so the parser must not be given another text before the loop is done.
  parser->Parse(text);
  const std::vector<TagNode>& tags = parser->Tags();
  const std::string_view src = parser->Source();
  std::size_t pos = parser->Begin();  // plain text runs from here to the next item
  for (const Inline& it : parser->Items()) {
    // Stretches without an item are plain text. They are added before the test for an image, so
    // they reach an image description too. For `a *b*`, the gap before the first delimiter yields
    // `a `, and the next gap yields `b`.
    if (it.off > pos) runAppend(src.substr(pos, it.off - pos));
    // Widened before the addition, because a 32-bit sum could wrap near the size limit.
    pos = static_cast<std::size_t>(it.off) + it.len;
    if (altDepth > 0 && altText(it)) continue;
    switch (it.kind) {
      case InlineKind::Text:
        runAppend(parser->Text(it));
        break;
      case InlineKind::Escaped:
        runAppend(parser->Content(it));
        break;
      case InlineKind::Char:
        // For this kind `delim` holds the number of bytes in use in `bytes`.
        runAppend(std::string_view(it.bytes, static_cast<std::size_t>(it.delim)));
        break;
      case InlineKind::Entity: {
        std::string& b = runBuffer();
        // Marked with NULs as in `runAppendBare`, so the reference comes through as written.
        b += '\0';
        b += parser->Text(it);
        b += '\0';
        break;
      }
      case InlineKind::SoftBreak:
        // Stays in the run, so the text on both sides of the line end is still processed as one
        // piece.
        runAppend("\n");
        break;
      case InlineKind::HardBreak:
        flushRun();
        out += "<br>\n";
        break;
      case InlineKind::Code:
        flushRun();
        out += "<code>";
        appendCode(out, parser->Content(it));
        out += "</code>";
        break;
      case InlineKind::Delim: {
        // One delimiter run can end some emphasis and begin other, so the order is fixed: closing
        // tags, then unused characters, then opening tags. The text between them needs its own
        // flush before the opening tags.
        if (it.closeHead >= 0) {
          // The list holds the outermost tag first; the innermost closes first.
          flushRun();
          closing.clear();
          for (std::int32_t t = it.closeHead; t >= 0; t = tags[t].next) closing.push_back(t);
          // If the list holds `strong` and then `em`, walking it backwards writes
          // `</em></strong>`, which mirrors the order of opening.
          for (auto t = closing.rbegin(); t != closing.rend(); ++t) {
            out += tagName(tags[*t].kind, false);
          }
        }
        runAppend(parser->Text(it).substr(0, it.count));
        if (it.openHead >= 0) {
          flushRun();
          for (std::int32_t t = it.openHead; t >= 0; t = tags[t].next) {
            out += tagName(tags[t].kind, true);
          }
        }
        break;
      }
      case InlineKind::LinkOpen: {
        flushRun();
        const LinkInfo& l = parser->Links()[it.link];
        linkStart(l.dest, l.title, l.hasTitle);
        break;
      }
      case InlineKind::LinkClose:
        flushRun();
        out += "</a>";
        break;
      case InlineKind::ImageOpen:
        images.push_back(&it);
        altDepth = 1;
        flushRun();
        out += "<img src=\"";
        EscapeAttrUnescaped(out, parser->Links()[it.link].dest);
        // The tag stays open inside the attribute value. Items now go through `altText` until the
        // matching close ends the quote, adds the title and finishes the tag.
        out += "\" alt=\"";
        break;
      case InlineKind::ImageClose:  // read as alt text, after its ImageOpen
        break;
      case InlineKind::AutoLink:
      case InlineKind::AutoMail: {
        flushRun();
        std::string_view address = parser->Content(it);
        out += "<a href=\"";
        if (it.kind == InlineKind::AutoMail) out += "mailto:";
        EscapeHTML(out, address);
        out += '"';
        // A mail address is passed as not relative, so it gets the new-window target when that
        // option is on.
        openTarget(it.kind == InlineKind::AutoLink && isRelative(address));
        out += '>';
        EscapeHTML(out, autolinkText(it));
        out += "</a>";
        break;
      }
      case InlineKind::BareLink:
        flushRun();
        out += "<a href=\"";
        escapeBare(out, parser->Text(it));
        out += '"';
        openTarget(false);
        out += '>';
        // Unlike the address in `href`, the visible text goes through the run, so smart
        // punctuation applies to it when enabled. An autolink's text is only escaped.
        runAppendBare(parser->Text(it));
        flushRun();
        out += "</a>";
        break;
      case InlineKind::Html:
        flushRun();
        out += parser->Text(it);
        break;
      case InlineKind::Math:
        flushRun();
        out += "<span class=\"math inline\">\\(";
        EscapeHTML(out, parser->Content(it));
        out += "\\)</span>";
        break;
    }
  }
  // Text after the last item, or the whole text when there are no items.
  if (parser->End() > pos) runAppend(src.substr(pos, parser->End() - pos));
  flushRun();
  // An image left open by malformed nesting never leaves an attribute unterminated.
  if (altDepth > 0) out += "\" />";
  // The next text must start outside any image, and the pointers in `images` must not outlive the
  // items they refer to.
  altDepth = 0;
  images.clear();
}

HTMLRenderer::HTMLRenderer(RenderOptions options) : state_(std::make_unique<State>(options)) {}
HTMLRenderer::~HTMLRenderer() = default;

std::string HTMLRenderer::Render(const Document& document) {
  state_->render(document.Data());
  // Hands the string over without a copy; `render` clears `out` before it is used again, so the
  // renderer can take another document.
  return std::move(state_->out);
}

}  // namespace porch::markdown
