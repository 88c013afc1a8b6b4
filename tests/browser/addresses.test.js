// An admin pages through the addresses, hands one to a volunteer and takes it
// back, on a phone and on a desktop.
"use strict";

const { describe, test } = require("node:test");
const path = require("node:path");
const harness = require("./harness");

const password = "doors-knocked-42";
const email = "addresses.admin@example.org";

function utcDay(days) {
    const d = new Date(Date.now() + days * 86400000);
    return d.toISOString().slice(0, 10);
}

async function signInAsAdmin(suite, page) {
    await page.goto(`${suite.server.baseURL}/register`);
    await page.getByLabel("First name").fill("Addie");
    await page.getByLabel("Last name").fill("Admin");
    await page.getByLabel("E-mail address").fill(email);
    await page.getByLabel("Phone").fill("403-555-0100");
    await page.getByLabel("Password").fill(password);
    await page.getByLabel("Admin", { exact: true }).check();
    await Promise.all([page.waitForURL(/\/(\?.*)?$/), page.getByRole("button", { name: "Create account" }).click()]);
    await page.goto(suite.server.baseURL + "/");
    await page.getByLabel("E-mail address").fill(email);
    await page.getByLabel("Password").fill(password);
    await Promise.all([page.waitForURL(/\/dashboard$/), page.getByRole("button", { name: "Sign in" }).click()]);
}

describe("address list", () => {
    const suite = harness.serverSuite("addresses");

    test("assigns an address and withdraws it, with no sideways scrolling", async () => {
        const { context, page } = await suite.open(harness.viewports.phone, "/");
        try {
            await signInAsAdmin(suite, page);
            suite.sql(`
                INSERT INTO users (first_name, last_name, email, phone, password, role_id)
                VALUES ('Vera', 'Walker', 'vera.walker.with.a.long.address@example.org', '403-555-0101', 'x', 3);
                INSERT INTO admin_volunteers (admin_id, volunteer_id)
                SELECT a.user_id, v.user_id FROM users a, users v
                WHERE a.email = '${email}' AND v.email = 'vera.walker.with.a.long.address@example.org';
                INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number,
                                              house_alpha, longitude, latitude, visited_validated)
                SELECT i || CASE WHEN i % 3 = 0 THEN 'A' ELSE '' END || ' Evergreen Terrace NE', 'Evergreen', 'Terrace',
                       CASE WHEN i % 7 = 0 THEN 'sw' ELSE 'ne' END, i::text,
                       CASE WHEN i % 3 = 0 THEN 'A' END, -114.07, 51.05, i % 4 = 0
                FROM generate_series(1, 200) AS i;`);
            await page.goto(`${suite.server.baseURL}/addresses?page=2&pageSize=10`);
            await harness.assertText(page.locator("#rows-summary"), "Rows 11–20 of 172");

            const first = page.locator("tbody tr").first();
            const address = await first.locator("th").innerText();
            const vera = await page.locator('#volunteer-options option[label$=" – Vera Walker"]').getAttribute("value");
            await first.getByLabel("Volunteer number").fill(vera);
            await first.getByLabel("Date").fill(utcDay(1));
            await first.getByLabel("Start time").fill("09:30");
            await Promise.all([
                page.waitForURL(/\/addresses\?page=2&pageSize=10&success=assigned$/),
                first.getByRole("button", { name: /^Assign/ }).click(),
            ]);
            await page.getByText("The address has been assigned.").waitFor();
            await page.goto(`${suite.server.baseURL}/addresses?page=2&pageSize=10`);
            const held = page.locator("tbody tr").first();
            await harness.assertText(held.locator("th"), address);
            await harness.assertText(held, new RegExp(`Vera Walker[\\s\\S]*${utcDay(1)} at 09:30:00`));

            for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
                await page.setViewportSize(viewport);
                await harness.assertReadableLayout(page);
                await harness.assertAccessible(page, `addresses at ${viewport.width} px`);
                await suite.screenshot(page, `addresses-${viewport.width}.png`);
                // What a thumb meets: the first rows, then the page links at the foot.
                await page.evaluate(() => window.scrollTo(0, 0));
                await page.screenshot({ path: path.join(suite.shots, `addresses-${viewport.width}-top.png`) });
                const assign = page
                    .locator("tbody tr")
                    .nth(1)
                    .getByRole("button", { name: /^Assign/ });
                await assign.scrollIntoViewIfNeeded();
                await harness.assertTouchTarget(page, assign, "the assign button");
                const next = page.getByRole("link", { name: "Next page" });
                await next.scrollIntoViewIfNeeded();
                await harness.assertTouchTarget(page, next, "the next-page link");
                await page.screenshot({ path: path.join(suite.shots, `addresses-${viewport.width}-foot.png`) });
            }

            await page.setViewportSize(harness.viewports.phone);
            page.once("dialog", (dialog) => dialog.accept());
            await Promise.all([
                page.waitForURL(/\/addresses\?page=2&pageSize=10&success=removed$/),
                held.getByRole("button", { name: /^Withdraw/ }).click(),
            ]);
            await page.getByText("The appointment has been withdrawn.").waitFor();
            await harness.assertText(page.locator("tbody tr").first(), /Free/);

            await page.getByRole("link", { name: "Last page" }).click();
            await page.waitForURL(/page=18&pageSize=10$/);
            await harness.assertText(page.locator("#rows-summary"), "Rows 171–172 of 172");
        } finally {
            await context.close();
        }
    });
});
