#include "config_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace quvask {
namespace {

enum class Kind { kBlank, kComment, kSection, kEntry, kBad };

// One line, classified.  Offsets are within the line's content.
struct Line {
  Kind kind = Kind::kBad;
  std::string_view name;  // section name or key
  size_t value_off = 0;   // stored value, blanks stripped
  size_t value_len = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// The character that `letter` after a backslash stands for in a quoted
// value; NUL if none.
char Unescape(char letter) {
  switch (letter) {
    case '\\':
      return '\\';
    case '"':
      return '"';
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    default:
      return '\0';
  }
}

// The letter that stands for `c` after a backslash; NUL if `c` stands for
// itself.
char Escape(char c) {
  for (char letter : {'\\', '"', 'n', 't', 'r'}) {
    if (Unescape(letter) == c) return letter;
  }
  return '\0';
}

// Length of the quoted value at the start of `s` (s[0] == '"'), up to and
// including its closing quote; npos if unterminated or badly escaped.
size_t QuotedLength(std::string_view s) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (s[i] == '\\' && (++i == s.size() || Unescape(s[i]) == '\0')) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// A stored value, blanks already stripped, is well formed.  (A NUL byte is
// looked for by the callers.)
bool IsValidStored(std::string_view v) {
  return v.empty() || v[0] != '"' || QuotedLength(v) == v.size();
}

// Runs once for every line of every file opened, so it looks at each byte
// as few times as it can.
Line Classify(std::string_view content) {
  Line line;
  const char* s = content.data();
  size_t n = content.size();
  size_t i = 0;
  while (i < n && IsBlank(s[i])) ++i;
  if (i == n) {
    line.kind = Kind::kBlank;
    return line;
  }
  if (s[i] == '#' || s[i] == ';') {
    line.kind = Kind::kComment;
    return line;
  }
  if (s[i] == '[') {
    size_t end = n;
    while (IsBlank(s[end - 1])) --end;
    std::string_view name(s + i + 1, end - i - 1);
    if (name.empty() || name.back() != ']') return line;
    name.remove_suffix(1);
    if (!IsWritableSection(name)) return line;
    line.kind = Kind::kSection;
    line.name = name;
    return line;
  }
  const void* eq = std::memchr(s + i, '=', n - i);
  if (eq == nullptr || eq == s + i) return line;  // no '=', or no key
  size_t key_end = static_cast<const char*>(eq) - s;
  size_t value = key_end + 1;
  while (IsBlank(s[key_end - 1])) --key_end;  // stops at s[i]
  while (value < n && IsBlank(s[value])) ++value;
  size_t value_end = n;
  while (value_end > value && IsBlank(s[value_end - 1])) --value_end;
  if (!IsValidStored(content.substr(value, value_end - value))) return line;
  line.kind = Kind::kEntry;
  line.name = std::string_view(s + i, key_end - i);
  line.value_off = value;
  line.value_len = value_end - value;
  return line;
}

// The first '=' in s[0, n), or n.  memchr, which looks at many bytes a
// step, finds it in fewer instructions than a loop does, even in a key of
// ten bytes.
size_t FindEquals(const char* s, size_t n) {
  const void* eq = std::memchr(s, '=', n);
  return eq != nullptr ? static_cast<size_t>(static_cast<const char*>(eq) - s)
                       : n;
}

// What the open's check of every line needs of it: its kind, and a
// section's name in *section.  The same verdict as Classify, which it
// leaves the rarer lines to; an entry with a bare value, which most lines
// are, is judged on the bytes up to its value's first: a key before an
// '=', and a value that does not start with a quote.
Kind Check(std::string_view content, std::string_view* section) {
  const char* s = content.data();
  const size_t n = content.size();
  size_t i = 0;
  while (i < n && IsBlank(s[i])) ++i;
  if (i == n) return Kind::kBlank;
  if (s[i] == '#' || s[i] == ';') return Kind::kComment;
  if (s[i] != '[') {
    size_t eq = i + FindEquals(s + i, n - i);
    if (eq == n || eq == i) return Kind::kBad;  // no '=', or no key
    size_t value = eq + 1;
    while (value < n && IsBlank(s[value])) ++value;
    if (value == n || s[value] != '"') return Kind::kEntry;
  }
  Line line = Classify(content);
  *section = line.name;
  return line.kind;
}

constexpr size_t kChunk = size_t{128} * 1024;  // read and written at a time
constexpr size_t kPage = 4096;

// A lookup reads the blocks it must look at in runs, one pass each, and
// reads through the other blocks between two of them when they take less
// than this: a read costs about as much as going through a few KiB of
// lines.  So runs stand at least this far apart, and a lookup makes at
// most one read for every kRunGap bytes of the file and one for every
// piece, however many of its blocks it must look at.
constexpr uint64_t kRunGap = 4096;

// The longest line that can be held: no object may be larger, and its
// length must fit a size_t before a buffer is made for it (a line of 4 GiB
// does not, where size_t has 32 bits).
constexpr uint64_t kLongestLine = PTRDIFF_MAX;

// The longest text held on the heap: with its terminator, as long as an
// object may be.  Every length computed for one is checked against it
// before it is used, so that none wraps.
constexpr size_t kLongestText = PTRDIFF_MAX - 1;

// Reads exactly n bytes at `offset`; false on an error or an early end.
bool ReadExactly(const Source& src, uint64_t offset, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = src.ReadAt(offset, buf, n);
    if (got <= 0) return false;
    offset += got;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Bytes read from a source, in a buffer of fixed capacity that, unlike
// std::string, leaves new room uncleared: it is read into at once.  A
// window of at most a piece also keeps its bytes where each stands, to
// kAlign, as it does in the file (the offset of its first byte given), so
// that a read appended lands with the alignment it has there: the
// system's copy into the buffer is fastest so.
class Window {
 public:
  static constexpr size_t kAlign = 64;

  Window(size_t capacity, uint64_t at) { Reset(capacity, at); }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t room() const { return capacity_ - size_; }
  // Drops the first n bytes; the next byte stands at offset `at` in the
  // file.
  void Drop(size_t n, uint64_t at) {
    char* to = base_ + Front(at);
    if (to != data_ + n) std::memmove(to, data_ + n, size_ - n);
    data_ = to;
    size_ -= n;
  }
  // Adds n <= room() bytes at the end, to be filled through the pointer
  // returned.
  char* Extend(size_t n) {
    size_ += n;
    return data_ + size_ - n;
  }
  // Keeps the first n bytes only.
  void Truncate(size_t n) { size_ = n; }
  // Empties the window, with room for n bytes, the first at offset `at`.
  // The old buffer goes first, so that the two are never held at once.
  void Reset(size_t capacity, uint64_t at) {
    memory_.reset();
    size_ = capacity_ = 0;
    // A longer line is read whole at once: no room is asked for beyond it.
    padded_ = capacity <= kChunk;
    size_t bytes = padded_ ? capacity + 2 * kAlign : capacity;
    memory_.reset(new char[bytes]);
    void* base = memory_.get();
    if (padded_) std::align(kAlign, capacity + kAlign, base, bytes);
    base_ = static_cast<char*>(base);
    data_ = base_ + Front(at);
    capacity_ = capacity;
  }

 private:
  size_t Front(uint64_t at) const {
    return padded_ ? static_cast<size_t>(at % kAlign) : 0;
  }

  std::unique_ptr<char[]> memory_;
  char* base_ = nullptr;  // kAlign-aligned where padded_
  char* data_ = nullptr;  // the first byte held
  bool padded_ = false;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

enum class Scan { kDone, kUnreadable, kNulByte };

// Finds where the line that goes on at `from` ends: *end is just past its
// LF, or `to`.  kNulByte if a NUL byte comes first.
Scan FindLineEnd(const Source& src, uint64_t from, uint64_t to, uint64_t* end) {
  std::unique_ptr<char[]> piece(new char[kChunk]);
  for (uint64_t at = from; at < to;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, to - at));
    if (!ReadExactly(src, at, piece.get(), n)) return Scan::kUnreadable;
    const void* nl = std::memchr(piece.get(), '\n', n);
    if (nl != nullptr) n = static_cast<const char*>(nl) - piece.get() + 1;
    if (std::memchr(piece.get(), '\0', n) != nullptr) return Scan::kNulByte;
    at += n;
    if (nl != nullptr) {
      *end = at;
      return Scan::kDone;
    }
  }
  *end = to;
  return Scan::kDone;
}

// Reads the lines of source[from, to) in pieces and calls
// f(number, begin, content, next) for each: `content` is the line without
// its ending, valid during the call only; `begin` is its offset and `next`
// the offset of the line after it.  f returns false to stop.
// A NUL byte stops the reading at once: the lines before it are seen, the
// one that holds it is not, and *nul_line (if given) is its number.
// Memory: one piece, or the longest line seen.  A line longer than the
// window is looked through for its end first, and then read whole into a
// window of its size; one longer than kLongestLine throws std::bad_alloc
// once that much of it has been looked through.
// skip(line, end, &number), called at each line's start with the bytes
// read past it, may go over lines that need no call of f: it returns where
// the first line it did not go over starts, having added the lines it did
// to the number.
template <typename F, typename S>
Scan ForEachLine(const Source& src, uint64_t from, uint64_t to, F f,
                 size_t* nul_line, S skip) {
  Window buf(static_cast<size_t>(std::min<uint64_t>(kChunk, to - from)), from);
  uint64_t buf_at = from;  // buf holds source[buf_at, buf_at + buf.size())
  bool nul = false;        // buf ends at a NUL byte
  size_t line = 0;         // where the current line starts in buf
  size_t unseen = 0;       // where the search for its end goes on
  for (size_t number = 1;;) {
    const char* data = buf.data();
    if (unseen == line) {
      line = unseen = static_cast<size_t>(
          skip(data + line, data + buf.size(), &number) - data);
    }
    const void* nl = buf.size() > unseen
                         ? std::memchr(data + unseen, '\n', buf.size() - unseen)
                         : nullptr;
    if (nl != nullptr) {
      size_t end = static_cast<const char*>(nl) - data;
      size_t next = end + 1;
      if (end > line && data[end - 1] == '\r') --end;
      if (!f(number++, buf_at + line, std::string_view(data + line, end - line),
             buf_at + next)) {
        return Scan::kDone;
      }
      line = unseen = next;
      continue;
    }
    if (nul) {
      if (nul_line != nullptr) *nul_line = number;
      return Scan::kNulByte;
    }
    uint64_t read_to = buf_at + buf.size();  // where the next piece goes
    if (read_to == to) {                     // the last line has no LF
      if (line < buf.size()) {
        // A CR at the very end is a CRLF cut short: it ends the line, so
        // that completing it later does not change the line's text.
        size_t end = buf.size();
        if (data[end - 1] == '\r') --end;
        f(number, buf_at + line, std::string_view(data + line, end - line), to);
      }
      return Scan::kDone;
    }
    // Keep the unfinished line and read the next piece after it; a long
    // line is searched once, not again with every piece.
    buf_at += line;
    buf.Drop(line, buf_at);
    unseen = buf.size();
    line = 0;
    if (buf.room() == 0) {  // the line fills the window
      uint64_t scan_to =
          to - buf_at > kLongestLine ? buf_at + kLongestLine + 1 : to;
      uint64_t end = scan_to;
      Scan scan = FindLineEnd(src, read_to, scan_to, &end);
      if (scan == Scan::kNulByte && nul_line != nullptr) *nul_line = number;
      if (scan != Scan::kDone) return scan;
      if (end - buf_at > kLongestLine) throw std::bad_alloc();
      buf.Reset(static_cast<size_t>(end - buf_at), buf_at);
      read_to = buf_at;  // the line is read again, whole
      unseen = 0;
    }
    size_t want = static_cast<size_t>(
        std::min<uint64_t>(std::min(kChunk, buf.room()), to - read_to));
    // A read that ends on a page's border leaves the next to start on one.
    if (read_to + want < to && want > kPage) {
      want -= static_cast<size_t>((read_to + want) % kPage);
    }
    char* piece = buf.Extend(want);
    if (!ReadExactly(src, read_to, piece, want)) return Scan::kUnreadable;
    const void* zero = std::memchr(piece, '\0', want);
    if (zero != nullptr) {
      buf.Truncate(static_cast<const char*>(zero) - buf.data());
      nul = true;
    }
  }
}

template <typename F>
Scan ForEachLine(const Source& src, uint64_t from, uint64_t to, F f,
                 size_t* nul_line = nullptr) {
  return ForEachLine(
      src, from, to, f, nul_line,
      [](const char* line, const char*, size_t*) { return line; });
}

// True for the first bytes of a line that may be an entry whose key starts
// the line: all but blanks, '#', ';', '[' and '='.  (A CR is taken: a line
// of a CR alone has no '=', and one before a key is part of it, as the
// general way sees it too.)
struct KeyStarts {
  bool yes[256];
  constexpr KeyStarts() : yes() {
    for (int c = 0; c < 256; ++c) {
      yes[c] =
          c != ' ' && c != '\t' && c != '#' && c != ';' && c != '[' && c != '=';
    }
  }
};
constexpr KeyStarts kKeyStarts;

// Goes over the lines from `line` that the open's check passes at once
// (those that most files are made of): an entry whose key starts the line
// and whose value is bare.  Returns where the first other line, or the
// unfinished last one, starts; adds the lines gone over to *number.  A
// loop of its own, which keeps little and calls nothing but memchr.
const char* SkipPlainEntries(const char* line, const char* end,
                             size_t* number) {
  size_t n = 0;
  for (;;) {
    const void* lf = std::memchr(line, '\n', static_cast<size_t>(end - line));
    if (lf == nullptr) break;
    const char* nl = static_cast<const char*>(lf);
    if (line == nl || !kKeyStarts.yes[static_cast<unsigned char>(*line)]) {
      break;
    }
    const size_t len = static_cast<size_t>(nl - line);
    const size_t eq = FindEquals(line, len);
    if (eq == len) break;
    // The LF, neither blank nor a quote, ends both looks; a CR before it
    // is a bare value's first byte, as the general way sees it too.
    const char* value = line + eq + 1;
    while (IsBlank(*value)) ++value;
    if (*value == '"') break;
    line = nl + 1;
    ++n;
  }
  *number += n;
  return line;
}

// Decodes `stored`, well formed, into `out`, which has room for
// stored.size() bytes.  Returns the decoded length.
size_t DecodeInto(std::string_view stored, char* out) {
  if (stored.empty() || stored[0] != '"') {
    if (!stored.empty()) std::memcpy(out, stored.data(), stored.size());
    return stored.size();
  }
  size_t n = 0;
  for (size_t i = 1; i + 1 < stored.size(); ++i) {
    char c = stored[i];
    out[n++] = c == '\\' ? Unescape(stored[++i]) : c;
  }
  return n;
}

bool IsDecodable(std::string_view stored) {
  return stored.find('\0') == stored.npos && IsValidStored(stored);
}

bool IsBare(std::string_view text) {
  bool bare = !text.empty() && !IsBlank(text.front()) &&
              !IsBlank(text.back()) && text.front() != '"';
  for (size_t i = 0; bare && i < text.size(); ++i) bare = !IsControl(text[i]);
  return bare;
}

// The length of the quoted form of `text`.  Throws std::bad_alloc when it
// would be longer than kLongestText, before anything is allocated: the
// quotes and the bytes are counted at once, and the escapes one by one
// from the text's start, so that a text whose escapes take it past the
// limit fails at the first that does.
size_t QuotedSize(std::string_view text) {
  if (text.size() > kLongestText - 2) throw std::bad_alloc();
  size_t n = text.size() + 2;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Escape(text[i]) == '\0') continue;
    if (n == kLongestText) throw std::bad_alloc();
    ++n;
  }
  return n;
}

