#include "tools/time_layout.h"

#include <array>

#include "text/ascii.h"

namespace tools {
namespace {

enum class Word {
  None,
  LongMonth,     // January
  Month,         // Jan
  NumMonth,      // 1
  ZeroMonth,     // 01
  LongWeekDay,   // Monday
  WeekDay,       // Mon
  Day,           // 2
  UnderDay,      // _2
  ZeroDay,       // 02
  UnderYearDay,  // __2
  ZeroYearDay,   // 002
  Hour,          // 15
  Hour12,        // 3
  ZeroHour12,    // 03
  Minute,        // 4
  ZeroMinute,    // 04
  Second,        // 5
  ZeroSecond,    // 05
  LongYear,      // 2006
  Year,          // 06
  PM,            // PM
  pm,            // pm
  TZ,            // MST
  Zone,          // the numeric zones, Z or -, with or without colons and seconds
  Fraction,      // .000 or .999
};

// One layout word found in the text: where it starts and ends, and for a zone whether it is a Z
// form; for a fraction, its separator, its digits and whether trailing zeros go.
struct Found {
  std::size_t begin = 0, end = 0;
  Word word = Word::None;
  bool zoneZ = false;
  std::size_t zoneLen = 0;  // of the digits-and-colons part: "0700", "07:00", "07", ...
  char separator = '.';
  std::size_t digits = 0;
  bool trim = false;
};

bool lowerAt(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= 'a' && s[i] <= 'z';
}
bool digitAt(std::string_view s, std::size_t i) {
  return i < s.size() && porch::text::IsASCIIDigit(s[i]);
}

// The first layout word at or after `from`, read as Go reads them (longest word first, "Jan" and
// "Mon" not before a lower-case letter, "_2006" a literal "_" and the year).
Found nextWord(std::string_view l, std::size_t from) {
  auto at = [&](std::size_t i, std::string_view w) { return l.substr(i).starts_with(w); };
  auto found = [](std::size_t i, std::size_t n, Word w) {
    Found f;
    f.begin = i;
    f.end = i + n;
    f.word = w;
    return f;
  };
  static constexpr std::array<std::string_view, 5> kZones = {"070000", "07:00:00", "0700", "07:00",
                                                             "07"};
  for (std::size_t i = from; i < l.size(); ++i) {
    switch (l[i]) {
      case 'J':
        if (at(i, "January")) return found(i, 7, Word::LongMonth);
        if (at(i, "Jan") && !lowerAt(l, i + 3)) return found(i, 3, Word::Month);
        break;
      case 'M':
        if (at(i, "Monday")) return found(i, 6, Word::LongWeekDay);
        if (at(i, "Mon") && !lowerAt(l, i + 3)) return found(i, 3, Word::WeekDay);
        if (at(i, "MST")) return found(i, 3, Word::TZ);
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr std::array<Word, 6> k0x = {Word::ZeroMonth,  Word::ZeroDay,
                                                      Word::ZeroHour12, Word::ZeroMinute,
                                                      Word::ZeroSecond, Word::Year};
          return found(i, 2, k0x[static_cast<std::size_t>(l[i + 1] - '1')]);
        }
        if (at(i, "002")) return found(i, 3, Word::ZeroYearDay);
        break;
      case '1':
        if (at(i, "15")) return found(i, 2, Word::Hour);
        return found(i, 1, Word::NumMonth);
      case '2':
        if (at(i, "2006")) return found(i, 4, Word::LongYear);
        return found(i, 1, Word::Day);
      case '_':
        if (at(i, "_2")) {
          if (at(i, "_2006")) return found(i + 1, 4, Word::LongYear);
          return found(i, 2, Word::UnderDay);
        }
        if (at(i, "__2")) return found(i, 3, Word::UnderYearDay);
        break;
      case '3':
        return found(i, 1, Word::Hour12);
      case '4':
        return found(i, 1, Word::Minute);
      case '5':
        return found(i, 1, Word::Second);
      case 'P':
        if (at(i, "PM")) return found(i, 2, Word::PM);
        break;
      case 'p':
        if (at(i, "pm")) return found(i, 2, Word::pm);
        break;
      case '-':
      case 'Z':
        for (std::string_view z : kZones) {
          if (l.substr(i + 1).starts_with(z)) {
            Found f = found(i, 1 + z.size(), Word::Zone);
            f.zoneZ = l[i] == 'Z';
            f.zoneLen = z.size();
            return f;
          }
        }
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          std::size_t j = i + 1;
          while (j < l.size() && l[j] == l[i + 1]) ++j;
          // Only a run that no further digit follows is a fraction.
          if (!digitAt(l, j)) {
            Found f = found(i, j - i, Word::Fraction);
            f.separator = l[i];
            f.digits = j - i - 1;
            f.trim = l[i + 1] == '9';
            return f;
          }
        }
        break;
      default:
        break;
    }
  }
  Found none;
  none.begin = none.end = l.size();
  return none;
}

// The decimal form of v, zero-padded to `width` digits after any sign.
void appendInt(std::string& out, std::int64_t v, std::size_t width) {
  std::uint64_t u = static_cast<std::uint64_t>(v);
  if (v < 0) {
    out += '-';
    u = 0 - u;
  }
  char buf[20];
  std::size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (std::size_t w = n; w < width; ++w) out += '0';
  while (n > 0) out += buf[--n];
}

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

// The calendar fields of one moment in UTC.
struct Civil {
  std::int64_t year = 0;
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int yday = 1;     // 1..366
  int weekday = 0;  // 0 is Sunday
  int hour = 0, minute = 0, second = 0;
};

