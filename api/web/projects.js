// The project list (with create, preflight and delete) and one project's page
// (its settings, a form to start a migration, and its history of runs).

import { api } from "./api.js";
import { el, connection, duration, number, rate, statusBadge, time } from "./format.js";

const ENGINES = ["postgres", "mysql", "sqlite"];
const DEFAULT_PORTS = { postgres: 5432, mysql: 3306 };

// Builds a connection record from the form fields of one side. The password is
// sent once, at creation; answers only ever carry it masked.
function connectionFromForm(form, side) {
  const get = (name) => form.elements[`${side}_${name}`].value.trim();
  const type = get("type");
  if (type === "sqlite") {
    const path = get("path");
    return { type, database: path, dsn: path };
  }
  const host = get("host") || "localhost";
  const port = Number(get("port")) || DEFAULT_PORTS[type];
  const database = get("database");
  const username = get("username");
  const password = form.elements[`${side}_password`].value;
  const ssl_mode = get("ssl_mode");
  const user = username ? encodeURIComponent(username) + (password ? ":" + encodeURIComponent(password) : "") + "@" : "";
  const hostPart = host.includes(":") ? `[${host}]` : host;
  let dsn = `${type}://${user}${hostPart}:${port}/${encodeURIComponent(database)}`;
  if (ssl_mode && type === "postgres") dsn += `?sslmode=${encodeURIComponent(ssl_mode)}`;
  return { type, host, port, database, username, password, ssl_mode, dsn };
}

// One side's fields; `initial` (a masked connection record) fills them for an
// edit, with the password left empty: empty keeps the stored one.
function sideFields(side, label, initial) {
  const id = (name) => `${side}-${name}`;
  const start = initial || {};
  const engine = ENGINES.includes(start.type) ? start.type : "sqlite";
  const value = (name) => {
    if (name === "path") return engine === "sqlite" ? start.database || start.dsn || "" : "";
    if (name === "port") return start.port || "";
    if (name === "password") return "";
    return start[name] || "";
  };
  const field = (name, text, attrs = {}) =>
    el("label", { class: `f-${name}` }, text, el("input", { name: `${side}_${name}`, id: id(name), value: initial ? value(name) : undefined, ...attrs }));
  const type = el(
    "select",
    { name: `${side}_type`, id: id("type") },
    ENGINES.map((e) => el("option", { value: e, selected: e === engine }, e)),
  );
  const box = el(
    "fieldset",
    { class: "side", "data-engine": engine },
    el("legend", {}, label),
    el("label", {}, "Engine", type),
    field("path", "SQLite file", { placeholder: "/path/to/file.db", autocomplete: "off" }),
    field("host", "Host", { placeholder: "localhost", autocomplete: "off" }),
    field("port", "Port", { type: "number", min: 1, max: 65535 }),
    field("database", "Database", { autocomplete: "off" }),
    field("username", "User", { autocomplete: "off" }),
    field("password", "Password", {
      type: "password",
      autocomplete: "new-password",
      placeholder: initial && start.password ? "unchanged" : undefined,
    }),
    field("ssl_mode", "SSL mode", { placeholder: "e.g. require", autocomplete: "off" }),
  );
  type.addEventListener("change", () => (box.dataset.engine = type.value));
  return box;
}