// Writes the quoted form of `text`, QuotedSize(text) bytes, into `out`.
void Quote(std::string_view text, char* out) {
  size_t n = 0;
  out[n++] = '"';
  for (char c : text) {
    char escape = Escape(c);
    if (escape != '\0') {
      out[n++] = '\\';
      c = escape;
    }
    out[n++] = c;
  }
  out[n] = '"';
}

}  // namespace

HeapText::HeapText(std::string_view text) {
  char* p = Allocate(text.size());
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
}

HeapText& HeapText::operator=(HeapText&& other) noexcept {
  if (this != &other) {
    std::free(text_);
    text_ = other.text_;
    size_ = other.size_;
    other.text_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

HeapText HeapText::Adopt(char* text) {
  HeapText t;
  t.text_ = text;
  t.size_ = text != nullptr ? std::strlen(text) : 0;
  return t;
}

char* HeapText::release() {
  char* text = text_;
  text_ = nullptr;
  size_ = 0;
  return text;
}

char* HeapText::Allocate(size_t n) {
  if (n > kLongestText) throw std::bad_alloc();  // n + 1 bytes are asked for
  char* text = static_cast<char*>(std::malloc(n + 1));
  if (text == nullptr) throw std::bad_alloc();
  std::free(text_);
  text_ = text;
  size_ = n;
  text_[n] = '\0';
  return text_;
}

void HeapText::Truncate(size_t n) {
  if (n >= size_) return;
  size_ = n;
  text_[n] = '\0';
}

std::string EncodeValue(std::string_view text) {
  if (text.size() > kLongestText) throw std::bad_alloc();  // even bare
  if (IsBare(text)) return std::string(text);
  std::string out(QuotedSize(text), '\0');
  Quote(text, &out[0]);
  return out;
}

void EncodeValue(std::string_view text, HeapText* stored) {
  if (text.size() > kLongestText) throw std::bad_alloc();  // even bare
  if (IsBare(text)) {
    *stored = HeapText(text);
  } else {
    Quote(text, stored->Allocate(QuotedSize(text)));
  }
}

bool DecodeValue(std::string_view stored, std::string* text) {
  if (!IsDecodable(stored)) return false;
  text->resize(stored.size());
  text->resize(DecodeInto(stored, &(*text)[0]));
  return true;
}

bool DecodeValue(std::string_view stored, HeapText* text) {
  if (!IsDecodable(stored)) return false;
  text->Truncate(DecodeInto(stored, text->Allocate(stored.size())));
  return true;
}

bool IsWritableSection(std::string_view name) {
  // The open checks every header's name here: one test of each byte, where
  // find_first_of searches the five for each.
  for (char c : name) {
    if (c == '[' || c == ']' || c == '\r' || c == '\n' || c == '\0') {
      return false;
    }
  }
  return !name.empty();
}

bool IsWritableKey(std::string_view name) {
  static constexpr std::string_view kNever("=\r\n\0", 4);
  return !name.empty() && !IsBlank(name.front()) && !IsBlank(name.back()) &&
         name.front() != '[' && name.front() != '#' && name.front() != ';' &&
         name.find_first_of(kNever) == name.npos;
}

unsigned char SectionIndex::Hash(std::string_view name) {
  uint32_t h = 2166136261u;  // FNV-1a, folded to a byte
  for (char c : name) {
    h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  h ^= h >> 16;
  return static_cast<unsigned char>(h ^ (h >> 8));
}

void SectionIndex::Add(uint64_t offset, std::string_view name) {
  unsigned char entry[11];
  size_t n = 0;
  uint64_t distance = offset - last_;
  for (; distance >= 0x80; distance >>= 7) {
    entry[n++] = static_cast<unsigned char>(0x80 | (distance & 0x7f));
  }
  entry[n++] = static_cast<unsigned char>(distance);
  entry[n++] = Hash(name);
  size_t room = kChunkBytes - used_;
  if (room >= n) {
    std::memcpy(chunks_.back().get() + used_, entry, n);
    used_ += n;
  } else {
    // The new chunk first: if there is no memory for it, nothing changed.
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunkBytes]);
    chunks_.push_back(std::move(chunk));
    if (room > 0) {
      std::memcpy(chunks_[chunks_.size() - 2].get() + used_, entry, room);
    }
    std::memcpy(chunks_.back().get(), entry + room, n - room);
    used_ = n - room;
  }
  last_ = offset;
}

uint64_t SectionIndex::bytes() const {
  if (chunks_.empty()) return 0;
  return uint64_t{chunks_.size() - 1} * kChunkBytes + used_;
}

unsigned char SectionIndex::Cursor::Byte() {
  if (in_chunk_ == kChunkBytes) {
    ++chunk_;
    in_chunk_ = 0;
  }
  --left_;
  return index_.chunks_[chunk_][in_chunk_++];
}

bool SectionIndex::Cursor::Next(uint64_t* offset, unsigned char* hash) {
  if (left_ == 0) return false;
  uint64_t distance = 0;
  for (unsigned shift = 0;; shift += 7) {
    unsigned char b = Byte();
    distance |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) break;
  }
  offset_ += distance;
  *offset = offset_;
  *hash = Byte();
  return true;
}

