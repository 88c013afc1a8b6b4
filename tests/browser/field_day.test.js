// A volunteer's day on the appointments page: today's doors first and grouped by day with the past folded
// away, the map on the chosen day, the walk hour by hour with the next door shown where it is, a word after a
// poll is sent, and the day's poll forms kept for offline use with each door's state on the saved list.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const harness = require("./harness");

const password = "a-day-of-doors-7";

function isoDay(offset) {
    const at = new Date();
    at.setUTCDate(at.getUTCDate() + offset);
    return at.toISOString().slice(0, 10);
}

async function openList(suite, viewport, { first, doors, clock, geolocation }) {
    const context = await suite.newContext({
        viewport,
        timezoneId: "UTC",
        hasTouch: viewport.width < 600,
        ...(geolocation ? { geolocation, permissions: ["geolocation"] } : {}),
    });
    const email = await harness.signInVolunteer(suite, context, { first, last: "Day", password, codePrefix: "FD" });
    const ids = harness.addDoors(suite, email, doors);
    const page = await context.newPage();
    if (clock) {
        await page.clock.setFixedTime(new Date(`${isoDay(0)}T${clock}:00Z`));
    }
    await page.goto(`${suite.server.baseURL}/volunteer/Addresses`);
    return { context, page, email, ids };
}

