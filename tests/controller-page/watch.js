// Watches the bench controller's page in Debian's Chromium until TILES tiles show a final
// state, and prints what it saw as one JSON document:
//   node watch.js URL TILES OUTPUT-DIR [TIMEOUT-SECONDS]
// - "tiles": per port, every state and progress figure the page showed, in order (recorded
//   by a MutationObserver, so none is missed between two looks), and what it shows at the end;
// - "history": the rows of the history table, then those left by the filter "failed";
// - "injected": elements or scripts that device texts must never make;
// - "delays": the page's own figures, from the controller receiving a change to the next frame.
// Screenshots: OUTPUT-DIR/bench-running.png (the first moment a tile is half way) and
// OUTPUT-DIR/bench.png (the end).
"use strict";
const path = require("path");
const { chromium } = require("playwright-core");

const [url, tileCount, outputDir, timeoutSeconds = "120"] = process.argv.slice(2);
const timeout = Number(timeoutSeconds) * 1000;

function recordChanges() {
  window.__seen = [];
  new MutationObserver((records) => {
    for (const record of records) {
      const tile = record.target;
      if (!tile.classList || !tile.classList.contains("tile")) continue;
      const last = window.__seen.findLast((s) => s.port === tile.dataset.port);
      const entry = { port: tile.dataset.port, state: tile.dataset.state, progress: Number(tile.dataset.progress) };
      if (!last || last.state !== entry.state || last.progress !== entry.progress) window.__seen.push(entry);
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-state", "data-progress"] });
}

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : null;
}

async function historyRows(page) {
  return page.$$eval("#history tbody tr", (rows) => rows.map((row) => [...row.cells].slice(1, 5).map((c) => c.textContent)));
}

async function main() {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/lib/chromium/chromium",
                                          args: ["--no-sandbox", "--disable-gpu"] });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    await page.addInitScript(recordChanges);
    await page.goto(url);
    await page.waitForSelector('#connection[data-state="live"]', { timeout });
    console.error("page live");

    // The first moment a tile is flashing past a quarter: the picture of a bench at work.
    page.waitForFunction(() => [...document.querySelectorAll(".tile")].some(
      (t) => t.dataset.state === "flashing" && Number(t.dataset.progress) >= 25), null, { timeout, polling: 50 })
      .then(() => page.screenshot({ path: path.join(outputDir, "bench-running.png"), fullPage: true }))
      .catch(() => {});

    await page.waitForFunction((n) => [...document.querySelectorAll(".tile")].filter(
      (t) => t.dataset.state === "success" || t.dataset.state === "failed").length >= n, Number(tileCount),
    { timeout, polling: 100 });
    await page.waitForFunction((n) => {
      const rows = [...document.querySelectorAll("#history tbody tr")];
      return rows.length >= n && rows.every((row) => row.dataset.result !== "running");
    }, Number(tileCount), { timeout });
    await page.screenshot({ path: path.join(outputDir, "bench.png"), fullPage: true });

    const seen = await page.evaluate(() => window.__seen);
    const tiles = {};
    for (const entry of seen) {
      const tile = (tiles[entry.port] ??= { states: [], progress: [] });
      if (tile.states.at(-1) !== entry.state) tile.states.push(entry.state);
      if (tile.progress.at(-1) !== entry.progress) tile.progress.push(entry.progress);
    }
    const finals = await page.$$eval(".tile", (all) => all.map((t) => ({
      port: t.dataset.port, state: t.dataset.state, progress: Number(t.dataset.progress),
      serial: t.querySelector(".serial").textContent, code: t.querySelector(".code").textContent,
      reason: t.querySelector(".reason").textContent, log: t.querySelector(".log").textContent,
      duration: t.querySelector(".duration").textContent })));
    for (const final of finals) (tiles[final.port] ??= { states: [], progress: [] }).final = final;

    const history = { all: await historyRows(page) };
    // A long serial squeezes no other column: each row's time stays on one line, and the
    // serial's column takes at most a third of the table.
    history.layout = await page.$$eval("#history tbody tr", (rows) => rows.map((row) => {
      const started = row.cells[0], line = parseFloat(getComputedStyle(started).lineHeight) || 20;
      return { started: started.getBoundingClientRect().height <= 2 * line + 12,
               serial: row.cells[2].getBoundingClientRect().width <= row.closest("table").getBoundingClientRect().width / 3 };
    }));
    await page.selectOption("#filter", "failed");
    await page.waitForFunction(() => [...document.querySelectorAll("#history tbody tr")].every(
      (row) => row.dataset.result === "failed"), null, { timeout: 10000 });
    history.failed = await historyRows(page);

    const injected = await page.evaluate(() => ({
      elements: document.querySelectorAll("main img, main script, main b, main iframe").length,
      pwned: window.pwned ?? null }));
    const bench = await page.evaluate(() => window.orvekBench);
    const delays = [...bench.delays].sort((a, b) => a - b);
    console.log(JSON.stringify({
      tiles, history, injected, pageErrors, messages: bench.messages,
      delays: { count: delays.length, median: percentile(delays, 0.5), p95: percentile(delays, 0.95), max: delays.at(-1) ?? null },
    }));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(String(error && error.stack ? error.stack : error));
  process.exit(1);
});
