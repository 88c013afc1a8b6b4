// An organiser imports a small CSV file of doors (one bad line refused, then the good lines imported), finds
// one street on the doors page and hands all of it to a volunteer in one go, who then finds those appointments;
// every page on a phone and on a desktop.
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

// Signs an admin in within `admin`, then registers and signs in a volunteer with that admin's code (which links
// the two) within `field`.
async function signInBoth(suite, admin, field) {
    const email = await harness.signInAdmin(suite, admin, { first: "Tess", last: "Turf", password });
    const code = `TT-${crypto.randomBytes(4).toString("hex")}`;
    suite.sql(`UPDATE users SET admin_code = '${code}' WHERE email = '${email}'`);
    const volunteer = harness.uniqueEmail("vic");
    const base = suite.server.baseURL;
    const form = {
        first_name: "Vic",
        last_name: "Walker",
        email: volunteer,
        phone: "",
        password,
        role: "3",
        admin_code: code,
    };
    const joined = await field.request.post(`${base}/register`, { form, maxRedirects: 0 });
    assert.equal(joined.status(), 303, "the volunteer registered");
    const signedIn = await field.request.post(`${base}/login`, {
        form: { email: volunteer, password },
        maxRedirects: 0,
    });
    assert.equal(signedIn.headers().location, "/volunteer/dashboard", "the volunteer signed in");
}

