// The sign-in page with a session still open (a volunteer who followed an admin's link lands here): says who is
// signed in and offers the way to their own pages, instead of a form that looks as if they were signed out.
const notice = document.querySelector("[data-signed-in]");

async function whoIsSignedIn() {
    try {
        // Without a session the route sends the question on to sign in: no redirect followed, no answer.
        const answer = await fetch("/session/user", {
            credentials: "same-origin",
            cache: "no-store",
            redirect: "manual",
            signal: AbortSignal.timeout(5000),
        });
        if (!answer.ok || !(answer.headers.get("Content-Type") || "").startsWith("application/json")) {
            return null;
        }
        return await answer.json();
    } catch {
        return null;
    }
}

if (notice) {
    const who = await whoIsSignedIn();
    if (who && typeof who.user === "string" && who.user !== "") {
        notice.querySelector("[data-signed-in-name]").textContent = who.name || "another account";
        if (typeof who.home === "string" && who.home.startsWith("/")) {
            notice.querySelector("[data-signed-in-home]").href = who.home;
        }
        notice.hidden = false;
    }
}
