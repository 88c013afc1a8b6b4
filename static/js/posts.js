// The post composer: a preview of the chosen picture, and a send that shows its progress and cannot be
// started twice. Without this module the form posts as it is and the server answers the same.
//
// The preview is drawn on a canvas from the file itself, so it needs no blob: or data: address.

const ALLOWED = [".jpg", ".jpeg", ".png", ".gif", ".webp"];
const PREVIEW_WIDTH = 720;

const form = document.querySelector("[data-post-form]");
if (form) {
    const input = form.querySelector('input[type="file"][name="image"]');
    const preview = form.querySelector("[data-preview]");
    const canvas = preview.querySelector("canvas");
    const previewName = form.querySelector("[data-preview-name]");
    const imageError = form.querySelector("[data-image-error]");
    const progress = form.querySelector("[data-progress]");
    const bar = progress.querySelector("progress");
    const progressText = form.querySelector("[data-progress-text]");
    const errorBox = form.querySelector("[data-post-error]");
    const errorText = form.querySelector("[data-post-error-text]");
    const submit = form.querySelector("[data-post-submit]");
    const submitLabel = form.querySelector("[data-post-submit-label]");
    const idleLabel = submitLabel.textContent;
    let sending = false;

    const extension = (name) => {
        const dot = name.lastIndexOf(".");
        return dot < 0 ? "" : name.slice(dot).toLowerCase();
    };

    const showPreview = async () => {
        preview.hidden = true;
        imageError.hidden = true;
        input.setCustomValidity("");
        const file = input.files && input.files[0];
        if (!file) {
            return;
        }
        if (!ALLOWED.includes(extension(file.name))) {
            imageError.hidden = false;
            input.setCustomValidity(imageError.textContent);
            return;
        }
        previewName.textContent = file.name;
        try {
            const bitmap = await createImageBitmap(file, { imageOrientation: "from-image" });
            const scale = Math.min(1, PREVIEW_WIDTH / bitmap.width);
            canvas.width = Math.max(1, Math.round(bitmap.width * scale));
            canvas.height = Math.max(1, Math.round(bitmap.height * scale));
            canvas.getContext("2d").drawImage(bitmap, 0, 0, canvas.width, canvas.height);
            bitmap.close();
            canvas.hidden = false;
        } catch {
            // Not decodable here (an unusual format or a damaged file): name it, the server takes it anyway.
            canvas.hidden = true;
        }
        if (input.files[0] === file) {
            preview.hidden = false;
        }
    };

    const megabytes = (bytes) => (bytes / (1024 * 1024)).toFixed(1);

    const finish = (message) => {
        sending = false;
        submit.disabled = false;
        submitLabel.textContent = idleLabel;
        progress.hidden = true;
        errorText.textContent = message;
        errorBox.hidden = false;
    };

    input.addEventListener("change", showPreview);

    form.addEventListener("submit", (event) => {
        event.preventDefault();
        if (sending || !form.reportValidity()) {
            return;
        }
        sending = true;
        submit.disabled = true;
        submitLabel.textContent = "Sending…";
        errorBox.hidden = true;
        bar.value = 0;
        progressText.textContent = "Sending…";
        progress.hidden = false;

        const request = new XMLHttpRequest();
        request.open("POST", form.action);
        request.upload.addEventListener("progress", (e) => {
            if (!e.lengthComputable) {
                return;
            }
            bar.value = Math.round((e.loaded / e.total) * 100);
            progressText.textContent = `Sending… ${megabytes(e.loaded)} of ${megabytes(e.total)} MB`;
        });
        request.upload.addEventListener("load", () => {
            progressText.textContent = "Saving…";
        });
        request.addEventListener("load", () => {
            // A stored post is answered with a redirect to the board (an ended session with one to the sign-in),
            // which the request has followed: show where it led.
            if (request.status === 200) {
                window.location.assign(request.responseURL);
                return;
            }
            finish(request.responseText.trim() || `The post was not saved (status ${request.status}).`);
        });
        request.addEventListener("error", () => {
            finish("The post could not be sent. Check the connection and try again.");
        });
        request.send(new FormData(form));
    });
}
