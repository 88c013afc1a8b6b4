import assert from "node:assert/strict";
import { test } from "node:test";

import { badgeText, enqueue, flush, newSubmissionId, pending, send } from "../../static/js/outbox.mjs";

function memoryStorage() {
    const items = new Map();
    return {
        getItem: (k) => (items.has(k) ? items.get(k) : null),
        setItem: (k, v) => items.set(k, String(v)),
        removeItem: (k) => items.delete(k),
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

test("the outbox keeps one entry per submission id and survives bad storage", () => {
    const storage = memoryStorage();
    enqueue(storage, entry("a"));
    enqueue(storage, entry("b"));
    enqueue(storage, entry("a"));
    assert.deepEqual(
        pending(storage).map((e) => e.id),
        ["b", "a"],
    );
    storage.setItem("doorstep.outbox", "{not json");
    assert.deepEqual(pending(storage), []);
    assert.equal(badgeText(1), "1 answer waiting to send");
    assert.equal(badgeText(3), "3 answers waiting to send");
});

test("flush keeps what found no server, a server error or no session, drops what the server answered", async () => {
    const storage = memoryStorage();
    for (const id of ["stored", "offline", "retry", "signin", "refused"]) {
        enqueue(storage, { ...entry(id), draft: `draft:${id}` });
        storage.setItem(`draft:${id}`, JSON.stringify({ id, fields: {} }));
    }
    // A draft started again under a new id is not the stored answer's.
    storage.setItem("draft:stored", JSON.stringify({ id: "stored", fields: {} }));
    enqueue(storage, { ...entry("restarted"), draft: "draft:restarted" });
    storage.setItem("draft:restarted", JSON.stringify({ id: "newer", fields: {} }));
    const result = await flush(storage, async (e) => {
        if (e.id === "stored") {
            enqueue(storage, entry("meanwhile"));
        }
        const outcome = e.id === "restarted" ? "stored" : e.id;
        return { outcome, status: 400, message: "Invalid form" };
    });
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
