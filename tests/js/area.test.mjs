import assert from "node:assert/strict";
import { test } from "node:test";

import { formatArea, maxCorners, parseArea } from "../../static/js/area.mjs";

test("an area's text rounds each corner to six decimals and reads back", () => {
    const corners = [
        { lat: 51.0101234567, lng: -114.1019 },
        { lat: 51.012, lng: -114.0000004 },
        { lat: -0.0000001, lng: 0 },
    ];
    const text = formatArea(corners);
    assert.equal(text, "51.010123 -114.1019,51.012 -114,0 0");
    assert.deepEqual(parseArea(text), [
        { lat: 51.010123, lng: -114.1019 },
        { lat: 51.012, lng: -114 },
        { lat: 0, lng: 0 },
    ]);
});

test("text that is not an area reads as none", () => {
    const three = "1 2,3 4,5 6";
    const cases = [
        "",
        "1 2,3 4",
        "1 2,3 4,5",
        "1 2,3 4,5 6 7",
        "1 2,3 x,5 6",
        "1 2,3 4,",
        `${three},${Array.from({ length: maxCorners - 2 }, () => "1 1").join(",")}`,
    ];
    for (const text of cases) {
        assert.deepEqual(parseArea(text), [], text.slice(0, 30));
    }
    assert.equal(parseArea(three).length, 3);
    assert.equal(
        parseArea(`${three},${Array.from({ length: maxCorners - 3 }, () => "1 1").join(",")}`).length,
        maxCorners,
    );
});
