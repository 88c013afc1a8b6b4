// An organiser draws a turf on the map, saves it and hands it to a team lead's team; the lead moves a door
// between two members on a phone; a member records a visit and the organiser's today panel shows it without
// reloading the page.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const harness = require("./harness");

const password = "walk-list-42";

// Registers a user of the role with the admin's code (which links them to the admin) and signs them in within
// the context; gives the user's id.
async function join(suite, context, code, { first, role }) {
    const email = harness.uniqueEmail(first.toLowerCase());
    const base = suite.server.baseURL;
    const form = { first_name: first, last_name: "Field", email, phone: "", password, role, admin_code: code };
    const joined = await context.request.post(`${base}/register`, { form, maxRedirects: 0 });
    assert.equal(joined.status(), 303, `${first} registered`);
    const signedIn = await context.request.post(`${base}/login`, { form: { email, password }, maxRedirects: 0 });
    assert.equal(signedIn.status(), 303, `${first} signed in`);
    return Number(suite.sql(`SELECT user_id FROM users WHERE email = '${email}'`));
}

describe("turfs", () => {
    const suite = harness.serverSuite("turfs");

    test("a turf drawn, saved and handed to a team; the lead moves a door; today's panel moves", async () => {
        const admin = await suite.newContext({ viewport: harness.viewports.desktop });
        const lead = await suite.newContext({ viewport: harness.viewports.phone });
        const amy = await suite.newContext({ viewport: harness.viewports.phone });
        const ben = await suite.newContext({ viewport: harness.viewports.phone });
        try {
            const email = await harness.signInAdmin(suite, admin, { first: "Tara", last: "Turf", password });
            const code = `TF-${crypto.randomBytes(4).toString("hex")}`;
            suite.sql(`UPDATE users SET admin_code = '${code}' WHERE email = '${email}'`);
            const leadID = await join(suite, lead, code, { first: "Lea", role: "2" });
            const amyID = await join(suite, amy, code, { first: "Amy", role: "3" });
            const benID = await join(suite, ben, code, { first: "Ben", role: "3" });
            // Team leads register without the code's link; the organiser's link is made here.
            suite.sql(`INSERT INTO admin_volunteers (admin_id, volunteer_id)
                SELECT user_id, ${leadID} FROM users WHERE email = '${email}';
                INSERT INTO team (volunteer_id, team_lead_id) VALUES (${amyID}, ${leadID}), (${benID}, ${leadID});
                INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number,
                                              longitude, latitude)
                VALUES ('2 Wren Way NE', 'Wren', 'Way', 'NE', '2', -114.02, 51.1),
                       ('4 Wren Way NE', 'Wren', 'Way', 'NE', '4', -114.01, 51.1),
                       ('6 Wren Way NE', 'Wren', 'Way', 'NE', '6', -114.00, 51.1),
                       ('8 Wren Way NE', 'Wren', 'Way', 'NE', '8', -113.99, 51.1);`);
            const base = suite.server.baseURL;
            const page = await admin.newPage();

            await page.goto(`${base}/turfs`);
            await page.getByText("No turf yet.").waitFor();
            await page.getByRole("link", { name: "New turf" }).click();
            await page.waitForURL(/\/turfs\/edit$/);
            await page.getByLabel("Street name starts with").fill("wren");
            await Promise.all([
                page.waitForURL(/street=wren/),
                page.getByRole("button", { name: "Show matching doors" }).click(),
            ]);
            await harness.assertText(page.locator("[data-turf-count]"), "4 matching doors anywhere");

            // A box round the three western doors, tapped corner by corner round the markers.
            const map = page.locator("[data-doors-map]");
            await page.getByRole("button", { name: "Draw an area" }).waitFor();
            const centres = await map.locator(".leaflet-marker-icon").evaluateAll((els) =>
                els.map((el) => {
                    const box = el.getBoundingClientRect();
                    const frame = el.closest("[data-doors-map]").getBoundingClientRect();
                    return { x: box.x + box.width / 2 - frame.x, y: box.y + box.height / 2 - frame.y };
                }),
            );
            assert.equal(centres.length, 4, "a marker for each door");
            centres.sort((a, b) => a.x - b.x);
            const tap = async (x, y) => {
                await map.scrollIntoViewIfNeeded();
                const frame = await map.boundingBox();
                await page.mouse.click(frame.x + x, frame.y + y);
            };
            const west = centres[0].x - 20;
            const east = (centres[2].x + centres[3].x) / 2;
            const y = centres[0].y;
            await page.getByRole("button", { name: "Draw an area" }).click();
            await tap(west, y - 40);
            await tap(east, y - 40);
            await tap(east, y + 40);
            await tap(west, y + 40);
            await harness.assertText(page.locator("[data-area-note]"), /^4 points\./);
            await harness.checkBothSizes(suite, page, "turf-drawn");
            await page.setViewportSize(harness.viewports.desktop);
            await Promise.all([
                page.waitForURL(/area=/),
                page.getByRole("button", { name: "Show doors in area" }).click(),
            ]);
            await harness.assertText(page.locator("[data-turf-count]"), "3 matching doors");
            await page.getByLabel("Turf name").fill("Wren west");
            await Promise.all([
                page.waitForURL(/\/turfs$/),
                page.getByRole("button", { name: /^Save the turf/ }).click(),
            ]);
            const card = page.locator("[data-turf]", { hasText: "Wren west" });
            await harness.assertText(card.locator("p").first(), "3 doors · street wren…");

            // Handed to the lead's team for today, the whole day long.
            const today = suite.sql("SELECT to_char(current_date, 'YYYY-MM-DD')");
            await card.getByText("Hand out Wren west").click();
            await card.getByLabel("To").selectOption({ label: "Team of Lea Field" });
            await card.getByLabel("Date").fill(today);
            await card.getByLabel("From").fill("00:00");
            await card.getByLabel("Until").fill("23:59");
            await harness.checkBothSizes(suite, page, "turfs");
            await page.setViewportSize(harness.viewports.desktop);
            await Promise.all([
                page.waitForURL(/\/turfs\/assign$/),
                card.getByRole("button", { name: "Hand out the turf" }).click(),
            ]);
            await page.getByText("3 doors assigned.").waitFor();
            await harness.checkBothSizes(suite, page, "turf-assigned");
            assert.equal(
                suite.sql(`SELECT string_agg(user_id::text, ',' ORDER BY user_id) FROM appointment`),
                `${amyID},${benID},${benID}`,
                "the walk split between the two members",
            );

            // The dashboard's today panel, before any visit.
            await page.setViewportSize(harness.viewports.desktop);
            await page.goto(`${base}/dashboard`);
            const visited = page.locator("[data-today-panel] [data-today-visited]");
            await harness.assertText(visited, "0");
            await harness.checkBothSizes(suite, page, "dashboard-today");

            // The lead moves one of Ben's doors to Amy, on a phone.
            const phone = await lead.newPage();
            await phone.goto(`${base}/volunteer/dashboard`);
            await phone.getByRole("link", { name: "My team" }).waitFor();
            await phone.getByRole("link", { name: "My team" }).click();
            await phone.waitForURL(/\/my_team$/);
            const benCard = phone.locator(`[data-member="${benID}"]`);
            await benCard.getByText("2 doors not visited yet").click();
            await harness.checkBothSizes(suite, phone, "my-team");
            const door = benCard.locator("[data-door]").first();
            await door.getByLabel("Move to").selectOption({ label: "Amy Field" });
            const move = door.getByRole("button", { name: /^Move/ });
            await move.scrollIntoViewIfNeeded();
            await harness.assertTouchTarget(phone, move, "the move button");
            await Promise.all([phone.waitForURL(/moved=/), move.click()]);
            await phone.getByText(/^Door moved, now at/).waitFor();
            await harness.assertText(phone.locator(`[data-member="${amyID}"] summary`), "2 doors not visited yet");
            await harness.checkBothSizes(suite, phone, "my-team-moved");

            // Amy records a knock; the admin's panel shows it within the 30 s it refreshes in, without a reload.
            const amyDoor = suite.sql(
                `SELECT address_id FROM appointment WHERE user_id = ${amyID} ORDER BY appointment_time LIMIT 1`,
            );
            const knock = await amy.request.post(`${base}/visits`, {
                form: { address_id: amyDoor, outcome: "spoke" },
                maxRedirects: 0,
            });
            assert.equal(knock.status(), 303, "the visit was stored");
            await page.waitForFunction(
                () => document.querySelector("[data-today-panel] [data-today-visited]")?.textContent === "1",
                null,
                { timeout: 45000 },
            );
            await harness.assertText(page.locator("[data-today-panel] [data-today-rate]"), "100%");
            assert.equal(page.url(), `${base}/dashboard`);
            await harness.checkBothSizes(suite, page, "dashboard-today-moved");

            // Without scripts the today page has the same figures.
            await page.goto(`${base}/today`);
            await harness.assertText(page.locator("[data-today-visited]"), "1");
            await harness.checkBothSizes(suite, page, "today");
        } finally {
            await admin.close();
            await lead.close();
            await amy.close();
            await ben.close();
        }
    });
});
