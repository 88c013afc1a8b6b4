// Forms that answer in place. A form marked data-submit-in-place is sent with fetch instead of leaving the
// page: an answer that redirects (what the form does when it succeeds) is followed as a navigation, a page
// answered without a redirect (a summary of what was done) replaces this one as a normal post's answer would,
// and a refusal shows the server's own text beside the field it is about, or at the top of the form, with
// everything typed left as it was. Without this module the form posts as it is and the server answers the same.
//
// Markup it acts on:
//   form[data-submit-in-place]       sent in place
//   form[data-stay-on-page]          a redirect to this page's own path keeps this page's query (its page and
//                                    page size, say), with the redirect's query laid over it
//   form[data-confirm="question"]    sent only once the question is answered yes
//   [data-error-words="a|b"]         a field a message is about when it holds one of these phrases (any case);
//                                    a message "NAME: ..." or "Invalid NAME..." is about the field named NAME
//   input[type=date][data-min-today] gets today's date (the phone's) as its min

import { describedBy, notDescribedBy } from "./described-by.mjs";

const NETWORK_ERROR = "The form could not be sent. Check the connection and try again.";
let errorCount = 0;

function today() {
    const now = new Date();
    const pad = (n) => String(n).padStart(2, "0");
    return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

function fields(form) {
    return Array.from(form.elements).filter((el) => el.name && el.type !== "hidden" && !el.matches("button, fieldset"));
}

// The field a message is about, or null for the form as a whole.
function fieldFor(form, message) {
    const text = message.toLowerCase();
    const named = /^(?:invalid\s+)?([a-z][a-z0-9_]*)/i.exec(message);
    const byName = named && fields(form).find((el) => el.name === named[1]);
    if (byName) {
        return byName;
    }
    for (const el of fields(form)) {
        const words = (el.dataset.errorWords || "").split("|").filter(Boolean);
        if (words.some((w) => text.includes(w.toLowerCase()))) {
            return el;
        }
    }
    return null;
}

function clearErrors(form) {
    for (const box of form.querySelectorAll("[data-form-error]")) {
        for (const el of form.querySelectorAll(`[aria-describedby~="${box.id}"]`)) {
            notDescribedBy(el, box.id);
            el.removeAttribute("aria-invalid");
        }
        box.remove();
    }
}

function showError(form, message) {
    clearErrors(form);
    errorCount += 1;
    const id = `form-error-${errorCount}`;
    const field = fieldFor(form, message);
    if (field) {
        const note = document.createElement("p");
        note.id = id;
        note.className = "field-error";
        note.dataset.formError = "";
        note.setAttribute("role", "alert");
        note.textContent = message;
        const wrapper = field.closest(".field");
        if (wrapper && wrapper.tagName !== "LABEL") {
            wrapper.append(note);
        } else {
            (wrapper || field).after(note);
        }
        field.setAttribute("aria-invalid", "true");
        describedBy(field, id);
        field.addEventListener("input", () => clearErrors(form), { once: true });
        field.focus();
        return;
    }
    const box = document.createElement("div");
    box.id = id;
    box.className = "alert alert-error";
    box.dataset.formError = "";
    box.setAttribute("role", "alert");
    box.tabIndex = -1;
    const icon = document.createElement("i");
    icon.className = "fa-solid fa-circle-exclamation mt-1";
    icon.setAttribute("aria-hidden", "true");
    const text = document.createElement("p");
    text.className = "min-w-0 break-words";
    text.textContent = message;
    box.append(icon, text);
    form.prepend(box);
    box.focus();
}

async function refusalText(answer) {
    const type = answer.headers.get("Content-Type") || "";
    const text = type.startsWith("text/plain") ? (await answer.text()).trim() : "";
    return text || `The form was not accepted (status ${answer.status}).`;
}

// Where a successful answer leads: the redirect's target, or for a form that stays on its page the current
// address with the target's query laid over it when both are the same path.
function destination(form, answer) {
    const target = new URL(answer.url);
    const here = new URL(window.location.href);
    if (!form.hasAttribute("data-stay-on-page") || target.origin !== here.origin || target.pathname !== here.pathname) {
        return target.href;
    }
    for (const [name, value] of target.searchParams) {
        here.searchParams.set(name, value);
    }
    return here.href;
}

// The answered page replaces this one, at the address a normal post's answer has. document.open keeps this window
// and the modules it has run, and a module runs once per address, so the page's module scripts are given
// addresses of their own to run again: shown=N, one more than this page's, so that the few addresses a window
// goes through are the same from one visit to the next (the offline worker keeps each it fetches).
function showPage(html, url) {
    const page = new DOMParser().parseFromString(html, "text/html");
    let last = 0;
    for (const script of document.querySelectorAll("script[type=module][src]")) {
        last = Math.max(last, Number(new URL(script.src).searchParams.get("shown")) || 0);
    }
    const shown = String(last + 1);
    for (const script of page.querySelectorAll("script[type=module][src]")) {
        const address = new URL(script.getAttribute("src"), document.baseURI);
        address.searchParams.set("shown", shown);
        script.setAttribute("src", address.href);
    }
    document.open();
    document.write(`<!DOCTYPE html>${page.documentElement.outerHTML}`);
    document.close();
    // Back returns to the form's page, loaded afresh.
    window.history.pushState(null, "", url);
    window.addEventListener("popstate", () => window.location.reload(), { once: true });
}

async function send(form, submitter) {
    const data = new FormData(form, submitter);
    // Read as attributes: a field named "action" or "method" shadows the form's own properties.
    const multipart = form.getAttribute("enctype") === "multipart/form-data";
    const buttons = Array.from(form.querySelectorAll("button[type=submit], button:not([type])"));
    form.setAttribute("aria-busy", "true");
    for (const button of buttons) {
        button.disabled = true;
    }
    try {
        const answer = await fetch(new URL(form.getAttribute("action") || "", document.baseURI), {
            method: "POST",
            body: multipart ? data : new URLSearchParams(data),
            credentials: "same-origin",
        });
        if (answer.ok && !answer.redirected && (answer.headers.get("Content-Type") || "").startsWith("text/html")) {
            showPage(await answer.text(), answer.url);
            return;
        }
        if (answer.ok) {
            window.location.assign(destination(form, answer));
            return;
        }
        showError(form, await refusalText(answer));
    } catch {
        showError(form, NETWORK_ERROR);
    } finally {
        form.removeAttribute("aria-busy");
        for (const button of buttons) {
            button.disabled = false;
        }
    }
}

document.addEventListener("submit", (event) => {
    const form = event.target.closest("form[data-submit-in-place]");
    if (!form || event.defaultPrevented || (form.getAttribute("method") || "").toLowerCase() !== "post") {
        return;
    }
    event.preventDefault();
    if (form.getAttribute("aria-busy") === "true") {
        return;
    }
    if (form.dataset.confirm && !window.confirm(form.dataset.confirm)) {
        return;
    }
    send(form, event.submitter);
});

for (const input of document.querySelectorAll("input[type=date][data-min-today]")) {
    input.min = today();
}
