// The CBOR item walk: never crashes, and whatever it accepts can be walked through the views
// to the end, each nested view lying inside its parent, and agrees with a shallower bound.
#include <cbor/cbor.hpp>

#include <cstdlib>

namespace {

size_t walk(const cbor::Item& item, size_t depth) {
  size_t count = 1;
  if (depth > cbor::kDefaultMaxDepth) std::abort();
  const uint8_t* lo = item.bytes().data();
  const uint8_t* hi = lo + item.bytes().size();
  auto inside = [&](const cbor::Item& c) {
    if (c.bytes().data() < lo || c.bytes().data() + c.bytes().size() > hi) std::abort();
  };
  if (item.is(cbor::Major::array)) {
    auto el = item.elements();
    while (auto c = el.next()) inside(*c), count += walk(*c, depth + 1);
  } else if (item.is(cbor::Major::map)) {
    auto en = item.entries();
    while (auto e = en.next()) {
      inside(e->first), inside(e->second);
      count += walk(e->first, depth + 1) + walk(e->second, depth + 1);
    }
  } else if (item.is(cbor::Major::tag)) {
    cbor::Item content = item.tag_content();
    while (content.is(cbor::Major::tag)) inside(content), content = content.tag_content();
    inside(content);
    count += walk(content, depth);
  } else if (item.is_string()) {
    if (item.string_value().size() > item.bytes().size()) std::abort();
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView input(data, size);
  auto item = cbor::Item::first(input);
  auto shallow = cbor::item_length(input, 4);
  if (!item) {
    if (shallow) std::abort();
    return 0;
  }
  if (shallow && *shallow != item->bytes().size()) std::abort();
  walk(*item, 1);
  return 0;
}
