// Drives the bench controller's page in Debian's Chromium through one story, step by step with
// the test script: at each step it prints "step NAME" on standard error once it is there, and
// goes on when the file OUTPUT-DIR/go-NAME exists. Prints what it saw as one JSON document.
//   node live.js URL OUTPUT-DIR STORY PORT [OTHER-PORT]
// Stories:
// - lock: the tile of PORT is final while the database is locked by another program ("step
//   locked": the history as shown then); after "go-locked", the history once it lists the
//   job as ended (nothing else happens on the bench meanwhile).
// - stop: the job at PORT has said nothing for longer than the limit and a phone of the same
//   serial waits at OTHER-PORT ("step silent": the tiles, the counters); then the Stop button
//   of PORT is pressed and the dialog answered "Keep flashing", then pressed again and
//   answered "Stop the job": the requests the page sent, the tile's texts, then the tile once
//   final and the history.
"use strict";
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");

const [url, outputDir, story, port, otherPort] = process.argv.slice(2);
const timeout = 60000;

async function step(name) {
  console.error(`step ${name}`);
  const go = path.join(outputDir, `go-${name}`);
  for (const deadline = Date.now() + timeout; !fs.existsSync(go);) {
    if (Date.now() > deadline) throw new Error(`no go-${name} from the test`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const historyRows = (page) => page.$$eval("#history tbody tr", (rows) => rows.map(
  (row) => [...row.cells].slice(1, 4).map((c) => c.textContent)));

function tileOf(page, which = port) {
  return page.$eval(`.tile[data-port="${which}"]`, (tile) => ({
    state: tile.dataset.state, progress: Number(tile.dataset.progress),
    serial: tile.querySelector(".serial").textContent, note: tile.querySelector(".note").textContent,
    news: tile.querySelector(".news").textContent, message: tile.querySelector(".message").textContent,
    stopShown: !tile.querySelector(".stop").hidden, reason: tile.querySelector(".reason").textContent }));
}

async function lock(page) {
  await page.waitForSelector(`.tile[data-port="${port}"][data-state="success"]`, { timeout });
  // What the page shows while the lock is held: the reads it made since the job ended included.
  await page.waitForFunction(() => window.orvekBench.historyCurrent(), null, { timeout });
  const waits = () => page.$eval("#history-waits", (e) => (e.hidden ? "" : e.textContent.replace(/\s+/g, " ")));
  const locked = { tile: await tileOf(page), history: await historyRows(page), waits: await waits() };
  await step("locked");
  const before = await page.evaluate(() => window.orvekBench.messages);
  await page.waitForFunction((p) => [...document.querySelectorAll("#history tbody tr")].some(
    (row) => row.cells[1].textContent === p && row.dataset.result !== "running"), port, { timeout });
  await page.waitForSelector("#history-waits", { state: "hidden", timeout });
  return { locked, released: { history: await historyRows(page), tile: await tileOf(page), waits: await waits(),
    messages: await page.evaluate(() => window.orvekBench.messages) - before } };
}

async function stop(page) {
  const requests = [];
  page.on("request", (request) => {
    if (request.method() !== "GET") {
      requests.push({ method: request.method(), url: new URL(request.url()).pathname,
        type: request.headers()["content-type"] ?? null, body: request.postData() });
    }
  });
  const tile = `.tile[data-port="${port}"]`;
  const other = `.tile[data-port="${otherPort}"]`;
  // The job says nothing for longer than the limit; the phone of the same serial waits.
  await page.waitForSelector(`${tile}[data-state="flashing"] .stop:not([hidden])`, { timeout });
  await page.waitForFunction(([t, o]) => document.querySelector(`${t} .news`).textContent
    && document.querySelector(o) && document.querySelector(`${o} .note`).textContent, [tile, other], { timeout });
  const quiet = await page.$eval(`${tile} .news`, (e) => e.textContent);
  // The page counts on by itself between two words of the controller.
  await page.waitForFunction(([t, first]) => document.querySelector(`${t} .news`).textContent !== first,
    [tile, quiet], { timeout });
  const counters = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll("[data-count]")].map(
    (e) => [e.dataset.count, e.textContent])));
  const silent = { quiet, later: await page.$eval(`${tile} .news`, (e) => e.textContent), counters,
    other: await tileOf(page, otherPort) };
  await step("silent");
  const job = await page.$eval(tile, (t) => t.dataset.job);
  await page.click(`${tile} .stop`);
  await page.waitForSelector("#stop-dialog[open]", { timeout });
  const question = await page.textContent("#stop-dialog .question");
  await page.click("#stop-dialog .keep");
  await page.waitForFunction(() => !document.getElementById("stop-dialog").open, null, { timeout });
  const kept = { requests: requests.length, tile: await tileOf(page) };
  await page.click(`${tile} .stop`);
  await page.waitForSelector("#stop-dialog[open]", { timeout });
  await page.click("#stop-dialog .confirm");
  await page.waitForFunction((t) => document.querySelector(`${t} .message`).textContent
    || document.querySelector(t).dataset.state !== "flashing", tile, { timeout });
  const asked = await tileOf(page);
  await page.waitForFunction((t) => document.querySelector(t).dataset.state !== "flashing", tile, { timeout });
  await page.waitForFunction((id) => [...document.querySelectorAll("#history tbody tr")].some(
    (row) => row.dataset.job === id && row.dataset.result !== "running"), job, { timeout });
  return { job, silent, question, kept, asked, requests, final: await tileOf(page), history: await historyRows(page) };
}

async function main() {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/lib/chromium/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"] });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    await page.goto(url);
    await page.waitForSelector('#connection[data-state="live"]', { timeout });
    await step("live");
    const seen = await { lock, stop }[story](page).catch(async (error) => {
      await page.screenshot({ path: path.join(outputDir, `${story}-failed.png`) });
      throw error;
    });
    const injected = await page.evaluate(() => document.querySelectorAll("main img, main script, main b, main svg").length);
    await page.screenshot({ path: path.join(outputDir, `${story}.png`) });
    console.log(JSON.stringify({ ...seen, injected, pageErrors }));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(String(error && error.stack ? error.stack : error));
  process.exit(1);
});
