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
            // The organiser's two questions of their own, which the poll asks after its five.
            suite.sql(
                "INSERT INTO poll_question (admin_id, kind, prompt, choices, position) SELECT av.admin_id, q.kind, " +
                    "q.prompt, q.choices::text[], q.position FROM admin_volunteers av JOIN users u ON u.user_id = " +
                    "av.volunteer_id, (VALUES ('yesno', 'Would you take a lawn sign?', '{}', 1), ('choice', " +
                    "'Best time to call again?', '{Morning,Afternoon,Evening}', 2)) AS q(kind, prompt, choices, " +
                    `position) WHERE u.email = '${email}'`,
            );
            const page = await context.newPage();
            const list = `${suite.server.baseURL}/volunteer/Addresses`;
            const poll = `${suite.server.baseURL}/poll?address_id=${third}`;
            await page.goto(poll);
            await page.getByRole("group", { name: "7. Best time to call again?" }).waitFor();
            await harness.savedForOffline(page, ["/poll/questions"]);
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
            const sign = page.getByRole("group", { name: "6. Would you take a lawn sign?" });
            await sign.locator("label.choice", { hasText: "Yes" }).click();
            const callAgain = page.getByRole("group", { name: "7. Best time to call again?" });
            await callAgain.locator("label.choice", { hasText: "Evening" }).click();
            await harness.assertAccessible(page, "the poll with two more questions, offline");
            await suite.screenshot(page, "visits-poll-offline-360.png");
            await page.getByRole("button", { name: "Send answers" }).click();
            await page.getByText("No connection: the answers are saved on this phone").waitFor();
            await harness.assertText(page.locator("#outbox-badge"), /^2 answers waiting to send\./);
            assert.equal(visits(suite, second), "");

            await context.setOffline(false);
            await page.goto(list);
            await harness.assertEventually(() => visits(suite, second), "refused", "the refusal");
            // One response with its two answers: responses, answers, and the answers in question order.
            const answered = () =>
                suite.sql(
                    "SELECT count(DISTINCT r.poll_response_id) || ':' || count(qa.answer) || ':' || " +
                        "COALESCE(string_agg(qa.answer, ',' ORDER BY qa.question_id), '') FROM poll_response r " +
                        "JOIN poll p USING (poll_id) LEFT JOIN poll_question_answer qa ON " +
                        `qa.response_id = r.poll_response_id WHERE p.address_id = ${third}`,
                );
            await harness.assertEventually(answered, "1:2:yes,Evening", "the poll answer");
            await page.waitForFunction(() => !Object.keys(localStorage).some((k) => k.startsWith("doorstep.outbox")));
            // A second load sends nothing again.
            await page.reload();
            await harness.assertText(card("5 Aspen Way NE").locator("[data-visit-history]"), /^Refused ×1, last /);
            assert.equal(visits(suite, first), "not_home");
            assert.equal(visits(suite, second), "refused");
            assert.equal(answered(), "1:2:yes,Evening");
            // The door not home moves after the others and says why it is there.
            await harness.assertText(
                card("3 Aspen Way NE").locator("[data-visit-why]"),
                /^Revisit: not home [A-Z][a-z]{2} \d\d:\d\d$/,
            );
            assert.deepEqual(
                await page.locator("[data-appointment]").evaluateAll((cards) => cards.map((c) => c.dataset.address)),
                ["5 Aspen Way NE", "7 Aspen Way NE", "3 Aspen Way NE"],
            );
            await harness.assertAccessible(page, "the appointments with history");
            await suite.screenshot(page, "visits-history-360.png");
            await page.setViewportSize(harness.viewports.desktop);
            await suite.screenshot(page, "visits-history-1280.png");
        } finally {
            await context.close();
        }
    });

    test("an organiser hands not-home doors on for a visit at another time of day", async () => {
        const context = await suite.newContext({ viewport: harness.viewports.phone, timezoneId: "UTC" });
        try {
            const adminEmail = await harness.signInAdmin(suite, context, { first: "Ida", last: "Planner", password });
            const knocker = harness.uniqueEmail("nell");
            suite.sql(
                "WITH v AS (INSERT INTO users (first_name, last_name, email, phone, password, role_id) VALUES " +
                    `('Nell', 'Night', '${knocker}', '', 'not-a-login', 3), ('Pia', 'Day', ` +
                    `'${harness.uniqueEmail("pia")}', '', 'not-a-login', 3) RETURNING user_id) INSERT INTO ` +
                    "admin_volunteers (admin_id, volunteer_id, is_active) SELECT a.user_id, v.user_id, true FROM " +
                    `v, users a WHERE a.email = '${adminEmail}'`,
            );
            // Each door was Nell's two days ago, knocked at with no answer: in the evening, in the morning, and
            // once more today.
            const doors = harness.addDoors(
                suite,
                knocker,
                ["2", "4", "6"].map((n) => ({
                    address: `${n} Wren Cres NE`,
                    lat: 51.07,
                    lng: -114.07,
                    date: "2000-01-01",
                })),
            );
            const knocks = ["current_date - 2 + time '18:10'", "current_date - 2 + time '10:00'", "now()"];
            suite.sql(
                `UPDATE appointment SET appointment_date = current_date - 2 WHERE address_id IN (${doors.join(",")});` +
                    `UPDATE address_database SET street_name = 'Wren' WHERE address_id IN (${doors.join(",")});` +
                    "INSERT INTO visit (address_id, user_id, outcome, visited_at) SELECT d.id, u.user_id, 'not_home', " +
                    `d.at FROM users u, (VALUES ${doors.map((id, i) => `(${id}, ${knocks[i]})`).join(", ")}) AS ` +
                    `d(id, at) WHERE u.email = '${knocker}'`,
            );

            const page = await context.newPage();
            await page.goto(`${suite.server.baseURL}/doors?street=Wren&visit=not_home`);
            await harness.assertText(page.getByRole("status"), "3 matching doors");
            await page.getByText("Assign all 3 matching doors").click();
            await page.getByLabel("Volunteer", { exact: true }).selectOption({ label: "Pia Day" });
            const tomorrow = new Date(Date.now() + 86400000).toISOString().slice(0, 10);
            await page.getByLabel("Date", { exact: true }).fill(tomorrow);
            await page.getByLabel("First start time").fill("18:00");
            await page.locator("label.choice", { hasText: "Revisit not-home doors at another time of day" }).click();
            assert.ok(await page.getByLabel("Revisit not-home doors at another time of day").isChecked());
            await harness.assertText(page.locator("#revisit-rule"), /evening after\)\.$/);
            await harness.checkBothSizes(suite, page, "visits-revisit-form");
            await Promise.all([
                page.waitForURL(/\/doors\/assign$/),
                page.getByRole("button", { name: "Assign these doors" }).click(),
            ]);
            await page.getByText("1 door assigned, 2 skipped.").waitFor();
            const skipped = page.getByRole("region", { name: "Skipped" });
            await harness.assertText(
                skipped.getByRole("listitem").first(),
                /^2 Wren Cres NE: not home in the evening at the last knock \([A-Z][a-z]{2} 18:10\): 18:00 is the evening again$/,
            );
            await harness.assertText(skipped.getByRole("listitem").nth(1), "6 Wren Cres NE: visited today");
            await harness.checkBothSizes(suite, page, "visits-revisit-assigned");
            const held = (door) =>
                suite.sql(
                    "SELECT string_agg(u.first_name || ' ' || a.appointment_date || ' ' || " +
                        "to_char(a.appointment_time, 'HH24:MI'), ';') FROM appointment a JOIN users u USING " +
                        `(user_id) WHERE a.address_id = ${door}`,
                );
            assert.equal(held(doors[1]), `Pia ${tomorrow} 18:00`);
            assert.match(held(doors[0]), /^Nell \d{4}-\d\d-\d\d 10:00$/);
            assert.equal(suite.sql(`SELECT count(*) FROM visit WHERE address_id IN (${doors.join(",")})`), "3");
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
