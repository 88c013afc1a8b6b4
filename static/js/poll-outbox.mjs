// The poll form keeps its answers on the phone as they are typed, and sends them with a submission id; when
// the connection is gone the answer waits in the outbox (offline.mjs sends it later) instead of being lost.
import { enqueue, newSubmissionId, send } from "/static/js/outbox.mjs";

const form = document.querySelector("form[data-poll-form]");
if (form) {
    const draftKey = `doorstep.poll-draft:${form.elements.poll_id?.value || location.search}`;
    const button = form.querySelector("[type=submit]");
    const status = document.createElement("p");
    status.setAttribute("role", "status");
    status.className = "mt-3 text-base";
    button?.after(status);

    const readDraft = () => {
        try {
            return JSON.parse(localStorage.getItem(draftKey) || "null");
        } catch {
            return null;
        }
    };
    const draft = readDraft() || { id: newSubmissionId(), fields: {} };
    const saveDraft = () => {
        draft.fields = {};
        for (const [name, value] of new FormData(form)) {
            if (name !== "poll_id") {
                draft.fields[name] = String(value);
            }
        }
        localStorage.setItem(draftKey, JSON.stringify(draft));
    };

    // Restore what was typed before a reload or a lost connection.
    for (const [name, value] of Object.entries(draft.fields)) {
        const field = form.elements[name];
        if (!field) {
            continue;
        }
        if (field instanceof RadioNodeList || field.type === "radio" || field.type === "checkbox") {
            for (const option of field instanceof RadioNodeList ? field : [field]) {
                option.checked = option.value === value;
            }
        } else {
            field.value = value;
        }
    }
    form.addEventListener("input", saveDraft);
    form.addEventListener("change", saveDraft);

    form.addEventListener("submit", async (event) => {
        event.preventDefault();
        saveDraft();
        const fields = Array.from(new FormData(form), ([k, v]) => [k, String(v)]);
        fields.push(["submission_id", draft.id]);
        const entry = { id: draft.id, fields, label: document.querySelector("[data-poll-address]")?.textContent || "this door" };
        if (button) {
            button.disabled = true;
        }
        status.textContent = "Sending…";
        const result = await send(entry);
        if (result.outcome === "stored") {
            localStorage.removeItem(draftKey);
            location.assign("/volunteer/Addresses");
            return;
        }
        if (result.outcome === "refused") {
            status.textContent = `Not saved: ${result.message || `error ${result.status}`}`;
            if (button) {
                button.disabled = false;
            }
            return;
        }
        enqueue(localStorage, entry);
        localStorage.removeItem(draftKey);
        document.dispatchEvent(new Event("doorstep:outbox"));
        status.textContent =
            result.outcome === "signin"
                ? "Saved on this phone. Sign in again and it will be sent."
                : "No connection: the answer is saved on this phone and will be sent when you are back online.";
    });
}
