// A confirmation for the page after a redirect (registered, signed out): set in session storage by the page
// that sent the request, shown once by the next page if it has an element data-flash="KIND" (kept hidden). A
// flash with `from` counts only when the page was reached from that path; `fill` puts values into the page's
// empty fields of those names.
const flashKey = "doorstep.flash";
const flashMaxAgeMs = 60 * 1000;

// flash: {kind, from, fill}.
export function setFlash(flash) {
    try {
        flash.at = Date.now();
        sessionStorage.setItem(flashKey, JSON.stringify(flash));
    } catch {
        // Without storage there is simply no confirmation.
    }
}

export function showFlash() {
    let flash;
    try {
        flash = JSON.parse(sessionStorage.getItem(flashKey) || "null");
        sessionStorage.removeItem(flashKey);
    } catch {
        return;
    }
    if (!flash || Date.now() - flash.at > flashMaxAgeMs) {
        return;
    }
    if (flash.from) {
        let referrer;
        try {
            referrer = new URL(document.referrer).pathname;
        } catch {
            return;
        }
        if (referrer !== flash.from) {
            return;
        }
    }
    const box = document.querySelector(`[data-flash="${flash.kind}"]`);
    if (box === null) {
        return;
    }
    box.hidden = false;
    const fill = flash.fill || {};
    for (const name of Object.keys(fill)) {
        const field = document.querySelector(`input[name="${name}"]`);
        if (field !== null && field.value === "" && fill[name]) {
            field.value = fill[name];
            const next = field.form && field.form.querySelector("input[type=password]");
            if (next) {
                next.focus();
            }
        }
    }
}
