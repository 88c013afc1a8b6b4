// The appointments by day: today first, then the days ahead, each under its own heading and in the order of
// its times; past days folded away under one summary. The day picker says which day the map and the walk
// order show (field-map.mjs and walk-view.mjs read it). After a poll is sent the list says which door it was.
// The server lists the appointments in its own order; without scripts that list is the page.
import { localDate } from "./listed-doors.mjs";

const picker = document.querySelector("[data-walk-day]");
const list = document.querySelector("[data-appointments]");

function plural(n, word) {
    return `${n} ${word}${n === 1 ? "" : "s"}`;
}

// "2026-06-02" as "Tue, Jun 2", or Today, Tomorrow, Yesterday with the date after it.
function dayName(date, today) {
    const at = new Date(`${date}T12:00:00`);
    if (Number.isNaN(at.getTime())) {
        return date;
    }
    const shown = at.toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric" });
    const days = Math.round((at.getTime() - new Date(`${today}T12:00:00`).getTime()) / 86400000);
    const near = { [-1]: "Yesterday", 0: "Today", 1: "Tomorrow" }[days];
    return near ? `${near} · ${shown}` : shown;
}

function daySection(date, cards, today, level) {
    const section = document.createElement("section");
    section.className = "mt-6";
    section.dataset.day = date;
    const heading = document.createElement(level);
    heading.id = `day-${date}`;
    heading.className = "card-title flex flex-wrap items-baseline gap-x-3";
    const name = document.createElement("span");
    name.textContent = dayName(date, today);
    const count = document.createElement("span");
    count.className = "text-base font-normal text-slate-700";
    count.textContent = plural(cards.length, "door");
    heading.append(name, count);
    section.setAttribute("aria-labelledby", heading.id);
    const ul = document.createElement("ul");
    ul.className = list.className;
    ul.classList.remove("mt-6");
    ul.classList.add("mt-3");
    ul.setAttribute("aria-label", `Appointments ${name.textContent}`);
    // Each day's cards carry the numbers its markers show on the map.
    cards.forEach((card, i) => {
        const badge = card.querySelector("[data-door-badge]");
        if (badge) {
            badge.textContent = String(i + 1);
        }
        ul.append(card);
    });
    section.append(heading, ul);
    return section;
}

function group() {
    const today = localDate(new Date());
    const cards = Array.from(list.querySelectorAll("[data-appointment]"));
    // Stable: the server's order stands between doors of the same day and time.
    cards.sort((a, b) => `${a.dataset.date} ${a.dataset.time}`.localeCompare(`${b.dataset.date} ${b.dataset.time}`));
    const days = new Map();
    for (const card of cards) {
        days.set(card.dataset.date, [...(days.get(card.dataset.date) || []), card]);
    }
    const ahead = [...days.keys()].filter((d) => d >= today);
    const past = [...days.keys()].filter((d) => d < today).reverse();
    const box = document.createElement("div");
    box.dataset.appointmentDays = "";
    box.append(...ahead.map((d) => daySection(d, days.get(d), today, "h2")));
    if (past.length > 0) {
        const folded = document.createElement("details");
        folded.className = "card mt-6";
        folded.dataset.pastDays = "";
        const summary = document.createElement("summary");
        summary.className = "flex min-h-11 cursor-pointer items-center text-lg font-semibold text-slate-900";
        const doors = past.reduce((n, d) => n + days.get(d).length, 0);
        summary.textContent = `Past days: ${plural(doors, "door")} on ${plural(past.length, "day")}`;
        folded.append(summary, ...past.map((d) => daySection(d, days.get(d), today, "h3")));
        box.append(folded);
    }
    list.replaceWith(box);

    const chosen = ahead[0] ?? past[0];
    picker.replaceChildren(
        ...[...ahead, ...past].map((d) => {
            const option = document.createElement("option");
            option.value = d;
            option.textContent = `${dayName(d, today)}${d < today ? " (past)" : ""}: ${plural(days.get(d).length, "door")}`;
            option.selected = d === chosen;
            return option;
        }),
    );
    picker.disabled = false;
}

// The poll form sends its answer and comes back here: the door it came from, now answered, is named once.
// A reload or a step back through history is not a new answer.
function sayWhatWasSaved() {
    const navigation = performance.getEntriesByType("navigation")[0];
    if (navigation && navigation.type !== "navigate") {
        return;
    }
    let from;
    try {
        from = new URL(document.referrer);
    } catch {
        return;
    }
    if (from.origin !== location.origin || from.pathname !== "/poll") {
        return;
    }
    const id = from.searchParams.get("address_id");
    const card = document.querySelector(`[data-appointment][data-address-id="${CSS.escape(id || "")}"]`);
    if (card?.dataset.pollTaken !== "true") {
        return;
    }
    const box = document.querySelector("[data-poll-saved]");
    box.querySelector("[data-poll-saved-text]").textContent = `Saved: ${card.dataset.address}`;
    box.querySelector("[data-poll-saved-close]").addEventListener("click", () => {
        box.hidden = true;
    });
    box.hidden = false;
}

if (list && picker) {
    group();
    sayWhatWasSaved();
}
