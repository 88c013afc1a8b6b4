import assert from "node:assert/strict";
import { test } from "node:test";

import {
    LEGACY_OUTBOX_KEY,
    USER_KEY,
    askWhoIsSignedIn,
    badgeText,
    draftKey,
    enqueue,
    flush,
    forgetOnSignOut,
    hasWork,
    newSubmissionId,
    notSentText,
    outboxKey,
    pending,
    send,
    signedInUser,
} from "../../static/js/outbox.mjs";

// Local storage as the page sees it, keys enumerable by index.
function memoryStorage() {
    const items = new Map();
    return {
        getItem: (k) => (items.has(k) ? items.get(k) : null),
        setItem: (k, v) => items.set(k, String(v)),
        removeItem: (k) => items.delete(k),
        key: (i) => Array.from(items.keys())[i] ?? null,
        get length() {
            return items.size;
        },
        keys: () => Array.from(items.keys()).sort(),
    };
}

const entry = (id) => ({
    id,
    fields: [
        ["poll_id", "7"],
        ["submission_id", id],
    ],
    label: `door ${id}`,
});

// The server as the flush meets it: who is signed in when asked, and the outcome of each send by entry id.
function server(signedIn, outcomes = {}) {
    const sent = [];
    return {
        sent,
        ask: async () => signedIn.user,
        send: async (e) => {
            sent.push(e.id);
            return { outcome: outcomes[e.id] || "stored", status: 400, message: "Invalid form" };
        },
    };
}

test("the outbox keeps one entry per submission id and survives bad storage", () => {
    const storage = memoryStorage();
    enqueue(storage, "1", entry("a"));
    enqueue(storage, "1", entry("b"));
    enqueue(storage, "1", entry("a"));
    assert.deepEqual(
        pending(storage, "1").map((e) => e.id),
        ["b", "a"],
    );
    storage.setItem(outboxKey("1"), "{not json");
    assert.deepEqual(pending(storage, "1"), []);
    assert.equal(badgeText(1), "1 answer waiting to send");
    assert.equal(badgeText(3), "3 answers waiting to send");
    assert.equal(notSentText(1), "1 answer not sent yet");
    assert.equal(notSentText(2), "2 answers not sent yet");
});

test("two users on one phone each see, count and send only their own answers", async () => {
    const storage = memoryStorage();
    enqueue(storage, "1", entry("a1"));
    enqueue(storage, "1", entry("a2"));
    enqueue(storage, "2", entry("b1"));
    assert.deepEqual(
        pending(storage, "1").map((e) => e.id),
        ["a1", "a2"],
    );
    assert.deepEqual(
        pending(storage, "2").map((e) => e.id),
        ["b1"],
    );
    assert.deepEqual(pending(storage, null), [], "nobody signed in has nothing");
    assert.equal(storage.getItem(LEGACY_OUTBOX_KEY), null, "nothing is kept unkeyed");

    const b = server({ user: "2" });
    const result = await flush(storage, "2", b.send, b.ask);
    assert.deepEqual(b.sent, ["b1"], "B's session sends B's answer only");
    assert.deepEqual(result.left, []);
    assert.deepEqual(
        pending(storage, "1").map((e) => e.id),
        ["a1", "a2"],
        "A's answers wait for A",
    );
    assert.equal(hasWork(storage, "2"), false);
    assert.equal(hasWork(storage, "1"), true);
});

