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

  // The host token travels in the fragment, which never reaches a server; it is
  // removed from the address bar so it is not bookmarked or shared. It is kept in
  // this tab's history entry, so a reload keeps the host controls; the entry ends
  // with the tab, and no storage shared with other tabs ever holds it.
  var hostToken = new URLSearchParams(window.location.hash.slice(1)).get("host");
  if (hostToken === null && history.state && typeof history.state.host === "string") {
    hostToken = history.state.host;
  }
  if (hostToken !== null) {
    document.getElementById("host").hidden = false;
    history.replaceState({ host: hostToken }, "", window.location.pathname);
  }

  var statusLine = document.getElementById("status");
  function count(n, one, many) {
    return n + " " + (n === 1 ? one : many);
  }
  function refreshStatus() {
    return fetch("/status", { cache: "no-store" })
      .then(function (response) {
        if (!response.ok) throw new Error("status " + response.status);
        return response.json();
      })
      .then(function (s) {
        statusLine.textContent = (s.running ? "Relay running" : "Games stopped") + " · " +
          count(s.rooms, "room", "rooms") + " · " + count(s.connections, "connection", "connections");
        var windowsOnly = ["trust", "firewall"];
        for (var i = 0; i < windowsOnly.length; i++) {
          document.getElementById(windowsOnly[i]).hidden = !s.windows;
        }
      })
      .catch(function () {
        statusLine.textContent = "Relay is offline. Restart it on the host computer.";
      });
  }
  refreshStatus();
  setInterval(refreshStatus, 3000);

  var questions = {
    stop: "Stop all games on this relay? Everyone will be disconnected.",
    trust: "Trust this home relay certificate for your Windows user? Only continue if this is your relay.",
    firewall: "Allow this program on private networks for the local subnet? Windows will request administrator approval."
  };
  var result = document.getElementById("host-result");
  document.querySelectorAll("[data-action]").forEach(function (button) {
    button.addEventListener("click", function () {
      var action = button.dataset.action;
      if (questions[action] && !window.confirm(questions[action])) return;
      button.disabled = true;
      fetch("/control", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Quorvantis-Host": hostToken || "" },
        body: JSON.stringify({ action: action })
      })
        .then(function (response) {
          // The relay answered but refused this page: its token is not the one of
          // the running relay, most often a page left open across a restart.
          if (response.status === 403) {
            result.textContent = "The relay refused these host controls: this link is from an earlier start " +
              "of the relay. Open the Host controls link shown in the relay window.";
            return;
          }
          return response.json().then(function (reply) {
            result.textContent = reply && typeof reply.message === "string" ? reply.message : "Request rejected";
            refreshStatus();
          });
        })
        .catch(function () {
          result.textContent = "Could not contact the host controls.";
        })
        .finally(function () {
          button.disabled = false;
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
    // A recognised device's steps sit inside the closed install-and-trust block;
    // open that too, or nothing visible would change.
    var outer = device !== "other" && block.parentElement ? block.parentElement.closest("details") : null;
    if (outer) outer.open = true;
  }
})();
