// The bench page: tiles kept up to date from the controller's live feed (/api/live: a
// snapshot, then one message per change), the history from /api/jobs. Every text that comes
// from a device or a job (serials, logs, failure texts) is set as textContent, never as HTML.
"use strict";

const tiles = new Map();
const tileTemplate = document.getElementById("tile");
const tilesSection = document.getElementById("tiles");
const filter = document.getElementById("filter");
const connection = document.getElementById("connection");

// For whoever watches the page work (the tests): how long each change took from the
// controller's receiving it to the page's next frame, in milliseconds.
window.orvekBench = { delays: [], messages: 0 };

function portOrder(a, b) {
  const x = a.split("-").map(Number), y = b.split("-").map(Number);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}

function formatDuration(seconds) {
  if (seconds === null || seconds === undefined || Number.isNaN(seconds)) return "";
  const s = Math.max(0, Math.round(seconds));
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, "0")} s`;
}

function tileFor(port) {
  let tile = tiles.get(port);
  if (!tile) {
    tile = tileTemplate.content.firstElementChild.cloneNode(true);
    tile.dataset.port = port;
    tile.querySelector(".port").textContent = port;
    tiles.set(port, tile);
    const after = [...tiles.keys()].filter((p) => p !== port && portOrder(p, port) > 0).sort(portOrder)[0];
    tilesSection.insertBefore(tile, after ? tiles.get(after) : null);
    document.getElementById("no-ports").hidden = true;
  }
  return tile;
}

function showPort(view) {
  const tile = tileFor(view.port);
  const job = view.job || {};
  const progress = view.state === "waiting" ? 0 : job.progress || 0;
  tile.dataset.state = view.state;
  tile.dataset.progress = String(progress);
  tile.dataset.present = String(view.present);
  tile.querySelector(".state").textContent = view.state;
  tile.querySelector(".fill").style.width = `${progress}%`;
  tile.querySelector(".percent").textContent = `${progress}%`;
  tile.querySelector(".serial").textContent = (view.serial ?? "") + (view.present ? "" : view.serial ? " (unplugged)" : "");
  tile.dataset.started = job.started_at && view.state === "flashing" ? job.started_at : "";
  tile.querySelector(".duration").textContent =
    view.state === "flashing" ? formatDuration((Date.now() - Date.parse(job.started_at)) / 1000)
      : formatDuration(job.duration ?? (job.ended_at ? (Date.parse(job.ended_at) - Date.parse(job.started_at)) / 1000 : null));
  tile.querySelector(".note").textContent = view.note || "";
  const failed = view.state === "failed" || view.state === "interrupted";
  tile.querySelector(".failure").hidden = !failed;
  tile.querySelector(".code").textContent = failed && job.error_code ? `Code ${job.error_code}` : "";
  // The code has a place of its own: the text goes on from the reason.
  tile.querySelector(".reason").textContent = failed ? (job.error_text || "").replace(/^【Code】 \d+\n/, "") : "";
  const log = tile.querySelector(".log");
  log.textContent = (job.log || []).map((line) => line.text).join("\n");
  log.scrollTop = log.scrollHeight;
}

function tick() {
  for (const tile of tiles.values()) {
    if (tile.dataset.started) {
      tile.querySelector(".duration").textContent = formatDuration((Date.now() - Date.parse(tile.dataset.started)) / 1000);
    }
  }
}

function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text ?? "";
  row.appendChild(td);
  return td;
}

let historyTimer = null;
function refreshHistorySoon() {
  if (historyTimer === null) historyTimer = setTimeout(refreshHistory, 200);
}

async function refreshHistory() {
  historyTimer = null;
  const query = filter.value ? `?result=${encodeURIComponent(filter.value)}` : "";
  let jobs;
  try {
    const answer = await fetch(`/api/jobs${query}`);
    jobs = await answer.json();
  } catch (error) {
    return;
  }
  const body = document.querySelector("#history tbody");
  const rows = jobs.map((job) => {
    const row = document.createElement("tr");
    row.dataset.result = job.result;
    row.dataset.job = job.id;
    cell(row, job.started_at.replace("T", " ").replace(/\.\d+Z$/, " UTC"));
    cell(row, job.port);
    cell(row, job.serial);
    cell(row, job.result).className = `result ${job.result}`;
    cell(row, job.error_code);
    cell(row, job.ended_at ? formatDuration((Date.parse(job.ended_at) - Date.parse(job.started_at)) / 1000) : "");
    cell(row, job.recipe_version);
    const link = document.createElement("a");
    link.href = `/api/jobs/${encodeURIComponent(job.id)}`;
    link.textContent = job.id;
    cell(row, "").appendChild(link);
    if (job.error_text) row.title = job.error_text;
    return row;
  });
  body.replaceChildren(...rows);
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
      refreshHistorySoon();
    }
  };
  socket.onclose = () => {
    connection.dataset.state = "lost";
    connection.textContent = "connection lost: reconnecting…";
    setTimeout(() => connect(Math.min(delay * 2, 5000)), delay);
  };
}

filter.addEventListener("change", refreshHistory);
setInterval(tick, 1000);
connect(500);
