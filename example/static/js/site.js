// Small enhancements for porch.example. Everything here is optional: the pages read fine
// without it. Text from the server is only ever written with textContent, never as HTML.
(function () {
  "use strict";

  // The last played track comes from Last.fm through /api/lastfm as a plain line of text.
  function showNowPlaying() {
    var el = document.getElementById("now-playing");
    if (!el) return;
    fetch("/api/lastfm", { cache: "no-store" })
      .then(function (r) {
        if (!r.ok) throw new Error("status " + r.status);
        return r.text();
      })
      .then(function (text) {
        el.textContent = text.trim() || "None";
      })
      .catch(function () {
        el.textContent = "None";
      });
  }

  // Timestamps arrive as Unix seconds in data-unix; show them as readable local dates.
  function showDates() {
    var els = document.querySelectorAll("time[data-unix]");
    for (var i = 0; i < els.length; i++) {
      var secs = Number(els[i].getAttribute("data-unix"));
      if (!isFinite(secs)) continue;
      var d = new Date(secs * 1000);
      var opts = { year: "numeric", month: "long", day: "numeric" };
      if (els[i].hasAttribute("data-time")) {
        opts.hour = "2-digit";
        opts.minute = "2-digit";
      }
      els[i].setAttribute("datetime", d.toISOString());
      els[i].textContent = d.toLocaleString("en-GB", opts);
    }
  }

  // A post page has no title of its own in the template data: take it from the post's heading.
  function titleFromHeading() {
    if (!document.body.classList.contains("page-post")) return;
    var h = document.querySelector(".post-body h1");
    if (h && h.textContent.trim()) {
      document.title = h.textContent.trim() + " · porch.example";
    }
  }

  function start() {
    showNowPlaying();
    showDates();
    titleFromHeading();
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