ssize_t StringSource::ReadAt(uint64_t offset, char* buf, size_t n) const {
  if (offset >= text_.size()) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, text_.size() - offset));
  std::memcpy(buf, text_.data() + offset, n);
  return static_cast<ssize_t>(n);
}

ConfigText::Parsed ConfigText::Parse(const Source* source, ConfigText* out,
                                     size_t* error_line) {
  ConfigText config;
  config.source_ = source;
  bool in_section = false;
  bool eol_seen = false;
  size_t bad = 0;
  Scan scan = ForEachLine(
      *source, 0, source->size(),
      [&](size_t number, uint64_t begin, std::string_view content,
          uint64_t next) {
        uint64_t eol = next - begin - content.size();
        if (!eol_seen && eol > 0) {
          eol_seen = true;
          config.eol_ = eol == 2 ? "\r\n" : "\n";
        }
        std::string_view name;
        Kind kind = Check(content, &name);
        if (kind == Kind::kSection) {
          config.headers_.Add(begin, name);
          in_section = true;
        } else if (kind == Kind::kBad || (kind == Kind::kEntry && !in_section)) {
          bad = number;
          return false;
        }
        return true;
      },
      &bad,
      [&](const char* line, const char* end, size_t* number) {
        return in_section ? SkipPlainEntries(line, end, number) : line;
      });
  if (scan == Scan::kUnreadable) return Parsed::kUnreadable;
  if (bad != 0) {
    *error_line = bad;
    return Parsed::kMalformed;
  }
  *out = std::move(config);
  return Parsed::kOk;
}

