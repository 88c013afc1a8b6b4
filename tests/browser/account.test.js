// People join through the registration form, sign in, find their way around
// on a phone and on a desktop, edit their profile and sign out again.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const harness = require("./harness");

const password = "doors-knocked-42";

// Fills and sends the registration form; the page ends on `landing`.
async function register(suite, page, { first, last, email, role, adminCode }, landing) {
    await page.goto(`${suite.server.baseURL}/register`);
    await page.getByLabel("First name").fill(first);
    await page.getByLabel("Last name").fill(last);
    await page.getByLabel("E-mail address").fill(email);
    await page.getByLabel("Phone").fill("403-555-0100");
    await page.getByLabel("Password").fill(password);
    await page.getByLabel(role, { exact: true }).check();
    if (adminCode !== undefined) {
        await page.getByLabel("Admin code").fill(adminCode);
    }
    const sent = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/register"));
    await page.getByRole("button", { name: "Create account" }).click();
    await sent;
    await page.waitForURL(`${suite.server.baseURL}${landing}`);
}

function signIn(suite, page, email, landing) {
    return harness.signIn(suite, page, { email, password }, landing);
}

// The navigation bar at both widths: every entry a thumb-sized target, the
// current one marked, along the bottom edge of a phone and in a desktop's header.
async function assertNavigation(suite, page, { label, entries, current, shot }) {
    const nav = page.getByRole("navigation", { name: label });
    for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
        await page.setViewportSize(viewport);
        await harness.assertReadableLayout(page);
        for (const entry of entries) {
            await harness.assertTouchTarget(
                page,
                nav.getByRole("link", { name: entry, exact: true }),
                `${entry} entry`,
            );
        }
        const marked = nav.locator('[aria-current="page"]');
        assert.deepEqual(await marked.allInnerTexts(), current === null ? [] : [current], "the current entry");
        await harness.assertTouchTarget(page, page.getByRole("link", { name: "Sign out" }), "sign-out link");
        const box = await nav.boundingBox();
        if (viewport === harness.viewports.phone) {
            assert.equal(box.y + box.height, viewport.height, "on a phone the navigation runs along the bottom edge");
        } else {
            assert.ok(box.y < 80, "on a desktop the navigation sits in the header");
        }
        await harness.assertAccessible(page, `${shot} at ${viewport.width} px`);
        await suite.screenshot(page, `${shot}-${viewport.width}.png`);
    }
    await page.setViewportSize(harness.viewports.phone);
}

describe("account pages", () => {
    const suite = harness.serverSuite("account");

    test("the admin code field follows the chosen role, and stays usable without scripts", async () => {
        const { context, page } = await suite.open(harness.viewports.phone, "/register");
        try {
            await harness.assertReadableLayout(page);
            const code = page.getByLabel("Admin code");
            assert.ok(await page.getByLabel("Volunteer", { exact: true }).isChecked(), "volunteer is the default");
            assert.ok(await code.isVisible(), "shown for a volunteer");
            assert.ok(await code.evaluate((el) => el.required), "required for a volunteer");
            for (const [role, value, shown] of [
                ["Team lead", "2", false],
                ["Admin", "1", false],
                ["Volunteer", "3", true],
            ]) {
                const choice = page.getByLabel(role, { exact: true });
                await choice.check();
                assert.equal(await choice.getAttribute("value"), value, `${role} posts role ${value}`);
                assert.equal(await code.isVisible(), shown, `admin code field with ${role}`);
                assert.equal(await code.evaluate((el) => el.required), shown, `admin code required with ${role}`);
                const label = page.locator(`label:has(input[name="role"][value="${value}"])`);
                await harness.assertTouchTarget(page, label, `${role} choice`);
            }
            await harness.assertAccessible(page, "the registration form");
            await suite.screenshot(page, "register-360.png");
        } finally {
            await context.close();
        }

        const plain = await suite.open(harness.viewports.phone, "/register", { javaScriptEnabled: false });
        try {
            const code = plain.page.getByLabel("Admin code");
            await plain.page.getByLabel("Admin", { exact: true }).check();
            assert.ok(await code.isVisible(), "without scripts the field is always there");
            assert.equal(await code.getAttribute("name"), "admin_code");
        } finally {
            await plain.context.close();
        }
    });

    test("an organiser registers, signs in, edits the profile and signs out", async () => {
        const email = harness.uniqueEmail("robin");
        const { context, page } = await suite.open(harness.viewports.phone, "/");
        try {
            await register(suite, page, { first: "Robin", last: "Tester", email, role: "Admin" }, "/");
            await signIn(suite, page, email, "/dashboard");

            await page.goto(`${suite.server.baseURL}/profile`);
            const profileLink = page.getByRole("link", { name: "Profile of Robin" });
            assert.equal(await profileLink.getAttribute("aria-current"), "page");
            await assertNavigation(suite, page, {
                label: "Admin",
                entries: ["Dashboard", "Volunteers", "Teams", "Addresses", "Posts"],
                current: null,
                shot: "profile",
            });
            const account = page.getByRole("region", { name: "Account" });
            await harness.assertText(account, /Robin Tester[\s\S]*Admin/);
            assert.equal(await page.getByRole("status").count(), 0, "no confirmation before saving");

            await page.getByLabel("Last name").fill("Tester-Smith");
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/profile?success=1`),
                page.getByRole("button", { name: "Save changes" }).click(),
            ]);
            await harness.assertText(page.getByRole("status"), /Your profile has been saved/);
            await harness.assertText(account, /Robin Tester-Smith/);
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the profile with its confirmation");
            await suite.screenshot(page, "profile-saved-360.png");

            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/`),
                page.getByRole("link", { name: "Sign out" }).click(),
            ]);
            assert.ok(await page.getByRole("button", { name: "Sign in" }).isVisible(), "back on the sign-in page");
        } finally {
            await context.close();
        }
    });

    test("a volunteer joins with an organiser's code and finds the schedule", async () => {
        const code = `NE-${crypto.randomBytes(3).toString("hex")}`;
        suite.sql(
            "INSERT INTO users (first_name, last_name, email, phone, password, role_id, admin_code) " +
                `VALUES ('Org', 'Aniser', '${harness.uniqueEmail("org")}', '', 'not-a-login', 1, '${code}')`,
        );
        const email = harness.uniqueEmail("sam");
        const { context, page } = await suite.open(harness.viewports.phone, "/");
        try {
            const sam = { first: "Sam", last: "Walker", email, role: "Volunteer" };
            await register(suite, page, { ...sam, adminCode: "no-such-code" }, "/register");
            const error = page.getByRole("alert");
            await harness.assertText(error, /Invalid admin code/);
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the registration form with its error");
            await suite.screenshot(page, "register-error-360.png");

            await register(suite, page, { ...sam, adminCode: code }, "/");
            await signIn(suite, page, email, "/volunteer/dashboard");

            await page.goto(`${suite.server.baseURL}/schedual`);
            await harness.assertText(page.getByRole("heading", { level: 1 }), "My schedule");
            await assertNavigation(suite, page, {
                label: "Volunteer",
                entries: ["Dashboard", "Appointments", "Schedule"],
                current: "Schedule",
                shot: "schedule",
            });
            await harness.assertTouchTarget(
                page,
                page.getByRole("link", { name: "Open my appointments" }),
                "appointments button",
            );
        } finally {
            await context.close();
        }
    });
});