function createForm(onCreated) {
  const message = el("p", { class: "form-message", role: "status" });
  const form = el(
    "form",
    { class: "create", id: "create-project" },
    el("h2", {}, "New project"),
    el(
      "div",
      { class: "row" },
      el("label", {}, "Name", el("input", { name: "name", required: true, maxlength: 255, autocomplete: "off" })),
      el("label", { class: "grow" }, "Description", el("input", { name: "description", maxlength: 4096 })),
    ),
    el("div", { class: "sides" }, sideFields("source", "Source"), sideFields("target", "Target")),
    el(
      "div",
      { class: "row" },
      el("label", {}, "Batch size", el("input", { name: "batch_size", type: "number", min: 1, value: 1000 })),
      el("label", {}, "Table workers", el("input", { name: "table_workers", type: "number", min: 1, value: 1 })),
    ),
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Create project"), message),
  );
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    message.textContent = "";
    message.className = "form-message";
    const body = {
      name: form.elements.name.value.trim(),
      description: form.elements.description.value,
      source_config: connectionFromForm(form, "source"),
      target_config: connectionFromForm(form, "target"),
      transfer_config: {
        batch_size: Number(form.elements.batch_size.value) || 1000,
        table_workers: Number(form.elements.table_workers.value) || 1,
      },
    };
    try {
      const project = await api.createProject(body);
      form.reset();
      form.querySelectorAll("fieldset.side").forEach((f) => (f.dataset.engine = "sqlite"));
      onCreated(project);
    } catch (e) {
      message.textContent = e.message;
      message.className = "form-message error";
    }
  });
  return form;
}

function preflightResult(result) {
  const side = (name, check, info) =>
    el(
      "div",
      { class: "pf-side" },
      el("h4", {}, name),
      check
        ? el(
            "ul",
            {},
            el("li", {}, `read: ${check.can_read ? "yes" : "no"}`),
            el("li", {}, `write: ${check.can_write ? "yes" : "no"}`),
            el("li", {}, `create table: ${check.can_create_table ? "yes" : "no"}`),
            (check.errors || []).map((e) => el("li", { class: "error" }, e)),
          )
        : el("p", { class: "muted" }, "not checked"),
      info
        ? el(
            "p",
            { class: "muted" },
            `${info.type} ${info.version || ""} · ${number(Number(info.tables) || 0)} tables${info.size_human ? " · " + info.size_human : ""}`,
          )
        : null,
    );
  return el(
    "div",
    { class: "preflight" },
    el("p", {}, "Preflight: ", statusBadge(result.status)),
    el("div", { class: "pf-sides" }, side("Source", result.source, result.source_info), side("Target", result.target, result.target_info)),
  );
}

// The project's newest run, or null when it has none (or the list cannot be read).
async function lastRunOf(projectId) {
  try {
    const migrations = (await api.migrations(projectId)) || [];
    return migrations.length ? migrations[0] : null;
  } catch {
    return null;
  }
}

export async function renderProjects(view, showError) {
  const list = el("div", { class: "project-list" }, el("p", { class: "muted" }, "Loading projects…"));
  view.replaceChildren(el("h1", {}, "Projects"), list, createForm(() => load()));

  async function load() {
    let projects;
    try {
      projects = (await api.projects()) || [];
    } catch (e) {
      list.replaceChildren(el("p", { class: "error" }, e.message));
      return;
    }
    if (projects.length === 0) {
      list.replaceChildren(el("p", { class: "muted" }, "No projects yet. Create one below."));
      return;
    }
    const rows = projects.map((p) => {
      const out = el("td", { class: "pf-out", colspan: 6 });
      const lastRun = el("td", { class: "last-run small" }, "…");
      lastRunOf(p.id).then((m) => lastRun.replaceChildren(...(m ? [statusBadge(m.status), " ", el("a", { href: `#/migration/${m.id}` }, time(m.started_at || m.created_at))] : [el("span", { class: "muted" }, "never run")])));
      const outRow = el("tr", { class: "pf-row", hidden: true }, out);
      const preflight = async (button) => {
        button.disabled = true;
        outRow.hidden = false;
        out.replaceChildren(el("p", { class: "muted" }, "Checking connections and permissions…"));
        try {
          out.replaceChildren(preflightResult(await api.preflight(p.id)));
        } catch (e) {
          out.replaceChildren(el("p", { class: "error" }, e.message));
        } finally {
          button.disabled = false;
        }
      };
      const remove = async () => {
        if (!confirm(`Delete project "${p.name}"? Its migrations and their history are deleted too.`)) return;
        try {
          await api.deleteProject(p.id);
          load();
        } catch (e) {
          showError(e.message);
        }
      };
      return [
        el(
          "tr",
          { "data-project": p.name },
          el("td", {}, el("a", { href: `#/project/${p.id}` }, p.name), p.description ? el("div", { class: "muted small" }, p.description) : null),
          el("td", { class: "conn" }, connection(p.source_config)),
          el("td", { class: "conn" }, connection(p.target_config)),
          el("td", { class: "small" }, time(p.created_at)),
          lastRun,
          el(
            "td",
            { class: "buttons" },
            el("a", { class: "button", href: `#/project/${p.id}` }, "Open"),
            el("button", { type: "button", onclick: (e) => preflight(e.currentTarget) }, "Preflight"),
            el("button", { type: "button", class: "danger", onclick: remove }, "Delete"),
          ),
        ),
        outRow,
      ];
    });
    list.replaceChildren(
      el(
        "div",
        { class: "scroll" },
        el(
          "table",
          { class: "projects" },
          el("thead", {}, el("tr", {}, el("th", {}, "Name"), el("th", {}, "Source"), el("th", {}, "Target"), el("th", {}, "Created"), el("th", {}, "Last run"), el("th", {}))),
          el("tbody", {}, rows.flat()),
        ),
      ),
    );
  }
  await load();
}

