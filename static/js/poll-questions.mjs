// The campaign's own questions on the poll form, after the five standard ones. They come from
// /poll/questions (the offline worker keeps its last answer), so the page itself stays as it was; without
// this script, or without an answer, the form asks the five and still sends.

// The fields are named extra_ID; an empty value is no answer.
export function fieldName(question) {
    return `extra_${question.id}`;
}

// The answers a question offers as radio buttons, [value, label]; none for short text.
export function options(question) {
    switch (question.kind) {
        case "yesno":
            return [
                ["yes", "Yes"],
                ["no", "No"],
            ];
        case "choice":
            return (question.choices || []).map((c) => [c, c]);
        case "scale":
            return ["1", "2", "3", "4", "5"].map((v) => [v, v]);
        default:
            return [];
    }
}

function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) {
        node.className = className;
    }
    if (text !== undefined) {
        node.textContent = text;
    }
    return node;
}

function radio(name, value, label, checked) {
    const wrap = element("label", "choice");
    const input = element("input", "choice-input");
    input.type = "radio";
    input.name = name;
    input.value = value;
    input.defaultChecked = checked;
    wrap.append(input, label);
    return wrap;
}

function questionBlock(question, number) {
    const name = fieldName(question);
    const title = `${number}. ${question.prompt}`;
    if (question.kind === "text") {
        const block = element("div", "card field");
        const label = element("label", "field-label", title);
        label.htmlFor = name;
        const input = element("input", "input");
        input.id = name;
        input.name = name;
        input.type = "text";
        input.maxLength = 500;
        input.autocapitalize = "sentences";
        block.append(label, input);
        return block;
    }
    const block = element("fieldset", "card");
    block.append(
        element("legend", "field-label float-left w-full", question.kind === "scale" ? `${title} (1 to 5)` : title),
    );
    const offered = options(question);
    const columns = question.kind === "scale" ? "grid-cols-5" : offered.length > 2 ? "grid-cols-1" : "grid-cols-3";
    const grid = element("div", `clear-left grid gap-2 pt-3 ${columns}`);
    for (const [value, label] of offered) {
        grid.append(radio(name, value, label, false));
    }
    const none = radio(name, "", "No answer", true);
    if (question.kind === "scale" || offered.length > 2) {
        none.classList.add("mt-2");
        block.append(grid, none);
    } else {
        grid.append(none);
        block.append(grid);
    }
    return block;
}

// The questions of the signed-in volunteer's admin; none when they cannot be had. Bounded, so a connection
// that answers nothing does not hold up the form.
export async function fetchQuestions(fetchImpl = globalThis.fetch) {
    try {
        const answer = await fetchImpl("/poll/questions", {
            credentials: "same-origin",
            signal: AbortSignal.timeout(5000),
        });
        if (!answer.ok || new URL(answer.url).pathname !== "/poll/questions") {
            return [];
        }
        const { questions } = await answer.json();
        return Array.isArray(questions) ? questions : [];
    } catch {
        return [];
    }
}

// Adds the questions to the form, numbered after the standard five.
export async function addQuestions(form) {
    const place = form.querySelector("[data-extra-questions]");
    if (!place) {
        return;
    }
    const questions = await fetchQuestions();
    questions.forEach((question, i) => {
        place.append(questionBlock(question, 6 + i));
    });
    place.hidden = questions.length === 0;
}
