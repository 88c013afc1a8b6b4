// On every signed-in page: installs the offline worker, says when the page came from the phone's saved copy,
// and sends poll answers that wait in the outbox, at each page load and whenever the connection returns.
// Only the signed-in user's answers are shown and sent, so the server is asked who that is first.
import { badgeText, flush, forgetDrafts, hasWork, pending, rememberedUser, signedInUser } from "./outbox.mjs";

// Nobody's until the server (or, without one, the phone's memory) has said whose page this is.
let user = null;

function notice(id, kind) {
    let box = document.getElementById(id);
    if (!box) {
        box = document.createElement("div");
        box.id = id;
        box.setAttribute("role", "status");
        document.getElementById("main")?.prepend(box);
    }
    box.className = `alert ${kind} mb-4`;
    return box;
}

function showOutbox(refused = []) {
    const waiting = pending(localStorage, user).length;
    const box = document.getElementById("outbox-badge");
    if (waiting === 0 && refused.length === 0) {
        box?.remove();
        return;
    }
    const text = [];
    if (waiting > 0) {
        text.push(`${badgeText(waiting)}.`);
        text.push(
            navigator.onLine ? "They go out as soon as the server answers." : "They go out when you are back online.",
        );
    }
    for (const r of refused) {
        text.push(`The server refused the answer for ${r.entry.label}: ${r.result.message || r.result.status}.`);
    }
    notice("outbox-badge", waiting > 0 ? "alert-info" : "alert-error").textContent = text.join(" ");
}

let flushing = false;
async function sendWaiting() {
    if (flushing) {
        return;
    }
    flushing = true;
    try {
        const remembered = rememberedUser(localStorage);
        const who = await signedInUser(localStorage);
        user = who.user;
        if (who.confirmed && user && user !== remembered) {
            // Someone else was signed in here and left without signing out (their session lapsed): their
            // drafts and saved pages go as a sign-out would have taken them.
            if (remembered) {
                forgetDrafts(localStorage);
                navigator.serviceWorker?.controller?.postMessage({ type: "forget-pages" });
            }
            document.dispatchEvent(new CustomEvent("doorstep:user", { detail: { user } }));
        }
        if (!who.confirmed || !hasWork(localStorage, user)) {
            showOutbox();
            return;
        }
        const { refused, stored } = await flush(localStorage, user);
        showOutbox(refused);
        if (stored.length > 0) {
            document.dispatchEvent(new CustomEvent("doorstep:sent", { detail: { ids: stored } }));
            // The saved appointments list showed these doors still open: the worker keeps a fresh one.
            navigator.serviceWorker?.controller?.postMessage({
                type: "keep",
                assets: [],
                page: new URL("/volunteer/Addresses", location.href).href,
            });
        }
    } finally {
        flushing = false;
    }
}

// The worker marks a page it answered from its cache with the time the copy was saved.
function sayWhenSaved() {
    const savedAt = document.documentElement.dataset.savedAt;
    if (!savedAt) {
        return;
    }
    const saved = new Date(savedAt);
    const when = Number.isNaN(saved.getTime())
        ? "earlier"
        : saved.toLocaleString([], { dateStyle: "medium", timeStyle: "short" });
    notice("offline-banner", "alert-info").textContent =
        `You are offline. This is the copy saved on this phone on ${when}.`;
}

// A page loaded before the worker took charge went past it: its assets and the page itself are handed to
// the worker to keep, so the first visit is enough to open it offline later. The page's own timing says
// whether the worker fetched it: a worker that took charge while the page was on its way did not.
async function keepThisPage() {
    const controlled = performance.getEntriesByType("navigation")[0]?.workerStart > 0;
    const registration = await navigator.serviceWorker.ready;
    const assets = performance
        .getEntriesByType("resource")
        .map((e) => new URL(e.name))
        .filter((u) => u.origin === location.origin && u.pathname.startsWith("/static/"))
        .map((u) => u.href);
    registration.active?.postMessage({ type: "keep", assets, page: controlled ? null : location.href });
}

sayWhenSaved();
if ("serviceWorker" in navigator) {
    navigator.serviceWorker
        .register("/sw.js", { type: "module" })
        .catch(() => navigator.serviceWorker.register("/sw.js"))
        .then(keepThisPage)
        .catch(() => {});
}
window.addEventListener("online", sendWaiting);
// A server that is down while the phone stays online gives no event: waiting answers are tried again now
// and then while a page is open.
setInterval(() => {
    if (hasWork(localStorage, user)) {
        sendWaiting();
    }
}, 30000);
window.addEventListener("offline", () => showOutbox());
document.addEventListener("doorstep:outbox", () => showOutbox());
// "Stay and send now" in the sign-out prompt (app.js).
document.addEventListener("doorstep:send-now", sendWaiting);
sendWaiting();