// A side of the edit form as a connection record: the fields, with the
// stored password kept ("***") when none is typed, and no connection string,
// so that the record stands on its fields.
function editedConnection(form, side, stored) {
  const get = (name) => form.elements[`${side}_${name}`].value.trim();
  const type = get("type");
  if (type === "sqlite") {
    const path = get("path");
    return { type, database: path, dsn: path };
  }
  const typed = form.elements[`${side}_password`].value;
  return {
    type,
    host: get("host") || "localhost",
    port: Number(get("port")) || DEFAULT_PORTS[type],
    database: get("database"),
    username: get("username"),
    password: typed || (stored && stored.password ? "***" : ""),
    ssl_mode: get("ssl_mode"),
    dsn: "",
  };
}

function editForm(project, onSaved) {
  const tc = project.transfer_config || {};
  const message = el("p", { class: "form-message", role: "status" });
  const form = el(
    "form",
    { class: "create", id: "edit-project", hidden: true },
    el(
      "div",
      { class: "row" },
      el("label", {}, "Name", el("input", { name: "name", required: true, maxlength: 255, autocomplete: "off", value: project.name })),
      el("label", { class: "grow" }, "Description", el("input", { name: "description", maxlength: 4096, value: project.description || "" })),
    ),
    el("div", { class: "sides" }, sideFields("source", "Source", project.source_config), sideFields("target", "Target", project.target_config)),
    el(
      "div",
      { class: "row" },
      el("label", {}, "Batch size", el("input", { name: "batch_size", type: "number", min: 1, value: tc.batch_size || 1000 })),
      el("label", {}, "Table workers", el("input", { name: "table_workers", type: "number", min: 1, value: tc.table_workers || 1 })),
    ),
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Save changes"), message),
  );
  // Only a side the user touched is sent: the other keeps its connection string as stored.
  const touched = new Set();
  form.addEventListener("input", (e) => {
    const name = e.target.name || "";
    if (name.startsWith("source_")) touched.add("source");
    if (name.startsWith("target_")) touched.add("target");
  });
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    message.textContent = "";
    message.className = "form-message";
    const body = {
      name: form.elements.name.value.trim(),
      description: form.elements.description.value,
      transfer_config: {
        batch_size: Number(form.elements.batch_size.value) || 1000,
        table_workers: Number(form.elements.table_workers.value) || 1,
      },
    };
    for (const side of touched) body[`${side}_config`] = editedConnection(form, side, project[`${side}_config`]);
    try {
      onSaved(await api.updateProject(project.id, body));
    } catch (e) {
      message.textContent = e.message;
      message.className = "form-message error";
    }
  });
  return form;
}

