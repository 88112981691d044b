#include "core/secrets.h"

#include <algorithm>
#include <mutex>

#include "core/strings.h"

namespace tavrin {
namespace {

constexpr std::string_view kMask = "***";
// Pieces this short are kept: replacing them would garble ordinary words.
constexpr size_t kMinPiece = 4;

void addPieces(std::string_view s, std::vector<std::string>& out) {
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != ':' && s[i] != '@' && s[i] != '/') continue;
    if (i - start >= kMinPiece) out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// Replaces every occurrence; true when there was one.
bool replaceAll(std::string& s, std::string_view from) {
  bool replaced = false;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + kMask.size())) {
    s.replace(pos, from.size(), kMask);
    replaced = true;
  }
  return replaced;
}

// Passes over the forms when a replacement made a new occurrence.
constexpr int kMaxScrubPasses = 64;

}  // namespace

std::vector<std::string> SecretForms(std::string_view password) {
  std::vector<std::string> out;
  if (password.empty()) return out;
  // Malformed escapes are kept, so that a password with a stray "%" still
  // yields the text a client library would send.
  const std::string decoded = PercentDecodeLenient(password);
  for (std::string_view form : {password, std::string_view(decoded)}) {
    out.emplace_back(form);
    addPieces(form, out);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void SecretSet::Add(std::string_view password) {
  std::vector<std::string> forms = SecretForms(password);
  if (forms.empty()) return;
  std::unique_lock lock(mu_);
  for (auto& f : forms) {
    if (std::find(forms_.begin(), forms_.end(), f) == forms_.end()) forms_.push_back(std::move(f));
  }
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SecretSet::Scrub(std::string text) const {
  std::shared_lock lock(mu_);
  for (const auto& f : forms_) replaceAll(text, f);
  // The mask beside the text around it can spell a form again (a password
  // "*:d0t" in "x:*:d0t:d0t" masked once is "x:***:d0t"), so forms longer than
  // the mask are replaced until none is left: each replacement shortens the
  // text, so this ends. Shorter forms (a password "*") would only grow it.
  for (int pass = 0; pass < kMaxScrubPasses; ++pass) {
    bool replaced = false;
    for (const auto& f : forms_)
      if (f.size() > kMask.size()) replaced = replaceAll(text, f) || replaced;
    if (!replaced) break;
  }
  return text;
}

bool SecretSet::Empty() const {
  std::shared_lock lock(mu_);
  return forms_.empty();
}

SecretSet& KnownSecrets() {
  static SecretSet set;
  return set;
}

std::string ScrubSecrets(std::string text) { return KnownSecrets().Scrub(std::move(text)); }

namespace {

class ScrubbingHandler : public LogHandler {
 public:
  explicit ScrubbingHandler(std::shared_ptr<LogHandler> next) : next_(std::move(next)) {}

  bool Enabled(LogLevel level) const override { return next_->Enabled(level); }

  Result<> Handle(const LogRecord& record) override {
    LogRecord r = record;
    r.message = ScrubSecrets(std::move(r.message));
    for (auto& a : r.attrs) scrubValue(a.value);
    return next_->Handle(r);
  }

  std::shared_ptr<LogHandler> WithAttrs(const std::vector<LogAttr>& attrs) const override {
    std::vector<LogAttr> clean = attrs;
    for (auto& a : clean) scrubValue(a.value);
    return std::make_shared<ScrubbingHandler>(next_->WithAttrs(clean));
  }

  std::shared_ptr<LogHandler> WithGroup(const std::string& name) const override {
    return std::make_shared<ScrubbingHandler>(next_->WithGroup(name));
  }

 private:
  static void scrubValue(LogValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) *s = ScrubSecrets(std::move(*s));
    else if (auto* list = std::get_if<std::vector<std::string>>(&v))
      for (auto& item : *list) item = ScrubSecrets(std::move(item));
  }

  std::shared_ptr<LogHandler> next_;
};

}  // namespace

std::shared_ptr<LogHandler> NewScrubbingHandler(std::shared_ptr<LogHandler> next) {
  if (!next) return next;
  return std::make_shared<ScrubbingHandler>(std::move(next));
}

}  // namespace tavrin
