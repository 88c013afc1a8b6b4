// The day as it happens: fills the today figures (the dashboard's panel, the today page) from /today/figures
// and reads them again every 30 seconds, without reloading the page. The today page carries the same figures
// as the server wrote them, so without this script it is complete as of its loading.
const every = 30000;
const svgNS = "http://www.w3.org/2000/svg";
const barHeight = 90;

function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) {
        node.className = className;
    }
    if (text !== undefined) {
        node.textContent = String(text);
    }
    return node;
}

function svg(tag, attributes) {
    const node = document.createElementNS(svgNS, tag);
    for (const [name, value] of Object.entries(attributes)) {
        node.setAttribute(name, String(value));
    }
    return node;
}

function stat(label, value, key) {
    const item = el("li", "stat");
    const box = el("div");
    box.append(el("p", "stat-label", label));
    const figure = el("p", "stat-value", value);
    figure.setAttribute(`data-today-${key}`, "");
    box.append(figure);
    item.append(box);
    return item;
}

// A table with a header row; each row is [heading, ...numbers], the first cell a row heading.
function table(label, headings, rows, key, empty) {
    const box = el("div", "mt-3 overflow-x-auto");
    box.tabIndex = 0;
    box.setAttribute("role", "region");
    box.setAttribute("aria-label", label);
    const t = el("table", "min-w-full text-left");
    const head = el("tr", "border-b border-slate-300 text-sm text-slate-700");
    headings.forEach((text, i) => {
        const th = el("th", i === 0 ? "py-2 pr-3" : "px-2 py-2 text-right", text);
        th.scope = "col";
        head.append(th);
    });
    const thead = el("thead");
    thead.append(head);
    const body = el("tbody", "divide-y divide-slate-200");
    body.setAttribute(`data-today-${key}`, "");
    for (const row of rows) {
        const tr = el("tr");
        row.forEach((value, i) => {
            const cell = el(i === 0 ? "th" : "td", i === 0 ? "py-2 pr-3 font-semibold" : "px-2 py-2 text-right", value);
            if (i === 0) {
                cell.scope = "row";
            }
            tr.append(cell);
        });
        body.append(tr);
    }
    if (rows.length === 0) {
        const tr = el("tr");
        const td = el("td", "py-2 text-slate-700", empty);
        td.colSpan = headings.length;
        tr.append(td);
        body.append(tr);
    }
    t.append(thead, body);
    box.append(t);
    return box;
}

function section(title, id, ...content) {
    const s = el("section", "card mt-4");
    s.setAttribute("aria-labelledby", id);
    const h = el("h2", "card-title", title);
    h.id = id;
    s.append(h, ...content);
    return s;
}

function chart(hours) {
    const most = Math.max(1, ...hours.map((h) => h.visited));
    const box = svg("svg", {
        class: "mt-3 block h-auto w-full max-w-2xl",
        viewBox: "0 0 240 92",
        role: "img",
        "aria-label": "Chart of doors visited and answered per hour; the table below has the same figures",
    });
    box.append(svg("line", { x1: 0, y1: 90.5, x2: 240, y2: 90.5, stroke: "#94a3b8", "stroke-width": 1 }));
    for (const h of hours) {
        const visited = Math.floor((h.visited * barHeight) / most);
        const answered = Math.floor((h.answered * barHeight) / most);
        const x = h.hour * 10 + 1;
        box.append(svg("rect", { x, y: barHeight - visited, width: 8, height: visited, fill: "#93c5fd" }));
        box.append(svg("rect", { x: x + 2, y: barHeight - answered, width: 4, height: answered, fill: "#1e3a8a" }));
    }
    return box;
}

// Under the chart, in the page's own type: the quarters of the day.
function hourMarks() {
    const p = el("p", "grid max-w-2xl grid-cols-4 text-sm text-slate-700");
    p.setAttribute("aria-hidden", "true");
    for (const hour of [0, 6, 12, 18]) {
        p.append(el("span", "", `${hour}h`));
    }
    return p;
}

function legend() {
    const p = el("p", "mt-2 flex flex-wrap gap-4 text-sm text-slate-700");
    for (const [name, swatch] of [
        ["Visited", "bg-brand-100"],
        ["Answered", "bg-brand-800"],
    ]) {
        const item = el("span", "flex items-center gap-2");
        const box = el("span", `h-3 w-4 rounded ${swatch}`);
        box.setAttribute("aria-hidden", "true");
        item.append(box, name);
        p.append(item);
    }
    return p;
}

const pad = (n) => String(n).padStart(2, "0");

function render(container, figures) {
    const stats = el("ul", "grid grid-cols-2 gap-3 lg:grid-cols-4");
    stats.append(
        stat("Doors visited", figures.visited, "visited"),
        stat("Answered", figures.answered, "answered"),
        stat("Contact rate", figures.contactRate, "rate"),
        stat("Sent from phones' outboxes", figures.submissions, "submissions"),
    );
    const hours = section(
        "Per hour",
        "hours-heading",
        chart(figures.hours),
        hourMarks(),
        legend(),
        table(
            "Per hour table",
            ["Hour", "Visited", "Answered"],
            figures.hours.map((h) => [`${pad(h.hour)}:00`, h.visited, h.answered]),
            "hours",
            "No visit yet today.",
        ),
    );
    const grid = el("div", "mt-4 grid grid-cols-1 gap-4 lg:grid-cols-2");
    grid.append(
        section(
            "Per volunteer",
            "volunteers-today-heading",
            table(
                "Per volunteer table",
                ["Volunteer", "Visited", "Answered", "Last"],
                figures.volunteers.map((v) => [v.name, v.visited, v.answered, v.last]),
                "volunteers",
                "No visit yet today.",
            ),
        ),
        section(
            "Per turf",
            "turfs-today-heading",
            table(
                "Per turf table",
                ["Turf", "Visited", "Answered"],
                figures.turfs.map((t) => [t.name, t.visited, t.answered]),
                "turfs",
                "No visit on a turf yet today.",
            ),
        ),
    );
    for (const s of grid.children) {
        s.classList.remove("mt-4");
    }
    const now = new Date();
    const updated = el(
        "p",
        "mt-3 text-sm text-slate-700",
        `Updated at ${pad(now.getHours())}:${pad(now.getMinutes())}.`,
    );
    updated.setAttribute("data-today-updated", "");
    container.replaceChildren(stats, hours, grid, updated);
    container.hidden = false;
}

async function refresh(container) {
    try {
        const response = await fetch("/today/figures", { cache: "no-store", credentials: "same-origin" });
        if (response.ok) {
            const figures = await response.json();
            if (figures.offered) {
                render(container, figures);
            }
        }
    } catch {
        // Offline for a moment: the figures shown stay until the next read.
    }
    setTimeout(() => refresh(container), every);
}

const container = document.querySelector("[data-today]");
if (container) {
    refresh(container);
}
