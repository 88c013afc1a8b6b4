// The invitation page: the link is written with the scheme and host this page was reached by (https behind a
// proxy), so that it opens from a message as it is. Without this script it shows the host the server heard.
const link = document.querySelector("[data-invitation-path]");
if (link) {
    link.textContent = new URL(link.dataset.invitationPath, window.location.href).href;
}
