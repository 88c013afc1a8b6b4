// An organiser's people pages on a phone and on a desktop: the dashboard with
// its chart, the roster, the edit form, and a team built and undone.
"use strict";

const { describe, test, before } = require("node:test");
const assert = require("node:assert/strict");
const harness = require("./harness");

const password = "doors-knocked-42";
const adminEmail = "organiser.people@example.org";
const viewports = [harness.viewports.phone, harness.viewports.desktop];

async function signUpAndIn(suite, page) {
    await page.goto(`${suite.server.baseURL}/register`);
    await page.getByLabel("First name").fill("Olive");
    await page.getByLabel("Last name").fill("Organiser");
    await page.getByLabel("E-mail address").fill(adminEmail);
    await page.getByLabel("Phone").fill("403-555-0100");
    await page.getByLabel("Password").fill(password);
    await page.getByLabel("Admin", { exact: true }).check();
    await Promise.all([
        page.waitForURL(`${suite.server.baseURL}/`),
        page.getByRole("button", { name: "Create account" }).click(),
    ]);
    await page.getByLabel("E-mail address").fill(adminEmail);
    await page.getByLabel("Password").fill(password);
    await Promise.all([
        page.waitForURL(`${suite.server.baseURL}/dashboard`),
        page.getByRole("button", { name: "Sign in" }).click(),
    ]);
}

// Leads and volunteers linked to the organiser, one volunteer already in a team, addresses and donations.
function addPeople(suite) {
    suite.sql(`
        WITH admin AS (SELECT user_id FROM users WHERE email = '${adminEmail}'),
        people AS (
            INSERT INTO users (first_name, last_name, email, phone, password, role_id)
            VALUES ('Lee', 'Lead', 'lee@example.org', '403-555-0101', 'x', 2),
                   ('Priya', 'Ramanathan-Okonkwo', 'priya.ramanathan-okonkwo.longaddress@example.org', '403-555-0102', 'x', 2),
                   ('Val', 'Member', 'val@example.org', '403-555-0103', 'x', 3),
                   ('Fay', 'Free', 'fay@example.org', '', 'x', 3),
                   ('Sam', 'Street', 'sam@example.org', '403-555-0105', 'x', 3)
            RETURNING user_id, first_name)
        INSERT INTO admin_volunteers (admin_id, volunteer_id) SELECT admin.user_id, people.user_id FROM admin, people;
        INSERT INTO team (volunteer_id, team_lead_id)
            SELECT v.user_id, l.user_id FROM users v, users l WHERE v.first_name = 'Val' AND l.first_name = 'Lee';
        INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, longitude, latitude, visited_validated)
            SELECT n || ' Main St NE', 'Main', 'St', 'NE', n::text, -114.0, 51.0, n % 3 = 0 FROM generate_series(1, 12) AS n;
        INSERT INTO poll_responce (amount_donated) VALUES (25), (12.5);
    `);
}

// Every visible form control has a label, and Tab reaches each of them (a radio group counts once).
async function assertFormsUsable(page, what) {
    const controls = await page.evaluate(() => {
        const out = [];
        for (const el of document.querySelectorAll("main input, main select, main textarea, main button")) {
            if (el.type === "hidden" || el.getClientRects().length === 0) {
                continue;
            }
            const labelled =
                el.tagName === "BUTTON"
                    ? el.textContent.trim() !== "" || el.hasAttribute("aria-label")
                    : el.labels.length > 0 || el.hasAttribute("aria-label") || el.hasAttribute("aria-labelledby");
            const key = el.type === "radio" ? `radio:${el.name}` : `${el.tagName}#${out.length}`;
            el.dataset.reachKey = key;
            out.push({ key, labelled, html: el.outerHTML.slice(0, 80) });
        }
        return out;
    });
    for (const c of controls) {
        assert.ok(c.labelled, `${what}: a label for ${c.html}`);
    }
    const wanted = new Set(controls.map((c) => c.key));
    const reached = new Set();
    await page.evaluate(() => document.activeElement?.blur());
    for (let i = 0; i < 200 && reached.size < wanted.size; i++) {
        await page.keyboard.press("Tab");
        const key = await page.evaluate(() => document.activeElement?.dataset?.reachKey || "");
        if (key) {
            reached.add(key);
        }
    }
    assert.deepEqual(
        [...wanted].filter((k) => !reached.has(k)),
        [],
        `${what}: every control reached by Tab`,
    );
}

