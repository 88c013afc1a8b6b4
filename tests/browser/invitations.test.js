// Joining when registration is closed to all but volunteers: the registration form offers what is open, an
// admin makes an invitation and its holder registers as an admin; and the sign-in page past too many failed
// attempts, still usable once the wait is over.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const harness = require("./harness");

// A bcrypt hash (cost 4) of "outside one", for an admin made without the closed registration.
const adminHash = "$2a$04$abcdefghijklmnopqrstuuvaf1Q0RWGexICFN.MhjzypYsdDHfBUS";

describe("closed registration and invitations", () => {
    const suite = harness.serverSuite("invitations", { REGISTRATION_ROLES: "3", LOGIN_ACCOUNT_FAILURES: "2" });

    for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
        test(`the registration form offers only the open roles at ${viewport.width} px`, async () => {
            const { context, page } = await suite.open(viewport, "/register");
            try {
                const volunteer = page.getByLabel("Volunteer", { exact: true });
                await harness.assertText(page.locator("[data-role-options]"), "Volunteer");
                assert.ok(await volunteer.isChecked(), "the one open role is chosen");
                assert.equal(await page.getByLabel("Admin", { exact: true }).count(), 0, "no admin choice");
                assert.equal(await page.getByLabel("Team lead", { exact: true }).count(), 0, "no team lead choice");
                assert.ok(await page.getByLabel("Admin code").isVisible(), "the volunteer's admin code field");
                const choice = page.locator('label:has(input[name="role"][value="3"])');
                await choice.scrollIntoViewIfNeeded();
                await harness.assertTouchTarget(page, choice, "volunteer choice");
                assert.ok(await page.getByRole("link", { name: "Use your invitation" }).isVisible());
                await harness.assertReadableLayout(page);
                await harness.assertAccessible(page, `the registration form with one role at ${viewport.width} px`);
                await suite.screenshot(page, `register-closed-${viewport.width}.png`);
            } finally {
                await context.close();
            }
        });
    }

    test("an admin invites, and the invited person registers as an admin", async () => {
        const email = harness.uniqueEmail("ada");
        suite.sql(
            `INSERT INTO users (first_name, last_name, email, phone, password, role_id) ` +
                `VALUES ('Ada', 'Admin', '${email}', '', '${adminHash}', 1)`,
        );
        const { context, page } = await suite.open(harness.viewports.phone, "/");
        let link;
        try {
            await harness.signIn(suite, page, { email, password: "outside one" }, "/dashboard");
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/invitations`),
                page.getByRole("link", { name: "Invite an admin" }).click(),
            ]);
            for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
                await page.setViewportSize(viewport);
                await harness.assertReadableLayout(page);
                await harness.assertAccessible(page, `the invitation page at ${viewport.width} px`);
                await suite.screenshot(page, `invitations-${viewport.width}.png`);
            }
            await page.setViewportSize(harness.viewports.phone);
            const make = page.getByRole("button", { name: "Make an invitation" });
            await harness.assertTouchTarget(page, make, "the invitation button");
            await Promise.all([page.waitForLoadState("load"), make.click()]);
            const shown = page.getByRole("region", { name: "Your invitation" });
            await harness.assertText(shown, /Send this link/);
            // The answer is shown in place: the page's script writes the whole address once it has run.
            await page.waitForFunction(
                (base) => document.querySelector("#invitation-link").textContent.trim().startsWith(`${base}/`),
                suite.server.baseURL,
            );
            link = (await page.locator("#invitation-link").innerText()).trim();
            assert.match(link, /\/register\/invitation\?code=[A-Za-z0-9_-]{43}$/);
            assert.ok(link.startsWith(`${suite.server.baseURL}/`), `a whole address to open: ${link}`);
            await harness.assertTouchTarget(page, page.getByRole("button", { name: "Copy link" }), "copy button");
            for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
                await page.setViewportSize(viewport);
                await harness.assertReadableLayout(page);
                await harness.assertAccessible(page, `a new invitation at ${viewport.width} px`);
                await suite.screenshot(page, `invitation-made-${viewport.width}.png`);
            }
        } finally {
            await context.close();
        }

        const invited = harness.uniqueEmail("ina");
        const guest = await suite.open(harness.viewports.phone, link.slice(link.indexOf("/register/invitation")));
        try {
            const { page } = guest;
            const code = page.getByLabel("Invitation code");
            assert.equal(await code.inputValue(), link.slice(link.indexOf("code=") + 5), "the code from the link");
            for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
                await page.setViewportSize(viewport);
                await harness.assertReadableLayout(page);
                await harness.assertAccessible(page, `the invited registration at ${viewport.width} px`);
                await suite.screenshot(page, `register-invited-${viewport.width}.png`);
            }
            await page.setViewportSize(harness.viewports.phone);
            await page.getByLabel("First name").fill("Ina");
            await page.getByLabel("Last name").fill("Vite");
            await page.getByLabel("E-mail address").fill(invited);
            await page.getByLabel("Password").fill("invited-42");
            const submit = page.getByRole("button", { name: "Create admin account" });
            await submit.scrollIntoViewIfNeeded();
            await harness.assertTouchTarget(page, submit, "the create button");
            await Promise.all([page.waitForURL(`${suite.server.baseURL}/`), submit.click()]);
            await harness.assertText(page.getByRole("status").first(), /Your account has been created/);
            await harness.signIn(suite, page, { email: invited, password: "invited-42" }, "/dashboard");
        } finally {
            await guest.context.close();
        }
    });

    for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
        test(`too many failed sign-ins are told in words at ${viewport.width} px`, async () => {
            const email = harness.uniqueEmail("guess");
            const { context, page } = await suite.open(viewport, "/");
            try {
                for (let i = 0; i < 2; i++) {
                    await page.getByLabel("E-mail address").fill(email);
                    await page.getByLabel("Password").fill("wrong");
                    await Promise.all([
                        page.waitForURL(/\/\?error=InvalidCredentials$/),
                        page.getByRole("button", { name: "Sign in" }).click(),
                    ]);
                }
                await page.getByLabel("E-mail address").fill(email);
                await page.getByLabel("Password").fill("wrong");
                const [answer] = await Promise.all([
                    page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/login")),
                    page.getByRole("button", { name: "Sign in" }).click(),
                ]);
                assert.equal(answer.status(), 429);
                await page.waitForLoadState("load");
                const alert = page.getByRole("alert");
                await harness.assertText(alert, /^Too many sign-in attempts\. Try again in 15 minutes\.$/);
                const box = await alert.boundingBox();
                assert.ok(box.y + box.height <= viewport.height, "the message shows without scrolling");
                await harness.assertTouchTarget(page, page.getByLabel("E-mail address"), "e-mail field");
                assert.equal(await page.getByLabel("E-mail address").inputValue(), email, "the address is kept");
                await harness.assertTouchTarget(page, page.getByRole("button", { name: "Sign in" }), "sign-in button");
                await harness.assertReadableLayout(page);
                await harness.assertAccessible(page, `the sign-in page refusing at ${viewport.width} px`);
                await suite.screenshot(page, `signin-refused-${viewport.width}.png`);
            } finally {
                await context.close();
            }
        });
    }
});