// Looks for the first entry `key` in `section`, and calls on_found(stored)
// with its stored value when it is found.  False if the source could not
// be read, or holds lines there that Parse would have refused.
// It walks the index and reads only the blocks whose header has the
// section's hash; the header line tells whether the name is the section's.
// Such blocks that follow one another closely are read as one run, in one
// pass (see kRunGap), so that a file of a million headers of that hash
// costs one pass, not a million reads.
template <typename F>
bool ConfigText::Find(std::string_view section, std::string_view key,
                      Location* loc, F on_found) const {
  *loc = Location();
  const unsigned char hash = SectionIndex::Hash(section);
  const uint64_t size = source_->size();
  // A header line just as a put writes the section's is the section's
  // without a closer look, which a file of many such lines saves.
  const bool writable = IsWritableSection(section);
  auto plainly_ours = [&](std::string_view line) {
    return writable && line.size() == section.size() + 2 &&
           line.front() == '[' && line.back() == ']' &&
           line.substr(1, section.size()) == section;
  };
  bool changed = false;
  SectionIndex::Cursor headers(headers_);
  uint64_t header = 0;
  unsigned char header_hash = 0;
  bool more = headers.Next(&header, &header_hash);
  while (more && !loc->found) {
    if (header_hash != hash) {
      more = headers.Next(&header, &header_hash);
      continue;
    }
    // The run: this block, and each next block of the hash that starts
    // less than kRunGap bytes after the end of the one before; the blocks
    // between them, which take less than that, are read through.
    SectionIndex::Cursor in_run = headers;  // at the header after the first
    const uint64_t run_begin = header;
    uint64_t run_end = size;
    for (;;) {
      more = headers.Next(&header, &header_hash);
      run_end = more ? header : size;
      while (more && header_hash != hash && header - run_end < kRunGap) {
        more = headers.Next(&header, &header_hash);
      }
      if (!more || header_hash != hash || header - run_end >= kRunGap) break;
    }
    uint64_t next = run_begin;  // the next header in the run, and its hash
    unsigned char next_hash = hash;
    bool next_more = true;
    bool ours = false;  // the block read is the section's
    Scan scan = ForEachLine(
        *source_, run_begin, run_end,
        [&](size_t, uint64_t begin, std::string_view content, uint64_t end) {
          if (next_more && begin >= next) {
            if (begin != next) {
              changed = true;  // a header Parse saw is not a line's start
              return false;
            }
            ours = false;
            bool candidate = next_hash == hash;
            next_more = in_run.Next(&next, &next_hash);
            if (!candidate) return true;
            if (!plainly_ours(content)) {
              Line line = Classify(content);
              if (line.kind != Kind::kSection ||
                  SectionIndex::Hash(line.name) != hash) {
                changed = true;  // not the header Parse saw
                return false;
              }
              if (line.name != section) return true;  // a name of equal hash
            }
            ours = true;
            loc->section_found = true;
            loc->add_at = end;
            return true;
          }
          if (!ours) return true;  // another section's line
          Line line = Classify(content);
          if (line.kind == Kind::kSection || line.kind == Kind::kBad) {
            changed = true;  // not what Parse saw
            return false;
          }
          if (line.kind != Kind::kEntry) return true;
          loc->add_at = end;
          if (line.name != key) return true;
          loc->found = true;
          loc->value_begin = begin + line.value_off;
          loc->value_len = line.value_len;
          on_found(content.substr(line.value_off, line.value_len));
          return false;
        });
    if (scan != Scan::kDone || changed) return false;
  }
  last_found_.valid = false;
  last_found_.section = section;
  last_found_.key = key;
  last_found_.loc = *loc;
  last_found_.valid = true;
  return true;
}

