// The appointments listed on the page, read from their data attributes: the map and the walk order both
// start from them. A module of its own, so that the page's scripts share it without one importing another
// (a script the page loads by its versioned name and imports by its plain name would run twice).

// The doors listed on the page, in page order; with `day`, only that day's.
export function listedDoors(root = document, day = undefined) {
    return Array.from(root.querySelectorAll("[data-appointment]"))
        .map((el) => ({
            el,
            addressId: el.dataset.addressId || "",
            lat: Number.parseFloat(el.dataset.lat),
            lng: Number.parseFloat(el.dataset.lng),
            address: el.dataset.address || "",
            date: el.dataset.date || "",
            time: el.dataset.time || "",
            pollUrl: el.dataset.pollUrl || "",
            pollText: el.dataset.pollText || "",
            pollTaken: el.dataset.pollTaken === "true",
        }))
        .filter((d) => Number.isFinite(d.lat) && Number.isFinite(d.lng) && (day === undefined || d.date === day));
}

// A date in the phone's time zone as the page writes dates (YYYY-MM-DD).
export function localDate(at) {
    const pad = (n) => String(n).padStart(2, "0");
    return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}`;
}

// The day the page's day picker shows, or today without one.
export function chosenDay(root = document) {
    return root.querySelector("[data-walk-day]")?.value || localDate(new Date());
}
