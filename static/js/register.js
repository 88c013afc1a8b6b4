// The admin code only matters for volunteers: show its field (and require it) while the volunteer role is
// chosen. Without this script the field simply stays visible and the server checks it.
//
// The roles the server does not let anyone register (REGISTRATION_ROLES) are taken off the form, as
// /register/roles lists them; without the list every role stays and the server refuses a closed one.
const field = document.getElementById("admin-code-field");
const input = document.getElementById("admin_code");
const roles = document.querySelectorAll('input[name="role"]');

function update() {
    const checked = document.querySelector('input[name="role"]:checked');
    const needed = checked !== null && checked.hasAttribute("data-needs-admin-code");
    field.hidden = !needed;
    input.required = needed;
}

async function offerOpenRoles() {
    let open;
    try {
        const answer = await fetch("/register/roles", { headers: { Accept: "application/json" } });
        if (!answer.ok) {
            return;
        }
        open = (await answer.json()).roles.map(String);
    } catch {
        return;
    }
    const closed = Array.from(roles).filter((role) => !open.includes(role.value));
    if (closed.length === 0 || closed.length === roles.length) {
        return;
    }
    for (const role of closed) {
        role.checked = false;
        role.closest("label").remove();
    }
    const options = document.querySelector("[data-role-options]");
    const left = options.querySelectorAll('input[name="role"]');
    options.classList.toggle("sm:grid-cols-3", left.length === 3);
    options.classList.toggle("sm:grid-cols-2", left.length === 2);
    if (options.querySelector('input[name="role"]:checked') === null) {
        left[0].checked = true;
    }
    update();
}

if (field && input && roles.length > 0) {
    for (const role of roles) {
        role.addEventListener("change", update);
    }
    update();
    offerOpenRoles();
}
