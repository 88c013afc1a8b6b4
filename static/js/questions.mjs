// The question editor: the choices box shows only for a choice question. Without this script it is always
// there, and the server ignores it for the other kinds.
const form = document.querySelector("[data-question-form]");

if (form) {
    const kind = form.querySelector("[data-kind]");
    const choices = form.querySelector("[data-choices]");
    const show = () => {
        choices.hidden = kind.value !== "choice";
    };
    kind.addEventListener("change", show);
    show();
}
