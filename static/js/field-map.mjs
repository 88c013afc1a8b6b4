// The map of a volunteer's appointments. The list on the page is the source: every element with
// data-appointment carries its coordinates and labels in data attributes, so the map adds nothing the page
// does not already show and the list stays complete without it. Tiles come from the server's map setting;
// without one, or when tiles fail, the numbered markers stand on a plain background with a scale. The map
// library and its style sheet are fetched only when a map is drawn, so they never hold up the list; on the
// appointments page that is once the page has loaded, in the box the page keeps for it, showing the day
// picked above the walk order.
import { chosenDay, listedDoors } from "./listed-doors.mjs";

const leafletSheet = new URL("../vendor/leaflet/leaflet.css", import.meta.url).href;

// The library, and its style sheet unless the page links it already.
async function leaflet() {
    if (!document.querySelector('link[rel="stylesheet"][href*="leaflet"]')) {
        const link = document.createElement("link");
        link.rel = "stylesheet";
        link.href = leafletSheet;
        const loaded = new Promise((resolve) => {
            link.addEventListener("load", resolve, { once: true });
            link.addEventListener("error", resolve, { once: true });
        });
        document.head.append(link);
        await loaded;
    }
    return import("../vendor/leaflet/leaflet-src.esm.js");
}

async function tileTemplate() {
    try {
        const answer = await fetch("/map/config", { credentials: "same-origin" });
        if (!answer.ok) {
            return "";
        }
        const config = await answer.json();
        return typeof config.tileUrl === "string" ? config.tileUrl : "";
    } catch {
        return "";
    }
}

// "2026-06-02" as the list shows it, "Tue, Jun 2, 2026"; the date is a calendar day, read in UTC.
function day(date) {
    const at = new Date(`${date}T00:00:00Z`);
    return Number.isNaN(at.getTime())
        ? date
        : at.toLocaleDateString("en-US", {
              weekday: "short",
              month: "short",
              day: "numeric",
              year: "numeric",
              timeZone: "UTC",
          });
}

function popup(door) {
    const box = document.createElement("div");
    const title = document.createElement("p");
    title.className = "font-semibold";
    title.textContent = door.address;
    const when = document.createElement("p");
    when.textContent = [day(door.date), door.time].filter(Boolean).join(" · ");
    box.append(title, when);
    if (door.pollUrl && !door.pollTaken) {
        const link = document.createElement("a");
        link.href = door.pollUrl;
        link.className = "btn btn-primary mt-2";
        link.textContent = door.pollText || "Ask Poll";
        box.append(link);
    } else if (door.pollText) {
        const state = document.createElement("p");
        state.textContent = door.pollText;
        box.append(state);
    }
    return box;
}

function numbered(L, n, taken) {
    return L.divIcon({
        className: `map-marker${taken ? " map-marker-done" : ""}`,
        html: `<span>${n}</span>`,
        iconSize: [44, 44],
        iconAnchor: [22, 22],
        popupAnchor: [0, -22],
    });
}

// Draws the map into the container, in view of the doors and of the points in `also`; returns the map and the
// markers in the order of `doors`.
export async function drawMap(container, doors, { also = [] } = {}) {
    const L = await leaflet();
    const map = L.map(container, { zoomControl: true, attributionControl: true });
    L.control.scale({ imperial: false }).addTo(map);
    // The cards carry the markers' numbers, so a marker and its card are matched at a glance.
    doors.forEach((door, i) => {
        const badge = door.el.querySelector("[data-door-badge]");
        if (badge) {
            badge.textContent = String(i + 1);
        }
    });
    // The markers stay out of the tab order: the list beside the map, which holds every door with its links, is
    // the keyboard's way through them, and a tap still opens a marker's box.
    const markers = doors.map((door, i) =>
        L.marker([door.lat, door.lng], {
            icon: numbered(L, i + 1, door.pollTaken),
            title: door.address,
            keyboard: false,
        })
            .bindPopup(() => popup(door))
            .addTo(map),
    );
    const bounds = L.latLngBounds([...doors, ...also].map((d) => [d.lat, d.lng]));
    map.fitBounds(bounds.pad(0.2), { maxZoom: 17 });

    const template = await tileTemplate();
    if (template) {
        const tiles = L.tileLayer(template, { maxZoom: 19 });
        let failed = 0;
        tiles.on("tileerror", () => {
            failed += 1;
            if (failed === 4) {
                container.classList.add("map-plain");
                map.removeLayer(tiles);
            }
        });
        tiles.addTo(map);
    } else {
        container.classList.add("map-plain");
    }
    return { map, markers };
}

// The walk's current door stands out among the markers, and the map brings it into view.
const CURRENT = ["!bg-amber-500", "!text-slate-900", "ring-4", "ring-amber-300"];
// What the box looks like while it waits for the map.
const PLACEHOLDER = ["flex", "items-center", "justify-center", "p-4", "text-center", "bg-slate-100"];

function highlight(map, markers, doors, addressId) {
    markers.forEach((marker, i) => {
        const icon = marker.getElement();
        const here = doors[i].addressId === addressId;
        icon?.classList.toggle("map-marker-current", here);
        for (const name of CURRENT) {
            icon?.classList.toggle(name, here);
        }
        marker.setZIndexOffset(here ? 1000 : 0);
        if (here) {
            map.panTo(marker.getLatLng());
        }
    });
}

const container = document.querySelector("[data-appointments-map]");
if (container) {
    let drawn = null;
    let current = "";
    let queue = Promise.resolve();
    const draw = async () => {
        drawn?.map.remove();
        drawn = null;
        const doors = listedDoors(document, chosenDay());
        container.replaceChildren();
        container.classList.remove(...PLACEHOLDER);
        if (doors.length === 0) {
            const none = document.createElement("p");
            none.textContent = "No doors to show on this day.";
            container.classList.add(...PLACEHOLDER);
            container.append(none);
            return;
        }
        drawn = { ...(await drawMap(container, doors)), doors };
        highlight(drawn.map, drawn.markers, doors, current);
    };
    const redraw = () => {
        queue = queue.then(draw);
    };
    if (document.readyState === "complete") {
        redraw();
    } else {
        window.addEventListener("load", redraw, { once: true });
    }
    document.querySelector("[data-walk-day]")?.addEventListener("change", redraw);
    document.addEventListener("doorstep:walk", (event) => {
        current = event.detail?.addressId || "";
        if (drawn) {
            highlight(drawn.map, drawn.markers, drawn.doors, current);
        }
    });
}
