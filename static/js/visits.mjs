// Door outcomes on the appointments page: each card gets one-tap buttons for the knock's outcome, the door's
// history, and why it is listed; doors to revisit move after the new ones and do-not-knock doors are struck
// through. The history comes from /visits/doors. A tap made without a connection waits in the outbox with
// the poll answers and goes out with them (offline.mjs), carrying its submission id, so it is stored once.
import { enqueue, newSubmissionId, send, signedInUser } from "./outbox.mjs";

const TAPS = [
    ["not_home", "Not home", "fa-door-closed"],
    ["refused", "Refused", "fa-hand"],
    ["come_back", "Come back later", "fa-clock-rotate-left"],
    ["moved", "Moved or vacant", "fa-box-open"],
];

// Why a door to revisit is listed, with the day and time of its last knock when it has one: "Revisit: not home
// Tue 18:10".
const REVISIT = {
    not_home: ["Revisit: not home", "Revisit: not home at the last visit"],
    come_back: ["Revisit: asked to come back later,", "Revisit: asked to come back later"],
};

function whyListed(door) {
    const revisit = REVISIT[door.last];
    if (revisit) {
        return door.lastAt ? `${revisit[0]} ${door.lastAt}` : revisit[1];
    }
    return door.last ? "" : "New door";
}

function position(consented) {
    return new Promise((resolve) => {
        if (!consented || !navigator.geolocation) {
            resolve(undefined);
            return;
        }
        navigator.geolocation.getCurrentPosition(
            (p) => resolve(p.coords),
            () => resolve(undefined),
            { enableHighAccuracy: true, timeout: 5000, maximumAge: 60000 },
        );
    });
}

async function record(card, outcome, label, status) {
    const fields = [
        ["address_id", card.dataset.addressId],
        ["outcome", outcome],
        ["submission_id", newSubmissionId()],
    ];
    const coords = await position(localStorage.getItem("doorstep.share-position") === "yes");
    if (coords) {
        fields.push(["latitude", String(coords.latitude)]);
        fields.push(["longitude", String(coords.longitude)]);
        fields.push(["accuracy", String(coords.accuracy)]);
    }
    const entry = { id: fields[2][1], fields, label: card.dataset.address, url: "/visits" };
    const result = await send(entry);
    if (result.outcome === "stored") {
        status.textContent = `${label} recorded.`;
        return;
    }
    if (result.outcome === "refused") {
        status.textContent = `Not recorded: ${result.message || result.status}.`;
        return;
    }
    const { user } = await signedInUser(localStorage);
    if (!user) {
        status.textContent = "Not recorded: sign in again.";
        return;
    }
    enqueue(localStorage, user, entry);
    status.textContent = `${label} saved on the phone; it goes out when you are back online.`;
    document.dispatchEvent(new CustomEvent("doorstep:outbox"));
}

function addTaps(card) {
    const taps = card.querySelector("[data-visit-taps]");
    const status = document.createElement("p");
    status.className = "col-span-2 text-sm font-semibold text-slate-900";
    status.setAttribute("role", "status");
    for (const [outcome, label, icon] of TAPS) {
        const button = document.createElement("button");
        button.type = "button";
        button.className = "btn btn-secondary";
        button.dataset.visitOutcome = outcome;
        const i = document.createElement("i");
        i.className = `fa-solid ${icon}`;
        i.setAttribute("aria-hidden", "true");
        const hidden = document.createElement("span");
        hidden.className = "sr-only";
        hidden.textContent = ` at ${card.dataset.address}`;
        button.append(i, label, hidden);
        button.addEventListener("click", async () => {
            button.disabled = true;
            await record(card, outcome, label, status);
            button.disabled = false;
        });
        taps.append(button);
    }
    taps.append(status);
    taps.hidden = false;
}

function showDoor(card, door) {
    const why = card.querySelector("[data-visit-why]");
    const history = card.querySelector("[data-visit-history]");
    if (door.history) {
        history.textContent = door.history;
        history.hidden = false;
    }
    if (door.doNotKnock) {
        card.setAttribute("data-do-not-knock", "");
        card.querySelector(".appt-address")?.classList.add("line-through");
        why.textContent = `Do not knock: ${door.doNotKnock}`;
        why.classList.add("font-semibold", "text-red-800");
        why.hidden = false;
        card.querySelector("[data-visit-taps]").hidden = true;
        card.querySelector("[data-visit-link]")?.remove();
        return;
    }
    why.textContent = whyListed(door);
    why.hidden = why.textContent === "";
}

async function load() {
    const cards = Array.from(document.querySelectorAll("[data-appointment]"));
    if (cards.length === 0) {
        return;
    }
    let answer;
    try {
        const reply = await fetch("/visits/doors", {
            credentials: "same-origin",
            cache: "no-store",
            signal: AbortSignal.timeout(5000),
        });
        answer = reply.ok && new URL(reply.url).pathname === "/visits/doors" ? await reply.json() : undefined;
    } catch {
        answer = undefined;
    }
    if (answer && !answer.offered) {
        for (const link of document.querySelectorAll("[data-visit-link]")) {
            link.remove();
        }
        return;
    }
    const doors = new Map((answer?.doors || []).map((d) => [String(d.addressId), d]));
    for (const card of cards) {
        if (card.dataset.pollTaken !== "true") {
            addTaps(card);
        }
        const door = doors.get(card.dataset.addressId);
        if (door) {
            showDoor(card, door);
        }
    }
    // Doors to revisit go after the others of their list (a day's, once the page groups them by day), each
    // group in the order it was listed.
    const revisit = cards.filter((c) => REVISIT[doors.get(c.dataset.addressId)?.last]);
    for (const card of revisit) {
        card.parentElement.append(card);
    }
}

load();
