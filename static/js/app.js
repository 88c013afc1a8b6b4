// Shared by every page. Pages get no query string from the server, so messages that depend on a redirect's
// query (?error=..., ?success=...) are revealed here, and so are confirmations after a redirect, the prompt
// before a sign-out that leaves answers unsent, and copy buttons.
//
// Markup: a container with data-query-param="NAME" (kept hidden) holding children with
// data-query-value="VALUE"; when the page's query has NAME, the container and the child whose value matches
// are shown. A child with data-query-value="*" catches values that no other child names.
import { setFlash, showFlash } from "./flash.mjs";
import { forgetOnSignOut, notSentText, pending, rememberedUser } from "./outbox.mjs";

function revealQueryMessages() {
    const params = new URLSearchParams(window.location.search);
    for (const box of document.querySelectorAll("[data-query-param]")) {
        const value = params.get(box.getAttribute("data-query-param"));
        if (value === null) {
            continue;
        }
        let match = null;
        let fallback = null;
        for (const option of box.querySelectorAll("[data-query-value]")) {
            const expected = option.getAttribute("data-query-value");
            if (expected === value) {
                match = option;
            } else if (expected === "*") {
                fallback = option;
            }
        }
        const shown = match || fallback;
        if (shown === null) {
            continue;
        }
        shown.hidden = false;
        box.hidden = false;
    }
}

// The phone's storage, or null where the browser keeps none for this page.
function phoneStorage() {
    try {
        return window.localStorage;
    } catch {
        return null;
    }
}

function signingOut() {
    const storage = phoneStorage();
    if (storage !== null) {
        forgetOnSignOut(storage);
    }
    setFlash({ kind: "signed-out" });
}

// Before a sign-out leaves answers behind: they are named, and the volunteer stays to send them or signs out
// anyway (they wait on this phone for that volunteer's next sign-in here).
function askBeforeSignOut(waiting) {
    let dialog = document.getElementById("sign-out-prompt");
    if (dialog === null) {
        dialog = document.createElement("dialog");
        dialog.id = "sign-out-prompt";
        dialog.setAttribute("aria-labelledby", "sign-out-prompt-title");
        dialog.setAttribute("aria-describedby", "sign-out-prompt-text");
        dialog.className =
            "m-0 mt-auto w-full max-w-full rounded-t-2xl bg-white p-5 text-slate-900 shadow-xl " +
            "backdrop:bg-slate-900/60 sm:m-auto sm:max-w-lg sm:rounded-2xl sm:p-6";
        const title = document.createElement("h2");
        title.id = "sign-out-prompt-title";
        title.className = "text-xl font-bold";
        const text = document.createElement("p");
        text.id = "sign-out-prompt-text";
        text.className = "mt-2 text-base text-slate-700";
        const choices = document.createElement("div");
        choices.className = "mt-5 flex flex-col gap-3 sm:flex-row-reverse";
        const stay = document.createElement("button");
        stay.type = "button";
        stay.className = "btn btn-primary w-full whitespace-nowrap sm:w-auto";
        stay.textContent = "Stay and send now";
        stay.addEventListener("click", () => {
            dialog.close();
            document.dispatchEvent(new Event("doorstep:send-now"));
        });
        const leave = document.createElement("a");
        leave.href = "/logout";
        leave.className = "btn btn-secondary w-full whitespace-nowrap sm:w-auto";
        leave.textContent = "Sign out anyway";
        leave.addEventListener("click", signingOut);
        choices.append(stay, leave);
        dialog.append(title, text, choices);
        document.body.append(dialog);
    }
    dialog.querySelector("h2").textContent = notSentText(waiting);
    dialog.querySelector("p").textContent =
        waiting === 1
            ? "It is saved on this phone for you and goes out the next time you sign in here."
            : "They are saved on this phone for you and go out the next time you sign in here.";
    dialog.showModal();
}

function rememberSignOut() {
    for (const link of document.querySelectorAll('a[href="/logout"]')) {
        link.addEventListener("click", (event) => {
            const storage = phoneStorage();
            const waiting = storage === null ? 0 : pending(storage, rememberedUser(storage)).length;
            if (waiting > 0) {
                event.preventDefault();
                askBeforeSignOut(waiting);
                return;
            }
            signingOut();
        });
    }
}

// Buttons data-copy="ID" (kept hidden) copy the text of element ID; an element data-copy-status="ID" says
// that it worked.
function copyButtons() {
    for (const button of document.querySelectorAll("button[data-copy]")) {
        const source = document.getElementById(button.getAttribute("data-copy"));
        if (source === null) {
            continue;
        }
        const status = document.querySelector(`[data-copy-status="${source.id}"]`);
        const report = (text) => {
            if (status !== null) {
                status.textContent = text;
            }
        };
        const fallback = () => {
            // Outside a secure context there is no clipboard API: select the text and copy the selection.
            const range = document.createRange();
            range.selectNodeContents(source);
            const selection = window.getSelection();
            selection.removeAllRanges();
            selection.addRange(range);
            let copied;
            try {
                copied = document.execCommand("copy");
            } catch {
                copied = false;
            }
            report(copied ? "Copied." : "Selected: press Ctrl+C (or long-press and Copy) to copy.");
        };
        button.addEventListener("click", () => {
            const text = source.textContent.trim();
            if (navigator.clipboard && window.isSecureContext) {
                navigator.clipboard.writeText(text).then(() => {
                    report("Copied.");
                }, fallback);
            } else {
                fallback();
            }
        });
        button.hidden = false;
    }
}

// A module runs once the document is parsed.
revealQueryMessages();
showFlash();
rememberSignOut();
copyButtons();
