#include "htmltemplate/content.h"

#include <utility>

namespace porch::htmltemplate {

// The comparison is case-sensitive, so the name has to arrive in lower case: "href" gives URL, but
// "HREF" would match nothing and end as Plain.
ContentType AttrType(std::string_view name) {
  static const std::pair<std::string_view, ContentType> kTypes[] = {
      {"accept", ContentType::Plain},       {"accept-charset", ContentType::Unsafe},
      {"action", ContentType::URL},         {"alt", ContentType::Plain},
      {"archive", ContentType::URL},        {"async", ContentType::Unsafe},
      {"autocomplete", ContentType::Plain}, {"autofocus", ContentType::Plain},
      {"autoplay", ContentType::Plain},     {"background", ContentType::URL},
      {"border", ContentType::Plain},       {"checked", ContentType::Plain},
      {"cite", ContentType::URL},           {"challenge", ContentType::Unsafe},
      {"charset", ContentType::Unsafe},     {"class", ContentType::Plain},
      {"classid", ContentType::URL},        {"codebase", ContentType::URL},
      {"cols", ContentType::Plain},         {"colspan", ContentType::Plain},
      {"content", ContentType::Unsafe},     {"contenteditable", ContentType::Plain},
      {"contextmenu", ContentType::Plain},  {"controls", ContentType::Plain},
      {"coords", ContentType::Plain},       {"crossorigin", ContentType::Unsafe},
      {"data", ContentType::URL},           {"datetime", ContentType::Plain},
      {"default", ContentType::Plain},      {"defer", ContentType::Unsafe},
      {"dir", ContentType::Plain},          {"dirname", ContentType::Plain},
      {"disabled", ContentType::Plain},     {"draggable", ContentType::Plain},
      {"dropzone", ContentType::Plain},     {"enctype", ContentType::Unsafe},
      {"for", ContentType::Plain},          {"form", ContentType::Unsafe},
      {"formaction", ContentType::URL},     {"formenctype", ContentType::Unsafe},
      {"formmethod", ContentType::Unsafe},  {"formnovalidate", ContentType::Unsafe},
      {"formtarget", ContentType::Plain},   {"headers", ContentType::Plain},
      {"height", ContentType::Plain},       {"hidden", ContentType::Plain},
      {"high", ContentType::Plain},         {"href", ContentType::URL},
      {"hreflang", ContentType::Plain},     {"http-equiv", ContentType::Unsafe},
      {"icon", ContentType::URL},           {"id", ContentType::Plain},
      {"ismap", ContentType::Plain},        {"keytype", ContentType::Unsafe},
      {"kind", ContentType::Plain},         {"label", ContentType::Plain},
      {"lang", ContentType::Plain},         {"language", ContentType::Unsafe},
      {"list", ContentType::Plain},         {"longdesc", ContentType::URL},
      {"loop", ContentType::Plain},         {"low", ContentType::Plain},
      {"manifest", ContentType::URL},       {"max", ContentType::Plain},
      {"maxlength", ContentType::Plain},    {"media", ContentType::Plain},
      {"mediagroup", ContentType::Plain},   {"method", ContentType::Unsafe},
      {"min", ContentType::Plain},          {"multiple", ContentType::Plain},
      {"name", ContentType::Plain},         {"novalidate", ContentType::Unsafe},
      {"open", ContentType::Plain},         {"optimum", ContentType::Plain},
      {"pattern", ContentType::Unsafe},     {"placeholder", ContentType::Plain},
      {"poster", ContentType::URL},         {"profile", ContentType::URL},
      {"preload", ContentType::Plain},      {"pubdate", ContentType::Plain},
      {"radiogroup", ContentType::Plain},   {"readonly", ContentType::Plain},
      {"rel", ContentType::Unsafe},         {"required", ContentType::Plain},
      {"reversed", ContentType::Plain},     {"rows", ContentType::Plain},
      {"rowspan", ContentType::Plain},      {"sandbox", ContentType::Unsafe},
      {"spellcheck", ContentType::Plain},   {"scope", ContentType::Plain},
      {"scoped", ContentType::Plain},       {"seamless", ContentType::Plain},
      {"selected", ContentType::Plain},     {"shape", ContentType::Plain},
      {"size", ContentType::Plain},         {"sizes", ContentType::Plain},
      {"span", ContentType::Plain},         {"src", ContentType::URL},
      {"srcdoc", ContentType::HTML},        {"srclang", ContentType::Plain},
      {"srcset", ContentType::Srcset},      {"start", ContentType::Plain},
      {"step", ContentType::Plain},         {"style", ContentType::CSS},
      {"tabindex", ContentType::Plain},     {"target", ContentType::Plain},
      {"title", ContentType::Plain},        {"type", ContentType::Unsafe},
      {"usemap", ContentType::URL},         {"value", ContentType::Unsafe},
      {"width", ContentType::Plain},        {"wrap", ContentType::Plain},
      {"xmlns", ContentType::URL},
  };
  // A "data-" name is judged by what follows the prefix: "data-src" becomes "src" and gives URL,
  // "data-onclick" becomes "onclick" and gives JS. A namespace prefix is dropped in the same way,
  // so "svg:href" is looked up as "href". Only one of the two is removed, since the colon is not
  // looked for after "data-".
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    // A namespace declaration holds a URL whatever its prefix is called, as in "xmlns:svg"; this
    // must be tested before the prefix is cut off, or "svg" would be looked up instead.
    if (name.substr(0, colon) == "xmlns") return ContentType::URL;
    name.remove_prefix(colon + 1);
  }
  // The table has to come before the guesses below: "srcset" and "srclang" both contain "src", yet
  // they are Srcset and Plain, not URL.
  for (const auto& [n, t] : kTypes) {
    if (n == name) return t;
  }
  // Names outside the table that begin with "on" are taken as event handlers, so new events need
  // no entry of their own.
  if (name.starts_with("on")) return ContentType::JS;
  // The match may stand anywhere in the name: "thumbnail-url" gives URL without a table entry.
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return ContentType::URL;
  }
  return ContentType::Plain;
}

}  // namespace porch::htmltemplate
