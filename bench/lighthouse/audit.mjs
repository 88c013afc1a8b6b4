// Runs Lighthouse's performance, accessibility and best-practices audits with its mobile defaults on the pages
// bench/lighthouse/run prepares, signed in as the page's user by a session cookie, and prints per page the
// median scores and CLS of RUNS runs, then what kept a page under its target.
//
//   node bench/lighthouse/audit.mjs http://127.0.0.1:PORT PASSWORD [RUNS]
import { execFileSync } from "node:child_process";
import * as chromeLauncher from "chrome-launcher";
import lighthouse from "lighthouse";

const [base, password, runsArg] = process.argv.slice(2);
if (!base || !password) {
    throw new Error("usage: audit.mjs BASE_URL PASSWORD [RUNS]");
}
const runs = Number(runsArg || 3);

function chromiumPath() {
    if (process.env.CHROMIUM) {
        return process.env.CHROMIUM;
    }
    return execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
}

// The session cookie of a sign-in, as a Cookie header.
async function signIn(email) {
    const answer = await fetch(`${base}/login`, {
        method: "POST",
        body: new URLSearchParams({ email, password }),
        redirect: "manual",
    });
    const cookie = answer.headers.getSetCookie().map((c) => c.split(";")[0]);
    if (answer.status !== 303 || cookie.length === 0) {
        throw new Error(`signing in as ${email} answered ${answer.status}`);
    }
    return cookie.join("; ");
}

const volunteer = await signIn("val@bench.test");
const admin = await signIn("ada@bench.test");
const pages = [
    { name: "sign-in", path: "/" },
    { name: "dashboard", path: "/volunteer/dashboard", cookie: volunteer },
    { name: "appointments", path: "/volunteer/Addresses", cookie: volunteer },
    { name: "doors", path: "/doors", cookie: admin },
    { name: "poll", path: "/poll?address_id=1", cookie: volunteer },
];

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

const chrome = await chromeLauncher.launch({
    chromePath: chromiumPath(),
    chromeFlags: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
});
const rows = [];
const shortfalls = [];
try {
    for (const page of pages) {
        const figures = { performance: [], accessibility: [], "best-practices": [], cls: [] };
        let last;
        for (let run = 0; run < runs; run++) {
            const result = await lighthouse(
                base + page.path,
                {
                    port: chrome.port,
                    output: "json",
                    logLevel: "error",
                    onlyCategories: ["performance", "accessibility", "best-practices"],
                    extraHeaders: page.cookie ? { Cookie: page.cookie } : undefined,
                },
                undefined,
            );
            last = result.lhr;
            if (last.runtimeError) {
                throw new Error(`${page.name}: ${last.runtimeError.message}`);
            }
            for (const category of ["performance", "accessibility", "best-practices"]) {
                figures[category].push(Math.round(last.categories[category].score * 100));
            }
            figures.cls.push(last.audits["cumulative-layout-shift"].numericValue);
        }
        const row = {
            page: `${page.name} (${page.path})`,
            performance: median(figures.performance),
            accessibility: median(figures.accessibility),
            bestPractices: median(figures["best-practices"]),
            cls: Number(median(figures.cls).toFixed(3)),
            fcp: last.audits["first-contentful-paint"].displayValue,
            lcp: last.audits["largest-contentful-paint"].displayValue,
            tbt: last.audits["total-blocking-time"].displayValue,
        };
        rows.push(row);
        // The audits of the last run that cost the page points.
        for (const category of ["performance", "accessibility", "best-practices"]) {
            for (const ref of last.categories[category].auditRefs) {
                const audit = last.audits[ref.id];
                if (ref.weight > 0 && audit.score !== null && audit.score < 0.9) {
                    const where = (audit.details?.items || [])
                        .map((item) => item.node?.selector)
                        .filter(Boolean)
                        .slice(0, 3);
                    shortfalls.push(
                        `${page.name}: ${category}: ${audit.id} (${audit.displayValue || audit.score}) ${where.join(", ")}`,
                    );
                }
            }
        }
    }
} finally {
    await chrome.kill();
}
console.table(rows);
for (const line of shortfalls) {
    console.log(line);
}
