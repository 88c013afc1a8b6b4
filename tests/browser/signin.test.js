// The sign-in page as a visitor meets it, on a phone at the door and on a desktop.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const harness = require("./harness");

// Tabs from the top of the page to the control: the skip link comes first and
// shows itself, and the control draws a visible focus ring.
async function assertKeyboardReachable(page, control, what) {
    await page.keyboard.press("Tab");
    const skip = page.getByRole("link", { name: "Skip to content" });
    assert.ok(await skip.evaluate((el) => el === document.activeElement), "the skip link takes the first Tab");
    assert.ok((await skip.boundingBox()).width > 1, "the focused skip link is shown");
    for (let presses = 1; !(await control.evaluate((el) => el === document.activeElement)); presses++) {
        assert.ok(presses < 15, `${what} is not reached by Tab`);
        await page.keyboard.press("Tab");
    }
    const ring = await control.evaluate((el) => {
        const style = getComputedStyle(el);
        return { style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
    });
    assert.ok(ring.style !== "none" && ring.width >= 2, `${what} shows focus: ${JSON.stringify(ring)}`);
}

describe("sign-in page", () => {
    const suite = harness.serverSuite("signin");

    for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
        test(`fits a ${viewport.width} px screen and reports wrong credentials`, async () => {
            const { context, page } = await suite.open(viewport, "/");
            try {
                await harness.assertReadableLayout(page);
                const email = page.getByLabel("E-mail address");
                const password = page.getByLabel("Password");
                const submit = page.getByRole("button", { name: "Sign in" });
                await harness.assertTouchTarget(page, email, "e-mail field");
                await harness.assertTouchTarget(page, password, "password field");
                await harness.assertTouchTarget(page, submit, "sign-in button");
                await assertKeyboardReachable(page, email, "e-mail field");
                assert.equal(await email.getAttribute("name"), "email");
                assert.equal(await password.getAttribute("name"), "password");
                assert.equal(await page.getByRole("alert").count(), 0, "no message before a sign-in attempt");
                assert.ok(await page.getByRole("link", { name: "Create an account" }).isVisible());
                await suite.screenshot(page, `signin-${viewport.width}.png`);

                await email.fill("nobody@example.org");
                await password.fill("not-the-password");
                await Promise.all([page.waitForURL(/\/\?error=InvalidCredentials$/), submit.click()]);

                const alert = page.getByRole("alert");
                await harness.assertText(alert, /do not match an account/);
                const box = await alert.boundingBox();
                assert.ok(box.y + box.height <= viewport.height, "the message shows without scrolling");
                await harness.assertReadableLayout(page);
                await harness.assertAccessible(page, `the sign-in page with its message at ${viewport.width} px`);
                await suite.screenshot(page, `signin-error-${viewport.width}.png`);
            } finally {
                await context.close();
            }
        });
    }

    test("names who is signed in when an admin link sends a volunteer here", async () => {
        const password = "door-to-door";
        const email = harness.uniqueEmail("vera");
        suite.sql("CREATE EXTENSION IF NOT EXISTS pgcrypto");
        suite.sql(
            "INSERT INTO users (first_name, last_name, email, phone, password, role_id) VALUES " +
                `('Vera', 'Field', '${email}', '403-555-0143', crypt('${password}', gen_salt('bf', 4)), 3)`,
        );
        for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
            const { context, page } = await suite.open(viewport, "/");
            try {
                const notice = page.getByRole("status").filter({ hasText: "already signed in" });
                assert.equal(await notice.count(), 0, "nobody is named while signed out");
                await harness.signIn(suite, page, { email, password }, "/volunteer/dashboard");
                // The admins' page sends a volunteer to the sign-in page.
                await page.goto(`${suite.server.baseURL}/dashboard`);
                await notice.waitFor();
                await harness.assertText(notice.locator("strong"), "Vera");
                const home = notice.getByRole("link", { name: "Go to my pages" });
                await harness.assertTouchTarget(page, home, "the way to the volunteer's pages");
                await harness.assertReadableLayout(page);
                await harness.assertAccessible(
                    page,
                    `the sign-in page of a signed-in volunteer at ${viewport.width} px`,
                );
                await suite.screenshot(page, `signin-signed-in-${viewport.width}.png`);
                await Promise.all([page.waitForURL(`${suite.server.baseURL}/volunteer/dashboard`), home.click()]);
            } finally {
                await context.close();
            }
        }
    });

    test("names each login failure in words", async () => {
        const { context, page } = await suite.open(harness.viewports.phone, "/");
        try {
            const cases = [
                ["EmailAndPasswordRequired", /Enter both your e-mail address and your password/],
                ["InvalidCredentials", /do not match an account/],
                ["InternalError", /went wrong on our side/],
                ["SomethingElse", /Signing in did not work/],
            ];
            for (const [code, message] of cases) {
                await page.goto(`${suite.server.baseURL}/?error=${code}`);
                const alert = page.getByRole("alert");
                assert.ok(await alert.isVisible(), `a message for ${code}`);
                await harness.assertText(alert, message, code);
                assert.equal(await alert.locator("p:visible").count(), 1, `one message for ${code}`);
            }
        } finally {
            await context.close();
        }
    });
});
