import assert from "node:assert/strict";
import { test } from "node:test";

import { distance, nearestNeighbour, tourLength, twoOpt, walkOrder } from "../../static/js/walk.mjs";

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
