// The poll form: plus and minus buttons beside the sign counts, and a send
// button that cannot be pressed twice. Without this script the counts are
// plain number fields and the form still sends.
const form = document.querySelector("[data-poll-form]");

if (form) {
    for (const stepper of form.querySelectorAll("[data-stepper]")) {
        const input = stepper.querySelector("input");
        for (const button of stepper.querySelectorAll("[data-step]")) {
            button.hidden = false;
            button.addEventListener("click", () => {
                const min = Number(input.min || 0);
                const max = Number(input.max || Infinity);
                const current = Number.parseInt(input.value, 10);
                const next = (Number.isNaN(current) ? 0 : current) + Number(button.dataset.step);
                input.value = String(Math.min(max, Math.max(min, next)));
            });
        }
    }

    const send = form.querySelector("[data-send]");
    form.addEventListener("submit", (event) => {
        if (form.dataset.sent === "true") {
            event.preventDefault();
            return;
        }
        form.dataset.sent = "true";
        send.disabled = true;
        send.setAttribute("aria-busy", "true");
        form.querySelector("[data-send-label]").textContent = "Sending…";
    });
}
