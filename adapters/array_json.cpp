/*
 * Turns a PostgreSQL array literal into JSON text in one left-to-right pass, with no tree built in
 * between. Nested braces recurse through the same function, and all levels share one read position
 * and append to one output string. The first malformed spot makes every level return false, so the
 * caller gets nothing rather than a partial array.
 */
#include "adapters/array_json.h"

#include "core/json.h"

namespace tavrin::adapters {
namespace {

class ArrayReader {
 public:
  ArrayReader(std::string_view text, bool numbers) : text_(text), numbers_(numbers) {}

  std::optional<std::string> Read() {
    std::string out;
    if (!array(out)) return std::nullopt;
    skipSpace();
    // Text left after the outermost closing brace, as in "{1}x", refuses the whole literal.
    if (pos_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n')) ++pos_;
  }

  bool array(std::string& out) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '{') return false;
    ++pos_;
    out += '[';
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      out += ']';
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) out += ',';
      skipSpace();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == '{') {
        if (!array(out)) return false;
      } else if (!element(out)) {
        return false;
      }
      skipSpace();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == '}') {
        ++pos_;
        out += ']';
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  // The caller has checked that a character is left to read.
  bool element(std::string& out) {
    std::string value;
    bool quoted = false;
    if (text_[pos_] == '"') {
      quoted = true;
      for (++pos_;; ++pos_) {
        if (pos_ >= text_.size()) return false;
        if (text_[pos_] == '\\') {
          // The character after a backslash is taken as it is, so \" does not end the element.
          if (++pos_ >= text_.size()) return false;
        } else if (text_[pos_] == '"') {
          ++pos_;
          break;
        }
        value += text_[pos_];
      }
    } else {
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}') value += text_[pos_++];
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      // Refuses "{1,,2}" and "{1,}"; an empty string has to be written "".
      if (value.empty()) return false;
    }
    // Only a bare NULL is null; "NULL" in quotes is text.
    if (!quoted && value == "NULL") out += "null";
    else if (numbers_ && isNumber(value)) out += value;
    else out += json::Dump(json::Json(value));
    return true;
  }

  static bool isNumber(std::string_view v) {
    auto parsed = json::Parse(v);
    return parsed && parsed->is_number();
  }

  std::string_view text_;
  bool numbers_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> PgArrayToJson(std::string_view literal, bool numbers) {
  return ArrayReader(literal, numbers).Read();
}

}  // namespace tavrin::adapters
