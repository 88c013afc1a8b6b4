// "Walk order": today's doors ordered into a short walk from where the volunteer stands (when they allow
// the location) or from the first door, with a "Next door" button that steps through them.
import { listedDoors } from "./listed-doors.mjs";
import { walkOrder } from "./walk.mjs";

// Today's date in the phone's time zone, as the page writes dates (YYYY-MM-DD).
function today() {
    const now = new Date();
    const pad = (n) => String(n).padStart(2, "0");
    return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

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

function show(view, doors, order, step) {
    const list = view.querySelector("[data-walk-list]");
    list.replaceChildren(
        ...order.map((i, k) => {
            const item = document.createElement("li");
            item.textContent = doors[i].address + (doors[i].time ? ` · ${doors[i].time}` : "");
            if (k === step) {
                item.setAttribute("aria-current", "step");
            }
            return item;
        }),
    );
    const status = view.querySelector("[data-walk-status]");
    const next = view.querySelector("[data-walk-next]");
    if (order.length === 0) {
        status.textContent = "No doors today.";
        next.hidden = true;
        return;
    }
    const door = doors[order[step]];
    status.textContent = `Door ${step + 1} of ${order.length}: ${door.address}`;
    next.hidden = step + 1 >= order.length;
    const still = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    door.el.scrollIntoView({ block: "nearest", behavior: still ? "auto" : "smooth" });
}

const view = document.querySelector("[data-walk-view]");
if (view) {
    const start = view.querySelector("[data-walk-start]");
    const next = view.querySelector("[data-walk-next]");
    let doors = [];
    let order = [];
    let step = 0;
    view.hidden = false;
    start.addEventListener("click", async () => {
        start.disabled = true;
        view.querySelector("[data-walk-status]").textContent = "Finding where you are…";
        // A door marked do-not-knock (visits.mjs marks its card) is left out of the walk.
        doors = listedDoors().filter(
            (d) => d.date === today() && !d.pollTaken && !d.el.hasAttribute("data-do-not-knock"),
        );
        const here = await position();
        order = walkOrder(doors, here);
        step = 0;
        show(view, doors, order, step);
        start.disabled = false;
    });
    next.addEventListener("click", () => {
        step = Math.min(step + 1, order.length - 1);
        show(view, doors, order, step);
    });
}