// The source's tables, as checkboxes, loaded when the list is first opened.
function tableChoice(project) {
  const status = el("span", { class: "muted" }, "all tables");
  const list = el("div", { class: "table-choice-list" }, el("p", { class: "muted" }, "Loading the source's tables…"));
  const box = el("details", { class: "table-choice", id: "table-choice" }, el("summary", {}, "Tables: ", status), list);
  let loaded = null;
  const count = () => {
    const boxes = [...list.querySelectorAll("input[type=checkbox]")];
    const chosen = boxes.filter((b) => b.checked).length;
    status.textContent = chosen === boxes.length ? "all tables" : `${chosen} of ${boxes.length}`;
  };
  box.addEventListener("toggle", async () => {
    if (!box.open || loaded) return;
    loaded = [];
    try {
      loaded = (await api.sourceTables(project.id)) || [];
      list.replaceChildren(
        ...loaded.map((t) =>
          el("label", { class: "check" }, el("input", { type: "checkbox", name: "table", value: t.name, checked: true, onchange: count }), t.name),
        ),
      );
    } catch (e) {
      loaded = null;
      list.replaceChildren(el("p", { class: "error" }, e.message));
    }
  });
  // The tables to send: null for all of them (or while the list was never opened).
  box.chosen = () => {
    const boxes = [...list.querySelectorAll("input[type=checkbox]")];
    const names = boxes.filter((b) => b.checked).map((b) => b.value);
    return boxes.length === 0 || names.length === boxes.length ? null : names;
  };
  return box;
}

function startForm(project, onStarted) {
  const message = el("p", { class: "form-message", role: "status" });
  const tc = project.transfer_config || {};
  const form = el(
    "form",
    { class: "start", id: "start-migration" },
    el("label", {}, "Batch size", el("input", { name: "batch_size", type: "number", min: 1, placeholder: String(tc.batch_size || 1000) })),
    el("label", {}, "Table workers", el("input", { name: "table_workers", type: "number", min: 1, placeholder: String(tc.table_workers || 1) })),
    el("label", {}, "Segment workers", el("input", { name: "segment_workers", type: "number", min: 1, placeholder: String(tc.segment_workers || 1) })),
    el("label", { class: "check" }, el("input", { name: "truncate", type: "checkbox" }), "Truncate targets"),
    el("label", { class: "check" }, el("input", { name: "recreate_schema", type: "checkbox" }), "Recreate schema"),
    el("label", { class: "check" }, el("input", { name: "validate", type: "checkbox", checked: Boolean(tc.validate) }), "Verify after the copy"),
    el("button", { type: "submit", class: "primary" }, "Start migration"),
    el("button", { type: "button", id: "start-verification", onclick: () => verifyOnly() }, "Verify only"),
    message,
  );
  const tables = tableChoice(project);
  form.prepend(tables);
  async function verifyOnly() {
    message.textContent = "";
    try {
      const chosen = tables.chosen();
      onStarted(await api.startVerification(project.id, chosen ? { tables: chosen } : {}));
    } catch (e) {
      message.textContent = e.message;
      message.className = "form-message error";
    }
  }
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const overrides = {};
    for (const name of ["batch_size", "table_workers", "segment_workers"]) {
      const v = Number(form.elements[name].value);
      if (v > 0) overrides[name] = v;
    }
    if (form.elements.truncate.checked) overrides.truncate = true;
    if (form.elements.recreate_schema.checked) overrides.recreate_schema = true;
    overrides.validate = form.elements.validate.checked;
    const chosen = tables.chosen();
    if (chosen && chosen.length === 0) {
      message.textContent = "Choose at least one table.";
      message.className = "form-message error";
      return;
    }
    if (chosen) overrides.tables = chosen;
    message.textContent = "";
    try {
      onStarted(await api.startMigration(project.id, overrides));
    } catch (e) {
      message.textContent = e.message;
      message.className = "form-message error";
    }
  });
  return form;
}

