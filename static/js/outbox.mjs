// Poll answers that could not reach the server wait here, in the phone's local storage, until a send gets
// an answer from the server. Each carries the submission id its form was given, so a resend after a lost
// answer is stored once.

export const OUTBOX_KEY = "doorstep.outbox";

export function pending(storage) {
    try {
        const list = JSON.parse(storage.getItem(OUTBOX_KEY) || "[]");
        return Array.isArray(list) ? list : [];
    } catch {
        return [];
    }
}

function keep(storage, list) {
    if (list.length === 0) {
        storage.removeItem(OUTBOX_KEY);
    } else {
        storage.setItem(OUTBOX_KEY, JSON.stringify(list));
    }
}

// entry: {id, fields: [[name, value], ...], label, draft}; draft names the form's saved draft, which goes
// once the server has stored the answer.
export function enqueue(storage, entry) {
    const list = pending(storage).filter((e) => e.id !== entry.id);
    list.push(entry);
    keep(storage, list);
}

// Removes the saved draft of a form, unless it has been started again under another submission id.
export function dropDraft(storage, key, id) {
    try {
        if (JSON.parse(storage.getItem(key) || "null")?.id === id) {
            storage.removeItem(key);
        }
    } catch {
        storage.removeItem(key);
    }
}

export function badgeText(n) {
    return n === 1 ? "1 answer waiting to send" : `${n} answers waiting to send`;
}

// A random id for one submission; crypto.randomUUID needs a secure context, getRandomValues does not.
export function newSubmissionId(cryptoImpl = globalThis.crypto) {
    const bytes = new Uint8Array(16);
    cryptoImpl.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Posts one answer. "stored": the server took it and sent the volunteer on to the appointments list;
// "signin": the session lapsed and the answer went nowhere; "refused": the server answered with an error;
// "retry": a server error; "offline": no answer at all.
export async function send(entry, fetchImpl = globalThis.fetch) {
    let answer;
    try {
        answer = await fetchImpl("/poll", {
            method: "POST",
            body: new URLSearchParams(entry.fields),
            credentials: "same-origin",
            redirect: "follow",
        });
    } catch {
        return { outcome: "offline" };
    }
    // A server error or a proxy without its server: the answer may not be stored, so it is sent again.
    if (answer.status >= 500) {
        return { outcome: "retry", status: answer.status };
    }
    if (!answer.ok) {
        return { outcome: "refused", status: answer.status, message: (await answer.text()).trim() };
    }
    if (new URL(answer.url).pathname !== "/volunteer/Addresses") {
        return { outcome: "signin" };
    }
    return { outcome: "stored" };
}

// Sends every waiting answer once; keeps those that found no server, a server error or no session, and any
// queued meanwhile.
// Refused answers leave the outbox (sending them again would not change the server's mind); their drafts stay.
export async function flush(storage, sendImpl = send) {
    const tried = pending(storage);
    const keepIds = new Set();
    const refused = [];
    const stored = [];
    for (const entry of tried) {
        const result = await sendImpl(entry);
        if (["offline", "retry", "signin"].includes(result.outcome)) {
            keepIds.add(entry.id);
        } else if (result.outcome === "refused") {
            refused.push({ entry, result });
        } else {
            stored.push(entry.id);
            if (entry.draft) {
                dropDraft(storage, entry.draft, entry.id);
            }
        }
    }
    const triedIds = new Set(tried.map((e) => e.id));
    keep(
        storage,
        pending(storage).filter((e) => keepIds.has(e.id) || !triedIds.has(e.id)),
    );
    return { left: pending(storage), refused, stored };
}
