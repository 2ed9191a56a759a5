// A JSON text written as it is built, for results that scripts read.
//
// Objects and arrays open and close explicitly; members and elements are
// separated and indented (two blanks a level) as they come.  A number is
// the shortest text that reads back as the same double; one that is not
// finite (an infinite formation factor) is written as null, since JSON has
// no Infinity.  Strings are escaped as JSON requires (quote, backslash,
// control characters); UTF-8 passes unchanged, and a byte that is not part
// of valid UTF-8 (a path may hold any byte) becomes U+FFFD, so that the
// text stays JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace study {

class JsonWriter {
 public:
  void beginObject() { open('{', false); }
  void endObject() { close('}'); }
  void beginArray() { open('[', false); }
  // An array, or an object, written on one line: long lists of numbers,
  // short records.
  void beginInlineArray() { open('[', true); }
  void beginInlineObject() { open('{', true); }
  void endArray() { close(']'); }
  // The name of the next member of the current object.
  void key(std::string_view name);

  void value(double v);
  void value(std::int64_t v);
  void value(int v) { value(static_cast<std::int64_t>(v)); }
  void value(bool v);
  void value(std::string_view v);
  void value(const char* v) { value(std::string_view(v)); }
  void null();

  // A member of the current object in one call.
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  // The text, ending in a newline once the outermost value is complete.
  const std::string& text() const { return text_; }

 private:
  void open(char bracket, bool inlined);
  void close(char bracket);
  void beforeValue();
  void newLine();

  std::string text_;
  struct Level {
    bool empty = true;  // nothing in it yet
    bool inlined = false;
  };
  std::vector<Level> levels_;  // the open objects and arrays, outermost first
  bool afterKey_ = false;
};

// `text` as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

}  // namespace study