// Duration, rows and rate of a run, from its record and its last stored
// sample: the run's own time (pauses not counted) where the service gives it.
async function runSummary(m) {
  const started = m.started_at ? new Date(m.started_at) : null;
  const ended = m.completed_at ? new Date(m.completed_at) : null;
  let seconds = Number.isFinite(m.elapsed_seconds) ? m.elapsed_seconds : started && ended ? (ended - started) / 1000 : null;
  let rows = null;
  try {
    const history = await api.history(m.id);
    if (history && history.length) {
      const last = history[history.length - 1];
      rows = last.rows_transferred;
      if (!Number.isFinite(m.elapsed_seconds) && last.elapsed_secs > 0) seconds = last.elapsed_secs;
    }
  } catch {
    rows = null;
  }
  return { seconds, paused: m.paused_seconds || 0, rows, rate: rows !== null && seconds > 0 ? rows / seconds : null };
}

const KINDS = { migrate: "copy", verify: "verification" };

export async function renderProject(view, id) {
  const project = await api.project(id);
  const history = el("tbody", {});
  // Saved changes show at once: the page is drawn again from the answer.
  const edit = editForm(project, () => renderProject(view, id));
  view.replaceChildren(
    el("p", { class: "crumbs" }, el("a", { href: "#/" }, "Projects"), " / ", project.name),
    el("h1", {}, project.name),
    project.description ? el("p", {}, project.description) : null,
    el(
      "dl",
      { class: "facts" },
      el("dt", {}, "Source"),
      el("dd", { class: "conn" }, connection(project.source_config)),
      el("dt", {}, "Target"),
      el("dd", { class: "conn" }, connection(project.target_config)),
    ),
    el("p", {}, el("button", { type: "button", id: "edit-toggle", onclick: () => (edit.hidden = !edit.hidden) }, "Edit project")),
    edit,
    el("h2", {}, "Run a migration"),
    startForm(project, (m) => (location.hash = `#/migration/${m.id}`)),
    el("h2", {}, "History"),
    el(
      "div",
      { class: "scroll" },
      el(
        "table",
        { class: "history" },
        el(
          "thead",
          {},
          el("tr", {}, el("th", {}, "Started"), el("th", {}, "Kind"), el("th", {}, "Outcome"), el("th", {}, "Duration"), el("th", {}, "Rows"), el("th", {}, "Rate"), el("th", {}, "Error")),
        ),
        history,
      ),
    ),
  );
  const migrations = (await api.migrations(id)) || [];
  if (migrations.length === 0) {
    history.replaceChildren(el("tr", {}, el("td", { colspan: 7, class: "muted" }, "No migrations yet.")));
    return;
  }
  history.replaceChildren(
    ...migrations.map((m) => {
      const cells = { duration: el("td", {}, "…"), rows: el("td", { class: "num" }, "…"), rate: el("td", { class: "num" }, "…") };
      runSummary(m).then((s) => {
        cells.duration.textContent = s.seconds === null ? "–" : duration(s.seconds) + (s.paused > 0 ? ` (paused ${duration(s.paused)})` : "");
        cells.rows.textContent = s.rows === null ? "–" : number(s.rows);
        cells.rate.textContent = s.rate === null ? "–" : rate(s.rate);
      });
      return el(
        "tr",
        { "data-migration": m.id },
        el("td", {}, el("a", { href: `#/migration/${m.id}` }, time(m.started_at || m.created_at))),
        el("td", { class: "kind" }, KINDS[m.kind] || m.kind || "copy"),
        el("td", {}, statusBadge(m.status)),
        cells.duration,
        cells.rows,
        cells.rate,
        el("td", { class: "error small" }, m.error || ""),
      );
    }),
  );
}
