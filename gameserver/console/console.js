"use strict";
// Polls the server's snapshot and redraws; the server reads the records at most once a second
// however many consoles poll. Every text goes in through textContent, never as markup.
(function () {
  var pollMilliseconds = 2000;
  var shapeNames = ["Z", "S", "I", "T", "O", "L", "J"];
  var svgNamespace = "http://www.w3.org/2000/svg";
  var phaseNames = { "not-yet-open": "not yet open", open: "open", closed: "closed" };
  // Given with every live view; a write must send it back (the server refuses it otherwise).
  var requestToken = "";

  function byId(id) { return document.getElementById(id); }

  function setText(id, value) { byId(id).textContent = String(value); }

  // One clock for the whole page: the browser's own zone, named in every time shown, since the
  // records are kept in UTC and the organiser reads local time.
  function pad(number) { return (number < 10 ? "0" : "") + number; }

  function zone(date) {
    var east = -date.getTimezoneOffset();
    return "UTC" + (east < 0 ? "-" : "+") + pad(Math.floor(Math.abs(east) / 60)) + ":" +
      pad(Math.abs(east) % 60);
  }

  function clock(date, withSeconds) {
    return pad(date.getHours()) + ":" + pad(date.getMinutes()) +
      (withSeconds ? ":" + pad(date.getSeconds()) : "") + " " + zone(date);
  }

  function time(iso) {
    if (!iso) { return "–"; }
    var date = new Date(iso);
    if (isNaN(date)) { return iso; }
    return date.getFullYear() + "-" + pad(date.getMonth() + 1) + "-" + pad(date.getDate()) + " " +
      clock(date, true);
  }

  function minuteOf(iso) {
    var date = new Date(iso);
    return isNaN(date) ? iso : clock(date, false);
  }

  // 1 d 04 h, 2 h 05 min, 12 min 30 s, 45 s.
  function duration(seconds) {
    var d = Math.floor(seconds / 86400), h = Math.floor(seconds % 86400 / 3600);
    var m = Math.floor(seconds % 3600 / 60), s = Math.floor(seconds % 60);
    function two(n) { return (n < 10 ? "0" : "") + n; }
    if (d > 0) { return d + " d " + two(h) + " h"; }
    if (h > 0) { return h + " h " + two(m) + " min"; }
    if (m > 0) { return m + " min " + two(s) + " s"; }
    return s + " s";
  }

  function handedOut(at, by) { return time(at) + " by " + by; }

  function renderCourse(event) {
    setText("phase", phaseNames[event.phase] || event.phase);
    setText("time-left", typeof event.secondsLeft !== "number" ? "–"
      : (event.phase === "not-yet-open" ? "opens in " : "closes in ") + duration(event.secondsLeft));
    var text = "";
    if (event.phase === "closed") {
      text = "Closed at " + time(event.closes) + ": answers and reports are refused; claims can " +
        "still be checked and their prizes handed out.";
    } else if (event.phase === "not-yet-open") {
      text = "Answers and reports are taken from " + time(event.opens) +
        (event.closes ? " until " + time(event.closes) : "") + ".";
    } else if (event.closes) {
      text = "Answers and reports are taken until " + time(event.closes) + ".";
    }
    setText("course", text);
  }

  function cell(row, text, className) {
    var td = document.createElement("td");
    td.textContent = text === null || text === undefined ? "–" : String(text);
    if (className) { td.className = className; }
    row.appendChild(td);
  }

  function fillTable(id, rows, fill) {
    var body = byId(id).tBodies[0];
    var fresh = document.createElement("tbody");
    rows.forEach(function (item, index) {
      var row = document.createElement("tr");
      fill(row, item, index);
      fresh.appendChild(row);
    });
    body.parentNode.replaceChild(fresh, body);
  }

  function drawChart(minutes) {
    var svg = byId("chart");
    while (svg.firstChild) { svg.removeChild(svg.firstChild); }
    var width = 600, height = 160, bottom = 140, left = 30;
    var most = 1;
    minutes.forEach(function (m) { most = Math.max(most, m.reports, m.wins); });
    var step = (width - left) / Math.max(minutes.length, 1);
    function add(name, attributes, text) {
      var node = document.createElementNS(svgNamespace, name);
      Object.keys(attributes).forEach(function (key) { node.setAttribute(key, attributes[key]); });
      if (text !== undefined) { node.textContent = text; }
      svg.appendChild(node);
      return node;
    }
    add("line", { x1: left, y1: bottom, x2: width, y2: bottom, "class": "axis" });
    add("text", { x: 0, y: 12 }, String(most));
    add("text", { x: 0, y: bottom }, "0");
    minutes.forEach(function (m, i) {
      var x = left + i * step;
      var reportHeight = (m.reports / most) * (bottom - 10);
      var winHeight = (m.wins / most) * (bottom - 10);
      var bar = add("rect", { x: x, y: bottom - reportHeight, width: Math.max(step * 0.6, 1),
                              height: reportHeight, "class": "reports" });
      add("title", {}, minuteOf(m.minute) + ": " + m.reports + " reports, " + m.wins + " wins");
      bar.appendChild(svg.lastChild);
      if (m.wins > 0) {
        add("rect", { x: x + step * 0.6, y: bottom - winHeight, width: Math.max(step * 0.3, 1),
                      height: winHeight, "class": "wins" });
      }
    });
    if (minutes.length) {
      add("text", { x: left, y: height - 4, id: "chart-first" }, minuteOf(minutes[0].minute));
      add("text", { x: width, y: height - 4, id: "chart-last", "text-anchor": "end" },
          minuteOf(minutes[minutes.length - 1].minute));
    }
  }

  function drawCodes(codes) {
    var holder = byId("codes");
    var fresh = document.createElement("div");
    fresh.id = "codes";
    var never = 0;
    shapeNames.forEach(function (name, shape) {
      var group = document.createElement("div");
      group.className = "shape";
      var title = document.createElement("h3");
      title.textContent = "Shape " + name;
      var list = document.createElement("ul");
      codes.filter(function (c) { return c.shape === shape; })
        .sort(function (a, b) { return b.found - a.found || a.code.localeCompare(b.code); })
        .forEach(function (c) {
          var item = document.createElement("li");
          item.textContent = c.code + " " + c.found;
          if (c.found === 0) { item.className = "never"; never += 1; }
          item.title = c.found === 0 ? "never found" : "found " + c.found + " times";
          list.appendChild(item);
        });
      group.appendChild(title);
      group.appendChild(list);
      fresh.appendChild(group);
    });
    holder.parentNode.replaceChild(fresh, holder);
    setText("never-found-count", never);
  }

  function render(state) {
    var totals = state.totals;
    renderCourse(state.event);
    setText("line-goal", state.event.lineGoal);
    setText("started", time(state.event.startedAt));
    setText("requests-per-minute", state.event.requestsPerMinute);
    setText("total-games", totals.games);
    setText("total-wins", totals.wins);
    setText("known-attempts", totals.knownAttempts);
    setText("unknown-attempts", totals.attempts - totals.knownAttempts);
    setText("reports-passed", totals.reports);
    var refusedTotal = 0, reasons = [];
    Object.keys(totals.refused).sort().forEach(function (reason) {
      refusedTotal += totals.refused[reason];
      reasons.push(reason + " " + totals.refused[reason]);
    });
    setText("reports-refused", refusedTotal);
    setText("refusal-reasons", "Refused by reason: " + reasons.join(", "));
    fillTable("winners", state.winners, function (row, w, index) {
      cell(row, index + 1);
      cell(row, w.claim, "claim");
      cell(row, w.gameId);
      cell(row, time(w.at));
      cell(row, w.lines);
      cell(row, w.answers);
      cell(row, w.handedOutAt ? handedOut(w.handedOutAt, w.handedOutBy) : "not yet");
    });
    fillTable("games", state.games, function (row, g) {
      if (g.won) { row.className = "won"; }
      cell(row, g.gameId);
      cell(row, time(g.firstReport));
      cell(row, time(g.lastReport));
      cell(row, g.answers);
      cell(row, g.lines);
      cell(row, g.squares);
      cell(row, g.won ? "yes" : "no");
    });
    fillTable("replays", state.replays, function (row, r) {
      cell(row, time(r.at));
      cell(row, r.gameId);
      cell(row, r.replayOf);
      cell(row, r.claim, "claim");
    });
    setText("games-shown", state.games.length < totals.games
      ? "(latest " + state.games.length + " of " + totals.games + ")" : "");
    drawCodes(state.codes);
    drawChart(state.chart);
    var status = byId("status");
    status.textContent = "Live, updated " + clock(new Date(), true);
    status.className = "";
    document.body.setAttribute("data-updated", state.event.now);
  }

  function poll() {
    fetch("/api/state", { credentials: "same-origin", cache: "no-store" })
      .then(function (response) {
        if (response.status === 401) {
          window.location.reload();
          return null;
        }
        if (!response.ok) { throw new Error("the server answered " + response.status); }
        requestToken = response.headers.get("X-CSRF-Token") || requestToken;
        return response.json();
      })
      .then(function (state) { if (state) { render(state); } })
      .catch(function (error) {
        var status = byId("status");
        status.textContent = "Not updated: " + error.message;
        status.className = "stale";
      })
      .then(function () { window.setTimeout(poll, pollMilliseconds); });
  }

  function checkClaim(event) {
    event.preventDefault();
    var typed = byId("claim-code").value.trim();
    var result = byId("claim-result");
    var form = byId("handout-form");
    form.hidden = true;
    setText("handout-result", "");
    result.textContent = "Checking…";
    fetch("/api/claims/" + encodeURIComponent(typed), { credentials: "same-origin", cache: "no-store" })
      .then(function (response) { return response.json().then(function (body) { return [response, body]; }); })
      .then(function (pair) {
        var body = pair[1];
        if (!pair[0].ok) {
          result.textContent = body.error || "Not a claim of this event.";
          return;
        }
        result.textContent = "Valid: " + body.claim + " was earned by game " + body.gameId +
          ", which reached the goal at " + time(body.claimedAt) + " (" + body.lines +
          " lines, " + body.answers + " answers, " + body.winningReports + " winning reports). " +
          (body.handedOutAt ? "Its prize was already handed out at " +
            handedOut(body.handedOutAt, body.handedOutBy) + "."
            : "Its prize has not been handed out yet.");
        if (!body.handedOutAt) {
          form.setAttribute("data-claim", body.claim);
          form.hidden = false;
        }
      })
      .catch(function (error) { result.textContent = "Could not check: " + error.message; });
  }

  function handOut(event) {
    event.preventDefault();
    var form = byId("handout-form");
    var claim = form.getAttribute("data-claim");
    var by = byId("handout-by").value.trim();
    var result = byId("handout-result");
    try { window.localStorage.setItem("velmora-organiser", by); } catch (ignored) { }
    result.textContent = "Recording…";
    fetch("/api/claims/" + encodeURIComponent(claim) + "/handout", {
      method: "POST", credentials: "same-origin", cache: "no-store",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": requestToken },
      body: JSON.stringify({ by: by })
    })
      .then(function (response) { return response.json().then(function (body) { return [response, body]; }); })
      .then(function (pair) {
        var body = pair[1];
        if (pair[0].ok) {
          form.hidden = true;
          result.textContent = "Recorded: the prize of " + body.claim + " was handed out at " +
            handedOut(body.handedOutAt, body.handedOutBy) + ".";
        } else if (body.alreadyHandedOut) {
          form.hidden = true;
          result.textContent = "Already handed out: the prize of " + body.claim + " was handed " +
            "out at " + handedOut(body.handedOutAt, body.handedOutBy) + ". Do not hand it out again.";
        } else {
          result.textContent = "Not recorded: " + (body.error || "the server answered " + pair[0].status);
        }
      })
      .catch(function (error) { result.textContent = "Not recorded: " + error.message; });
  }

  try { byId("handout-by").value = window.localStorage.getItem("velmora-organiser") || ""; } catch (ignored) { }
  byId("claim-form").addEventListener("submit", checkClaim);
  byId("handout-form").addEventListener("submit", handOut);
  poll();
})();
