// The visit form of one door: a submission id for the send, so that a resend after a lost answer is stored
// once.
import { newSubmissionId } from "./outbox.mjs";

const form = document.querySelector("form[data-visit-form]");
if (form) {
    form.elements.submission_id.value = newSubmissionId();
}