// Seconds counted from 1 January of the year -292277022399, as Go counts them: every int64 Unix
// time but the lowest few billion seconds lands in range, and those wrap around as they do in Go.
constexpr std::uint64_t kUnixToAbsolute = 9223372028715321600u;
constexpr std::int64_t kAbsoluteZeroYear = -292277022399;

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

Civil civil(std::int64_t unixSeconds) {
  const std::uint64_t abs = static_cast<std::uint64_t>(unixSeconds) + kUnixToAbsolute;
  constexpr std::uint64_t kDay = 86400;
  constexpr std::uint64_t kDays400 = 365 * 400 + 97, kDays100 = 365 * 100 + 24,
                          kDays4 = 365 * 4 + 1;
  Civil c;
  const std::uint64_t secOfDay = abs % kDay;
  c.hour = static_cast<int>(secOfDay / 3600);
  c.minute = static_cast<int>(secOfDay / 60 % 60);
  c.second = static_cast<int>(secOfDay % 60);
  // The absolute year zero begins on a Monday.
  c.weekday = static_cast<int>((abs + kDay) % (7 * kDay) / kDay);

  std::uint64_t d = abs / kDay;
  std::uint64_t y = 400 * (d / kDays400);
  d %= kDays400;
  // The last year of a 100- and of a 4-year cycle is one day longer: cut the count back to 3.
  std::uint64_t n = d / kDays100;
  n -= n >> 2;
  y += 100 * n;
  d -= kDays100 * n;
  n = d / kDays4;
  y += 4 * n;
  d -= kDays4 * n;
  n = d / 365;
  n -= n >> 2;
  y += n;
  d -= 365 * n;
  c.year = static_cast<std::int64_t>(y) + kAbsoluteZeroYear;
  c.yday = static_cast<int>(d) + 1;

  static constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  int rest = static_cast<int>(d);
  for (int m = 0; m < 12; ++m) {
    int len = kMonthDays[static_cast<std::size_t>(m)] + (m == 1 && isLeap(c.year) ? 1 : 0);
    if (rest < len) {
      c.month = m + 1;
      c.day = rest + 1;
      break;
    }
    rest -= len;
  }
  return c;
}

}  // namespace

std::string FormatTime(std::string_view layout, std::int64_t unixSeconds) {
  const Civil c = civil(unixSeconds);
  std::string out;
  out.reserve(layout.size() + 16);
  std::size_t pos = 0;
  while (pos < layout.size()) {
    const Found f = nextWord(layout, pos);
    out.append(layout.substr(pos, f.begin - pos));
    if (f.word == Word::None) break;
    pos = f.end;
    const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (f.word) {
      case Word::None:
        break;
      case Word::LongMonth:
        out += kMonths[static_cast<std::size_t>(c.month - 1)];
        break;
      case Word::Month:
        out += kMonths[static_cast<std::size_t>(c.month - 1)].substr(0, 3);
        break;
      case Word::NumMonth:
        appendInt(out, c.month, 0);
        break;
      case Word::ZeroMonth:
        appendInt(out, c.month, 2);
        break;
      case Word::LongWeekDay:
        out += kDays[static_cast<std::size_t>(c.weekday)];
        break;
      case Word::WeekDay:
        out += kDays[static_cast<std::size_t>(c.weekday)].substr(0, 3);
        break;
      case Word::Day:
        appendInt(out, c.day, 0);
        break;
      case Word::UnderDay:
        if (c.day < 10) out += ' ';
        appendInt(out, c.day, 0);
        break;
      case Word::ZeroDay:
        appendInt(out, c.day, 2);
        break;
      case Word::UnderYearDay:
        if (c.yday < 100) out += c.yday < 10 ? "  " : " ";
        appendInt(out, c.yday, 0);
        break;
      case Word::ZeroYearDay:
        appendInt(out, c.yday, 3);
        break;
      case Word::Hour:
        appendInt(out, c.hour, 2);
        break;
      case Word::Hour12:
        appendInt(out, hour12, 0);
        break;
      case Word::ZeroHour12:
        appendInt(out, hour12, 2);
        break;
      case Word::Minute:
        appendInt(out, c.minute, 0);
        break;
      case Word::ZeroMinute:
        appendInt(out, c.minute, 2);
        break;
      case Word::Second:
        appendInt(out, c.second, 0);
        break;
      case Word::ZeroSecond:
        appendInt(out, c.second, 2);
        break;
      case Word::LongYear:
        appendInt(out, c.year, 4);
        break;
      case Word::Year:
        appendInt(out, (c.year < 0 ? -c.year : c.year) % 100, 2);
        break;
      case Word::PM:
        out += c.hour >= 12 ? "PM" : "AM";
        break;
      case Word::pm:
        out += c.hour >= 12 ? "pm" : "am";
        break;
      case Word::TZ:
        out += "UTC";
        break;
      case Word::Zone:
        if (f.zoneZ) {
          out += 'Z';
        } else {
          // UTC's offset in the layout's shape: "+0000", "+00:00", "+00", "+000000", ...
          out += '+';
          std::string_view shape = layout.substr(f.begin + 1, f.zoneLen);
          for (char ch : shape) out += ch == ':' ? ':' : '0';
        }
        break;
      case Word::Fraction:
        // Whole seconds: ".000" gives zeros, ".999" nothing at all.
        if (!f.trim) {
          out += f.separator;
          out.append(std::min<std::size_t>(f.digits, 9), '0');
        }
        break;
    }
  }
  return out;
}

}  // namespace tools
