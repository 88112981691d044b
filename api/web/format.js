// Small text helpers and a safe element builder: every text from the service
// goes into the page as text, never as markup.

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key === "class") node.className = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function number(n) {
  return Number.isFinite(n) ? Math.round(n).toLocaleString("en-US") : "–";
}

export function rate(n) {
  if (!Number.isFinite(n) || n <= 0) return "–";
  if (n >= 1e6) return (n / 1e6).toFixed(2) + " M/s";
  if (n >= 1e3) return (n / 1e3).toFixed(1) + " k/s";
  return n.toFixed(0) + " /s";
}

export function duration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "–";
  if (seconds < 10) return `${seconds.toFixed(1)}s`;
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (h > 0) return `${h}h ${String(m).padStart(2, "0")}m`;
  if (m > 0) return `${m}m ${String(r).padStart(2, "0")}s`;
  return `${r}s`;
}

export function time(text) {
  if (!text) return "–";
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

export function percent(done, total) {
  if (!total || total <= 0) return done > 0 ? 100 : 0;
  return Math.min(100, (100 * done) / total);
}

// A masked connection as one line: the masked connection string when there is
// one, else the fields that name the database.
export function connection(c) {
  if (!c) return "–";
  if (c.dsn) return c.type === "sqlite" && !c.dsn.includes("://") ? `sqlite://${c.dsn}` : c.dsn;
  const host = c.host ? `${c.host}${c.port ? ":" + c.port : ""}/` : "";
  return `${c.type || "?"}://${host}${c.database || ""}`;
}

export function statusBadge(status) {
  return el("span", { class: `badge s-${String(status).replace(/[^a-z_]/g, "")}` }, String(status).replace("_", " "));
}
