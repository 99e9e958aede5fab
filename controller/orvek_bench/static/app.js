"use strict";
// The bench page: one tile per port, kept live from /api/live (a snapshot, then every change);
// the counters and the package from /api/summary; the history from /api/history, read again
// whenever the controller says the database changed. Every text that comes from a device or
// a job (serials, log lines, failure texts) is set as text (textContent), never as HTML.

const tiles = new Map();
const views = new Map();
const tilesSection = document.getElementById("tiles");
const template = document.getElementById("tile");
const connection = document.getElementById("connection");
const filterForm = document.getElementById("history-filter");
const viewButton = document.getElementById("view");
const stopDialog = document.getElementById("stop-dialog");
// Past this many ports the screen shows the compact tiles unless told otherwise.
const COMPACT_FROM = 13;
const STOPPING = "stopping…";
window.orvekBench = { messages: 0, delays: [], historyReads: 0, summaryReads: 0 };

function portKey(port) {
  return port.split("-").map((n) => n.padStart(6, "0")).join("-");
}

function formatDuration(seconds) {
  if (seconds === null || seconds === undefined || Number.isNaN(seconds)) return "";
  seconds = Math.max(0, Math.round(seconds));
  const minutes = Math.floor(seconds / 60);
  return minutes ? `${minutes} min ${seconds % 60} s` : `${seconds} s`;
}

function jobLink(id) {
  return `/jobs/${encodeURIComponent(id)}`;
}

// The view: "compact", "detailed", or "" (compact from COMPACT_FROM ports on); a choice made
// here is kept in the browser, one given as ?view= wins.
function chosenView() {
  const asked = new URLSearchParams(location.search).get("view");
  if (asked === "compact" || asked === "detailed") return asked;
  try {
    return localStorage.getItem("orvek.view") || "";
  } catch (error) {
    return "";
  }
}

function applyView() {
  const chosen = chosenView();
  const compact = chosen ? chosen === "compact" : tiles.size >= COMPACT_FROM;
  document.body.classList.toggle("compact", compact);
  viewButton.textContent = compact ? "Detailed view" : "Compact view";
}

viewButton.addEventListener("click", () => {
  const compact = document.body.classList.contains("compact");
  try {
    localStorage.setItem("orvek.view", compact ? "detailed" : "compact");
  } catch (error) { /* a browser that keeps nothing: this page only */ }
  const url = new URL(location.href);
  url.searchParams.delete("view");
  history.replaceState(null, "", url);
  applyView();
});

function tileFor(port) {
  let tile = tiles.get(port);
  if (!tile) {
    tile = template.content.firstElementChild.cloneNode(true);
    tile.dataset.port = port;
    tile.querySelector(".port").textContent = port;
    tile.querySelector(".stop").addEventListener("click", () => askStop(port));
    tiles.set(port, tile);
    const order = [...tiles.keys()].sort((a, b) => portKey(a).localeCompare(portKey(b)));
    const after = order.slice(order.indexOf(port) + 1)[0];
    tilesSection.insertBefore(tile, after ? tiles.get(after) : null);
    document.getElementById("no-ports").hidden = true;
    const option = document.createElement("option");
    option.value = port;
    document.getElementById("port-list").appendChild(option);
    applyView();
  }
  return tile;
}

function setText(tile, selector, text) {
  const element = tile.querySelector(selector);
  element.textContent = text;
  element.title = text;  // a compact tile may cut a long text short: the whole is here
}

function showPort(view) {
  views.set(view.port, view);
  const tile = tileFor(view.port);
  const job = view.job || {};
  const progress = view.state === "waiting" ? 0 : job.progress || 0;
  tile.dataset.state = view.state;
  tile.dataset.progress = String(progress);
  tile.dataset.present = String(view.present);
  tile.dataset.job = job.id || "";
  tile.querySelector(".state").textContent = view.state;
  tile.querySelector(".fill").style.width = `${progress}%`;
  tile.querySelector(".percent").textContent = `${progress}%`;
  setText(tile, ".serial", (view.serial ?? "") + (view.present ? "" : view.serial ? " (unplugged)" : ""));
  tile.dataset.started = job.started_at && view.state === "flashing" ? job.started_at : "";
  tile.querySelector(".duration").textContent =
    view.state === "flashing" ? formatDuration((Date.now() - Date.parse(job.started_at)) / 1000)
      : formatDuration(job.duration ?? (job.ended_at ? (Date.parse(job.ended_at) - Date.parse(job.started_at)) / 1000 : null));
  setText(tile, ".note", view.note || "");
  // "no news": the controller's count when the view was made, counted on here until the next.
  const quiet = view.state === "flashing" && Number.isFinite(view.no_news_seconds) ? view.no_news_seconds : null;
  tile.dataset.quietSince = quiet === null ? "" : String(Date.now() - quiet * 1000);
  showNews(tile);
  const running = view.state === "flashing" && Boolean(job.id);
  tile.querySelector(".stop").hidden = !running;
  // A message is about one job; "stopping…" holds until that job has ended.
  if (tile.dataset.messageJob && (tile.dataset.messageJob !== (job.id || "")
      || (!running && tile.querySelector(".message").textContent === STOPPING))) setMessage(tile, "", "");
  const failed = !["waiting", "flashing", "success"].includes(view.state);
  tile.querySelector(".failure").hidden = !failed;
  tile.querySelector(".code").textContent = failed && job.error_code ? `Code ${job.error_code}` : "";
  // The code has a place of its own: the text goes on from the reason.
  setText(tile, ".reason", failed ? (job.error_text || "").replace(/^【Code】 \d+\n/, "") : "");
  const log = tile.querySelector(".log");
  log.textContent = (job.log || []).map((line) => line.text).join("\n");
  log.scrollTop = log.scrollHeight;
  // The port's name opens the job's page too (the compact tiles have no room for the link).
  const link = tile.querySelector(".job");
  const portLink = tile.querySelector(".port");
  if (job.id) {
    link.href = portLink.href = jobLink(job.id);
    link.textContent = "job page";
    portLink.title = `job ${job.id}`;
  } else {
    link.removeAttribute("href");
    portLink.removeAttribute("href");
    link.textContent = portLink.title = "";
  }
  countPortsSoon();
}

