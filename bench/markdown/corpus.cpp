/*
 * Generates Markdown text for the benchmarks, in two independent ways. The realistic corpus is
 * drawn from a small seeded generator that is passed by reference down from posts to paragraphs,
 * sentences and words; every draw advances the shared state, so adding, removing or reordering one
 * draw changes all the text after it and makes timings incomparable with earlier ones. The
 * pathological inputs use no randomness: each name selects a short pattern that is repeated, or
 * varied by a counter, until the requested size is reached.
 */
#include "corpus.h"

#include <cstdint>

namespace porch::markdown::bench {

namespace {

// Linear congruential generator whose state wraps modulo 2^64. It is meant for repeatable text,
// not for statistical quality.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint32_t next() {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the upper 31 bits, because the low bits of such a generator repeat with short periods.
    return static_cast<std::uint32_t>(s_ >> 33);
  }
  // Gives 0 to n - 1; n must not be zero.
  std::size_t below(std::size_t n) { return next() % n; }
  // chance(20) is true for the draws 0 to 19 out of 0 to 99.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

 private:
  std::uint64_t s_;
};

// Besides plain words the list has apostrophes, underscores within a word and multi-byte UTF-8
// letters, so ordinary text also reaches the converter's handling of those.
constexpr std::string_view kWords[] = {
    "the",       "quick",   "server",
    "renders",   "posts",   "markdown",
    "with",      "tables",  "and",
    "code",      "a",       "little",
    "history",   "of",      "music",
    "played",    "last",    "night",
    "while",     "writing", "about",
    "parsers",   "linear",  "time",
    "delimiter", "stack",   "blocks",
    "inline",    "links",   "images",
    "quotes",    "lists",   "snake_case_name",
    "it's",      "don't",   "we're",
    "they'll",   "I've",    "café",
    "naïve",     "über",    "résumé",
    "is",        "to",      "in",
    "on",        "for",
};

// Blanks go only between words, so callers add their own separator before and after.
void words(Rng& r, std::string& out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kWords[r.below(sizeof kWords / sizeof kWords[0])];
  }
}

// One sentence with a random piece of inline markup.
void sentence(Rng& r, std::string& out) {
  words(r, out, 3 + r.below(6));
  out += ' ';
  // Sixteen of the 18 draws add markup or special text; 16 and 17 fall to the default and add four
  // plain words.
  switch (r.below(18)) {
    case 0:
      out += "*emphasis here*";
      break;
    case 1:
      out += "**strong words**";
      break;
    case 2:
      out += "`std::vector<int> v`";
      break;
    case 3:
      out += "[a link](https://example.com/posts/" + std::to_string(r.below(999)) + ")";
      break;
    case 4:
      out += "[home](/) and [top](#top)";
      break;
    case 5:
      out += "\"a quotation\" -- with dashes --- and more...";
      break;
    case 6:
      out += "about 1/2 or 3/4 of it (c) 2024";
      break;
    case 7:
      out += "the formula $e^{i\\pi} + 1 = 0$";
      break;
    case 8:
      out += "see https://www.example.org/wiki/Page_(thing).";
      break;
    case 9:
      out += "~~struck out~~ text";
      break;
    case 10:
      out += "AT&amp;T &copy; &#8212; &lt;tag&gt;";
      break;
    case 11:
      out += "![an image](/static/img" + std::to_string(r.below(99)) + ".png \"Title\")";
      break;
    case 12:
      // Picks ref0 to ref4, the labels that post() defines at its end; keep the two ranges equal.
      out += "[a reference][ref" + std::to_string(r.below(5)) + "]";
      break;
    case 13:
      out += "<span class=\"note\">inline html</span>";
      break;
    case 14:
      out += "_underscored_ and word_text_";
      break;
    case 15:
      out += "<https://autolink.example.net/x>";
      break;
    default:
      words(r, out, 4);
      break;
  }
  out += r.chance(20) ? "? " : ". ";
}

void paragraph(Rng& r, std::string& out) {
  std::size_t lines = 1 + r.below(4);
  for (std::size_t l = 0; l < lines; ++l) {
    sentence(r, out);
    sentence(r, out);
    // The sentence already ends in one blank, so this makes two before the newline, which Markdown
    // reads as a hard break.
    if (r.chance(10)) out += " ";  // a hard break now and then
    out += '\n';
  }
  // The blank line ends the paragraph; without it the next block could be read as its
  // continuation.
  out += '\n';
}

