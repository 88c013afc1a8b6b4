// Offline worker. Static assets are answered from a cache and refreshed behind it; the field pages
// (dashboard, appointments, poll forms) are fetched from the network first and kept, so a volunteer can open
// them with no signal. A page answered from the cache carries the time it was saved (data-saved-at on its
// <html>), and offline.mjs says so on the page.
//
// A module worker that imports nothing, so a browser without module workers runs the same file as a classic
// script (see offline.mjs).

const STATIC_CACHE = "doorstep-static-v1";
const PAGE_CACHE = "doorstep-pages-v1";
const OFFLINE_PAGE = "/static/offline.html";
const SAVED_AT = "X-Doorstep-Saved-At";
// Posts' images: an upload's name is never reused for other content, so one is kept by its path whatever
// query the listing adds, and the newest few are kept.
const IMAGE_CACHE = "doorstep-images-v1";
const KEPT_IMAGES = 40;

// Pages worth keeping for the field: the path alone decides.
const FIELD_PAGES = ["/volunteer/dashboard", "/volunteer/Addresses", "/poll"];
// What the poll form's script reads (the campaign's own questions), kept like the pages.
const POLL_QUESTIONS = "/poll/questions";

self.addEventListener("install", (event) => {
    event.waitUntil(
        caches
            .open(STATIC_CACHE)
            .then((cache) => cache.addAll([OFFLINE_PAGE, "/static/css/app.css"]))
            .then(() => self.skipWaiting()),
    );
});

self.addEventListener("activate", (event) => {
    const keep = new Set([STATIC_CACHE, PAGE_CACHE, IMAGE_CACHE]);
    event.waitUntil(
        caches
            .keys()
            .then((names) => Promise.all(names.filter((n) => !keep.has(n)).map((n) => caches.delete(n))))
            .then(() => self.clients.claim()),
    );
});

async function refreshAsset(cache, request) {
    const answer = await fetch(request);
    if (answer.ok) {
        await cache.put(request, answer.clone());
    }
    return answer;
}

// The cached copy at once, a fresh one for the next load; the network when nothing is cached.
async function staticAsset(event) {
    const cache = await caches.open(STATIC_CACHE);
    const hit = await cache.match(event.request);
    if (!hit) {
        return refreshAsset(cache, event.request);
    }
    event.waitUntil(refreshAsset(cache, event.request).catch(() => {}));
    return hit;
}

// Keeps a copy of a page answer with the time it was saved; never the sign-in page a lapsed session was
// sent to.
async function keepPage(cache, request, answer) {
    if (!answer.ok || answer.redirected) {
        return;
    }
    const headers = new Headers(answer.headers);
    headers.set(SAVED_AT, new Date().toISOString());
    const body = await answer.clone().arrayBuffer();
    await cache.put(request, new Response(body, { status: answer.status, headers }));
}

async function fromCache(request) {
    const saved = await (await caches.open(PAGE_CACHE)).match(request);
    if (!saved) {
        return null;
    }
    const html = (await saved.text()).replace(/<html\b/i, `<html data-saved-at="${saved.headers.get(SAVED_AT)}"`);
    const headers = new Headers(saved.headers);
    headers.delete("Content-Length");
    return new Response(html, { status: saved.status, headers });
}

// The network first, kept for later; without a network the saved copy (`saved`), or `otherwise`.
async function networkFirst(request, saved, otherwise) {
    let answer;
    try {
        answer = await fetch(request);
    } catch {
        return (await saved(request)) || otherwise();
    }
    // A proxy whose server is down answers 502 or 503: the saved copy serves better.
    if (answer.status >= 500) {
        return (await saved(request)) || answer;
    }
    await keepPage(await caches.open(PAGE_CACHE), request, answer);
    return answer;
}

function fieldPage(request) {
    return networkFirst(request, fromCache, offlinePage);
}

// What the poll form's script reads comes back as it was saved; without it the script asks the five.
function fieldData(request) {
    const saved = async (r) => (await caches.open(PAGE_CACHE)).match(r);
    return networkFirst(request, saved, () => Response.error());
}

async function offlinePage() {
    const page = await caches.match(OFFLINE_PAGE);
    return page || new Response("You are offline.", { status: 503, headers: { "Content-Type": "text/plain" } });
}

async function uploadedImage(request) {
    const cache = await caches.open(IMAGE_CACHE);
    const key = new URL(request.url);
    key.search = "";
    const hit = await cache.match(key.href);
    if (hit) {
        return hit;
    }
    const answer = await fetch(request);
    if (answer.ok && answer.status === 200) {
        await cache.put(key.href, answer.clone());
        const keys = await cache.keys();
        await Promise.all(keys.slice(0, Math.max(0, keys.length - KEPT_IMAGES)).map((k) => cache.delete(k)));
    }
    return answer;
}