function showNews(tile) {
  const since = tile.dataset.quietSince;
  tile.querySelector(".news").textContent =
    since ? `no news for ${Math.max(0, Math.round((Date.now() - Number(since)) / 1000))} s` : "";
}

function setMessage(tile, text, jobId) {
  tile.querySelector(".message").textContent = text;
  tile.dataset.messageJob = jobId;
}

function askStop(port) {
  const view = views.get(port);
  const job = view && view.job;
  if (!job || !job.id || view.state !== "flashing") return;
  stopDialog.querySelector(".question").textContent =
    `Stop the job on port ${port}${view.serial ? ` (serial ${view.serial})` : ""}?`;
  stopDialog.dataset.port = port;
  stopDialog.dataset.job = job.id;
  stopDialog.returnValue = "";
  stopDialog.showModal();
}

stopDialog.addEventListener("close", async () => {
  if (stopDialog.returnValue !== "stop") return;
  const tile = tiles.get(stopDialog.dataset.port);
  const id = stopDialog.dataset.job;
  setMessage(tile, STOPPING, id);
  let text;
  try {
    const answer = await fetch(`/api/jobs/${encodeURIComponent(id)}/stop`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    text = answer.status === 202 ? null  // the tile shows the end when it comes
      : answer.status === 404 ? "stopping failed: no such job"
        : answer.status === 409 ? "the job had ended already"
          : `stopping failed (HTTP ${answer.status})`;
  } catch (error) {
    text = "stopping failed: no answer from the controller";
  }
  if (text !== null && tile.dataset.messageJob === id) setMessage(tile, text, id);
});

function tick() {
  for (const tile of tiles.values()) {
    if (tile.dataset.started) {
      tile.querySelector(".duration").textContent = formatDuration((Date.now() - Date.parse(tile.dataset.started)) / 1000);
    }
    if (tile.dataset.quietSince) showNews(tile);
  }
}

// The counters: flashing and waiting from the tiles as they are now, the rest from the history.
let countTimer = null;
function countPortsSoon() {
  if (countTimer === null) countTimer = setTimeout(countPorts, 100);
}

function countPorts() {
  countTimer = null;
  let flashing = 0;
  let waiting = 0;
  for (const view of views.values()) {
    if (view.state === "flashing") flashing += 1;
    else if (view.present && (view.job || {}).serial !== view.serial) waiting += 1;
  }
  setCount("flashing", flashing);
  setCount("waiting", waiting);
}

function setCount(name, value) {
  document.querySelector(`[data-count="${name}"]`).textContent = String(value);
}

let summaryTimer = null;
function refreshSummarySoon() {
  if (summaryTimer === null) summaryTimer = setTimeout(refreshSummary, 200);
}

async function refreshSummary() {
  summaryTimer = null;
  let summary;
  try {
    const answer = await fetch("/api/summary");
    if (!answer.ok) return;
    summary = await answer.json();
  } catch (error) {
    return;
  }
  window.orvekBench.summaryReads += 1;
  const hour = summary.last_hour;
  setCount("succeeded", hour.succeeded);
  setCount("failed", hour.failed);
  setCount("yield", hour.yield === null ? "–" : `${(hour.yield * 100).toFixed(1)} %`);
  setCount("phones_per_hour", hour.phones_per_hour);
  const pkg = summary.package;
  const box = document.getElementById("package");
  box.querySelector(".name").textContent = pkg.name;
  box.querySelector(".name").title = pkg.path;
  box.querySelector(".recipe").textContent = pkg.recipe_version ?? "(no version)";
  const digest = box.querySelector(".digest");
  digest.textContent = pkg.digest ? `sha256 ${pkg.digest.slice(0, 16)}` : pkg.digest_error ? "unreadable" : "reading…";
  digest.title = pkg.digest ? `SHA-256 of the package's files (sha256sum of each, sorted by path): ${pkg.digest}`
    : pkg.digest_error || "";
  digest.dataset.digest = pkg.digest || "";
  if (!pkg.digest) refreshSummaryLater(1000);
}

function refreshSummaryLater(ms) {
  setTimeout(refreshSummarySoon, ms);
}

function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text ?? "";
  row.appendChild(td);
  return td;
}

