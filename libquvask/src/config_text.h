// The configuration file's text: checking it, reading values out of it and
// writing it out with values replaced.  No file system calls here; the
// bytes come from a Source and go to a Sink.
//
// The text is never held whole.  Parse reads it once, in pieces, checks
// every line and notes where each section header stands, in a SectionIndex;
// a NUL byte stops it at once.  A get reads again just the blocks whose
// header has its section's hash, those close together in one pass, and
// decodes the value straight into the text it hands out.  Puts are kept
// as edits beside the text, and Write streams the text out with the edits
// spliced in, so every byte that no put touched comes out as it went in.
// Memory: the longest line, held once, and the index, 2 bytes or a few
// more per section header; never the file's size.

#ifndef QUVASK_CONFIG_TEXT_H_
#define QUVASK_CONFIG_TEXT_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quvask {

// Where the text is read from.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Reads up to n bytes at `offset`.  Returns how many, or -1 on error.
  virtual ssize_t ReadAt(uint64_t offset, char* buf, size_t n) const = 0;
};

// Where the text is written to.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all n bytes; false on error.
  virtual bool Write(const char* data, size_t n) = 0;
};

class StringSource : public Source {
 public:
  explicit StringSource(std::string text) : text_(std::move(text)) {}
  uint64_t size() const override { return text_.size(); }
  ssize_t ReadAt(uint64_t offset, char* buf, size_t n) const override;

 private:
  std::string text_;
};

class StringSink : public Sink {
 public:
  bool Write(const char* data, size_t n) override {
    text.append(data, n);
    return true;
  }
  std::string text;
};

// A NUL-terminated text on the C heap (malloc), as the C interface hands
// values out and takes them back.  Allocation failures throw
// std::bad_alloc.
class HeapText {
 public:
  HeapText() = default;
  explicit HeapText(std::string_view text);  // a copy
  HeapText(HeapText&& other) noexcept { *this = std::move(other); }
  HeapText& operator=(HeapText&& other) noexcept;
  ~HeapText() { std::free(text_); }

  // Takes `text`, a NUL-terminated text from malloc, or nullptr.
  static HeapText Adopt(char* text);
  // Gives the text up, to be released with free(); nullptr if empty.
  char* release();

  // Replaces the text with room for n bytes, terminated, and returns it.
  // Throws std::bad_alloc, asking for nothing, when the n + 1 bytes would
  // be more than PTRDIFF_MAX.
  char* Allocate(size_t n);
  // Cuts the text to its first n bytes.
  void Truncate(size_t n);
  std::string_view view() const { return {text_, size_}; }

 private:
  char* text_ = nullptr;
  size_t size_ = 0;
};

// Stored form of `text`: bare when that reads back the same, else quoted.
// Throws std::bad_alloc, before anything is allocated, when it could not
// be held: more than PTRDIFF_MAX bytes with a terminating NUL.
std::string EncodeValue(std::string_view text);
void EncodeValue(std::string_view text, HeapText* stored);

// Decodes a stored value (already stripped of surrounding blanks).
// Returns false if it is malformed: a bad quote or escape, a NUL byte.
bool DecodeValue(std::string_view stored, std::string* text);
bool DecodeValue(std::string_view stored, HeapText* text);

// True if `name` can be written as a section name or a key, so that it reads
// back as the same name.
bool IsWritableSection(std::string_view name);
bool IsWritableKey(std::string_view name);

// Where the section headers stand in a text, in order, for lookups to walk.
// Per header: its distance from the header before it (from 0 for the
// first), 7 bits a byte, low bits first, the high bit set on every byte but
// the last; then a one-byte hash of its name.  So a header costs 2 bytes
// within 127 bytes of the one before, 3 within 16 KiB, 4 within 2 MiB, 5
// within 256 MiB, and at most 11.  The bytes go into chunks of kChunkBytes,
// one more whenever the last is full: growing never copies what is there.
class SectionIndex {
 public:
  static constexpr size_t kChunkBytes = size_t{64} * 1024;

  static unsigned char Hash(std::string_view name);

  // Adds a header at `offset`, which is past the last one added.
  // Running out of memory throws std::bad_alloc and adds nothing.
  void Add(uint64_t offset, std::string_view name);
  // The bytes the headers take, not counting the unused end of the last
  // chunk.
  uint64_t bytes() const;

