// Limits on what one request may ask of the service, and the guard that keeps
// the service's own state file out of every project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapters/records.h"
#include "core/error.h"
#include "registry/connection_string.h"
#include "state/metadb.h"

namespace tavrin::api {

// Each worker is a thread with its own connections; beyond this a run only
// contends for locks and sockets, and a mistyped number must not end the
// process by exhausting threads.
inline constexpr int64_t kMaxWorkers = 64;
inline constexpr int64_t kMaxBatchSize = 1'000'000;
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxDescriptionBytes = 4096;
// Request bodies above this are answered 413 before any handler runs.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// kInvalid when a worker count or the batch size is above its limit; the
// message names the setting and the limit.
Result<> CheckTransferLimits(const adapters::TransferConfig& tc);
// kInvalid for a name longer than kMaxNameBytes or holding a control
// character, or a description longer than kMaxDescriptionBytes.
Result<> CheckProjectText(const adapters::Project& p);
// kInvalid when a SQLite connection record names the store's own file (or its
// -wal, -shm, -journal companions), however it is spelled. `side` prefixes the
// message ("source_config").
Result<> GuardStateFile(const state::MetaDB& db, const registry::Connection& conn, std::string_view side);
// kInvalid when a project's side names no engine, when a SQLite source's file
// does not exist, or when the folder of a SQLite target's file does not: a
// mistyped path is said when the project is made, not when it first runs.
// `side` ("source_config", "target_config") prefixes the message.
Result<> CheckSide(const registry::Connection& conn, std::string_view side, bool is_source);

}  // namespace tavrin::api