// The history's query: the filter's fields, times in the browser's zone sent as UTC.
function historyQuery() {
  const query = new URLSearchParams();
  const data = new FormData(filterForm);
  for (const name of ["serial", "port", "result"]) {
    const value = String(data.get(name) || "").trim();
    if (value) query.set(name, value);
  }
  for (const name of ["from", "to"]) {
    const value = String(data.get(name) || "");
    if (value) {
      const moment = new Date(value);
      if (!Number.isNaN(moment.getTime())) query.set(name, moment.toISOString());
    }
  }
  return query;
}

let historyTimer = null;
function refreshHistorySoon() {
  if (historyTimer === null) historyTimer = setTimeout(refreshHistory, 200);
  refreshSummarySoon();
}

let historyAsked = 0;
let historyInFlight = 0;
async function refreshHistory() {
  historyTimer = null;
  const query = historyQuery();
  const exportLink = document.getElementById("export");
  exportLink.href = `/api/history.csv${query.size ? `?${query}` : ""}`;
  const asked = ++historyAsked;
  const error = document.getElementById("history-error");
  let jobs;
  historyInFlight += 1;
  try {
    const answer = await fetch(`/api/history${query.size ? `?${query}` : ""}`);
    jobs = await answer.json();
    if (!answer.ok) {
      if (asked === historyAsked) {
        error.textContent = jobs.error || `HTTP ${answer.status}`;
        error.hidden = false;
      }
      return;
    }
  } catch (failure) {
    return;
  } finally {
    historyInFlight -= 1;
  }
  if (asked !== historyAsked) return;  // a later query's answer shows
  error.hidden = true;
  window.orvekBench.historyReads += 1;
  window.orvekBench.historyShown = query.toString();
  const body = document.querySelector("#history tbody");
  const rows = jobs.map((job) => {
    const row = document.createElement("tr");
    row.dataset.result = job.result;
    row.dataset.job = job.id;
    cell(row, job.started_at.replace("T", " ").replace(/\.\d+Z$/, " UTC"));
    cell(row, job.port);
    // A long serial is cut with an ellipsis (whole in its title and in the job's page), so
    // that it does not squeeze the other columns.
    const serial = document.createElement("span");
    serial.className = "clip";
    serial.textContent = job.serial;
    serial.title = job.serial;
    cell(row, "").appendChild(serial);
    cell(row, job.result).className = `result ${job.result}`;
    cell(row, job.error_code);
    cell(row, job.ended_at ? formatDuration((Date.parse(job.ended_at) - Date.parse(job.started_at)) / 1000) : "");
    cell(row, job.recipe_version);
    const link = document.createElement("a");
    link.href = jobLink(job.id);
    link.textContent = job.id;
    cell(row, "").appendChild(link);
    if (job.error_text) row.title = job.error_text;
    return row;
  });
  body.replaceChildren(...rows);
  document.getElementById("history-count").textContent = `${rows.length} job${rows.length === 1 ? "" : "s"}`;
}

function connect(delay) {
  const socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/api/live`);
  socket.onopen = () => {
    delay = 500;
    connection.dataset.state = "live";
    connection.textContent = "live";
  };
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    window.orvekBench.messages += 1;
    if (message.type === "snapshot") {
      for (const view of message.ports) showPort(view);
      refreshHistorySoon();
    } else if (message.type === "port") {
      showPort(message.port);
      const sent = message.port.t;
      requestAnimationFrame(() => window.orvekBench.delays.push(Date.now() - sent));
    } else if (message.type === "history") {
      if (typeof message.writable === "boolean") document.getElementById("history-waits").hidden = message.writable;
      refreshHistorySoon();
    }
  };
  socket.onclose = () => {
    connection.dataset.state = "lost";
    connection.textContent = "connection lost: reconnecting…";
    setTimeout(() => connect(Math.min(delay * 2, 5000)), delay);
  };
}

// For tests and tools: whether the table shows the answer to the form as it is now, with no
// read of the history under way.
window.orvekBench.historyCurrent = () => historyTimer === null && historyAsked > 0 && historyInFlight === 0
  && window.orvekBench.historyShown === historyQuery().toString();
filterForm.addEventListener("input", () => {
  clearTimeout(historyTimer);
  historyTimer = setTimeout(refreshHistory, 300);
});
filterForm.addEventListener("change", refreshHistory);
filterForm.addEventListener("submit", (event) => {
  event.preventDefault();
  refreshHistory();
});
setInterval(tick, 1000);
// The last hour moves on even when nothing happens.
setInterval(refreshSummarySoon, 30000);
applyView();
refreshSummary();
connect(500);
