// Two volunteers on one phone: an answer that could not be sent waits for its own volunteer, is named before
// that volunteer signs out, is neither shown to nor sent by the next one, and goes out at its volunteer's
// next sign-in.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const harness = require("./harness");

const password = "one-phone-two-walkers";

function volunteer(suite, first) {
    const email = harness.uniqueEmail(first.toLowerCase());
    suite.sql("CREATE EXTENSION IF NOT EXISTS pgcrypto");
    const id = suite.sql(
        "INSERT INTO users (first_name, last_name, email, phone, password, role_id) VALUES " +
            `('${first}', 'Shared', '${email}', '403-555-0142', crypt('${password}', gen_salt('bf', 4)), 3) ` +
            "RETURNING user_id",
    );
    return { first, email, password, id };
}

// One appointment today at a door of its own; gives the address id.
function door(suite, who, address) {
    return suite.sql(
        "WITH a AS (INSERT INTO address_database (address, street_name, street_type, street_quadrant, " +
            `house_number, longitude, latitude) VALUES ('${address}', 'Elm', 'St', 'ne', '1', -114.06, 51.04) ` +
            "RETURNING address_id) INSERT INTO appointment (user_id, address_id, appointment_date, " +
            `appointment_time) SELECT ${who.id}, a.address_id, CURRENT_DATE, '10:00' FROM a RETURNING address_id`,
    );
}

function answers(suite, who) {
    return suite.sql(
        "SELECT coalesce(string_agg(concat_ws('|', respondent_postal_code, question5_thoughts), ';'), '') FROM " +
            `poll_response r JOIN poll p USING (poll_id) WHERE p.user_id = ${who.id}`,
    );
}

// Whether the phone holds a saved copy of the page at url.
function savedCopy(page, url) {
    return page.evaluate(async (u) => Boolean(await (await caches.open("doorstep-pages-v1")).match(u)), url);
}

// Waits, bounded, until the saved copy of url is there (or gone).
async function waitForSavedCopy(page, url, want) {
    const deadline = Date.now() + 15000;
    while ((await savedCopy(page, url)) !== want) {
        assert.ok(Date.now() < deadline, `the saved copy of ${url} is ${want ? "missing" : "still there"}`);
        await new Promise((resolve) => {
            setTimeout(resolve, 100);
        });
    }
}

function stored(page) {
    return page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])));
}

