// Opens one page in a fresh Chromium profile (empty cache) at 360x800 and prints every response of the visit
// with its encoded body size and its bytes on the wire (headers included), then the totals.
//
//   node bench/firstvisit/measure.js http://127.0.0.1:PORT/
"use strict";

const { execFileSync } = require("node:child_process");
const { chromium } = require("playwright-core");

function chromiumPath() {
    if (process.env.CHROMIUM) {
        return process.env.CHROMIUM;
    }
    return execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
}

async function main() {
    const url = process.argv[2];
    if (!url) {
        throw new Error("usage: measure.js URL");
    }
    const browser = await chromium.launch({
        executablePath: chromiumPath(),
        args: ["--disable-gpu", "--disable-quic", "--disable-background-networking", "--disable-component-update"],
    });
    try {
        const context = await browser.newContext({ viewport: { width: 360, height: 800 } });
        const page = await context.newPage();
        const cdp = await context.newCDPSession(page);
        await cdp.send("Network.enable");
        const wire = new Map();
        cdp.on("Network.loadingFinished", (e) => wire.set(e.requestId, e.encodedDataLength));
        const responses = new Map();
        cdp.on("Network.responseReceived", (e) => responses.set(e.requestId, e.response));
        await page.goto(url, { waitUntil: "networkidle" });
        // Fonts load once the page uses them; networkidle above waited for them.
        const rows = [];
        for (const [id, response] of responses) {
            const headers = Object.fromEntries(Object.entries(response.headers).map(([k, v]) => [k.toLowerCase(), v]));
            const body = await cdp.send("Network.getResponseBody", { requestId: id }).catch(() => null);
            const decoded = body ? Buffer.from(body.body, body.base64Encoded ? "base64" : "utf8").length : 0;
            rows.push({
                url: response.url.replace(/^https?:\/\/[^/]+/, ""),
                status: response.status,
                encoding: headers["content-encoding"] || "-",
                decoded,
                wire: wire.get(id) ?? 0,
                headerBytes: response.encodedDataLength ?? 0,
            });
        }
        let decodedSum = 0;
        let wireSum = 0;
        let bodySum = 0;
        for (const row of rows) {
            const body = Math.max(0, row.wire - row.headerBytes);
            decodedSum += row.decoded;
            wireSum += row.wire;
            bodySum += body;
            console.log(
                `${String(row.status).padEnd(4)} ${row.encoding.padEnd(5)} body ${String(body).padStart(7)} ` +
                    `wire ${String(row.wire).padStart(7)} decoded ${String(row.decoded).padStart(7)}  ${row.url}`,
            );
        }
        console.log(`responses ${rows.length}: encoded bodies ${bodySum} bytes, on the wire ${wireSum} bytes, decoded ${decodedSum} bytes`);
    } finally {
        await browser.close();
    }
}

main().catch((err) => {
    console.error(err);
    process.exit(1);
});
