// The map of the doors on a page of the doors finder, drawn as the field kit draws a volunteer's appointments:
// numbered markers (green where the door is already assigned) on the server's tiles, or on a plain background
// when there are none. The list on the page stays the complete form; the map adds where the doors are, and
// an area the admin draws on it by tapping its corners, which goes with the filter as its "area" field.
import * as L from "../vendor/leaflet/leaflet-src.esm.js";
import { formatArea, maxCorners, parseArea } from "./area.mjs";
import { drawMap } from "./field-map.mjs";

const brand = "#1d4ed8";

function plural(n, word) {
    return `${n} ${word}${n === 1 ? "" : "s"}`;
}

// The drawing tools under the map: "Draw an area" turns tapping the map into adding points (the area's
// corners); undo, clear and "Show doors in area" (the filter form's submit) act on the points drawn so far.
function drawArea(map, container, field, tools) {
    const applied = field.value;
    const corners = parseArea(applied);
    const [toggle, undo, clear, apply, note] = ["draw", "undo", "clear", "apply", "note"].map((name) =>
        tools.querySelector(`[data-area-${name}]`),
    );
    const shape = L.polygon([], { interactive: false, color: brand, weight: 3, fillOpacity: 0.12 }).addTo(map);
    const dots = L.layerGroup().addTo(map);
    let drawing = false;

    function hint() {
        if (corners.length === 0 && applied) {
            return "Area cleared: “Show matching doors” takes the matching doors anywhere.";
        }
        if (corners.length === 0) {
            return drawing
                ? "Tap the map at each corner of the area."
                : "Draw an area to take only the doors inside it.";
        }
        if (corners.length < 3) {
            return `${plural(corners.length, "point")}: tap at least 3.`;
        }
        if (field.value === applied) {
            return "The count, the list and the assignment take only the doors inside this area.";
        }
        return `${plural(corners.length, "point")}. Show the doors in the area to count and assign them.`;
    }

    function show(message) {
        shape.setLatLngs(corners.map((c) => [c.lat, c.lng]));
        dots.clearLayers();
        for (const c of corners) {
            L.circleMarker([c.lat, c.lng], {
                interactive: false,
                radius: 7,
                color: brand,
                weight: 3,
                fillColor: "#fff",
                fillOpacity: 1,
            }).addTo(dots);
        }
        field.value = corners.length >= 3 ? formatArea(corners) : "";
        // Until there is an area to act on, "Draw an area" stands alone.
        for (const button of [undo, clear, apply]) {
            button.hidden = corners.length === 0 && !applied;
        }
        undo.disabled = corners.length === 0;
        clear.disabled = corners.length === 0;
        apply.disabled = corners.length < 3 || field.value === applied;
        note.textContent = message || hint();
    }

    toggle.addEventListener("click", () => {
        drawing = !drawing;
        toggle.setAttribute("aria-pressed", String(drawing));
        container.classList.toggle("map-drawing", drawing);
        // Quick taps at nearby corners must not zoom the map.
        if (drawing) {
            map.doubleClickZoom.disable();
        } else {
            map.doubleClickZoom.enable();
        }
        show();
    });
    map.on("click", (event) => {
        if (!drawing) {
            return;
        }
        if (corners.length >= maxCorners) {
            show(`An area has at most ${maxCorners} points.`);
            return;
        }
        const at = event.latlng.wrap();
        corners.push({ lat: at.lat, lng: at.lng });
        show();
    });
    undo.addEventListener("click", () => {
        corners.pop();
        show();
    });
    clear.addEventListener("click", () => {
        corners.length = 0;
        show();
    });
    tools.hidden = false;
    show();
}

const container = document.querySelector("[data-doors-map]");
const field = document.querySelector("[data-area-field]");
const tools = document.querySelector("[data-area-tools]");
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
    const area = field ? parseArea(field.value) : [];
    if (doors.length > 0 || area.length > 0) {
        container.hidden = false;
        const { map } = await drawMap(container, doors, { also: area });
        if (field && tools) {
            drawArea(map, container, field, tools);
        }
    }
}
