// The visit form of one door: a submission id for the send, so that a resend after a lost answer is stored
// once, and, when the volunteer ticks it, where the phone is.
const form = document.querySelector("form[data-visit-form]");
if (form) {
    form.elements.submission_id.value = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) =>
        b.toString(16).padStart(2, "0"),
    ).join("");
    const share = form.querySelector("[data-share-position]");
    const consent = form.querySelector("[data-position-consent]");
    if (navigator.geolocation && share && consent) {
        share.hidden = false;
        consent.checked = localStorage.getItem("doorstep.share-position") === "yes";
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
            localStorage.setItem("doorstep.share-position", consent.checked ? "yes" : "no");
            fill();
        });
        fill();
    }
}
