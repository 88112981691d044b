#include "api/http.h"

#include "core/json.h"
#include "core/secrets.h"
#include "core/strings.h"

namespace tavrin::api {

std::string Request::Param(const std::string& name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string() : it->second;
}

const Context& Request::ctx() const {
  // The flag is set before the factory runs, so the factory is called at most once. Without a
  // factory, ctx_ stays the background context.
  if (!have_ctx_) {
    have_ctx_ = true;
    if (context_factory) {
      auto [ctx, watch] = context_factory();
      ctx_ = std::move(ctx);
      watch_ = std::move(watch);
    }
  }
  return ctx_;
}

const Context& Request::StoreCtx() {
  static const Context background = Context::Background();
  return background;
}

void Response::SetHeader(const std::string& name, std::string value) {
  const std::string lower = ToLower(name);
  // Erasing first leaves one entry per name, whatever its letter case.
  std::erase_if(headers, [&](const auto& h) { return ToLower(h.first) == lower; });
  headers.emplace_back(name, std::move(value));
}

std::string Response::Header(std::string_view name) const {
  const std::string lower = ToLower(name);
  for (const auto& [k, v] : headers)
    if (ToLower(k) == lower) return v;
  return {};
}

void writeJSON(Response& res, int status, const nlohmann::ordered_json& value) {
  res.SetHeader("Content-Type", "application/json");
  res.status = status;
  res.body = json::Dump(value);
  res.body += '\n';
}

int StatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalid: return 400;
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kConflict: return 409;
    case ErrorKind::kUnavailable: return 502;
    case ErrorKind::kInternal:
    case ErrorKind::kCancelled:
    case ErrorKind::kDeadline: return 500;
  }
  return 500;
}

namespace {

void writeErrorBody(Response& res, int status, const std::string& message) {
  json::Json obj = json::Json::object();
  obj["error"] = ScrubSecrets(message);
  writeJSON(res, status, obj);
}

}  // namespace

void writeRefusal(Response& res, int status, const std::string& message) { writeErrorBody(res, status, message); }

void writeError(Response& res, ErrorKind kind, const std::string& message) {
  writeErrorBody(res, StatusOf(kind), message);
}

void writeError(Response& res, const Error& error) { writeError(res, error.kind(), error.message()); }

void writeEmpty(Response& res, int status) {
  res.status = status;
  res.body.clear();
}

}  // namespace tavrin::api