  // Walks the headers in order.  The index must not change meanwhile.
  class Cursor {
   public:
    explicit Cursor(const SectionIndex& index)
        : index_(index), left_(index.bytes()) {}
    // The next header's offset and hash; false after the last.
    bool Next(uint64_t* offset, unsigned char* hash);

   private:
    unsigned char Byte();
    const SectionIndex& index_;
    uint64_t left_;     // bytes not yet read
    size_t chunk_ = 0;  // where the next byte is
    size_t in_chunk_ = 0;
    uint64_t offset_ = 0;  // the header read last
  };

 private:
  std::vector<std::unique_ptr<unsigned char[]>> chunks_;
  size_t used_ = kChunkBytes;  // bytes taken in the last chunk
  uint64_t last_ = 0;          // the offset of the header added last
};

class ConfigText {
 public:
  enum class Parsed { kOk, kMalformed, kUnreadable };

  // Reads and checks all of `source`, which must outlive *out.  On
  // kMalformed, *error_line is the number (from 1) of the first bad line.
  static Parsed Parse(const Source* source, ConfigText* out,
                      size_t* error_line);

  enum class Lookup { kFound, kMissing, kUnreadable };

  // Decodes the value of the first entry `key` in `section` into *value.
  // kMissing if there is none; kUnreadable if the source could not be read
  // or no longer holds what Parse checked.
  Lookup Get(std::string_view section, std::string_view key,
             HeapText* value) const;

  enum class Stored { kOk, kRefused, kUnreadable };

  // Sets the first entry `key` in `section` to *stored, a stored form as
  // EncodeValue makes it, and takes *stored (leaving it empty); adds the
  // entry, or the section, if missing.  Otherwise changes nothing and
  // leaves *stored as it was: kRefused if `stored` or a name that would
  // have to be added cannot be written, kUnreadable if the source could not
  // be read.  Running out of memory throws std::bad_alloc, as everywhere
  // here, and changes nothing.
  Stored Put(std::string_view section, std::string_view key, HeapText* stored);
  // The same with a copy of `stored`.
  Stored Put(std::string_view section, std::string_view key,
             std::string_view stored);

  // Calls f(section, key, stored, line) for every entry of the source, in
  // order, as the source has it (puts are not seen).  False if the source
  // could not be read.
  bool ForEachEntry(
      const std::function<void(std::string_view section, std::string_view key,
                               std::string_view stored, size_t line)>& f) const;

  // True if Write would give other bytes than the source's.
  bool changed() const { return !replaced_.empty() || !added_.empty(); }

  // Writes the text with every put applied.  False on a read or write
  // error.
  bool Write(Sink* sink) const;

 private:
  // A put over an entry that the source has.
  struct Replacement {
    size_t old_len = 0;
    HeapText stored;
  };
  using Entries = std::vector<std::pair<std::string, HeapText>>;
  // Keys a section lacked, and where they go: in the source, just past the
  // last header or entry line of the section's last block; none for a
  // section the source lacks, added at the end.
  struct Added {
    std::optional<uint64_t> at;
    Entries entries;
  };
  // Where an entry stands in the source.
  struct Location {
    bool section_found = false;
    bool found = false;
    uint64_t value_begin = 0;  // if found: its stored value
    size_t value_len = 0;
    uint64_t add_at = 0;  // if the section is found but not the key: where
                          // keys added to it go
  };

  template <typename F>
  bool Find(std::string_view section, std::string_view key, Location* loc,
            F on_found) const;
  bool Locate(std::string_view section, std::string_view key,
              Location* loc) const;
  bool SourceHolds(const Location& loc, std::string_view stored,
                   bool* same) const;

  const Source* source_ = nullptr;
  SectionIndex headers_;
  std::string eol_ = "\n";  // the file's line ending, for added lines

  std::map<uint64_t, Replacement> replaced_;         // by the value's offset
  std::map<std::string, Added, std::less<>> added_;  // by section
  std::vector<std::string> new_sections_;            // sections added, in order

  // The entry found last: a put after a get of the same key finds it here
  // instead of reading its line again.
  struct Found {
    bool valid = false;
    std::string section, key;
    Location loc;
  };
  mutable Found last_found_;
};

}  // namespace quvask

#endif  // QUVASK_CONFIG_TEXT_H_
