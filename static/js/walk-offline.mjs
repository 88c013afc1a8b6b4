// "Save my doors for offline": the offline worker keeps the poll form of every open door of the chosen day,
// the campaign's questions and this list, so that each form opens with no signal, not only those opened
// before. Each card says what the phone holds for its door: a form kept for offline use, an answer or a knock
// waiting to send, an answer sent since the list was saved, so a saved copy of the list no longer offers the
// poll of a door just answered.
import { chosenDay, listedDoors } from "./listed-doors.mjs";
import { pending, rememberedUser } from "./outbox.mjs";

// The worker's page cache (sw.js).
const PAGE_CACHE = "doorstep-pages-v1";
const SAVE_TIMEOUT_MS = 120000;

const button = document.querySelector("[data-save-offline]");
const status = document.querySelector("[data-offline-status]");
const cards = () => Array.from(document.querySelectorAll("[data-appointment]"));
// Every waiting entry seen while this page is open, by id: the outbox forgets an entry once it is sent.
const known = new Map();
// Answers sent while this page is open.
const sent = new Map();

function remember() {
    const waiting = pending(localStorage, rememberedUser(localStorage));
    for (const entry of waiting) {
        known.set(entry.id, entry);
    }
    return waiting;
}

function plural(n, word) {
    return `${n} ${word}${n === 1 ? "" : "s"}`;
}

// Address id → the poll id of the form kept for it, from the worker's saved copies.
async function savedForms() {
    const forms = new Map();
    if (!("caches" in window) || !(await caches.has(PAGE_CACHE))) {
        return forms;
    }
    const cache = await caches.open(PAGE_CACHE);
    for (const card of cards()) {
        const saved = await cache.match(new URL(card.dataset.pollUrl, location.href).href);
        if (saved) {
            const pollID = /name="poll_id" value="(\d+)"/.exec(await saved.text());
            forms.set(card.dataset.addressId, pollID ? pollID[1] : "");
        }
    }
    return forms;
}

function field(entry, name) {
    return (entry.fields || []).find(([key]) => key === name)?.[1];
}

// Whether an outbox entry is the answer or the knock of this card's door.
function isFor(entry, card, forms) {
    if (entry.url === "/visits") {
        return field(entry, "address_id") === card.dataset.addressId;
    }
    const pollID = forms.get(card.dataset.addressId);
    return pollID ? field(entry, "poll_id") === pollID : entry.label === card.dataset.address;
}

function showTaken(card) {
    const link = card.querySelector("a.poll-button");
    if (!link) {
        return;
    }
    const taken = document.createElement("span");
    taken.className = "poll-button rounded bg-green-600 px-3 py-1 text-sm text-white";
    taken.setAttribute("aria-disabled", "true");
    const icon = document.createElement("i");
    icon.className = "fa-solid fa-circle-check";
    icon.setAttribute("aria-hidden", "true");
    taken.append(icon, "Poll Taken");
    link.replaceWith(taken);
    card.dataset.pollTaken = "true";
}

async function showStates() {
    remember();
    const forms = await savedForms();
    const waiting = remember();
    for (const card of cards()) {
        const state = card.querySelector("[data-door-state]");
        if (!state) {
            continue;
        }
        const mine = waiting.filter((e) => isFor(e, card, forms));
        const answerSent = [...sent.values()].some((e) => e.url !== "/visits" && isFor(e, card, forms));
        const texts = [];
        if (answerSent) {
            showTaken(card);
            texts.push("Answer sent.");
        }
        if (mine.some((e) => e.url !== "/visits")) {
            texts.push("Answer saved on this phone, waiting to send.");
            const label = card.querySelector("a.poll-button [data-poll-label]");
            if (label) {
                label.textContent = "Answer waiting";
            }
        }
        if (mine.some((e) => e.url === "/visits")) {
            texts.push("Knock saved on this phone, waiting to send.");
        }
        if (texts.length === 0 && card.dataset.pollTaken !== "true" && forms.has(card.dataset.addressId)) {
            texts.push("Poll form saved on this phone.");
        }
        state.textContent = texts.join(" ");
        state.hidden = texts.length === 0;
    }
}

// Asks the worker to keep the pages, and waits, bounded, for its count.
async function keep(pages) {
    const registration = await navigator.serviceWorker.ready;
    const channel = new MessageChannel();
    const answer = new Promise((resolve) => {
        channel.port1.onmessage = (event) => resolve(event.data);
        setTimeout(() => resolve({ saved: 0, failed: pages.length }), SAVE_TIMEOUT_MS);
    });
    registration.active.postMessage({ type: "keep-doors", pages, list: location.href }, [channel.port2]);
    return answer;
}

async function save() {
    if (!("serviceWorker" in navigator)) {
        status.textContent = "This browser cannot keep pages for offline use.";
        return;
    }
    const doors = listedDoors(document, chosenDay()).filter((d) => !d.pollTaken && d.pollUrl);
    if (doors.length === 0) {
        status.textContent = "No open doors on this day to save.";
        return;
    }
    button.disabled = true;
    status.textContent = `Saving ${plural(doors.length, "poll form")}…`;
    const pages = doors.map((d) => new URL(d.pollUrl, location.href).href);
    const { saved, failed } = await keep(pages);
    status.textContent =
        failed === 0
            ? `${plural(saved, "poll form")} saved on this phone: they open with no signal.`
            : `${saved} of ${plural(pages.length, "poll form")} saved; ${failed} could not be fetched. Try again with a signal.`;
    button.disabled = false;
    await showStates();
}

if (button && status) {
    // Before offline.mjs gets to send anything: what is waiting now.
    remember();
    button.disabled = false;
    button.addEventListener("click", save);
    document.addEventListener("doorstep:outbox", showStates);
    document.addEventListener("doorstep:user", showStates);
    document.addEventListener("doorstep:sent", (event) => {
        for (const id of event.detail?.ids || []) {
            const entry = known.get(id);
            if (entry) {
                sent.set(id, entry);
            }
        }
        showStates();
    });
    showStates();
}
