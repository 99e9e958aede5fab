// Looks at the bench controller's screen in Debian's Chromium at 1920×1080 once every port's
// job has ended, uses its history search, filters and export, opens job pages, and prints
// what it found as one JSON document:
//   node screen.js URL TILES JOBS OUTPUT-DIR QUERIES-JSON
// QUERIES-JSON: {"serial": [...], "port": [...], "job": [ids]}: the serial searches and port
// filters to make through the page's form, the job pages to open.
// - "tiles": per tile its state, port, serial, percent, note texts, box, and any of its texts
//   cut short (wider or taller than its box) or outside the tile;
// - "viewport", "compact", "outside": the screen's size, its view, tiles not wholly on it;
// - "counters", "package": the header as shown;
// - "searches": per query, the rows the table showed; "times": rows for a window in the past,
//   around now, in the future; "csv": the export's text for all and for one port;
// - "jobs": per job page, its facts and log rows as shown;
// - "injected": elements or scripts device texts must never make.
// Screenshot: OUTPUT-DIR/screen.png.
"use strict";
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");

const [url, tileCount, jobCount, outputDir, queriesJson] = process.argv.slice(2);
const queries = JSON.parse(queriesJson);
const timeout = 60000;

async function rows(page) {
  return page.$$eval("#history tbody tr", (all) => all.map((row) => [...row.cells].map((c) => c.textContent)));
}

// Sets the history form's fields (the others emptied) as a person would, then waits until
// the table shows the answer to exactly that form.
async function query(page, fields) {
  for (const name of ["serial", "port", "from", "to"]) await page.fill(`#history-filter [name="${name}"]`, fields[name] ?? "");
  await page.selectOption("#filter", fields.result ?? "");
  await page.waitForFunction(() => window.orvekBench.historyCurrent(), null, { timeout, polling: 50 });
  return rows(page);
}

function localInput(date) {
  const pad = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:` +
    `${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

async function main() {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/lib/chromium/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"] });
  try {
    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 }, acceptDownloads: true });
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    await page.goto(url);
    await page.waitForSelector('#connection[data-state="live"]', { timeout });
    await page.waitForFunction(([n, jobs]) => {
      const all = [...document.querySelectorAll(".tile")];
      const history = [...document.querySelectorAll("#history tbody tr")];
      return all.length >= n && all.every((t) => t.dataset.state !== "flashing")
        && history.length >= jobs && history.every((row) => row.dataset.result !== "running")
        && document.querySelector("#package .digest").dataset.digest;
    }, [Number(tileCount), Number(jobCount)], { timeout, polling: 100 })
      .catch(async (error) => {
        await page.screenshot({ path: path.join(outputDir, "screen-timeout.png") });
        throw error;
      });
    await page.waitForFunction(() => window.orvekBench.historyCurrent(), null, { timeout });
    await page.screenshot({ path: path.join(outputDir, "screen.png") });

    const screen = await page.evaluate(() => {
      const view = { width: window.innerWidth, height: window.innerHeight };
      const box = (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; };
      const tiles = [...document.querySelectorAll(".tile")].map((tile) => {
        const t = box(tile);
        const cut = [];
        for (const selector of [".port", ".state", ".percent", ".serial", ".code"]) {
          const e = tile.querySelector(selector);
          if (!e || !e.textContent || e.closest("[hidden]")) continue;
          const b = box(e);
          if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1 || b.w === 0
              || b.x < t.x - 0.5 || b.y < t.y - 0.5 || b.x + b.w > t.x + t.w + 0.5 || b.y + b.h > t.y + t.h + 0.5) {
            cut.push(selector);
          }
        }
        const px = (selector) => parseFloat(getComputedStyle(tile.querySelector(selector)).fontSize);
        // Longer texts may end in "…" on a compact tile: the whole is in their tooltip.
        const whole = [".note", ".reason", ".serial"].filter((s) => tile.querySelector(s).title !== tile.querySelector(s).textContent);
        return { port: tile.dataset.port, whole, note: tile.querySelector(".note").textContent, state: tile.dataset.state, progress: Number(tile.dataset.progress),
          serial: tile.querySelector(".serial").textContent, percent: tile.querySelector(".percent").textContent,
          code: tile.querySelector(".code").textContent, box: t, cut,
          link: tile.querySelector(".port").getAttribute("href"),
          fontPx: Math.min(px(".port"), px(".serial"), px(".percent"), px(".state")) };
      });
      const outside = tiles.filter((t) => t.box.x < 0 || t.box.y < 0 || t.box.x + t.box.w > view.width
        || t.box.y + t.box.h > view.height).map((t) => t.port);
      const counters = Object.fromEntries([...document.querySelectorAll("[data-count]")].map(
        (e) => [e.dataset.count, e.textContent]));
      const pkg = document.getElementById("package");
      return { viewport: view, compact: document.body.classList.contains("compact"), tiles, outside, counters,
        package: { name: pkg.querySelector(".name").textContent, recipe: pkg.querySelector(".recipe").textContent,
          digestShown: pkg.querySelector(".digest").textContent, digest: pkg.querySelector(".digest").dataset.digest } };
    });

    const searches = { serial: {}, port: {} };
    for (const serial of queries.serial) searches.serial[serial] = await query(page, { serial });
    for (const port of queries.port) searches.port[port] = await query(page, { port });
    searches.combined = await query(page, { result: "failed", port: queries.port[0] });
    const now = new Date();
    const times = {
      past: await query(page, { from: localInput(new Date(now - 7200e3)), to: localInput(new Date(now - 3600e3)) }),
      around: await query(page, { from: localInput(new Date(now - 3600e3)), to: localInput(new Date(+now + 60e3)) }),
      future: await query(page, { from: localInput(new Date(+now + 60e3)) }),
    };

    // The export as the page links it: all, then for the port of the last query.
    await query(page, {});
    const csv = {};
    for (const [name, fields] of [["all", {}], ["port", { port: queries.port[0] }]]) {
      await query(page, fields);
      const [download] = await Promise.all([page.waitForEvent("download", { timeout }), page.click("#export")]);
      csv[name] = { file: download.suggestedFilename(), text: fs.readFileSync(await download.path(), "utf-8") };
    }
    const injected = await page.evaluate(() => ({
      elements: document.querySelectorAll("main img, main script, main b, main iframe, main svg").length,
      pwned: window.pwned ?? null }));

    // The job pages, opened from the history's links.
    const jobs = {};
    for (const id of queries.job) {
      await page.goto(url);
      await page.waitForSelector(`#history tbody tr[data-job="${id}"] a`, { timeout });
      await page.click(`#history tbody tr[data-job="${id}"] a`);
      await page.waitForFunction(() => document.body.dataset.result, null, { timeout });
      jobs[id] = await page.evaluate(() => ({
        path: location.pathname, title: document.title,
        facts: Object.fromEntries([...document.querySelectorAll("[data-field]")].map((e) => [e.dataset.field, e.textContent])),
        log: [...document.querySelectorAll("#log tbody tr")].map((row) => [...row.cells].map((c) => c.textContent)),
        injected: document.querySelectorAll("main img, main script, main b, main iframe, main svg").length,
        pwned: window.pwned ?? null }));
    }
    await page.goto(new URL("/jobs/no-such-job", url).href);
    await page.waitForFunction(() => document.body.dataset.result, null, { timeout });
    const missing = await page.evaluate(() => ({ result: document.body.dataset.result,
      text: document.getElementById("missing").textContent }));

    console.log(JSON.stringify({ ...screen, searches, times, csv, injected, jobs, missing, pageErrors }));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(String(error && error.stack ? error.stack : error));
  process.exit(1);
});
