// The dashboard in a real browser (Debian's Chromium, headless) against a real
// `tavrin server` copying a SQLite database of a few hundred thousand rows.
// Any page error, console error or failed request fails the test.
//
// Usage: node dashboard.test.mjs <tavrin binary> <output dir for screenshots>
// with puppeteer-core resolvable (NODE_PATH or a node_modules above this file).
// Exits 77 (skipped) when the browser or puppeteer-core is missing, unless CI
// is set, when that is a failure.

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, existsSync, writeFileSync, renameSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const [binary, outDir] = process.argv.slice(2);
const CHROMIUM = process.env.TAVRIN_CHROMIUM || "/usr/bin/chromium";
const SKIP = 77;

function skip(reason) {
  if (process.env.CI) {
    console.error(`FAIL: ${reason}`);
    process.exit(1);
  }
  console.log(`SKIPPED: ${reason} (scripts/test installs what this test needs)`);
  process.exit(SKIP);
}

if (!binary || !outDir) {
  console.error("usage: node dashboard.test.mjs <tavrin binary> <output dir>");
  process.exit(2);
}
if (!existsSync(CHROMIUM)) skip(`no browser at ${CHROMIUM}`);
let puppeteer;
try {
  const require = createRequire(path.join(process.env.TAVRIN_NODE_MODULES || process.cwd(), "noop.js"));
  puppeteer = require("puppeteer-core");
} catch {
  skip("puppeteer-core is not installed");
}

const TABLES = { customers: 60000, orders: 150000, order_items: 100000, events: 40000 };
const TOTAL_ROWS = Object.values(TABLES).reduce((a, b) => a + b, 0);

let failures = 0;
let passes = 0;
function check(cond, what) {
  if (cond) {
    passes++;
    console.log(`ok - ${what}`);
  } else {
    failures++;
    console.log(`not ok - ${what}`);
  }
  return cond;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

function makeSource(file) {
  const sql = [
    "PRAGMA journal_mode=OFF;",
    "BEGIN;",
    "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT, created TEXT);",
    "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, total REAL, note TEXT);",
    "CREATE TABLE order_items (id INTEGER PRIMARY KEY, order_id INTEGER, sku TEXT, qty INTEGER, price REAL);",
    "CREATE TABLE events (id INTEGER PRIMARY KEY, kind TEXT, payload TEXT);",
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${TABLES.customers})
     INSERT INTO customers SELECT i, 'customer ' || i, 'c' || i || '@example.com', '2024-01-01' FROM n;`,
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${TABLES.orders})
     INSERT INTO orders SELECT i, i % ${TABLES.customers} + 1, (i % 997) * 1.25, 'order note ' || i FROM n;`,
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${TABLES.order_items})
     INSERT INTO order_items SELECT i, i % ${TABLES.orders} + 1, 'SKU-' || (i % 5000), i % 7 + 1, (i % 311) * 0.5 FROM n;`,
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${TABLES.events})
     INSERT INTO events SELECT i, 'kind' || (i % 13), printf('{"n":%d}', i) FROM n;`,
    "COMMIT;",
  ].join("\n");
  execFileSync("sqlite3", [file], { input: sql });
}

// The service holds a run at a chosen page of a table while the test acts
// (engine/page_holds.h has the protocol), so that the page meets the run
// under way however fast the machine copies.
function holdPage(holds, table, page) {
  writeFileSync(path.join(holds, `${table}.hold.part`), `${page}\n`);
  renameSync(path.join(holds, `${table}.hold.part`), path.join(holds, `${table}.hold`));
}
function releasePage(holds, table) {
  rmSync(path.join(holds, `${table}.hold`), { force: true });
}
function waitHeld(holds, table) {
  return until(() => existsSync(path.join(holds, `${table}.held`)), `the run to hold at ${table}`);
}

