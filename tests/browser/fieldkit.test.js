// The field kit on a phone: the appointments on a map with tiles that never load, the walk order, a poll
// answer that outlives a dead connection and is stored once, and the field pages opened with no network.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const harness = require("./harness");

const password = "doors-walked-42";
// Tiles of a host that is never reached: every request to it is aborted.
const tileHost = "tiles.doorstep.test";

// A volunteer, registered with an organiser's code and signed in within the browser context.
function volunteer(suite, context, first) {
    return harness.signInVolunteer(suite, context, { first, last: "Walker", password, codePrefix: "FK" });
}

function responses(suite, email) {
    return suite.sql(
        "SELECT count(*) FROM poll_response r JOIN poll p ON p.poll_id = r.poll_id JOIN users u ON " +
            `u.user_id = p.user_id WHERE u.email = '${email}'`,
    );
}

describe("field kit", () => {
    const suite = harness.serverSuite("fieldkit", { MAP_TILE_URL: `http://${tileHost}/{z}/{x}/{y}.png` });

    test("the map numbers the day's appointments without tiles, and the walk goes by the hour they are due", async () => {
        const context = await suite.newContext({
            viewport: harness.viewports.phone,
            timezoneId: "UTC",
            geolocation: { latitude: 51.0501, longitude: -114.0601 },
            permissions: ["geolocation"],
        });
        let tileRequests = 0;
        await context.route(`http://${tileHost}/**`, (route) => {
            tileRequests += 1;
            return route.abort();
        });
        try {
            const email = await volunteer(suite, context, "Mara");
            const doors = [
                { address: "101 First Ave NE", lat: 51.045, lng: -114.07, time: "09:30" },
                { address: "205 Second Ave NE", lat: 51.0502, lng: -114.0602, time: "10:00" },
                { address: "309 Third Ave NE", lat: 51.048, lng: -114.065, time: "11:15" },
                { address: "412 Fourth Ave NE", lat: 51.055, lng: -114.05, date: "2020-01-06" },
            ];
            const ids = harness.addDoors(suite, email, doors);
            const page = await context.newPage();
            // Before the first door's time, so that none is late.
            await page.clock.setFixedTime(new Date(`${new Date().toISOString().slice(0, 10)}T08:00:00Z`));
            await page.goto(`${suite.server.baseURL}/volunteer/Addresses`);

            const map = page.getByRole("region", { name: "Map of my appointments" });
            const markers = map.locator(".leaflet-marker-icon");
            await markers.nth(2).waitFor();
            assert.equal(await markers.count(), 3, "one marker per appointment of the day");
            assert.deepEqual(await markers.allInnerTexts(), ["1", "2", "3"]);
            assert.deepEqual(
                await page.locator("[data-appointment] [data-door-badge]").allTextContents(),
                ["1", "2", "3", "1"],
                "the cards carry the markers' numbers, counted within each day",
            );
            await page.waitForFunction(() =>
                document.querySelector("[data-appointments-map]").classList.contains("map-plain"),
            );
            assert.ok(tileRequests > 0, "tiles were asked for and refused");
            assert.equal(await map.locator(".leaflet-tile-loaded").count(), 0, "no tile drawn");
            assert.ok(await map.locator(".leaflet-control-scale").isVisible(), "a scale on the plain background");
            await harness.assertTouchTarget(page, markers.nth(1), "the second marker");

            await markers.nth(1).click();
            const popup = map.locator(".leaflet-popup-content");
            await harness.assertText(popup, /205 Second Ave NE[\s\S]*10:00/);
            const ask = popup.getByRole("link", { name: "Ask Poll" });
            assert.equal(await ask.getAttribute("href"), `/poll?address_id=${ids[1]}`);
            await harness.assertTouchTarget(page, ask, "the poll button of the marker");
            await harness.assertReadableLayout(page);
            await suite.screenshot(page, "fieldkit-map-360.png");

            // The phone stands at the second door; the last door is not today's. Each door has an hour of its
            // own, so the hours give the order.
            const start = page.getByRole("button", { name: "Walk order" });
            await start.scrollIntoViewIfNeeded();
            await harness.assertTouchTarget(page, start, "the walk order button");
            await start.click();
            const status = page.locator("[data-walk-status]");
            // The status reads "Finding where you are…" until the position has been handled.
            await harness.assertText(status, "Door 1 of 3: 101 First Ave NE");
            assert.deepEqual(await page.locator("[data-walk-list] li").allInnerTexts(), [
                "101 First Ave NE · 09:30",
                "205 Second Ave NE · 10:00",
                "309 Third Ave NE · 11:15",
            ]);
            const next = page.getByRole("button", { name: "Next door" });
            await next.click();
            await harness.assertText(status, "Door 2 of 3: 205 Second Ave NE");
            await next.click();
            await harness.assertText(status, "Door 3 of 3: 309 Third Ave NE");
            assert.ok(await next.isHidden(), "no next door after the last");
            await harness.assertAccessible(page, "the appointments with the map and the walk order");
            await suite.screenshot(page, "fieldkit-walk-360.png");
            await page.setViewportSize(harness.viewports.desktop);
            await harness.assertReadableLayout(page);
            await suite.screenshot(page, "fieldkit-map-1280.png");
        } finally {
            await context.close();
        }
    });

    test("an answer sent while the server is down is kept, sent when it is back, and stored once", async () => {
        const context = await suite.newContext({ viewport: harness.viewports.phone, timezoneId: "UTC" });
        try {
            const email = await volunteer(suite, context, "Otto");
            const [door, second] = harness.addDoors(suite, email, [
                { address: "17 Birch Cres NE", lat: 51.04, lng: -114.06 },
                { address: "19 Birch Cres NE", lat: 51.0401, lng: -114.0601 },
            ]);
            const page = await context.newPage();
            const form = `${suite.server.baseURL}/poll?address_id=${door}`;
            await page.goto(form);
            await harness.savedForOffline(page);

            await suite.server.halt();
            await page.getByLabel("Postal code of the person you spoke to").fill("T2E 1A1");
            await page.locator("label.choice", { hasText: "Yes" }).first().click();
            await page.getByLabel("5. Their thoughts on the campaign").fill("Fix the crossing at Birch.");
            await page.getByRole("button", { name: "Send answers" }).click();
            await page.getByText("No connection: the answers are saved on this phone").waitFor();
            const badge = page.locator("#outbox-badge");
            await harness.assertText(badge, /^1 answer waiting to send\./);
            await harness.assertReadableLayout(page);
            await suite.screenshot(page, "fieldkit-outbox-360.png");

            await page.reload();
            await page.locator("#offline-banner").waitFor();
            assert.equal(await page.getByLabel("Postal code of the person you spoke to").inputValue(), "T2E 1A1");
            assert.equal(
                await page.getByLabel("5. Their thoughts on the campaign").inputValue(),
                "Fix the crossing at Birch.",
            );
            assert.ok(await page.locator('input[name="question1_voted_before"][value="true"]').isChecked());
            await harness.assertText(badge, /^1 answer waiting to send\./, "still waiting after the reload");
            assert.equal(responses(suite, email), "0");

            // The next load sends it: the page itself and the send both reach the server again.
            await suite.server.resume();
            await page.reload();
            await harness.assertEventually(() => responses(suite, email), "1");
            await badge.waitFor({ state: "detached" });
            assert.equal(
                suite.sql(
                    "SELECT concat_ws('|', respondent_postal_code, question1_voted_before, question5_thoughts) FROM " +
                        `poll_response r JOIN poll p USING (poll_id) WHERE p.address_id = ${door}`,
                ),
                "T2E 1A1|t|Fix the crossing at Birch.",
            );

            // The server stores the answer but its reply is lost: the phone sends it again at the next load,
            // and the server keeps the first.
            const lost = `${suite.server.baseURL}/poll?address_id=${second}`;
            await page.goto(lost);
            await page.route("**/poll", async (route) => {
                if (route.request().method() !== "POST") {
                    return route.fallback();
                }
                await route.fetch({ maxRedirects: 0 });
                return route.abort();
            });
            await page.getByLabel("Postal code of the person you spoke to").fill("T2E 2B2");
            await page.getByRole("button", { name: "Send answers" }).click();
            await page.getByText("No connection: the answers are saved on this phone").waitFor();
            await harness.assertEventually(() => responses(suite, email), "2");
            await page.unroute("**/poll");
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/volunteer/Addresses`),
                page.goto(`${suite.server.baseURL}/volunteer/Addresses`),
            ]);
            await page.waitForFunction(() => !Object.keys(localStorage).some((k) => k.startsWith("doorstep.outbox")));
            assert.equal(responses(suite, email), "2", "the answer sent twice is stored once");
            assert.equal(await page.locator("#outbox-badge").count(), 0);
        } finally {
            await context.close();
        }
    });

    test("after one visit the appointments and a poll form open offline and say they are saved copies", async () => {
        const context = await suite.newContext({ viewport: harness.viewports.phone, timezoneId: "UTC" });
        try {
            const email = await volunteer(suite, context, "Ines");
            const [door] = harness.addDoors(suite, email, [
                { address: "8 Cedar Rd NE", lat: 51.06, lng: -114.05 },
                { address: "10 Cedar Rd NE", lat: 51.0605, lng: -114.0505 },
            ]);
            const page = await context.newPage();
            const list = `${suite.server.baseURL}/volunteer/Addresses`;
            const form = `${suite.server.baseURL}/poll?address_id=${door}`;
            await page.goto(list);
            await harness.savedForOffline(page);
            await page.goto(form);
            await harness.savedForOffline(page);

            await context.setOffline(true);
            for (const [url, heading, shot] of [
                [list, "My appointments", "fieldkit-offline-list"],
                [form, "Door-to-door poll", "fieldkit-offline-poll"],
            ]) {
                const answer = await page.goto(url);
                assert.equal(answer.status(), 200, `${url} from the saved copy`);
                await harness.assertText(page.getByRole("heading", { level: 1 }), heading);
                const banner = page.locator("#offline-banner");
                await banner.waitFor();
                await harness.assertText(banner, /^You are offline\. This is the copy saved on this phone on .+\.$/);
                await harness.assertReadableLayout(page);
                for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
                    await page.setViewportSize(viewport);
                    await suite.screenshot(page, `${shot}-${viewport.width}.png`);
                }
                await page.setViewportSize(harness.viewports.phone);
            }
            assert.equal(await page.locator(".leaflet-marker-icon").count(), 0, "the form has no map");
            await page.goto(list);
            await page.locator(".leaflet-marker-icon").nth(1).waitFor();

            // A page that needs the server says so.
            await page.goto(`${suite.server.baseURL}/profile`);
            await harness.assertText(page.getByRole("heading", { level: 1 }), "You are offline");
            await suite.screenshot(page, "fieldkit-offline-other-360.png");
        } finally {
            await context.close();
        }
    });
});
