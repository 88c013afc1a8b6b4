// Shows progress while an import form sends its file and while the server imports; a second press of the
// button does nothing.
for (const form of document.querySelectorAll("form[data-import-form]")) {
    form.addEventListener("submit", (event) => {
        const bar = form.querySelector("[data-import-progress]");
        const button = form.querySelector("[type=submit]");
        if (button?.disabled) {
            event.preventDefault();
            return;
        }
        bar?.classList.remove("hidden");
        const file = form.querySelector("input[type=file]");
        if (!file?.files?.length || !bar) {
            button && (button.disabled = true);
            return;
        }
        // With a file, send it ourselves so the bar can follow the upload; the answer replaces the page.
        event.preventDefault();
        button && (button.disabled = true);
        const xhr = new XMLHttpRequest();
        xhr.open("POST", form.action);
        xhr.upload.addEventListener("progress", (e) => {
            if (e.lengthComputable) {
                bar.value = Math.round((e.loaded / e.total) * 100);
            }
        });
        xhr.addEventListener("load", () => {
            document.open();
            document.write(xhr.responseText);
            document.close();
        });
        xhr.addEventListener("error", () => {
            button && (button.disabled = false);
            bar.classList.add("hidden");
        });
        xhr.send(new FormData(form));
    });
}
