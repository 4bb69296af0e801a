// The browser half of tests/site/run.sh: an operator's visit to the relay status page through
// nginx over HTTPS, in headless Chromium. run.sh has started nginx, the relay and a paired car and
// diag side; this script makes a few public requests that nginx logs, then logs in, reads the
// page, asks run.sh to stop the sides (file stop-sides, answered by sides-stopped), sees the
// session's journal record, changes the password and logs out.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { chromium } from "playwright-core";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const base = env("SITE_URL");
const tmp = env("SITE_TMP");
const screens = env("SITE_SCREENS");
const password = env("SITE_PASSWORD");
const newPassword = env("SITE_NEW_PASSWORD");
const session = env("SITE_SESSION");
const spki = env("SITE_SPKI");
const ca = fs.readFileSync(path.join(tmp, "cert.pem"));

let failures = 0;
function check(ok, what) {
  if (ok) {
    console.log(`ok   ${what}`);
  } else {
    failures++;
    console.log(`FAIL ${what}`);
  }
}

// One request through nginx from a loopback address of our choice, so the address nginx passes
// on in X-Real-IP can be told apart from nginx's own.
function request(method, urlPath, { agent = "Mozilla/5.0 (X11; Linux x86_64)", from = "127.0.0.1", body, headers = {}, url = base } = {}) {
  return new Promise((resolve, reject) => {
    const req = (url.startsWith("https:") ? https : http).request(
      `${url}${urlPath}`,
      {
        method,
        ca,
        localAddress: from,
        agent: false,
        headers: { "User-Agent": agent, ...(body ? { "Content-Type": "application/json" } : {}), ...headers },
        timeout: 120000, // a guard against a hang; a loaded machine may take long
      },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      },
    );
    req.on("timeout", () => req.destroy(new Error(`${method} ${urlPath}: timeout`)));
    req.on("error", reject);
    if (body) req.write(body);
    req.end();
  });
}

