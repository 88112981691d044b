// Calls to the service's API. The access cookie travels with every request
// (same origin); state-changing calls send JSON so the service accepts them.
// A failed call throws an ApiError carrying the service's own error text.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

async function call(method, path, body) {
  const init = { method, headers: {}, credentials: "same-origin" };
  if (method !== "GET") init.headers["Content-Type"] = "application/json";
  if (body !== undefined) init.body = JSON.stringify(body);
  let res;
  try {
    res = await fetch("/api/v1" + path, init);
  } catch (e) {
    throw new ApiError(0, "the service does not answer (" + e.message + ")");
  }
  const text = await res.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const message = data && typeof data.error === "string" ? data.error : text.trim() || res.statusText;
    throw new ApiError(res.status, `${method} ${path}: ${res.status} ${message}`);
  }
  return data;
}

export const api = {
  projects: () => call("GET", "/projects"),
  project: (id) => call("GET", `/projects/${encodeURIComponent(id)}`),
  createProject: (body) => call("POST", "/projects", body),
  updateProject: (id, body) => call("PATCH", `/projects/${encodeURIComponent(id)}`, body),
  deleteProject: (id) => call("DELETE", `/projects/${encodeURIComponent(id)}`),
  sourceTables: (id) => call("GET", `/projects/${encodeURIComponent(id)}/tables`),
  preflight: (id) => call("POST", `/projects/${encodeURIComponent(id)}/preflight`),
  migrations: (projectId) => call("GET", `/projects/${encodeURIComponent(projectId)}/migrations`),
  startMigration: (projectId, overrides) =>
    call("POST", `/projects/${encodeURIComponent(projectId)}/migrations`, overrides),
  startVerification: (projectId, body = {}) => call("POST", `/projects/${encodeURIComponent(projectId)}/verify`, body),
  migration: (id) => call("GET", `/migrations/${encodeURIComponent(id)}`),
  resumeMigration: (id) => call("POST", `/migrations/${encodeURIComponent(id)}/resume`, {}),
  control: (id, action) => call("PATCH", `/migrations/${encodeURIComponent(id)}`, { action }),
  stats: (id) => call("GET", `/migrations/${encodeURIComponent(id)}/stats`),
  history: (id) => call("GET", `/migrations/${encodeURIComponent(id)}/stats/history`),
};
