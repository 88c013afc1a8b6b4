// Offline worker. Static assets are served from a cache once seen; the field pages (dashboard, appointments,
// poll forms) are fetched from the network first and kept, so a volunteer can open them with no signal. A
// page served from the cache is remembered per window, and the page asks whether it was (see offline.mjs).
"use strict";

const STATIC_CACHE = "doorstep-static-v1";
const PAGE_CACHE = "doorstep-pages-v1";
const OFFLINE_PAGE = "/static/offline.html";
const SAVED_AT = "X-Doorstep-Saved-At";

// Pages worth keeping for the field: the path alone decides.
const FIELD_PAGES = ["/volunteer/dashboard", "/volunteer/Addresses", "/poll"];

// Window id -> when the page it shows was saved, for pages answered from the cache.
const servedFromCache = new Map();

self.addEventListener("install", (event) => {
    event.waitUntil(
        caches
            .open(STATIC_CACHE)
            .then((cache) => cache.add(OFFLINE_PAGE))
            .then(() => self.skipWaiting()),
    );
});

self.addEventListener("activate", (event) => {
    const keep = new Set([STATIC_CACHE, PAGE_CACHE]);
    event.waitUntil(
        caches
            .keys()
            .then((names) => Promise.all(names.filter((n) => !keep.has(n)).map((n) => caches.delete(n))))
            .then(() => self.clients.claim()),
    );
});

async function staticAsset(request) {
    const cache = await caches.open(STATIC_CACHE);
    const hit = await cache.match(request);
    if (hit) {
        return hit;
    }
    const answer = await fetch(request);
    if (answer.ok) {
        await cache.put(request, answer.clone());
    }
    return answer;
}

async function fieldPage(event) {
    const cache = await caches.open(PAGE_CACHE);
    try {
        const answer = await fetch(event.request);
        // Only the page itself is kept, never the sign-in page a lapsed session was sent to.
        if (answer.ok && !answer.redirected) {
            const headers = new Headers(answer.headers);
            headers.set(SAVED_AT, new Date().toISOString());
            const body = await answer.clone().arrayBuffer();
            await cache.put(event.request, new Response(body, { status: answer.status, headers }));
        }
        return answer;
    } catch (offline) {
        const saved = await cache.match(event.request);
        if (saved) {
            servedFromCache.set(event.resultingClientId, saved.headers.get(SAVED_AT));
            return saved;
        }
        return offlinePage();
    }
}

async function offlinePage() {
    const page = await caches.match(OFFLINE_PAGE);
    return page || new Response("You are offline.", { status: 503, headers: { "Content-Type": "text/plain" } });
}

self.addEventListener("fetch", (event) => {
    const request = event.request;
    const url = new URL(request.url);
    if (request.method !== "GET" || url.origin !== self.location.origin) {
        return;
    }
    if (url.pathname.startsWith("/static/")) {
        event.respondWith(staticAsset(request));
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
        event.respondWith(fieldPage(event));
        return;
    }
    event.respondWith(fetch(request).catch(offlinePage));
});

self.addEventListener("message", (event) => {
    if (event.data && event.data.type === "status" && event.source) {
        const savedAt = servedFromCache.get(event.source.id);
        servedFromCache.delete(event.source.id);
        event.source.postMessage({ type: "status", fromCache: savedAt !== undefined, savedAt: savedAt || null });
    }
});
