// The sign-in page as a visitor meets it, on a phone at the door and on a desktop.
"use strict";

const { after, before, describe, test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const harness = require("./harness");

const viewports = [
    { name: "phone", width: 360, height: 800 },
    { name: "desktop", width: 1280, height: 800 },
];

describe("sign-in page", () => {
    let cluster;
    let database;
    let server;
    let browser;
    let shots;

    before(async () => {
        shots = harness.requireEnv("DOORSTEP_SCREENSHOT_DIR");
        fs.mkdirSync(shots, { recursive: true });
        cluster = harness.testCluster();
        database = await harness.createDatabase(cluster);
        server = await harness.startServer({
            binary: harness.requireEnv("DOORSTEP_BINARY"),
            cluster,
            database,
            logFile: path.join(shots, "server.log"),
        });
        browser = await harness.launchBrowser();
    });

    after(async () => {
        await browser?.close();
        await server?.stop();
        if (database) {
            harness.dropDatabase(cluster, database);
        }
    });

    async function openPage(viewport, url) {
        const context = await browser.newContext({ viewport: { width: viewport.width, height: viewport.height } });
        const page = await context.newPage();
        const response = await page.goto(server.baseURL + url);
        assert.equal(response.status(), 200, `GET ${url}`);
        return { context, page };
    }

    async function assertInViewport(locator, what, facts) {
        assert.ok(await locator.isVisible(), `${what} is visible`);
        const box = await locator.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= facts.innerWidth, `${what} fits across: ${JSON.stringify(box)}`);
        assert.ok(box.y >= 0 && box.y + box.height <= facts.innerHeight, `${what} is on screen: ${JSON.stringify(box)}`);
        return box;
    }

    // Tabs from the top of the page to the control: the skip link comes
    // first and shows itself, and the control draws a visible focus ring.
    async function assertKeyboardReachable(page, control, what) {
        await page.keyboard.press("Tab");
        const skip = page.getByRole("link", { name: "Skip to content" });
        assert.ok(await skip.evaluate((el) => el === document.activeElement), "the skip link takes the first Tab");
        assert.ok((await skip.boundingBox()).width > 1, "the focused skip link is shown");
        for (let presses = 1; !(await control.evaluate((el) => el === document.activeElement)); presses++) {
            assert.ok(presses < 15, `${what} is not reached by Tab`);
            await page.keyboard.press("Tab");
        }
        const ring = await control.evaluate((el) => {
            const style = getComputedStyle(el);
            return { style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
        });
        assert.ok(ring.style !== "none" && ring.width >= 2, `${what} shows focus: ${JSON.stringify(ring)}`);
    }

    for (const viewport of viewports) {
        test(`fits a ${viewport.width} px screen and reports wrong credentials`, async () => {
            const { context, page } = await openPage(viewport, "/");
            try {
                const facts = await harness.layoutFacts(page);
                assert.ok(facts.scrollWidth <= facts.innerWidth, `no sideways scroll: ${facts.scrollWidth} > ${facts.innerWidth}`);
                assert.ok(facts.bodyFont >= 16, `body text is ${facts.bodyFont} px`);
                assert.ok(facts.minFont >= 12, `"${facts.smallest}" is ${facts.minFont} px`);

                const email = page.getByLabel("E-mail address");
                const password = page.getByLabel("Password");
                const submit = page.getByRole("button", { name: "Sign in" });
                for (const [what, control] of [
                    ["e-mail field", email],
                    ["password field", password],
                    ["sign-in button", submit],
                ]) {
                    const box = await assertInViewport(control, what, facts);
                    assert.ok(box.height >= 44, `${what} is ${box.height} px tall`);
                }
                await assertKeyboardReachable(page, email, "e-mail field");
                assert.equal(await email.getAttribute("name"), "email");
                assert.equal(await password.getAttribute("name"), "password");
                assert.equal(await page.getByRole("alert").count(), 0, "no message before a sign-in attempt");
                assert.ok(await page.getByRole("link", { name: "Create an account" }).isVisible());
                await page.screenshot({ path: path.join(shots, `signin-${viewport.width}.png`), fullPage: true });

                await email.fill("nobody@example.org");
                await password.fill("not-the-password");
                await Promise.all([page.waitForURL(/\/\?error=InvalidCredentials$/), submit.click()]);

                const alert = page.getByRole("alert");
                await assertInViewport(alert, "error message", await harness.layoutFacts(page));
                assert.match(await alert.innerText(), /do not match an account/);
                const after = await harness.layoutFacts(page);
                assert.ok(after.scrollWidth <= after.innerWidth, "no sideways scroll with the message shown");
                await page.screenshot({ path: path.join(shots, `signin-error-${viewport.width}.png`), fullPage: true });
            } finally {
                await context.close();
            }
        });
    }

    test("names each login failure in words", async () => {
        const { context, page } = await openPage(viewports[0], "/");
        try {
            const cases = [
                ["EmailAndPasswordRequired", /Enter both your e-mail address and your password/],
                ["InvalidCredentials", /do not match an account/],
                ["InternalError", /went wrong on our side/],
                ["SomethingElse", /Signing in did not work/],
            ];
            for (const [code, message] of cases) {
                await page.goto(`${server.baseURL}/?error=${code}`);
                const alert = page.getByRole("alert");
                assert.ok(await alert.isVisible(), `a message for ${code}`);
                assert.match(await alert.innerText(), message, code);
                assert.equal(await alert.locator("p:visible").count(), 1, `one message for ${code}`);
            }
        } finally {
            await context.close();
        }
    });
});
