// Volunteer fields that pick from one shared list: an input with data-volunteer-picker and list="ID" naming a
// datalist whose options hold a volunteer's number as value and "number – name" as label (the template
// "volunteer-options"). The form sends the number, as a select of volunteers would. A name typed instead of
// picked becomes that volunteer's number when one volunteer's label holds it; otherwise the field asks for a
// volunteer from the list. The element named by the field's aria-describedby, when it has
// data-volunteer-picked, says whom the field holds.

const askToPick = "Pick a volunteer from the suggestions.";

function optionsOf(input) {
    return input.list ? Array.from(input.list.options) : [];
}

// The option the field's text names: its number, or the one label that holds the text.
function chosenOption(input) {
    const typed = input.value.trim();
    if (typed === "") {
        return null;
    }
    const options = optionsOf(input);
    const byNumber = options.find((option) => option.value === typed);
    if (byNumber) {
        return byNumber;
    }
    const lower = typed.toLowerCase();
    const byName = options.filter((option) => option.label.toLowerCase().includes(lower));
    return byName.length === 1 ? byName[0] : null;
}

function pickedNote(input) {
    const id = input.getAttribute("aria-describedby");
    const note = id ? document.getElementById(id) : null;
    return note && note.hasAttribute("data-volunteer-picked") ? note : null;
}

function settle(input, note, hint) {
    const option = chosenOption(input);
    if (option) {
        input.value = option.value;
        input.setCustomValidity("");
        if (note) {
            note.textContent = option.label;
        }
        return;
    }
    input.setCustomValidity(input.value.trim() === "" ? "" : askToPick);
    if (note) {
        note.textContent = hint;
    }
}

export function enableVolunteerPickers(root = document) {
    for (const input of root.querySelectorAll("input[data-volunteer-picker]")) {
        const note = pickedNote(input);
        const hint = note ? note.textContent : "";
        input.addEventListener("change", () => settle(input, note, hint));
        input.addEventListener("input", () => input.setCustomValidity(""));
        input.form?.addEventListener("submit", (event) => {
            settle(input, note, hint);
            if (!input.checkValidity()) {
                event.preventDefault();
                input.reportValidity();
            }
        });
    }
}

enableVolunteerPickers();