// Waits until `cond` holds in this process, looking every 20 ms.
async function until(cond, what, timeout = 120000) {
  const end = Date.now() + timeout;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function startService(home, port, holds) {
  const child = spawn(binary, ["server", "--addr", `127.0.0.1:${port}`, "--test-page-holds", holds], {
    env: { ...process.env, HOME: home },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr += d;
    if (stderr.length > 1 << 20) stderr = stderr.slice(-(1 << 19));
  });
  const url = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/Dashboard: (\S+)/);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`service exited (${code}): ${stderr.slice(-2000)}`)));
    setTimeout(() => reject(new Error("service printed no dashboard address in 30 s")), 30000);
  });
  return { child, url, stderr: () => stderr };
}

// Polls `fn` in the page's context until it returns a truthy value.
async function waitFor(page, what, fn, arg, timeout = 120000) {
  try {
    return await page.waitForFunction(fn, { timeout, polling: 100 }, arg);
  } catch (e) {
    throw new Error(`timed out waiting for ${what}: ${e.message}`);
  }
}

const work = mkdtempSync(path.join(os.tmpdir(), "tavrin-browser-"));
mkdirSync(outDir, { recursive: true });
let service = null;
let browser = null;
const problems = []; // console errors, page errors and failed requests

try {
  const home = path.join(work, "home");
  mkdirSync(home);
  const source = path.join(work, "shop.db");
  makeSource(source);
  const holds = path.join(work, "holds");
  mkdirSync(holds);
  const port = await freePort();
  service = startService(home, port, holds);
  const dashboard = await service.url;
  check(dashboard.startsWith(`http://127.0.0.1:${port}/?token=`), "the service prints the dashboard address with its token");

  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  // A refusal the test asks for, and the console line the browser writes for it.
  let refusalExpected = false;
  page.on("console", (m) => {
    if (m.type() === "error" && !(refusalExpected && m.text().includes("status of 400"))) problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`));
  let statsAnswers = 0; // answers of the live statistics endpoint the page received
  page.on("response", (r) => {
    if (r.status() >= 400 && !(refusalExpected && r.status() === 400 && r.request().method() === "POST"))
      problems.push(`HTTP ${r.status()}: ${r.request().method()} ${r.url()}`);
    if (/\/api\/v1\/migrations\/[^/]+\/stats$/.test(new URL(r.url()).pathname)) statsAnswers++;
  });
  page.on("dialog", (d) => d.accept());

  // Opening the printed address leaves the token in a cookie, not in the URL.
  await page.goto(dashboard, { waitUntil: "networkidle0" });
  check(page.url() === `http://127.0.0.1:${port}/`, "the token leaves the address bar");
  await waitFor(page, "the projects page", () => document.querySelector("form#create-project"));

  // Create a project through the form.
  const fill = async (selector, value) => {
    await page.$eval(selector, (e) => (e.value = ""));
    await page.type(selector, value);
  };
  await fill("input[name=name]", "shop");
  await fill("input[name=description]", "browser test");
  await fill("#source-path", source);
  await fill("#target-path", path.join(work, "copy.db"));
  await page.click("form#create-project button[type=submit]");
  await waitFor(page, "the new project in the list", () => document.querySelector('tr[data-project="shop"]'));
  const listed = await page.$eval('tr[data-project="shop"]', (tr) => tr.textContent);
  check(listed.includes(source), "the list shows the source connection");

  // Preflight shows its result.
  await page.$$eval('tr[data-project="shop"] button', (bs) => bs.find((b) => b.textContent === "Preflight").click());
  await waitFor(page, "the preflight result", () => document.querySelector(".preflight .badge"));
  check((await page.$eval(".preflight .badge", (b) => b.textContent)) === "ready", "preflight says ready");
  const preflightText = await page.$eval(".preflight", (e) => e.textContent);
  check(preflightText.includes("· 4 tables") && !preflightText.includes("undefined"), `preflight counts the tables (${preflightText})`);

  // Start a migration from the project page. The run holds before the third
  // page of orders, with the rows before it committed, until the page has
  // asked for the pause.
  holdPage(holds, "orders", 3);
  await page.click('tr[data-project="shop"] a');
  await waitFor(page, "the project page", () => document.querySelector("form#start-migration"));
  await fill("form#start-migration input[name=batch_size]", "200");
  await page.click("form#start-migration button[type=submit]");
  await waitFor(page, "the live view", () => location.hash.startsWith("#/migration/"));
  const migrationUrl = page.url();

  await waitFor(page, "every table in the live view", (n) => document.querySelectorAll("#tables tr[data-table]").length === n, Object.keys(TABLES).length);
  await waitHeld(holds, "orders");
  await waitFor(page, "rows moving", () => Number(document.querySelector("#transferred")?.dataset.value || 0) > 0);

  // Pause: the run stops at its next page, and the counters with it. Resume:
  // they move again.
  await page.click('button[data-action="pause"]');
  await waitFor(page, "the pause outcome", () => document.querySelector("#control-outcome").textContent.includes("accepted"));
  releasePage(holds, "orders");
  await waitFor(page, "the paused phase", () => document.querySelector("#phase")?.dataset.phase === "paused", undefined, 30000);
  const answersAtPause = statsAnswers;
  // The paused view counts every row written before the pause, and the next
  // answers the page gets show that count again.
  const transferred = () => page.$eval("#transferred", (e) => Number(e.dataset.value));
  const pausedAt = await transferred();
  await until(() => statsAnswers >= answersAtPause + 3, "three more answers of the statistics while paused");
  check((await transferred()) === pausedAt && pausedAt < TOTAL_ROWS, `pause stops the counters (at ${pausedAt})`);
  await page.screenshot({ path: path.join(outDir, "live-paused.png") });
  await page.click('button[data-action="resume"]');
  await waitFor(page, "rows moving after resume", (n) => Number(document.querySelector("#transferred").dataset.value) > n, pausedAt, 30000);
  check(true, "resume starts the counters again");
  await page.screenshot({ path: path.join(outDir, "live-running.png"), fullPage: true });

  await waitFor(page, "the run to complete", () => document.querySelector("#phase")?.dataset.phase === "complete", undefined, 300000);
  const percents = await page.$$eval("#tables tr[data-table]", (rows) => rows.map((r) => [r.dataset.table, r.dataset.percent]));
  check(percents.length === 4 && percents.every(([, p]) => p === "100.0"), `every table reaches 100% (${JSON.stringify(percents)})`);
  check((await page.$eval("#overall-percent", (e) => e.textContent)) === "100.0%", "the run reaches 100%");
  check((await transferred()) === TOTAL_ROWS, "the live view counts every row");
  const points = await page.$eval('[data-chart="rows"]', (e) => Number(e.dataset.points));
  check(points > 1, `the rows chart has points (${points})`);
  check(await page.$eval('[data-chart="memory"]', (e) => Number(e.dataset.points) > 0), "the memory chart has points");
  await page.screenshot({ path: path.join(outDir, "live.png"), fullPage: true });

  // The same view at a narrow width and in the dark theme.
  await page.setViewport({ width: 420, height: 900 });
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "dark" }]);
  await page.screenshot({ path: path.join(outDir, "live-narrow-dark.png"), fullPage: true });
  check(await page.$eval("#banner", (b) => b.hidden), "no error banner after resizing");
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 1, `no horizontal scrolling of the page at 420 px (${overflow})`);
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "light" }]);
  await page.setViewport({ width: 1280, height: 800 });

  // History: the project's page lists the run; opening it later shows the charts again.
  await page.click(".crumbs a[href^='#/project/']");
  await waitFor(page, "the history row", () => document.querySelector("tr[data-migration] .badge"));
  await waitFor(page, "the history row's rows", () => /\d/.test(document.querySelector("tr[data-migration] td:nth-child(5)").textContent));
  const history = await page.$eval("tr[data-migration]", (tr) => tr.textContent);
  check(history.includes("completed") && history.includes(TOTAL_ROWS.toLocaleString("en-US")), `history shows the run (${history})`);
  check((await page.$eval("tr[data-migration] td.kind", (e) => e.textContent)) === "copy", "history names the run's kind");
  check(/\(paused \d/.test(history), `history counts the pause apart from the run's time (${history})`);
  await page.screenshot({ path: path.join(outDir, "history.png"), fullPage: true });
  await page.goto(migrationUrl, { waitUntil: "networkidle0" });
  await waitFor(page, "the finished view", () => document.querySelector("#phase")?.dataset.phase === "complete");
  check(await page.$eval('[data-chart="rows"]', (e) => Number(e.dataset.points) > 0), "a finished run shows its charts");
  check((await page.$eval("#current", (e) => e.textContent)) === "–", "nothing is current after the end");
  check(
    await page.$eval("#after-end", (e) => !e.hidden && e.querySelector('[data-action="continue"]').hidden),
    "a completed run offers to start again, not to resume",
  );

  // A verification on its own, of the tables chosen from the source's list,
  // shows each table's outcome.
  await page.click(".crumbs a[href^='#/project/']");
  await waitFor(page, "the project page", () => document.querySelector("#start-verification"));
  await page.click("#table-choice summary");
  await waitFor(page, "the source's tables", (n) => document.querySelectorAll("#table-choice input[type=checkbox]").length === n, Object.keys(TABLES).length);
  await page.click('#table-choice input[value="events"]');
  check((await page.$eval("#table-choice summary", (e) => e.textContent)).includes("3 of 4"), "the choice counts the tables");
  await page.click("#start-verification");
  await waitFor(page, "the verification view", () => document.querySelector("#phase")?.dataset.phase === "complete", undefined, 120000);
  await waitFor(page, "the verification table", () => document.querySelectorAll("#verification tr[data-table]").length > 0);
  const verified = await page.$$eval("#verification tr[data-table]", (rows) => rows.map((r) => [r.dataset.table, r.dataset.status]));
  check(verified.length === 3 && verified.every(([t, v]) => v === "matched" && t !== "events"), `the chosen tables match (${verified})`);
  check((await page.$eval("h1", (e) => e.textContent)).startsWith("Verification"), "the view names a verification");

  // A cancelled run resumes from its checkpoints: it goes on with the tables
  // the first run finished, none of them pending again.
  await page.click(".crumbs a[href^='#/project/']");
  await waitFor(page, "the project page", () => document.querySelector("form#start-migration"));
  holdPage(holds, "orders", 3);
  await fill("form#start-migration input[name=batch_size]", "200");
  await page.click("form#start-migration input[name=truncate]");
  await page.click("form#start-migration button[type=submit]");
  await waitFor(page, "the second run's live view", (first) => location.href !== first && location.hash.startsWith("#/migration/"), migrationUrl);
  const resumedUrl = page.url();
  await waitHeld(holds, "orders");
  await waitFor(page, "the live controls", () => !document.querySelector('button[data-action="cancel"]').disabled);
  await page.click('button[data-action="cancel"]');
  await waitFor(page, "the cancelled run", () => document.querySelector("#phase")?.dataset.phase === "failed", undefined, 60000);
  releasePage(holds, "orders");
  await waitFor(page, "the offer to resume", () => !document.querySelector('#after-end [data-action="continue"]')?.hidden);
  const doneBefore = await page.$$eval('#tables tr[data-status="done"]', (rows) => rows.map((r) => r.dataset.table));
  await page.click('#after-end [data-action="continue"]');
  await waitFor(page, "the resumed run to complete", () => document.querySelector("#phase")?.dataset.phase === "complete", undefined, 300000);
  const statuses = await page.$$eval("#tables tr[data-table]", (rows) => rows.map((r) => r.dataset.status));
  check(statuses.length === 4 && statuses.every((st) => st === "done"), `the resumed run ends with every table done (${statuses})`);
  check(page.url() === resumedUrl, "the resumed run keeps its migration's page");
  check(doneBefore.length < 4, `the cancel came before the end (${doneBefore.length} tables done)`);

  // After a restart of the service the run still shows its tables, from the store.
  service.child.kill("SIGTERM");
  await new Promise((resolve) => service.child.once("exit", resolve));
  service = startService(home, port, holds);
  await service.url;
  await page.reload({ waitUntil: "networkidle0" });
  await waitFor(page, "the stored view", () => document.querySelector("#phase")?.dataset.phase === "complete");
  const stored = await page.$$eval("#tables tr[data-table]", (rows) => rows.map((r) => r.dataset.status));
  check(stored.length === 4 && stored.every((st) => st === "done"), `after a restart the tables come from the store (${stored})`);
  const notice = await page.$eval("#live-notice", (e) => e.textContent);
  check(notice.startsWith("Recorded statistics"), `the view says it is a record (${notice})`);

  // A project's settings change from its page; the next run goes where they say.
  await page.click(".crumbs a[href^='#/project/']");
  await waitFor(page, "the project page", () => document.querySelector("#edit-toggle"));
  await page.click("#edit-toggle");
  await fill("form#edit-project input[name=description]", "edited");
  const moved = path.join(work, "moved.db");
  await fill("form#edit-project #target-path", moved);
  await page.click("form#edit-project button[type=submit]");
  await waitFor(page, "the saved project", (p) => document.querySelector(".facts")?.textContent.includes(p), moved);
  check((await page.$eval("main", (e) => e.textContent)).includes("edited"), "the page shows the new description");
  check(!(await page.$eval("main", (e) => e.textContent)).includes("null"), "nothing shows as null");

  // The project list shows each project's last run.
  await page.goto(`http://127.0.0.1:${port}/#/`, { waitUntil: "networkidle0" });
  await waitFor(page, "the last run", () => document.querySelector('tr[data-project="shop"] td.last-run .badge'));
  check((await page.$eval('tr[data-project="shop"] td.last-run .badge', (b) => b.textContent)) === "completed", "the list shows the last run");

  // A target in a folder that does not exist is refused when the project is
  // made; a migration that fails (its target file is no database) shows its
  // error text.
  await page.goto(`http://127.0.0.1:${port}/#/`, { waitUntil: "networkidle0" });
  await waitFor(page, "the projects page", () => document.querySelector("form#create-project"));
  await fill("input[name=name]", "broken");
  await fill("#source-path", source);
  await fill("#target-path", path.join(work, "missing-dir", "copy.db"));
  refusalExpected = true;
  await page.click("form#create-project button[type=submit]");
  await waitFor(page, "the refusal", () => document.querySelector("form#create-project .form-message.error"));
  refusalExpected = false;
  const refusal = await page.$eval("form#create-project .form-message", (e) => e.textContent);
  check(refusal.includes("of the SQLite target does not exist"), `a missing target folder is named at creation (${refusal})`);
  const notADatabase = path.join(work, "not-a-database.db");
  writeFileSync(notADatabase, "these bytes are no SQLite database, whatever the file is called\n".repeat(20));
  await fill("#target-path", notADatabase);
  await page.click("form#create-project button[type=submit]");
  await waitFor(page, "the broken project", () => document.querySelector('tr[data-project="broken"]'));
  await page.click('tr[data-project="broken"] a');
  await waitFor(page, "the project page", () => document.querySelector("form#start-migration"));
  await page.click("form#start-migration button[type=submit]");
  await waitFor(page, "the failed phase", () => document.querySelector("#phase")?.dataset.phase === "failed", undefined, 60000);
  const errorText = await page.$eval("#errors", (e) => e.textContent);
  check(/not a database/i.test(errorText), `a failed migration shows its error (${errorText.trim()})`);
  await waitFor(page, "what a failed run offers", () => !document.querySelector("#after-end").hidden);
  check(
    await page.$eval("#after-end", (e) => !e.querySelector('[data-action="continue"]').hidden),
    "a failed run offers to resume from its checkpoints",
  );
  await page.screenshot({ path: path.join(outDir, "failed.png") });

  // Delete asks first, then the project is gone.
  await page.goto(`http://127.0.0.1:${port}/#/`, { waitUntil: "networkidle0" });
  await waitFor(page, "the list", () => document.querySelector('tr[data-project="broken"]'));
  await page.$$eval('tr[data-project="broken"] button', (bs) => bs.find((b) => b.textContent === "Delete").click());
  await waitFor(page, "the project to go", () => !document.querySelector('tr[data-project="broken"]'));
  check(true, "delete removes the project");
} catch (e) {
  failures++;
  console.log(`not ok - ${e.message}`);
  if (service) console.log(service.stderr().split("\n").slice(-20).join("\n"));
} finally {
  if (browser) await browser.close();
  if (service) service.child.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}

check(problems.length === 0, `no console errors or failed requests${problems.length ? ":\n  " + problems.join("\n  ") : ""}`);
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
