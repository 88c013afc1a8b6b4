// The poll form keeps its answers on the phone as they are typed and sends them with a submission id; when
// the connection is gone the answer waits in the outbox (offline.mjs sends it later) instead of being lost.
// The draft, and so the id, stays until the server has stored the answer: sending again after a reload
// replaces the waiting answer rather than adding a second one. Drafts and waiting answers are the signed-in
// user's own; without knowing who that is, nothing is kept on the phone.
import {
    draftKey as draftKeyOf,
    dropDraft,
    enqueue,
    legacyDraftKey,
    newSubmissionId,
    pending,
    rememberedUser,
    send,
    signedInUser,
} from "./outbox.mjs";
import { addQuestions } from "./poll-questions.mjs";

// The draft saved for this form before drafts were kept per user moves under the user's key. Only the poll's
// own volunteer is shown a form with its poll id, so it is theirs.
function adoptLegacyDraft(key, pollID) {
    const legacy = pollID && localStorage.getItem(legacyDraftKey(pollID));
    if (legacy && localStorage.getItem(key) === null) {
        localStorage.setItem(key, legacy);
    }
    if (legacy) {
        localStorage.removeItem(legacyDraftKey(pollID));
    }
}

// Whether a field (or a group of radios) differs from what the page came with: typed, ticked or chosen before
// this script ran, by hand or by the browser putting back a reloaded form.
function changed(field) {
    if (field instanceof RadioNodeList) {
        return [...field].some(changed);
    }
    if (field.type === "radio" || field.type === "checkbox") {
        return field.checked !== field.defaultChecked;
    }
    if (field instanceof HTMLSelectElement) {
        return [...field.options].some((option) => option.selected !== option.defaultSelected);
    }
    const typed =
        field instanceof HTMLTextAreaElement || (field instanceof HTMLInputElement && field.type !== "hidden");
    return typed && field.value !== field.defaultValue;
}

const form = document.querySelector("form[data-poll-form]");
// The campaign's own questions join the form before a saved draft is put back into it.
if (form) {
    await addQuestions(form);
}
// The remembered user at once, so that the form keeps what is typed with no network; the server is asked only
// when the phone remembers nobody. offline.mjs corrects a wrong memory with "doorstep:user".
let user = form ? rememberedUser(localStorage) || (await signedInUser(localStorage)).user : null;
if (form) {
    const pollID = form.elements.poll_id?.value;
    const formRef = pollID || location.search;
    let draftKey = user ? draftKeyOf(user, formRef) : null;
    if (draftKey) {
        adoptLegacyDraft(draftKey, pollID);
    }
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
    // Sign-out clears drafts but not waiting answers: the form picks up the answer still waiting for it, so
    // sending again replaces it.
    const waitingDraft = () => {
        const waiting = pending(localStorage, user).find((e) => e.draft === draftKey);
        if (!waiting) {
            return null;
        }
        const fields = waiting.fields.filter(([name]) => name !== "poll_id" && name !== "submission_id");
        return { id: waiting.id, fields: Object.fromEntries(fields) };
    };
    const draft = (draftKey && (readDraft() || waitingDraft())) || { id: newSubmissionId(), fields: {} };
    const saveDraft = () => {
        if (!draftKey) {
            return;
        }
        draft.fields = {};
        for (const [name, value] of new FormData(form)) {
            if (name !== "poll_id") {
                draft.fields[name] = String(value);
            }
        }
        localStorage.setItem(draftKey, JSON.stringify(draft));
    };

    // Restore what was typed before a reload or a lost connection, but for a field already filled while this
    // script was loading: that is newer, and is saved as soon as the form is watched.
    const typedEarly = [...form.elements].some(changed);
    for (const [name, value] of Object.entries(draft.fields)) {
        const field = form.elements[name];
        if (!field || changed(field)) {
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
    if (pending(localStorage, user).some((e) => e.id === draft.id)) {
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
    document.addEventListener("doorstep:user", (event) => {
        const signedIn = event.detail?.user;
        if (!signedIn || signedIn === user) {
            return;
        }
        if (draftKey) {
            localStorage.removeItem(draftKey);
        }
        user = signedIn;
        draftKey = draftKeyOf(user, formRef);
        saveDraft();
    });
    form.addEventListener("input", saveDraft);
    form.addEventListener("change", saveDraft);
    if (typedEarly) {
        saveDraft();
    }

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
            if (draftKey) {
                dropDraft(localStorage, draftKey, draft.id);
            }
            location.assign("/volunteer/Addresses");
            return;
        }
        ready();
        if (result.outcome === "refused") {
            status.textContent = `Not saved: ${result.message || `error ${result.status}`}`;
            return;
        }
        if (!user) {
            status.textContent = "Not sent: sign in again, then send these answers.";
            return;
        }
        enqueue(localStorage, user, entry);
        document.dispatchEvent(new Event("doorstep:outbox"));
        status.textContent =
            result.outcome === "signin"
                ? "Saved on this phone. Sign in again and it will be sent."
                : "No connection: the answers are saved on this phone and go out when you are back online.";
    });
}
