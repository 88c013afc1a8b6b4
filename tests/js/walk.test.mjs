import assert from "node:assert/strict";
import { test } from "node:test";

import {
    distance,
    isLate,
    nearestNeighbour,
    slotWalkOrder,
    tourLength,
    twoOpt,
    walkOrder,
} from "../../static/js/walk.mjs";

// Points about 100 m apart along a street near the equator, where degrees are nearly square.
const step = 0.0009;
const line = (n) => Array.from({ length: n }, (_, i) => ({ lat: 0, lng: i * step }));

test("distance is symmetric, zero for equal points and about 100 m for one step", () => {
    const [a, b] = line(2);
    assert.equal(distance(a, a), 0);
    assert.equal(distance(a, b), distance(b, a));
    assert.ok(Math.abs(distance(a, b) - 100) < 1);
});

test("small inputs", () => {
    const cases = [
        { name: "none", points: [], want: [] },
        { name: "one point", points: [{ lat: 45, lng: -75 }], want: [0] },
        { name: "duplicates keep every door", points: [line(1)[0], line(1)[0], line(1)[0]], want: [0, 1, 2] },
    ];
    for (const c of cases) {
        assert.deepEqual(walkOrder(c.points), c.want, c.name);
        assert.deepEqual(walkOrder(c.points, { lat: 1, lng: 1 }).slice().sort(), c.want, `${c.name} with a start`);
    }
});

test("a shuffled line is walked end to end from the nearer end", () => {
    const points = line(6);
    const shuffled = [3, 0, 5, 1, 4, 2].map((i) => points[i]);
    const order = walkOrder(shuffled, { lat: 0, lng: -step });
    assert.deepEqual(
        order.map((i) => shuffled[i].lng),
        points.map((p) => p.lng),
    );
    const fromFar = walkOrder(shuffled, { lat: 0, lng: 7 * step });
    assert.deepEqual(
        fromFar.map((i) => shuffled[i].lng),
        points.map((p) => p.lng).reverse(),
    );
});

test("a grid is walked without long jumps", () => {
    const grid = [];
    for (let r = 0; r < 4; r++) {
        for (let c = 0; c < 4; c++) {
            grid.push({ lat: r * step, lng: c * step });
        }
    }
    const order = walkOrder(grid, grid[0]);
    assert.deepEqual(
        order.slice().sort((a, b) => a - b),
        grid.map((_, i) => i),
    );
    // A boustrophedon walk of 16 doors 100 m apart is 1500 m from the first door; allow a little slack.
    assert.ok(tourLength(grid, order) <= 1500 * 1.1, `tour of ${tourLength(grid, order)} m`);
});

test("2-opt never makes a tour longer and undoes a crossing", () => {
    // A square walked corner to corner crosswise.
    const square = [
        { lat: 0, lng: 0 },
        { lat: step, lng: step },
        { lat: 0, lng: step },
        { lat: step, lng: 0 },
    ];
    const crossed = [0, 1, 2, 3];
    const fixed = twoOpt(square, crossed);
    assert.ok(tourLength(square, fixed) < tourLength(square, crossed));
    assert.equal(fixed[0], 0, "the first door stays first without a start");

    // Pseudo-random clouds: whatever nearest neighbour gives, 2-opt only shortens it.
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
    for (let round = 0; round < 25; round++) {
        const points = Array.from({ length: 3 + (round % 12) }, () => ({ lat: random() * 0.01, lng: random() * 0.01 }));
        const start = { lat: random() * 0.01, lng: random() * 0.01 };
        const greedy = nearestNeighbour(points, start);
        const improved = twoOpt(points, greedy, start);
        assert.ok(tourLength(points, improved, start) <= tourLength(points, greedy, start) + 1e-6);
        assert.deepEqual(
            improved.slice().sort((a, b) => a - b),
            points.map((_, i) => i),
        );
    }
});

test("doors are walked slot by slot, the shortest walk within each hour", () => {
    const at = (i, time) => ({ lat: 0, lng: i * step, time });
    const cases = [
        {
            name: "the hours in order however far apart",
            doors: [at(0, "11:15"), at(1, "09:30"), at(2, "10:00")],
            want: [1, 2, 0],
        },
        {
            name: "within an hour the walk from the start, not the times",
            doors: [at(5, "10:00"), at(1, "10:10"), at(3, "10:50")],
            start: { lat: 0, lng: 0 },
            want: [1, 2, 0],
        },
        {
            name: "the next hour starts where the last one ended",
            doors: [at(0, "09:00"), at(4, "09:30"), at(1, "10:00"), at(5, "10:20")],
            start: { lat: 0, lng: 0 },
            want: [0, 1, 3, 2],
        },
        { name: "a door without a time goes last", doors: [at(0, ""), at(9, "13:00")], want: [1, 0] },
        { name: "none", doors: [], want: [] },
    ];
    for (const c of cases) {
        assert.deepEqual(slotWalkOrder(c.doors, c.start), c.want, c.name);
    }
});

test("a door is late once it is more than an hour overdue", () => {
    const now = new Date("2026-06-02T12:00:00");
    const cases = [
        { date: "2026-06-02", time: "12:00", late: false },
        { date: "2026-06-02", time: "11:00", late: false },
        { date: "2026-06-02", time: "10:59", late: true },
        { date: "2026-06-01", time: "18:00", late: true },
        { date: "2026-06-02", time: "15:00", late: false },
        { date: "2026-06-03", time: "08:00", late: false },
        { date: "not a date", time: "08:00", late: false },
    ];
    for (const c of cases) {
        assert.equal(isLate(c, now), c.late, `${c.date} ${c.time}`);
    }
});
