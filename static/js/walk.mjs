// Walking order for a list of doors: a nearest-neighbour tour from a start point, then improved by 2-opt
// until no reversal of a stretch shortens it. Pure functions over {lat, lng} points, so they are tested
// without a browser.

const EARTH_RADIUS_M = 6371000;
const toRadians = (deg) => (deg * Math.PI) / 180;

// Great-circle distance in metres (haversine): exact enough for a street and stable for equal points.
export function distance(a, b) {
    const dLat = toRadians(b.lat - a.lat);
    const dLng = toRadians(b.lng - a.lng);
    const h =
        Math.sin(dLat / 2) ** 2 + Math.cos(toRadians(a.lat)) * Math.cos(toRadians(b.lat)) * Math.sin(dLng / 2) ** 2;
    return 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(h)));
}

// Length of walking the points in `order` (indices into points), starting at `start` when given.
export function tourLength(points, order, start) {
    let total = 0;
    let here = start;
    for (const i of order) {
        if (here) {
            total += distance(here, points[i]);
        }
        here = points[i];
    }
    return total;
}

// Visits the nearest unvisited point each time; ties go to the earlier index, so the result is stable.
export function nearestNeighbour(points, start) {
    const left = points.map((_, i) => i);
    const order = [];
    let here = start ?? points[0];
    while (left.length > 0) {
        let best = 0;
        for (let k = 1; k < left.length; k++) {
            if (distance(here, points[left[k]]) < distance(here, points[left[best]])) {
                best = k;
            }
        }
        const [next] = left.splice(best, 1);
        order.push(next);
        here = points[next];
    }
    return order;
}

// Reverses stretches of the open path while that makes it shorter. With a start point the path is anchored
// there; without one its first door stays first. Never returns a longer tour than it was given.
export function twoOpt(points, order, start) {
    const path = order.slice();
    const at = (k) => (k < 0 ? start : points[path[k]]);
    const first = start ? 0 : 1;
    const epsilon = 1e-9;
    let improved = true;
    while (improved) {
        improved = false;
        for (let i = first; i < path.length - 1; i++) {
            for (let j = i + 1; j < path.length; j++) {
                const before = at(i - 1);
                // Reversing path[i..j] swaps edges (i-1, i) and (j, j+1) for (i-1, j) and (i, j+1).
                const oldCost = distance(before, at(i)) + (j + 1 < path.length ? distance(at(j), at(j + 1)) : 0);
                const newCost = distance(before, at(j)) + (j + 1 < path.length ? distance(at(i), at(j + 1)) : 0);
                if (newCost + epsilon < oldCost) {
                    path.splice(i, j - i + 1, ...path.slice(i, j + 1).reverse());
                    improved = true;
                }
            }
        }
    }
    return path;
}

// The order to walk the points in: from `start` (the phone's position) when known, else from the first point.
export function walkOrder(points, start) {
    if (points.length === 0) {
        return [];
    }
    return twoOpt(points, nearestNeighbour(points, start), start);
}

// Doors due within the same hour form one slot: the slots are walked in the order of their times, each as a
// short walk from where the one before ended.
export const SLOT_MINUTES = 60;
// A door whose time passed more than this long ago is late: it keeps its place and says so.
export const LATE_MINUTES = 60;

// "09:30" as minutes after midnight; NaN for anything else.
export function minutesOf(time) {
    const match = /^(\d{2}):(\d{2})$/.exec(time || "");
    return match ? Number(match[1]) * 60 + Number(match[2]) : Number.NaN;
}

// The order to walk doors ({lat, lng, time}) in: slot by slot, the shortest walk within each, from `start`
// into the first. A door without a time goes last.
export function slotWalkOrder(doors, start) {
    const slots = new Map();
    doors.forEach((door, i) => {
        const minutes = minutesOf(door.time);
        const slot = Number.isNaN(minutes) ? Infinity : Math.floor(minutes / SLOT_MINUTES);
        slots.set(slot, [...(slots.get(slot) || []), i]);
    });
    const order = [];
    let here = start;
    for (const slot of [...slots.keys()].sort((a, b) => a - b)) {
        const members = slots.get(slot);
        const within = walkOrder(
            members.map((i) => doors[i]),
            here,
        ).map((k) => members[k]);
        order.push(...within);
        here = doors[within[within.length - 1]];
    }
    return order;
}

// Whether a door due on `date` ("2026-06-02") at `time` ("09:30"), read in the phone's time zone, is more than
// LATE_MINUTES overdue at `now`.
export function isLate(door, now) {
    const due = new Date(`${door.date}T${door.time || "23:59"}:00`);
    return !Number.isNaN(due.getTime()) && now.getTime() - due.getTime() > LATE_MINUTES * 60000;
}
