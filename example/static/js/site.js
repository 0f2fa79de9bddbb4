// Small enhancements for porch.example. Everything here is optional: the pages read fine
// without it. Text from the server is only ever written with textContent, never as HTML.
(function () {
  "use strict";

  // The last played track comes from Last.fm through /api/lastfm as a plain line of text. Until
  // Last.fm has answered, that text is "None": the line then stays hidden rather than read as a
  // fault.
  function showNowPlaying() {
    var el = document.getElementById("now-playing");
    if (!el) return;
    var line = el.closest(".now-playing");
    function show(text) {
      var track = text.trim();
      var known = track !== "" && track !== "None";
      el.textContent = known ? track : "";
      if (line) line.hidden = !known;
    }
    fetch("/api/lastfm", { cache: "no-store" })
      .then(function (r) {
        if (!r.ok) throw new Error("status " + r.status);
        return r.text();
      })
      .then(show)
      .catch(function () {
        show("");
      });
  }

  // On a narrow screen a wide table scrolls sideways inside the text column; its edges fade
  // where more of it lies beyond them, so the reader sees that it scrolls.
  function markScrollingTables() {
    var tables = document.querySelectorAll(".post-body table");
    Array.prototype.forEach.call(tables, function (t) {
      function update() {
        var beyond = t.scrollWidth - t.clientWidth;
        t.classList.toggle("scrolls-left", beyond > 1 && t.scrollLeft > 1);
        t.classList.toggle("scrolls-right", beyond > 1 && t.scrollLeft < beyond - 1);
      }
      t.addEventListener("scroll", update, { passive: true });
      window.addEventListener("resize", update);
      update();
    });
  }

  // Math arrives as TeX source in <span class="math inline|display">. A small typesetter turns
  // the common notation (Greek letters, operators, sub- and superscripts, \frac, \sqrt, \text)
  // into styled text built from DOM nodes; anything it does not know is shown as written.
  var SYMBOLS = {
    alpha: "α", beta: "β", gamma: "γ", delta: "δ", epsilon: "ε", theta: "θ", lambda: "λ",
    mu: "μ", pi: "π", rho: "ρ", sigma: "σ", tau: "τ", phi: "φ", omega: "ω", Delta: "Δ",
    Sigma: "Σ", Omega: "Ω", approx: "≈", cdot: "·", times: "×", le: "≤", leq: "≤", ge: "≥",
    geq: "≥", ne: "≠", neq: "≠", pm: "±", infty: "∞", int: "∫", sum: "∑", prod: "∏",
    to: "→", rightarrow: "→", partial: "∂", nabla: "∇", ",": "\u2009", ";": "\u2005",
    " ": " ", quad: "\u2003"
  };
  var FUNCTIONS = { ln: 1, log: 1, exp: 1, sin: 1, cos: 1, tan: 1, max: 1, min: 1, lim: 1 };

  function texNodes(src) {
    var pos = 0;
    function el(tag, cls, kids) {
      var e = document.createElement(tag);
      if (cls) e.className = cls;
      for (var i = 0; i < kids.length; i++) e.appendChild(kids[i]);
      return e;
    }
    function text(t) { return document.createTextNode(t); }
    function group() {
      // A braced group, or else one atom.
      if (src[pos] === "{") {
        pos++;
        var kids = seq("}");
        pos++;
        return kids;
      }
      return atom();
    }
    function atom() {
      var c = src[pos];
      if (c === undefined) return [];
      if (c === "\\") {
        var m = /^\\([A-Za-z]+|.)/.exec(src.slice(pos));
        if (!m) {
          pos++;
          return [text("\\")];
        }
        pos += m[0].length;
        var name = m[1];
        if (name === "frac") {
          var num = group(), den = group();
          return [el("span", "tex-frac", [el("span", "tex-num", num), el("span", "tex-den", den)])];
        }
        if (name === "sqrt") return [el("span", "tex-sqrt", [text("√"), el("span", "tex-radicand", group())])];
        if (name === "text" || name === "mathrm") {
          // Upright words, taken literally: read to the closing brace.
          var lit = "";
          if (src[pos] === "{") {
            var close = src.indexOf("}", pos);
            if (close < 0) close = src.length;
            lit = src.slice(pos + 1, close);
            pos = close + 1;
          }
          return [el("span", "tex-text", [text(lit)])];
        }
        if (name === "left" || name === "right") return atom();
        if (FUNCTIONS[name]) return [el("span", "tex-fn", [text(name)])];
        if (SYMBOLS[name] !== undefined) return [text(SYMBOLS[name])];
        return [text("\\" + name)];
      }
      pos++;
      if (c === "^") return [el("sup", "", group())];
      if (c === "_") return [el("sub", "", group())];
      if (/[A-Za-z]/.test(c)) return [el("var", "", [text(c)])];
      if (c === "-") return [text("−")];
      return [text(c)];
    }
    function seq(end) {
      var out = [];
      while (pos < src.length && src[pos] !== end) out = out.concat(atom());
      return out;
    }
    return seq(undefined);
  }

  function typesetMath() {
    var spans = document.querySelectorAll("span.math");
    for (var i = 0; i < spans.length; i++) {
      var raw = spans[i].textContent;
      var src = raw.replace(/^\s*\\[(\[]/, "").replace(/\\[)\]]\s*$/, "").trim();
      var nodes = texNodes(src);
      spans[i].textContent = "";
      spans[i].title = src;
      spans[i].classList.add("typeset");
      for (var j = 0; j < nodes.length; j++) spans[i].appendChild(nodes[j]);
    }
  }

  function start() {
    showNowPlaying();
    typesetMath();
    markScrollingTables();
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
