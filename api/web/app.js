// The dashboard's entry: a hash router over three views (projects, one
// project with its history, one migration), and one place where failures are
// shown with their text instead of leaving the page blank.

import { el } from "./format.js";
import { renderMigration } from "./migration.js";
import { renderProject, renderProjects } from "./projects.js";

const view = document.getElementById("view");
const banner = document.getElementById("banner");
let current = null; // the view that runs now: {stop()}

function showError(message) {
  banner.replaceChildren(el("span", {}, message), el("button", { type: "button", class: "link", onclick: () => (banner.hidden = true) }, "Dismiss"));
  banner.hidden = false;
}

window.addEventListener("error", (e) => {
  // Browsers report a layout that settled over two frames as an error; it is not one.
  if (String(e.message).startsWith("ResizeObserver loop")) return;
  showError(`Page error: ${e.message}`);
});
window.addEventListener("unhandledrejection", (e) => showError(e.reason && e.reason.message ? e.reason.message : String(e.reason)));

async function route() {
  if (current && current.stop) current.stop();
  current = null;
  banner.hidden = true;
  const hash = location.hash.replace(/^#/, "") || "/";
  const parts = hash.split("/").filter(Boolean).map(decodeURIComponent);
  try {
    if (parts[0] === "project" && parts[1]) {
      await renderProject(view, parts[1]);
    } else if (parts[0] === "migration" && parts[1]) {
      current = renderMigration(view, parts[1]);
      await current.ready;
    } else {
      await renderProjects(view, showError);
    }
  } catch (e) {
    view.replaceChildren(el("h1", {}, "Something went wrong"), el("p", { class: "error", id: "view-error" }, e.message), el("p", {}, el("a", { href: "#/" }, "Back to the projects")));
  }
}

async function checkService() {
  const state = document.getElementById("server-state");
  try {
    await fetch("/api/v1/health").then((r) => {
      if (!r.ok) throw new Error(String(r.status));
    });
    state.textContent = "";
  } catch {
    state.textContent = "service unreachable";
  }
}

window.addEventListener("hashchange", route);
route();
checkService();
