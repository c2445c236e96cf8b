#include "config_text.h"

#include <algorithm>
#include <cstring>
#include <memory>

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

char Unescape(char c) {
  switch (c) {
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

constexpr size_t kChunk = size_t{128} * 1024;  // read and written at a time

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

// Reads the lines of source[from, to) in pieces and calls
// f(number, begin, content, next) for each: `content` is the line without
// its ending, valid during the call only; `begin` is its offset and `next`
// the offset of the line after it.  f returns false to stop.  If
// `first_nul` is given, it holds the offset of the first NUL byte read so
// far (or `to`) whenever f is called.  Returns false if the source could
// not be read.
// A growing run of bytes that, unlike std::string, leaves new room
// uncleared: it is read into at once.
class Window {
 public:
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  // Drops the first n bytes.
  void Drop(size_t n) {
    if (n == 0) return;  // the buffer may not exist yet
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }
  // Adds n bytes at the end, to be filled through the pointer returned.
  char* Extend(size_t n) {
    if (size_ + n > capacity_) {
      capacity_ = std::max(size_ + n, 2 * capacity_);
      std::unique_ptr<char[]> bigger(new char[capacity_]);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
    }
    size_ += n;
    return data_.get() + size_ - n;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reads the lines of source[from, to) in pieces and calls
// f(number, begin, content, next) for each: `content` is the line without
// its ending, valid during the call only; `begin` is its offset and `next`
// the offset of the line after it.  f returns false to stop.  If
// `first_nul` is given, it holds the offset of the first NUL byte read so
// far (or `to`) whenever f is called.  Returns false if the source could
// not be read.
template <typename F>
bool ForEachLine(const Source& src, uint64_t from, uint64_t to, F f,
                 uint64_t* first_nul = nullptr) {
  Window buf;  // source bytes [buf_at, buf_at + buf.size())
  uint64_t buf_at = from;
  size_t line = 0;    // where the current line starts in buf
  size_t unseen = 0;  // where the search for its end goes on
  if (first_nul != nullptr) *first_nul = to;
  for (size_t number = 1;;) {
    const char* data = buf.data();
    const void* nl = buf.size() > unseen
                         ? std::memchr(data + unseen, '\n', buf.size() - unseen)
                         : nullptr;
    if (nl != nullptr) {
      size_t end = static_cast<const char*>(nl) - data;
      size_t next = end + 1;
      if (end > line && data[end - 1] == '\r') --end;
      if (!f(number++, buf_at + line, std::string_view(data + line, end - line),
             buf_at + next)) {
        return true;
      }
      line = unseen = next;
      continue;
    }
    uint64_t read_to = buf_at + buf.size();
    if (read_to == to) {  // the last line has no LF
      if (line < buf.size()) {
        // A CR at the very end is a CRLF cut short: it ends the line, so
        // that completing it later does not change the line's text.
        size_t end = buf.size();
        if (data[end - 1] == '\r') --end;
        f(number, buf_at + line, std::string_view(data + line, end - line), to);
      }
      return true;
    }
    // Keep the unfinished line and read the next piece after it; a long
    // line is searched once, not again with every piece.
    buf.Drop(line);
    buf_at += line;
    unseen = buf.size();
    line = 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, to - read_to));
    char* piece = buf.Extend(want);
    if (!ReadExactly(src, read_to, piece, want)) return false;
    if (first_nul != nullptr && *first_nul == to) {
      const void* nul = std::memchr(piece, '\0', want);
      if (nul != nullptr) {
        *first_nul = read_to + (static_cast<const char*>(nul) - piece);
      }
    }
  }
}

}  // namespace

std::string EncodeValue(std::string_view text) {
  bool bare = !text.empty() && !IsBlank(text.front()) &&
              !IsBlank(text.back()) && text.front() != '"';
  for (size_t i = 0; bare && i < text.size(); ++i) bare = !IsControl(text[i]);
  if (bare) return std::string(text);

  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

bool DecodeValue(std::string_view stored, std::string* text) {
  if (stored.find('\0') != stored.npos || !IsValidStored(stored)) return false;
  if (stored.empty() || stored[0] != '"') {
    text->assign(stored);
    return true;
  }
  text->clear();
  for (size_t i = 1; i + 1 < stored.size(); ++i) {
    char c = stored[i];
    *text += c == '\\' ? Unescape(stored[++i]) : c;
  }
  return true;
}

bool IsWritableSection(std::string_view name) {
  static constexpr std::string_view kNever("[]\r\n\0", 5);
  return !name.empty() && name.find_first_of(kNever) == name.npos;
}

bool IsWritableKey(std::string_view name) {
  static constexpr std::string_view kNever("=\r\n\0", 4);
  return !name.empty() && !IsBlank(name.front()) && !IsBlank(name.back()) &&
         name.front() != '[' && name.front() != '#' && name.front() != ';' &&
         name.find_first_of(kNever) == name.npos;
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
  std::vector<Block>& blocks = config.blocks_;
  bool eol_seen = false;
  uint64_t nul = 0;
  size_t bad = 0;
  bool read = ForEachLine(
      *source, 0, source->size(),
      [&](size_t number, uint64_t begin, std::string_view content,
          uint64_t next) {
        if (nul < next) {  // a NUL byte in this line
          bad = number;
          return false;
        }
        uint64_t eol = next - begin - content.size();
        if (!eol_seen && eol > 0) {
          eol_seen = true;
          config.eol_ = eol == 2 ? "\r\n" : "\n";
        }
        Line line = Classify(content);
        if (line.kind == Kind::kSection) {
          blocks.push_back({std::string(line.name), begin, next, next});
        } else if (line.kind == Kind::kEntry && !blocks.empty()) {
          blocks.back().last = next;
        } else if (line.kind != Kind::kBlank && line.kind != Kind::kComment) {
          bad = number;
          return false;
        }
        return true;
      },
      &nul);
  if (!read) return Parsed::kUnreadable;
  if (bad != 0) {
    *error_line = bad;
    return Parsed::kMalformed;
  }
  *out = std::move(config);
  return Parsed::kOk;
}

// Where an entry stands in the source, or its section's last block.
struct ConfigText::Location {
  bool unreadable = false;
  bool found = false;
  uint64_t value_begin = 0;  // if found: the stored value and its offset
  std::string stored;
  bool section_found = false;
};

uint64_t ConfigText::BlockEnd(size_t i) const {
  return i + 1 < blocks_.size() ? blocks_[i + 1].header : source_->size();
}

ConfigText::Location ConfigText::Find(std::string_view section,
                                      std::string_view key) const {
  Location loc;
  for (size_t i = 0; i < blocks_.size() && !loc.found; ++i) {
    if (blocks_[i].name != section) continue;
    loc.section_found = true;
    loc.unreadable = !ForEachLine(
        *source_, blocks_[i].body, BlockEnd(i),
        [&](size_t, uint64_t begin, std::string_view content, uint64_t) {
          Line line = Classify(content);
          if (line.kind != Kind::kEntry || line.name != key) return true;
          loc.found = true;
          loc.value_begin = begin + line.value_off;
          loc.stored = content.substr(line.value_off, line.value_len);
          return false;
        });
    if (loc.unreadable) break;
  }
  return loc;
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
          f(section, line.name, content.substr(line.value_off, line.value_len),
            number);
        }
        return true;
      });
}