describe("a day in the field", () => {
    const suite = harness.serverSuite("field_day");

    // Today at 12:30: the 09:00 door is late, the 12:00 one is not; two are tomorrow, two long past.
    const day = [
        { address: "30 Late Ln NE", lat: 51.05, lng: -114.05, time: "09:00" },
        { address: "14 Noon Ave NE", lat: 51.0512, lng: -114.0512, time: "12:00" },
        { address: "12 Near St NE", lat: 51.0502, lng: -114.0601, time: "13:40" },
        { address: "18 Far St NE", lat: 51.058, lng: -114.04, time: "13:10" },
        { address: "5 Soon Rd NE", lat: 51.06, lng: -114.03, date: isoDay(1), time: "09:00" },
        { address: "7 Soon Rd NE", lat: 51.0601, lng: -114.0301, date: isoDay(1), time: "10:00" },
        { address: "1 Gone Pl NE", lat: 51.04, lng: -114.07, date: isoDay(-3), time: "10:00" },
        { address: "3 Gone Pl NE", lat: 51.0401, lng: -114.0701, date: isoDay(-3), time: "11:00" },
    ];

    for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
        test(`today first, the map on the chosen day and the walk door by door at ${viewport.width} px`, async () => {
            const { context, page } = await openList(suite, viewport, {
                first: `Dana${viewport.width}`,
                doors: day,
                clock: "12:30",
                geolocation: { latitude: 51.0503, longitude: -114.0603 },
            });
            try {
                const main = page.locator("main");
                const headings = main.getByRole("heading", { level: 2 });
                await harness.assertText(headings.nth(2), /^Tomorrow · .+\s+2 doors$/);
                assert.match(await headings.nth(1).innerText(), /^Today · .+\s+4 doors$/);
                const today = page.locator(`section[data-day="${isoDay(0)}"]`);
                assert.deepEqual(await today.locator(".appt-address").allInnerTexts(), [
                    "30 Late Ln NE",
                    "14 Noon Ave NE",
                    "18 Far St NE",
                    "12 Near St NE",
                ]);
                const past = page.locator("details[data-past-days]");
                assert.equal(await past.getAttribute("open"), null, "the past is folded away");
                await harness.assertText(past.locator("summary"), "Past days: 2 doors on 1 day");
                assert.ok(await past.getByRole("heading", { name: "1 Gone Pl NE" }).isHidden());
                const late = today.locator("[data-appointment]").filter({ hasText: "30 Late Ln NE" });
                await harness.assertText(late.locator("[data-late]"), "Late");
                assert.equal(await today.locator("[data-late]").count(), 1, "only the door due hours ago is late");

                const picker = page.getByLabel("Day on the map");
                const markers = page.getByRole("region", { name: "Map of my appointments" }).locator(".map-marker");
                await markers.nth(3).waitFor();
                assert.deepEqual(await markers.allInnerTexts(), ["1", "2", "3", "4"], "today's doors on the map");
                await harness.assertReadableLayout(page);
                await harness.assertAccessible(page, "the day's appointments");
                await suite.screenshot(page, `field-day-${viewport.width}.png`);

                await picker.selectOption(isoDay(1));
                await page.waitForFunction(
                    () => document.querySelectorAll("[data-appointments-map] .map-marker").length === 2,
                );
                assert.deepEqual(await markers.allInnerTexts(), ["1", "2"], "tomorrow's doors on the map");
                await picker.selectOption(isoDay(0));
                await markers.nth(3).waitFor();

                // The hours go in order, the late door keeping its place and saying so; within the 13:00 hour the
                // nearer door comes first, though it is due later.
                await page.getByRole("button", { name: "Walk order" }).click();
                const status = page.locator("[data-walk-status]");
                await harness.assertText(status, "Door 1 of 4: 30 Late Ln NE");
                assert.deepEqual(await page.locator("[data-walk-list] li").allInnerTexts(), [
                    "30 Late Ln NE · 09:00 · late",
                    "14 Noon Ave NE · 12:00",
                    "12 Near St NE · 13:40",
                    "18 Far St NE · 13:10",
                ]);
                const next = page.getByRole("button", { name: "Next door" });
                await next.click();
                await harness.assertText(status, "Door 2 of 4: 14 Noon Ave NE");
                const current = page.locator("[data-walk-current]");
                assert.equal(await current.count(), 1);
                assert.equal(await current.locator(".appt-address").innerText(), "14 Noon Ave NE");
                assert.equal(await current.locator("[data-walk-next]").count(), 1, "the button is on the card");
                await harness.assertTouchTarget(page, next, "the next door button beside its door");
                const heading = await current.locator(".appt-address").boundingBox();
                assert.ok(heading.y >= 0, "the card's heading is in view");
                const marker = page.locator(".map-marker-current");
                assert.equal(await marker.count(), 1, "one marker highlighted");
                assert.equal(await marker.innerText(), "2");
                await harness.assertAccessible(page, "the walk's second door");
                await suite.screenshot(page, `field-day-walk-${viewport.width}.png`);

                await past.locator("summary").click();
                await past.getByRole("heading", { name: "1 Gone Pl NE" }).waitFor();
                await harness.assertAccessible(page, "the past days unfolded");
                await harness.assertReadableLayout(page);
            } finally {
                await context.close();
            }
        });
    }

    test("a poll sent from the list comes back to a word that names the door, once", async () => {
        const { context, page } = await openList(suite, harness.viewports.phone, {
            first: "Pat",
            doors: [
                { address: "12 Oak St NE", lat: 51.05, lng: -114.05 },
                { address: "14 Oak St NE", lat: 51.0501, lng: -114.0501 },
            ],
        });
        try {
            const card = page.getByRole("listitem").filter({ hasText: "12 Oak St NE" });
            await Promise.all([
                page.waitForURL(/\/poll\?address_id=\d+$/),
                card.getByRole("link", { name: /Ask Poll/ }).tap(),
            ]);
            await page.getByLabel("Postal code of the person you spoke to").fill("T2E 1A1");
            await Promise.all([
                page.waitForURL(/\/volunteer\/Addresses$/),
                page.getByRole("button", { name: "Send answers" }).tap(),
            ]);
            const saved = page.locator("[data-poll-saved]");
            await harness.assertText(saved.getByRole("status"), "Saved: 12 Oak St NE");
            await harness.assertTouchTarget(page, saved.getByRole("button", { name: "Close" }), "the close button");
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the list after a poll");
            await suite.screenshot(page, "field-day-saved-360.png");
            await page.setViewportSize(harness.viewports.desktop);
            await suite.screenshot(page, "field-day-saved-1280.png");
            await page.setViewportSize(harness.viewports.phone);
            await saved.getByRole("button", { name: "Close" }).tap();
            assert.ok(await saved.isHidden());

            await page.reload();
            await page.locator("[data-walk-day]:not([disabled])").waitFor();
            assert.ok(await saved.isHidden(), "a reload is not a new answer");
        } finally {
            await context.close();
        }
    });

    test("the day's poll forms are saved in one tap and the saved list says what waits to send", async () => {
        const { context, page, email } = await openList(suite, harness.viewports.phone, {
            first: "Sol",
            doors: [
                { address: "2 Elm Row NE", lat: 51.05, lng: -114.05, time: "10:00" },
                { address: "4 Elm Row NE", lat: 51.0502, lng: -114.0502, time: "11:00" },
                { address: "9 Next Day Rd NE", lat: 51.06, lng: -114.06, date: isoDay(1) },
            ],
        });
        try {
            const list = page.url();
            await harness.savedForOffline(page);
            await page.getByRole("button", { name: "Save my doors for offline" }).tap();
            await harness.assertText(
                page.locator("[data-offline-status]"),
                "2 poll forms saved on this phone: they open with no signal.",
            );
            const card = (address) => page.locator("[data-appointment]").filter({ hasText: address });
            for (const address of ["2 Elm Row NE", "4 Elm Row NE"]) {
                await harness.assertText(card(address).locator("[data-door-state]"), "Poll form saved on this phone.");
            }
            assert.ok(await card("9 Next Day Rd NE").locator("[data-door-state]").isHidden(), "not that day's");
            await harness.assertAccessible(page, "the doors saved for offline");
            await suite.screenshot(page, "field-day-offline-saved-360.png");

            // A form never opened online opens with no signal, and its answer waits on the phone.
            await context.setOffline(true);
            await Promise.all([
                page.waitForURL(/\/poll\?address_id=\d+$/),
                card("4 Elm Row NE")
                    .getByRole("link", { name: /Ask Poll/ })
                    .tap(),
            ]);
            await harness.assertText(page.getByRole("heading", { level: 1 }), "Door-to-door poll");
            await page.getByLabel("Postal code of the person you spoke to").fill("T2E 4E4");
            await page.getByRole("button", { name: "Send answers" }).tap();
            await page.getByText("No connection: the answers are saved on this phone").waitFor();

            await page.goto(list);
            await page.locator("#offline-banner").waitFor();
            const waiting = card("4 Elm Row NE");
            await harness.assertText(
                waiting.locator("[data-door-state]"),
                "Answer saved on this phone, waiting to send.",
            );
            await harness.assertText(waiting.locator("a.poll-button"), /^Answer waiting/);
            await harness.assertText(
                card("2 Elm Row NE").locator("[data-door-state]"),
                "Poll form saved on this phone.",
            );
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the saved list with an answer waiting");
            for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
                await page.setViewportSize(viewport);
                await suite.screenshot(page, `field-day-offline-list-${viewport.width}.png`);
            }
            await page.setViewportSize(harness.viewports.phone);

            // Back online, the answer goes out and the card says so.
            await context.setOffline(false);
            await page.evaluate(() => window.dispatchEvent(new Event("online")));
            await harness.assertText(card("4 Elm Row NE").locator("[data-door-state]"), "Answer sent.");
            await harness.assertText(card("4 Elm Row NE").locator(".poll-button"), /Poll Taken/);
            assert.equal(
                suite.sql(
                    "SELECT count(*) FROM poll_response r JOIN poll p USING (poll_id) JOIN users u USING (user_id) " +
                        `WHERE u.email = '${email}' AND r.respondent_postal_code = 'T2E 4E4'`,
                ),
                "1",
            );
        } finally {
            await context.close();
        }
    });
});
