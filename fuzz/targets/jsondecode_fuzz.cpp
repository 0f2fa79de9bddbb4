// The JSON record decoder, into a record shaped like the Last.fm answer and one shaped like the
// configuration (plus the member kinds neither uses: vectors of scalars and nested
// vectors). Properties: no crash; the same text always decodes to the same record or the same
// error; white space around the text changes nothing; every decoded text is valid UTF-8; and a
// decoded record, written back as JSON, decodes to itself.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "jsondecode/jsondecode.h"
#include "text/utf8.h"

namespace porch::fuzz {
namespace {

namespace jd = porch::jsondecode;
using nlohmann::json;

struct Text {
  std::string Name;
};
struct Track {
  std::string Name;
  Text Artist, Album, Date;
  std::vector<Text> Image;
  bool Loved = false;
};
struct Recent {
  std::vector<Track> Tracks;
  std::int64_t Total = 0;
};
struct LastFM {
  Recent RecentTracks;
  std::int64_t Error = 0;
  std::string Message;
};

struct Config {
  std::string PostsDir, AssetsDir, TemplatesDir, TemplatesExt, LocalIP, LocalPort, ServerIP,
      ServerPort, ServerDomain, Port, LastFMUsername, LastFMToken;
  std::int64_t PostsMaxCountOnPage = 0, LastFMUpdateInterval = 0;
  std::vector<std::int64_t> Numbers;
  std::vector<std::string> Names;
  std::vector<std::vector<std::int64_t>> Flags;
};

const jd::Schema<LastFM>& lastfmSchema() {
  static const jd::Schema<LastFM> schema = [] {
    auto text = jd::Schema<Text>().Field("#text", &Text::Name);
    auto track = jd::Schema<Track>()
                     .Field("name", &Track::Name)
                     .Field("artist", &Track::Artist, text)
                     .Field("album", &Track::Album, text)
                     .Field("date", &Track::Date, text)
                     .Field("image", &Track::Image, text)
                     .Field("loved", &Track::Loved);
    auto recent =
        jd::Schema<Recent>().Field("track", &Recent::Tracks, track).Field("total", &Recent::Total);
    return jd::Schema<LastFM>()
        .Field("recenttracks", &LastFM::RecentTracks, recent)
        .Field("error", &LastFM::Error)
        .Field("message", &LastFM::Message);
  }();
  return schema;
}

const jd::Schema<Config>& configSchema() {
  static const jd::Schema<Config> schema =
      jd::Schema<Config>()
          .Field("PostsDir", &Config::PostsDir)
          .Field("PostsMaxCountOnPage", &Config::PostsMaxCountOnPage)
          .Field("AssetsDir", &Config::AssetsDir)
          .Field("TemplatesDir", &Config::TemplatesDir)
          .Field("TemplatesExt", &Config::TemplatesExt)
          .Field("LocalIP", &Config::LocalIP)
          .Field("LocalPort", &Config::LocalPort)
          .Field("ServerIP", &Config::ServerIP)
          .Field("ServerPort", &Config::ServerPort)
          .Field("ServerDomain", &Config::ServerDomain)
          .Field("Port", &Config::Port)
          .Field("LastFMUsername", &Config::LastFMUsername)
          .Field("LastFMToken", &Config::LastFMToken)
          .Field("LastFMUpdateInterval", &Config::LastFMUpdateInterval)
          .Field("Numbers", &Config::Numbers)
          .Field("Names", &Config::Names)
          .Field("Flags", &Config::Flags);
  return schema;
}

// Each record as JSON: the form that is compared and that is decoded again.
json toJSON(const Text& t) { return {{"#text", t.Name}}; }

json toJSON(const LastFM& r) {
  json tracks = json::array();
  for (const Track& t : r.RecentTracks.Tracks) {
    json images = json::array();
    for (const Text& i : t.Image) images.push_back(toJSON(i));
    tracks.push_back({{"name", t.Name},
                      {"artist", toJSON(t.Artist)},
                      {"album", toJSON(t.Album)},
                      {"date", toJSON(t.Date)},
                      {"image", images},
                      {"loved", t.Loved}});
  }
  return {{"recenttracks", {{"track", tracks}, {"total", r.RecentTracks.Total}}},
          {"error", r.Error},
          {"message", r.Message}};
}

json toJSON(const Config& c) {
  return {{"PostsDir", c.PostsDir},
          {"PostsMaxCountOnPage", c.PostsMaxCountOnPage},
          {"AssetsDir", c.AssetsDir},
          {"TemplatesDir", c.TemplatesDir},
          {"TemplatesExt", c.TemplatesExt},
          {"LocalIP", c.LocalIP},
          {"LocalPort", c.LocalPort},
          {"ServerIP", c.ServerIP},
          {"ServerPort", c.ServerPort},
          {"ServerDomain", c.ServerDomain},
          {"Port", c.Port},
          {"LastFMUsername", c.LastFMUsername},
          {"LastFMToken", c.LastFMToken},
          {"LastFMUpdateInterval", c.LastFMUpdateInterval},
          {"Numbers", c.Numbers},
          {"Names", c.Names},
          {"Flags", c.Flags}};
}

void walkStrings(const json& j, std::string_view input) {
  if (j.is_string()) {
    PORCH_FUZZ_CHECK(porch::text::IsValidUTF8(j.get_ref<const std::string&>()), input);
  } else if (j.is_structured()) {
    for (const auto& e : j) walkStrings(e, input);
  }
}

// Decodes, checks the result's properties, and returns it as JSON text (or "error: ...").
template <class T>
std::string decodeChecked(const jd::Schema<T>& schema, std::string_view input) {
  auto first = schema.Decode(input);
  if (!first) {
    PORCH_FUZZ_CHECK(!first.error().message.empty(), input);
    return "error: " + first.error().message;
  }
  const json j = toJSON(*first);
  walkStrings(j, input);
  std::string text = j.dump();  // valid UTF-8 by now, so dump cannot throw
  auto again = schema.Decode(text);
  PORCH_FUZZ_CHECK(again.has_value(), text);
  PORCH_FUZZ_CHECK(toJSON(*again) == j, text);
  return text;
}

template <class T>
void check(const jd::Schema<T>& schema, std::string_view input) {
  const std::string first = decodeChecked(schema, input);
  PORCH_FUZZ_CHECK(decodeChecked(schema, input) == first, input);
  const std::string padded = " \t\r\n" + std::string(input) + "\n ";
  const std::string second = decodeChecked(schema, padded);
  // Errors name byte offsets, which the padding moves; success or failure stays the same.
  PORCH_FUZZ_CHECK(first.starts_with("error: ") == second.starts_with("error: "), input);
  if (!first.starts_with("error: ")) PORCH_FUZZ_CHECK(first == second, input);
}

}  // namespace

int JSONDecode(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(lastfmSchema(), input);
  check(configSchema(), input);
  return 0;
}

}  // namespace porch::fuzz

PORCH_FUZZ_ENTRY(JSONDecode)
