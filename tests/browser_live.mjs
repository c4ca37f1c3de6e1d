// The property browser of `qxprop serve` in a real headless Chromium: runs tests/helper_inspect
// as the application, serves its live view, and drives the page through puppeteer-core.
// Usage: node browser_live.mjs BUILD_DIR CHROMIUM PUPPETEER_DIR
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import http from "node:http";
import os from "node:os";
import path from "node:path";

const [buildDir, chromium, puppeteerDir] = process.argv.slice(2);
const puppeteer = createRequire(path.join(puppeteerDir, "x.js"))("puppeteer-core");
const step = (text) => console.log("browser test: " + text);

// A child whose stdout lines can be awaited.
function start(program, args, env) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  let waiters = [];
  let rest = "";
  child.stdout.on("data", (d) => {
    rest += d.toString();
    let nl;
    while ((nl = rest.indexOf("\n")) >= 0) {
      lines.push(rest.slice(0, nl));
      rest = rest.slice(nl + 1);
    }
    waiters = waiters.filter((w) => !w());
  });
  child.waitFor = (pattern, ms = 15000) => new Promise((resolve, reject) => {
    const check = () => {
      const i = lines.findIndex((l) => pattern.test(l));
      if (i < 0) return false;
      resolve(lines.splice(0, i + 1).pop());
      return true;
    };
    if (check()) return;
    waiters.push(check);
    setTimeout(() => reject(new Error(`timed out waiting for ${pattern} from ${program}`)), ms);
  });
  return child;
}

function rawGet(port, target, host) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: target, headers: { Host: host } },
                             (res) => { res.resume(); resolve(res.statusCode); });
    req.on("error", reject);
    req.end();
  });
}

function assert(cond, what) {
  if (!cond) throw new Error("failed: " + what);
  step("ok - " + what);
}

const app = start(path.join(buildDir, "tests/helper_inspect"), [], { QXPROP_INSPECT: "1" });
const ready = await app.waitFor(/^ready \d+/);
const pid = ready.split(" ")[1];
const serve = start(path.join(buildDir, "tools/qxprop"), ["serve", pid]);
const url = await serve.waitFor(/^http:\/\/127\.0\.0\.1:\d+\/\?token=/);
const port = new URL(url).port;
const profile = mkdtempSync(path.join(os.tmpdir(), "qxprop-chromium-"));
const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args,
                                         ignoreDefaultArgs: true });
