// The passwords this process knows of, and the scrubbing of texts that may
// quote them.
//
// Driver and tool messages can repeat a connection string or a part of it, and
// a password typed without its escapes can be cut by a parser at any ":", "@"
// or "/". So for each password the set keeps the whole text, its
// percent-decoded form, and every ":"/"@"/"/"-separated piece of either that is
// longer than three characters (shorter pieces would garble ordinary words).
// Error texts pass through Scrub before they are stored, logged, answered or
// put into a support bundle.
//
// Thread-safe: Add and Scrub may be called from any thread at once.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace tavrin {

class SecretSet {
 public:
  // Remembers `password` and the forms above; "" is ignored.
  void Add(std::string_view password);
  // `text` with every remembered form replaced by "***", longest forms first.
  std::string Scrub(std::string text) const;
  bool Empty() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> forms_;  // guarded by mu_; sorted longest first, unique
};

// The forms of one password as Add remembers them, longest first.
std::vector<std::string> SecretForms(std::string_view password);

// The process-wide set: filled from the stored projects at service start and
// from every project created afterwards.
SecretSet& KnownSecrets();
// KnownSecrets().Scrub(text).
std::string ScrubSecrets(std::string text);

// A handler that scrubs the message and every text attribute of each record
// with KnownSecrets() before passing it on.
std::shared_ptr<LogHandler> NewScrubbingHandler(std::shared_ptr<LogHandler> next);

}  // namespace tavrin
