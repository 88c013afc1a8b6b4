// What a newcomer meets in the first minutes, on a phone: forms that keep what was typed and say which field
// is wrong, a password limit checked before sending, passwords that can be shown, confirmations after
// registering and signing out, no personal page from the cache after signing out, an admin code to hand out.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const harness = require("./harness");

const password = "doors-knocked-42";

async function fillRegistration(page, { first, last, email, phone, role, adminCode }) {
    await page.getByLabel("First name").fill(first);
    await page.getByLabel("Last name").fill(last);
    await page.getByLabel("E-mail address").fill(email);
    await page.getByLabel("Phone").fill(phone);
    await page.getByLabel("Password").fill(password);
    await page.getByLabel(role, { exact: true }).check();
    if (adminCode !== undefined) {
        await page.getByLabel("Admin code").fill(adminCode);
    }
}

async function submitRegistration(suite, page, landing) {
    await Promise.all([
        page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/register")),
        page.getByRole("button", { name: "Create account" }).click(),
    ]);
    await page.waitForURL(`${suite.server.baseURL}${landing}`);
}

function signIn(suite, page, email, landing) {
    return harness.signIn(suite, page, { email, password }, landing);
}

describe("first visit", () => {
    const suite = harness.serverSuite("first_visit");
    const phone = harness.viewports.phone;

    test("a failed registration keeps every field but the password and marks the field at fault", async () => {
        const { context, page } = await suite.open(phone, "/register");
        try {
            assert.equal(await page.title(), "Create an account · Doorstep");
            const typed = { first: "Sam", last: "Walker", email: harness.uniqueEmail("sam"), phone: "403-555-0100" };
            await fillRegistration(page, { ...typed, role: "Volunteer", adminCode: "no-such-code" });
            await submitRegistration(suite, page, "/register");

            await harness.assertText(page.getByRole("alert"), /Invalid admin code/);
            assert.equal(await page.getByLabel("First name").inputValue(), typed.first);
            assert.equal(await page.getByLabel("Last name").inputValue(), typed.last);
            assert.equal(await page.getByLabel("E-mail address").inputValue(), typed.email);
            assert.equal(await page.getByLabel("Phone").inputValue(), typed.phone);
            assert.ok(await page.getByLabel("Volunteer", { exact: true }).isChecked());
            assert.equal(await page.getByLabel("Password").inputValue(), "", "the password is never kept");
            const stored = await page.evaluate(() => JSON.stringify(Object.assign({}, sessionStorage)));
            assert.ok(!stored.includes(password), "the password never reaches storage");

            const code = page.getByLabel("Admin code");
            assert.equal(await code.getAttribute("aria-invalid"), "true", "the admin code is marked");
            assert.match(await code.getAttribute("aria-describedby"), /\bform-error\b/);
            assert.ok(await code.evaluate((el) => el === document.activeElement), "and focused");
            assert.equal(await page.getByLabel("E-mail address").getAttribute("aria-invalid"), null);
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the registration form after an error");
            await suite.screenshot(page, "first-register-error-360.png");
            await page.setViewportSize(harness.viewports.desktop);
            await suite.screenshot(page, "first-register-error-1280.png");
        } finally {
            await context.close();
        }
    });

    test("an 80-byte password is refused in the page before sending", async () => {
        const { context, page } = await suite.open(phone, "/register");
        try {
            let posts = 0;
            page.on("request", (r) => {
                if (r.method() === "POST") {
                    posts++;
                }
            });
            await fillRegistration(page, {
                first: "Élodie",
                last: "Brûlé",
                email: harness.uniqueEmail("elodie"),
                phone: "",
                role: "Team lead",
            });
            const field = page.getByLabel("Password");
            await field.fill("é".repeat(40));
            const message = page.getByText("This password is too long");
            assert.ok(await message.isVisible(), "the limit is explained beside the field");
            assert.equal(await field.getAttribute("aria-invalid"), "true");
            await page.getByRole("button", { name: "Create account" }).click();
            assert.equal(await field.evaluate((el) => el.validity.valid), false);
            assert.ok(await field.evaluate((el) => el === document.activeElement), "the browser points at it");
            assert.equal(posts, 0, "nothing was sent");
            assert.equal(new URL(page.url()).pathname, "/register");
            await suite.screenshot(page, "first-register-long-password-360.png");

            await field.fill("é".repeat(36));
            assert.ok(!(await message.isVisible()), "72 bytes are fine");
            assert.equal(await field.evaluate((el) => el.validity.valid), true);
        } finally {
            await context.close();
        }
    });

    test("show and hide the password by keyboard", async () => {
        const { context, page } = await suite.open(phone, "/");
        try {
            const field = page.getByLabel("Password");
            await field.fill("secret-words");
            const toggle = page.getByRole("button", { name: "Show password" });
            await harness.assertTouchTarget(page, toggle, "show-password button");
            await field.focus();
            await page.keyboard.press("Tab");
            assert.ok(await toggle.evaluate((el) => el === document.activeElement), "Tab reaches the toggle");
            await page.keyboard.press("Enter");
            assert.equal(await field.getAttribute("type"), "text", "Enter shows the password");
            const hide = page.getByRole("button", { name: "Hide password" });
            assert.ok(await hide.evaluate((el) => el === document.activeElement), "focus stays on the toggle");
            await suite.screenshot(page, "first-signin-shown-360.png");
            await page.keyboard.press("Space");
            assert.equal(await field.getAttribute("type"), "password", "Space hides it again");
            assert.equal(await field.inputValue(), "secret-words");
        } finally {
            await context.close();
        }
        const plain = await suite.open(phone, "/", { javaScriptEnabled: false });
        try {
            assert.equal(
                await plain.page.getByRole("button", { name: /password/ }).count(),
                0,
                "no dead button without scripts",
            );
        } finally {
            await plain.context.close();
        }
    });

    test("register, a wrong password, sign in, the admin code, sign out, and Back", async () => {
        const email = harness.uniqueEmail("morgan");
        const { context, page } = await suite.open(phone, "/register");
        try {
            await fillRegistration(page, { first: "Morgan", last: "Lee", email, phone: "", role: "Admin" });
            await submitRegistration(suite, page, "/");
            assert.equal(await page.title(), "Sign in · Doorstep");
            const created = page.getByRole("status").filter({ hasText: "Your account has been created" });
            assert.ok(await created.isVisible(), "registration is confirmed");
            assert.equal(await page.getByLabel("E-mail address").inputValue(), email, "and the address filled in");
            await harness.assertAccessible(page, "the sign-in page after registering");
            await suite.screenshot(page, "first-signin-registered-360.png");

            await page.getByLabel("Password").fill("not-the-password");
            await Promise.all([
                page.waitForURL(/\/\?error=InvalidCredentials$/),
                page.getByRole("button", { name: "Sign in" }).click(),
            ]);
            assert.equal(
                await page.getByLabel("E-mail address").inputValue(),
                email,
                "a wrong password keeps the address",
            );
            const pw = page.getByLabel("Password");
            assert.equal(await pw.getAttribute("aria-invalid"), "true");
            assert.ok(await pw.evaluate((el) => el === document.activeElement), "the password field has focus");
            assert.ok(!(await created.isVisible()), "the confirmation shows once");

            suite.sql(`UPDATE users SET admin_code = 'EAST-END-7' WHERE email = '${email}'`);
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/dashboard`),
                (async () => {
                    await pw.fill(password);
                    await page.getByRole("button", { name: "Sign in" }).click();
                })(),
            ]);
            await page.goto(`${suite.server.baseURL}/profile`);
            assert.equal(await page.title(), "My Profile · Doorstep");
            const card = page.getByRole("region", { name: "Your admin code" });
            await harness.assertText(card.locator("code"), "EAST-END-7");
            await harness.assertText(card, /Give this to your volunteers/);
            const copy = card.getByRole("button", { name: "Copy code" });
            await harness.assertTouchTarget(page, copy, "copy button");
            await context.grantPermissions(["clipboard-read", "clipboard-write"]);
            await copy.click();
            await page.waitForFunction(() => document.querySelector("[data-copy-status]").textContent !== "");
            assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "EAST-END-7");
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the admin's profile with the admin code");
            await suite.screenshot(page, "first-profile-admin-360.png");
            await page.setViewportSize(harness.viewports.desktop);
            await harness.assertReadableLayout(page);
            await suite.screenshot(page, "first-profile-admin-1280.png");
            await page.setViewportSize(phone);

            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/`),
                page.getByRole("link", { name: "Sign out" }).click(),
            ]);
            assert.ok(await page.getByRole("status").filter({ hasText: "You have signed out" }).isVisible());
            await harness.assertAccessible(page, "the sign-in page after signing out");
            await suite.screenshot(page, "first-signed-out-360.png");

            await page.goBack();
            await page.waitForLoadState();
            const body = await page.locator("body").innerText();
            assert.ok(!body.includes(email), "Back shows no personal data");
            assert.ok(!body.includes("EAST-END-7"), "nor the admin code");
            assert.ok(await page.getByRole("button", { name: "Sign in" }).isVisible(), "but the sign-in page");
        } finally {
            await context.close();
        }
    });

    test("a team lead has the volunteer navigation on the schedule page", async () => {
        const email = harness.uniqueEmail("priya");
        const { context, page } = await suite.open(phone, "/register");
        try {
            await fillRegistration(page, { first: "Priya", last: "Lead", email, phone: "", role: "Team lead" });
            await submitRegistration(suite, page, "/");
            await signIn(suite, page, email, "/volunteer/dashboard");
            await page.goto(`${suite.server.baseURL}/schedual`);
            assert.equal(await page.title(), "My Schedule · Doorstep");
            const nav = page.getByRole("navigation", { name: "Volunteer" });
            for (const entry of ["Dashboard", "Appointments", "Schedule"]) {
                await harness.assertTouchTarget(
                    page,
                    nav.getByRole("link", { name: entry, exact: true }),
                    `${entry} entry`,
                );
            }
            assert.deepEqual(await nav.locator('[aria-current="page"]').allInnerTexts(), ["Schedule"]);
            const box = await nav.boundingBox();
            assert.equal(box.y + box.height, phone.height, "along the bottom edge");
            await harness.assertAccessible(page, "the schedule page of a team lead");
            await suite.screenshot(page, "first-schedule-lead-360.png");
            await page.setViewportSize(harness.viewports.desktop);
            await suite.screenshot(page, "first-schedule-lead-1280.png");
        } finally {
            await context.close();
        }
    });
});
