// Runs the real server binary on a copy of the test database and drives
// Debian's chromium against it over loopback.
"use strict";

const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const { after, before } = require("node:test");
const crypto = require("node:crypto");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const repoRoot = path.resolve(__dirname, "..", "..");

function requireEnv(name) {
    const value = process.env[name];
    if (!value) {
        throw new Error(`${name} is not set; run the tests through scripts/test`);
    }
    return value;
}

function isExecutable(file) {
    try {
        fs.accessSync(file, fs.constants.X_OK);
        return fs.statSync(file).isFile();
    } catch {
        return false;
    }
}

// CHROMIUM wins; otherwise the first chromium on PATH. Never a downloaded browser.
function findChromium() {
    if (process.env.CHROMIUM) {
        if (!isExecutable(process.env.CHROMIUM)) {
            throw new Error(`CHROMIUM=${process.env.CHROMIUM} is not an executable file`);
        }
        return process.env.CHROMIUM;
    }
    for (const dir of (process.env.PATH || "").split(path.delimiter)) {
        for (const name of ["chromium", "chromium-browser"]) {
            const candidate = path.join(dir, name);
            if (dir && isExecutable(candidate)) {
                return candidate;
            }
        }
    }
    throw new Error("no chromium on PATH; install Debian's chromium or set CHROMIUM");
}

async function launchBrowser() {
    const { chromium } = require("playwright-core");
    return chromium.launch({
        executablePath: findChromium(),
        args: ["--disable-gpu", "--disable-quic", "--disable-background-networking", "--disable-component-update"],
    });
}

function bindable(port) {
    return new Promise((resolve) => {
        const server = net.createServer();
        server.once("error", () => resolve(false));
        server.listen(port, "0.0.0.0", () => server.close(() => resolve(true)));
    });
}

// A free port below the kernel's ephemeral range: a port of that range may be handed to any outgoing connection
// (a test's connection to the database, say) between this check and the server's bind, while below it only
// another listener can take it.
async function freePort() {
    let low = 32768;
    try {
        low = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || low;
    } catch {
        // Not Linux: the default range's start.
    }
    const first = 10000;
    if (low <= first) {
        throw new Error(`the ephemeral ports start at ${low}, below ${first}`);
    }
    for (let attempt = 0; attempt < 100; attempt++) {
        const port = first + crypto.randomInt(low - first);
        if (await bindable(port)) {
            return port;
        }
    }
    throw new Error(`no free port between ${first} and ${low}`);
}

function sleep(ms) {
    return new Promise((resolve) => {
        setTimeout(resolve, ms);
    });
}

function canConnect(port) {
    return new Promise((resolve) => {
        const socket = net.connect({ host: "127.0.0.1", port });
        // A full accept queue must not hold one attempt past the caller's deadline.
        socket.setTimeout(500, () => {
            socket.destroy();
            resolve(false);
        });
        socket.once("connect", () => {
            socket.destroy();
            resolve(true);
        });
        socket.once("error", () => resolve(false));
    });
}

// The test cluster as scripts/test exports it.
function testCluster() {
    return {
        host: requireEnv("DOORSTEP_TEST_PGHOST"),
        port: requireEnv("DOORSTEP_TEST_PGPORT"),
        user: requireEnv("DOORSTEP_TEST_PGUSER"),
        password: process.env.DOORSTEP_TEST_PGPASSWORD || "",
        template: requireEnv("DOORSTEP_TEST_PGTEMPLATE"),
    };
}

// Runs one statement; its rows come back unaligned, one a line.
function psql(cluster, sql, database = "postgres") {
    const bin = process.env.DOORSTEP_TEST_PGBIN ? path.join(process.env.DOORSTEP_TEST_PGBIN, "psql") : "psql";
    return execFileSync(
        bin,
        [
            "-X",
            "-q",
            "-At",
            "-v",
            "ON_ERROR_STOP=1",
            "-h",
            cluster.host,
            "-p",
            cluster.port,
            "-U",
            cluster.user,
            "-d",
            database,
            "-c",
            sql,
        ],
        { env: { ...process.env, PGPASSWORD: cluster.password }, stdio: ["ignore", "pipe", "pipe"], encoding: "utf8" },
    ).trim();
}

