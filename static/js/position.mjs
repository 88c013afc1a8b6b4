// "Send where I am": on a form with the position fields, once the volunteer ticks it (remembered on the
// phone), the browser's position and its accuracy fill the latitude, longitude and accuracy fields. Never
// needed: without a tick, or without an answer from the browser, the fields stay empty.
const CONSENT_KEY = "doorstep.share-position";

for (const form of document.querySelectorAll("form[data-position]")) {
    const share = form.querySelector("[data-share-position]");
    const consent = form.querySelector("[data-position-consent]");
    if (!navigator.geolocation || !share || !consent) {
        continue;
    }
    share.hidden = false;
    consent.checked = localStorage.getItem(CONSENT_KEY) === "yes";
    const fill = () => {
        for (const name of ["latitude", "longitude", "accuracy"]) {
            form.elements[name].value = "";
        }
        if (!consent.checked) {
            return;
        }
        navigator.geolocation.getCurrentPosition(
            (p) => {
                form.elements.latitude.value = String(p.coords.latitude);
                form.elements.longitude.value = String(p.coords.longitude);
                form.elements.accuracy.value = String(p.coords.accuracy);
            },
            () => {},
            { enableHighAccuracy: true, timeout: 8000, maximumAge: 60000 },
        );
    };
    consent.addEventListener("change", () => {
        localStorage.setItem(CONSENT_KEY, consent.checked ? "yes" : "no");
        fill();
    });
    fill();
}
