// Before a migration is made: what its run would refuse at once, said while
// nothing is stored or written yet, so that a mistake costs no run.
#pragma once

#include "adapters/records.h"
#include "core/context.h"
#include "core/error.h"
#include "engine/run.h"

namespace tavrin::engine {

// Asks the sides only what the settings need, and closes what it connected:
// - with a table filter, a relational source's tables: a name that matches
//   none of them by the run's own rule fails with kInvalid "tables not found in
//   source: x (did you mean "y"?)" (the nearest name, when one is near);
// - with a bulk copy and neither truncate nor recreate_schema, the target's
//   copies of the selected tables: any holding rows fails with kConflict,
//   naming each with its rows, before a single row is written.
// Settings with neither connect nothing, and a source whose tables come from a
// schema plan (MongoDB) is left to the run. A side that cannot be reached
// fails the check with kUnavailable. `factory` empty: the registry's.
Result<> CheckStart(const Context& ctx, const adapters::Project& project, AdapterFactory factory = {});

}  // namespace tavrin::engine