self.addEventListener("fetch", (event) => {
    const request = event.request;
    const url = new URL(request.url);
    if (request.method !== "GET" || url.origin !== self.location.origin) {
        return;
    }
    if (url.pathname.startsWith("/static/")) {
        event.respondWith(staticAsset(event));
        return;
    }
    if (url.pathname === POLL_QUESTIONS) {
        event.respondWith(fieldData(request));
        return;
    }
    if (url.pathname.startsWith("/uploads/")) {
        event.respondWith(uploadedImage(request));
        return;
    }
    if (request.mode !== "navigate") {
        return;
    }
    if (url.pathname === "/logout") {
        // Personal pages leave the phone with the session.
        event.waitUntil(caches.delete(PAGE_CACHE));
        return;
    }
    if (FIELD_PAGES.includes(url.pathname)) {
        event.respondWith(fieldPage(request));
        return;
    }
    event.respondWith(fetch(request).catch(offlinePage));
});

// Fetches a same-origin field page or what its script reads and keeps it; whether it was kept.
async function keepOne(href) {
    const url = new URL(href, self.location.origin);
    if (url.origin !== self.location.origin) {
        return false;
    }
    const answer = await fetch(url.href, { credentials: "same-origin" }).catch(() => null);
    if (!answer || !answer.ok || answer.redirected) {
        return false;
    }
    await keepPage(await caches.open(PAGE_CACHE), url.href, answer);
    return true;
}

// The most assets one saved page brings along: its style sheets and scripts and the modules they import.
const MAX_PAGE_ASSETS = 64;

// Keeps the same-origin assets a page links, and every module its scripts import or name beside
// themselves (`new URL("./x", import.meta.url)`), so that a page kept without ever being opened, or whose
// scripts load a part later, works offline too.
async function keepAssets(html, base) {
    const statics = await caches.open(STATIC_CACHE);
    const queue = [...html.matchAll(/\b(?:src|href)="(\/static\/[^"]+)"/g)].map((m) => new URL(m[1], base).href);
    const seen = new Set();
    while (queue.length > 0 && seen.size < MAX_PAGE_ASSETS) {
        const href = queue.shift();
        if (seen.has(href) || new URL(href).origin !== self.location.origin) {
            continue;
        }
        seen.add(href);
        const answer = (await statics.match(href)) || (await refreshAsset(statics, href).catch(() => null));
        if (answer && /\.m?js$/.test(new URL(href).pathname)) {
            const text = await answer.clone().text();
            for (const m of text.matchAll(/(?:\bfrom\s*|\bimport\s*\(?\s*|\bnew URL\(\s*)"(\.{1,2}\/[^"]+)"/g)) {
                queue.push(new URL(m[1], href).href);
            }
        }
    }
}

// "Save my doors for offline" on the appointments page: every poll form it names (never another kind of
// page) with what the form loads, the campaign's questions once and the list itself; the page is told how
// many forms were kept.
async function keepDoors(data, port) {
    const pages = (data.pages || []).filter((href) => new URL(href, self.location.origin).pathname === "/poll");
    let saved = 0;
    for (const page of pages) {
        if (await keepOne(page)) {
            saved += 1;
        }
    }
    if (saved > 0) {
        const form = await (await caches.open(PAGE_CACHE)).match(new URL(pages[0], self.location.origin).href);
        if (form) {
            await keepAssets(await form.text(), pages[0]);
        }
        await keepOne(POLL_QUESTIONS);
    }
    if (data.list && new URL(data.list, self.location.origin).pathname === "/volunteer/Addresses") {
        await keepOne(data.list);
    }
    port?.postMessage({ saved, failed: pages.length - saved });
}

// A page that loaded before this worker took charge hands over its assets and, for a field page, itself; a
// page whose user is not the one before (who left without signing out) has the saved pages dropped.
self.addEventListener("message", (event) => {
    if (event.data?.type === "forget-pages") {
        event.waitUntil(caches.delete(PAGE_CACHE));
        return;
    }
    if (event.data?.type === "keep-doors") {
        event.waitUntil(keepDoors(event.data, event.ports[0]));
        return;
    }
    if (event.data?.type !== "keep") {
        return;
    }
    const assets = (event.data.assets || []).filter((a) => new URL(a).origin === self.location.origin);
    const page = event.data.page && new URL(event.data.page);
    event.waitUntil(
        (async () => {
            const statics = await caches.open(STATIC_CACHE);
            for (const asset of assets) {
                if (!(await statics.match(asset))) {
                    await refreshAsset(statics, asset).catch(() => {});
                }
            }
            if (page && page.origin === self.location.origin && FIELD_PAGES.includes(page.pathname)) {
                const answer = await fetch(page.href, { credentials: "same-origin" }).catch(() => null);
                if (answer) {
                    // What the page's scripts load later (the map's library) is kept before the page.
                    if (answer.ok) {
                        await keepAssets(await answer.clone().text(), page.href);
                    }
                    await keepPage(await caches.open(PAGE_CACHE), page.href, answer);
                }
                if (page.pathname === "/poll") {
                    const questions = new URL(POLL_QUESTIONS, page).href;
                    const data = await fetch(questions, { credentials: "same-origin" }).catch(() => null);
                    if (data) {
                        await keepPage(await caches.open(PAGE_CACHE), questions, data);
                    }
                }
            }
        })(),
    );
});