test("flush keeps what found no server, a server error or no session, drops what the server answered", async () => {
    const storage = memoryStorage();
    for (const id of ["stored", "offline", "retry", "signin", "refused"]) {
        enqueue(storage, "1", { ...entry(id), draft: `draft:${id}` });
        storage.setItem(`draft:${id}`, JSON.stringify({ id, fields: {} }));
    }
    // A draft started again under a new id is not the stored answer's.
    storage.setItem("draft:stored", JSON.stringify({ id: "stored", fields: {} }));
    enqueue(storage, "1", { ...entry("restarted"), draft: "draft:restarted" });
    storage.setItem("draft:restarted", JSON.stringify({ id: "newer", fields: {} }));
    const result = await flush(
        storage,
        "1",
        async (e) => {
            if (e.id === "stored") {
                enqueue(storage, "1", entry("meanwhile"));
            }
            const outcome = e.id === "restarted" ? "stored" : e.id;
            return { outcome, status: 400, message: "Invalid form" };
        },
        async () => "1",
    );
    assert.deepEqual(result.left.map((e) => e.id).sort(), ["meanwhile", "offline", "retry", "signin"]);
    assert.deepEqual(
        result.refused.map((r) => r.entry.id),
        ["refused"],
    );
    assert.deepEqual(result.stored, ["stored", "restarted"]);
    assert.equal(storage.getItem("draft:stored"), null, "the stored answer's draft goes");
    assert.notEqual(storage.getItem("draft:restarted"), null, "a newer draft stays");
    for (const id of ["offline", "retry", "signin", "refused"]) {
        assert.notEqual(storage.getItem(`draft:${id}`), null, `the draft of ${id} stays`);
    }
});

test("a refusal while another user has signed in keeps the answer and stops the flush", async () => {
    const storage = memoryStorage();
    for (const id of ["x", "y", "z"]) {
        enqueue(storage, "1", entry(id));
    }
    // A's page began the flush; B signed in elsewhere on the phone, so the server refuses A's answer.
    const signedIn = { user: "1" };
    const a = server(signedIn, { x: "refused" });
    signedIn.user = "2";
    const result = await flush(storage, "1", a.send, a.ask);
    assert.deepEqual(a.sent, ["x"], "nothing more is sent under the other session");
    assert.deepEqual(result.refused, []);
    assert.deepEqual(
        pending(storage, "1").map((e) => e.id),
        ["x", "y", "z"],
    );
});

// Answers that an older version kept under one key for everyone: each signed-in user tries them once; only
// an answer the server stored leaves.
test("answers of unknown owner are adopted only when the server stores them, and never dropped", async () => {
    const cases = [
        { outcome: "stored", left: [], tried: undefined, stored: ["old"] },
        { outcome: "refused", left: ["old"], tried: ["2"], stored: [] },
        { outcome: "offline", left: ["old"], tried: undefined, stored: [] },
        { outcome: "retry", left: ["old"], tried: undefined, stored: [] },
        { outcome: "signin", left: ["old"], tried: undefined, stored: [] },
    ];
    for (const c of cases) {
        const storage = memoryStorage();
        storage.setItem(LEGACY_OUTBOX_KEY, JSON.stringify([{ ...entry("old"), draft: "doorstep.poll-draft:7" }]));
        storage.setItem("doorstep.poll-draft:7", JSON.stringify({ id: "old", fields: {} }));
        assert.equal(hasWork(storage, "2"), true, c.outcome);
        const b = server({ user: "2" }, { old: c.outcome });
        const result = await flush(storage, "2", b.send, b.ask);
        const legacy = JSON.parse(storage.getItem(LEGACY_OUTBOX_KEY) || "[]");
        assert.deepEqual(
            legacy.map((e) => e.id),
            c.left,
            c.outcome,
        );
        assert.deepEqual(legacy[0]?.triedBy, c.tried, c.outcome);
        assert.deepEqual(result.stored, c.stored, c.outcome);
        assert.deepEqual(result.refused, [], `${c.outcome}: not shown to this user`);
        assert.deepEqual(result.left, [], `${c.outcome}: not counted for this user`);
        assert.equal(storage.getItem("doorstep.poll-draft:7") === null, c.outcome === "stored", c.outcome);
    }
});

test("an answer of unknown owner refused for one user is not sent again for them, and goes for its owner", async () => {
    const storage = memoryStorage();
    storage.setItem(LEGACY_OUTBOX_KEY, JSON.stringify([entry("old")]));
    const b = server({ user: "2" }, { old: "refused" });
    await flush(storage, "2", b.send, b.ask);
    assert.equal(hasWork(storage, "2"), false);
    const again = server({ user: "2" }, { old: "refused" });
    await flush(storage, "2", again.send, again.ask);
    assert.deepEqual(again.sent, [], "tried once per user");

    const a = server({ user: "1" });
    const result = await flush(storage, "1", a.send, a.ask);
    assert.deepEqual(result.stored, ["old"]);
    assert.equal(storage.getItem(LEGACY_OUTBOX_KEY), null);
});

