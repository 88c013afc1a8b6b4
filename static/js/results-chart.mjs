// Draws the answers by quadrant as grouped bars from the quadrant table, which stays on the page as the
// readable form of the same figures.
const box = document.querySelector("[data-results-chart]");
const rows = Array.from(document.querySelectorAll("#by-quadrant tbody tr"));

if (box && rows.length > 0) {
    // The self-contained build, at the versioned address the page names; it sets the global Chart.
    await import(box.dataset.chartSrc);
    const Chart = globalThis.Chart;
    const series = (name) => rows.map((row) => Number(row.dataset[name]));
    box.hidden = false;
    new Chart(document.getElementById("results-chart"), {
        type: "bar",
        data: {
            labels: rows.map((row) => row.dataset.quadrant.toUpperCase()),
            datasets: [
                { label: "Voted before: yes", data: series("votedYes"), backgroundColor: "#15803d" },
                { label: "Voted before: no", data: series("votedNo"), backgroundColor: "#be123c" },
                { label: "Would vote again: yes", data: series("againYes"), backgroundColor: "#1d4ed8" },
                { label: "Would vote again: no", data: series("againNo"), backgroundColor: "#b45309" },
            ],
        },
        options: {
            maintainAspectRatio: false,
            animation: false,
            scales: { y: { beginAtZero: true, ticks: { precision: 0 } } },
        },
    });
}