function quoteIdent(name) {
    return `"${name.replace(/"/g, '""')}"`;
}

// A database of our own: the template itself must stay free of connections,
// or other tests cannot copy it.
async function createDatabase(cluster) {
    const name = `doorstep_browser_${process.pid}_${crypto.randomBytes(4).toString("hex")}`;
    const sql = `CREATE DATABASE ${quoteIdent(name)} TEMPLATE ${quoteIdent(cluster.template)}`;
    for (let attempt = 1; ; attempt++) {
        try {
            psql(cluster, sql);
            return name;
        } catch (err) {
            const busy = String(err.stderr || "").includes("is being accessed by other users");
            if (!busy || attempt === 10) {
                throw new Error(`creating the test database failed: ${err.stderr || err.message}`, { cause: err });
            }
            await sleep(200 * attempt);
        }
    }
}

function dropDatabase(cluster, name) {
    psql(cluster, `DROP DATABASE IF EXISTS ${quoteIdent(name)} WITH (FORCE)`);
}

function envLine(key, value) {
    if (/^[A-Za-z0-9_./:@%+,=-]*$/.test(value)) {
        return `${key}=${value}`;
    }
    if (value.includes("'")) {
        throw new Error(`${key} holds a quote, which the test's .env cannot carry`);
    }
    return `${key}='${value}'`;
}

// Settings that the .env file carries; inherited copies would override it.
const serverSettings = [
    "DB_HOST",
    "DB_PORT",
    "DB_USER",
    "DB_PASSWORD",
    "DB_NAME",
    "DB_SSLMODE",
    "JWT_SECRET",
    "TEMPLATES_URL",
];

// Starts the server in a working directory of its own, with the repo's
// static files and templates linked in, and waits until it accepts connections.
// extra: more .env settings, e.g. MAP_TILE_URL.
async function startServer({ binary, cluster, database, logFile, extra = {} }) {
    const workDir = fs.mkdtempSync(path.join(os.tmpdir(), "doorstep-browser-"));
    fs.symlinkSync(path.join(repoRoot, "static"), path.join(workDir, "static"));
    fs.symlinkSync(path.join(repoRoot, "templates"), path.join(workDir, "templates"));
    fs.mkdirSync(path.join(workDir, "uploads"));
    const settings = {
        DB_HOST: cluster.host,
        DB_PORT: cluster.port,
        DB_USER: cluster.user,
        DB_PASSWORD: cluster.password,
        DB_NAME: database,
        DB_SSLMODE: "disable",
        JWT_SECRET: crypto.randomBytes(32).toString("hex"),
        TEMPLATES_URL: "templates",
        ...extra,
    };
    fs.writeFileSync(
        path.join(workDir, ".env"),
        Object.entries(settings)
            .map(([key, value]) => envLine(key, value))
            .join("\n") + "\n",
    );

    const port = await freePort();
    const env = { ...process.env, HTTP_PORT: String(port) };
    for (const key of serverSettings) {
        delete env[key];
    }
    let child = null;
    let exited = null;
    let exit = null;
    // Stops the server as an operator would, with SIGTERM: it drains and exits 0, and the sanitizers of a
    // test build report at exit, so a leak or an unclean stop fails the suite.
    const halt = async () => {
        if (exited !== null) {
            return;
        }
        child.kill("SIGTERM");
        const killer = setTimeout(() => child.kill("SIGKILL"), 30000);
        await exit;
        clearTimeout(killer);
        const output = fs.readFileSync(logFile, "utf8");
        if (exited.code !== 0 || output.includes("Sanitizer")) {
            throw new Error(
                `the server did not stop cleanly (${exited.code ?? exited.signal}); its output ends:\n${output.slice(-4000)}`,
            );
        }
    };

    const stop = async () => {
        try {
            await halt();
        } finally {
            fs.rmSync(workDir, { recursive: true, force: true });
        }
    };
    // Runs the binary and waits until it accepts connections; its output goes on in the same log.
    const launch = async (flags) => {
        const log = fs.openSync(logFile, flags);
        child = spawn(path.resolve(binary), [], { cwd: workDir, env, stdio: ["ignore", log, log] });
        fs.closeSync(log);
        exited = null;
        exit = new Promise((resolve) => {
            child.once("exit", (code, signal) => {
                exited = { code, signal };
                resolve();
            });
        });
        const deadline = Date.now() + 30000;
        while (!(await canConnect(port))) {
            if (exited !== null || Date.now() > deadline) {
                await stop().catch(() => {});
                const why = exited === null ? "did not listen within 30 s" : `exited (${exited.code ?? exited.signal})`;
                throw new Error(`the server ${why}; its output:\n${fs.readFileSync(logFile, "utf8")}`);
            }
            await sleep(100);
        }
    };
    const server = {
        baseURL: `http://127.0.0.1:${port}`,
        // Stops the process and starts it again on the same port and database, as after an outage.
        halt,
        resume: () => launch("a"),
        stop,
    };
    await launch("w");
    return server;
}

