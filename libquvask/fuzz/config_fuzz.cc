// Fuzz target over the parser and the writer.
//
// Input: one byte giving the number of puts (0 to 3); for each put a byte
// choosing an existing key (even) or new names (odd), then length-prefixed
// section, key and value; the rest is the configuration text.  Checks:
//  - nothing crashes, and the sanitizers stay silent;
//  - a text written back without puts is the same bytes;
//  - a text written after puts parses, and reads back as the first parse
//    with the puts applied: parse(write(parse(x))) == parse(x) + puts;
//  - every line that no put touched comes out byte for byte, in order.
// Built with clang's -fsanitize=fuzzer as the fuzzer, and without it as a
// replayer of files and folders given on the command line.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config_text.h"

namespace {

using quvask::ConfigText;

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string Bytes(size_t k) {
    k = k < n ? k : n;
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

using Key = std::pair<std::string, std::string>;
using Model = std::map<Key, std::string>;  // first entry's decoded value

struct Source {
  explicit Source(std::string t) : text(std::move(t)), src(text) {}
  std::string text;
  quvask::StringSource src;
  ConfigText config;
};

Model Read(const ConfigText& config, std::set<size_t>* lines_of = nullptr,
           const std::set<Key>* keys = nullptr) {
  Model model;
  config.ForEachEntry([&](std::string_view s, std::string_view k,
                          std::string_view stored, size_t line) {
    Key key{std::string(s), std::string(k)};
    if (model.count(key)) return;
    std::string value;
    if (!quvask::DecodeValue(stored, &value)) abort();
    model[key] = value;
    if (lines_of != nullptr && keys->count(key)) lines_of->insert(line);
  });
  return model;
}

// Lines with their endings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "config_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  int puts = in.Byte() % 4;
  struct PutOp {
    int pick;
    std::string section, key, value;
  };
  std::vector<PutOp> ops;
  for (int i = 0; i < puts; ++i) {
    PutOp op;
    op.pick = in.Byte();
    op.section = in.Bytes(in.Byte() % 24);
    op.key = in.Bytes(in.Byte() % 24);
    op.value = in.Bytes(in.Byte() % 48);
    // Values come from C strings, which cannot hold a NUL byte.
    op.value.erase(std::remove(op.value.begin(), op.value.end(), '\0'),
                   op.value.end());
    ops.push_back(op);
  }
  Source x(in.Bytes(in.n));
  size_t line = 0;
  if (ConfigText::Parse(&x.src, &x.config, &line) != ConfigText::Parsed::kOk) {
    return 0;
  }
  quvask::StringSink same;
  Check(x.config.Write(&same) && same.text == x.text, "unchanged text moved");

  Model before = Read(x.config);
  Model expected = before;
  std::set<Key> touched;
  for (const PutOp& op : ops) {
    Key key{op.section, op.key};
    if (op.pick % 2 == 0 && !before.empty()) {
      auto it = before.begin();
      std::advance(it, (op.pick / 2) % before.size());
      key = it->first;
    }
    ConfigText::Stored stored =
        x.config.Put(key.first, key.second, quvask::EncodeValue(op.value));
    bool ok = stored == ConfigText::Stored::kOk;
    Check(ok || stored == ConfigText::Stored::kRefused, "put failed to read");
    Check(ok == (quvask::IsWritableSection(key.first) &&
                 quvask::IsWritableKey(key.second)),
          "put refused a writable name, or took another");
    if (!ok) continue;
    quvask::HeapText got;
    Check(x.config.Get(key.first, key.second, &got) ==
                  ConfigText::Lookup::kFound &&
              got.view() == op.value,
          "a get does not see the put");
    expected[key] = op.value;
    touched.insert(key);
  }

  quvask::StringSink out;
  Check(x.config.Write(&out), "write failed");
  Source y(out.text);
  Check(ConfigText::Parse(&y.src, &y.config, &line) == ConfigText::Parsed::kOk,
        "written text does not parse");
  Check(Read(y.config) == expected, "written text reads back otherwise");

  // Untouched lines of x stand in y, in order and byte for byte (the last
  // line may have gained a line ending).
  std::set<size_t> touched_lines;
  Read(x.config, &touched_lines, &touched);
  std::vector<std::string> xl = Lines(x.text), yl = Lines(y.text);
  size_t j = 0;
  for (size_t i = 0; i < xl.size(); ++i) {
    if (touched_lines.count(i + 1)) continue;
    bool last_open = i + 1 == xl.size() && xl[i].back() != '\n';
    while (j < yl.size() &&
           !(yl[j] == xl[i] ||
             (last_open && yl[j].compare(0, xl[i].size(), xl[i]) == 0 &&
              yl[j].size() <= xl[i].size() + 2))) {
      ++j;
    }
    Check(j < yl.size(), "an untouched line changed or moved");
    ++j;
  }
  return 0;
}