// Find, or the entry found last if it is the one.
bool ConfigText::Locate(std::string_view section, std::string_view key,
                        Location* loc) const {
  if (last_found_.valid && last_found_.section == section &&
      last_found_.key == key) {
    *loc = last_found_.loc;
    return true;
  }
  return Find(section, key, loc, [](std::string_view) {});
}

// Sets *same to whether the source's stored value at `loc` is `stored`.
// False if the source could not be read.
bool ConfigText::SourceHolds(const Location& loc, std::string_view stored,
                             bool* same) const {
  *same = false;
  if (stored.size() != loc.value_len) return true;
  std::unique_ptr<char[]> buf(new char[std::min(kChunk, stored.size())]);
  for (size_t done = 0; done < stored.size();) {
    size_t n = std::min(kChunk, stored.size() - done);
    if (!ReadExactly(*source_, loc.value_begin + done, buf.get(), n)) {
      return false;
    }
    if (std::memcmp(buf.get(), stored.data() + done, n) != 0) return true;
    done += n;
  }
  *same = true;
  return true;
}

bool ConfigText::ForEachEntry(
    const std::function<void(std::string_view, std::string_view,
                             std::string_view, size_t)>& f) const {
  std::string section;
  return ForEachLine(
             *source_, 0, source_->size(),
             [&](size_t number, uint64_t, std::string_view content, uint64_t) {
               Line line = Classify(content);
               if (line.kind == Kind::kSection) section = line.name;
               if (line.kind == Kind::kEntry) {
                 f(section, line.name,
                   content.substr(line.value_off, line.value_len), number);
               }
               return true;
             }) == Scan::kDone;
}

