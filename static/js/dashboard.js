// Draws the dashboard's houses figures as a doughnut: the share still to
// validate against the rest. The figures stay on the page as text; without
// this script the chart's box simply stays hidden.
const canvas = document.getElementById("houses-chart");
const box = document.querySelector("[data-houses-chart]");

function draw(Chart) {
    const leftPercent = Number(canvas.dataset.leftPercent);
    const validated = Number(canvas.dataset.validatedCount);
    // No address validated and none left: nothing to draw.
    if (!Number.isFinite(leftPercent) || (leftPercent === 0 && validated === 0)) {
        return;
    }
    const donePercent = Math.round((100 - leftPercent) * 100) / 100;
    box.hidden = false;
    new Chart(canvas, {
        type: "doughnut",
        data: {
            labels: ["Visited and validated", "Still to validate"],
            datasets: [
                {
                    data: [donePercent, leftPercent],
                    backgroundColor: ["#15803d", "#be123c"],
                    borderWidth: 0,
                },
            ],
        },
        options: {
            maintainAspectRatio: false,
            cutout: "60%",
            animation: false,
            plugins: {
                legend: { display: false },
                tooltip: {
                    callbacks: { label: (item) => `${item.label}: ${item.parsed}%` },
                },
            },
        },
    });
}

if (canvas && box) {
    // The self-contained build sets the global Chart when it runs.
    await import("../vendor/chartjs/chart.umd.min.js");
    draw(globalThis.Chart);
}
