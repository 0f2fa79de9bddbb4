#include "http/content_coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/testing_coding.h"

namespace porch::http {
namespace {

constexpr ContentCoding kId = ContentCoding::Identity;
constexpr ContentCoding kBr = ContentCoding::Brotli;
constexpr ContentCoding kGz = ContentCoding::Gzip;

TEST(ChooseCodingTest, AcceptEncodingAndQValues) {
  const StoredCodings both{.brotli = true, .gzip = true};
  const StoredCodings gzipOnly{.brotli = false, .gzip = true};
  const StoredCodings brotliOnly{.brotli = true, .gzip = false};
  const StoredCodings none{};
  struct Case {
    std::vector<std::string> lines;  // one Accept-Encoding field per line; none: absent
    StoredCodings stored;
    ContentCoding want;
  } cases[] = {
      {{}, both, kId},  // no header: identity, whatever is stored
      {{""}, both, kId},
      {{"br, gzip"}, both, kBr},
      {{"gzip, br"}, both, kBr},  // equally welcome: brotli first
      {{"gzip, deflate, br"}, both, kBr},
      {{"br, gzip"}, gzipOnly, kGz},
      {{"br, gzip"}, brotliOnly, kBr},
      {{"br, gzip"}, none, kId},
      {{"gzip"}, both, kGz},
      {{"deflate"}, both, kId},
      {{"br;q=0.5, gzip"}, both, kGz},
      {{"br;q=0.5, gzip;q=0.6"}, both, kGz},
      {{"br;q=0.6, gzip;q=0.5"}, both, kBr},
      {{"br;q=0, gzip;q=0"}, both, kId},
      {{"br;q=0.001"}, both, kBr},
      {{"BR, GZip"}, both, kBr},  // names without regard to case
      {{"x-gzip"}, gzipOnly, kGz},
      {{"gzip ; q=0.5 , br ; Q=1.000"}, both, kBr},  // white space; "Q" is q
      {{"*"}, both, kBr},
      {{"*;q=0.5, gzip"}, both, kGz},
      {{"gzip;q=0.5, *"}, both, kBr},
      {{"*;q=0"}, both, kId},
      {{"gzip", "br"}, brotliOnly, kBr},  // every line counts
      {{"br;q=0"}, both, kId},
      {{"br;q=0, gzip"}, both, kGz},
      {{"gzip;q=0, gzip"}, both, kId},            // the first mention counts
      {{"br;q=0.2, identity;q=0.5"}, both, kId},  // identity named with a higher q
      {{"br;q=0.5, identity;q=0.5"}, both, kBr},  // a tie goes to the smaller form
      {{"br;q=0.2, *;q=0.5"}, brotliOnly, kId},   // "*" names identity too
      {{"identity;q=0, br;q=0"}, both, kId},      // nothing acceptable: identity still
      {{"br;q=2, gzip"}, both, kGz},              // broken q-values leave the element out
      {{"br;q=1.5, gzip"}, both, kGz},
      {{"br;q=0.5000, gzip;q=0.1"}, both, kGz},
      {{"br;q=, gzip;q=0.1"}, both, kGz},
      {{"br;q=.5, gzip;q=0.1"}, both, kGz},
      {{"br;level=3, gzip;q=0.1"}, both, kBr},  // other parameters are ignored
      {{",, br ,"}, both, kBr},
      {{"brotli, gzip2, gz"}, both, kId},  // only the exact names
  };
  for (const auto& c : cases) {
    Headers h;
    std::string what;
    for (const auto& line : c.lines) {
      h.Add("Accept-Encoding", line);
      what += "[" + line + "]";
    }
    SCOPED_TRACE(what + " stored br=" + std::to_string(c.stored.brotli) +
                 " gzip=" + std::to_string(c.stored.gzip));
    EXPECT_EQ(ChooseCoding(h, c.stored), c.want);
  }
}

TEST(CompressTest, FormsDecodeToTheInputAndAreSmallerForText) {
  std::string page;
  for (int i = 0; i < 200; ++i) page += "<p>paragraph " + std::to_string(i) + " of the page</p>\n";
  for (ContentCoding coding : {kBr, kGz}) {
    SCOPED_TRACE(std::string(CodingName(coding)));
    auto packed = Compress(coding, page);
    ASSERT_TRUE(packed);
    EXPECT_LT(packed->size(), page.size() / 4);
    EXPECT_EQ(test_support::Decode(coding, *packed), page);
    // Empty input is a valid, empty stream too.
    auto empty = Compress(coding, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(test_support::Decode(coding, *empty), "");
  }
  EXPECT_EQ(Compress(kId, page), page);
  EXPECT_EQ(CodingName(kBr), "br");
  EXPECT_EQ(CodingName(kGz), "gzip");
  EXPECT_EQ(CodingName(kId), "");
}

}  // namespace
}  // namespace porch::http
