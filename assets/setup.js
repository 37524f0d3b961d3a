"use strict";
(function () {
  var wallpaper = document.querySelector("iframe.relay-wallpaper");
  window.addEventListener("message", function (event) {
    if (event.origin !== "{{WALLPAPER_ORIGIN}}") return;
    if (!wallpaper || event.source !== wallpaper.contentWindow) return;
    if (event.data && event.data.type === "quorvantis-relay-wallpaper-ready") {
      wallpaper.dataset.ready = "true";
    }
  });

  var statusLine = document.getElementById("status");
  var stoppedNote = document.getElementById("stopped-note");
  var hostSection = document.getElementById("host");
  var hostState = document.getElementById("host-state");
  var result = document.getElementById("host-result");
  var buttons = document.querySelectorAll("[data-action]");

  // The host token travels in the fragment, which never reaches a server; it is
  // removed from the address bar so it is not bookmarked or shared. It is kept in
  // this tab's history entry, so a reload keeps the host controls; the entry ends
  // with the tab, and no storage shared with other tabs ever holds it.
  var hostToken = null;
  function takeTokenFromAddress() {
    var fromAddress = new URLSearchParams(window.location.hash.slice(1)).get("host");
    if (fromAddress === null) return false;
    hostToken = fromAddress;
    history.replaceState({ host: hostToken }, "", window.location.pathname);
    return true;
  }
  if (!takeTokenFromAddress() && history.state && typeof history.state.host === "string") {
    hostToken = history.state.host;
  }

  // The relay takes host controls only from the page at 127.0.0.1, the address of
  // the "Host controls" link it prints; "localhost" or the network address are
  // other origins to the browser, and it refuses them whatever the token.
  var atHostAddress = window.location.hostname === "127.0.0.1";
  // "unknown" until the relay has answered for this token, then "good" or "stale"
  // (refused: a token of an earlier start, since every start makes a new one).
  var tokenState = "unknown";
  var lastStatus = null;

  function controlsUsable() {
    return hostToken !== null && atHostAddress && tokenState !== "stale";
  }

  function showHostState() {
    if (hostToken === null) return;
    hostSection.hidden = false;
    for (var i = 0; i < buttons.length; i++) {
      if (!buttons[i].dataset.busy) buttons[i].disabled = !controlsUsable();
    }
    // What stops the controls is a problem to fix, not a state: it stands out.
    hostState.classList.toggle("relay-problem", !controlsUsable() || lastStatus === null);
    if (!atHostAddress) {
      hostState.textContent = "These host controls work only at the address of the \"Host controls\" link in " +
        "the relay window, which begins with http://127.0.0.1:" + window.location.port + "/. Open that link " +
        "in a browser on the relay computer.";
    } else if (tokenState === "stale") {
      hostState.textContent = "This host link is from an earlier start of the relay, so these controls no " +
        "longer work. Open the \"Host controls\" link the relay window shows now; you can paste it into this tab.";
    } else if (lastStatus === null) {
      hostState.textContent = "The relay does not answer. When you start it again, open the new " +
        "\"Host controls\" link it shows.";
    } else if (lastStatus.running) {
      hostState.textContent = "Now: running. Players can join and play.";
    } else {
      hostState.textContent = "Now: games stopped. Nobody can join until you press \"Start relay\".";
    }
  }

  function send(action) {
    return fetch("/control", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Quorvantis-Host": hostToken || "" },
      body: JSON.stringify({ action: action })
    });
  }

  // The relay refuses an action it does not know only after it has checked the
  // token, so an empty action asks whether the token is this start's and changes
  // nothing: 403 for a token of an earlier start, 400 for the current one.
  var checks = 0;
  function checkToken() {
    if (!controlsUsable()) return;
    var check = ++checks;
    send("")
      .then(function (response) {
        if (check !== checks) return;  // a newer link or check came meanwhile
        tokenState = response.status === 403 ? "stale" : "good";
        if (tokenState === "stale") result.textContent = "";
        showHostState();
      })
      .catch(function () {});  // no answer: the status poll says the relay is away
  }

  function count(n, one, many) {
    return n + " " + (n === 1 ? one : many);
  }
  var offline = false;
  function refreshStatus() {
    return fetch("/status", { cache: "no-store" })
      .then(function (response) {
        if (!response.ok) throw new Error("status " + response.status);
        return response.json();
      })
      .then(function (s) {
        statusLine.textContent = (s.running ? "Relay running" : "Games stopped") + " · " +
          count(s.rooms, "room", "rooms") + " · " + count(s.connections, "connection", "connections");
        var windowsOnly = ["trust", "firewall", "windows-trust-note"];
        for (var i = 0; i < windowsOnly.length; i++) {
          document.getElementById(windowsOnly[i]).hidden = !s.windows;
        }
        stoppedNote.hidden = s.running || hostToken !== null;
        lastStatus = s;
        // Back after an absence: most often a restart, which made a new token.
        var cameBack = offline;
        offline = false;
        showHostState();
        if (cameBack) checkToken();
      })
      .catch(function () {
        statusLine.textContent = "Relay is offline. Restart it on the host computer.";
        stoppedNote.hidden = true;
        lastStatus = null;
        offline = true;
        showHostState();
      });
  }

  // After a restart the new "Host controls" link, pasted into this tab, changes
  // only the fragment: the page stays, and takes the new token from it here.
  window.addEventListener("hashchange", function () {
    if (!takeTokenFromAddress()) return;
    tokenState = "unknown";
    result.textContent = "";
    showHostState();
    checkToken();
  });
  // Coming back to this tab, often from the relay window after a restart.
  window.addEventListener("focus", checkToken);
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible") checkToken();
  });

  showHostState();
  checkToken();
  refreshStatus();
  setInterval(refreshStatus, 3000);

  var questions = {
    stop: "Stop all games on this relay? Everyone will be disconnected.",
    trust: "Trust this home relay certificate for your Windows user? Only continue if this is your relay.",
    firewall: "Allow this program on private networks for the local subnet? Windows will request administrator approval."
  };
  buttons.forEach(function (button) {
    button.addEventListener("click", function () {
      var action = button.dataset.action;
      if (questions[action] && !window.confirm(questions[action])) return;
      button.disabled = true;
      button.dataset.busy = "true";
      send(action)
        .then(function (response) {
          if (response.status === 403) {
            tokenState = "stale";
            result.textContent = "";
            return;
          }
          tokenState = "good";
          return response.json().then(function (reply) {
            result.textContent = reply && typeof reply.message === "string" ? reply.message : "Request rejected";
            refreshStatus();
          });
        })
        .catch(function () {
          result.textContent = "Could not contact the host controls.";
        })
        .finally(function () {
          delete button.dataset.busy;
          showHostState();
        });
    });
  });

  var ua = navigator.userAgent;
  var device = "other";
  if (/iPad|iPhone|iPod/.test(ua) || (navigator.platform === "MacIntel" && navigator.maxTouchPoints > 1)) {
    device = "ios";
  } else if (/Android/.test(ua)) {
    device = "android";
  } else if (/Windows/.test(ua)) {
    device = "windows";
  }
  var block = document.getElementById(device);
  if (block) {
    block.open = true;
    // The device's steps sit inside the closed install-and-trust block; open that
    // too, or nothing visible would change.
    var outer = block.parentElement ? block.parentElement.closest("details") : null;
    if (outer) outer.open = true;
  }
})();
