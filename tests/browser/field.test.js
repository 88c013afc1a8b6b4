// A volunteer at the door with one thumb: sign in, open an appointment's poll,
// answer by tapping, send once, and see the appointment marked as polled.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const harness = require("./harness");

const email = "field.volunteer@example.org";
const password = "knock-knock-2026";

// Scrolled into view, at least 48 px tall and wide enough to hit.
async function assertTappable(locator, what) {
    await locator.scrollIntoViewIfNeeded();
    const box = await locator.boundingBox();
    assert.ok(box !== null, `${what} is shown`);
    assert.ok(box.height >= 48 && box.width >= 48, `${what} is ${box.width}x${box.height} px`);
}

describe("field work on a phone", () => {
    const suite = harness.serverSuite("field");

    test("a poll answered with taps only is recorded once", async () => {
        suite.sql("CREATE EXTENSION IF NOT EXISTS pgcrypto");
        suite.sql(
            "INSERT INTO users (first_name, last_name, email, phone, password, role_id) " +
                `VALUES ('Fran', 'Field', '${email}', '403-555-0199', crypt('${password}', gen_salt('bf', 4)), 3)`,
        );
        suite.sql(
            "INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, " +
                "longitude, latitude) VALUES ('1425 12 St NE', '12', 'St', 'ne', '1425', -113.971301, 51.059818), " +
                "('228 Birchwood Dr NE', 'Birchwood', 'Dr', 'ne', '228', -114.048875, 51.053849)",
        );
        suite.sql(
            "INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time) " +
                "SELECT u.user_id, a.address_id, CURRENT_DATE, '10:00' FROM users u, address_database a " +
                `WHERE u.email = '${email}'`,
        );

        const { context, page } = await suite.open(harness.viewports.phone, "/", { hasTouch: true, isMobile: true });
        try {
            await page.getByLabel("E-mail address").fill(email);
            await page.getByLabel("Password").fill(password);
            await Promise.all([
                page.waitForURL(/\/volunteer\/dashboard$/),
                page.getByRole("button", { name: "Sign in" }).tap(),
            ]);
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the volunteer dashboard");
            await harness.assertText(page.locator("main"), /All appointments\s+2/);
            await suite.screenshot(page, "field-dashboard-360.png");

            const nav = page.getByRole("navigation", { name: "Volunteer" });
            await Promise.all([
                page.waitForURL(/\/volunteer\/Addresses$/),
                nav.getByRole("link", { name: "Appointments" }).tap(),
            ]);
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the appointments");
            const card = page.getByRole("listitem").filter({ hasText: "1425 12 St NE" });
            const ask = card.getByRole("link", { name: /Ask Poll/ });
            await assertTappable(ask, "the poll button");
            const navigate = card.getByRole("link", { name: /Navigate/ });
            await assertTappable(navigate, "the navigate link");
            assert.equal(await navigate.getAttribute("href"), "geo:51.059818,-113.971301?q=51.059818,-113.971301");
            await suite.screenshot(page, "field-appointments-360.png");

            await Promise.all([page.waitForURL(/\/poll\?address_id=\d+$/), ask.tap()]);
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the poll form");
            assert.equal(await page.getByLabel(/Postal code/).getAttribute("autocomplete"), "postal-code");
            const voted = page.getByRole("group", { name: /voted before/ });
            const again = page.getByRole("group", { name: /vote again/ });
            for (const group of [voted, again]) {
                for (const answer of ["Yes", "No", "No answer"]) {
                    await assertTappable(group.locator("label", { hasText: new RegExp(`^${answer}$`) }), `"${answer}"`);
                }
            }
            await voted.locator("label", { hasText: /^Yes$/ }).tap();
            await again.locator("label", { hasText: /^No$/ }).tap();
            const moreLawn = page.getByRole("button", { name: "One lawn sign more" });
            const moreBanner = page.getByRole("button", { name: "One banner sign more" });
            const fewerBanner = page.getByRole("button", { name: "One banner sign fewer" });
            for (const [button, what] of [
                [moreLawn, "lawn plus"],
                [moreBanner, "banner plus"],
                [fewerBanner, "banner minus"],
            ]) {
                await assertTappable(button, what);
            }
            await moreLawn.tap();
            await moreLawn.tap();
            await fewerBanner.tap();
            await moreBanner.tap();
            assert.equal(await page.getByLabel(/lawn signs/).inputValue(), "2");
            assert.equal(await page.getByLabel(/banner signs/).inputValue(), "1", "the count never goes below 0");
            assert.equal(await voted.getByRole("radio", { name: "Yes" }).inputValue(), "true");
            assert.equal(await again.getByRole("radio", { name: "No", exact: true }).inputValue(), "false");
            await suite.screenshot(page, "field-poll-360.png");

            let posts = 0;
            page.on("request", (request) => {
                if (request.method() === "POST" && new URL(request.url()).pathname === "/poll") {
                    posts++;
                }
            });
            const send = page.getByRole("button", { name: "Send answers" });
            await assertTappable(send, "the send button");
            await Promise.all([page.waitForURL(/\/volunteer\/Addresses$/), send.tap()]);
            assert.equal(posts, 1, "one answer sent");

            const taken = page.getByRole("listitem").filter({ hasText: "1425 12 St NE" });
            await harness.assertText(taken, /Poll Taken/);
            assert.equal(await taken.getByRole("link", { name: /Ask Poll/ }).count(), 0);
            const other = page.getByRole("listitem").filter({ hasText: "228 Birchwood Dr NE" });
            await harness.assertText(other, /Ask Poll/);
            await harness.assertAccessible(page, "the appointments after the poll");
            await suite.screenshot(page, "field-appointments-after-360.png");

            // A second press while the first is on its way does nothing: the button is disabled by the first.
            await Promise.all([
                page.waitForURL(/\/poll\?address_id=\d+$/),
                other.getByRole("link", { name: /Ask Poll/ }).tap(),
            ]);
            const [, [disabledAfterFirst, label]] = await Promise.all([
                page.waitForURL(/\/volunteer\/Addresses$/),
                page.evaluate(() => {
                    const button = document.querySelector("[data-send]");
                    button.click();
                    const disabled = button.disabled;
                    button.click();
                    document.querySelector("[data-poll-form]").requestSubmit();
                    return [disabled, button.textContent.trim()];
                }),
            ]);
            assert.equal(disabledAfterFirst, true, "the send button is disabled once pressed");
            assert.equal(label, "Sending…");
            assert.equal(posts, 2, "the second and third press sent nothing");
            await harness.assertText(
                page.getByRole("listitem").filter({ hasText: "228 Birchwood Dr NE" }),
                /Poll Taken/,
            );
        } finally {
            await context.close();
        }
    });
});