ConfigText::Lookup ConfigText::Get(std::string_view section,
                                   std::string_view key,
                                   HeapText* value) const {
  // The value is decoded while its line is read, straight into the text
  // handed out: the line and the value are all that is held.
  Location loc;
  bool decoded = false;
  bool read = Find(section, key, &loc, [&](std::string_view stored) {
    auto r = replaced_.find(loc.value_begin);
    decoded = DecodeValue(
        r != replaced_.end() ? r->second.stored.view() : stored, value);
  });
  if (!read) return Lookup::kUnreadable;
  if (loc.found) return decoded ? Lookup::kFound : Lookup::kUnreadable;
  auto added = added_.find(section);
  if (added == added_.end()) return Lookup::kMissing;
  for (const auto& entry : added->second.entries) {
    if (entry.first == key) {
      DecodeValue(entry.second.view(), value);  // checked by the put
      return Lookup::kFound;
    }
  }
  return Lookup::kMissing;
}

ConfigText::Stored ConfigText::Put(std::string_view section,
                                   std::string_view key,
                                   std::string_view stored) {
  HeapText copy(stored);
  return Put(section, key, &copy);
}

ConfigText::Stored ConfigText::Put(std::string_view section,
                                   std::string_view key, HeapText* stored) {
  std::string_view s = stored->view();
  bool blank_ends = !s.empty() && (IsBlank(s.front()) || IsBlank(s.back()));
  if (blank_ends || s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos ||
      !IsValidStored(s) || !IsWritableSection(section) || !IsWritableKey(key)) {
    return Stored::kRefused;
  }
  // Every allocation comes before *stored is taken, so that running out of
  // memory changes nothing and leaves it to the caller.
  Location loc;
  if (!Locate(section, key, &loc)) return Stored::kUnreadable;
  if (loc.found) {
    bool same = false;
    if (!SourceHolds(loc, s, &same)) return Stored::kUnreadable;
    if (same) {
      replaced_.erase(loc.value_begin);
      *stored = HeapText();
    } else {
      Replacement& r = replaced_[loc.value_begin];
      r.old_len = loc.value_len;
      r.stored = std::move(*stored);
    }
    return Stored::kOk;
  }
  // A key the source does not have.
  auto added = added_.find(section);
  if (added != added_.end()) {
    Entries& entries = added->second.entries;
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const auto& e) { return e.first == key; });
    if (entry == entries.end()) {
      entries.emplace_back(std::string(key), HeapText());
      entry = entries.end() - 1;
    }
    entry->second = std::move(*stored);
    return Stored::kOk;
  }
  Added keys;
  if (loc.section_found) keys.at = loc.add_at;
  keys.entries.emplace_back(std::string(key), HeapText());
  std::string name(section);
  std::string listed;  // for new_sections_, if the source lacks the section
  if (!loc.section_found) {
    listed = name;
    new_sections_.reserve(new_sections_.size() + 1);
  }
  added = added_.emplace(std::move(name), std::move(keys)).first;
  if (!loc.section_found) new_sections_.push_back(std::move(listed));
  added->second.entries.front().second = std::move(*stored);
  return Stored::kOk;
}

