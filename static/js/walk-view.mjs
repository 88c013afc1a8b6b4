// "Walk order": the chosen day's open doors slot by slot (the hour they are due), the shortest walk within
// each from where the volunteer stands (when they allow the location) or from the first door. "Next door"
// travels with the door it leads from: the door's card is highlighted, scrolled into view whole, and carries
// the button, and the map highlights its marker (field-map.mjs listens for "doorstep:walk"). Doors more than
// an hour overdue keep their place and are marked late.
import { chosenDay, listedDoors, localDate } from "./listed-doors.mjs";
import { isLate, slotWalkOrder } from "./walk.mjs";

const CURRENT = ["ring-4", "ring-amber-400"];

function position() {
    return new Promise((resolve) => {
        if (!navigator.geolocation) {
            resolve(undefined);
            return;
        }
        navigator.geolocation.getCurrentPosition(
            (p) => resolve({ lat: p.coords.latitude, lng: p.coords.longitude }),
            () => resolve(undefined),
            { enableHighAccuracy: true, timeout: 8000, maximumAge: 60000 },
        );
    });
}

// The late mark beside a card's time, once.
function markLate(door) {
    const when = door.el.querySelector(".appt-when");
    if (!when || when.querySelector("[data-late]")) {
        return;
    }
    const mark = document.createElement("span");
    mark.dataset.late = "";
    mark.className = "rounded-full bg-red-100 px-2 text-sm font-semibold text-red-900";
    mark.textContent = "Late";
    when.append(mark);
}

function open(door) {
    return !door.pollTaken && !door.el.hasAttribute("data-do-not-knock");
}

function unmark() {
    for (const card of document.querySelectorAll("[data-walk-current]")) {
        card.removeAttribute("data-walk-current");
        card.classList.remove(...CURRENT);
    }
}

function show(view, doors, order, step) {
    const now = new Date();
    const list = view.querySelector("[data-walk-list]");
    list.replaceChildren(
        ...order.map((i, k) => {
            const item = document.createElement("li");
            const door = doors[i];
            item.textContent = [door.address, door.time, isLate(door, now) ? "late" : ""].filter(Boolean).join(" · ");
            if (k === step) {
                item.setAttribute("aria-current", "step");
            }
            return item;
        }),
    );
    const status = view.querySelector("[data-walk-status]");
    const next = document.querySelector("[data-walk-next]");
    unmark();
    if (order.length === 0) {
        status.textContent = "No open doors on this day.";
        next.hidden = true;
        view.querySelector("[data-walk-start]").after(next);
        return;
    }
    const door = doors[order[step]];
    status.textContent = `Door ${step + 1} of ${order.length}: ${door.address}`;
    door.el.setAttribute("data-walk-current", "");
    door.el.classList.add(...CURRENT);
    // The button goes with the door, under its heading, so the next tap is where the eyes are.
    const hadFocus = document.activeElement === next;
    door.el.querySelector(".appt-head").after(next);
    next.hidden = step + 1 >= order.length;
    if (hadFocus && !next.hidden) {
        next.focus({ preventScroll: true });
    }
    const still = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    door.el.scrollIntoView({ block: "start", behavior: still ? "auto" : "smooth" });
    document.dispatchEvent(new CustomEvent("doorstep:walk", { detail: { addressId: door.addressId } }));
}

const view = document.querySelector("[data-walk-view]");
if (view) {
    const start = view.querySelector("[data-walk-start]");
    const next = view.querySelector("[data-walk-next]");
    let doors = [];
    let order = [];
    let step = 0;
    const now = new Date();
    for (const door of listedDoors(document, localDate(now)).filter(open)) {
        if (isLate(door, now)) {
            markLate(door);
        }
    }
    start.disabled = false;
    start.addEventListener("click", async () => {
        start.disabled = true;
        view.querySelector("[data-walk-status]").textContent = "Finding where you are…";
        // A door marked do-not-knock (visits.mjs marks its card) is left out of the walk.
        doors = listedDoors(document, chosenDay()).filter(open);
        const here = await position();
        order = slotWalkOrder(doors, here);
        step = 0;
        show(view, doors, order, step);
        start.disabled = false;
    });
    next.addEventListener("click", () => {
        step = Math.min(step + 1, order.length - 1);
        show(view, doors, order, step);
    });
    // Another day on the map is another walk.
    view.querySelector("[data-walk-day]")?.addEventListener("change", () => {
        unmark();
        order = [];
        next.hidden = true;
        start.after(next);
        view.querySelector("[data-walk-list]").replaceChildren();
        view.querySelector("[data-walk-status]").textContent = "";
        document.dispatchEvent(new CustomEvent("doorstep:walk", { detail: { addressId: "" } }));
    });
}