ConfigText::Lookup ConfigText::Get(std::string_view section,
                                   std::string_view key,
                                   std::string* value) const {
  Location loc = Find(section, key);
  if (loc.unreadable) return Lookup::kUnreadable;
  auto found = [](bool decoded) {
    return decoded ? Lookup::kFound : Lookup::kMissing;
  };
  if (loc.found) {
    auto r = replaced_.find(loc.value_begin);
    return found(DecodeValue(
        r != replaced_.end() ? r->second.stored : loc.stored, value));
  }
  auto added = added_.find(std::string(section));
  if (added == added_.end()) return Lookup::kMissing;
  for (const auto& entry : added->second) {
    if (entry.first == key) return found(DecodeValue(entry.second, value));
  }
  return Lookup::kMissing;
}

ConfigText::Stored ConfigText::Put(std::string_view section,
                                   std::string_view key,
                                   std::string_view stored) {
  bool blank_ends =
      !stored.empty() && (IsBlank(stored.front()) || IsBlank(stored.back()));
  if (blank_ends ||
      stored.find_first_of(std::string_view("\r\n\0", 3)) != stored.npos ||
      !IsValidStored(stored) || !IsWritableSection(section) ||
      !IsWritableKey(key)) {
    return Stored::kRefused;
  }
  Location loc = Find(section, key);
  if (loc.unreadable) return Stored::kUnreadable;
  if (loc.found) {
    if (stored == loc.stored) {
      replaced_.erase(loc.value_begin);
    } else {
      Replacement r{loc.stored.size(), std::string(stored)};
      replaced_.insert_or_assign(loc.value_begin, std::move(r));
    }
    return Stored::kOk;
  }
  // A key the source does not have.  Every allocation comes before the
  // first change, so that running out of memory changes nothing.
  std::string name(section);
  auto added = added_.find(name);
  if (added != added_.end()) {
    for (auto& entry : added->second) {
      if (entry.first == key) {
        entry.second.assign(stored);
        return Stored::kOk;
      }
    }
    added->second.emplace_back(key, stored);
    return Stored::kOk;
  }
  Entries entries{{std::string(key), std::string(stored)}};
  if (!loc.section_found) new_sections_.reserve(new_sections_.size() + 1);
  added_.emplace(name, std::move(entries));
  if (!loc.section_found) new_sections_.push_back(name);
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
    for (size_t i = blocks_.size(); i-- > 0;) {
      if (blocks_[i].name == a.first) {
        edits.push_back({blocks_[i].last, nullptr, &a.second});
        break;
      }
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
  auto copy_to = [&](uint64_t to) {
    while (ok && pos < to) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, to - pos));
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
      emit(e.second);
      emit(eol_);
    }
  };

  for (const Edit& e : edits) {
    copy_to(e.at);
    if (e.replacement != nullptr) {
      emit(e.replacement->stored);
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
    emit_entries(added_.at(name));
  }
  return ok;
}

}  // namespace quvask
