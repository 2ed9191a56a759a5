/*
 * Builds JSON text piece by piece in one string. Keys, values and opening brackets first pass
 * through beforeValue, which writes the comma, blank or line break their place calls for, guided
 * by the stack of open levels and the flag that a key leaves behind. The caller keeps the order: a
 * value or an opening bracket follows a key, and each close matches an open level.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace study {

namespace {

// The length of the valid UTF-8 sequence of two to four bytes at text[i],
// or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  // A position past the end reads as 0, which no range below accepts, so a sequence cut off by the
  // end of the text gives 0.
  auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  unsigned lead = byte(i);
  std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  // The second byte's range excludes overlong forms, surrogates and code
  // points beyond U+10FFFF.
  unsigned low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (length == 0 || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t length = Utf8Length(text, i);
      out += length ? text.substr(i, length) : "\ufffd";
      // The loop's own ++i steps over the last byte. An invalid byte moves on by one, so each bad
      // byte gets its own U+FFFD.
      if (length) i += length - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void JsonWriter::newLine() {
  text_ += '\n';
  text_.append(2 * levels_.size(), ' ');
}

// A value goes on a line of its own in an array, after its key in an
// object, after a blank in an inline array.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) text_ += ',';
  if (level.inlined) {
    if (!level.empty) text_ += ' ';
  } else {
    newLine();
  }
  level.empty = false;
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  text_ += JsonString(name);
  text_ += ": ";
  afterKey_ = true;
}

void JsonWriter::open(char bracket, bool inlined) {
  beforeValue();
  text_ += bracket;
  // Pushed after beforeValue, so that the separator belongs to the enclosing level. Whatever opens
  // inside an inline array is inline too.
  levels_.push_back({true, inlined || (!levels_.empty() && levels_.back().inlined)});
}

void JsonWriter::close(char bracket) {
  Level level = levels_.back();
  levels_.pop_back();
  // The level is already popped, so the bracket is indented like the line that opened it; an empty
  // one stays "[]".
  if (!level.empty && !level.inlined) newLine();
  text_ += bracket;
  if (levels_.empty()) text_ += '\n';
}

void JsonWriter::value(double v) {
  // Tested before beforeValue, because null() calls it itself and a second call would write a
  // second separator.
  if (!std::isfinite(v)) return null();
  beforeValue();
  char number[32];
  text_.append(number, std::to_chars(number, number + sizeof number, v).ptr);
}

void JsonWriter::value(std::int64_t v) {
  beforeValue();
  text_ += std::to_string(v);
}

void JsonWriter::value(bool v) {
  beforeValue();
  text_ += v ? "true" : "false";
}

void JsonWriter::value(std::string_view v) {
  beforeValue();
  text_ += JsonString(v);
}

void JsonWriter::null() {
  beforeValue();
  text_ += "null";
}

}  // namespace study
