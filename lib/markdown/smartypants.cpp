/*
 * Turns one run of raw Markdown text into HTML, either with typographic punctuation or merely
 * escaped. The first path jumps from one trigger byte to the next, copies the plain stretch
 * between them as it is, and lets a switch decide from the neighbouring bytes what to write.
 * Quotes go through a table of neighbour classes and the caller's open/closed state, so runs must
 * come in document order with the same QuoteState. Both paths copy text between two NUL markers
 * without escaping it.
 */
#include "markdown/smartypants.h"

#include "markdown/scan.h"
#include "text/ascii.h"
#include "text/html.h"

namespace porch::markdown {

namespace {

// Marks the bytes the main loop must stop at; a new case in the switch is reached only if its byte
// is marked here. '0' is left out, so "0/5" starts no fraction.
struct Triggers {
  bool t[256] = {};
  constexpr Triggers() {
    for (unsigned char c : {'&', '<', '>', '"', '\'', '`', '(', '-', '.', '\0'}) t[c] = true;
    for (unsigned char c = '1'; c <= '9'; ++c) t[c] = true;
  }
};
constexpr Triggers kTriggers;

enum Class { kNone = 0, kSpace = 1, kPunct = 2, kOther = 3 };

Class classOf(int c) {
  if (c < 0) return kNone;
  if (c == 0) return kPunct;  // the edge of a verbatim reference: '&' or ';'
  if (IsMarkdownSpace(static_cast<unsigned char>(c))) return kSpace;
  if (IsMarkdownPunct(static_cast<unsigned char>(c))) return kPunct;
  return kOther;
}

bool boundary(int c) { return classOf(c) != kOther; }

// What a quote becomes, by the class of the character before it (row) and after it (column):
// 0 close, 1 open, 2 toggle.
constexpr int kQuoteRule[4][4] = {
    {2, 0, 0, 1},  // none
    {1, 2, 1, 1},  // space
    {0, 0, 2, 1},  // punctuation
    {0, 0, 0, 0},  // other
};

// The state is updated even when the table decides alone, so a later toggle starts from the quote
// last written. In "Hi" with quotes at both run edges, the first has none before and a letter
// after (open), the second a letter before (close).
void quote(int before, int after, bool& open, bool isDouble, std::string& out) {
  int r = kQuoteRule[classOf(before)][classOf(after)];
  open = r == 2 ? !open : r == 1;
  if (isDouble) {
    out += open ? "&ldquo;" : "&rdquo;";
  } else {
    out += open ? "&lsquo;" : "&rsquo;";
  }
}

}  // namespace

void Smartypants(std::string_view run, std::string& out, QuoteState& quotes,
                 const SmartypantsOptions& options) {
  const std::size_t n = run.size();
  // Yields -1 past the end, so lookahead needs no bounds check; the unsigned cast keeps bytes from
  // 0x80 up from turning negative.
  auto at = [&](std::size_t k) -> int { return k < n ? static_cast<unsigned char>(run[k]) : -1; };
  std::size_t i = 0;
  while (i < n) {
    std::size_t j =
        SkipUnmarked(reinterpret_cast<const unsigned char*>(run.data()), i, n, kTriggers.t);
    out.append(run.data() + i, j - i);
    i = j;
    if (i >= n) break;
    char c = run[i];
    int prev = i > 0 ? static_cast<unsigned char>(run[i - 1]) : -1;
    switch (c) {
      // With no second marker the rest of the run is copied, and i = n + 1 still ends the loop.
      case '\0': {
        std::size_t e = run.find('\0', i + 1);
        if (e == std::string_view::npos) e = n;
        out.append(run.data() + i + 1, e - i - 1);
        i = e + 1;
        break;
      }
      case '&':
      case '<':
      case '>':
        out += text::kHTMLEscapes.replacement[static_cast<unsigned char>(c)];
        ++i;
        break;
      case '"':
        quote(prev, at(i + 1), quotes.doubleOpen, true, out);
        ++i;
        break;
      case '\'': {
        int n1 = at(i + 1);
        if (n1 == '\'') {
          quote(prev, at(i + 2), quotes.doubleOpen, true, out);
          i += 2;
          break;
        }
        int t1 = n1 < 0 ? -1 : text::ToASCIILower(static_cast<char>(n1));
        int t2 = at(i + 2) < 0 ? -1 : text::ToASCIILower(static_cast<char>(at(i + 2)));
        // In "it's" the apostrophe is written without touching singleOpen, so an enclosing single
        // quotation stays open. Only the apostrophe is consumed; the letters follow as plain text.
        if ((t1 == 's' || t1 == 't' || t1 == 'm' || t1 == 'd') && boundary(at(i + 2))) {
          out += "&rsquo;";
        } else if (((t1 == 'r' && t2 == 'e') || (t1 == 'l' && t2 == 'l') ||
                    (t1 == 'v' && t2 == 'e')) &&
                   boundary(at(i + 3))) {
          out += "&rsquo;";
        } else {
          quote(prev, n1, quotes.singleOpen, false, out);
        }
        ++i;
        break;
      }
      case '`':
        if (at(i + 1) == '`') {
          quote(prev, at(i + 2), quotes.doubleOpen, true, out);
          i += 2;
        } else {
          out += '`';
          ++i;
        }
        break;
      case '(': {
        std::string_view rest = run.substr(i);
        if (text::StartsWithFoldASCII(rest, "(c)")) {
          out += "&copy;";
          i += 3;
        } else if (text::StartsWithFoldASCII(rest, "(r)")) {
          out += "&reg;";
          i += 3;
        } else if (text::StartsWithFoldASCII(rest, "(tm)")) {
          out += "&trade;";
          i += 4;
        } else {
          out += '(';
          ++i;
        }
        break;
      }
      case '-':
        if (options.dashes && at(i + 1) == '-') {
          // Three dashes are tested before two are settled on, or "---" would become a dash and a
          // stray hyphen.
          if (at(i + 2) == '-') {
            out += "&mdash;";
            i += 3;
          } else {
            out += options.latexDashes ? "&ndash;" : "&mdash;";
            i += 2;
          }
        } else {
          out += '-';
          ++i;
        }
        break;
      case '.':
        if (at(i + 1) == '.' && at(i + 2) == '.') {
          out += "&hellip;";
          i += 3;
        } else if (run.substr(i).starts_with(". . .")) {
          out += "&hellip;";
          i += 5;
        } else {
          out += '.';
          ++i;
        }
        break;
      default: {  // a digit from 1 to 9: perhaps a fraction
        std::size_t e = i;
        while (e < n && text::IsASCIIDigit(run[e])) ++e;
        bool done = false;
        // A slash on either side rules a fraction out, so "1/2/2020" stays as written.
        if (prev < 0 || (boundary(prev) && prev != '/')) {
          std::size_t slash = 0;
          if (e < n && run[e] == '/') {
            slash = 1;
          } else if (run.substr(e).starts_with("\xE2\x81\x84")) {
            // U+2044, the fraction slash, is three bytes in UTF-8. It counts only with
            // options.fractions, as the fixed entities below ask for slash == 1.
            slash = 3;
          }
          std::size_t k = e + slash;
          std::size_t m = k;
          while (slash > 0 && m < n && text::IsASCIIDigit(run[m])) ++m;
          int after = at(m);
          if (slash > 0 && m > k && (after < 0 || (boundary(after) && after != '/'))) {
            std::string_view num = run.substr(i, e - i);
            std::string_view den = run.substr(k, m - k);
            if (options.fractions) {
              out += "<sup>";
              out += num;
              out += "</sup>&frasl;<sub>";
              out += den;
              out += "</sub>";
              done = true;
            } else if (slash == 1 && num == "1" && den == "2") {
              out += "&frac12;";
              done = true;
            } else if (slash == 1 && num == "1" && den == "4") {
              out += "&frac14;";
              done = true;
            } else if (slash == 1 && num == "3" && den == "4") {
              out += "&frac34;";
              done = true;
            }
            if (done) i = m;
          }
        }
        // Copies the whole digit run, so its later digits are not tried as a numerator; the slash
        // and what follows are read in later rounds.
        if (!done) {
          out.append(run.data() + i, e - i);
          i = e;
        }
        break;
      }
    }
  }
}

// Alternates between escaping up to a marker and copying up to the next: a<, then &lt; between
// markers, gives a&lt;&lt;.
void EscapeRun(std::string_view run, std::string& out) {
  std::size_t i = 0;
  while (i < run.size()) {
    std::size_t z = run.find('\0', i);
    if (z == std::string_view::npos) z = run.size();
    EscapeHTML(out, run.substr(i, z - i));
    if (z >= run.size()) break;
    std::size_t e = run.find('\0', z + 1);
    if (e == std::string_view::npos) e = run.size();
    out.append(run.data() + z + 1, e - z - 1);
    i = e + 1;
  }
}

}  // namespace porch::markdown
