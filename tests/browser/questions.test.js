// The campaign's own questions on a phone: an organiser writes a choice question and a scale, a volunteer
// answers them with the poll while offline, the answer goes out once the phone is back online and is stored
// once, and the organiser reads the figures. Every new page state is checked at 360 and 1280 px.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const harness = require("./harness");

const password = "own-questions-42";

describe("the campaign's own questions", () => {
    const suite = harness.serverSuite("questions");

    test("an organiser's choice and scale questions are answered offline, stored once and added up", async () => {
        const admin = await suite.newContext({ viewport: harness.viewports.phone, timezoneId: "UTC" });
        const field = await suite.newContext({ viewport: harness.viewports.phone, timezoneId: "UTC" });
        try {
            const base = suite.server.baseURL;
            const adminEmail = await harness.signInAdmin(suite, admin, { first: "Quinn", last: "Asker", password });
            const code = `QQ-${crypto.randomBytes(4).toString("hex")}`;
            suite.sql(`UPDATE users SET admin_code = '${code}' WHERE email = '${adminEmail}'`);
            const volunteer = harness.uniqueEmail("val");
            const form = { first_name: "Val", last_name: "Door", email: volunteer, phone: "", password };
            const joined = await field.request.post(`${base}/register`, {
                form: { ...form, role: "3", admin_code: code },
                maxRedirects: 0,
            });
            assert.equal(joined.status(), 303, "the volunteer registered with the organiser's code");
            const signedIn = await field.request.post(`${base}/login`, {
                form: { email: volunteer, password },
                maxRedirects: 0,
            });
            assert.equal(signedIn.headers().location, "/volunteer/dashboard");

            // The organiser writes the two questions; a question without text is refused with its field named.
            const editor = await admin.newPage();
            await editor.goto(`${base}/questions`);
            await harness.assertText(editor.getByRole("heading", { level: 1 }), "Poll questions");
            await harness.checkBothSizes(suite, editor, "questions-empty");
            const kind = editor.getByLabel("Kind of answer");
            const choices = editor.getByLabel("Choices, one a line (for a choice question)");
            await kind.selectOption("choice");
            await choices.waitFor();
            await editor.locator("#new-prompt").fill("How do you get around?");
            await choices.fill("Car\nTransit\nBike\nOn foot");
            await editor.getByRole("button", { name: "Add question" }).click();
            await editor.locator("[data-question]").first().waitFor();
            await kind.selectOption("scale");
            assert.equal(await choices.isVisible(), false, "the choices box is for choice questions only");
            await editor.getByRole("button", { name: "Add question" }).click();
            await harness.assertText(editor.getByRole("alert"), "prompt: write the question");
            await harness.checkBothSizes(suite, editor, "questions-refused");
            await editor.locator("#new-prompt").fill("How safe do the streets feel?");
            await editor.getByRole("button", { name: "Add question" }).click();
            const second = editor.locator("[data-question]").nth(1);
            await second.waitFor();
            await harness.assertText(second.locator("p").first(), "Question 2 · Scale of 1 to 5");
            const up = editor.getByRole("button", { name: "Up question 2" });
            await up.scrollIntoViewIfNeeded();
            await harness.assertTouchTarget(editor, up, "Up");
            await harness.checkBothSizes(suite, editor, "questions-two");

            // The volunteer opens the poll of a door online, so that the phone keeps it and its questions.
            const door = Number(
                suite.sql(
                    "WITH a AS (INSERT INTO address_database (address, street_name, street_type, street_quadrant, " +
                        "house_number, longitude, latitude) VALUES ('21 Aspen Dr NW', 'Aspen', 'Dr', 'nw', '21', " +
                        "-114.1, 51.08) RETURNING address_id) INSERT INTO appointment (user_id, address_id, " +
                        "appointment_date, appointment_time) SELECT u.user_id, a.address_id, CURRENT_DATE, '10:00' " +
                        `FROM a, users u WHERE u.email = '${volunteer}' RETURNING address_id`,
                ),
            );
            const page = await field.newPage();
            await page.goto(`${base}/poll?address_id=${door}`);
            await page.getByRole("group", { name: "6. How do you get around?" }).waitFor();
            await harness.savedForOffline(page, ["/poll/questions"]);
            await harness.checkBothSizes(suite, page, "questions-poll");

            await field.setOffline(true);
            await page.getByLabel("Postal code of the person you spoke to").fill("T3A 0B1");
            const travel = page.getByRole("group", { name: "6. How do you get around?" });
            const safety = page.getByRole("group", { name: "7. How safe do the streets feel? (1 to 5)" });
            await travel.locator("label.choice", { hasText: "Transit" }).click();
            await safety.locator("label.choice", { hasText: "4" }).click();
            await page.getByRole("button", { name: "Send answers" }).click();
            await page.getByText("No connection: the answers are saved on this phone").waitFor();

            // Offline, the saved copy of the form brings its questions and the waiting answers back.
            await page.reload();
            await page.locator("#offline-banner").waitFor();
            await safety.waitFor();
            assert.ok(await travel.getByRole("radio", { name: "Transit" }).isChecked());
            assert.ok(await safety.getByRole("radio", { name: "4" }).isChecked());
            await harness.checkBothSizes(suite, page, "questions-poll-offline");
            const stored = () =>
                suite.sql(
                    "SELECT count(DISTINCT r.poll_response_id) || ':' || count(qa.answer) || ':' || " +
                        "COALESCE(string_agg(qa.answer, ',' ORDER BY qa.question_id), '') FROM poll_response r " +
                        "JOIN poll p USING (poll_id) LEFT JOIN poll_question_answer qa ON " +
                        `qa.response_id = r.poll_response_id WHERE p.address_id = ${door}`,
                );
            assert.equal(stored(), "0:0:");

            // Back online, the outbox sends the answer; a second flush sends nothing more.
            await field.setOffline(false);
            await harness.assertEventually(stored, "1:2:Transit,4");
            await page.locator("#outbox-badge").waitFor({ state: "detached" });
            await page.goto(`${base}/volunteer/Addresses`);
            await page.evaluate(() => document.dispatchEvent(new Event("doorstep:send-now")));
            await page.waitForFunction(() => !Object.keys(localStorage).some((k) => k.startsWith("doorstep.outbox")));
            assert.equal(stored(), "1:2:Transit,4", "stored once");

            // The organiser reads the figures of both questions.
            const results = await admin.newPage();
            await results.goto(`${base}/results`);
            const travelFigures = results.locator("article", { hasText: "How do you get around?" });
            await harness.assertText(travelFigures.locator("[data-question-summary]"), "1 answer");
            await harness.assertText(
                travelFigures.locator("[data-question-overall] tbody"),
                "Car\t0\nTransit\t1\nBike\t0\nOn foot\t0",
            );
            await harness.assertText(
                results.locator("article", { hasText: "How safe" }).locator("[data-question-summary]"),
                "1 answer · average 4.00",
            );
            await harness.assertText(travelFigures.locator("[data-question-streets] tbody th"), "Aspen Dr NW");
            await results.locator("#questions-heading").scrollIntoViewIfNeeded();
            await harness.checkBothSizes(suite, results, "questions-results");
        } finally {
            await admin.close();
            await field.close();
        }
    });
});
