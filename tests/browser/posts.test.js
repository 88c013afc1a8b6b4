// An organiser writes a post with a picture from the phone: the composer previews the picture, sends it once
// with its progress shown, and the board lists the post with its image; without scripts the form still posts.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const harness = require("./harness");

const password = "posts-board-42";

// A PNG of two coloured halves, drawn by the browser itself.
async function pictureBytes(page, width, height) {
    const data = await page.evaluate(
        ([w, h]) => {
            const canvas = document.createElement("canvas");
            canvas.width = w;
            canvas.height = h;
            const g = canvas.getContext("2d");
            g.fillStyle = "#1d4ed8";
            g.fillRect(0, 0, w, h);
            g.fillStyle = "#f59e0b";
            g.fillRect(0, h / 2, w, h / 2);
            return canvas.toDataURL("image/png").split(",")[1];
        },
        [width, height],
    );
    return Buffer.from(data, "base64");
}

async function postsPage(suite, viewport, options = {}) {
    const context = await suite.newContext({ viewport, ...options });
    await harness.signInAdmin(suite, context, { first: "Pat", last: "Poster", password });
    const page = await context.newPage();
    const response = await page.goto(`${suite.server.baseURL}/posts`);
    assert.equal(response.status(), 200, "GET /posts");
    return { context, page };
}

