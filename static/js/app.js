// Shared by every page. Pages get no query string from the server, so messages that depend on a redirect's
// query (?error=..., ?success=...) are revealed here, and so are confirmations after a redirect and copy
// buttons.
//
// Markup: a container with data-query-param="NAME" (kept hidden) holding children with
// data-query-value="VALUE"; when the page's query has NAME, the container and the child whose value matches
// are shown. A child with data-query-value="*" catches values that no other child names.
import { setFlash, showFlash } from "./flash.mjs";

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

function rememberSignOut() {
    for (const link of document.querySelectorAll('a[href="/logout"]')) {
        link.addEventListener("click", () => {
            setFlash({ kind: "signed-out" });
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
