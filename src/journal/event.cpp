/*
 * Converts Event records to and from their stored body text. event_body writes compact JSON with
 * keys in field order, and event_to_json builds a library object. deserialize_event runs
 * BodyReader, a single-pass scanner over the outer object or array. It cuts each field value out
 * by its extent and hands the slice to the JSON library to parse. The reader keeps one position
 * into the text and fills one Event as fields arrive. Every failure is reported with a line and
 * column computed from the byte offset in the whole body.
 */
#include "journal/event.hpp"

#include <array>
#include <limits>
#include <optional>

namespace kv77 {

namespace {

// The position in this array is the field number. read_field uses it, and array bodies use it for
// element order.
constexpr std::array<std::string_view, 7> kFieldNames = {"owner",    "board", "session", "dart_id",
                                                         "revision", "kind",  "payload"};
constexpr std::size_t kRevisionField = 4;
constexpr std::size_t kPayloadField = 6;

void append_json_string(std::string& out, const std::string& text) {
  // The compact writer escapes '"', '\\' and control characters and keeps other UTF-8 as is.
  out += to_compact(Json(text));
}

// Names a value's type for error messages. For example, 5 gives "integer `5`" and "x" gives
// "string" followed by the quoted text. Strings are already quoted by the compact writer, so no
// backticks are added.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + to_compact(v) + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + to_compact(v) + "`";
    case Json::value_t::number_float:
      return "floating point `" + to_compact(v) + "`";
    case Json::value_t::string:
      return "string " + to_compact(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// A single-pass reader of the body's outer object or array. Field values are cut out by
// their extent and parsed by the JSON library, so every value keeps the library's number rules.
class BodyReader {
 public:
  explicit BodyReader(std::string_view text) : text_(text) {}

  Result<Event> read() {
    skip_ws();
    // An empty or whitespace-only body fails here, before text_ is indexed.
    if (at_end()) return fail(error_at("EOF while parsing a value", pos_));
    Status st;
    if (text_[pos_] == '{') {
      st = read_object();
    } else if (text_[pos_] == '[') {
      st = read_array();
    } else {
      const std::size_t start = pos_;
      auto value = read_value();
      if (!value) return fail(value.error());
      return fail(error_at("invalid type: " + describe(*value) + ", expected struct Event", start));
    }
    if (!st) return fail(st.error());
    skip_ws();
    // Anything other than whitespace after the closing bracket fails.
    if (!at_end()) return fail(error_at("trailing characters", pos_));
    return std::move(event_);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_ws() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  std::string error_at(std::string message, std::size_t offset) const {
    if (offset > text_.size()) offset = text_.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return message + " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
  }

  // End (exclusive) of the value starting at `start`; only brackets and strings are tracked,
  // the JSON library checks the syntax of what is cut out.
  std::size_t value_end(std::size_t start) const {
    const std::size_t n = text_.size();
    const char first = text_[start];
    // A string ends at its closing quote when depth is 0. An object or array ends at the bracket
    // that brings depth back to 0. Brackets inside strings are ignored.
    if (first == '"' || first == '{' || first == '[') {
      std::size_t depth = 0;
      bool in_string = false;
      for (std::size_t i = start; i < n; ++i) {
        const char c = text_[i];
        if (in_string) {
          if (c == '\\') {
            // Skips the escaped byte, so \" does not end the string.
            ++i;
          } else if (c == '"') {
            in_string = false;
            if (depth == 0) return i + 1;
          }
          continue;
        }
        if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return i + 1;
        }
      }
      // An unclosed value runs to the end of the text, and parsing the truncated slice then fails.
      return n;
    }
    // Scalars such as numbers and literals end at the first whitespace, structural character or
    // quote. For example, in "12," the value "12" ends before the comma.
    std::size_t i = start;
    while (i < n) {
      const char c = text_[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '[' || c == ']' ||
          c == '{' || c == '}' || c == '"')
        break;
      ++i;
    }
    return i;
  }

  Result<Json> read_value() {
    const std::size_t start = pos_;
    if (at_end()) return fail(error_at("EOF while parsing a value", start));
    const std::size_t end = value_end(start);
    // An empty extent means the next character is a delimiter such as ',' or '}'.
    if (end == start) return fail(error_at("expected value", start));
    const std::string_view slice = text_.substr(start, end - start);
    if (exceeds_depth(slice)) return fail(error_at("recursion limit exceeded", start));
    try {
      Json value = Json::parse(slice.begin(), slice.end());
      pos_ = end;
      return value;
    } catch (const Json::parse_error& e) {
      // Keep the library's own description, but give the position within the whole body.
      std::string detail = e.what();
      // Drops everything up to the first ": " after "column ". That leaves only the library's
      // description, and error_at supplies the body-wide position.
      if (auto col = detail.find("column "); col != std::string::npos) {
        if (auto colon = detail.find(": ", col); colon != std::string::npos) detail = detail.substr(colon + 2);
      }
      // e.byte is treated as 1-based within the slice, so start + byte - 1 is the offset in the
      // whole body. A byte of 0 falls back to the slice start.
      const std::size_t offset = start + (e.byte > 0 ? e.byte - 1 : 0);
      return fail(error_at(detail, offset));
    } catch (const Json::exception& e) {
      return fail(error_at(e.what(), start));
    }
  }

  Status read_field(std::size_t index) {
    const std::size_t start = pos_;
    auto value = read_value();
    if (!value) return fail(value.error());
    if (index == kPayloadField) {
      event_.payload = std::move(*value);
      return {};
    }
    if (index == kRevisionField) {
      // A non-negative integer is held as unsigned. Values above the int64 maximum are rejected
      // here rather than wrapped into negatives.
      if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return fail(error_at("invalid value: " + describe(*value) + ", expected i64", start));
        event_.revision = static_cast<std::int64_t>(u);
        return {};
      }
      // Negative revisions are accepted by the reader. valid_identity and acknowledge_event reject
      // them in the journal.
      if (value->is_number_integer()) {
        event_.revision = value->get<std::int64_t>();
        return {};
      }
      // Floats are refused even when whole. For example, 1.0 fails with "invalid type: floating
      // point `1.0`, expected i64".
      return fail(error_at("invalid type: " + describe(*value) + ", expected i64", start));
    }
    if (!value->is_string()) return fail(error_at("invalid type: " + describe(*value) + ", expected a string", start));
    // Only indices 0 to 3 and 5 reach this point, because 4 and 6 returned above; anything past 3
    // selects kind.
    std::string& target = index == 0 ? event_.owner
                          : index == 1 ? event_.board
                          : index == 2 ? event_.session
                          : index == 3 ? event_.dart_id
                                       : event_.kind;
    target = value->get<std::string>();
    return {};
  }

  Status read_object() {
    ++pos_;  // '{'
    // One flag per field, used to refuse duplicates here and to report missing fields at the
    // closing brace.
    std::array<bool, 7> seen{};
    skip_ws();
    // For "{}", close_object reports the first missing field, which is "owner".
    if (!at_end() && text_[pos_] == '}') return close_object(seen);
    for (;;) {
      skip_ws();
      if (at_end()) return fail(error_at("EOF while parsing an object", pos_));
      if (text_[pos_] != '"') return fail(error_at("key must be a string", pos_));
      const std::size_t key_start = pos_;
      // The key is parsed as a JSON string, so escaped key names are decoded before being compared
      // with kFieldNames.
      auto key = read_value();
      if (!key) return fail(key.error());
      skip_ws();
      if (at_end()) return fail(error_at("EOF while parsing an object", pos_));
      if (text_[pos_] != ':') return fail(error_at("expected `:`", pos_));
      ++pos_;
      skip_ws();
      std::optional<std::size_t> field;
      // The key slice began with a quote and parsed, so it holds a string.
      const auto& name = key->get_ref<const std::string&>();
      for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        if (name == kFieldNames[i]) field = i;
      if (field) {
        if (seen[*field])
          return fail(error_at("duplicate field `" + std::string(kFieldNames[*field]) + "`", key_start));
        seen[*field] = true;
        if (auto st = read_field(*field); !st) return st;
      } else {
        auto skipped = read_value();  // unknown keys are ignored, but must hold valid JSON
        if (!skipped) return fail(skipped.error());
      }
      skip_ws();
      if (at_end()) return fail(error_at("EOF while parsing an object", pos_));
      if (text_[pos_] == ',') {
        ++pos_;
        skip_ws();
        // A comma directly before '}' is refused as a trailing comma.
        if (!at_end() && text_[pos_] == '}') return fail(error_at("trailing comma", pos_));
        continue;
      }
      if (text_[pos_] == '}') return close_object(seen);
      return fail(error_at("expected `,` or `}`", pos_));
    }
  }

  // Fields are checked in field order, so only the first missing one is named. Its position is the
  // closing brace.
  Status close_object(const std::array<bool, 7>& seen) {
    const std::size_t close = pos_;
    ++pos_;
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
      if (!seen[i]) return fail(error_at("missing field `" + std::string(kFieldNames[i]) + "`", close));
    return {};
  }

  Status read_array() {
    ++pos_;  // '['
    std::size_t count = 0;
    skip_ws();
    // For "[]" the loop is skipped, and the length check below fails with "invalid length 0".
    if (at_end() || text_[pos_] != ']') {
      for (;;) {
        skip_ws();
        // This is checked before an eighth element is read, so extra elements fail at the start of
        // the eighth.
        if (count == kFieldNames.size())
          return fail(error_at("trailing element, expected struct Event with 7 elements", pos_));
        // Elements map to fields by position: element 4 must be the revision integer and element 6
        // is the payload.
        if (auto st = read_field(count); !st) return st;
        ++count;
        skip_ws();
        if (at_end()) return fail(error_at("EOF while parsing a list", pos_));
        if (text_[pos_] == ',') {
          ++pos_;
          skip_ws();
          if (!at_end() && text_[pos_] == ']') return fail(error_at("trailing comma", pos_));
          continue;
        }
        if (text_[pos_] == ']') break;
        return fail(error_at("expected `,` or `]`", pos_));
      }
    }
    const std::size_t close = pos_;
    ++pos_;
    // Example: a six-element array fails with "invalid length 6" at its closing bracket.
    if (count < kFieldNames.size())
      return fail(error_at("invalid length " + std::to_string(count) + ", expected struct Event with 7 elements",
                           close));
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Event event_;
};

}  // namespace

bool operator==(const Event& a, const Event& b) {
  return a.owner == b.owner && a.board == b.board && a.session == b.session && a.dart_id == b.dart_id &&
         a.revision == b.revision && a.kind == b.kind && json_equal(a.payload, b.payload);
}

Json event_to_json(const Event& event) {
  Json out = Json::object();
  out["owner"] = event.owner;
  out["board"] = event.board;
  out["session"] = event.session;
  out["dart_id"] = event.dart_id;
  out["revision"] = event.revision;
  out["kind"] = event.kind;
  out["payload"] = event.payload;
  return out;
}

// Reserves the string fields' sizes plus a fixed 96 for keys, quotes and the revision. Escapes and
// the payload are not counted, so a large payload can still reallocate.
std::string event_body(const Event& event) {
  std::string out;
  out.reserve(96 + event.owner.size() + event.board.size() + event.session.size() + event.dart_id.size() +
              event.kind.size());
  out += "{\"owner\":";
  append_json_string(out, event.owner);
  out += ",\"board\":";
  append_json_string(out, event.board);
  out += ",\"session\":";
  append_json_string(out, event.session);
  out += ",\"dart_id\":";
  append_json_string(out, event.dart_id);
  out += ",\"revision\":";
  // Written as plain decimal, which read_field parses back as an integer revision.
  out += std::to_string(event.revision);
  out += ",\"kind\":";
  append_json_string(out, event.kind);
  out += ",\"payload\":";
  out += to_compact(event.payload);
  out += '}';
  return out;
}

Result<Event> deserialize_event(std::string_view text) { return BodyReader(text).read(); }

}  // namespace kv77
