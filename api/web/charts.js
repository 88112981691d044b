// Time-series charts over uPlot (loaded as the global `uPlot`). Each chart has
// an x axis of seconds since the run started and one or more series; points are
// appended as they arrive and the chart is redrawn in place. The number of
// points is kept in the container's data-points attribute.

const MAX_POINTS = 7200; // two hours at one point a second

function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function elapsedLabel(seconds) {
  const s = Math.round(seconds);
  if (s >= 3600) return `${Math.floor(s / 3600)}h${String(Math.floor((s % 3600) / 60)).padStart(2, "0")}`;
  if (s >= 60) return `${Math.floor(s / 60)}m${String(s % 60).padStart(2, "0")}`;
  return `${s}s`;
}

export class Chart {
  // series: [{label, color, unit}]
  constructor(container, title, series) {
    this.container = container;
    this.series = series;
    this.data = [[], ...series.map(() => [])];
    container.dataset.points = "0";
    const heading = document.createElement("h3");
    heading.textContent = title;
    container.append(heading);
    this.target = document.createElement("div");
    container.append(this.target);
    const axisColor = cssVar("--muted") || "#888";
    const gridColor = cssVar("--grid") || "rgba(128,128,128,0.2)";
    const unit = series[0].unit || "";
    this.plot = new uPlot(
      {
        width: this.width(),
        height: 180,
        scales: { x: { time: false } },
        legend: { show: series.length > 1 },
        cursor: { drag: { x: false, y: false } },
        axes: [
          { stroke: axisColor, grid: { stroke: gridColor }, values: (u, ticks) => ticks.map(elapsedLabel) },
          {
            stroke: axisColor,
            grid: { stroke: gridColor },
            size: 60,
            values: (u, ticks) => ticks.map((v) => compact(v) + unit),
          },
        ],
        series: [
          { label: "elapsed", value: (u, v) => (v == null ? "–" : elapsedLabel(v)) },
          ...series.map((s) => ({
            label: s.label,
            stroke: s.color,
            width: 2,
            points: { show: false },
            value: (u, v) => (v == null ? "–" : compact(v) + (s.unit || "")),
          })),
        ],
      },
      this.data,
      this.target,
    );
    // Resizing inside the observer's callback would change what it observes;
    // resize on the next frame, and only when the width changed.
    this.resizer = new ResizeObserver(() =>
      requestAnimationFrame(() => {
        const width = this.width();
        if (width !== this.plot.width) this.plot.setSize({ width, height: 180 });
      }),
    );
    this.resizer.observe(container);
  }

  width() {
    return Math.max(240, this.container.clientWidth - 16);
  }

  // Appends one point (x in seconds; values null where unknown). Points that do
  // not move forward in time are ignored.
  push(x, values, redraw = true) {
    const xs = this.data[0];
    if (xs.length > 0 && x <= xs[xs.length - 1]) return;
    xs.push(x);
    values.forEach((v, i) => this.data[i + 1].push(Number.isFinite(v) ? v : null));
    if (xs.length > MAX_POINTS) this.data.forEach((column) => column.shift());
    if (redraw) this.redraw();
  }

  redraw() {
    this.plot.setData(this.data);
    this.container.dataset.points = String(this.data[0].length);
  }

  destroy() {
    this.resizer.disconnect();
    this.plot.destroy();
  }
}

function compact(v) {
  if (v == null) return "";
  const a = Math.abs(v);
  if (a >= 1e6) return (v / 1e6).toFixed(1) + "M";
  if (a >= 1e3) return (v / 1e3).toFixed(a >= 1e4 ? 0 : 1) + "k";
  if (a >= 10 || a === 0) return v.toFixed(0);
  return v.toFixed(1);
}

// The three charts of a migration: rows per second; read and write time per
// batch (the batch size over the smoothed per-batch read and write rates); and
// the service's memory.
export class RunCharts {
  constructor(container) {
    const box = (name) => {
      const div = document.createElement("div");
      div.className = "chart";
      div.dataset.chart = name;
      container.append(div);
      return div;
    };
    this.rows = new Chart(box("rows"), "Rows per second", [{ label: "rows/s", color: cssVar("--accent") || "#2b7" }]);
    this.latency = new Chart(box("latency"), "Time per batch", [
      { label: "read", color: cssVar("--read") || "#38f", unit: " ms" },
      { label: "write", color: cssVar("--write") || "#e73", unit: " ms" },
    ]);
    this.memory = new Chart(box("memory"), "Service memory", [{ label: "MB", color: cssVar("--mem") || "#a5e", unit: " MB" }]);
  }

  // One live snapshot of the stats endpoint.
  pushSnapshot(s) {
    const batch = (s.Config && s.Config.batch_size) || 1000;
    const rows = s.Rows || {};
    // A paused run moves no rows, whatever the smoothed rate still says.
    this.rows.push(s.ElapsedSeconds, [s.Phase === "paused" ? 0 : rows.RatePerSecond]);
    this.latency.push(s.ElapsedSeconds, [batchMs(batch, rows.ReadRate), batchMs(batch, rows.WriteRate)]);
    if (s.resource) this.memory.push(s.ElapsedSeconds, [s.resource.MemSysMB]);
  }

  // Stored history rows (time order), before any live point.
  pushHistory(records, batch) {
    for (const r of records) {
      this.rows.push(r.elapsed_secs, [r.phase === "paused" ? 0 : r.rate_per_sec], false);
      this.latency.push(r.elapsed_secs, [batchMs(batch, r.read_rate), batchMs(batch, r.write_rate)], false);
      if (r.mem_sys_mb > 0) this.memory.push(r.elapsed_secs, [r.mem_sys_mb], false);
    }
    this.rows.redraw();
    this.latency.redraw();
    this.memory.redraw();
  }

  destroy() {
    this.rows.destroy();
    this.latency.destroy();
    this.memory.destroy();
  }
}

function batchMs(batch, ratePerSecond) {
  return ratePerSecond > 0 ? (1000 * batch) / ratePerSecond : null;
}