async function checkPage(suite, page, what, shot) {
    for (const viewport of viewports) {
        await page.setViewportSize(viewport);
        await harness.assertReadableLayout(page);
        await assertFormsUsable(page, `${what} at ${viewport.width} px`);
        await harness.assertAccessible(page, `${what} at ${viewport.width} px`);
        await suite.screenshot(page, `${shot}-${viewport.width}.png`);
    }
    await page.setViewportSize(harness.viewports.phone);
}

describe("people pages", () => {
    const suite = harness.serverSuite("people");
    let context;
    let page;

    before(async () => {
        ({ context, page } = await suite.open(harness.viewports.phone, "/"));
        await signUpAndIn(suite, page);
        addPeople(suite);
    });

    test("the dashboard shows the figures as cards, as text and as a chart", async () => {
        await page.goto(`${suite.server.baseURL}/dashboard`);
        const figures = page.getByRole("region", { name: "Campaign figures" });
        await harness.assertText(figures, /Active volunteers\s*5[\s\S]*\$37\.50[\s\S]*validated\s*4[\s\S]*66\.67%/);
        const houses = page.getByRole("region", { name: "Houses" });
        await harness.assertText(
            houses,
            /4 houses have been visited and validated\.\s*66\.67% of all houses are still to validate\./,
        );
        await page.locator("[data-houses-chart]:not([hidden]) canvas").waitFor();
        const chart = page.getByRole("img", { name: "Chart: 66.67% of houses still to validate" });
        assert.ok((await chart.boundingBox()).width > 100, "the chart is drawn");
        await checkPage(suite, page, "the dashboard", "dashboard");

        const plain = await suite.newContext({ javaScriptEnabled: false, viewport: harness.viewports.phone });
        try {
            await plain.addCookies(await context.cookies());
            const p = await plain.newPage();
            await p.goto(`${suite.server.baseURL}/dashboard`);
            assert.ok(
                await p.getByText("66.67% of all houses are still to validate.").isVisible(),
                "figures without scripts",
            );
            assert.equal(
                await p.locator("[data-houses-chart]").isVisible(),
                false,
                "no empty chart box without scripts",
            );
        } finally {
            await plain.close();
        }
    });

    test("the roster is a table on a desktop and cards on a phone, and edits go through the form", async () => {
        await page.goto(`${suite.server.baseURL}/volunteers`);
        await page.setViewportSize(harness.viewports.desktop);
        const table = page.getByRole("table");
        assert.ok(await table.isVisible(), "a table on a desktop");
        assert.equal(await table.getByRole("row").count(), 6, "a header row and five people");
        await page.setViewportSize(harness.viewports.phone);
        assert.equal(await table.isVisible(), false, "no table on a phone");
        const card = page.getByRole("listitem").filter({ hasText: "Priya Ramanathan-Okonkwo" });
        await harness.assertText(card, /Team lead[\s\S]*priya\.ramanathan-okonkwo\.longaddress@example\.org/);
        await harness.assertTouchTarget(page, page.getByRole("link", { name: "Edit Lee Lead" }), "edit link");
        await checkPage(suite, page, "the roster", "roster");

        await Promise.all([
            page.waitForURL(/\/volunteer\/edit\?id=\d+$/),
            page.getByRole("link", { name: "Edit Fay Free" }).click(),
        ]);
        const roles = page.getByRole("group", { name: "Role" });
        assert.deepEqual(
            await roles.getByRole("radio").evaluateAll((els) => els.map((e) => e.value)),
            ["3", "2"],
            "only volunteer and team lead",
        );
        await harness.assertText(page.locator("#role-note"), /takes them out of the team they are a member of/);
        await checkPage(suite, page, "the edit form", "edit-volunteer");

        await page.getByLabel("Phone").fill("403-555-0199");
        await page.getByLabel("Team lead").check();
        await Promise.all([
            page.waitForURL(`${suite.server.baseURL}/volunteers`),
            page.getByRole("button", { name: "Save changes" }).click(),
        ]);
        await harness.assertText(
            page.getByRole("listitem").filter({ hasText: "Fay Free" }),
            /Team lead[\s\S]*403-555-0199/,
        );
    });

    test("a team is built and undone through the page", async () => {
        await page.goto(`${suite.server.baseURL}/team_builder`);
        const lee = page.getByRole("listitem").filter({ has: page.getByRole("heading", { name: "Lee Lead" }) });
        const members = () =>
            lee.getByRole("list", { name: "Members of Lee Lead's team" }).getByRole("listitem").allInnerTexts();
        assert.deepEqual(
            (await members()).map((t) => t.split("\n")[0].trim()),
            ["Val Member"],
        );
        await checkPage(suite, page, "the team builder", "team-builder");

        // The field picks from the page's one list of free volunteers by a name typed into it.
        await lee.getByLabel("Add a volunteer to this team").fill("Sam Street");
        // The answer is the same address again, so the check is the next page load, not the address.
        await Promise.all([
            page.waitForEvent("load"),
            lee.getByRole("button", { name: "Add to Lee Lead's team" }).click(),
        ]);
        assert.deepEqual((await members()).map((t) => t.split("\n")[0].trim()).sort(), ["Sam Street", "Val Member"]);
        const free = page.getByRole("region", { name: "Volunteers in no team" });
        assert.doesNotMatch(await free.innerText(), /Sam Street/);
        await suite.screenshot(page, "team-built-360.png");

        const remove = lee.getByRole("button", { name: "Remove Sam Street from Lee Lead's team" });
        await harness.assertTouchTarget(page, remove, "remove button");
        await Promise.all([page.waitForEvent("load"), remove.click()]);
        assert.deepEqual(
            (await members()).map((t) => t.split("\n")[0].trim()),
            ["Val Member"],
        );
        await harness.assertText(free, /Sam Street/);
        await page.setViewportSize(harness.viewports.desktop);
        await suite.screenshot(page, "team-undone-1280.png");
        await context.close();
    });

    test("a very long name or phone number wraps instead of widening the page", async () => {
        const name = "W".repeat(5000);
        suite.sql(`
            WITH admin AS (SELECT user_id FROM users WHERE email = '${adminEmail}'),
            long AS (
                INSERT INTO users (first_name, last_name, email, phone, password, role_id)
                VALUES ('${name}', 'Long', 'long.${"x".repeat(300)}@example.org', '${"4".repeat(3000)}', 'x', 3),
                       ('Lin', '${name}', 'lin@example.org', '403-555-0109', 'x', 2)
                RETURNING user_id)
            INSERT INTO admin_volunteers (admin_id, volunteer_id) SELECT admin.user_id, long.user_id FROM admin, long;
        `);
        const { context: own, page: ownPage } = await suite.open(harness.viewports.phone, "/");
        try {
            await harness.signIn(suite, ownPage, { email: adminEmail, password }, "/dashboard");
            for (const [target, shot] of [
                ["/volunteers", "roster-long"],
                ["/team_builder", "team-builder-long"],
                ["/volunteers/roster?q=Long", "roster-search-long"],
            ]) {
                await ownPage.goto(`${suite.server.baseURL}${target}`);
                for (const viewport of viewports) {
                    await ownPage.setViewportSize(viewport);
                    await harness.assertReadableLayout(ownPage);
                    await suite.screenshot(ownPage, `${shot}-${viewport.width}.png`);
                }
                await ownPage.setViewportSize(harness.viewports.phone);
            }
        } finally {
            await own.close();
        }
    });
});