describe("posts board", () => {
    const suite = harness.serverSuite("posts");

    test("a picture chosen in the composer is previewed, sent once and listed", async () => {
        const { context, page } = await postsPage(suite, harness.viewports.phone);
        try {
            await harness.assertText(page.getByRole("heading", { level: 1 }), "Posts");
            await harness.assertText(page.getByText("No posts yet"), /No posts yet/);
            await harness.assertText(page.locator("#image-hint"), /JPG, PNG, GIF or WebP/);
            const nav = page.getByRole("navigation", { name: "Admin" });
            assert.deepEqual(await nav.locator('[aria-current="page"]').allInnerTexts(), ["Posts"]);
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the empty board");
            await suite.screenshot(page, "posts-empty-360.png");

            // A picture wider than the phone, named as a phone names it.
            const picture = await pictureBytes(page, 1600, 900);
            await page.getByLabel("Message").fill("Focus streets today: Elm and Oak.\nHand out the new leaflet.");
            await page
                .getByLabel(/^Image/)
                .setInputFiles({ name: "LEAFLET.PNG", mimeType: "image/png", buffer: picture });
            const preview = page.getByRole("img", { name: "Preview of the chosen image" });
            await preview.waitFor({ state: "visible" });
            const drawn = await preview.evaluate((canvas) => {
                const g = canvas.getContext("2d");
                const at = (y) => Array.from(g.getImageData(canvas.width / 2, y, 1, 1).data.slice(0, 3));
                return { top: at(canvas.height / 4), bottom: at((canvas.height * 3) / 4), width: canvas.width };
            });
            assert.deepEqual(drawn.top, [0x1d, 0x4e, 0xd8], "the preview shows the picture's top half");
            assert.deepEqual(drawn.bottom, [0xf5, 0x9e, 0x0b], "the preview shows the picture's bottom half");
            const previewBox = await preview.boundingBox();
            assert.ok(
                previewBox.x + previewBox.width <= 360,
                `the preview fits the phone: ${JSON.stringify(previewBox)}`,
            );
            await harness.assertText(page.locator("[data-preview-name]"), /LEAFLET\.PNG/);
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the composer with its preview");
            await suite.screenshot(page, "posts-preview-360.png");

            // Hold the upload back while the button is pressed again: one request only.
            const posted = [];
            let release;
            const held = new Promise((resolve) => {
                release = resolve;
            });
            await page.route("**/posts", async (route) => {
                if (route.request().method() === "POST") {
                    posted.push(route.request());
                    await held;
                }
                await route.continue();
            });
            const send = page.getByRole("button", { name: "Publish" });
            await send.scrollIntoViewIfNeeded();
            await harness.assertTouchTarget(page, send, "publish button");
            await send.click();
            const sending = page.getByRole("button", { name: "Sending…" });
            await sending.waitFor();
            assert.ok(await sending.isDisabled(), "the button cannot be pressed while sending");
            assert.ok(await page.locator("[data-progress]").isVisible(), "the progress is shown");
            await sending.click({ force: true });
            await suite.screenshot(page, "posts-sending-360.png");
            release();
            // The composer loads the board again once the post is stored.
            const post = page.locator("article[data-post]");
            await post.waitFor();
            assert.equal(posted.length, 1, "one POST for one post");
            await page.unroute("**/posts");
            assert.equal(await post.count(), 1);
            await harness.assertText(
                post,
                /Pat Poster[\s\S]*Focus streets today: Elm and Oak\.\nHand out the new leaflet\./,
            );
            const image = post.getByRole("img", { name: "Image of the post" });
            assert.equal(await image.getAttribute("loading"), "lazy");
            // Wider than a listing needs: the board shows its 1280 px copy and links the picture as sent.
            assert.match(await image.getAttribute("src"), /^\/uploads\/[0-9]+_[0-9]+\.view\.jpg\?t=[0-9]+$/);
            assert.match(
                await post.getByRole("link", { name: "Open the post's image full size" }).getAttribute("href"),
                /^\/uploads\/[0-9]+_[0-9]+\.png\?t=[0-9]+$/,
            );
            await image.scrollIntoViewIfNeeded();
            await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await image.elementHandle());
            assert.equal(await image.evaluate((img) => img.naturalWidth), 1280, "the listing's copy of the picture");
            const imageBox = await image.boundingBox();
            assert.ok(imageBox.width <= 360, `the image is never wider than the screen: ${imageBox.width}`);
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the board with the post");
            await suite.screenshot(page, "posts-listed-360.png");

            await page.setViewportSize(harness.viewports.desktop);
            await harness.assertReadableLayout(page);
            await harness.assertAccessible(page, "the board at 1280 px");
            await suite.screenshot(page, "posts-listed-1280.png");
        } finally {
            await context.close();
        }
    });

    test("a file that is not a picture is refused in the composer and by the server", async () => {
        const { context, page } = await postsPage(suite, harness.viewports.phone);
        try {
            await page.getByLabel("Message").fill("A map");
            const input = page.getByLabel(/^Image/);
            await input.setInputFiles({ name: "map.bmp", mimeType: "image/bmp", buffer: Buffer.from("BM not really") });
            assert.ok(await page.locator("[data-image-error]").isVisible(), "the composer names the accepted types");
            assert.equal(await input.evaluate((el) => el.validity.valid), false, "the form will not send it");
            await suite.screenshot(page, "posts-refused-360.png");

            // A text file under a picture's name passes the composer; the server refuses it and stores nothing.
            await input.setInputFiles({
                name: "notes.jpg",
                mimeType: "image/jpeg",
                buffer: Buffer.from("milk, eggs\n"),
            });
            await page.getByRole("button", { name: "Publish" }).click();
            await harness.assertText(page.locator("[data-post-error-text]"), /^This file is not a picture/);
            assert.equal(await page.getByLabel("Message").inputValue(), "A map", "the message is kept");
            await harness.checkBothSizes(suite, page, "posts-not-a-picture");
        } finally {
            await context.close();
        }
    });

    test("without scripts the form posts a picture and the board lists it", async () => {
        const { context, page } = await postsPage(suite, harness.viewports.desktop, { javaScriptEnabled: false });
        try {
            await page.getByLabel("Message").fill("Posted without scripts");
            await page.getByLabel(/^Image/).setInputFiles({
                name: "dot.gif",
                mimeType: "image/gif",
                buffer: Buffer.from("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==", "base64"),
            });
            await page.getByRole("button", { name: "Publish" }).click();
            const post = page.locator("article[data-post]");
            await post.waitFor();
            await harness.assertText(post, /Posted without scripts/);
            assert.match(await post.locator("img").getAttribute("src"), /^\/uploads\/[0-9]+_[0-9]+\.gif\?t=[0-9]+$/);
        } finally {
            await context.close();
        }
    });

    test("the author edits a post in place, a refusal shown above the form, and deletes it with its image", async () => {
        const { context, page } = await postsPage(suite, harness.viewports.phone);
        try {
            const picture = await pictureBytes(page, 400, 300);
            await page.getByLabel("Message").fill("Meet at the library at 9.");
            await page.getByLabel(/^Image/).setInputFiles({ name: "map.png", mimeType: "image/png", buffer: picture });
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/posts`),
                page.getByRole("button", { name: "Publish" }).click(),
            ]);
            const post = page.locator("article[data-post]");
            await post.waitFor();
            const imageURL = (await post.getByRole("img", { name: "Image of the post" }).getAttribute("src")).split(
                "?",
            )[0];

            await post.getByText("Edit", { exact: true }).click();
            const edit = post.locator("form[action='/posts/edit']");
            await edit.getByLabel("Message").fill("Meet at the park at 10.");
            await edit.getByLabel(/New image/).setInputFiles({
                name: "notes.jpg",
                mimeType: "image/jpeg",
                buffer: Buffer.from("Shopping list: milk, eggs.\n"),
            });
            await edit.getByRole("button", { name: "Save changes" }).click();
            await harness.assertText(edit.locator("[data-form-error]"), /This file is not a picture/);
            assert.equal(await edit.getByLabel("Message").inputValue(), "Meet at the park at 10.", "the edit is kept");
            await harness.checkBothSizes(suite, page, "posts-edit-refused");

            await edit.getByLabel(/New image/).setInputFiles([]);
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/posts`),
                edit.getByRole("button", { name: "Save changes" }).click(),
            ]);
            await harness.assertText(page.locator("article[data-post] p.mt-3"), "Meet at the park at 10.");
            assert.equal((await context.request.get(`${suite.server.baseURL}${imageURL}`)).status(), 200);

            await page.locator("article[data-post]").getByText("Delete", { exact: true }).click();
            await harness.checkBothSizes(suite, page, "posts-delete-confirm");
            await Promise.all([
                page.waitForURL(`${suite.server.baseURL}/posts`),
                page.getByRole("button", { name: "Delete the post" }).click(),
            ]);
            await harness.assertText(page.getByText("No posts yet"), /No posts yet/);
            assert.equal(
                (await context.request.get(`${suite.server.baseURL}${imageURL}`)).status(),
                404,
                "the image went too",
            );
        } finally {
            await context.close();
        }
    });

    test("a volunteer's dashboard shows a large picture from its copy, kept offline whatever its query", async () => {
        const admin = await postsPage(suite, harness.viewports.desktop);
        const volunteerContext = await suite.newContext({ viewport: harness.viewports.phone });
        try {
            const picture = await pictureBytes(admin.page, 2400, 1200);
            await admin.page.getByLabel("Message").fill("Tonight's streets.");
            await admin.page
                .getByLabel(/^Image/)
                .setInputFiles({ name: "streets.png", mimeType: "image/png", buffer: picture });
            await Promise.all([
                admin.page.waitForURL(`${suite.server.baseURL}/posts`),
                admin.page.getByRole("button", { name: "Publish" }).click(),
            ]);
            const adminEmail = suite.sql("SELECT email FROM users WHERE role_id = 1 ORDER BY user_id DESC LIMIT 1");
            const code = `PX-${Date.now()}`;
            suite.sql(`UPDATE users SET admin_code = '${code}' WHERE email = '${adminEmail}'`);
            const email = harness.uniqueEmail("vera");
            const base = suite.server.baseURL;
            const form = {
                first_name: "Vera",
                last_name: "Reader",
                email,
                phone: "",
                password,
                role: "3",
                admin_code: code,
            };
            assert.equal(
                (await volunteerContext.request.post(`${base}/register`, { form, maxRedirects: 0 })).status(),
                303,
            );
            const signedIn = await volunteerContext.request.post(`${base}/login`, {
                form: { email, password },
                maxRedirects: 0,
            });
            assert.equal(signedIn.headers().location, "/volunteer/dashboard");

            const page = await volunteerContext.newPage();
            await page.goto(`${base}/volunteer/dashboard`);
            await harness.savedForOffline(page);
            const image = page.locator("article img").first();
            const src = await image.getAttribute("src");
            assert.match(src, /^\/uploads\/[0-9]+_[0-9]+\.view\.jpg\?t=[0-9]+$/);
            const path = src.split("?")[0];
            await page.waitForFunction(
                async (key) => Boolean(await (await caches.open("doorstep-images-v1")).match(key)),
                path,
            );
            // The next view asks for a new ?t=, and the worker answers it from the copy it keeps.
            const [answer] = await Promise.all([page.waitForResponse((r) => r.url().includes(path)), page.reload()]);
            assert.ok(answer.fromServiceWorker(), "the picture came from the offline worker");
            assert.notEqual(await page.locator("article img").first().getAttribute("src"), src);
            // Names and texts of any length wrap inside the card.
            suite.sql(`UPDATE users SET first_name = repeat('W', 400) WHERE email = '${adminEmail}'`);
            suite.sql(
                `UPDATE post SET content = repeat('x', 3000) FROM users u WHERE u.user_id = post.author_id AND u.email = '${adminEmail}'`,
            );
            await page.reload();
            await harness.checkBothSizes(suite, page, "posts-volunteer-dashboard");
            await admin.page.reload();
            await harness.checkBothSizes(suite, admin.page, "posts-long-texts");
        } finally {
            await volunteerContext.close();
            await admin.context.close();
        }
    });
});
