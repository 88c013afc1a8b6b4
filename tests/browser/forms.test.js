// Forms that answer in place: an organiser's mistake on the address list or the roster shows the server's own
// words beside the field (or above the form), with everything typed still there, and a form that succeeds goes
// where the server sends it, or shows the page it answers. The address list keeps its page and page size. Date
// fields refuse days gone by before anything is sent.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const harness = require("./harness");

const password = "forms-in-place-42";

function tomorrow() {
    const day = new Date();
    day.setDate(day.getDate() + 1);
    const pad = (n) => String(n).padStart(2, "0");
    return `${day.getFullYear()}-${pad(day.getMonth() + 1)}-${pad(day.getDate())}`;
}

function localToday() {
    const day = new Date();
    const pad = (n) => String(n).padStart(2, "0");
    return `${day.getFullYear()}-${pad(day.getMonth() + 1)}-${pad(day.getDate())}`;
}

// An organiser with one volunteer, Val, who already has an appointment tomorrow at 10:00, and one free door.
async function organiser(suite, viewport, options = {}) {
    const context = await suite.newContext({ viewport, ...options });
    const email = await harness.signInAdmin(suite, context, { first: "Fay", last: "Former", password });
    const hex = email.split("@")[0].split(".")[1];
    const volunteer = Number(
        suite.sql(
            "INSERT INTO users (first_name, last_name, email, phone, password, role_id) VALUES " +
                `('Val', 'Walker', 'val.${hex}@example.org', '403-555-0101', 'x', 3) RETURNING user_id`,
        ),
    );
    suite.sql(
        "INSERT INTO admin_volunteers (admin_id, volunteer_id) " +
            `SELECT user_id, ${volunteer} FROM users WHERE email = '${email}'`,
    );
    suite.sql(
        "WITH a AS (INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, " +
            `longitude, latitude) VALUES ('1 Taken St NE ${hex}', 'Taken', 'St', 'ne', '1', -114.06, 51.04) ` +
            "RETURNING address_id) INSERT INTO appointment (user_id, address_id, appointment_date, " +
            `appointment_time) SELECT ${volunteer}, address_id, '${tomorrow()}', '10:00' FROM a`,
    );
    const free = `2 Free St NE ${hex}`;
    suite.sql(
        "INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, " +
            `longitude, latitude) VALUES ('${free}', 'Free', 'St', 'ne', '2', -114.07, 51.05)`,
    );
    const page = await context.newPage();
    return { context, page, volunteer, free, hex };
}