test("sign-out clears every draft and who was signed in, and keeps the waiting answers", () => {
    const storage = memoryStorage();
    storage.setItem(USER_KEY, "1");
    storage.setItem(draftKey("1", "7"), "{}");
    storage.setItem(draftKey("2", "9"), "{}");
    storage.setItem("doorstep.poll-draft:7", "{}");
    enqueue(storage, "1", entry("a"));
    storage.setItem(LEGACY_OUTBOX_KEY, JSON.stringify([entry("old")]));
    storage.setItem("doorstep.flash", "{}");
    forgetOnSignOut(storage);
    assert.deepEqual(storage.keys(), [LEGACY_OUTBOX_KEY, outboxKey("1"), "doorstep.flash"].sort());
});

test("the server's word on who is signed in: a user, nobody, or no answer", async () => {
    const answer =
        (ok, url, body, status = 200) =>
        async () => ({ ok, url, status, json: async () => JSON.parse(body) });
    const cases = [
        { fetch: answer(true, "http://127.0.0.1:1/session/user", '{"user":"17"}'), want: "17" },
        { fetch: answer(true, "http://127.0.0.1:1/login", "{}"), want: null },
        { fetch: answer(true, "http://127.0.0.1:1/session/user", "<html>"), want: undefined },
        { fetch: answer(true, "http://127.0.0.1:1/session/user", '{"user":17}'), want: undefined },
        { fetch: answer(false, "http://127.0.0.1:1/session/user", "", 502), want: undefined },
        {
            fetch: async () => {
                throw new TypeError("Failed to fetch");
            },
            want: undefined,
        },
    ];
    for (const c of cases) {
        assert.equal(await askWhoIsSignedIn(c.fetch), c.want);
    }

    const storage = memoryStorage();
    assert.deepEqual(await signedInUser(storage, async () => undefined), { user: null, confirmed: false });
    assert.deepEqual(await signedInUser(storage, async () => "17"), { user: "17", confirmed: true });
    assert.deepEqual(
        await signedInUser(storage, async () => undefined),
        { user: "17", confirmed: false },
        "remembered while the server cannot be asked",
    );
    assert.deepEqual(await signedInUser(storage, async () => null), { user: null, confirmed: true });
});

test("send tells a stored answer from a lapsed session, a refusal and no network", async () => {
    const answer =
        (ok, url, status = 200, text = "") =>
        async () => ({ ok, url, status, text: async () => text });
    const cases = [
        { fetch: answer(true, "http://127.0.0.1:1/volunteer/Addresses"), want: "stored" },
        { fetch: answer(true, "http://127.0.0.1:1/"), want: "signin" },
        { fetch: answer(false, "http://127.0.0.1:1/poll", 400, "Invalid form\n"), want: "refused" },
        { fetch: answer(false, "http://127.0.0.1:1/poll", 500, "Failed to save poll response\n"), want: "retry" },
        { fetch: answer(false, "http://127.0.0.1:1/poll", 502), want: "retry" },
        {
            fetch: async () => {
                throw new TypeError("Failed to fetch");
            },
            want: "offline",
        },
    ];
    for (const c of cases) {
        const result = await send(entry("x"), c.fetch);
        assert.equal(result.outcome, c.want);
        if (c.want === "refused") {
            assert.equal(result.message, "Invalid form");
        }
    }
});

test("submission ids are 32 hex digits and differ", () => {
    const a = newSubmissionId();
    assert.match(a, /^[0-9a-f]{32}$/);
    assert.notEqual(a, newSubmissionId());
});

test("an entry goes to its own url, a poll answer to /poll", async () => {
    const posted = [];
    const fetchImpl = async (url) => {
        posted.push(url);
        return { ok: true, url: "http://127.0.0.1:1/volunteer/Addresses", status: 200 };
    };
    await send({ id: "a", fields: [["poll_id", "1"]] }, fetchImpl);
    await send({ id: "b", fields: [["outcome", "not_home"]], url: "/visits" }, fetchImpl);
    assert.deepEqual(posted, ["/poll", "/visits"]);
});