bool ConfigText::Write(Sink* sink) const {
  // Edits in the order they stand in the text: replacements, and the keys
  // added to a section after its last block's last entry.
  struct Edit {
    uint64_t at;
    const Replacement* replacement;  // or
    const Entries* entries;
  };
  std::vector<Edit> edits;
  for (const auto& r : replaced_)
    edits.push_back({r.first, &r.second, nullptr});
  for (const auto& a : added_) {
    if (a.second.at) {
      edits.push_back({*a.second.at, nullptr, &a.second.entries});
    }
  }
  // At one offset (an empty last value without a line ending), the
  // replacement goes before the added keys.
  std::sort(edits.begin(), edits.end(), [](const Edit& x, const Edit& y) {
    return x.at != y.at ? x.at < y.at
                        : x.replacement != nullptr && y.replacement == nullptr;
  });

  std::unique_ptr<char[]> buf(new char[kChunk]);
  uint64_t pos = 0;
  char last = '\n';  // the last byte written; a file starts on a new line
  bool ok = true;
  auto emit = [&](std::string_view s) {
    if (ok && !s.empty()) {
      ok = sink->Write(s.data(), s.size());
      last = s.back();
    }
  };
  // Read in pieces that start at multiples of kChunk, after an edit too,
  // so that each falls on whole pieces of a source that reads in pieces.
  auto copy_to = [&](uint64_t to) {
    while (ok && pos < to) {
      size_t n = static_cast<size_t>(
          std::min<uint64_t>(kChunk - pos % kChunk, to - pos));
      ok = ReadExactly(*source_, pos, buf.get(), n);
      emit(std::string_view(buf.get(), n));
      pos += n;
    }
  };
  // Ends the line written last, if it has no LF yet.
  auto end_line = [&] {
    if (last != '\n') emit(last == '\r' ? "\n" : eol_);
  };
  auto emit_entries = [&](const Entries& entries) {
    end_line();
    for (const auto& e : entries) {
      emit(e.first);
      emit(" = ");
      emit(e.second.view());
      emit(eol_);
    }
  };

  for (const Edit& e : edits) {
    copy_to(e.at);
    if (e.replacement != nullptr) {
      emit(e.replacement->stored.view());
      pos += e.replacement->old_len;
    } else {
      emit_entries(*e.entries);
    }
  }
  copy_to(source_->size());
  for (const std::string& name : new_sections_) {
    if (pos > 0 || &name != &new_sections_.front()) {
      end_line();
      emit(eol_);  // a blank line before a new section
    }
    emit("[");
    emit(name);
    emit("]");
    emit(eol_);
    emit_entries(added_.at(name).entries);
  }
  return ok;
}

}  // namespace quvask
