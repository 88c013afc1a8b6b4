// The map of the doors on a page of the doors finder, drawn as the field kit draws a volunteer's appointments:
// numbered markers (green where the door is already assigned) on the server's tiles, or on a plain background
// when there are none. The list on the page stays the complete form; the map only adds where the doors are.
import { drawMap } from "./field-map.mjs";

const container = document.querySelector("[data-doors-map]");
if (container) {
    const doors = Array.from(document.querySelectorAll("[data-door]"))
        .map((el) => ({
            el,
            lat: Number.parseFloat(el.dataset.lat),
            lng: Number.parseFloat(el.dataset.lng),
            address: el.dataset.address || "",
            pollTaken: el.dataset.assigned === "true",
            pollText: el.dataset.assigned === "true" ? "Assigned" : "Free",
        }))
        .filter((d) => Number.isFinite(d.lat) && Number.isFinite(d.lng));
    if (doors.length > 0) {
        container.hidden = false;
        drawMap(container, doors);
    }
}