// Viewport facts a page has to meet on a phone and on a desktop.
async function layoutFacts(page) {
    return page.evaluate(() => {
        let minFont = Infinity;
        let smallest = "";
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const text = node.textContent.trim();
            const element = node.parentElement;
            const box = element.getBoundingClientRect();
            // Skips hidden text and text kept for screen readers only.
            if (!text || box.width <= 1 || box.height <= 1 || getComputedStyle(element).visibility === "hidden") {
                continue;
            }
            const size = parseFloat(getComputedStyle(element).fontSize);
            if (size < minFont) {
                minFont = size;
                smallest = text.slice(0, 40);
            }
        }
        return {
            scrollWidth: document.documentElement.scrollWidth,
            innerWidth: window.innerWidth,
            innerHeight: window.innerHeight,
            bodyFont: parseFloat(getComputedStyle(document.body).fontSize),
            minFont,
            smallest,
        };
    });
}

// Hooks for a describe block: one database copy, one server and one browser
// for its tests. The server's output lands in NAME.log beside the screenshots.
function serverSuite(name, settings = {}) {
    const suite = {};
    let cluster;
    let database;

    before(async () => {
        suite.shots = requireEnv("DOORSTEP_SCREENSHOT_DIR");
        fs.mkdirSync(suite.shots, { recursive: true });
        cluster = testCluster();
        database = await createDatabase(cluster);
        suite.server = await startServer({
            binary: requireEnv("DOORSTEP_BINARY"),
            cluster,
            database,
            logFile: path.join(suite.shots, `${name}.log`),
            extra: settings,
        });
        suite.browser = await launchBrowser();
    });

    after(async () => {
        await suite.browser?.close();
        await suite.server?.stop();
        if (database) {
            dropDatabase(cluster, database);
        }
    });

    // Every context asks for reduced motion, so that what a check measures is the page at rest, not a colour or
    // a position halfway through a transition.
    suite.newContext = (options = {}) => suite.browser.newContext({ reducedMotion: "reduce", ...options });
    suite.open = async (viewport, url, options = {}) => {
        const context = await suite.newContext({
            viewport: { width: viewport.width, height: viewport.height },
            ...options,
        });
        const page = await context.newPage();
        const response = await page.goto(suite.server.baseURL + url);
        assert.equal(response.status(), 200, `GET ${url}`);
        return { context, page };
    };
    // Fixture rows for the suite's own database, and what a query finds there.
    suite.sql = (statement) => psql(cluster, statement, database);
    suite.screenshot = async (page, file) => {
        await settled(page);
        await page.screenshot({ path: path.join(suite.shots, file), fullPage: true });
    };
    return suite;
}

