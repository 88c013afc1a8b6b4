// The navigation's "My team" link, for team leads only: pages whose data names the role show it from the
// server; on the others this asks who is signed in.
const link = document.querySelector("[data-my-team]");
if (link && link.hidden) {
    try {
        const response = await fetch("/my_team/lead", { cache: "no-store", credentials: "same-origin" });
        if (response.ok && (await response.json()).lead === true) {
            link.hidden = false;
        }
    } catch {
        // Offline: the link stays hidden until the next page.
    }
}
