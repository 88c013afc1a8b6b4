// Poll answers that could not reach the server wait here, in the phone's local storage, until a send gets
// an answer from the server. Each carries the submission id its form was given, so a resend after a lost
// answer is stored once.
//
// A phone may be shared. Each user's answers and drafts are kept under keys of their own, and only the
// signed-in user's are shown, counted and sent: the server would refuse another user's answer, and the
// volunteer who gave it would lose it.

const OUTBOX_PREFIX = "doorstep.outbox:";
// Where answers waited before they were kept per user: whose they are is not known.
export const LEGACY_OUTBOX_KEY = "doorstep.outbox";
// The user the server last said was signed in here; the best guess while the server cannot be asked.
export const USER_KEY = "doorstep.user";
const DRAFT_PREFIX = "doorstep.poll-draft:";

export function outboxKey(user) {
    return OUTBOX_PREFIX + user;
}

// The saved draft of a form (the poll id, or the page's query without one) for one user.
export function draftKey(user, form) {
    return `${DRAFT_PREFIX}${user}:${form}`;
}

// Where the draft of a form was saved before drafts were kept per user.
export function legacyDraftKey(form) {
    return DRAFT_PREFIX + form;
}

function readList(storage, key) {
    try {
        const list = JSON.parse(storage.getItem(key) || "[]");
        return Array.isArray(list) ? list : [];
    } catch {
        return [];
    }
}

function keepList(storage, key, list) {
    if (list.length === 0) {
        storage.removeItem(key);
    } else {
        storage.setItem(key, JSON.stringify(list));
    }
}

// The user's waiting answers; none without a user.
export function pending(storage, user) {
    return user ? readList(storage, outboxKey(user)) : [];
}

// Answers kept by the version before users had outboxes of their own that this user has not tried yet.
function untriedLegacy(storage, user) {
    return readList(storage, LEGACY_OUTBOX_KEY).filter((e) => !(e.triedBy || []).includes(user));
}

// Whether a flush for this user has anything to send.
export function hasWork(storage, user) {
    return Boolean(user) && (pending(storage, user).length > 0 || untriedLegacy(storage, user).length > 0);
}

// entry: {id, fields: [[name, value], ...], label, draft, url}; draft names the form's saved draft, which goes
// once the server has stored the answer; url is where it is posted, /poll when absent (a door's visit goes to
// /visits).
export function enqueue(storage, user, entry) {
    const list = pending(storage, user).filter((e) => e.id !== entry.id);
    list.push(entry);
    keepList(storage, outboxKey(user), list);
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

export function rememberedUser(storage) {
    return storage.getItem(USER_KEY) || null;
}

// Every form's unsent contents leave the phone. Waiting answers stay under their user's key and go out at
// that user's next sign-in here.
export function forgetDrafts(storage) {
    const drafts = [];
    for (let i = 0; i < storage.length; i++) {
        const key = storage.key(i);
        if (key?.startsWith(DRAFT_PREFIX)) {
            drafts.push(key);
        }
    }
    for (const key of drafts) {
        storage.removeItem(key);
    }
}

// At sign-out: the drafts, and the guess of who is signed in.
export function forgetOnSignOut(storage) {
    forgetDrafts(storage);
    storage.removeItem(USER_KEY);
}

export function badgeText(n) {
    return n === 1 ? "1 answer waiting to send" : `${n} answers waiting to send`;
}

export function notSentText(n) {
    return n === 1 ? "1 answer not sent yet" : `${n} answers not sent yet`;
}

// A random id for one submission; crypto.randomUUID needs a secure context, getRandomValues does not.
export function newSubmissionId(cryptoImpl = globalThis.crypto) {
    const bytes = new Uint8Array(16);
    cryptoImpl.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Who the server says is signed in now: their key; null when nobody is (the question was sent on to sign
// in); undefined when there was no usable answer (no network, a server error).
export async function askWhoIsSignedIn(fetchImpl = globalThis.fetch) {
    let answer;
    try {
        // Bounded: a connection that takes requests and answers none must not hold up the page.
        answer = await fetchImpl("/session/user", {
            credentials: "same-origin",
            cache: "no-store",
            signal: AbortSignal.timeout(5000),
        });
    } catch {
        return undefined;
    }
    if (!answer.ok) {
        return undefined;
    }
    if (new URL(answer.url).pathname !== "/session/user") {
        return null;
    }
    try {
        const { user } = await answer.json();
        return typeof user === "string" && user !== "" ? user : undefined;
    } catch {
        return undefined;
    }
}

// The user whose answers this page shows and sends: the server's word, remembered for when it cannot be
// asked; confirmed says the server gave it just now.
export async function signedInUser(storage, ask = askWhoIsSignedIn) {
    const user = await ask();
    if (user === undefined) {
        return { user: rememberedUser(storage), confirmed: false };
    }
    if (user !== null) {
        storage.setItem(USER_KEY, user);
    }
    return { user, confirmed: true };
}

// Posts one answer. "stored": the server took it and sent the volunteer on to the appointments list;
// "signin": the session lapsed and the answer went nowhere; "refused": the server answered with an error;
// "retry": a server error; "offline": no answer at all.
export async function send(entry, fetchImpl = globalThis.fetch) {
    let answer;
    try {
        answer = await fetchImpl(entry.url || "/poll", {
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

// Sends the user's waiting answers once, then the answers of unknown owner that this user has not tried;
// call it once the server has said that this user is signed in. Keeps what found no server, a server error
// or no session, and anything queued meanwhile.
//
// The server gives another user's answer the refusal it gives an invalid one, so a refusal counts only when
// the server, asked again, still says this user is signed in; otherwise the session changed under the flush,
// which stops and keeps the rest. A refused answer of the user's own leaves the outbox (sending it again
// would not change the server's mind) and its draft stays. An answer of unknown owner leaves only once the
// server has stored it; a refused one stays for the next user who signs in here.
export async function flush(storage, user, sendImpl = send, ask = askWhoIsSignedIn) {
    const refused = [];
    const stored = [];
    const sent = (entry) => {
        stored.push(entry.id);
        if (entry.draft) {
            dropDraft(storage, entry.draft, entry.id);
        }
    };
    const stillSignedIn = async () => (await ask()) === user;

    const gone = new Set();
    let switched = false;
    for (const entry of pending(storage, user)) {
        const result = await sendImpl(entry);
        if (result.outcome === "stored") {
            gone.add(entry.id);
            sent(entry);
        } else if (result.outcome === "refused") {
            if (!(await stillSignedIn())) {
                switched = true;
                break;
            }
            gone.add(entry.id);
            refused.push({ entry, result });
        }
    }
    keepList(
        storage,
        outboxKey(user),
        pending(storage, user).filter((e) => !gone.has(e.id)),
    );

    const adopted = new Set();
    const triedHere = new Set();
    for (const entry of switched ? [] : untriedLegacy(storage, user)) {
        const result = await sendImpl(entry);
        if (result.outcome === "stored") {
            adopted.add(entry.id);
            sent(entry);
        } else if (result.outcome === "refused") {
            if (!(await stillSignedIn())) {
                break;
            }
            triedHere.add(entry.id);
        }
    }
    if (adopted.size > 0 || triedHere.size > 0) {
        keepList(
            storage,
            LEGACY_OUTBOX_KEY,
            readList(storage, LEGACY_OUTBOX_KEY)
                .filter((e) => !adopted.has(e.id))
                .map((e) => (triedHere.has(e.id) ? { ...e, triedBy: [...(e.triedBy || []), user] } : e)),
        );
    }
    return { left: pending(storage, user), refused, stored };
}
