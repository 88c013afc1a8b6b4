// Ties a field to an element that describes it (a hint, a message about it) through aria-describedby, or unties
// it, leaving the field's other descriptions where they are. Shared by the forms' scripts.
function setDescriptions(el, ids) {
    if (ids.length > 0) {
        el.setAttribute("aria-describedby", ids.join(" "));
    } else {
        el.removeAttribute("aria-describedby");
    }
}

function descriptions(el) {
    return (el.getAttribute("aria-describedby") || "").split(/\s+/).filter(Boolean);
}

export function describedBy(el, id) {
    const ids = descriptions(el);
    if (!ids.includes(id)) {
        setDescriptions(el, [...ids, id]);
    }
}

export function notDescribedBy(el, id) {
    setDescriptions(
        el,
        descriptions(el).filter((x) => x !== id),
    );
}