describe("one phone, two volunteers", () => {
    const suite = harness.serverSuite("shared_phone");

    test("an answer waits for its own volunteer across another's session", async () => {
        const ada = volunteer(suite, "Ada");
        const ben = volunteer(suite, "Ben");
        const adaDoor = door(suite, ada, "12 Shared Ln NE");
        const benDoor = door(suite, ben, "14 Shared Ln NE");
        const base = suite.server.baseURL;

        const { context, page } = await suite.open(harness.viewports.phone, "/", { hasTouch: true, isMobile: true });
        const posted = [];
        context.on("request", (request) => {
            if (request.method() === "POST" && new URL(request.url()).pathname === "/poll") {
                posted.push(request.postData() || "");
            }
        });
        try {
            await harness.signIn(suite, page, ada, "/volunteer/dashboard");
            const who = await page.request.get(`${base}/session/user`);
            assert.equal((await who.json()).user, ada.id, "the server names who is signed in");
            assert.equal(who.headers()["cache-control"], "no-store");

            // Ada answers at the door with no signal.
            await page.goto(`${base}/poll?address_id=${adaDoor}`);
            await context.setOffline(true);
            await page.getByLabel("Postal code of the person you spoke to").fill("T2A 0A1");
            await page.getByLabel("5. Their thoughts on the campaign").fill("Ask about the park.");
            await page.getByRole("button", { name: "Send answers" }).click();
            await page.getByText("No connection: the answers are saved on this phone").waitFor();

            // Pages load again, but answers do not get through yet.
            await context.route("**/poll", (route) =>
                route.request().method() === "POST" ? route.abort() : route.fallback(),
            );
            await context.setOffline(false);
            await page.goto(`${base}/volunteer/Addresses`);
            await harness.assertText(page.locator("#outbox-badge"), /^1 answer waiting to send\./);

            const signOut = page.getByRole("link", { name: "Sign out" });
            const prompt = page.getByRole("dialog", { name: "1 answer not sent yet" });
            const stay = prompt.getByRole("button", { name: "Stay and send now" });
            const anyway = prompt.getByRole("link", { name: "Sign out anyway" });
            await signOut.click();
            await prompt.waitFor();
            await harness.assertTouchTarget(page, stay, "stay and send");
            await harness.assertTouchTarget(page, anyway, "sign out anyway");
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the sign-out prompt");
            await suite.screenshot(page, "shared-phone-sign-out-360.png");
            await stay.click();
            await prompt.waitFor({ state: "hidden" });
            assert.equal(page.url(), `${base}/volunteer/Addresses`, "staying stays");

            await page.setViewportSize(harness.viewports.desktop);
            await signOut.click();
            await prompt.waitFor();
            await harness.assertTouchTarget(page, anyway, "sign out anyway on a desktop");
            await suite.screenshot(page, "shared-phone-sign-out-1280.png");
            await page.setViewportSize(harness.viewports.phone);
            await Promise.all([page.waitForURL(`${base}/`), anyway.click()]);
            const left = await stored(page);
            assert.deepEqual(
                Object.keys(left).filter((k) => k.startsWith("doorstep.poll-draft:") || k === "doorstep.user"),
                [],
                "drafts and who was signed in leave with the sign-out",
            );
            assert.equal(JSON.parse(left[`doorstep.outbox:${ada.id}`]).length, 1, "Ada's answer waits for her");

            // Ben's session, with an answer of his own that waits and then goes: his count and his sends hold
            // his answer alone.
            await harness.signIn(suite, page, ben, "/volunteer/dashboard");
            const benFrom = posted.length;
            await page.goto(`${base}/poll?address_id=${benDoor}`);
            await context.setOffline(true);
            await page.getByLabel("Postal code of the person you spoke to").fill("T2B 0B2");
            await page.getByRole("button", { name: "Send answers" }).click();
            await page.getByText("No connection: the answers are saved on this phone").waitFor();
            await harness.assertText(page.locator("#outbox-badge"), /^1 answer waiting to send\./);
            await context.unroute("**/poll");
            await context.setOffline(false);
            await page.goto(`${base}/volunteer/Addresses`);
            await harness.assertEventually(() => answers(suite, ben), "T2B 0B2|");
            await page.waitForFunction((key) => localStorage.getItem(key) === null, `doorstep.outbox:${ben.id}`);
            await page.locator("#outbox-badge").waitFor({ state: "detached" });
            const benPosts = posted.slice(benFrom);
            assert.ok(benPosts.length > 0, "Ben's answer was sent");
            assert.ok(
                benPosts.every((body) => !body.includes("T2A")),
                "Ben's session never sends Ada's answer",
            );
            assert.equal(answers(suite, ada), "", "Ada's answer is not stored under Ben");
            assert.equal(JSON.parse((await stored(page))[`doorstep.outbox:${ada.id}`]).length, 1);

            // Nothing of Ben's waits, so he signs out at once; Ada's next sign-in sends her answer.
            await Promise.all([page.waitForURL(`${base}/`), signOut.click()]);
            await harness.signIn(suite, page, ada, "/volunteer/dashboard");
            await harness.assertEventually(() => answers(suite, ada), "T2A 0A1|Ask about the park.");
            await page.waitForFunction((key) => localStorage.getItem(key) === null, `doorstep.outbox:${ada.id}`);
        } finally {
            await context.close();
        }
    });

    test("after a session that lapsed, the next volunteer's first page drops the drafts and saved pages", async () => {
        const dee = volunteer(suite, "Dee");
        const eli = volunteer(suite, "Eli");
        const deeDoor = door(suite, dee, "16 Shared Ln NE");
        const base = suite.server.baseURL;
        const form = `${base}/poll?address_id=${deeDoor}`;
        const { context, page } = await suite.open(harness.viewports.phone, "/");
        try {
            await harness.signIn(suite, page, dee, "/volunteer/dashboard");
            await page.goto(form);
            await page.getByLabel("Postal code of the person you spoke to").fill("T2D 0D4");
            const draft = `doorstep.poll-draft:${dee.id}:`;
            await page.waitForFunction((prefix) => Object.keys(localStorage).some((k) => k.startsWith(prefix)), draft);
            await waitForSavedCopy(page, form, true);

            // Dee's session ends without a sign-out; Eli signs in on the same phone.
            await context.clearCookies();
            await page.goto(`${base}/`);
            await harness.signIn(suite, page, eli, "/volunteer/dashboard");
            await page.waitForFunction(
                (prefix) => !Object.keys(localStorage).some((k) => k.startsWith(prefix)),
                "doorstep.poll-draft:",
            );
            await waitForSavedCopy(page, form, false);
            assert.equal(await page.evaluate(() => localStorage.getItem("doorstep.user")), eli.id);
        } finally {
            await context.close();
        }
    });

    test("what is typed while the form's script still loads is kept as the draft", async () => {
        const fay = volunteer(suite, "Fay");
        const fayDoor = door(suite, fay, "18 Shared Ln NE");
        const base = suite.server.baseURL;
        const { context, page } = await suite.open(harness.viewports.phone, "/");
        try {
            await harness.signIn(suite, page, fay, "/volunteer/dashboard");
            // The campaign's questions are held back, so the form is typed into before its script watches it.
            let release;
            const held = new Promise((resolve) => {
                release = resolve;
            });
            await context.route("**/poll/questions*", async (route) => {
                await held;
                await route.fallback();
            });
            await page.goto(`${base}/poll?address_id=${fayDoor}`);
            await page.getByLabel("Postal code of the person you spoke to").fill("T2F 0F6");
            release();
            const draft = await page.waitForFunction(
                (prefix) => Object.entries(localStorage).find(([k]) => k.startsWith(prefix))?.[1],
                `doorstep.poll-draft:${fay.id}:`,
            );
            assert.equal(JSON.parse(await draft.jsonValue()).fields.postal_code, "T2F 0F6");
            // And put back after a reload.
            await page.reload();
            await page.waitForFunction(() => document.getElementById("postal_code").value === "T2F 0F6");
        } finally {
            await context.close();
        }
    });

    test("without scripts the sign-out link signs out", async () => {
        const cleo = volunteer(suite, "Cleo");
        const context = await suite.newContext({ viewport: harness.viewports.phone, javaScriptEnabled: false });
        try {
            const page = await context.newPage();
            await page.goto(`${suite.server.baseURL}/`);
            await harness.signIn(suite, page, cleo, "/volunteer/dashboard");
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/`),
                page.getByRole("link", { name: "Sign out" }).click(),
            ]);
            const after = await context.request.get(`${suite.server.baseURL}/session/user`, { maxRedirects: 0 });
            assert.equal(after.status(), 303, "the session is gone");
        } finally {
            await context.close();
        }
    });
});
