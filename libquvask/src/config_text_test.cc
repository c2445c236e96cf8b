#include "config_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

extern "C" void* __real_malloc(size_t n);
extern "C" void __real_free(void* p);

namespace quvask {
namespace {

// Every allocation of this binary goes through Allocate: operator new
// (replaced below) and malloc (through the linker's --wrap=malloc, so the
// store's calls too; free is wrapped as well, so that both go by the same
// names).  While a Recording lives, it notes the number of
// requests and the largest, and refuses any larger than kGranted, as a C
// library may: a row that would ask for gigabytes fails without taking
// them.
struct Recorded {
  bool on = false;
  size_t count = 0;
  size_t largest = 0;
};
Recorded recorded;
constexpr size_t kGranted = size_t{64} << 20;

void* Allocate(size_t n) {
  if (recorded.on) {
    ++recorded.count;
    recorded.largest = std::max(recorded.largest, n);
    if (n > kGranted) return nullptr;
  }
  return __real_malloc(n == 0 ? 1 : n);
}

class Recording {
 public:
  Recording() { recorded = Recorded{true, 0, 0}; }
  ~Recording() { recorded.on = false; }
  size_t count() const { return recorded.count; }
  size_t largest() const { return recorded.largest; }
};

using Lookup = ConfigText::Lookup;
using Stored = ConfigText::Stored;

constexpr size_t kPiece = size_t{128} << 10;  // what the store reads at once

// A text parsed, with the source it reads from.
struct Parsed {
  explicit Parsed(const std::string& text) : source(text) {
    size_t line = 0;
    EXPECT_EQ(ConfigText::Parse(&source, &config, &line),
              ConfigText::Parsed::kOk)
        << "line " << line;
  }
  std::string Written() const {
    StringSink sink;
    EXPECT_TRUE(config.Write(&sink));
    return sink.text;
  }
  StringSource source;
  ConfigText config;
};

// A name that the section index cannot tell from "S", having its hash:
// only the header line tells them apart.
std::string TwinOfS() {
  for (int i = 0;; ++i) {
    std::string name = "T" + std::to_string(i);
    if (SectionIndex::Hash(name) == SectionIndex::Hash("S")) return name;
  }
}

// A comment line of `size` bytes, its LF included.
std::string Comment(size_t size) {
  return "#" + std::string(size - 2, 'x') + "\n";
}

// `count` one-line sections, "[s<N>]" from N = `first` on.
std::string TinySections(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += "[s" + std::to_string(i) + "]\n";
  }
  return text;
}

// Headers at distances that take 1, 2, 3 and 4 bytes in the index (200
// bytes, 20 kB, 3 MiB): S three times, the key in the second and third.
std::string FarApartHeaders() {
  return "[S]\n" + Comment(200) + "[T]\nk = t\n" + Comment(20000) +
         "[S]\nk = 1\n" + Comment(size_t{3} << 20) + "[S]\nk = 2\na = 3\n";
}

// 80000 sections of one line, S with its key amid them.  The second
// header, 204 bytes after the first, takes 3 bytes in the index and the
// rest 2, so that some straddle two of its chunks.
std::string ManyTinySections() {
  return "[s]\n" + Comment(200) + TinySections(0, 40000) + "[S]\nk = v\n" +
         TinySections(40000, 40000);
}

TEST(ConfigTextTest, ReadsValuesByTheFormatRules) {
  const std::string twin = TwinOfS();
  const std::string far = FarApartHeaders();
  const std::string tiny = ManyTinySections();
  struct Case {
    const char* name;
    std::string file;
    std::string section;
    const char* key;
    const char* value;  // nullptr: not found
  } cases[] = {
      {"plain", "[S]\nk = v\n", "S", "k", "v"},
      {"no spaces around =", "[S]\nk=v\n", "S", "k", "v"},
      {"blanks trimmed", "[S]\n \tk \t=\t v w \t\n", "S", "k", "v w"},
      {"header with blanks", "  [S]\t\nk = v\n", "S", "k", "v"},
      {"crlf", "[S]\r\nk = v\r\n", "S", "k", "v"},
      {"no final newline", "[S]\nk = v", "S", "k", "v"},
      {"empty value", "[S]\nk =\n", "S", "k", ""},
      {"first = splits", "[S]\nk = a=b\n", "S", "k", "a=b"},
      {"no inline comments", "[S]\nk = a # b ; c\n", "S", "k", "a # b ; c"},
      {"comments and blanks", "# c\n; c\n\n[S]\n  # k = x\nk = v\n", "S", "k",
       "v"},
      {"quoted", "[S]\nk = \" a b \"\n", "S", "k", " a b "},
      {"quoted empty", "[S]\nk = \"\"\n", "S", "k", ""},
      {"escapes", "[S]\nk = \"\\\\ \\\" \\n \\t \\r\"\n", "S", "k",
       "\\ \" \n \t \r"},
      {"quote inside bare", "[S]\nk = a\"b\n", "S", "k", "a\"b"},
      {"first entry wins", "[S]\nk = 1\nk = 2\n", "S", "k", "1"},
      {"section continues", "[S]\na = 1\n[T]\nk = t\n[S]\nk = s\n", "S", "k",
       "s"},
      {"first block wins", "[S]\nk = 1\n[T]\n[S]\nk = 2\n", "S", "k", "1"},
      {"blanks inside brackets", "[ S ]\nk = v\n", " S ", "k", "v"},
      {"blanks inside brackets are the name", "[ S ]\nk = v\n", "S", "k",
       nullptr},
      {"blank and bracket in key", "[S]\na b] = v\n", "S", "a b]", "v"},
      {"CR inside a key", "[S]\na\rb = v\n", "S", "a\rb", "v"},
      {"case-sensitive section", "[s]\nk = v\n", "S", "k", nullptr},
      {"case-sensitive key", "[S]\nK = v\n", "S", "k", nullptr},
      {"key in other section", "[T]\nk = v\n[S]\n", "S", "k", nullptr},
      {"no such section", "[T]\nk = v\n", "S", "k", nullptr},
      {"empty file", "", "S", "k", nullptr},
      // What the section index keeps.
      {"headers at offsets 0 and 4", "[A]\n[S]\nk = v\n", "S", "k", "v"},
      {"far apart: first block with the key", far, "S", "k", "1"},
      {"far apart: key in the last block", far, "S", "a", "3"},
      {"far apart: another section", far, "T", "k", "t"},
      {"a name of S's hash before it", "[" + twin + "]\nk = t\n[S]\nk = s\n",
       "S", "k", "s"},
      {"a name of S's hash, no S", "[" + twin + "]\nk = t\n", "S", "k",
       nullptr},
      {"the name of S's hash itself", "[S]\nk = s\n[" + twin + "]\nk = t\n",
       twin, "k", "t"},
      {"many tiny sections", tiny, "S", "k", "v"},
      {"many tiny sections, a key not there", tiny, "s39999", "k", nullptr},
      // Blocks of S's hash close together are read in one pass, other
      // blocks between them read through; far apart, each on its own.
      {"S's blocks 4 kB apart, another's key between",
       "[S]\n[T]\nk = t\n" + Comment(4000) + "[S]\n[T]\nk = t\n" +
           Comment(4000) + "[S]\nk = s\n",
       "S", "k", "s"},
      {"S's blocks 5 kB apart, another's key between",
       "[S]\n[T]\nk = t\n" + Comment(5000) + "[S]\n[T]\nk = t\n" +
           Comment(5000) + "[S]\nk = s\n",
       "S", "k", "s"},
      {"S's blocks near and far, no key", "[S]\n[T]\nk = t\n" + Comment(4000) +
           "[S]\n[T]\nk = t\n" + Comment(5000) + "[S]\na = s\n",
       "S", "k", nullptr},
      {"names of S's hash between S's blocks",
       "[S]\n[" + twin + "]\nk = t\n[S]\n[" + twin + "]\nk = t\n[S]\nk = s\n",
       "S", "k", "s"},
  };
  for (const Case& c : cases) {
    Parsed p(c.file);
    HeapText value;
    Lookup got = p.config.Get(c.section, c.key, &value);
    EXPECT_EQ(got, c.value != nullptr ? Lookup::kFound : Lookup::kMissing)
        << c.name;
    if (got == Lookup::kFound && c.value != nullptr) {
      EXPECT_EQ(value.view(), c.value) << c.name;
    }
  }
}

// A source of `size` bytes: `prefix`, then NUL bytes.  It notes how far
// it was read.
class NulFilledSource : public Source {
 public:
  NulFilledSource(std::string prefix, uint64_t size)
      : prefix_(std::move(prefix)), size_(size) {}
  uint64_t size() const override { return size_; }
  ssize_t ReadAt(uint64_t offset, char* buf, size_t n) const override {
    if (offset >= size_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    for (size_t i = 0; i < n; ++i) {
      buf[i] = offset + i < prefix_.size() ? prefix_[offset + i] : '\0';
    }
    read_to = std::max(read_to, offset + n);
    return static_cast<ssize_t>(n);
  }
  mutable uint64_t read_to = 0;

 private:
  std::string prefix_;
  uint64_t size_;
};

TEST(ConfigTextTest, ReportsTheFirstMalformedLine) {
  const std::string long_line(3 * kPiece + 5, 'x');
  const uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    const char* name;
    std::string file;
    size_t line;
    uint64_t nul_bytes = 0;  // after `file`
  } cases[] = {
      {"entry before section", "# c\nk = v\n[S]\n", 2},
      {"no equals sign", "[S]\nk = v\njunk\n", 3},
      {"empty key", "[S]\n = v\n", 2},
      {"unclosed header", "[S\n", 1},
      {"text after header", "[S] x\n", 1},
      {"empty section name", "[]\n", 1},
      {"bracket in name", "[S]]\n", 1},
      {"bracket inside name", "[a]b]\n", 1},
      {"name in double brackets", "[[x]]\n", 1},
      {"unterminated quote", "[S]\nk = \"abc\n", 2},
      {"escaped closing quote", "[S]\nk = \"abc\\\"\n", 2},
      {"unknown escape", "[S]\nk = \"a\\qb\"\n", 2},
      {"text after quote", "[S]\nk = \"a\" b\n", 2},
      {"nul in value", std::string("[S]\nk = a\0b\n", 11), 2},
      {"nul in comment", std::string("[S]\n#\0\n", 7), 2},
      {"only the first", "[S]\nbad\nbad too\n", 2},
      // A NUL byte stops the reading at once, however much follows.
      {"1 GiB of NUL bytes", "", 1, kGiB},
      {"NUL bytes after good lines", "[S]\nk = v\n", 3, kGiB},
      {"NUL bytes within a line", "[S]\nk = v", 2, kGiB},
      {"NUL bytes after a bad line", "[S]\njunk\n", 2, kGiB},
      {"NUL bytes after a long line", "[S]\nk = " + long_line + "\n", 3, kGiB},
      {"NUL bytes within a long line", "[S]\nk = " + long_line, 2, kGiB},
  };
  for (const Case& c : cases) {
    NulFilledSource source(c.file, c.file.size() + c.nul_bytes);
    ConfigText config;
    size_t line = 0;
    EXPECT_EQ(ConfigText::Parse(&source, &config, &line),
              ConfigText::Parsed::kMalformed)
        << c.name;
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_LE(source.read_to, c.file.size() + kPiece)
        << c.name << ": read on past the NUL byte";
  }
}

TEST(ConfigTextTest, EncodesBareOnlyWhenThatReadsBackTheSame) {
  struct Case {
    const char* text;
    const char* stored;
  } cases[] = {
      {"a.ps b.ps", "a.ps b.ps"},
      {"a.ps  b.ps", "a.ps  b.ps"},
      {"a\"b", "a\"b"},
      {"#x ;y", "#x ;y"},
      {"", "\"\""},
      {"a.ps ", "\"a.ps \""},
      {" RizErer.ps", "\" RizErer.ps\""},
      {"\ta", "\"\\ta\""},
      {"\"q\"", "\"\\\"q\\\"\""},
      {"a\\b\nc\rd", "\"a\\\\b\\nc\\rd\""},
      {"bell\a", "\"bell\a\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeValue(c.text), c.stored) << "[" << c.text << "]";
    std::string back;
    ASSERT_TRUE(DecodeValue(c.stored, &back)) << "[" << c.text << "]";
    EXPECT_EQ(back, c.text);
    // Through a file and back.
    Parsed p("[S]\nk = x\n");
    ASSERT_EQ(p.config.Put("S", "k", c.stored), Stored::kOk)
        << "[" << c.text << "]";
    Parsed reread(p.Written());
    HeapText reread_value;
    ASSERT_EQ(reread.config.Get("S", "k", &reread_value), Lookup::kFound);
    EXPECT_EQ(reread_value.view(), c.text) << "[" << c.text << "]";
    // And straight into a heap text, as the C interface hands it out.
    HeapText encoded;
    EncodeValue(c.text, &encoded);
    EXPECT_EQ(encoded.view(), c.stored) << "[" << c.text << "]";
  }
}

TEST(ConfigTextTest, PutReplacesOnlyTheValue) {
  const std::string twin = TwinOfS();
  struct PutArgs {
    const char* section;
    const char* key;
    const char* stored;
  };
  struct Case {
    const char* name;
    std::string before;
    std::vector<PutArgs> puts;  // in turn
    std::string after;
  } cases[] = {
      {"value only",
       "# top\n[S]\n  k\t=  old  \nz = 1\n",
       {{"S", "k", "new"}},
       "# top\n[S]\n  k\t=  new  \nz = 1\n"},
      {"crlf kept",
       "[S]\r\nk = old\r\n",
       {{"S", "k", "\"a \""}},
       "[S]\r\nk = \"a \"\r\n"},
      {"empty value", "[S]\nk =\n", {{"S", "k", "v"}}, "[S]\nk =v\n"},
      {"quoted to bare",
       "[S]\nk = \"a\" \n",
       {{"S", "k", "b"}},
       "[S]\nk = b \n"},
      {"first of two",
       "[S]\nk = 1\nk = 2\n",
       {{"S", "k", "3"}},
       "[S]\nk = 3\nk = 2\n"},
      {"second block",
       "[S]\n[T]\nk = t\n[S]\nk = s\n",
       {{"S", "k", "x"}},
       "[S]\n[T]\nk = t\n[S]\nk = x\n"},
      {"added after last entry",
       "[S]\na = 1\n\n# T\n[T]\n",
       {{"S", "k", "v"}},
       "[S]\na = 1\nk = v\n\n# T\n[T]\n"},
      {"added to last block",
       "[S]\na = 1\n[T]\n[S]\nb = 2\n",
       {{"S", "k", "v"}},
       "[S]\na = 1\n[T]\n[S]\nb = 2\nk = v\n"},
      {"added to empty section",
       "[S]\n[T]\n",
       {{"S", "k", "v"}},
       "[S]\nk = v\n[T]\n"},
      {"added with file's ending",
       "[S]\r\na = 1\r\n",
       {{"S", "k", "v"}},
       "[S]\r\na = 1\r\nk = v\r\n"},
      {"added after unterminated line",
       "[S]\na = 1",
       {{"S", "k", "v"}},
       "[S]\na = 1\nk = v\n"},
      {"added after a line cut short after CR",
       "[S]\na = 1\r",
       {{"S", "k", "v"}},
       "[S]\na = 1\r\nk = v\n"},
      {"added after a CRLF line cut short after CR",
       "[S]\r\na = 1\r",
       {{"S", "k", "v"}},
       "[S]\r\na = 1\r\nk = v\r\n"},
      {"new section",
       "[T]\na = 1\n",
       {{"S", "k", "v"}},
       "[T]\na = 1\n\n[S]\nk = v\n"},
      {"new section, no final newline",
       "[T]",
       {{"S", "k", "v"}},
       "[T]\n\n[S]\nk = v\n"},
      {"new section in empty file", "", {{"S", "k", "v"}}, "[S]\nk = v\n"},
      // The value and the added key go at one offset: the value first.
      {"empty last value without line ending, then a key added",
       "[S]\nk =",
       {{"S", "k", "v"}, {"S", "n", "w"}},
       "[S]\nk =v\nn = w\n"},
      {"named twice, the key in both",
       "[S]\nk = 1\n[T]\n[S]\nk = 2\n",
       {{"S", "k", "3"}},
       "[S]\nk = 3\n[T]\n[S]\nk = 2\n"},
      {"added to a last block that other sections follow",
       "[S]\na = 1\n[T]\n[S]\nb = 2\n# c\n\n[U]\nc = 3\n",
       {{"S", "k", "v"}},
       "[S]\na = 1\n[T]\n[S]\nb = 2\nk = v\n# c\n\n[U]\nc = 3\n"},
      {"keys added, then the first block's key put",
       "[S]\nk = 1\n[T]\n[S]\n[U]\n",
       {{"S", "n", "x"}, {"S", "m", "y"}, {"S", "k", "2"}},
       "[S]\nk = 2\n[T]\n[S]\nn = x\nm = y\n[U]\n"},
      {"added to S, a name of its hash after it",
       "[S]\na = 1\n[" + twin + "]\nb = 2\n",
       {{"S", "k", "v"}},
       "[S]\na = 1\nk = v\n[" + twin + "]\nb = 2\n"},
      {"a name of S's hash, no S",
       "[" + twin + "]\nk = t\n",
       {{"S", "k", "v"}},
       "[" + twin + "]\nk = t\n\n[S]\nk = v\n"},
      {"put to the name of S's hash",
       "[S]\nk = s\n[" + twin + "]\nk = t\n",
       {{twin.c_str(), "k", "x"}},
       "[S]\nk = s\n[" + twin + "]\nk = x\n"},
  };
  for (const Case& c : cases) {
    Parsed p(c.before);
    for (const PutArgs& put : c.puts) {
      EXPECT_EQ(p.config.Put(put.section, put.key, put.stored), Stored::kOk)
          << c.name << ", put " << put.key;
    }
    EXPECT_EQ(p.Written(), c.after) << c.name;
    EXPECT_TRUE(p.config.changed()) << c.name;
  }
}

TEST(ConfigTextTest, NastyFiles) {
  struct Case {
    const char* name;
    std::string before;
    size_t error_line;  // 0: well formed
    std::string after;  // with k in S set to "new"
  } cases[] = {
      {"very long line",
       "[S]\nlong = " + std::string(1 << 20, 'x') + "\nk = v\n", 0,
       "[S]\nlong = " + std::string(1 << 20, 'x') + "\nk = new\n"},
      {"no final newline", "[S]\nk = v", 0, "[S]\nk = new"},
      {"CR at the very end", "[S]\nk = v\r", 0, "[S]\nk = new\r"},
      {"byte-order mark", "\xEF\xBB\xBF[S]\nk = v\n", 1, ""},
      {"mixed LF and CRLF", "[S]\r\nk = v\nz = 1\r\n", 0,
       "[S]\r\nk = new\nz = 1\r\n"},
      {"lone CR inside a line", "[S]\nz = a\rb\nk = v\n", 0,
       "[S]\nz = a\rb\nk = new\n"},
      {"NUL byte", std::string("[S]\nk = v\nz = \0\n", 15), 3, ""},
      {"invalid UTF-8", "[S]\nz = \xC3\x28\xFF\nk = v\n", 0,
       "[S]\nz = \xC3\x28\xFF\nk = new\n"},
      {"key named twice", "[S]\nk = 1\nk = 2\n", 0, "[S]\nk = new\nk = 2\n"},
      {"section named twice", "[S]\na = 1\n[T]\n[S]\nk = v\n", 0,
       "[S]\na = 1\n[T]\n[S]\nk = new\n"},
      {"far apart headers", FarApartHeaders(), 0,
       "[S]\n" + Comment(200) + "[T]\nk = t\n" + Comment(20000) +
           "[S]\nk = new\n" + Comment(size_t{3} << 20) + "[S]\nk = 2\na = 3\n"},
      {"a key added after far apart headers",
       "[S]\n" + Comment(200) + "[T]\n" + Comment(size_t{3} << 20) +
           "[S]\na = 1\n" + Comment(20000) + "[U]\n",
       0,
       "[S]\n" + Comment(200) + "[T]\n" + Comment(size_t{3} << 20) +
           "[S]\na = 1\nk = new\n" + Comment(20000) + "[U]\n"},
      {"many tiny sections", ManyTinySections(), 0,
       "[s]\n" + Comment(200) + TinySections(0, 40000) + "[S]\nk = new\n" +
           TinySections(40000, 40000)},
      {"a key added among many tiny sections",
       "[S]\na = 1\n" + TinySections(0, 40000) + "[S]\n" +
           TinySections(40000, 40000),
       0,
       "[S]\na = 1\n" + TinySections(0, 40000) + "[S]\nk = new\n" +
           TinySections(40000, 40000)},
  };
  for (const Case& c : cases) {
    StringSource source(c.before);
    ConfigText config;
    size_t line = 0;
    ConfigText::Parsed parsed = ConfigText::Parse(&source, &config, &line);
    if (c.error_line != 0) {
      EXPECT_EQ(parsed, ConfigText::Parsed::kMalformed) << c.name;
      EXPECT_EQ(line, c.error_line) << c.name;
      continue;
    }
    ASSERT_EQ(parsed, ConfigText::Parsed::kOk) << c.name;
    ASSERT_EQ(config.Put("S", "k", "new"), Stored::kOk) << c.name;
    StringSink sink;
    ASSERT_TRUE(config.Write(&sink)) << c.name;
    EXPECT_TRUE(sink.text == c.after) << c.name;
  }
}

TEST(ConfigTextTest, PutOfTheSameValueChangesNothing) {
  Parsed p("[S]\nk = \"a \"\n");
  EXPECT_EQ(p.config.Put("S", "k", "\"a \""), Stored::kOk);
  EXPECT_FALSE(p.config.changed());
  EXPECT_EQ(p.config.Put("S", "k", "b"), Stored::kOk);  // and back again
  EXPECT_EQ(p.config.Put("S", "k", "\"a \""), Stored::kOk);
  EXPECT_FALSE(p.config.changed());
}

TEST(ConfigTextTest, PutRefusesWhatCannotBeReadBack) {
  struct Case {
    const char* name;
    const char* section;
    const char* key;
    const char* stored;
  } cases[] = {
      {"newline in value", "S", "k", "\"a\nb\""},
      {"bad quote", "S", "k", "\"abc"},
      {"blank around bare", "S", "k", "a "},
      {"newline in key", "S", "k\nx", "v"},
      {"equals in key", "S", "k=x", "v"},
      {"key like a header", "S", "[k", "v"},
      {"key like a comment", "S", "#k", "v"},
      {"key like a comment with ;", "S", ";k", "v"},
      {"CR in key", "S", "k\rx", "v"},
      {"CR in section", "S\rx", "k", "v"},
      {"bracket opening section", "[S", "k", "v"},
      {"blank around key", "S", " k", "v"},
      {"empty key", "S", "", "v"},
      {"bracket in section", "S]", "k", "v"},
      {"empty section", "", "k", "v"},
  };
  for (const Case& c : cases) {
    Parsed p("[S]\nk = old\n");
    HeapText stored(c.stored);
    EXPECT_EQ(p.config.Put(c.section, c.key, &stored), Stored::kRefused)
        << c.name;
    EXPECT_EQ(stored.view(), c.stored) << c.name << ": still the caller's";
    EXPECT_EQ(p.Written(), "[S]\nk = old\n") << c.name;
    EXPECT_FALSE(p.config.changed()) << c.name;
  }
}

TEST(ConfigTextTest, LinesAroundTheSizeOfAPiece) {
  for (size_t length : {kPiece - 9, kPiece - 8, kPiece - 7, kPiece,
                        2 * kPiece + 1, 5 * kPiece + 3}) {
    // k's line, "k = " and the value, is `length` bytes long, give or take
    // its ending.
    std::string value(length - 4, 'v');
    value[value.size() / 2] = ' ';
    for (const char* eol : {"\n", "\r\n"}) {
      std::string e(eol);
      std::string name = std::to_string(length) + (e == "\n" ? " LF" : " CRLF");
      for (bool last : {false, true}) {
        std::string text = "[S]" + e + "k = " + value;
        text += last ? "" : e + "z = after" + e;
        Parsed p(text);
        HeapText got;
        ASSERT_EQ(p.config.Get("S", "k", &got), Lookup::kFound) << name;
        EXPECT_TRUE(got.view() == value) << name;
        EXPECT_EQ(p.config.Get("S", "z", &got),
                  last ? Lookup::kMissing : Lookup::kFound)
            << name;
        EXPECT_TRUE(p.Written() == text) << name;
        ASSERT_EQ(p.config.Put("S", "k", "new"), Stored::kOk) << name;
        std::string after = "[S]" + e + "k = new";
        after += last ? "" : e + "z = after" + e;
        EXPECT_TRUE(p.Written() == after) << name;
      }
    }
  }
}

// The parse keeps a window's bytes where they stand to 64 bytes, as in
// the file.  A short line cut by a read's end, which needs no move when
// the lines before it are dropped, then one that ends in the window's
// next read, with more of the file after it: every line is read as it
// is.  (A read ends off a page's border after a long line that starts
// near the window's start.)
TEST(ConfigTextTest, AShortLineKeptWhereItStandsIsDroppedAllTheSame) {
  constexpr size_t kPage = 4096;
  for (size_t x_at : {size_t{100}, size_t{1000}, size_t{4000}}) {
    std::string name = "a long line at " + std::to_string(x_at);
    const size_t read_end = kPiece + x_at;  // the end of the second read
    // The short line, within 64 aligned bytes, across that end.
    const size_t a_at = read_end - read_end % 64 + 2;
    const size_t a_length = read_end - a_at + 8;
    ASSERT_LT(a_at % 64 + a_length, 64u) << name;
    // The next line ends just after the third read, which ends on a
    // page's border.
    const size_t b_end = kPiece + a_at - a_at % kPage + 2;
    std::string text = "[S]\np = " + std::string(x_at - 9, 'p') + "\n";
    text += "x = " + std::string(a_at - x_at - 5, 'x') + "\n";
    ASSERT_EQ(text.size(), a_at) << name;
    const std::string a(a_length - 5, 'a');
    const std::string b(b_end - a_at - a_length - 4, 'b');
    text += "a = " + a + "\nb = " + b + "\nz = after\n" + Comment(kPiece);
    ASSERT_EQ(text.find("\nz = "), b_end) << name;
    Parsed p(text);
    HeapText got;
    ASSERT_EQ(p.config.Get("S", "a", &got), Lookup::kFound) << name;
    EXPECT_TRUE(got.view() == a) << name;
    ASSERT_EQ(p.config.Get("S", "b", &got), Lookup::kFound) << name;
    EXPECT_TRUE(got.view() == b) << name;
    ASSERT_EQ(p.config.Get("S", "z", &got), Lookup::kFound) << name;
    EXPECT_EQ(got.view(), "after") << name;
    EXPECT_TRUE(p.Written() == text) << name;
  }
}

// A source of `size` bytes: `prefix`, then 'x' to the end, made up as it is
// read, so that a line of gigabytes costs no memory.  Reads past `budget`
// bytes in all fail, so that a reader going round in circles ends.
class EndlessLineSource : public Source {
 public:
  EndlessLineSource(std::string prefix, uint64_t size, uint64_t budget)
      : prefix_(std::move(prefix)), size_(size), budget_(budget) {}
  uint64_t size() const override { return size_; }
  ssize_t ReadAt(uint64_t offset, char* buf, size_t n) const override {
    if (offset >= size_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    if (n > budget_ - read) return -1;
    read += n;
    std::memset(buf, 'x', n);
    if (offset < prefix_.size()) {
      size_t head = std::min(n, static_cast<size_t>(prefix_.size() - offset));
      std::memcpy(buf, prefix_.data() + offset, head);
    }
    return static_cast<ssize_t>(n);
  }
  mutable uint64_t read = 0;  // bytes in all

 private:
  std::string prefix_;
  uint64_t size_;
  uint64_t budget_;
};

TEST(ConfigTextTest, ALineTooLongToHoldFailsAsNoMemoryAtOnce) {
  // A line is held whole, and no buffer may be larger than PTRDIFF_MAX
  // bytes.  Only where size_t is narrower than a file offset can a file
  // hold such a line: a value of more than 4 GiB, whose length wraps there.
  if (SIZE_MAX >= UINT64_MAX) {
    GTEST_SKIP() << "size_t has 64 bits: no line is longer than it holds";
  }
  // A reader that reads on past the longest line that can be held, or
  // round it again, meets a read error instead.
  const uint64_t longest = PTRDIFF_MAX;
  const uint64_t line = (uint64_t{1} << 32) + 100;  // 100 bytes as size_t
  EndlessLineSource source("[S]\nk = ", 4 + line, longest + 2 * kPiece);
  ConfigText config;
  size_t error_line = 0;
  EXPECT_THROW(ConfigText::Parse(&source, &config, &error_line),
               std::bad_alloc);
}

TEST(ConfigTextTest, ALongLineAsksForNoBufferLargerThanAnObjectMayBe) {
  // No object may be larger than PTRDIFF_MAX bytes, and glibc refuses to
  // make one, but a C library elsewhere may grant such a request: a line
  // longer than that must fail without asking for it.  Only where
  // PTRDIFF_MAX is 2 GiB can a line that long be looked through here.
  if (PTRDIFF_MAX > INT32_MAX) {
    GTEST_SKIP() << "PTRDIFF_MAX has 63 bits: no line that long is read here";
  }
  const uint64_t longest = PTRDIFF_MAX;
  for (uint64_t line : {longest + 1, uint64_t{SIZE_MAX}}) {
    EndlessLineSource source("[S]\nk = ", 4 + line, longest + 2 * kPiece);
    ConfigText config;
    size_t error_line = 0;
    bool no_memory = false;
    size_t largest = 0;
    {
      Recording recording;
      try {
        ConfigText::Parse(&source, &config, &error_line);
      } catch (const std::bad_alloc&) {
        no_memory = true;
      }
      largest = recording.largest();
    }
    EXPECT_TRUE(no_memory) << "a line of " << line << " bytes";
    EXPECT_LE(largest, longest) << "a line of " << line << " bytes";
  }
}

TEST(ConfigTextTest, ATextTooLongToEncodeFailsAsNoMemoryBeforeAnyAllocation) {
  // Texts that claim more bytes than exist: only their first 64 do, tabs,
  // each of which the stored form escapes.  Each is too long to encode,
  // held with its terminator in at most PTRDIFF_MAX bytes: the encoder must
  // find so from its length, or from the escapes at its start that take it
  // past that, before it reads on or allocates anything (its sizes would
  // wrap: 2 + 2n is 0 for the first).
  static char tabs[64];
  std::memset(tabs, '\t', sizeof tabs);
  const size_t longest = PTRDIFF_MAX;
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {
      {"as long as an object may be", longest},
      {"too long for its quotes", longest - 2},
      {"too long at its first escape", longest - 3},
      {"too long at its sixth escape", longest - 8},
  };
  for (const Case& c : cases) {
    std::string_view text(tabs, c.size);
    Recording recording;
    HeapText stored;
    EXPECT_THROW(EncodeValue(text, &stored), std::bad_alloc) << c.name;
    EXPECT_THROW(EncodeValue(text), std::bad_alloc) << c.name;
    EXPECT_EQ(recording.count(), 0u) << c.name << ": allocated";
  }
  // A heap text of n bytes asks for n + 1: never more than an object.
  struct Length {
    size_t n;
    size_t asked;  // the request expected, refused here; 0: none
  } lengths[] = {{SIZE_MAX, 0}, {longest, 0}, {longest - 1, longest}};
  for (const Length& l : lengths) {
    HeapText text;
    Recording recording;
    EXPECT_THROW(text.Allocate(l.n), std::bad_alloc) << l.n << " bytes";
    EXPECT_EQ(recording.largest(), l.asked) << l.n << " bytes";
  }
}

// A source that counts its reads and the bytes they return.
class CountingSource : public Source {
 public:
  explicit CountingSource(std::string text) : text_(std::move(text)) {}
  uint64_t size() const override { return text_.size(); }
  ssize_t ReadAt(uint64_t offset, char* buf, size_t n) const override {
    ++reads;
    ssize_t got = text_.ReadAt(offset, buf, n);
    if (got > 0) bytes += static_cast<uint64_t>(got);
    return got;
  }
  mutable uint64_t reads = 0;
  mutable uint64_t bytes = 0;

 private:
  StringSource text_;
};

TEST(ConfigTextTest, ALookupCostsOnePassHoweverTheHeadersRepeat) {
  // A lookup reads the blocks whose header has its section's hash.  When
  // most of a file is such blocks, it must read them in one pass, not each
  // with a read of its own: every byte at most once, in at most one read
  // for every 4 KiB (the least gap at which it stops reading through).
  // Blocks of other sections between them it reads through only when the
  // next of its own starts within that gap: so a run that changes nothing
  // reads a file of large foreign blocks about once (the open's pass), not
  // twice.
  const std::string twin = TwinOfS();
  ASSERT_NE(SectionIndex::Hash("T"), SectionIndex::Hash("S"));
  std::string same, twins, every_other, far_apart;
  for (int i = 0; i < 50000; ++i) {
    same += "[S]\n";
    twins += "[" + twin + "]\n";
    every_other += "[S]\n[T]\nk = t\n";
  }
  for (int i = 0; i < 16; ++i) {
    far_apart += "[S]\na" + std::to_string(i) + " = v\n[T]\n";
    for (int line = 0; line < 16384; ++line) far_apart += Comment(64);
  }
  struct Case {
    const char* name;
    std::string file;
    const char* key;
    const char* value;  // nullptr: not found
    uint64_t most = 0;  // bytes a lookup may read; 0: the file's size
  } cases[] = {
      {"S at every header, the key in the last block", same + "[S]\nk = v\n",
       "k", "v"},
      {"S at every header, no key", same + "[S]\na = v\n", "k", nullptr},
      {"names of S's hash at every header, S last", twins + "[S]\nk = v\n",
       "k", "v"},
      {"S at every other header, another's key between",
       every_other + "[S]\nk = v\n", "k", "v"},
      // Each block of S a few bytes, and at most the gap read after it.
      {"16 blocks of S, each followed by 1 MiB of T, the key in the last",
       far_apart, "a15", "v", 16 * 4096},
      {"16 blocks of S, each followed by 1 MiB of T, no key", far_apart, "k",
       nullptr, 16 * 4096},
  };
  for (const Case& c : cases) {
    CountingSource source(c.file);
    ConfigText config;
    size_t line = 0;
    ASSERT_EQ(ConfigText::Parse(&source, &config, &line),
              ConfigText::Parsed::kOk)
        << c.name;
    const uint64_t size = source.size();
    const uint64_t most = c.most != 0 ? c.most : size;
    source.reads = source.bytes = 0;
    HeapText value;
    Lookup got = config.Get("S", c.key, &value);
    EXPECT_EQ(got, c.value != nullptr ? Lookup::kFound : Lookup::kMissing)
        << c.name;
    if (got == Lookup::kFound && c.value != nullptr) {
      EXPECT_EQ(value.view(), c.value) << c.name;
    }
    EXPECT_LE(source.bytes, most) << c.name << ": bytes read by the get";
    EXPECT_LE(source.reads, size / 4096 + 1) << c.name << ": reads by the get";
    // A put of a key not there looks the same way.
    source.reads = source.bytes = 0;
    EXPECT_EQ(config.Put("S", "new", "x"), Stored::kOk) << c.name;
    EXPECT_LE(source.bytes, most) << c.name << ": bytes read by the put";
    EXPECT_LE(source.reads, size / 4096 + 1) << c.name << ": reads by the put";
  }
}

using Header = std::pair<uint64_t, unsigned char>;  // offset, hash

// The headers an index gives back, in order.
std::vector<Header> Walk(const SectionIndex& index) {
  std::vector<Header> headers;
  SectionIndex::Cursor cursor(index);
  Header h;
  while (cursor.Next(&h.first, &h.second)) headers.push_back(h);
  return headers;
}

TEST(SectionIndexTest, GivesBackEveryHeaderAtItsStatedCost) {
  struct Step {
    uint64_t distance;  // from the header before
    uint64_t cost;      // in bytes
  } steps[] = {
      {0, 2},
      {4, 2},
      {127, 2},
      {128, 3},
      {16383, 3},
      {16384, 4},
      {(uint64_t{1} << 21) - 1, 4},
      {uint64_t{1} << 21, 5},
      {(uint64_t{1} << 28) - 1, 5},
      {uint64_t{1} << 28, 6},
      {uint64_t{1} << 32, 6},  // past what a 32-bit size_t holds
      {uint64_t{1} << 35, 7},
      {uint64_t{1} << 62, 10},
      {uint64_t{1} << 63, 11},
  };
  SectionIndex index;
  std::vector<Header> added;
  uint64_t at = 0, bytes = 0;
  for (const Step& step : steps) {
    at += step.distance;
    bytes += step.cost;
    index.Add(at, std::to_string(at));
    added.emplace_back(at, SectionIndex::Hash(std::to_string(at)));
    EXPECT_EQ(index.bytes(), bytes) << "after a distance of " << step.distance;
  }
  EXPECT_EQ(Walk(index), added);
}

TEST(SectionIndexTest, SpansChunks) {
  // 90000 headers of 2, 3 and 4 bytes in turn: 270000 bytes in five
  // chunks, some headers straddling two.
  const uint64_t distances[] = {4, 200, 20000};
  SectionIndex index;
  std::vector<Header> added;
  uint64_t at = 0;
  for (int i = 0; i < 90000; ++i) {
    at += distances[i % 3];
    std::string name = "s" + std::to_string(i);
    index.Add(at, name);
    added.emplace_back(at, SectionIndex::Hash(name));
  }
  EXPECT_EQ(index.bytes(), uint64_t{270000});
  EXPECT_TRUE(Walk(index) == added);
}

// Reads through to another source, which a test may swap, as a file
// changed behind the lock, or take away, so that every read fails.
class SwappedSource : public Source {
 public:
  explicit SwappedSource(const Source* to) : to(to), size_(to->size()) {}
  uint64_t size() const override { return size_; }
  ssize_t ReadAt(uint64_t offset, char* buf, size_t n) const override {
    return to != nullptr ? to->ReadAt(offset, buf, n) : -1;
  }
  const Source* to;

 private:
  uint64_t size_;
};

TEST(ConfigTextTest, TellsAMissingKeyFromAnUnreadableSource) {
  using namespace std::string_view_literals;
  const std::string text = "[S]\na = 1\nk = v\n[T]\n";
  struct Case {
    const char* name;
    std::string_view now;  // the source's bytes after the parse; "": errors
  } cases[] = {
      {"read error", ""},
      {"a NUL byte now", "[S]\na = 1\nk = \0\n[T]\n"sv},
      {"a bad line now", "[S]\na = 1\nk v v\n[T]\n"},
      {"a header now", "[S]\n[UUU]\nk = v\n[T]\n"},
      {"the header no header now", "#S]\na = 1\nk = v\n[T]\n"},
      {"the header renamed now", "[R]\na = 1\nk = v\n[T]\n"},
  };
  // The index tells a renamed header by its hash.
  ASSERT_NE(SectionIndex::Hash("R"), SectionIndex::Hash("S"));
  for (const Case& c : cases) {
    ASSERT_TRUE(c.now.empty() || c.now.size() == text.size()) << c.name;
    StringSource before(text);
    StringSource now{std::string(c.now)};
    SwappedSource source(&before);
    ConfigText config;
    size_t line = 0;
    ASSERT_EQ(ConfigText::Parse(&source, &config, &line),
              ConfigText::Parsed::kOk);
    source.to = c.now.empty() ? nullptr : &now;
    HeapText got;
    EXPECT_EQ(config.Get("S", "k", &got), Lookup::kUnreadable) << c.name;
    for (const char* key : {"k", "new"}) {
      HeapText stored("x");
      EXPECT_EQ(config.Put("S", key, &stored), Stored::kUnreadable)
          << c.name << ", put " << key;
      EXPECT_EQ(stored.view(), "x") << c.name << ": still the caller's";
    }
    EXPECT_FALSE(config.changed()) << c.name;
    // A key that is not there is told from these only by a readable file.
    source.to = &before;
    EXPECT_EQ(config.Get("S", "missing", &got), Lookup::kMissing) << c.name;
    EXPECT_EQ(config.Get("U", "k", &got), Lookup::kMissing) << c.name;
  }
}

TEST(ConfigTextTest, PutTakesTheStoredTextOnlyWhenItSucceeds) {
  Parsed p("[S]\nk = old\n");
  HeapText stored("new");
  const char* text = stored.view().data();
  ASSERT_EQ(p.config.Put("S", "k", &stored), Stored::kOk);
  EXPECT_EQ(stored.release(), nullptr);
  EXPECT_EQ(p.Written(), "[S]\nk = new\n");
  HeapText got;
  ASSERT_EQ(p.config.Get("S", "k", &got), Lookup::kFound);
  EXPECT_NE(got.view().data(), text) << "a get hands out a copy";
  EXPECT_EQ(got.view(), "new");
}

}  // namespace
}  // namespace quvask

extern "C" void* __wrap_malloc(size_t n) { return quvask::Allocate(n); }
extern "C" void __wrap_free(void* p) { __real_free(p); }

void* operator new(size_t n) {
  void* p = quvask::Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return quvask::Allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return quvask::Allocate(n);
}
void operator delete(void* p) noexcept { __real_free(p); }
void operator delete[](void* p) noexcept { __real_free(p); }
void operator delete(void* p, size_t) noexcept { __real_free(p); }
void operator delete[](void* p, size_t) noexcept { __real_free(p); }
