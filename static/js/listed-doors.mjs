// The appointments listed on the page, read from their data attributes: the map and the walk order both
// start from them. A module of its own, so that the page's two scripts share it without one importing the
// other (a script the page loads by its versioned name and imports by its plain name would run twice).
// The doors listed on the page, in page order.
export function listedDoors(root = document) {
    return Array.from(root.querySelectorAll("[data-appointment]"))
        .map((el) => ({
            el,
            lat: Number.parseFloat(el.dataset.lat),
            lng: Number.parseFloat(el.dataset.lng),
            address: el.dataset.address || "",
            date: el.dataset.date || "",
            time: el.dataset.time || "",
            pollUrl: el.dataset.pollUrl || "",
            pollText: el.dataset.pollText || "",
            pollTaken: el.dataset.pollTaken === "true",
        }))
        .filter((d) => Number.isFinite(d.lat) && Number.isFinite(d.lng));
}
