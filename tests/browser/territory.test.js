// An organiser imports a small CSV file of doors (one bad line refused, then the good lines imported), finds
// one street on the doors page and hands all of it to a volunteer in one go, on a phone and on a desktop.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const harness = require("./harness");

const password = "turf-cut-42";

const csv = [
    "address,street_name,street_type,street_quadrant,house_number,house_alpha,longitude,latitude,visited_validated",
    '"12 Larkspur Way SW",Larkspur,Way,SW,12,,-114.101,51.010,no',
    '"14 Larkspur Way SW",Larkspur,Way,SW,14,,-114.102,51.011,no',
    '"16A Larkspur Way SW",Larkspur,Way,SW,16,A,-114.103,51.012,yes',
    '"9 Elm Ave NE",Elm,Ave,NE,9,,north,51.05,no',
    '"11 Elm Ave NE",Elm,Ave,NE,11,,-114.05,51.05,no',
].join("\n");

function utcDay(days) {
    return new Date(Date.now() + days * 86400000).toISOString().slice(0, 10);
}

// Signs an admin in, with a volunteer linked to that admin.
async function signInAdmin(suite, context, volunteerEmail) {
    const email = await harness.signInAdmin(suite, context, { first: "Tess", last: "Turf", password });
    suite.sql(`
        INSERT INTO users (first_name, last_name, email, phone, password, role_id)
        VALUES ('Vic', 'Walker', '${volunteerEmail}', '403-555-0101', 'x', 3);
        INSERT INTO admin_volunteers (admin_id, volunteer_id)
        SELECT a.user_id, v.user_id FROM users a, users v WHERE a.email = '${email}' AND v.email = '${volunteerEmail}';`);
}

// Both sizes of a page: no sideways scroll, readable text, no accessibility violation, a screenshot each.
async function checkBothSizes(suite, page, name) {
    for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
        await page.setViewportSize(viewport);
        await harness.assertReadableLayout(page);
        await harness.assertAccessible(page, `${name} at ${viewport.width} px`);
        await suite.screenshot(page, `${name}-${viewport.width}.png`);
    }
    await page.setViewportSize(harness.viewports.phone);
}

describe("territory", () => {
    const suite = harness.serverSuite("territory");

    test("imports doors, filters a street and assigns it in bulk to a volunteer", async () => {
        const context = await suite.browser.newContext({ viewport: harness.viewports.phone });
        const volunteer = `vic.${crypto.randomBytes(4).toString("hex")}@example.org`;
        try {
            await signInAdmin(suite, context, volunteer);
            const page = await context.newPage();
            const base = suite.server.baseURL;

            await page.goto(`${base}/addresses/import`);
            await checkBothSizes(suite, page, "import-upload");
            await page.getByLabel("CSV file").setInputFiles({ name: "doors.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
            await page.getByRole("button", { name: "Preview" }).click();
            await page.getByRole("heading", { name: "2. Check the first lines of doors.csv" }).waitFor();
            assert.equal(await page.getByLabel(/^street_name/).inputValue(), "1", "street_name maps onto the file's second column");
            await checkBothSizes(suite, page, "import-preview");

            await page.getByRole("button", { name: "Import", exact: true }).click();
            await page.getByText("Nothing was imported: 1 of 5 lines were refused.").waitFor();
            assert.match(await page.getByText(/^Line 5:/).locator("..").innerText(), /bad number in longitude: "north"/);
            await checkBothSizes(suite, page, "import-refused");
            await page.getByRole("button", { name: "Import the good lines" }).click();
            await page.getByText("4 addresses imported from 5 lines; 1 line refused.").waitFor();

            await page.goto(`${base}/doors`);
            await page.getByLabel("Street name starts with").fill("LARK");
            await Promise.all([page.waitForURL(/street=LARK/), page.getByRole("button", { name: "Show matching doors" }).click()]);
            assert.equal(await page.getByRole("status").innerText(), "3 matching doors");
            const listed = await page.getByRole("list", { name: "Matching doors" }).locator("li > span:first-child").allInnerTexts();
            assert.deepEqual(listed, ["12 Larkspur Way SW", "14 Larkspur Way SW", "16A Larkspur Way SW"]);
            // Without a tile server the markers stand on a plain background.
            const map = page.locator("[data-doors-map]");
            await page.waitForFunction(() => document.querySelector("[data-doors-map]").classList.contains("map-plain"));
            assert.equal(await map.locator(".leaflet-marker-icon").count(), 3, "a marker for each door");
            await page.getByText("Assign all 3 matching doors").click();
            await page.getByLabel("Volunteer", { exact: true }).selectOption({ label: "Vic Walker" });
            await page.getByLabel("Date", { exact: true }).fill(utcDay(2));
            await page.getByLabel("First start time").fill("10:00");
            await page.getByLabel("Minutes per door").fill("15");
            await checkBothSizes(suite, page, "doors");
            const assign = page.getByRole("button", { name: "Assign these doors" });
            await assign.scrollIntoViewIfNeeded();
            await harness.assertTouchTarget(page, assign, "the assign button");

            await Promise.all([page.waitForURL(/\/doors\/assign$/), assign.click()]);
            await page.getByText("3 doors assigned.").waitFor();
            await checkBothSizes(suite, page, "doors-assigned");

            // The volunteer's appointments as the volunteer's pages read them.
            const stored = suite.sql(`
                SELECT string_agg(a.address || ' ' || to_char(ap.appointment_date, 'YYYY-MM-DD') || ' ' ||
                                  to_char(ap.appointment_time, 'HH24:MI'), '; ' ORDER BY ap.appointment_time)
                FROM appointment ap JOIN address_database a USING (address_id) JOIN users u USING (user_id)
                WHERE u.email = '${volunteer}'`);
            const day = utcDay(2);
            assert.equal(
                stored,
                `12 Larkspur Way SW ${day} 10:00; 14 Larkspur Way SW ${day} 10:15; 16A Larkspur Way SW ${day} 10:30`,
            );

            // What the doors said there, as the results page adds it up and draws it.
            suite.sql(`
                INSERT INTO poll (user_id, address_id, poll_title, poll_description)
                SELECT user_id, address_id, 'Door poll', '' FROM appointment;
                INSERT INTO poll_response (poll_id, respondent_postal_code, question1_voted_before, question2_vote_again)
                SELECT poll_id, 'T2P 1J9', poll_id % 2 = 0, true FROM poll;`);
            await page.goto(`${base}/results`);
            await page.locator("[data-results-chart]").waitFor({ state: "visible" });
            const quadrant = page.locator("#by-quadrant tbody tr");
            assert.deepEqual(await quadrant.locator("th, td").allInnerTexts(), ["SW", "3", "1", "2", "0", "3", "0", "0", "0", "0"]);
            await checkBothSizes(suite, page, "results");
        } finally {
            await context.close();
        }
    });
});
