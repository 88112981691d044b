// One migration: live while it runs (the stats endpoint, polled every second),
// and the same view from its record and stored samples once it has ended.

import { api } from "./api.js";
import { RunCharts } from "./charts.js";
import { el, duration, number, percent, rate, statusBadge, time } from "./format.js";

const POLL_MS = 1000;
const FINAL_PHASES = new Set(["complete", "failed"]);
const LIVE_STATUSES = new Set(["pending", "in_progress", "paused"]);

// Running and failed tables first, then those still to come, then the done ones.
const STATUS_ORDER = { in_progress: 0, counting: 0, failed: 1, pending: 2, not_started: 2, done: 3 };

function sortTables(details) {
  return [...(details || [])].sort(
    (a, b) => (STATUS_ORDER[a.Status] ?? 2) - (STATUS_ORDER[b.Status] ?? 2) || (a.Name < b.Name ? -1 : a.Name > b.Name ? 1 : 0),
  );
}

function bar(pct, status) {
  return el("div", { class: `bar s-${status}` }, el("div", { class: "fill", style: `width:${pct.toFixed(1)}%` }));
}

export function renderMigration(view, id) {
  let stopped = false;
  let timer = null;
  let charts = null;
  const seenErrors = new Map(); // error text -> when this page first saw it

  const fields = {};
  const stat = (key, label) => {
    fields[key] = el("dd", { id: key }, "–");
    return el("div", { class: "stat" }, el("dt", {}, label), fields[key]);
  };
  const crumbs = el("p", { class: "crumbs" }, el("a", { href: "#/" }, "Projects"));
  const outcome = el("p", { class: "form-message", role: "status", id: "control-outcome" });
  const control = (action, label, cls) =>
    el("button", { type: "button", class: cls, "data-action": action, onclick: () => act(action) }, label);
  // After the end: continue a run that did not finish, or start the project's
  // run again.
  const afterEnd = el(
    "div",
    { class: "controls", id: "after-end", hidden: true },
    el("button", { type: "button", class: "primary", "data-action": "continue", onclick: () => continueRun() }, "Resume from checkpoints"),
    el("button", { type: "button", "data-action": "again", onclick: () => runAgain() }, "Start again"),
  );
  const controls = el("div", { class: "controls" }, control("pause", "Pause"), control("resume", "Resume"), control("cancel", "Cancel", "danger"), outcome);
  const title = el("h1", {}, "Migration ", el("span", { class: "mono small" }, id));
  const verification = el("div", { id: "verification", hidden: true });
  let record = null; // the migration's stored record
  const overall = el("div", { class: "overall" });
  const notice = el("p", { class: "muted", id: "live-notice" });
  const errors = el("ul", { class: "errors", id: "errors" });
  // What the run left of the source's schema behind, from its record.
  // What each run read the source as (one instant, or none), from its record.
  const readAs = el("ul", { class: "small", id: "snapshots", hidden: true });
  const notCarriedTitle = el("h2", { hidden: true }, "Not carried to the target");
  const notCarried = el("ul", { class: "errors", id: "not-carried", hidden: true });
  const tables = el("tbody", { id: "tables" });
  const chartBox = el("div", { class: "charts", id: "charts" });

  view.replaceChildren(
    crumbs,
    title,
    el(
      "div",
      { class: "summary" },
      el(
        "dl",
        { class: "stats" },
        stat("phase", "Phase"),
        stat("elapsed", "Elapsed"),
        stat("eta", "ETA"),
        stat("rate", "Rows/s"),
        stat("read-rate", "Read rows/s"),
        stat("write-rate", "Write rows/s"),
        stat("transferred", "Rows"),
        stat("table-counts", "Tables"),
        stat("workers", "Workers"),
        stat("current", "Current"),
      ),
      overall,
      controls,
      afterEnd,
    ),
    notice,
    readAs,
    verification,
    el("h2", {}, "Errors"),
    errors,
    notCarriedTitle,
    notCarried,
    el("h2", {}, "Tables"),
    el(
      "div",
      { class: "scroll" },
      el(
        "table",
        { class: "tables" },
        el("thead", {}, el("tr", {}, el("th", {}, "Table"), el("th", {}, "Status"), el("th", { class: "grow" }, "Progress"), el("th", { class: "num" }, "Rows"))),
        tables,
      ),
    ),
    el("h2", {}, "Charts"),
    chartBox,
  );

  async function act(action) {
    if (action === "cancel" && !confirm("Cancel this migration? Rows already copied stay in the target.")) return;
    outcome.className = "form-message";
    outcome.textContent = `${action}: sending…`;
    try {
      await api.control(id, action);
      outcome.textContent = `${action}: accepted`;
    } catch (e) {
      outcome.textContent = e.message;
      outcome.className = "form-message error";
    }
  }

  // What a finished run offers: a failed or cancelled copy continues from its
  // checkpoints; any run can be started again.
  function showAfterEnd(m) {
    const resumable = m && (m.status === "failed" || m.status === "paused") && m.kind !== "verify";
    afterEnd.hidden = !m;
    afterEnd.querySelector('[data-action="continue"]').hidden = !resumable;
    afterEnd.querySelector('[data-action="again"]').textContent = m && m.kind === "verify" ? "Verify again" : "Start again";
  }

  async function continueRun() {
    outcome.className = "form-message";
    outcome.textContent = "resume: sending…";
    try {
      await api.resumeMigration(id);
      // The view again, from the start: the run is live once more.
      window.dispatchEvent(new HashChangeEvent("hashchange"));
    } catch (e) {
      outcome.textContent = e.message;
      outcome.className = "form-message error";
    }
  }

  async function runAgain() {
    outcome.className = "form-message";
    try {
      const m = record && record.kind === "verify" ? await api.startVerification(record.project_id) : await api.startMigration(record.project_id, {});
      location.hash = `#/migration/${m.id}`;
    } catch (e) {
      outcome.textContent = e.message;
      outcome.className = "form-message error";
    }
  }

  function showVerification(m) {
    const rows = (m && m.verification) || [];
    verification.hidden = rows.length === 0;
    if (rows.length === 0) return;
    verification.replaceChildren(
      el("h2", {}, "Verification"),
      el(
        "div",
        { class: "scroll" },
        el(
          "table",
          { class: "verification" },
          el("thead", {}, el("tr", {}, el("th", {}, "Table"), el("th", {}, "Result"), el("th", { class: "num" }, "Source rows"), el("th", { class: "num" }, "Target rows"), el("th", {}, "Detail"))),
          el(
            "tbody",
            {},
            rows.map((t) =>
              el(
                "tr",
                { "data-table": t.table_name, "data-status": t.status },
                el("td", { class: "mono" }, t.table_name),
                el("td", {}, statusBadge(t.status)),
                el("td", { class: "num" }, Number.isFinite(t.source_rows) ? number(t.source_rows) : "–"),
                el("td", { class: "num" }, Number.isFinite(t.target_rows) ? number(t.target_rows) : "–"),
                el("td", { class: "small" }, t.detail || ""),
              ),
            ),
          ),
        ),
      ),
    );
  }

  function setControls(live, phase) {
    controls.querySelector('[data-action="pause"]').disabled = !live || phase === "paused";
    controls.querySelector('[data-action="resume"]').disabled = !live || phase !== "paused";
    controls.querySelector('[data-action="cancel"]').disabled = !live;
  }

  function showErrors(runErrors, details, whenFinished) {
    const items = [];
    for (const text of runErrors || []) {
      if (!seenErrors.has(text)) seenErrors.set(text, whenFinished || new Date().toISOString());
      items.push(el("li", {}, el("span", { class: "when" }, time(seenErrors.get(text))), " ", text));
    }
    for (const t of details || []) {
      if (t.Status === "failed" && t.Error) items.push(el("li", {}, el("span", { class: "table-name" }, t.Name), ": ", t.Error));
    }
    if (items.length === 0) items.push(el("li", { class: "muted" }, "None."));
    errors.replaceChildren(...items);
  }

  function showReadAs(record) {
    const runs = (record && record.snapshots) || [];
    readAs.hidden = runs.length === 0;
    readAs.replaceChildren(
      ...runs.map((r) => {
        const who = runs.length > 1 ? `Source, run ${r.run}: ` : "Source: ";
        let text;
        if (r.mode === "none") {
          text = "read without a snapshot, so the copy is not of one instant";
        } else {
          text = `${r.engine} snapshot taken ${time(r.taken_at)}, held ${duration(r.held_seconds)}, ` +
            (r.mode === "one_reader" ? "read by one reader" : "shared by every reader");
          if (r.writers_held_seconds > 0) text += `; writers held back ${Math.round(r.writers_held_seconds * 1000)} ms`;
          if (r.position) text += `; position ${r.position}`;
        }
        const more = [];
        if ((r.tables_outside || []).length) more.push(`not held in it (no transactions): ${r.tables_outside.join(", ")}`);
        for (const n of r.notes || []) more.push(n);
        return el("li", { "data-mode": r.mode }, who + text, more.length ? el("ul", {}, more.map((m) => el("li", {}, m))) : "");
      }),
    );
  }

  function showNotCarried(record) {
    const warnings = (record && record.schema_warnings) || [];
    notCarried.replaceChildren(...warnings.map((w) => el("li", {}, w)));
    notCarried.hidden = notCarriedTitle.hidden = warnings.length === 0;
  }

  function showSnapshot(s, record) {
    const rows = s.Rows || {};
    const t = s.Tables || {};
    fields.phase.replaceChildren(statusBadge(s.Phase));
    fields.phase.dataset.phase = s.Phase;
    fields.elapsed.textContent = duration(s.ElapsedSeconds);
    fields.eta.textContent = s.ETASeconds > 0 ? duration(s.ETASeconds) : "–";
    fields.rate.textContent = rate(rows.RatePerSecond);
    fields["read-rate"].textContent = rate(rows.ReadRate);
    fields["write-rate"].textContent = rate(rows.WriteRate);
    fields.transferred.textContent = `${number(rows.Transferred)} / ${number(rows.Total)}`;
    fields.transferred.dataset.value = String(rows.Transferred || 0);
    fields["table-counts"].textContent = `${t.Completed || 0} done · ${t.InProgress || 0} running · ${t.Pending || 0} pending · ${t.Failed || 0} failed`;
    const cfg = s.Config || {};
    fields.workers.textContent = `${cfg.table_workers || 1} table × ${cfg.segment_workers || 1} segment · batch ${number(cfg.batch_size)}`;
    // Nothing is current once the run has ended.
    fields.current.textContent = FINAL_PHASES.has(s.Phase) ? "–" : s.CurrentTable || s.PostSchemaStatus || "–";
    const pct = percent(rows.Transferred || 0, rows.Total || 0);
    overall.replaceChildren(bar(pct, s.Phase), el("span", { class: "pct", id: "overall-percent" }, `${pct.toFixed(1)}%`));
    tables.replaceChildren(
      ...sortTables(s.TableDetails).map((d) => {
        const p = d.Status === "done" ? 100 : percent(d.Transferred, d.Total);
        return el(
          "tr",
          { "data-table": d.Name, "data-status": d.Status, "data-percent": p.toFixed(1) },
          el("td", { class: "mono" }, d.Name),
          el("td", {}, statusBadge(d.Status)),
          el("td", { class: "grow" }, bar(p, d.Status)),
          el(
            "td",
            { class: "num" },
            `${number(d.Transferred)} / ${number(d.Total)}`,
            // Values written other than as read (a zero date as NULL, ...); the service log names the columns.
            d.ValuesChanged > 0 ? ` · ${number(d.ValuesChanged)} values changed` : "",
          ),
        );
      }),
    );
    showErrors(s.Errors, s.TableDetails, record && record.completed_at);
    showNotCarried(record);
    showReadAs(record);
  }

  // After a restart of the service only the record and the stored samples are left.
  function showRecordOnly(m, history) {
    const last = history && history.length ? history[history.length - 1] : null;
    fields.phase.replaceChildren(statusBadge(m.status));
    fields.phase.dataset.phase = m.status;
    const started = m.started_at ? new Date(m.started_at) : null;
    const ended = m.completed_at ? new Date(m.completed_at) : null;
    fields.elapsed.textContent = started && ended ? duration((ended - started) / 1000) : "–";
    if (last) {
      fields.transferred.textContent = `${number(last.rows_transferred)} / ${number(last.rows_total)}`;
      fields.transferred.dataset.value = String(last.rows_transferred);
      fields["table-counts"].textContent = `${last.tables_done} done · ${last.tables_failed} failed of ${last.tables_total}`;
    }
    tables.replaceChildren(el("tr", {}, el("td", { colspan: 4, class: "muted" }, "Per-table detail is kept while the service that ran the migration runs.")));
    showErrors(m.error ? [m.error] : [], [], m.completed_at);
    showNotCarried(m);
    showReadAs(m);
  }

  async function start() {
    const m = await api.migration(id);
    record = m;
    if (m.kind === "verify") title.firstChild.textContent = "Verification ";
    api
      .project(m.project_id)
      .then((p) => crumbs.replaceChildren(el("a", { href: "#/" }, "Projects"), " / ", el("a", { href: `#/project/${p.id}` }, p.name), " / migration"))
      .catch(() => {});
    if (stopped) return;
    charts = new RunCharts(chartBox);
    const history = (await api.history(id)) || [];
    if (stopped) return;
    let snapshot = null;
    try {
      snapshot = await api.stats(id);
    } catch (e) {
      if (e.status !== 404) throw e;
    }
    if (stopped) return;
    const batch = (snapshot && snapshot.Config && snapshot.Config.batch_size) || 1000;
    charts.pushHistory(history, batch);
    if (snapshot && snapshot.FromStore) {
      // No run of this service follows the migration: its stored record and tables.
      showSnapshot(snapshot, m);
      setControls(false);
      notice.textContent = LIVE_STATUSES.has(m.status)
        ? "This migration is not running in this service process (it was restarted); resume it to go on."
        : "Recorded statistics of a finished migration.";
      showVerification(m);
      showAfterEnd(m.status === "completed" || m.status === "failed" || m.status === "paused" ? m : null);
      return;
    }
    if (!snapshot) {
      setControls(false);
      showVerification(m);
      showAfterEnd(LIVE_STATUSES.has(m.status) && m.status !== "paused" ? null : m);
      notice.textContent = LIVE_STATUSES.has(m.status)
        ? "This migration is not running in this service process."
        : "Recorded statistics of a finished migration.";
      showRecordOnly(m, history);
      return;
    }
    const tick = async (s) => {
      if (stopped) return;
      const final = FINAL_PHASES.has(s.Phase);
      const ended = final ? await api.migration(id) : null;
      if (stopped) return;
      showSnapshot(s, ended);
      charts.pushSnapshot(s);
      setControls(!final, s.Phase);
      notice.textContent = final ? "Finished. The charts show the whole run." : "Live: updated every second.";
      if (final) {
        record = ended;
        // The answers to pause and resume belong to the run that was live.
        if (outcome.className === "form-message") outcome.textContent = "";
        showVerification(ended);
        showAfterEnd(ended);
        // The last stored samples may carry points the live view never saw.
        const all = (await api.history(id)) || [];
        if (!stopped) charts.pushHistory(all, batch);
        return;
      }
      timer = setTimeout(async () => {
        try {
          await tick(await api.stats(id));
        } catch (e) {
          notice.textContent = e.message;
          notice.className = "error";
          timer = setTimeout(() => !stopped && api.stats(id).then(tick, () => {}), POLL_MS * 3);
        }
      }, POLL_MS);
    };
    await tick(snapshot);
  }

  return {
    ready: start(),
    stop() {
      stopped = true;
      clearTimeout(timer);
      if (charts) charts.destroy();
    },
  };
}