async function publicRequests() {
  // Update checks of two installations, a download, a visit, a crawler's visit (not counted).
  let r = await request("GET", "/latest.json", { agent: "Velkaro/1.6.0 (car; linux)", from: "127.0.0.11" });
  check(r.status === 200 && JSON.parse(r.body).version === "1.6.0", "latest.json served by nginx");
  r = await request("GET", "/latest.json", { agent: "Velkaro/1.5.2 (diag; linux)", from: "127.0.0.12" });
  check(r.status === 200, "a second installation's update check");
  r = await request("GET", "/velkaro-1.6.0.exe", { from: "127.0.0.13" });
  check(r.status === 200 && r.body.length === 4096, "a program download");
  r = await request("GET", "/", { from: "127.0.0.14" });
  check(r.status === 200, "a site visit");
  r = await request("GET", "/index.html", { agent: "Mozilla/5.0 (compatible; Googlebot/2.1)", from: "127.0.0.15" });
  check(r.status === 200, "a crawler's visit");

  // The report intake through nginx: the client's address reaches the relay in X-Real-IP.
  const report = { version: "1.6.0", role: "diag", kind: "tunnel", message: "site-test <b>report</b> & more" };
  r = await request("POST", "/api/report", { from: "127.0.0.16", body: JSON.stringify(report) });
  check(r.status === 204 && r.body === "", `an error report is taken (${r.status})`);
  r = await request("POST", "/api/report", { from: "127.0.0.16", body: "{not json" });
  check(r.status === 400 && r.body === "bad report\n", `a malformed report is refused (${r.status} ${JSON.stringify(r.body)})`);
  // A client's own X-Real-IP is replaced by nginx: the relay sees the real address.
  r = await request("POST", "/api/report", {
    from: "127.0.0.17", headers: { "X-Real-IP": "10.9.9.9" }, body: JSON.stringify({ ...report, message: "spoof-test" }),
  });
  check(r.status === 204, `a report with its own X-Real-IP is taken (${r.status})`);
  r = await request("POST", "/api/session", { from: "127.0.0.16", body: "[]" });
  check(r.status === 400 && r.body === "bad report\n", `a malformed session report is refused (${r.status})`);
  r = await request("GET", "/api/session", { from: "127.0.0.16" });
  check(r.status === 405 && r.body === "method not allowed\n", `GET on the session route (${r.status})`);
  r = await request("GET", "/api/report", { from: "127.0.0.16" });
  check(r.status === 405 && r.body === "method not allowed\n", `GET on the report route (${r.status})`);
  r = await request("POST", "/api/report", { from: "127.0.0.16", body: JSON.stringify({ ...report, message: "x".repeat(20000) }) });
  check(r.status === 413 || r.status === 400, `an oversized report is refused (${r.status})`);

  // Limits count per client address behind nginx, not per nginx: a flood of reports or of
  // wrong passwords from one address locks out that address only.
  const flood = [];
  for (let i = 0; i < 60; i++) flood.push(request("POST", "/api/report", { from: "127.0.0.18", body: "{}" }));
  const floodCodes = (await Promise.all(flood)).map((x) => x.status);
  check(floodCodes.every((c) => c === 400), `60 empty reports from one address: ${[...new Set(floodCodes)]}`);
  r = await request("POST", "/api/report", { from: "127.0.0.18", body: JSON.stringify(report) });
  check(r.status === 429 && r.body === "too many reports\n", `the 61st report within the hour (${r.status})`);
  r = await request("POST", "/api/report", { from: "127.0.0.19", body: JSON.stringify({ ...report, message: "neighbour" }) });
  check(r.status === 204, `another address still reports (${r.status})`);
  const login = (from, pw) => request("POST", "/admin/api/login", { from, body: JSON.stringify({ user: "admin", password: pw }) });
  const guesses = await Promise.all(Array.from({ length: 10 }, (_, i) => login("127.0.0.20", `guess-${i}-wrong`)));
  check(guesses.every((x) => x.status === 401 && JSON.parse(x.body).error === "Неверный логин или пароль"),
    `10 wrong passwords: ${[...new Set(guesses.map((x) => x.status))]}`);
  r = await login("127.0.0.20", password);
  check(r.status === 429 && JSON.parse(r.body).error === "Слишком много попыток: подождите 15 минут",
    `the right password after 10 wrong ones from that address: ${r.status} ${r.body.trim()}`);

  // Plain HTTP is sent to HTTPS.
  r = await request("GET", "/admin/", { url: env("SITE_HTTP_URL") });
  check(r.status === 301 && (r.headers.location || "").startsWith("https://127.0.0.1"), `plain HTTP redirects (${r.status} ${r.headers.location})`);

  // The status site under /admin/ with the prefix removed.
  r = await request("GET", "/admin");
  check(r.status === 301 && /\/admin\/$/.test(r.headers.location || ""), `/admin redirects to /admin/ (${r.status} ${r.headers.location})`);
  r = await request("GET", "/admin/api/stats");
  check(r.status === 401 && r.body.trim() === '{"error":"login"}', `stats without a login: ${r.status} ${r.body.trim()}`);
  r = await request("GET", "/admin/nothing-here");
  check(r.status === 404 && r.body === "404 page not found\n", `an unknown page: ${r.status}`);
  const forged = await new Promise((resolve, reject) => {
    const req = https.request(`${base}/admin/api/stats`, {
      ca,
      agent: false,
      headers: { Cookie: `velkaro_admin=${Math.floor(Date.now() / 1000) + 3600}.${"A".repeat(43)}` },
    }, (res) => { res.resume(); res.on("end", () => resolve(res.statusCode)); });
    req.on("error", reject);
    req.end();
  });
  check(forged === 401, `a forged cookie is refused (${forged})`);
}