// Registers an admin and signs the context in through the server's own forms; gives the e-mail address.
async function signInAdmin(suite, context, { first, last, password }) {
    const email = `${first.toLowerCase()}.${crypto.randomBytes(4).toString("hex")}@example.org`;
    const base = suite.server.baseURL;
    const registered = await context.request.post(`${base}/register`, {
        form: { first_name: first, last_name: last, email, phone: "403-555-0100", role: "1", password },
        maxRedirects: 0,
    });
    assert.equal(registered.status(), 303, "registered");
    const signedIn = await context.request.post(`${base}/login`, { form: { email, password }, maxRedirects: 0 });
    assert.equal(signedIn.headers()["location"], "/dashboard", "signed in as an admin");
    return email;
}

const viewports = {
    phone: { width: 360, height: 800 },
    desktop: { width: 1280, height: 800 },
};

async function assertReadableLayout(page) {
    const facts = await layoutFacts(page);
    assert.ok(facts.scrollWidth <= facts.innerWidth, `no sideways scroll: ${facts.scrollWidth} > ${facts.innerWidth}`);
    assert.ok(facts.bodyFont >= 16, `body text is ${facts.bodyFont} px`);
    assert.ok(facts.minFont >= 12, `"${facts.smallest}" is ${facts.minFont} px`);
    return facts;
}

// Visible, wholly inside the viewport and big enough to hit with a thumb.
async function assertTouchTarget(page, locator, what) {
    assert.ok(await locator.isVisible(), `${what} is visible`);
    const box = await locator.boundingBox();
    const view = page.viewportSize();
    assert.ok(box.x >= 0 && box.x + box.width <= view.width, `${what} fits across: ${JSON.stringify(box)}`);
    assert.ok(box.y >= 0 && box.y + box.height <= view.height, `${what} is on screen: ${JSON.stringify(box)}`);
    assert.ok(box.height >= 44, `${what} is ${box.height} px tall`);
    return box;
}

// Until no animation or transition of the page is running, bounded: a busy machine may still be running one that
// the page started just before. Polled from here, since a page without scripts runs no timers of its own.
async function settled(page) {
    const deadline = Date.now() + 5000;
    const moving = () =>
        page.evaluate(() => document.getAnimations().some((a) => a.pending || a.playState === "running"));
    while ((await moving()) && Date.now() < deadline) {
        await sleep(50);
    }
}

// Waits, bounded, until the locator's text is `expected` (a string, or a pattern it matches), then asserts it:
// a script may still be writing it when the check begins.
async function assertText(locator, expected, what) {
    const matches = (text) => (expected instanceof RegExp ? expected.test(text) : text === expected);
    const deadline = Date.now() + 15000;
    let text = await locator.innerText();
    while (!matches(text) && Date.now() < deadline) {
        await new Promise((resolve) => {
            setTimeout(resolve, 50);
        });
        text = await locator.innerText();
    }
    if (expected instanceof RegExp) {
        assert.match(text, expected, what);
    } else {
        assert.equal(text, expected, what);
    }
}

// Waits, bounded, until the query (a database read, say) answers the value, then asserts it.
async function assertEventually(query, want, what) {
    const deadline = Date.now() + 15000;
    let got = query();
    while (got !== want && Date.now() < deadline) {
        await new Promise((resolve) => {
            setTimeout(resolve, 100);
        });
        got = query();
    }
    assert.equal(got, want, what);
}

