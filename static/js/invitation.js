// The invited admin's registration form: after it is sent, the sign-in page thanks the new admin and fills in
// the address, as after the ordinary registration.
import { setFlash } from "./flash.mjs";

const form = document.querySelector('form[action="/register/invitation"]');
if (form) {
    form.addEventListener("submit", () => {
        setFlash({ kind: "registered", from: "/register/invitation", fill: { email: form.elements.email.value } });
    });
}
