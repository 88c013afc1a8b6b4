// The area drawn on the doors map as the doors page sends it with its filter: "lat lng,lat lng,...", each
// corner rounded to six decimals (about 10 cm). The server reads the same text and refuses more corners.
export const maxCorners = 200;

const round = (x) => String(Number(x.toFixed(6)));

export function formatArea(corners) {
    return corners.map((c) => `${round(c.lat)} ${round(c.lng)}`).join(",");
}

// The corners of an area's text; [] for no area or for text that is not one.
export function parseArea(text) {
    if (!text) {
        return [];
    }
    const corners = text.split(",").map((pair) => {
        const [lat, lng, ...rest] = pair.split(" ").map(Number);
        return rest.length === 0 && Number.isFinite(lat) && Number.isFinite(lng) ? { lat, lng } : undefined;
    });
    return corners.length >= 3 && corners.length <= maxCorners && corners.every(Boolean) ? corners : [];
}
