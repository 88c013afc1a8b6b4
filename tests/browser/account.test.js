// A new organiser registers, signs in, finds the dashboard on a phone and on a
// desktop, edits their profile and signs out again.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const harness = require("./harness");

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

    test("register, sign in, use the dashboard at both widths, edit the profile, sign out", async () => {
        const email = `robin.${crypto.randomBytes(4).toString("hex")}@example.org`;
        const password = "doors-knocked-42";
        const { context, page } = await suite.open(harness.viewports.phone, "/register");
        try {
            await page.getByLabel("First name").fill("Robin");
            await page.getByLabel("Last name").fill("Tester");
            await page.getByLabel("E-mail address").fill(email);
            await page.getByLabel("Phone").fill("403-555-0100");
            await page.getByLabel("Password").fill(password);
            await page.getByLabel("Admin", { exact: true }).check();
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/`),
                page.getByRole("button", { name: "Create account" }).click(),
            ]);

            await page.getByLabel("E-mail address").fill(email);
            await page.getByLabel("Password").fill(password);
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/dashboard`),
                page.getByRole("button", { name: "Sign in" }).click(),
            ]);
            assert.equal(await page.getByRole("heading", { level: 1 }).innerText(), "Welcome back, Robin");
            const figures = await page.locator("dl .stat-value").allInnerTexts();
            assert.deepEqual(figures.slice(0, 4), ["0", "$0.00", "0", "0%"], "a new campaign's figures");

            const nav = page.getByRole("navigation", { name: "Admin" });
            const entries = ["Dashboard", "Volunteers", "Teams", "Addresses", "Posts"];
            for (const viewport of [harness.viewports.phone, harness.viewports.desktop]) {
                await page.setViewportSize(viewport);
                await harness.assertReadableLayout(page);
                for (const entry of entries) {
                    await harness.assertTouchTarget(page, nav.getByRole("link", { name: entry }), `${entry} entry`);
                }
                assert.equal(await nav.locator('[aria-current="page"]').innerText(), "Dashboard");
                await harness.assertTouchTarget(page, page.getByRole("link", { name: "Sign out" }), "sign-out link");
                await suite.screenshot(page, `dashboard-${viewport.width}.png`);
            }
            const navBox = await nav.boundingBox();
            assert.ok(navBox.y < 80, "on a desktop the navigation sits in the header");
            await page.setViewportSize(harness.viewports.phone);
            const phoneNavBox = await nav.boundingBox();
            assert.ok(
                phoneNavBox.y + phoneNavBox.height === harness.viewports.phone.height,
                "on a phone the navigation is a bar along the bottom edge",
            );

            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/profile`),
                page.getByRole("link", { name: "Profile of Robin" }).click(),
            ]);
            assert.equal(await page.getByRole("status").count(), 0, "no confirmation before saving");
            await harness.assertReadableLayout(page);
            await page.getByLabel("Last name").fill("Tester-Smith");
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/profile?success=1`),
                page.getByRole("button", { name: "Save changes" }).click(),
            ]);
            assert.match(await page.getByRole("status").innerText(), /Your profile has been saved/);
            assert.match(await page.getByRole("region", { name: "Account" }).innerText(), /Robin Tester-Smith/);
            await harness.assertReadableLayout(page);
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
});
