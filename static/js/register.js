// The admin code only matters for volunteers: show its field (and require it) while the volunteer role is
// chosen. Without this script the field simply stays visible and the server checks it.
const field = document.getElementById("admin-code-field");
const input = document.getElementById("admin_code");
const roles = document.querySelectorAll('input[name="role"]');

function update() {
    const checked = document.querySelector('input[name="role"]:checked');
    const needed = checked !== null && checked.hasAttribute("data-needs-admin-code");
    field.hidden = !needed;
    input.required = needed;
}

if (field && input && roles.length > 0) {
    for (const role of roles) {
        role.addEventListener("change", update);
    }
    update();
}
