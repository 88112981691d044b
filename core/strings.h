// Small text helpers used across layers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

std::string ToLower(std::string_view s);   // ASCII letters only
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(std::span<const std::string> parts, std::string_view sep);

// Double-quoted text with escapes, as messages quote names: "a\"b", "tab\t".
// Printable UTF-8 stays as it is; invalid bytes become \x escapes.
std::string Quote(std::string_view s);

// The offset of the first byte of `s` that does not start a valid UTF-8
// sequence (an overlong form, a surrogate or a code point past U+10FFFF
// included), or npos when all of `s` is valid.
size_t InvalidUtf8At(std::string_view s);

// The longest prefix of `s` of at most `max` bytes that ends on a UTF-8
// character boundary.
std::string_view CutUtf8(std::string_view s, size_t max);

// Percent-decoding of URL parts. The strict form gives nullopt for a "%" that
// two hexadecimal digits do not follow; the lenient form keeps such a "%" as it
// is, as a client library reading the same text would send it.
std::optional<std::string> PercentDecode(std::string_view s);
std::string PercentDecodeLenient(std::string_view s);
// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex): a
// URL path segment, user name, password or query value.
std::string PercentEncode(std::string_view s);
// PercentEncode with blanks as "+", as forms encode query values.
std::string QueryEncode(std::string_view s);

// A byte count as readable text with 1024-based units: "1023 B", "1.5 KB",
// "1.0 MB", "2.3 GB", "1.0 TB".
std::string HumanSize(int64_t bytes);

// Appends `n` (not negative) in at least `width` digits, padded with zeros.
void AppendPadded(std::string& out, int64_t n, int width);

// Appends a plain decimal ("-007.500", "+12.") in its shortest spelling ("-7.5",
// "12"; "0" for any zero). False, with nothing appended, for any other text (an
// exponent, "NaN", spaces inside).
bool AppendPlainDecimal(std::string& out, std::string_view s);

// Parses a base-10 signed 64-bit integer; false when the text is not one.
bool ParseInt64(std::string_view s, int64_t& out);

}  // namespace tavrin
