// The sign-in and registration forms: what was typed survives an error answer, the field a message is about
// is marked, the password's byte limit is checked before sending, and passwords can be shown.
//
// Markup it acts on:
//   form[data-remember=KEY]           its fields (never passwords) are kept in session storage when sent and
//                                     put back when the next page shows an error
//   [data-error-for="name ..."]       a shown message about those fields; with data-error-empty only the
//                                     empty ones are marked
//   input[data-max-bytes=N]           refused before sending when its UTF-8 form is longer than N bytes; the
//                                     element #ID-too-long holds the message
//   button[data-password-toggle=ID]   shows or hides the password field ID (hidden until this script runs)

import { describedBy, notDescribedBy } from "./described-by.mjs";
import { setFlash } from "./flash.mjs";

const maxAgeMs = 10 * 60 * 1000;

function storageKey(form) {
    return `doorstep.form.${form.dataset.remember}`;
}

function readStored(key) {
    try {
        const stored = JSON.parse(sessionStorage.getItem(key) || "null");
        sessionStorage.removeItem(key);
        return stored && Date.now() - stored.at < maxAgeMs ? stored.values : null;
    } catch {
        return null;
    }
}

function remembered(form) {
    return Array.from(form.elements).filter(
        (el) => el.name && el.tagName === "INPUT" && !["password", "hidden", "submit", "button"].includes(el.type),
    );
}

function rememberOnSubmit(form) {
    form.addEventListener("submit", () => {
        const values = {};
        for (const el of remembered(form)) {
            if (el.type === "radio" || el.type === "checkbox") {
                if (el.checked) {
                    values[el.name] = el.value;
                }
            } else {
                values[el.name] = el.value;
            }
        }
        try {
            sessionStorage.setItem(storageKey(form), JSON.stringify({ at: Date.now(), values }));
        } catch {
            // Storage may be full or refused (private modes): the form still goes.
        }
        if (form.dataset.remember === "register") {
            // The sign-in page thanks the new member and fills in the address.
            setFlash({ kind: "registered", from: "/register", fill: { email: values.email || "" } });
        }
    });
}

function restore(form, values) {
    for (const el of remembered(form)) {
        if (!(el.name in values)) {
            continue;
        }
        if (el.type === "radio" || el.type === "checkbox") {
            el.checked = el.value === values[el.name];
            el.dispatchEvent(new Event("change", { bubbles: true }));
        } else if (el.value === "") {
            el.value = values[el.name];
        }
    }
}

// A shown message (not inside a hidden box) that names fields.
function shownError() {
    return (
        Array.from(document.querySelectorAll("[data-error-for]")).find((el) => el.getClientRects().length > 0) || null
    );
}

function markFields(form, message) {
    const box = message.closest("[role=alert]") || message;
    const onlyEmpty = message.hasAttribute("data-error-empty");
    const marked = [];
    for (const name of message.dataset.errorFor.split(/\s+/).filter(Boolean)) {
        for (const el of form.querySelectorAll(`[name="${name}"]`)) {
            if (onlyEmpty && el.value !== "") {
                continue;
            }
            el.setAttribute("aria-invalid", "true");
            if (box.id) {
                describedBy(el, box.id);
            }
            el.addEventListener(
                "input",
                () => {
                    el.removeAttribute("aria-invalid");
                    if (box.id) {
                        notDescribedBy(el, box.id);
                    }
                },
                { once: true },
            );
            marked.push(el);
        }
    }
    return marked;
}

function checkByteLimit(input) {
    const limit = Number(input.dataset.maxBytes);
    const message = document.getElementById(`${input.id}-too-long`);
    let wasTooLong = false;
    const update = () => {
        const tooLong = new TextEncoder().encode(input.value).length > limit;
        if (tooLong === wasTooLong) {
            return;
        }
        wasTooLong = tooLong;
        input.setCustomValidity(tooLong ? (message?.textContent.trim() ?? `At most ${limit} bytes`) : "");
        if (tooLong) {
            input.setAttribute("aria-invalid", "true");
        } else {
            input.removeAttribute("aria-invalid");
        }
        if (message) {
            message.hidden = !tooLong;
            (tooLong ? describedBy : notDescribedBy)(input, message.id);
        }
    };
    input.addEventListener("input", update);
    update();
}

function passwordToggle(button) {
    const input = document.getElementById(button.dataset.passwordToggle);
    if (!input) {
        return;
    }
    const label = button.querySelector("[data-toggle-label]");
    const icon = button.querySelector(".fa-solid");
    const show = (visible) => {
        input.type = visible ? "text" : "password";
        if (label) {
            label.textContent = visible ? "Hide" : "Show";
        }
        if (icon) {
            icon.classList.toggle("fa-eye", !visible);
            icon.classList.toggle("fa-eye-slash", visible);
        }
    };
    button.addEventListener("click", () => show(input.type === "password"));
    // Password managers and the next page should meet a password field again.
    input.form?.addEventListener("submit", () => show(false));
    button.hidden = false;
}

for (const button of document.querySelectorAll("button[data-password-toggle]")) {
    passwordToggle(button);
}
for (const input of document.querySelectorAll("input[data-max-bytes]")) {
    checkByteLimit(input);
}
for (const form of document.querySelectorAll("form[data-remember]")) {
    const values = readStored(storageKey(form));
    rememberOnSubmit(form);
    const message = shownError();
    if (!message) {
        continue;
    }
    if (values) {
        restore(form, values);
    }
    const marked = markFields(form, message);
    const first = marked.find((el) => el.value === "") || marked[0] || form.querySelector("input[type=password]");
    first?.focus();
}