describe("territory", () => {
    const suite = harness.serverSuite("territory");

    test("imports doors, filters a street and assigns it in bulk to a volunteer", async () => {
        const context = await suite.newContext({ viewport: harness.viewports.phone });
        const field = await suite.newContext({ viewport: harness.viewports.phone });
        try {
            await signInBoth(suite, context, field);
            const page = await context.newPage();
            const base = suite.server.baseURL;

            await page.goto(`${base}/addresses/import`);
            await harness.checkBothSizes(suite, page, "import-upload");
            await page
                .getByLabel("CSV file")
                .setInputFiles({ name: "doors.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
            await page.getByRole("button", { name: "Preview" }).click();
            await page.getByRole("heading", { name: "2. Check the first lines of doors.csv" }).waitFor();
            assert.equal(
                await page.getByLabel(/^street_name/).inputValue(),
                "1",
                "street_name maps onto the file's second column",
            );
            await harness.checkBothSizes(suite, page, "import-preview");

            await page.getByRole("button", { name: "Import", exact: true }).click();
            await page.getByText("Nothing was imported: 1 of 5 lines were refused.").waitFor();
            await harness.assertText(page.getByText(/^Line 5:/).locator(".."), /bad number in longitude: "north"/);
            await harness.checkBothSizes(suite, page, "import-refused");
            await page.getByRole("button", { name: "Import the good lines" }).click();
            await page.getByText("4 addresses imported from 5 lines; 1 line refused.").waitFor();

            await page.goto(`${base}/doors`);
            await page.getByLabel("Street name starts with").fill("LARK");
            await Promise.all([
                page.waitForURL(/street=LARK/),
                page.getByRole("button", { name: "Show matching doors" }).click(),
            ]);
            await harness.assertText(page.getByRole("status"), "3 matching doors");
            const listed = await page
                .getByRole("list", { name: "Matching doors" })
                .locator("li > span:first-child")
                .allInnerTexts();
            assert.deepEqual(listed, ["12 Larkspur Way SW", "14 Larkspur Way SW", "16A Larkspur Way SW"]);
            // Without a tile server the markers stand on a plain background.
            const map = page.locator("[data-doors-map]");
            await page.waitForFunction(() =>
                document.querySelector("[data-doors-map]").classList.contains("map-plain"),
            );
            assert.equal(await map.locator(".leaflet-marker-icon").count(), 3, "a marker for each door");
            await page.getByText("Assign all 3 matching doors").click();
            await page.getByLabel("Volunteer", { exact: true }).selectOption({ label: "Vic Walker" });
            await page.getByLabel("Date", { exact: true }).fill(utcDay(2));
            await page.getByLabel("First start time").fill("10:00");
            await page.getByLabel("Minutes per door").fill("15");
            await harness.checkBothSizes(suite, page, "doors");
            const assign = page.getByRole("button", { name: "Assign these doors" });
            await assign.scrollIntoViewIfNeeded();
            await harness.assertTouchTarget(page, assign, "the assign button");

            await Promise.all([page.waitForURL(/\/doors\/assign$/), assign.click()]);
            await page.getByText("3 doors assigned.").waitFor();
            await harness.checkBothSizes(suite, page, "doors-assigned");

            // The volunteer finds the three doors among the appointments, in time order.
            const list = await field.newPage();
            await list.goto(`${base}/volunteer/Addresses`);
            const day = utcDay(2);
            assert.deepEqual(
                await list
                    .locator("[data-appointment]")
                    .evaluateAll((els) =>
                        els.map((el) => `${el.dataset.address} ${el.dataset.date} ${el.dataset.time}`),
                    ),
                [
                    `12 Larkspur Way SW ${day} 10:00`,
                    `14 Larkspur Way SW ${day} 10:15`,
                    `16A Larkspur Way SW ${day} 10:30`,
                ],
            );
            await harness.checkBothSizes(suite, list, "volunteer-appointments");

            // What the doors said there, as the results page adds it up and draws it.
            suite.sql(`
                INSERT INTO poll (user_id, address_id, poll_title, poll_description)
                SELECT user_id, address_id, 'Door poll', '' FROM appointment;
                INSERT INTO poll_response (poll_id, respondent_postal_code, question1_voted_before, question2_vote_again)
                SELECT poll_id, 'T2P 1J9', poll_id % 2 = 0, true FROM poll;`);
            await page.goto(`${base}/results`);
            await page.locator("[data-results-chart]").waitFor({ state: "visible" });
            const quadrant = page.locator("#by-quadrant tbody tr");
            assert.deepEqual(await quadrant.locator("th, td").allInnerTexts(), [
                "SW",
                "3",
                "1",
                "2",
                "0",
                "3",
                "0",
                "0",
                "0",
                "0",
            ]);
            await harness.checkBothSizes(suite, page, "results");
        } finally {
            await context.close();
            await field.close();
        }
    });

    test("draws an area on the doors map and assigns only the doors inside it", async () => {
        const context = await suite.newContext({ viewport: harness.viewports.phone });
        const field = await suite.newContext({ viewport: harness.viewports.phone });
        try {
            await signInBoth(suite, context, field);
            // Three doors along one street, west to east.
            suite.sql(`
                INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number,
                                              longitude, latitude)
                VALUES ('1 Quill Cres NW', 'Quill', 'Cres', 'NW', '1', -114.20, 51.1),
                       ('3 Quill Cres NW', 'Quill', 'Cres', 'NW', '3', -114.19, 51.1),
                       ('5 Quill Cres NW', 'Quill', 'Cres', 'NW', '5', -114.18, 51.1);`);
            const page = await context.newPage();
            const base = suite.server.baseURL;
            await page.goto(`${base}/doors?street=quill`);
            await harness.assertText(page.getByRole("status"), "3 matching doors");
            const map = page.locator("[data-doors-map]");
            const draw = page.getByRole("button", { name: "Draw an area" });
            await draw.waitFor();
            assert.equal(await page.getByRole("button", { name: "Undo point" }).count(), 0, "nothing to undo yet");

            // A box round the two western doors, tapped corner by corner, with one stray tap taken back. Taps
            // are placed from the markers' centres, measured within the map.
            const centres = await map.locator(".leaflet-marker-icon").evaluateAll((els) =>
                els
                    .map((el) => {
                        const box = el.getBoundingClientRect();
                        const frame = el.closest("[data-doors-map]").getBoundingClientRect();
                        return { x: box.x + box.width / 2 - frame.x, y: box.y + box.height / 2 - frame.y };
                    })
                    .sort((a, b) => a.x - b.x),
            );
            assert.equal(centres.length, 3, "a marker for each door");
            const tap = async (x, y) => {
                await map.scrollIntoViewIfNeeded();
                const frame = await map.boundingBox();
                await page.mouse.click(frame.x + x, frame.y + y);
            };
            const west = centres[0].x - 30;
            const middle = (centres[1].x + centres[2].x) / 2;
            const y = centres[0].y;
            await draw.click();
            assert.equal(await draw.getAttribute("aria-pressed"), "true");
            const note = page.locator("[data-area-note]");
            await tap(west, y - 40);
            await tap(middle, y - 40);
            await page.getByText("2 points: tap at least 3.").waitFor();
            for (const name of ["Draw an area", "Undo point", "Clear area", "Show doors in area"]) {
                const button = page.getByRole("button", { name });
                await button.scrollIntoViewIfNeeded();
                await harness.assertTouchTarget(page, button, name);
            }
            await tap(centres[2].x + 30, y + 60);
            await page.getByRole("button", { name: "Undo point" }).click();
            await tap(middle, y + 40);
            await tap(west, y + 40);
            await harness.assertText(note, /^4 points\./);
            await harness.checkBothSizes(suite, page, "doors-area-drawn");

            await Promise.all([
                page.waitForURL(/area=/),
                page.getByRole("button", { name: "Show doors in area" }).click(),
            ]);
            await harness.assertText(page.getByRole("status"), "2 matching doors");
            await page.getByText("Only doors inside the area drawn on the map.").waitFor();
            const listed = await page
                .getByRole("list", { name: "Matching doors" })
                .locator("li > span:first-child")
                .allInnerTexts();
            assert.deepEqual(listed, ["1 Quill Cres NW", "3 Quill Cres NW"]);
            await map.locator(".leaflet-overlay-pane path").first().waitFor();
            // Without JavaScript the same address lists the same doors, and no drawing tools show.
            const plain = await suite.newContext({
                viewport: harness.viewports.phone,
                javaScriptEnabled: false,
                storageState: await context.storageState(),
            });
            try {
                const still = await plain.newPage();
                await still.goto(page.url());
                await harness.assertText(still.getByRole("status"), "2 matching doors");
                assert.equal(await still.getByRole("button", { name: "Draw an area" }).count(), 0);
                await harness.assertReadableLayout(still);
                await suite.screenshot(still, "doors-area-no-js-360.png");
            } finally {
                await plain.close();
            }
            await page.getByText("Assign all 2 matching doors in the area").click();
            await page.getByLabel("Volunteer", { exact: true }).selectOption({ label: "Vic Walker" });
            await page.getByLabel("Date", { exact: true }).fill(utcDay(3));
            await page.getByLabel("First start time").fill("14:00");
            await harness.checkBothSizes(suite, page, "doors-area");

            await Promise.all([
                page.waitForURL(/\/doors\/assign$/),
                page.getByRole("button", { name: "Assign these doors" }).click(),
            ]);
            await page.getByText("2 doors assigned.").waitFor();
            assert.deepEqual(await page.getByRole("region", { name: "Assigned" }).locator("li").allInnerTexts(), [
                "1 Quill Cres NW\n14:00",
                "3 Quill Cres NW\n14:10",
            ]);
            await harness.checkBothSizes(suite, page, "doors-area-assigned");
        } finally {
            await context.close();
            await field.close();
        }
    });
    test("withdraws a door after its confirmation, undoes it, and withdraws a bulk assignment as a whole", async () => {
        const context = await suite.newContext({ viewport: harness.viewports.phone });
        const field = await suite.newContext({ viewport: harness.viewports.phone });
        try {
            await signInBoth(suite, context, field);
            // 60 doors on one street, 50 a page: the second page holds 10.
            suite.sql(`
                INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number,
                                              longitude, latitude)
                SELECT g || ' Wren Row SE', 'Wren', 'Row', 'se', g::text, -114 + g * 0.0004, 51.2
                  FROM generate_series(1, 60) g;`);
            const page = await context.newPage();
            const base = suite.server.baseURL;
            await page.goto(`${base}/doors?street=wren`);
            await page.getByText("Assign all 60 matching doors").click();
            await page.getByLabel("Volunteer", { exact: true }).selectOption({ label: "Vic Walker" });
            await page.getByLabel("Date", { exact: true }).fill(utcDay(4));
            await page.getByLabel("First start time").fill("09:00");
            await page.getByLabel("Minutes per door").fill("1");
            await Promise.all([
                page.waitForURL(/\/doors\/assign$/),
                page.getByRole("button", { name: "Assign these doors" }).click(),
            ]);
            await page.getByText("60 doors assigned.").waitFor();
            await page.getByText("Appointments for Vic Walker on").waitFor();
            await harness.checkBothSizes(suite, page, "doors-bulk-named");

            // On the second page, one door is withdrawn: the confirmation first, then the page it came from.
            await page.getByRole("link", { name: "Back to the doors" }).first().click();
            await Promise.all([page.waitForURL(/after=/), page.getByRole("link", { name: "Next" }).click()]);
            const second = page.url();
            const door = page.getByRole("list", { name: "Matching doors" }).locator("li").first();
            await harness.assertText(door.locator("[data-door-holder]"), /Assigned to Vic Walker, .* at 09:50/);
            await door.getByRole("link", { name: /Withdraw or reassign/ }).click();
            await page.getByRole("heading", { name: "Change an assigned door" }).waitFor();
            await harness.checkBothSizes(suite, page, "door-change");
            const withdraw = page.getByRole("button", { name: "Withdraw", exact: true });
            await withdraw.click();
            assert.equal(
                await page.getByRole("heading", { name: "Change an assigned door" }).count(),
                1,
                "nothing is withdrawn before the box is ticked",
            );
            await page.getByLabel(/Yes, withdraw Vic Walker's appointment at 51 Wren Row SE/).check();
            await withdraw.click();
            await page.getByText(/51 Wren Row SE is free again/).waitFor();
            assert.equal(
                suite
                    .sql(
                        "SELECT count(*) FROM appointment WHERE address_id IN (SELECT address_id FROM address_database WHERE address = '51 Wren Row SE')",
                    )
                    .trim(),
                "0",
            );
            await harness.checkBothSizes(suite, page, "door-withdrawn");
            await page.getByRole("button", { name: "Undo: give it back to Vic Walker" }).click();
            await page.getByText(/51 Wren Row SE is Vic Walker's again/).waitFor();
            await page.getByRole("link", { name: "Back to the doors" }).last().click();
            assert.equal(page.url(), second, "back on the page the change started from");
            await harness.checkBothSizes(suite, page, "doors-held");
            await harness.assertText(
                page.getByRole("list", { name: "Matching doors" }).locator("li").first().locator("[data-door-holder]"),
                /Assigned to Vic Walker/,
            );

            // The whole assignment taken back, but the door where the volunteer already took an answer.
            suite.sql(`
                INSERT INTO poll (user_id, address_id, poll_title, poll_description)
                SELECT user_id, address_id, 'Wren poll', '' FROM appointment ap
                 WHERE address_id = (SELECT address_id FROM address_database WHERE address = '3 Wren Row SE');
                INSERT INTO poll_response (poll_id, respondent_postal_code)
                SELECT poll_id, 'T2P' FROM poll WHERE poll_title = 'Wren poll';`);
            await page.getByRole("link", { name: "Bulk assignments: withdraw one" }).click();
            await harness.checkBothSizes(suite, page, "doors-bulk-list");
            await page.getByLabel(/Yes, withdraw these 60 appointments from Vic Walker/).check();
            await page.getByRole("button", { name: "Withdraw this assignment" }).click();
            await page.getByText(/59 appointments withdrawn from Vic Walker/).waitFor();
            await harness.assertText(page.getByRole("region", { name: /Kept/ }), /3 Wren Row SE/);
            await harness.checkBothSizes(suite, page, "doors-bulk-withdrawn");
        } finally {
            await context.close();
            await field.close();
        }
    });

    test("clusters every matching door on the map, keeps markers out of the tab order and draws by keyboard", async () => {
        const context = await suite.newContext({ viewport: harness.viewports.phone });
        const field = await suite.newContext({ viewport: harness.viewports.phone });
        try {
            await signInBoth(suite, context, field);
            // 400 doors in a 20 by 20 block, far more than one page of the list.
            suite.sql(`
                INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number,
                                              longitude, latitude)
                SELECT g || ' Heron Way NW', 'Heron', 'Way', 'nw', g::text, -114.3 + (g % 20) * 0.0005,
                       51.3 + (g / 20) * 0.0005
                  FROM generate_series(0, 399) g;`);
            const page = await context.newPage();
            const base = suite.server.baseURL;
            await page.goto(`${base}/doors?street=heron`);
            const map = page.locator("[data-doors-map]");
            const clusters = map.locator(".map-cluster");
            await clusters.first().waitFor();
            const counted = await clusters.evaluateAll((els) =>
                els.reduce((sum, el) => sum + Number(el.textContent.replace(/,/g, "")), 0),
            );
            const single = await map.locator(".map-door").count();
            assert.equal(counted + single, 400, "every matching door is on the map, not only the page's 50");
            assert.equal(
                await map.locator(".leaflet-marker-icon[tabindex]").count(),
                0,
                "no marker or cluster takes a place in the tab order",
            );
            await harness.checkBothSizes(suite, page, "doors-clustered");

            // The keyboard: the map takes focus and moves with the arrow keys, its centre is added as a corner,
            // and the corners can be typed.
            await page.getByRole("button", { name: "Draw an area" }).click();
            await page.getByRole("button", { name: "Add the map's centre" }).click();
            await map.focus();
            await page.keyboard.press("ArrowRight");
            await page.keyboard.press("ArrowRight");
            await page.getByRole("button", { name: "Add the map's centre" }).click();
            await harness.assertText(page.locator("[data-area-note]"), "2 points: tap at least 3.");
            const typed = page.getByLabel(/Corners, typed/);
            await typed.fill("51.3 -114.3, 51.3 -114.2995, nowhere");
            await typed.press("Tab");
            await harness.assertText(page.locator("[data-area-note]"), "Point 3 is not “latitude longitude”.");
            await typed.fill("51.2999 -114.3001, 51.2999 -114.29945, 51.30055 -114.29945, 51.30055 -114.3001");
            await typed.press("Tab");
            await harness.assertText(page.locator("[data-area-note]"), /^4 points\./);
            await harness.checkBothSizes(suite, page, "doors-keyboard-area");
            await Promise.all([
                page.waitForURL(/area=/),
                page.getByRole("button", { name: "Show doors in area" }).click(),
            ]);
            await harness.assertText(page.getByRole("status"), "4 matching doors");
        } finally {
            await context.close();
            await field.close();
        }
    });
});