// The WCAG 2.1 A and AA rules that can be checked by machine: contrast,
// labels, names, landmarks, language.
async function assertAccessible(page, what) {
    await settled(page);
    // Evaluated through the debugging protocol, which the page's Content-Security-Policy does not govern; a
    // script tag with the source inline would be refused like any other inline script.
    await page.evaluate(fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8"));
    const violations = await page.evaluate(async () => {
        const result = await window.axe.run(document, {
            runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
        });
        return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    });
    assert.deepEqual(violations, [], `accessibility of ${what}`);
}

function uniqueEmail(name) {
    return `${name}.${crypto.randomBytes(4).toString("hex")}@example.org`;
}

// Fills and sends the sign-in form; the page ends on `landing`.
async function signIn(suite, page, { email, password }, landing) {
    await page.getByLabel("E-mail address").fill(email);
    await page.getByLabel("Password").fill(password);
    await Promise.all([
        page.waitForURL(`${suite.server.baseURL}${landing}`),
        page.getByRole("button", { name: "Sign in" }).click(),
    ]);
}

// No sideways scroll, readable text, no accessibility violation and a screenshot, at both sizes; ends at the
// phone's.
async function checkBothSizes(suite, page, name) {
    for (const viewport of [viewports.phone, viewports.desktop]) {
        await page.setViewportSize(viewport);
        await assertReadableLayout(page);
        await assertAccessible(page, `${name} at ${viewport.width} px`);
        await suite.screenshot(page, `${name}-${viewport.width}.png`);
    }
    await page.setViewportSize(viewports.phone);
}

// The cache the offline worker keeps pages in.
const pageCache = "doorstep-pages-v1";

// Until the offline worker runs the page and keeps a copy of it, and of the other URLs it reads (`also`), bounded.
async function savedForOffline(page, also = []) {
    const saved = () =>
        page.evaluate(
            async ([cacheName, urls]) => {
                if (!navigator.serviceWorker.controller) {
                    return false;
                }
                const cache = await caches.open(cacheName);
                for (const url of [location.href, ...urls]) {
                    if (!(await cache.match(url))) {
                        return false;
                    }
                }
                return true;
            },
            [pageCache, also],
        );
    const deadline = Date.now() + 15000;
    while (!(await saved())) {
        assert.ok(Date.now() < deadline, `${[page.url(), ...also].join(" and ")} not saved for offline use`);
        await sleep(100);
    }
}

function today() {
    return new Date().toISOString().slice(0, 10);
}

// A volunteer registered with the code of an organiser made for it (the code starts with `codePrefix`) and signed
// in within the context; gives the e-mail address.
async function signInVolunteer(suite, context, { first, last, password, codePrefix }) {
    const hex = crypto.randomBytes(4).toString("hex");
    const code = `${codePrefix}-${hex}`;
    suite.sql(
        "INSERT INTO users (first_name, last_name, email, phone, password, role_id, admin_code) " +
            `VALUES ('Org', 'Aniser', 'org.${hex}@example.org', '', 'not-a-login', 1, '${code}')`,
    );
    const email = `${first.toLowerCase()}.${hex}@example.org`;
    const base = suite.server.baseURL;
    const form = { first_name: first, last_name: last, email, phone: "", password, role: "3", admin_code: code };
    const joined = await context.request.post(`${base}/register`, { form, maxRedirects: 0 });
    assert.equal(joined.status(), 303, "registered");
    const signedIn = await context.request.post(`${base}/login`, { form: { email, password }, maxRedirects: 0 });
    assert.equal(signedIn.headers().location, "/volunteer/dashboard", "signed in");
    return email;
}

// Appointments of the volunteer at the given points (today at 10:00 unless a door says its date or time);
// returns their address ids in order.
function addDoors(suite, email, doors) {
    return doors.map((d) =>
        Number(
            suite.sql(
                "WITH a AS (INSERT INTO address_database (address, street_name, street_type, street_quadrant, " +
                    `house_number, longitude, latitude) VALUES ('${d.address}', 'Elm', 'St', 'ne', '1', ${d.lng}, ` +
                    `${d.lat}) RETURNING address_id) INSERT INTO appointment (user_id, address_id, ` +
                    `appointment_date, appointment_time) SELECT u.user_id, a.address_id, '${d.date || today()}', ` +
                    `'${d.time || "10:00"}' FROM a, users u WHERE u.email = '${email}' RETURNING address_id`,
            ),
        ),
    );
}

module.exports = {
    addDoors,
    checkBothSizes,
    savedForOffline,
    signInVolunteer,
    assertEventually,
    assertText,
    settled,
    signIn,
    uniqueEmail,
    assertAccessible,
    assertReadableLayout,
    assertTouchTarget,
    layoutFacts,
    serverSuite,
    signInAdmin,
    viewports,
};