// Appends one post: a title with an id unique to its index, 4 to 9 random sections, then the link
// definitions and a raw HTML block.
void post(Rng& r, std::string& out, std::size_t index) {
  out += "# Post number " + std::to_string(index) + " {#post-" + std::to_string(index) + "}\n\n";
  std::size_t sections = 4 + r.below(6);
  for (std::size_t s = 0; s < sections; ++s) {
    // Draws 9 to 11 reach the default, so about a quarter of the sections are paragraphs.
    switch (r.below(12)) {
      case 0:
        // About half of these headings ask for the same id, so a corpus can contain duplicates.
        out += "## Section " + std::to_string(s) + (r.chance(50) ? " {#sec}\n\n" : "\n\n");
        break;
      case 1:
        // The bound is drawn again at every test, giving 3 to 6 items. Moving the draw out of the
        // loop would shift all later text.
        for (std::size_t i = 0; i < 3 + r.below(4); ++i) {
          out += "- ";
          sentence(r, out);
          out += '\n';
          if (r.chance(30)) {
            out += "  - nested ";
            sentence(r, out);
            out += '\n';
          }
        }
        out += '\n';
        break;
      case 2:
        // Counting from 1 against a bound of 4 to 7 also gives 3 to 6 items.
        for (std::size_t i = 1; i < 4 + r.below(4); ++i) {
          out += std::to_string(i) + ". ";
          sentence(r, out);
          out += '\n';
        }
        out += '\n';
        break;
      case 3:
        out += "> ";
        sentence(r, out);
        // This line has no > marker, yet it continues the quoted paragraph above it.
        out += "\nlazy continuation ";
        sentence(r, out);
        out += "\n> > nested ";
        sentence(r, out);
        out += "\n\n";
        break;
      case 4:
        out += "```cpp\n";
        for (std::size_t i = 0; i < 3 + r.below(8); ++i) {
          // Quotes, dashes and a fraction stand inside the fence, where they must come out as
          // written.
          out += "for (int i = 0; i < n; ++i) { sum += \"x\" -- v[i] * 1/2; }\n";
        }
        out += "```\n\n";
        break;
      case 5: {
        out += "| Name | Count | Price |\n|:-----|:-----:|------:|\n";
        for (std::size_t i = 0; i < 2 + r.below(6); ++i) {
          out += "| item `" + std::to_string(i) + "` | " + std::to_string(r.below(100)) + " | **$" +
                 std::to_string(r.below(1000)) + "** |\n";
        }
        // The two extras are drawn separately, so a table may have neither, either or both.
        if (r.chance(30)) out += "|=====|=====|=====|\n| total || 42 |\n";
        if (r.chance(30)) out += "Table: Prices \"this\" week {#prices}\n";
        out += '\n';
        break;
      }
      case 6:
        out += "Term ";
        words(r, out, 2);
        out += "\n: ";
        sentence(r, out);
        out += "\n\n";
        break;
      case 7:
        out += "$$\n\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}\n$$\n\n";
        break;
      case 8:
        out += "***\n\n";
        break;
      default:
        paragraph(r, out);
        break;
    }
  }
  // Every post defines the same five labels with the same targets, so the repeats do not change
  // where a link leads.
  for (int i = 0; i < 5; ++i) {
    out += "[ref" + std::to_string(i) + "]: https://example.com/ref/" + std::to_string(i) +
           " \"Reference " + std::to_string(i) + "\"\n";
  }
  out += "\n<div class=\"footer\">\n*not markdown*\n</div>\n\n";
}

// Appends whole units only, overshooting by less than one: a 12-byte unit and 100 bytes give 108.
// The unit must not be empty, or the loop would never end.
std::string repeatTo(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

}  // namespace

// Stops only between posts, so the result may exceed the request by part of a post. The size does
// not influence the draws, so a smaller corpus is the beginning of a larger one.
std::string RealisticCorpus(std::size_t bytes) {
  Rng r(42);
  std::string out;
  out.reserve(bytes + 4096);
  for (std::size_t i = 0; out.size() < bytes; ++i) post(r, out, i);
  return out;
}

