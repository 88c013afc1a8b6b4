// The admin code only matters for volunteers: show its field (and require it)
// while the volunteer role is chosen. Without this script the field simply
// stays visible and the server checks it.
(function () {
  "use strict";

  var field = document.getElementById("admin-code-field");
  var input = document.getElementById("admin_code");
  var roles = document.querySelectorAll('input[name="role"]');
  if (!field || !input || roles.length === 0) {
    return;
  }

  function update() {
    var checked = document.querySelector('input[name="role"]:checked');
    var needed = checked !== null && checked.hasAttribute("data-needs-admin-code");
    field.hidden = !needed;
    input.required = needed;
  }

  Array.prototype.forEach.call(roles, function (role) {
    role.addEventListener("change", update);
  });
  update();
})();