let failed = false;
try {
  // The token and the host are checked on every request, the event stream included.
  assert(await rawGet(port, "/", `127.0.0.1:${port}`) === 403, "no token: refused");
  assert(await rawGet(port, "/events?token=wrong", `127.0.0.1:${port}`) === 403, "wrong token on the event stream: refused");
  const token = new URL(url).searchParams.get("token");
  assert(await rawGet(port, `/?token=${token}`, `evil.example:${port}`) === 403, "foreign Host header: refused");

  assert(await rawGet(port, "/favicon.ico", `127.0.0.1:${port}`) === 204, "the favicon request gets an empty answer");

  const page = await browser.newPage();
  page.on("pageerror", (e) => { failed = true; console.error("page error: " + e.message); });
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
  await page.goto(url);
  const row = (p) => `.row[data-path="${p}"]`;
  await page.waitForSelector(row("Camera/Exposure") + " input[type=number]");
  await page.waitForFunction(() => document.getElementById("status").textContent === "live");

  const exposure = await page.$eval(row("Camera/Exposure"), (r) => ({
    min: r.querySelector("input[type=number]").min, max: r.querySelector("input[type=number]").max,
    step: r.querySelector("input[type=number]").step, range: !!r.querySelector("input[type=range]"),
    title: r.title, value: r.querySelector("input[type=number]").value }));
  assert(exposure.min === "10" && exposure.max === "100000" && exposure.step === "10" && exposure.range,
         "limits and step become a number input and a slider");
  assert(exposure.title === "Exposure time in microseconds", "the doc text is the tooltip");
  const options = await page.$$eval(row("Camera/Mode") + " select option", (o) => o.map((x) => x.value));
  assert(options.join() === "Continuous,SingleFrame,MultiFrame", "an enumeration is a drop-down");
  assert(await page.$eval(row("Camera/Serial") + " input", (i) => i.disabled), "a read-only entry is disabled");
  assert(await page.$eval(row("Channel1/Exposure") + " .badge", (b) => b.textContent) === "shared",
         "a derived entry is marked shared");

  // Visibility filter: Guru shows the guru entry, Beginner hides it and the expert one.
  await page.select("#visibility", "0");
  assert(await page.$eval(row("Camera/Advanced/Temperature"), (r) => r.classList.contains("hidden")) &&
         await page.$eval(row("Camera/Gain"), (r) => r.classList.contains("hidden")),
         "beginner visibility hides expert and guru entries");
  await page.select("#visibility", "2");
  assert(await page.$eval(row("Camera/Advanced/Hidden"), (r) => r.classList.contains("hidden")),
         "guru visibility still hides invisible entries");
  await page.type("#search", "gain");
  assert(await page.$eval(row("Camera/Exposure"), (r) => r.classList.contains("hidden")) &&
         !await page.$eval(row("Camera/Gain"), (r) => r.classList.contains("hidden")), "search filters by name");
  await page.$eval("#search", (s) => { s.value = ""; s.dispatchEvent(new Event("input")); });

  // A change in the page reaches the application's callback (rounded to the step first).
  const setIn = async (p, v) => {
    await page.$eval(row(p) + " input[type=number]", (i, v) => {
      i.value = v; i.dispatchEvent(new Event("change"));
    }, v);
  };
  await setIn("Camera/Exposure", "2504");
  assert(/^callback Camera\/Exposure 2500$/.test(await app.waitFor(/^callback Camera\/Exposure/)),
         "a value changed in the page fires the application's callback");
  await page.select(row("Camera/Mode") + " select", "MultiFrame");
  await app.waitFor(/^callback Camera\/Mode MultiFrame$/);
  step("ok - a drop-down choice reaches the application");

  // A change in the application shows in the page, from the event stream.
  app.stdin.write("set Camera/Gain 7.5\n");
  await app.waitFor(/^set Camera\/Gain 0$/);
  await page.waitForFunction((sel) => document.querySelector(sel).value === "7.50",
                             { timeout: 10000 }, row("Camera/Gain") + " input[type=number]");
  step("ok - a value changed in the application updates the page");

  // Refused values show the library's text.
  await setIn("Camera/Exposure", "4240");
  await page.waitForFunction((sel) => /validation/.test(document.querySelector(sel).textContent),
                             { timeout: 10000 }, row("Camera/Exposure") + " .error");
  step("ok - a value refused by the write callback shows its error text");
  await setIn("Camera/Exposure", "900000");
  await page.waitForFunction((sel) => /higher than the max/.test(document.querySelector(sel).textContent),
                             { timeout: 10000 }, row("Camera/Exposure") + " .error");
  await page.waitForFunction((sel) => document.querySelector(sel).value === "2500",
                             { timeout: 10000 }, row("Camera/Exposure") + " input[type=number]");
  step("ok - a value above the limit shows the error and the stored value again");

  // Methods are buttons with their argument fields.
  await page.type(row("Camera/Trigger@ii") + " input.arg", "4");
  await page.click(row("Camera/Trigger@ii") + " button.call");
  await app.waitFor(/^method Trigger 4$/);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === "= 8",
                             { timeout: 10000 }, row("Camera/Trigger@ii") + " .result");
  step("ok - a method button calls the method with its argument");

  // Overriding a derived entry, then restoring its default.
  await setIn("Channel1/Exposure", "700");
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === "overridden",
                             { timeout: 10000 }, row("Channel1/Exposure") + " .badge");
  await page.click(row("Channel1/Exposure") + " button.restore");
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === "shared",
                             { timeout: 10000 }, row("Channel1/Exposure") + " .badge");
  assert(await page.$eval(row("Channel1/Exposure") + " input[type=number]", (i) => i.value) === "2500",
         "restore default shares the base's value again");
  // Lists the application makes and deletes come and go in the page.
  app.stdin.write("list Scratch\n");
  await app.waitFor(/^list Scratch 0$/);
  await page.waitForSelector('details[data-path="Scratch"]', { timeout: 10000 });
  app.stdin.write("unlist Scratch\n");
  await app.waitFor(/^unlist Scratch 0$/);
  await page.waitForFunction(() => !document.querySelector('details[data-path="Scratch"]'), { timeout: 10000 });
  step("ok - a list made and then deleted by the application appears and goes again");

  // Thousands of changes a second: the page keeps answering and ends on the last value.
  const flood = 9000;
  const temperature = row("Camera/Advanced/Temperature") + " input[type=number]";
  const started = Date.now();
  app.stdin.write(`flood Camera/Advanced/Temperature ${flood} 300\n`);
  let slowest = 0, shown = NaN;
  while (Date.now() - started < 60000) {
    const t = Date.now();
    shown = await Promise.race([
      page.$eval(temperature, (i) => parseFloat(i.value)),
      new Promise((r) => setTimeout(() => r(NaN), 10000))]);
    slowest = Math.max(slowest, Date.now() - t);
    if (shown === flood) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  await app.waitFor(/^flooded /, 60000);
  assert(slowest < 1000, `the page answers promptly during a flood of changes (slowest ${slowest} ms)`);
  assert(shown === flood, `after the flood the page shows the last value (${shown})`);

  // Written flat out for 2 s, far faster than anything can follow: the server keeps its watch
  // (events it cannot take give way to a reload), the page answers and ends on the last value.
  app.stdin.write("rush Camera/Advanced/Temperature 2000\n");
  const rushStart = Date.now();
  let rushSlowest = 0, rushed = null;
  app.waitFor(/^rushed /, 30000).then((l) => { rushed = parseInt(l.split(" ")[2], 10); });
  for (;;) {
    const t = Date.now();
    shown = await Promise.race([
      page.$eval(temperature, (i) => parseFloat(i.value)),
      new Promise((r) => setTimeout(() => r(NaN), 10000))]);
    rushSlowest = Math.max(rushSlowest, Date.now() - t);
    if ((rushed !== null && shown === rushed) || Date.now() - rushStart > 30000) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert(rushSlowest < 1000, `the page answers promptly while the application writes flat out (slowest ${rushSlowest} ms)`);
  assert(rushed > 0 && shown === rushed, `after writing flat out the page shows the last value (${shown} of ${rushed})`);
  assert(serve.exitCode === null && await page.$eval("#status", (s) => s.textContent) === "live",
         "the server still runs and the page is still live");
  assert(consoleErrors.length === 0, "no errors in the console: " + consoleErrors.join("; "));
  assert(!failed, "no script errors in the page");
} catch (e) {
  failed = true;
  console.error(e.stack || String(e));
} finally {
  await browser.close();
  serve.kill();
  app.stdin.end("quit\n");
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
