// On every signed-in page: installs the offline worker, says when the page came from the phone's saved copy,
// and sends poll answers that wait in the outbox, at each page load and whenever the connection returns.
import { badgeText, flush, pending } from "/static/js/outbox.mjs";

function notice(id, kind) {
    let box = document.getElementById(id);
    if (!box) {
        box = document.createElement("div");
        box.id = id;
        box.className = `alert ${kind} mb-4`;
        box.setAttribute("role", "status");
        document.getElementById("main")?.prepend(box);
    }
    return box;
}

function showOutbox(refused = []) {
    const waiting = pending(localStorage).length;
    const box = document.getElementById("outbox-badge");
    if (waiting === 0 && refused.length === 0) {
        box?.remove();
        return;
    }
    const text = [];
    if (waiting > 0) {
        text.push(`${badgeText(waiting)}.`);
        text.push(navigator.onLine ? "Sign in again if this stays." : "They go out when you are back online.");
    }
    for (const r of refused) {
        text.push(`The server refused the answer for ${r.entry.label}: ${r.result.message || r.result.status}.`);
    }
    notice("outbox-badge", waiting > 0 ? "alert-info" : "alert-error").textContent = text.join(" ");
}

let flushing = false;
async function sendWaiting() {
    if (flushing || pending(localStorage).length === 0) {
        showOutbox();
        return;
    }
    flushing = true;
    try {
        const { refused } = await flush(localStorage);
        showOutbox(refused);
    } finally {
        flushing = false;
    }
}

function askWhereThePageCameFrom() {
    navigator.serviceWorker.addEventListener("message", (event) => {
        if (event.data?.type === "status" && event.data.fromCache) {
            const saved = event.data.savedAt ? new Date(event.data.savedAt) : null;
            const when = saved ? saved.toLocaleString([], { dateStyle: "medium", timeStyle: "short" }) : "earlier";
            notice("offline-banner", "alert-info").textContent =
                `You are offline. This is the copy saved on this phone on ${when}.`;
        }
    });
    navigator.serviceWorker.controller?.postMessage({ type: "status" });
}

if ("serviceWorker" in navigator) {
    navigator.serviceWorker.register("/sw.js").catch(() => {});
    askWhereThePageCameFrom();
}
window.addEventListener("online", sendWaiting);
window.addEventListener("offline", () => showOutbox());
document.addEventListener("doorstep:outbox", () => showOutbox());
sendWaiting();
