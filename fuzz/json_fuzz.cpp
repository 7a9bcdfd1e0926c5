// The JSON reader in both modes. A text that reads whole also reads as a
// first value, to the same document; a document written out reads back the same.
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace {

using tq::json::Kind;
using tq::json::Value;

void write(tq::json::JsonWriter& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: w.null(); break;
    case Kind::Bool: w.value(v.boolean()); break;
    case Kind::Number: w.raw(v.numberText()); break;
    case Kind::String: w.value(v.str()); break;
    case Kind::Array:
      w.beginArray();
      for (const Value& item : v.items()) write(w, item);
      w.endArray();
      break;
    case Kind::Object:
      w.beginObject();
      for (const auto& m : v.members()) {
        w.key(m.key);
        write(w, m.value);
      }
      w.endObject();
      break;
  }
}

std::string written(const Value& v) {
  tq::json::JsonWriter w;
  write(w, v);
  auto text = std::move(w).finish();
  TQ_FUZZ_CHECK(text.has_value());
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = tq::fuzz::text(data, size);
  auto first = tq::json::parseFirst(in);
  auto whole = tq::json::parseWhole(in);
  if (whole) {
    TQ_FUZZ_CHECK(first.has_value());
    const std::string text = written(*whole);
    TQ_FUZZ_CHECK(written(*first) == text);
    auto again = tq::json::parseWhole(text);
    TQ_FUZZ_CHECK(again.has_value());
    TQ_FUZZ_CHECK(written(*again) == text);
  }
  if (first) {
    // The writer's text reads whole, whatever followed the first value.
    TQ_FUZZ_CHECK(tq::json::parseWhole(written(*first)).has_value());
  }
  return 0;
}
