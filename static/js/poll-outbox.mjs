// The poll form keeps its answers on the phone as they are typed and sends them with a submission id; when
// the connection is gone the answer waits in the outbox (offline.mjs sends it later) instead of being lost.
// The draft, and so the id, stays until the server has stored the answer: sending again after a reload
// replaces the waiting answer rather than adding a second one.
import { dropDraft, enqueue, newSubmissionId, pending, send } from "./outbox.mjs";

const form = document.querySelector("form[data-poll-form]");
if (form) {
    const draftKey = `doorstep.poll-draft:${form.elements.poll_id?.value || location.search}`;
    const button = form.querySelector("[type=submit]");
    const label = form.querySelector("[data-send-label]");
    const idleLabel = label?.textContent;
    const status = document.createElement("p");
    status.setAttribute("role", "status");
    status.className = "text-base font-semibold text-slate-900";
    form.append(status);

    const readDraft = () => {
        try {
            const saved = JSON.parse(localStorage.getItem(draftKey) || "null");
            return saved && typeof saved.id === "string" && saved.fields ? saved : null;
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
        if (field instanceof RadioNodeList) {
            for (const option of field) {
                option.checked = option.value === value;
            }
        } else {
            field.value = value;
        }
    }
    if (pending(localStorage).some((e) => e.id === draft.id)) {
        status.textContent = "These answers are saved on this phone and wait to be sent.";
    }
    // The outbox sent these answers while the form was open: the form starts afresh for the next person.
    document.addEventListener("doorstep:sent", (event) => {
        if (event.detail?.ids?.includes(draft.id)) {
            form.reset();
            draft.id = newSubmissionId();
            draft.fields = {};
            status.textContent = "Your answers for this door have been sent.";
        }
    });
    form.addEventListener("input", saveDraft);
    form.addEventListener("change", saveDraft);

    // Sending is this module's: the form's own guard against a second press (poll.js) is undone when the
    // answer did not go, so it can be sent again.
    const ready = () => {
        delete form.dataset.sent;
        if (button) {
            button.disabled = false;
            button.removeAttribute("aria-busy");
        }
        if (label) {
            label.textContent = idleLabel;
        }
    };

    let sending = false;
    form.addEventListener("submit", async (event) => {
        event.preventDefault();
        // One send at a time: a second press while the first is on its way does nothing.
        if (sending) {
            return;
        }
        sending = true;
        saveDraft();
        const fields = Array.from(new FormData(form), ([k, v]) => [k, String(v)]);
        fields.push(["submission_id", draft.id]);
        const address = document.querySelector("[data-poll-address]")?.textContent.trim();
        const entry = { id: draft.id, fields, label: address || "this door", draft: draftKey };
        if (button) {
            button.disabled = true;
        }
        status.textContent = "Sending…";
        const result = await send(entry);
        sending = false;
        if (result.outcome === "stored") {
            dropDraft(localStorage, draftKey, draft.id);
            location.assign("/volunteer/Addresses");
            return;
        }
        ready();
        if (result.outcome === "refused") {
            status.textContent = `Not saved: ${result.message || `error ${result.status}`}`;
            return;
        }
        enqueue(localStorage, entry);
        document.dispatchEvent(new Event("doorstep:outbox"));
        status.textContent =
            result.outcome === "signin"
                ? "Saved on this phone. Sign in again and it will be sent."
                : "No connection: the answers are saved on this phone and go out when you are back online.";
    });
}
