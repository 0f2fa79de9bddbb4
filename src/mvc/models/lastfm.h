#pragma once
// The Last.fm client: asks the web service for a user's recent tracks over HTTPS and turns the
// newest into one line of text, "title - artist".

#include <chrono>
#include <string>
#include <vector>

#include "error/error.h"

namespace models {

struct LastFMTrack {
  struct Text {
    std::string Name;  // "#text"
  };
  struct When {
    std::string Unix;  // "#text", as the service sends it
  };
  std::string Name;  // "name"
  Text Artist;       // "artist"
  Text Album;        // "album"
  When Date;         // "date"
};

struct LastFMResponse {
  struct Recent {
    std::vector<LastFMTrack> Tracks;  // "track", newest first
  };
  Recent RecentTracks;  // "recenttracks"
};

// Where the client sends its request. Tests point it at a local server with a CA of their own.
struct LastFMEndpoint {
  std::string url = "https://ws.audioscrobbler.com";  // scheme and host, no final "/"
  std::string caFile;                                 // certificates to trust; empty: the system's
  // A request never takes longer than these, so a silent network holds up neither start-up
  // nor the refresher for long.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds totalTimeout = std::chrono::seconds(30);
};

// One GET of the user's recent tracks, the server's certificate verified; any status is read
// and decoded. Errors: "lastfm get resp err: %v" (no response), "lastfm read resp body err:
// %v", "lastfm unmarshal err: %v"; the API key never appears in them.
porch::Result<LastFMResponse> LastFMGetRecentTracks(const std::string& username,
                                                    const std::string& apiKey,
                                                    const LastFMEndpoint& endpoint = {});

// "title - artist" of the newest track, U+1F174 replaced by "[E]" throughout; the errors of
// LastFMGetRecentTracks, or "len(resp.RecentTracks.Tracks) <= 0" when there is no track.
porch::Result<std::string> LastFMGetLastTrack(const std::string& username,
                                              const std::string& apiKey,
                                              const LastFMEndpoint& endpoint = {});

}  // namespace models