async function main() {
  const started = Date.now();
  await publicRequests();

  const profile = fs.mkdtempSync(path.join(tmp, "chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      // Trusts exactly this run's certificate, by its public key.
      `--ignore-certificate-errors-spki-list=${spki}`,
    ],
    viewport: { width: 1280, height: 900 },
    locale: "ru-RU",
  });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(60000); // guards against hangs only: each login costs a slow key derivation

  // Errors of the page: script errors always fail; console errors fail unless they are the
  // browser's own note on an expected refusal (401 before the login, 403 for a wrong password).
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    if (/^Failed to load resource: the server responded with a status of 40[13]\b/.test(m.text())) return;
    pageErrors.push(`console: ${m.text()}`);
  });
  const outside = [];
  page.on("request", (req) => {
    if (!req.url().startsWith(`${base}/admin/`)) outside.push(req.url());
  });

  try {
    const res = await page.goto(`${base}/admin/`);
    const h = res.headers();
    check(res.status() === 200, "the page loads over HTTPS through nginx");
    check(h["content-type"] === "text/html; charset=utf-8", `Content-Type ${h["content-type"]}`);
    check(h["cache-control"] === "no-store", `Cache-Control ${h["cache-control"]}`);
    check(h["content-security-policy"] === "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:",
      `Content-Security-Policy ${h["content-security-policy"]}`);
    check((await page.title()).includes("статус"), `title: ${await page.title()}`);

    await page.locator("#login").waitFor({ state: "visible" });
    check(await page.locator("#app").isHidden(), "the login form, nothing else");

    // A wrong password, then the right one.
    await page.fill("#loginUser", "admin");
    await page.fill("#loginPass", "wrong password");
    await page.click("#login button[type=submit]");
    await page.waitForFunction(() => document.getElementById("loginErr").textContent !== "");
    check((await page.textContent("#loginErr")) === "Неверный логин или пароль", `wrong password: ${await page.textContent("#loginErr")}`);
    await page.fill("#loginPass", password);
    await page.click("#login button[type=submit]");
    await page.locator("#app").waitFor({ state: "visible" });
    check(true, "logged in");
    const cookie = (await context.cookies()).find((c) => c.name === "velkaro_admin");
    check(cookie && cookie.path === "/admin" && cookie.secure && cookie.httpOnly && cookie.sameSite === "Strict",
      `the login cookie: ${JSON.stringify(cookie && { path: cookie.path, secure: cookie.secure, httpOnly: cookie.httpOnly, sameSite: cookie.sameSite })}`);

    // Tiles and server facts.
    await page.waitForFunction(() => Number(document.getElementById("tSessions").textContent) >= 1);
    const text = async (sel) => (await page.textContent(sel)).trim();
    check(Number(await text("#tSessions")) >= 1, `sessions now: ${await text("#tSessions")}`);
    check((await text("#tWaiting")) === "ожидают: 0", `waiting: ${await text("#tWaiting")}`);
    check((await text("#tVersion")).startsWith("версия "), `version tile: ${await text("#tVersion")}`);
    check((await text("#tRelease")) === "1.6.0", `published release: ${await text("#tRelease")}`);
    check(/^\d\d\.\d\d /.test(await text("#tReleaseAt")), `release time: ${await text("#tReleaseAt")}`);
    check(Number(await text("#tPaired")) >= 1, `paired: ${await text("#tPaired")}`);
    check((await text("#tUptime")) !== "—", `uptime: ${await text("#tUptime")}`);
    check(Number(await text("#fAccepted")) >= 2, `accepted: ${await text("#fAccepted")}`);
    // A bridged pair holds only the waiter's connection slot.
    check(Number(await text("#fConns")) >= 1, `open connections: ${await text("#fConns")}`);
    check(/^\d+ МБ, задач: [1-9]\d*$/.test(await text("#fMem")), `memory and tasks: ${await text("#fMem")}`);
    check((await page.textContent("#fNotes")) === "Исправления для страницы статуса", "release notes");

    // The live session in the sessions table.
    const live = page.locator("#sessions tr", { hasText: session.slice(0, 8) });
    check((await live.count()) === 1, "the paired session is in the sessions table");
    if (await live.count()) {
      const cells = await live.locator("td").allTextContents();
      check(cells[0] === `${session.slice(0, 8)}…` && cells[2] === "127.0.0.1" && cells[3] === "127.0.0.1",
        `session row: ${JSON.stringify(cells)}`);
    }
    const runningRow = page.locator("#history tr.rec", { hasText: "идёт" });
    check((await runningRow.count()) === 1, "the session log shows the session as running");

    // Usage figures of today, from the requests nginx logged above.
    check((await text("#tInstalls")) === "2", `installs in 24 h: ${await text("#tInstalls")}`);
    check((await text("#tInstalls7")) === "за 7 дней: 2", `installs in 7 days: ${await text("#tInstalls7")}`);
    // Summed over the table, so a run across midnight counts the same.
    const dayRows = await page.locator("#daysTable tr").evaluateAll((rows) => rows.map((tr) => [...tr.cells].map((c) => c.textContent)));
    const sums = [1, 2, 3].map((col) => dayRows.reduce((a, cells) => a + Number(cells[col]), 0));
    check(sums.join(" ") === "2 1 1", `installs, downloads, visitors of the last days: ${sums.join(" ")} (today ${JSON.stringify(dayRows[0])})`);
    const days = dayRows.length;
    check(days === 14, `the day table has 14 days (${days})`);
    check((await page.locator("#chInstalls > div").count()) === 14, "14 bars per chart");
    const versions = (await page.locator("#versions .hbar").allTextContents()).map((s) => s.replace(/\s+/g, " "));
    check(versions.length === 2 && versions[0].includes("1.6.0") && versions[0].includes("текущая") &&
      versions[1].includes("1.5.2") && versions[1].includes("старая"), `versions: ${JSON.stringify(versions)}`);
    const roles = await text("#roles");
    check(roles.includes("машина: 1") && roles.includes("диагност: 1"), `roles: ${roles}`);

    // The error report sent through nginx: from its own address, stored and shown as text.
    const ev = page.locator("#events tr", { hasText: "site-test" });
    check((await ev.count()) === 1, "the error report is in the error journal");
    if (await ev.count()) {
      const cells = await ev.locator("td").allTextContents();
      check(cells[2] === "site-test <b>report</b> & more", `report shown as text: ${cells[2]}`);
      check(cells[3].includes("127.0.0.16") && cells[3].includes("client"), `report origin: ${cells[3]}`);
      check((await ev.locator("b").count()) === 0, "no markup from the report");
    }
    const spoof = page.locator("#events tr", { hasText: "spoof-test" });
    const spoofOrigin = (await spoof.count()) ? (await spoof.locator("td").allTextContents())[3] : "";
    check(spoofOrigin.includes("127.0.0.17") && !spoofOrigin.includes("10.9.9.9"), `a forged X-Real-IP does not pass nginx: ${spoofOrigin}`);
    await page.selectOption("#evFilter", "server");
    check((await page.locator("#events tr", { hasText: "site-test" }).count()) === 0, "the server filter hides client reports");
    await page.selectOption("#evFilter", "");

    // The server log with its marks.
    const logLines = await page.locator("#log > div").count();
    check(logLines >= 3, `server log lines: ${logLines}`);
    check((await page.locator("#log > div.s", { hasText: "стороны соединены" }).count()) >= 1, "the pairing line is marked as success");
    check((await page.locator("#log > div span.muted").first().textContent()).match(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d$/),
      "log times in their own column");

    fs.mkdirSync(screens, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: path.join(screens, `${scheme}.png`), fullPage: true });
    }
    await page.emulateMedia({ colorScheme: "light" });

    // The session ends: its journal record stays, no longer running.
    fs.writeFileSync(path.join(tmp, "stop-sides"), "");
    for (let i = 0; i < 1200 && !fs.existsSync(path.join(tmp, "sides-stopped")); i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    check(fs.existsSync(path.join(tmp, "sides-stopped")), "the sides were stopped");
    await page.waitForFunction(() => document.getElementById("tSessions").textContent === "0", null, { timeout: 60000 });
    await page.waitForFunction(() => {
      const rows = document.querySelectorAll("#history tr.rec");
      return rows.length === 1 && !rows[0].textContent.includes("идёт");
    }, null, { timeout: 60000 });
    const rec = page.locator("#history tr.rec").first();
    const recCells = await rec.locator("td").allTextContents();
    check(recCells[3].startsWith("127.0.0.1") && recCells[4].startsWith("127.0.0.1"), `journal record: ${JSON.stringify(recCells)}`);
    check((await text("#histTotal")) === "записей: 1", `history total: ${await text("#histTotal")}`);
    await rec.click();
    const detail = page.locator("#history tr.detail").first();
    check(await detail.isVisible(), "the record expands");
    check((await detail.textContent()).includes("адрес: 127.0.0.1"), `record details: ${await detail.textContent()}`);
    await page.fill("#q", "no-such-thing");
    await page.waitForFunction(() => document.getElementById("histTotal").textContent === "записей: 0");
    check((await text("#history")) === "нет записей", "a search without matches");
    await page.fill("#q", "");
    await page.waitForFunction(() => document.getElementById("histTotal").textContent === "записей: 1");
    await page.screenshot({ path: path.join(screens, "ended.png"), fullPage: true });

    // Password change: a wrong current password, two different new ones, then a good change.
    await page.click("#pwOpen");
    await page.fill("#pwCurrent", "not the password");
    await page.fill("#pwNew", newPassword);
    await page.fill("#pwNew2", newPassword);
    await page.click("#pwSave");
    await page.waitForFunction(() => document.getElementById("pwErr").textContent !== "");
    check((await page.textContent("#pwErr")) === "Текущий пароль неверный", `wrong current password: ${await page.textContent("#pwErr")}`);
    await page.fill("#pwCurrent", password);
    await page.fill("#pwNew2", `${newPassword}x`);
    await page.click("#pwSave");
    check((await page.textContent("#pwErr")) === "Новые пароли не совпадают", `different new passwords: ${await page.textContent("#pwErr")}`);
    await page.fill("#pwNew2", newPassword);
    await page.click("#pwSave");
    await page.locator("#pwDialog").waitFor({ state: "hidden" });
    check(true, "password changed");
    const renewed = (await context.cookies()).find((c) => c.name === "velkaro_admin");
    check(renewed && cookie && renewed.value !== cookie.value, "a new cookie after the change");
    // Still logged in with it: the next poll answers.
    const after = await page.evaluate(async () => (await fetch("api/stats")).status);
    check(after === 200, `stats after the change: ${after}`);

    await page.click("#logout");
    await page.locator("#login").waitFor({ state: "visible" });
    check(!(await context.cookies()).some((c) => c.name === "velkaro_admin"), "logout removes the cookie");
    await page.fill("#loginUser", "admin");
    await page.fill("#loginPass", password);
    await page.click("#login button[type=submit]");
    await page.waitForFunction(() => document.getElementById("loginErr").textContent !== "");
    check((await page.textContent("#loginErr")) === "Неверный логин или пароль", "the old password no longer works");
    await page.fill("#loginPass", newPassword);
    await page.click("#login button[type=submit]");
    await page.locator("#app").waitFor({ state: "visible" });
    check(true, "logged in with the new password");

    // The operator sets a password with the command while the relay runs: the open page loses
    // its login at its next poll and shows the form again; the new password logs in.
    const third = "третий пароль 3";
    const cmd = spawnSync(env("SITE_VELKARO"), ["admin-password", "-state-dir", path.join(tmp, "state")], {
      input: `${third}\n`, encoding: "utf8", timeout: 120000,
    });
    check(cmd.status === 0 && cmd.stdout.includes("Пароль страницы статуса сохранён для пользователя admin"),
      `admin-password while the relay runs: ${cmd.status} ${(cmd.stdout + cmd.stderr).trim()}`);
    await page.locator("#login").waitFor({ state: "visible", timeout: 60000 });
    check(true, "the page asks for a new login");
    await page.fill("#loginUser", "admin");
    await page.fill("#loginPass", third);
    await page.click("#login button[type=submit]");
    await page.locator("#app").waitFor({ state: "visible" });
    check(true, "logged in with the password set by the command");

    check(outside.length === 0, `the page asked only for its own site: ${JSON.stringify(outside)}`);
    check(pageErrors.length === 0, `no errors in the page: ${JSON.stringify(pageErrors)}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${e.stack || e}`);
    try {
      await page.screenshot({ path: path.join(screens, "failure.png"), fullPage: true });
      console.log(`screenshot of the failure: ${path.join(screens, "failure.png")}`);
    } catch {}
  } finally {
    await context.close();
  }
  console.log(`browser part: ${Date.now() - started} ms, ${failures} failed`);
  process.exit(failures ? 1 : 0);
}

main().catch((e) => {
  console.log(`FAIL ${e.stack || e}`);
  process.exit(1);
});
