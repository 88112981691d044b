// Keeps one dashboard page open on a migration's live view until the run ends,
// as a person watching it would. Used by dashboard_cost.sh through tavrin_run.py.
// Usage: node dashboard_page.mjs <base url> <token> <migration id>
import { createRequire } from "node:module";
import path from "node:path";

const [base, token, mid] = process.argv.slice(2);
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
  await page.goto(`${base}/#/migration/${mid}`);
  await page.waitForFunction(() => ["complete", "failed"].includes(document.querySelector("#phase")?.dataset.phase), {
    timeout: 1800000,
    polling: 500,
  });
  const points = await page.$eval('[data-chart="rows"]', (e) => e.dataset.points);
  console.log(`page: the live view saw the end of the run with ${points} chart points`);
} finally {
  await browser.close();
}
