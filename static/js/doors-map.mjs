// The map of the doors finder: every door the filter matches, drawn on the server's tiles (or a plain
// background), close doors gathered into clusters that show how many they hold. The server sends the doors
// themselves while they are few enough, else counts on a grid, asked again for the part in view as the map
// moves. Markers stay out of the tab order: the list on the page is the keyboard's way through the doors, and
// the map itself takes focus to be moved with the arrow keys. An area the admin draws on the map, by tapping
// its corners, by adding the map's centre or by typing the corners, goes with the filter as its "area" field.
import * as L from "../vendor/leaflet/leaflet-src.esm.js";
import { MarkerCluster, MarkerClusterGroup } from "../vendor/leaflet.markercluster/markercluster.mjs";
import { formatArea, maxCorners, parseArea } from "./area.mjs";
import { drawMap } from "./field-map.mjs";

const brand = "#1d4ed8";

// Clusters are drawn as markers; like the doors' own, they take no place in the tab order.
MarkerCluster.prototype.options.keyboard = false;

function plural(n, word) {
    return `${n} ${word}${n === 1 ? "" : "s"}`;
}

function countIcon(n) {
    const size = n < 100 ? 40 : n < 10000 ? 48 : 56;
    return L.divIcon({
        className: "map-cluster",
        html: `<span>${n.toLocaleString("en-US")}</span>`,
        iconSize: [size, size],
    });
}

const doorIcon = (assigned) =>
    L.divIcon({ className: `map-door${assigned ? " map-door-assigned" : ""}`, iconSize: [20, 20] });

function doorPopup(address, assigned) {
    const box = document.createElement("div");
    const title = document.createElement("p");
    title.className = "font-semibold";
    title.textContent = address;
    const state = document.createElement("p");
    state.textContent = assigned ? "Assigned" : "Free";
    box.append(title, state);
    return box;
}

// The filter as the page applied it, for the map's own route.
function filterQuery(form, field) {
    const query = new URLSearchParams();
    for (const name of ["street", "quadrant", "assigned", "validated", "visit"]) {
        const input = form?.elements.namedItem(name);
        if (input && input.value) {
            query.set(name, input.value);
        }
    }
    if (field?.value) {
        query.set("area", field.value);
    }
    return query;
}

async function fetchDoors(query) {
    const answer = await fetch(`/doors/map?${query}`, { credentials: "same-origin" });
    if (!answer.ok) {
        throw new Error(`doors map: ${answer.status}`);
    }
    return answer.json();
}

// The doors layer: a cluster group for doors sent one by one, and plain count markers for grid cells.
function doorsLayer(map) {
    // Clustering works per zoom level up to the map's last, which a plain background does not give.
    map.setMaxZoom(19);
    const clusters = new MarkerClusterGroup({
        maxClusterRadius: 48,
        showCoverageOnHover: false,
        spiderfyOnMaxZoom: true,
        iconCreateFunction: (cluster) => countIcon(cluster.getChildCount()),
    }).addTo(map);
    const cells = L.layerGroup().addTo(map);
    return function show(answer) {
        clusters.clearLayers();
        cells.clearLayers();
        clusters.addLayers(
            answer.points.map(([, lat, lng, assigned, address]) =>
                L.marker([lat, lng], { icon: doorIcon(assigned === 1), keyboard: false, title: address }).bindPopup(
                    () => doorPopup(address, assigned === 1),
                ),
            ),
        );
        for (const [lat, lng, n] of answer.cells) {
            L.marker([lat, lng], { icon: countIcon(n), keyboard: false })
                .on("click", () => map.setView([lat, lng], map.getZoom() + 2))
                .addTo(cells);
        }
    };
}

// The drawing tools under the map: "Draw an area" turns tapping the map into adding points (the area's
// corners); the keyboard adds the map's centre or types the corners; undo, clear and "Show doors in area"
// (the filter form's submit) act on the points drawn so far.
function drawArea(map, container, field, tools) {
    const applied = field.value;
    const corners = parseArea(applied);
    const [toggle, undo, clear, apply, centre, typed, note] = [
        "draw",
        "undo",
        "clear",
        "apply",
        "centre",
        "typed",
        "note",
    ].map((name) => tools.querySelector(`[data-area-${name}]`));
    const typedInput = typed.querySelector("input");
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

    function show(message, { keepTyped = false } = {}) {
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
        if (!keepTyped) {
            typedInput.value = formatArea(corners);
        }
        // Until there is an area to act on, "Draw an area" stands alone.
        for (const button of [undo, clear, apply]) {
            button.hidden = corners.length === 0 && !applied && !drawing;
        }
        centre.hidden = !drawing;
        typed.hidden = !drawing;
        undo.disabled = corners.length === 0;
        clear.disabled = corners.length === 0;
        apply.disabled = corners.length < 3 || field.value === applied;
        note.textContent = message || hint();
    }

    function add(at) {
        if (corners.length >= maxCorners) {
            show(`An area has at most ${maxCorners} points.`);
            return;
        }
        corners.push({ lat: at.lat, lng: at.lng });
        show();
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
        if (drawing) {
            add(event.latlng.wrap());
        }
    });
    centre.addEventListener("click", () => add(map.getCenter().wrap()));
    typedInput.addEventListener("change", () => {
        const text = typedInput.value.trim();
        const pieces = text ? text.split(",") : [];
        const read = pieces.map((piece) => {
            const [lat, lng, ...rest] = piece.trim().split(/\s+/).map(Number);
            return rest.length === 0 && Math.abs(lat) <= 90 && Math.abs(lng) <= 180 ? { lat, lng } : undefined;
        });
        const bad = read.findIndex((c) => !c);
        if (bad >= 0) {
            show(`Point ${bad + 1} is not “latitude longitude”.`, { keepTyped: true });
            return;
        }
        if (read.length > maxCorners) {
            show(`An area has at most ${maxCorners} points.`, { keepTyped: true });
            return;
        }
        corners.splice(0, corners.length, ...read);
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
    const query = filterQuery(document.getElementById("door-filter"), field);
    const first = await fetchDoors(query);
    const area = field ? parseArea(field.value) : [];
    const extent = first.extent
        ? [
              { lat: first.extent[0], lng: first.extent[1] },
              { lat: first.extent[2], lng: first.extent[3] },
          ]
        : [];
    if (extent.length > 0 || area.length > 0) {
        container.hidden = false;
        const { map } = await drawMap(container, [], { also: [...extent, ...area] });
        const show = doorsLayer(map);
        show(first);
        // Counts on a grid are asked again for what is in view; doors sent one by one are all there already.
        if (first.cells.length > 0) {
            let asked = null;
            map.on("moveend", async () => {
                const view = map.getBounds();
                const here = new URLSearchParams(query);
                here.set("view", [view.getSouth(), view.getWest(), view.getNorth(), view.getEast()].join(","));
                asked = here.toString();
                const answer = await fetchDoors(here);
                if (asked === here.toString()) {
                    show(answer);
                }
            });
        }
        if (field && tools) {
            drawArea(map, container, field, tools);
        }
    }
}