// Each name needs a branch in Pathological(); one without would yield an empty input.
const std::vector<std::string_view>& PathologicalNames() {
  static const std::vector<std::string_view> names = {
      "nested_brackets", "bracket_line",     "star_runs",    "underscore_runs", "open_emphasis",
      "backticks",       "nested_quotes",    "nested_lists", "unclosed_links",  "unclosed_html",
      "unclosed_fences", "bare_link_parens", "spaced_links", "quoted_titles",   "quoted_fences",
      "shallow_lists",   "definitions",
  };
  return names;
}

std::string Pathological(std::string_view name, std::size_t bytes) {
  std::size_t half = bytes / 2;
  if (name == "nested_brackets") {
    return std::string(half, '[') + "a" + std::string(half, ']');
  }
  if (name == "bracket_line") return std::string(bytes, '[');
  if (name == "star_runs") return repeatTo("******************a ", bytes);
  if (name == "underscore_runs") return repeatTo("a_b__c___d____", bytes);
  if (name == "open_emphasis") {
    // Half the bytes open emphasis and half close it, in crossed order. For 1200 bytes, n is 200
    // and each half is 600 bytes, or 100 units.
    std::size_t n = bytes / 6;
    return repeatTo("*a _b ", n * 3) + repeatTo("c* d_ ", n * 3);
  }
  if (name == "backticks") {
    // Runs of many different lengths, none of them closed.
    std::string s;
    for (std::size_t i = 1; s.size() < bytes; ++i) s += std::string(i % 97 + 1, '`') + "x ";
    return s;
  }
  if (name == "nested_quotes") {
    std::string s;
    for (std::size_t i = 0; s.size() < bytes; ++i) {
      // Depth climbs from 1 to 200 markers, then drops back to 1.
      s += std::string(i % 200 + 1, '>') + " quoted text\n";
    }
    return s;
  }
  if (name == "nested_lists") {
    std::string s;
    // Each item is indented two columns more than the last, up to 598, and so nests inside it;
    // then the indent returns to 0.
    for (std::size_t i = 0; s.size() < bytes; ++i) s += std::string(2 * (i % 300), ' ') + "- x\n";
    return s;
  }
  if (name == "unclosed_links") return repeatTo("[a](b (c \"d ", bytes);
  if (name == "unclosed_html") return repeatTo("<!-- <a b=\"c <?x <![CDATA[ ", bytes);
  if (name == "unclosed_fences") return repeatTo("```\n~~~~\n$$\n<div>\n", bytes);
  if (name == "bare_link_parens") return repeatTo("http://a.b/c) (x ", bytes);
  // Destinations with spaces that never close, on one line.
  if (name == "spaced_links") return repeatTo("[a](b c (d [e](f g ", bytes);
  // Titles whose quotes are never followed by the ')'.
  if (name == "quoted_titles") return repeatTo("[a](b \"c\" d 'e' \"f ", bytes);
  if (name == "quoted_fences") {
    // Fences opened in a quote, of many lengths, none of them closed.
    std::string s;
    // Lengths run from 3 to 99 while the fence character alternates. As 97 is odd, a length
    // returns with the other character: i = 0 gives three backticks, i = 97 three tildes.
    for (std::size_t i = 0; s.size() < bytes; ++i) {
      s += "> " + std::string(i % 97 + 3, i % 2 ? '~' : '`') + "\nlazy\n";
    }
    return s;
  }
  if (name == "shallow_lists") {
    // Sub-lists indented short of their parent's content column.
    std::string s;
    // The text after the marker starts at column 4, and indents of 0 to 3 all fall short of it.
    for (std::size_t i = 0; s.size() < bytes; ++i) s += std::string(i % 4, ' ') + "1.  x\n";
    return s;
  }
  // Definitions after paragraph lines, their titles unclosed.
  if (name == "definitions") return repeatTo("text\n[a]: /b \"t\n[c\n", bytes);
  // Reached for an unknown name; md_corpus takes the empty result as its error signal.
  return {};
}

}  // namespace porch::markdown::bench