describe("forms answer in place", () => {
    const suite = harness.serverSuite("forms");

    for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
        test(`assigning a door at ${viewport.width} px: a bad number and a taken slot are shown beside the field`, async () => {
            const { context, page, volunteer, free } = await organiser(suite, viewport);
            try {
                await page.goto(`${suite.server.baseURL}/addresses?pageSize=100`);
                const row = page.locator("tr", { hasText: free });
                const form = row.locator("form.assign-form");
                const who = form.getByLabel("Volunteer number");
                const date = form.getByLabel("Date");
                const time = form.getByLabel("Start time");

                // A day gone by is refused by the field itself.
                assert.equal(await date.getAttribute("min"), localToday());
                await date.fill("2020-01-01");
                assert.equal(await date.evaluate((el) => el.validity.rangeUnderflow), true);

                // A phone whose clock is a day behind sends one anyway: the server's words show beside the date.
                await date.evaluate((el) => el.removeAttribute("min"));
                await who.fill(String(volunteer));
                await time.fill("10:00");
                await form.getByRole("button", { name: /Assign/ }).click();
                await harness.assertText(form.locator(".field-error"), "Appointment date cannot be in the past");
                assert.equal(await date.getAttribute("aria-invalid"), "true");
                await harness.assertAccessible(page, `a past date at ${viewport.width} px`);
                await suite.screenshot(page, `forms-past-date-${viewport.width}.png`);

                await who.fill("999999");
                await date.fill(tomorrow());
                await time.fill("10:00");
                await form.getByRole("button", { name: /Assign/ }).click();
                const whoError = form.locator(".field-error");
                await harness.assertText(whoError, "Invalid user selection");
                assert.equal(await who.getAttribute("aria-invalid"), "true");
                assert.equal(await who.inputValue(), "999999", "the number typed is still there");
                assert.equal(page.url(), `${suite.server.baseURL}/addresses?pageSize=100`, "still on the list");
                await harness.assertAccessible(page, `an unknown volunteer number at ${viewport.width} px`);
                await harness.assertReadableLayout(page);
                await suite.screenshot(page, `forms-unknown-volunteer-${viewport.width}.png`);

                // Typing again clears the message; the slot Val already has is refused beside the time.
                await who.fill(String(volunteer));
                assert.equal(await whoError.count(), 0);
                await form.getByRole("button", { name: /Assign/ }).click();
                await harness.assertText(
                    form.locator(".field-error"),
                    "User already has an appointment at this date and time",
                );
                assert.equal(await time.getAttribute("aria-invalid"), "true");
                assert.equal(await date.inputValue(), tomorrow());
                await harness.assertAccessible(page, `a taken slot at ${viewport.width} px`);
                await suite.screenshot(page, `forms-taken-slot-${viewport.width}.png`);

                // A free time: the server's redirect is followed and the list says so.
                await time.fill("11:00");
                await Promise.all([
                    page.waitForURL(/\/addresses\?pageSize=100&success=assigned$/),
                    form.getByRole("button", { name: /Assign/ }).click(),
                ]);
                assert.equal(
                    suite.sql(
                        `SELECT count(*) FROM appointment WHERE user_id = ${volunteer} AND appointment_time = '11:00'`,
                    ),
                    "1",
                );
            } finally {
                await context.close();
            }
        });
    }

    for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
        test(`assigning doors in bulk at ${viewport.width} px: a past date is answered in place, then the summary page`, async () => {
            const { context, page, volunteer, hex } = await organiser(suite, viewport);
            try {
                suite.sql(
                    "INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, " +
                        `longitude, latitude) SELECT g || ' Bulk${hex} Way NW', 'Bulk${hex}', 'Way', 'nw', g::text, ` +
                        "-114.1 + g * 0.001, 51.1 FROM generate_series(1, 3) g",
                );
                const doors = `${suite.server.baseURL}/doors?street=bulk${hex}`;
                await page.goto(doors);
                await page.getByText("Assign all 3 matching doors").click();
                const form = page.locator('form[action="/doors/assign"]');
                const date = form.getByLabel("Date", { exact: true });
                await form.getByLabel("Volunteer", { exact: true }).selectOption({ label: "Val Walker" });
                assert.equal(await date.getAttribute("min"), localToday());
                await date.evaluate((el) => el.removeAttribute("min"));
                await date.fill("2020-01-01");
                await form.getByLabel("First start time").fill("09:00");
                await form.getByRole("button", { name: "Assign these doors" }).click();
                await harness.assertText(form.locator(".field-error"), "Appointment date cannot be in the past");
                assert.equal(await date.getAttribute("aria-invalid"), "true");
                assert.equal(page.url(), doors, "still on the doors");
                assert.equal(await form.getByLabel("First start time").inputValue(), "09:00");
                await harness.assertAccessible(page, `a past bulk date at ${viewport.width} px`);
                await harness.assertReadableLayout(page);
                await suite.screenshot(page, `forms-bulk-past-date-${viewport.width}.png`);

                await date.fill(tomorrow());
                await Promise.all([
                    page.waitForURL(/\/doors\/assign$/),
                    form.getByRole("button", { name: "Assign these doors" }).click(),
                ]);
                await page.getByText("3 doors assigned.").waitFor();
                assert.equal(suite.sql(`SELECT count(*) FROM appointment WHERE user_id = ${volunteer}`), "4");
                await harness.assertAccessible(page, `the bulk summary at ${viewport.width} px`);
                await harness.assertReadableLayout(page);
                await suite.screenshot(page, `forms-bulk-assigned-${viewport.width}.png`);

                // Back returns to the doors, loaded afresh: all three are taken now.
                await Promise.all([page.waitForURL(doors), page.goBack()]);
                await harness.assertText(page.locator("[data-door]").first(), /assigned/);
            } finally {
                await context.close();
            }
        });
    }

    test("assigning and withdrawing on the address list keeps its page and page size", async () => {
        const { context, page, volunteer, hex } = await organiser(suite, harness.viewports.phone);
        try {
            suite.sql(
                "INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, " +
                    `longitude, latitude) SELECT g || ' Page${hex} Ave NE', 'Page${hex}', 'Ave', 'ne', g::text, ` +
                    "-114.2, 51.2 FROM generate_series(1, 60) g",
            );
            const second = `${suite.server.baseURL}/addresses?page=2&pageSize=50`;
            await page.goto(second);
            const summary = await page.locator("#rows-summary").innerText();
            assert.match(summary, /^Rows 51–\d+ of \d+$/);
            const row = page
                .locator("tbody tr")
                .filter({ has: page.locator("form.assign-form") })
                .first();
            const address = await row.locator("th").innerText();
            await row.getByLabel("Volunteer number").fill(String(volunteer));
            await row.getByLabel("Date").fill(tomorrow());
            await row.getByLabel("Start time").fill("12:00");
            await Promise.all([
                page.waitForURL(`${second}&success=assigned`),
                row.getByRole("button", { name: /^Assign/ }).click(),
            ]);
            await page.getByText("The address has been assigned.").waitFor();
            await harness.assertText(page.locator("#rows-summary"), summary);
            const held = page.locator("tbody tr", { hasText: address });
            await harness.assertText(held, /Val Walker/);
            await harness.checkBothSizes(suite, page, "forms-addresses-page-kept");

            // Withdrawing asks first: answered no, nothing is sent; answered yes, the appointment goes.
            const asked = [];
            page.once("dialog", (dialog) => {
                asked.push(dialog.message());
                dialog.dismiss();
            });
            await held.getByRole("button", { name: /^Withdraw/ }).click();
            assert.deepEqual(asked, [`Withdraw the appointment at ${address}?`]);
            await harness.assertText(held, /Val Walker/);
            page.once("dialog", (dialog) => dialog.accept());
            await Promise.all([
                page.waitForURL(`${second}&success=removed`),
                held.getByRole("button", { name: /^Withdraw/ }).click(),
            ]);
            await page.getByText("The appointment has been withdrawn.").waitFor();
            await harness.assertText(page.locator("#rows-summary"), summary);
            await harness.assertText(page.locator("tbody tr", { hasText: address }), /Free/);
        } finally {
            await context.close();
        }
    });

    test("a duplicate e-mail on the roster's edit form is answered above the form, the edits kept", async () => {
        const { context, page, volunteer, hex } = await organiser(suite, harness.viewports.phone);
        try {
            await page.goto(`${suite.server.baseURL}/volunteer/edit?id=${volunteer}`);
            await page.getByLabel("First name").fill("Valerie");
            await page.getByLabel("E-mail address").fill(`fay.${hex}@example.org`);
            await page.getByRole("button", { name: /Save/ }).click();
            const alert = page.locator("[data-form-error]");
            await harness.assertText(alert, "Update failed");
            assert.equal(await page.getByLabel("First name").inputValue(), "Valerie");
            assert.equal(await page.getByLabel("E-mail address").inputValue(), `fay.${hex}@example.org`);
            assert.equal(suite.sql(`SELECT first_name FROM users WHERE user_id = ${volunteer}`), "Val");
            await harness.checkBothSizes(suite, page, "forms-duplicate-email");

            await page.getByLabel("E-mail address").fill(`valerie.${hex}@example.org`);
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/volunteers`),
                page.getByRole("button", { name: /Save/ }).click(),
            ]);
            assert.equal(suite.sql(`SELECT first_name FROM users WHERE user_id = ${volunteer}`), "Valerie");
        } finally {
            await context.close();
        }
    });

    test("marking a door not to knock: a bad or unknown address id is answered beside the field", async () => {
        const { context, page } = await organiser(suite, harness.viewports.phone);
        try {
            await page.goto(`${suite.server.baseURL}/do_not_knock`);
            const field = page.getByLabel("Address ID");
            await page.getByLabel("Reason").fill("Dog in the yard");
            const cases = [
                ["12x", "Invalid address_id"],
                ["999999", "Address not found"],
            ];
            for (const [typed, message] of cases) {
                await field.fill(typed);
                await page.getByRole("button", { name: "Mark do not knock" }).click();
                await harness.assertText(page.locator(".field-error"), message);
                assert.equal(await field.getAttribute("aria-invalid"), "true");
                assert.equal(await page.getByLabel("Reason").inputValue(), "Dog in the yard", "the reason is kept");
            }
            await harness.checkBothSizes(suite, page, "forms-do-not-knock");
        } finally {
            await context.close();
        }
    });

    test("without scripts the server's plain answer stands", async () => {
        const { context, page, free } = await organiser(suite, harness.viewports.phone, { javaScriptEnabled: false });
        try {
            await page.goto(`${suite.server.baseURL}/addresses?pageSize=100`);
            const form = page.locator("tr", { hasText: free }).locator("form.assign-form");
            await form.getByLabel("Volunteer number").fill("999999");
            await form.getByLabel("Date").fill(tomorrow());
            await form.getByLabel("Start time").fill("10:00");
            const [answer] = await Promise.all([
                page.waitForResponse((r) => r.url().endsWith("/assign_address")),
                form.getByRole("button", { name: /Assign/ }).click(),
            ]);
            assert.equal(answer.status(), 400);
            assert.equal(await answer.text(), "Invalid user selection\n");
        } finally {
            await context.close();
        }
    });
});
