// Keeps one dashboard page open on a migration's live view until the run ends,
// as a person watching it would. Used by dashboard_cost.sh through tavrin_run.py's
// --watch: the browser starts and loads the dashboard before the migration starts
// (its start-up is the browser's cost, not the page's), prints "ready", reads the
// migration's id from its input and follows the link to its live view.
// Usage: node dashboard_page.mjs <base url> <token>
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";

const [base, token] = process.argv.slice(2);
const require = createRequire(path.join(process.env.TAVRIN_NODE_MODULES, "noop.js"));
const puppeteer = require("puppeteer-core");
const browser = await puppeteer.launch({
  executablePath: process.env.TAVRIN_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(`${base}/?token=${token}`, { waitUntil: "networkidle0" });
  console.log("ready");
  const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
  const mid = (await lines.next()).value.trim();
  const before = await page.metrics();
  await page.evaluate((id) => (location.hash = `#/migration/${id}`), mid);
  await page.waitForFunction(() => ["complete", "failed"].includes(document.querySelector("#phase")?.dataset.phase), {
    timeout: 1800000,
    polling: "mutation", // checked in the page on each change, not by a round trip every tick
  });
  const after = await page.metrics();
  const points = await page.$eval('[data-chart="rows"]', (e) => e.dataset.points);
  const busy = (after.TaskDuration - before.TaskDuration).toFixed(2);
  console.log(`page: the live view saw the end of the run with ${points} chart points; its main thread was busy ${busy} s`);
} finally {
  await browser.close();
}
