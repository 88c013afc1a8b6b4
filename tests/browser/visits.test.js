// Door outcomes on a phone: one tap records "not home"; with no connection a refusal and a poll answer wait
// on the phone, and once it is back each is stored exactly once. The new pages pass the accessibility rules.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const harness = require("./harness");

const password = "doors-knocked-42";

// A volunteer registered with an organiser's code and signed in within the context; gives the e-mail address.
function volunteer(suite, context, first) {
    return harness.signInVolunteer(suite, context, { first, last: "Knocker", password, codePrefix: "VS" });
}

function visits(suite, door) {
    return suite.sql(`SELECT string_agg(outcome, ',' ORDER BY visit_id) FROM visit WHERE address_id = ${door}`);
}

describe("door outcomes", () => {
    const suite = harness.serverSuite("visits");

    test("one tap records not home; a refusal and a poll made offline are stored once when back", async () => {
        const context = await suite.newContext({
            viewport: harness.viewports.phone,
            timezoneId: "UTC",
            hasTouch: true,
            isMobile: true,
        });
        try {
            const email = await volunteer(suite, context, "Nora");
            const [first, second, third] = harness.addDoors(suite, email, [
                { address: "3 Aspen Way NE", lat: 51.05, lng: -114.05 },
                { address: "5 Aspen Way NE", lat: 51.0501, lng: -114.0501 },
                { address: "7 Aspen Way NE", lat: 51.0502, lng: -114.0502 },
            ]);
            const page = await context.newPage();
            const list = `${suite.server.baseURL}/volunteer/Addresses`;
            const poll = `${suite.server.baseURL}/poll?address_id=${third}`;
            await page.goto(poll);
            await harness.savedForOffline(page);
            await page.goto(list);
            await harness.savedForOffline(page);

            const card = (address) => page.getByRole("listitem").filter({ hasText: address });
            const notHome = card("3 Aspen Way NE").getByRole("button", { name: "Not home at 3 Aspen Way NE" });
            await notHome.scrollIntoViewIfNeeded();
            await harness.assertTouchTarget(page, notHome, "the not-home button");
            await harness.assertText(card("3 Aspen Way NE").locator("[data-visit-why]"), "New door");
            await notHome.tap();
            await harness.assertText(card("3 Aspen Way NE").getByRole("status"), "Not home recorded.");
            assert.equal(visits(suite, first), "not_home");
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the appointments with door outcomes");
            await suite.screenshot(page, "visits-list-360.png");

            await context.setOffline(true);
            await card("5 Aspen Way NE").getByRole("button", { name: "Refused at 5 Aspen Way NE" }).tap();
            await harness.assertText(
                card("5 Aspen Way NE").getByRole("status"),
                "Refused saved on the phone; it goes out when you are back online.",
            );
            await page.goto(poll);
            await page.getByLabel("Postal code of the person you spoke to").fill("T2E 3C3");
            await page.getByRole("button", { name: "Send answers" }).click();
            await page.getByText("No connection: the answers are saved on this phone").waitFor();
            await harness.assertText(page.locator("#outbox-badge"), /^2 answers waiting to send\./);
            assert.equal(visits(suite, second), "");

            await context.setOffline(false);
            await page.goto(list);
            await harness.assertEventually(() => visits(suite, second), "refused", "the refusal");
            await harness.assertEventually(
                () =>
                    suite.sql(
                        "SELECT count(*) FROM poll_response r JOIN poll p USING (poll_id) WHERE " +
                            `p.address_id = ${third}`,
                    ),
                "1",
                "the poll answer",
            );
            await page.waitForFunction(() => !Object.keys(localStorage).some((k) => k.startsWith("doorstep.outbox")));
            // A second load sends nothing again.
            await page.reload();
            await harness.assertText(card("5 Aspen Way NE").locator("[data-visit-history]"), /^Refused ×1, last /);
            assert.equal(visits(suite, first), "not_home");
            assert.equal(visits(suite, second), "refused");
            await harness.assertAccessible(page, "the appointments with history");
            await suite.screenshot(page, "visits-history-360.png");
            await page.setViewportSize(harness.viewports.desktop);
            await suite.screenshot(page, "visits-history-1280.png");
        } finally {
            await context.close();
        }
    });

    test("the visit form and the do-not-knock list pass the accessibility rules at both widths", async () => {
        const context = await suite.newContext({ viewport: harness.viewports.phone, timezoneId: "UTC" });
        const adminContext = await suite.newContext({ viewport: harness.viewports.phone, timezoneId: "UTC" });
        try {
            const email = await volunteer(suite, context, "Omar");
            const [door] = harness.addDoors(suite, email, [{ address: "9 Spruce Ln NE", lat: 51.06, lng: -114.06 }]);
            const page = await context.newPage();
            await page.goto(`${suite.server.baseURL}/visits?address_id=${door}`);
            await harness.assertText(page.getByRole("heading", { level: 1 }), "How did the knock go?");
            for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
                await page.setViewportSize(viewport);
                await harness.assertReadableLayout(page);
                await harness.assertAccessible(page, `the visit form at ${viewport.width}`);
                await suite.screenshot(page, `visits-form-${viewport.width}.png`);
            }
            await page.setViewportSize(harness.viewports.phone);
            await page.getByLabel("Note (optional)").fill("no soliciting sign");
            await page.getByText("Refused: do not return").click();
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/volunteer/Addresses`),
                page.getByRole("button", { name: "Refused" }).click(),
            ]);
            assert.equal(visits(suite, door), "refused");

            const adminEmail = await harness.signInAdmin(suite, adminContext, {
                first: "Ada",
                last: "Organiser",
                password,
            });
            suite.sql(
                "INSERT INTO admin_volunteers (admin_id, volunteer_id) SELECT a.user_id, v.user_id FROM users a, " +
                    `users v WHERE a.email = '${adminEmail}' AND v.email = '${email}'`,
            );
            const admin = await adminContext.newPage();
            await admin.goto(`${suite.server.baseURL}/do_not_knock`);
            await harness.assertText(admin.getByText("Waiting for your confirmation"), "Waiting for your confirmation");
            for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
                await admin.setViewportSize(viewport);
                await harness.assertReadableLayout(admin);
                await harness.assertAccessible(admin, `the do-not-knock list at ${viewport.width}`);
                await suite.screenshot(admin, `visits-dnk-${viewport.width}.png`);
            }
            await Promise.all([
                admin.waitForURL(`${suite.server.baseURL}/do_not_knock`),
                admin.getByRole("button", { name: "Confirm 9 Spruce Ln NE" }).click(),
            ]);
            await harness.assertText(admin.getByText("In force"), "In force");

            // The volunteer's card now shows the door struck through with the reason, without taps.
            await page.goto(`${suite.server.baseURL}/volunteer/Addresses`);
            const card = page.getByRole("listitem").filter({ hasText: "9 Spruce Ln NE" });
            await harness.assertText(
                card.locator("[data-visit-why]"),
                "Do not knock: Refused at the door: no soliciting sign",
            );
            assert.equal(await card.getByRole("button", { name: /Not home/ }).isVisible(), false);
            await harness.assertAccessible(page, "a do-not-knock door on the list");
            await suite.screenshot(page, "visits-dnk-card-360.png");
        } finally {
            await context.close();
            await adminContext.close();
        }
    });
});
