#include "mvc/models/lastfm.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "jsondecode/jsondecode.h"

namespace models {
namespace {

namespace jd = porch::jsondecode;

const jd::Schema<LastFMResponse>& responseSchema() {
  static const auto schema = [] {
    auto text = jd::Schema<LastFMTrack::Text>().Field("#text", &LastFMTrack::Text::Name);
    auto when = jd::Schema<LastFMTrack::When>().Field("#text", &LastFMTrack::When::Unix);
    auto track = jd::Schema<LastFMTrack>()
                     .Field("name", &LastFMTrack::Name)
                     .Field("artist", &LastFMTrack::Artist, text)
                     .Field("album", &LastFMTrack::Album, text)
                     .Field("date", &LastFMTrack::Date, when);
    auto recent =
        jd::Schema<LastFMResponse::Recent>().Field("track", &LastFMResponse::Recent::Tracks, track);
    return jd::Schema<LastFMResponse>().Field("recenttracks", &LastFMResponse::RecentTracks,
                                              recent);
  }();
  return schema;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The API key never reaches an error text, however the cause quotes the request.
porch::Error masked(std::string message, const std::string& apiKey) {
  replaceAll(message, apiKey, "REDACTED");
  return porch::Error(std::move(message));
}

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  bool finalStatus = false;  // the status line of the final (not 1xx) answer has come
  bool headersDone = false;  // and all of its header lines
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    std::size_t sp = line.find(' ');
    t->finalStatus = sp == line.npos || line.substr(sp + 1, 1) != "1";
    t->headersDone = false;
  } else if ((line == "\r\n" || line == "\n") && t->finalStatus) {
    t->headersDone = true;
  }
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

porch::Result<LastFMResponse> LastFMGetRecentTracks(const std::string& username,
                                                    const std::string& apiKey,
                                                    const LastFMEndpoint& endpoint) {
  initCurl();
  // Both values go in as they stand, in this order of the query's members.
  const std::string url = endpoint.url + "/2.0/?method=user.getrecenttracks&user=" + username +
                          "&api_key=" + apiKey + "&format=json";

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(porch::Error("lastfm get resp err: cannot start a request"));
  Transfer transfer;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: any thread may call
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!endpoint.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, endpoint.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(endpoint.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint.totalTimeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // A proxy's answer to CONNECT is not the service's answer: keep it out of the header count.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);

  CURLcode rc = curl_easy_perform(c);
  // The connection is released here on every path; the body is already in memory.
  curl.reset();
  if (rc != CURLE_OK) {
    std::string cause = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    // Failing before the answer's headers were complete means no response arrived; after that,
    // the body could not be read whole.
    const char* prefix =
        transfer.headersDone ? "lastfm read resp body err: " : "lastfm get resp err: ";
    return std::unexpected(masked(prefix + cause, apiKey));
  }

  // The status is not examined: the body decides.
  auto decoded = responseSchema().Decode(transfer.body);
  if (!decoded) {
    return std::unexpected(masked("lastfm unmarshal err: " + decoded.error().message, apiKey));
  }
  return decoded;
}

porch::Result<std::string> LastFMGetLastTrack(const std::string& username,
                                              const std::string& apiKey,
                                              const LastFMEndpoint& endpoint) {
  auto resp = LastFMGetRecentTracks(username, apiKey, endpoint);
  if (!resp) return std::unexpected(std::move(resp.error()));
  const auto& tracks = resp->RecentTracks.Tracks;
  if (tracks.empty()) return std::unexpected(porch::Error("len(resp.RecentTracks.Tracks) <= 0"));
  std::string text = tracks.front().Name + " - " + tracks.front().Artist.Name;
  replaceAll(text, "\xF0\x9F\x85\xB4", "[E]");  // U+1F174 NEGATIVE SQUARED LATIN CAPITAL LETTER E
  return text;
}

}  // namespace models
