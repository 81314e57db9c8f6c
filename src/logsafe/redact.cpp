// The redaction filter and the secret list it masks.
//
// redact() works in five passes over one line, each on the result of the one before: registered
// secrets, authentication headers, token parameters, secret keys, blobs. Header and key names
// match regardless of ASCII case. Each pass is one scan of its input, whatever the input holds:
// - the header and key names are all found by one scan up front, and their positions are
//   carried through later replacements instead of being searched for again. That is exact
//   because a replacement only ever inserts REDACTED, and no name occurs in it or can span its
//   '<' and '>';
// - keys whose value can never be masked are dropped when found; the values of the others are
//   answered from the run of word characters scanned last, and from stretches an earlier key
//   pass found without a digit, so no run is scanned once per name or per pass;
// - the three token markers, and the registered secrets unless one of them could form around
//   a mask, are each masked in one scan that gives what one pass per marker or secret would.
#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "logsafe/logsafe.h"

namespace logsafe {

// Search tables for the live secrets: a Wu-Manber shift table over byte pairs tells, for most
// positions of a line, that no secret can start within the next few bytes, so a line is cleared
// with far fewer than one look per byte. Secrets are at least MIN_SECRET_BYTES long.
struct SecretList::Set {
  static constexpr uint8_t NONE = 0xFF;

  std::vector<std::string> texts;  // oldest first
  std::vector<bool> loose;         // could occur across or inside an inserted REDACTED
  bool any_loose = false;
  size_t window = 0;               // the shortest secret's length: the part every secret shares
  std::vector<uint8_t> shift;      // by byte pair: how far the window may move on
  std::vector<uint8_t> with_tail;  // by byte pair: the first secret whose window ends in it
  std::vector<uint8_t> next;       // by secret: the next one whose window ends in the same pair

  explicit Set(std::vector<std::string> t) : texts(std::move(t)) {
    window = texts.front().size();
    for (auto& s : texts) window = std::min(window, s.size());
    window = std::min<size_t>(window, 255);
    shift.assign(65536, static_cast<uint8_t>(window - 1));
    with_tail.assign(65536, NONE);
    next.assign(texts.size(), NONE);
    for (size_t k = texts.size(); k-- > 0;) {  // so that each chain is in list order
      const std::string& s = texts[k];
      for (size_t j = 1; j < window; ++j) {
        auto& v = shift[pair(s, j)];
        v = std::min(v, static_cast<uint8_t>(window - 1 - j));
      }
      next[k] = with_tail[pair(s, window - 1)];
      with_tail[pair(s, window - 1)] = static_cast<uint8_t>(k);
    }
    for (auto& s : texts) {
      loose.push_back(s.find_first_of("<>") != std::string::npos ||
                      REDACTED.find(s) != std::string_view::npos);
      any_loose = any_loose || loose.back();
    }
  }

  static uint16_t pair(std::string_view s, size_t end) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[end - 1]) << 8 |
                                 static_cast<unsigned char>(s[end]));
  }

  // Calls found(at, k) for every occurrence of every secret, by position, then by list order.
  template <class Found>
  void each(std::string_view text, Found&& found) const {
    size_t n = text.size(), i = 0;
    while (i + window <= n) {
      uint16_t p = pair(text, i + window - 1);
      if (uint8_t s = shift[p]) {
        i += s;
        continue;
      }
      for (uint8_t k = with_tail[p]; k != NONE; k = next[k]) {
        const auto& t = texts[k];
        if (t.size() <= n - i && std::memcmp(text.data() + i, t.data(), t.size()) == 0) found(i, k);
      }
      ++i;
    }
  }

  // Bit k set when texts[k] occurs in text.
  uint64_t occurring(std::string_view text) const {
    uint64_t bits = 0;
    each(text, [&](size_t, size_t k) { bits |= uint64_t{1} << k; });
    return bits;
  }
};

namespace {

static_assert(MAX_SECRETS <= 64, "occurring() reports secrets as bits of one word");

// The immortal home of SECRETS and PASSING_SECRETS: never destroyed, so redaction stays safe
// during process exit.
union Home {
  SecretList list;
  constexpr Home() : list() {}
  ~Home() {}
};
constinit Home passing_home;
constinit Home home;

// Character classes. All ASCII; every other byte is in none of them.
enum : uint8_t {
  WORD = 1,    // letter, digit, '_' or '-'
  BLOB = 2,    // letter, digit, '+', '/', '=', '_' or '-'
  SEP = 4,     // ' ', '"', '\'', '(', '-', ':', '=', '[' or '_'
  ALNUM = 8,   // letter or digit
  HEX = 16,    // 0-9, a-f, A-F
  DIGIT = 32,  // 0-9
  UPPER = 64,
  LOWER = 128,
};

constexpr std::array<uint8_t, 256> CLASS = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= WORD | BLOB | ALNUM | LOWER;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= WORD | BLOB | ALNUM | UPPER;
  for (int c = '0'; c <= '9'; ++c) t[c] |= WORD | BLOB | ALNUM | DIGIT | HEX;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= HEX, t[c - 'a' + 'A'] |= HEX;
  for (unsigned char c : std::string_view("_-")) t[c] |= WORD | BLOB;
  for (unsigned char c : std::string_view("+/=")) t[c] |= BLOB;
  for (unsigned char c : std::string_view(" \"'(-:=[_")) t[c] |= SEP;
  return t;
}();

// The classes of a byte inside a piece of a blob run: '/' divides pieces, so it has none.
constexpr std::array<uint8_t, 256> PIECE = [] {
  std::array<uint8_t, 256> t = CLASS;
  t['/'] = 0;
  return t;
}();

inline bool is(char c, uint8_t cls) {
  return CLASS[static_cast<unsigned char>(c)] & cls;
}
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The names looked for regardless of case: first the authentication headers, then the keys in
// the order their passes run.
constexpr std::string_view NAMES[] = {
    "authorization", "x-orvantis-", "bearer ",  "x-kor-",   "cookie:", "set-cookie:", "pin", "code",
    "token",         "secret",      "passcode", "password", "otp",     "seed",        "key",
};
constexpr uint8_t HEADERS = 6;  // NAMES[0, HEADERS) are headers, the rest keys
constexpr uint8_t BEARER = 2;   // counts anywhere; the other headers only where a word starts
constexpr size_t NAME_COUNT = std::size(NAMES);

// Code of the three bytes at p, five low bits each. A letter's code is the same in either case,
// so a name's code matches every spelling of it (and a few other texts, which the comparison
// then rules out).
inline uint32_t code3(const unsigned char* p) {
  return (p[0] & 0x1Fu) << 10 | (p[1] & 0x1Fu) << 5 | (p[2] & 0x1Fu);
}

// A name as two words of 8 bytes for comparing 16 bytes of text at once: `fold` sets bit 5 of
// the name's letters, which makes a letter of either case lower case and leaves it as it was
// only for that letter; `mask` covers the name's bytes.
struct NameWords {
  uint64_t word[2], fold[2], mask[2];
};

struct NameTable {
  std::array<uint64_t, 32768 / 64> start{};  // bit set: codes of the names' first three bytes
  std::array<uint16_t, 32768> by_code{};     // names by the code of their first three bytes
  std::array<NameWords, NAME_COUNT> words{};

  bool starts(uint32_t code) const { return start[code >> 6] >> (code & 63) & 1; }
};

const NameTable& name_table() {
  static const NameTable t = [] {
    NameTable t;
    for (size_t k = 0; k < NAME_COUNT; ++k) {
      auto n = reinterpret_cast<const unsigned char*>(NAMES[k].data());
      t.start[code3(n) >> 6] |= uint64_t{1} << (code3(n) & 63);
      t.by_code[code3(n)] |= static_cast<uint16_t>(1u << k);
      unsigned char word[16] = {}, fold[16] = {}, mask[16] = {};
      for (size_t i = 0; i < NAMES[k].size(); ++i) {
        word[i] = n[i];
        fold[i] = n[i] >= 'a' && n[i] <= 'z' ? 0x20 : 0;
        mask[i] = 0xFF;
      }
      std::memcpy(t.words[k].word, word, 16);
      std::memcpy(t.words[k].fold, fold, 16);
      std::memcpy(t.words[k].mask, mask, 16);
    }
    return t;
  }();
  return t;
}

bool name_at(std::string_view text, size_t at, std::string_view name) {
  if (name.size() > text.size() - at) return false;
  for (size_t k = 0; k < name.size(); ++k)
    if (ascii_lower(text[at + k]) != name[k]) return false;
  return true;
}

// name_at for NAMES[k], reading 16 bytes at once where the text has them.
bool name_k_at(std::string_view text, size_t at, size_t k, const NameTable& t) {
  if (text.size() - at < 16) return name_at(text, at, NAMES[k]);
  uint64_t x[2];
  std::memcpy(x, text.data() + at, 16);
  const NameWords& w = t.words[k];
  uint64_t diff = ((x[0] | w.fold[0]) & w.mask[0]) ^ w.word[0];
  if (NAMES[k].size() > 8) diff |= ((x[1] | w.fold[1]) & w.mask[1]) ^ w.word[1];
  return diff == 0;
}

struct Cut {
  size_t from, to;  // replaced by REDACTED
};

// The run of word characters that starts at a position, and whether it holds a digit. The last
// run scanned is remembered, so positions inside it are answered without a second scan: many
// key names inside one long run without a digit ("keykeykey...") cost one scan of the run, not
// one per name. Stretches that earlier key passes found without a digit answer too, so such a
// run is scanned once for all the passes.
class WordRuns {
 public:
  // clean: stretches of the text without a digit, each the tail of a run, by start.
  WordRuns(std::string_view text, const std::vector<Cut>& clean) : text_(text), clean_(clean) {}

  struct Run {
    size_t end;  // the first byte after the run
    bool digit;
  };
  // Linear over a pass as long as `at` does not decrease between calls; earlier positions are
  // answered correctly too, by a fresh scan.
  Run at(size_t at) {
    scanned_clean_ = false;
    if (at < from_ || at > end_) {
      while (clean_at_ < clean_.size() && clean_[clean_at_].to <= at) ++clean_at_;
      from_ = end_ = at;
      last_digit_ = NONE;
      if (clean_at_ < clean_.size() && clean_[clean_at_].from <= at) {
        end_ = clean_[clean_at_].to;
      } else {
        for (; end_ < text_.size() && is(text_[end_], WORD); ++end_)
          if (is(text_[end_], DIGIT)) last_digit_ = end_;
        scanned_clean_ = last_digit_ == NONE;
      }
    }
    return {end_, last_digit_ != NONE && last_digit_ >= at};
  }
  // Whether the last call scanned a stretch, from its position to the run's end, and found no
  // digit.
  bool scanned_clean() const { return scanned_clean_; }

 private:
  static constexpr size_t NONE = std::string_view::npos;
  std::string_view text_;
  const std::vector<Cut>& clean_;
  size_t clean_at_ = 0;  // clean_ before it end before the last position asked
  // [from_, end_) is the tail of a word run and text_[end_] is no word character (or the end).
  size_t from_ = 1, end_ = 0;
  size_t last_digit_ = NONE;  // the last digit in [from_, end_)
  bool scanned_clean_ = false;
};

// Where the value after a key name that ends at a position starts: past up to 4 separators and
// then "is ".
size_t value_at(std::string_view text, size_t v) {
  for (int k = 0; k < 4 && v < text.size() && is(text[v], SEP); ++k) ++v;
  if (text.substr(v, 3) == "is ") v += 3;
  return v;
}

// Where each name occurs, by name (index into NAMES), each list in ascending order. Kept apart by
// name so that a pass looks only at the occurrences of its own name.
using Hits = std::array<std::vector<size_t>, NAME_COUNT>;

// Every occurrence of every name, but for keys whose value can never be masked.
//
// Later passes only replace spans with REDACTED, which holds no digit and whose '<' ends a run
// of word characters, so the run a key pass finds after a key is at most what it is here: a
// key without 4 word characters and a digit after it here never gets its value masked, and its
// pass would do nothing with it. Values start in ascending order, as secret_keys notes, so one
// run remembered answers most of them.
Hits find_names(std::string_view text) {
  Hits hits;
  if (text.size() < 3) return hits;
  const NameTable& t = name_table();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  static const std::vector<Cut> none;
  WordRuns runs(text, none);
  // Keys whose value starts before this, found in a run without a digit from a value's start to
  // its end, have none either: they are dropped at a glance.
  size_t clean_end = 0;
  auto check = [&](size_t at, uint32_t code) {
    for (unsigned m = t.by_code[code]; m; m &= m - 1) {
      auto k = static_cast<uint8_t>(__builtin_ctz(m));
      if (!name_k_at(text, at, k, t)) continue;
      if (k >= HEADERS) {
        // As in secret_keys: the value starts at most 7 bytes (4 separators, "is ") on.
        if (at + NAMES[k].size() + 7 <= clean_end) continue;
        size_t v = value_at(text, at + NAMES[k].size());
        WordRuns::Run run = runs.at(v);
        if (!run.digit) clean_end = run.end;
        if (run.end - v < 4 || !run.digit) continue;
      }
      hits[k].push_back(at);
    }
  };
  // Eight positions are tested before any branch: candidates are rare, so most groups of
  // eight are passed over at once.
  size_t ends = text.size() - 2, at = 0;
  for (; at + 8 <= ends; at += 8) {
    uint32_t code[8];
    unsigned m = 0;
    for (unsigned j = 0; j < 8; ++j) {
      code[j] = code3(p + at + j);
      m |= static_cast<unsigned>(t.starts(code[j])) << j;
    }
    for (; m; m &= m - 1) {
      unsigned j = static_cast<unsigned>(__builtin_ctz(m));
      check(at + j, code[j]);
    }
  }
  for (; at < ends; ++at)
    if (uint32_t code = code3(p + at); t.starts(code)) check(at, code);
  return hits;
}

// Builds the output of one pass from spans of its input and masks, and moves the names found in
// the input to where they are in the output: a name a mask touched is gone, the others shift by
// what the masks before them added or removed. Nothing but the output is stored per mask, so a
// line crowded with masks costs no more memory than its output.
class Edit {
 public:
  // spans: stretches of the input, by start, moved like the names.
  explicit Edit(std::string_view in, Hits* hits = nullptr, std::vector<Cut>* spans = nullptr)
      : in_(in), hits_(hits), spans_(spans) {
    if (hits_)
      for (uint8_t k = 0; k < NAME_COUNT; ++k)
        if (!(*hits_)[k].empty()) {
          next_ = std::min(next_, (*hits_)[k].front());
          open_[open_count_++] = k;
        }
  }
  // Replaces in[from, to) with the mask; calls come in ascending, non-overlapping order.
  void mask(size_t from, size_t to) {
    if (!masked_) out_.reserve(in_.size() + 2 * REDACTED.size());
    masked_ = true;
    if (next_ < to) move_names(from, to);
    if (spans_ && span_ < spans_->size() && (*spans_)[span_].from < to) move_spans(from, to);
    out_.append(in_.substr(done_, from - done_));
    out_ += REDACTED;
    done_ = to;
    shift_ += static_cast<ptrdiff_t>(REDACTED.size()) - static_cast<ptrdiff_t>(to - from);
  }
  bool masked() const { return masked_; }
  // What the masks so far added or removed: a place in the input past them is that much further
  // on in the output.
  ptrdiff_t shift() const { return shift_; }
  // Puts the result into text (the input's owner) and the names' and spans' new places into
  // the hits and spans, when anything was masked. These stay as they were until then.
  void finish(std::string& text) {
    if (!masked_) return;
    if (hits_) {
      move_names(in_.size() + 1, in_.size() + 1);
      *hits_ = std::move(moved_);
    }
    if (spans_) {
      move_spans(in_.size() + 1, in_.size() + 1);
      *spans_ = std::move(moved_spans_);
    }
    out_.append(in_.substr(done_));
    text = std::move(out_);
  }

 private:
  // Moves the names that start before `to`, all clear of the masks so far; those that reach
  // into [from, to) are gone.
  void move_names(size_t from, size_t to) {
    next_ = std::string_view::npos;
    size_t still = 0;
    for (size_t j = 0; j < open_count_; ++j) {
      uint8_t k = open_[j];
      const std::vector<size_t>& list = (*hits_)[k];
      size_t& i = read_[k];
      for (; i < list.size() && list[i] < to; ++i)
        if (list[i] + NAMES[k].size() <= from)
          moved_[k].push_back(static_cast<size_t>(static_cast<ptrdiff_t>(list[i]) + shift_));
      if (i < list.size()) {
        next_ = std::min(next_, list[i]);
        open_[still++] = k;
      }
    }
    open_count_ = still;
  }

  // The same for the spans: each one that starts before `to` lies before [from, to) or is gone.
  void move_spans(size_t from, size_t to) {
    for (; span_ < spans_->size() && (*spans_)[span_].from < to; ++span_)
      if (Cut c = (*spans_)[span_]; c.to <= from)
        moved_spans_.push_back({static_cast<size_t>(static_cast<ptrdiff_t>(c.from) + shift_),
                                static_cast<size_t>(static_cast<ptrdiff_t>(c.to) + shift_)});
  }

  std::string_view in_;
  std::string out_;
  size_t done_ = 0;
  bool masked_ = false;
  Hits* hits_;
  Hits moved_;                              // the names passed so far, at their places in out_
  std::array<size_t, NAME_COUNT> read_{};   // by name: how many of its hits were passed
  std::array<uint8_t, NAME_COUNT> open_{};  // the names with hits not passed yet
  size_t open_count_ = 0;
  size_t next_ = std::string_view::npos;  // the first hit not passed yet
  std::vector<Cut>* spans_;
  std::vector<Cut> moved_spans_;
  size_t span_ = 0;      // how many spans were passed
  ptrdiff_t shift_ = 0;  // what the masks so far added or removed
};

size_t find_at(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

bool replace_all(std::string& text, std::string_view secret) {
  Edit e(text);
  for (size_t at = find_at(text, secret, 0); at != std::string::npos;
       at = find_at(text, secret, at + secret.size()))
    e.mask(at, at + secret.size());
  e.finish(text);
  return e.masked();
}

// Every occurrence of every registered secret, case-sensitive, secret by secret in list order,
// each secret's occurrences from left to right, on the text the secrets before it left.
//
// A secret can appear after a mask only around the inserted REDACTED, and only a loose one can.
// Without loose secrets, what each secret masks is its occurrences in the line as it came that
// no earlier secret's mask touches and its own masks leave whole, so one search finds them all
// and one copy masks them. With loose ones the secrets are masked one by one.
void registered_secrets(std::string& text, const SecretList::Set* set) {
  if (!set) return;
  if (set->any_loose) {
    uint64_t found = set->occurring(text);
    bool masked = false;
    for (size_t k = 0; found && k < set->texts.size(); ++k)
      if ((found >> k & 1) || (masked && set->loose[k]))
        masked = replace_all(text, set->texts[k]) || masked;
    return;
  }
  // Every occurrence, by position. Where none overlaps another, each is masked.
  std::vector<Cut> masks;
  std::vector<uint8_t> whose;
  bool overlap = false;
  set->each(text, [&](size_t i, size_t k) {
    overlap = overlap || (!masks.empty() && i < masks.back().to);
    masks.push_back({i, i + set->texts[k].size()});
    whose.push_back(static_cast<uint8_t>(k));
  });
  if (masks.empty()) return;
  if (overlap) {
    std::array<std::vector<size_t>, MAX_SECRETS> at;  // by secret, ascending
    for (size_t j = 0; j < masks.size(); ++j) at[whose[j]].push_back(masks[j].from);
    std::vector<Cut> mine, merged;
    masks.clear();  // from here on: those of the secrets so far, by position
    for (size_t k = 0; k < set->texts.size(); ++k) {
      if (at[k].empty()) continue;
      mine.clear();
      size_t m = 0, after = 0, size = set->texts[k].size();
      for (size_t i : at[k]) {
        if (i < after) continue;
        while (m < masks.size() && masks[m].to <= i) ++m;
        if (m < masks.size() && masks[m].from < i + size) continue;
        mine.push_back({i, i + size});
        after = i + size;
      }
      merged.clear();
      std::merge(masks.begin(), masks.end(), mine.begin(), mine.end(), std::back_inserter(merged),
                 [](Cut x, Cut y) { return x.from < y.from; });
      std::swap(masks, merged);
    }
  }
  Edit e(text);
  for (Cut c : masks) e.mask(c.from, c.to);
  e.finish(text);
}

// From the first authentication header (or "bearer ") on, only the name and its first space,
// ':' or '=' stay; the value and the rest of the line go.
void auth_header(std::string& text, Hits& hits) {
  size_t first = std::string::npos;
  for (uint8_t name = 0; name < HEADERS; ++name)
    for (size_t at : hits[name])
      if (name == BEARER || at == 0 || !is(text[at - 1], ALNUM)) {
        first = std::min(first, at);
        break;
      }
  if (first == std::string::npos) return;
  size_t end = first;  // a loop, not find_first_of, which makes a call for every byte
  while (end < text.size() && text[end] != ' ' && text[end] != ':' && text[end] != '=') ++end;
  Edit e(text, &hits);
  e.mask(end == text.size() ? end : end + 1, text.size());
  e.finish(text);
}

// The first '=' from a position on. The next few bytes are looked at one by one first: the
// library's search is fast over long stretches but slow to start, and '=' may come thick.
size_t next_eq(std::string_view s, size_t from) {
  for (size_t stop = std::min(s.size(), from + 16); from < stop; ++from)
    if (s[from] == '=') return from;
  return s.find('=', from);
}

// The value after "#t=", "n=" and "t=" (the last two only where a word starts), masked as three
// passes in that order would mask them, in one scan. A value is the run of word characters after
// the marker (and one quote); runs never overlap, and a marker can only be lost to a mask that
// ends with the marker's letter, so each '=' is decided by the text and the mask before it:
//  - a marker's letter at the end of a mask made by its own pass or an earlier one was consumed
//    as a value before its pass saw it; a later pass's mask was not made yet;
//  - the byte before the letter, if masked too, belongs to that same mask, so where it is kept
//    it is the one the marker's pass saw;
//  - the "t=" inside "#t=" shares the value of "#t=", masked already when its pass comes.
void token_params(std::string& text, Hits& hits) {
  enum : uint8_t { HASH_T = 1, N, T };  // the passes, in order
  Edit e(text, &hits);
  size_t mask_end = 0;    // the end of the last mask
  uint8_t mask_pass = 0;  // and the pass it belongs to
  const size_t n = text.size();
  for (size_t eq = next_eq(text, 1); eq != std::string::npos; eq = next_eq(text, eq + 1)) {
    char letter = ascii_lower(text[eq - 1]);
    uint8_t pass;
    if (letter == 't' && eq >= 2 && text[eq - 2] == '#')
      pass = HASH_T;
    else if ((letter == 'n' || letter == 't') && (eq == 1 || !is(text[eq - 2], ALNUM)))
      pass = letter == 'n' ? N : T;
    else
      continue;
    if (mask_end == eq && mask_pass <= pass) continue;
    size_t v = eq + 1;
    if (v < n && (text[v] == '"' || text[v] == '\'')) ++v;
    size_t end = v;
    while (end < n && is(text[end], WORD)) ++end;
    if (end == v) continue;
    e.mask(v, end);
    mask_end = end;
    mask_pass = pass;
    eq = end - 1;  // the value holds no '='
  }
  e.finish(text);
}

// A value of 4 or more word characters holding a digit after a secret-sounding key.
void secret_keys(std::string& text, Hits& hits) {
  // Long stretches without a digit that a pass scanned, at their places in the current text: a
  // mask never lies inside one (it holds a digit), so those a mask touches are simply dropped.
  std::vector<Cut> clean, found, merged;
  for (uint8_t key = HEADERS; key < NAME_COUNT; ++key) {
    Edit e(text, &hits, &clean);
    WordRuns runs(text, clean);
    found.clear();
    const std::vector<size_t>& list = hits[key];
    const size_t size = NAMES[key].size();
    // The values' starts ascend: a key name occurs neither inside itself nor among the
    // separators and "is " skipped after it, so each hit lies past the previous one's start.
    for (auto it = list.begin(); it != list.end();) {
      size_t at = *it, v = value_at(text, at + size);
      WordRuns::Run run = runs.at(v);
      // Later masks of this pass lie past the run, earlier ones before v: the stretch's place in
      // the output is known now.
      if (runs.scanned_clean() && run.end - v >= 16)
        found.push_back({static_cast<size_t>(static_cast<ptrdiff_t>(v) + e.shift()),
                         static_cast<size_t>(static_cast<ptrdiff_t>(run.end) + e.shift())});
      size_t from;  // where the next key may start
      if (run.end - v >= 4 && run.digit) {
        e.mask(v, run.end);
        from = run.end;
      } else if (!run.digit && run.end >= size + 7) {
        // No digit from v to the run's end: a later key whose value starts in the run, as it
        // does while the key lies at least 7 bytes (4 separators, "is ") before the end, has
        // none either.
        from = std::max(at + size, run.end - size - 6);
      } else {
        from = at + size;
      }
      it = from - at > 64 ? std::lower_bound(it + 1, list.end(), from)
                          : std::find_if(it + 1, list.end(), [&](size_t a) { return a >= from; });
    }
    e.finish(text);
    if (!found.empty()) {
      merged.clear();
      std::merge(clean.begin(), clean.end(), found.begin(), found.end(), std::back_inserter(merged),
                 [](Cut x, Cut y) { return x.from < y.from; });
      std::swap(clean, merged);
    }
  }
}

// Whether bytes of these classes (all: the classes every byte has, any: those some byte has) and
// this length look like a blob; see blob_like.
bool looks_like_blob(uint8_t all, uint8_t any, size_t size) {
  if (size < 32) return false;
  if (all & HEX) return true;
  if (any & DIGIT) return true;
  return (any & UPPER) && (any & LOWER) && size >= 40;
}

// Runs of blob characters that look like keys, hashes or tokens, whole or piece by piece.
void blobs(std::string& text) {
  // Neither a run nor any piece of it can look like a blob below 32 bytes, so only runs of 32
  // or more matter. They are found by testing a window of 32 bytes from its end backwards: the
  // first byte outside the class moves the window past it, so most bytes are never looked at.
  constexpr size_t SHORTEST = 32;
  Edit e(text);
  std::vector<Cut> pieces;  // of the current run, those that look like blobs
  size_t n = text.size();
  for (size_t i = 0; i + SHORTEST <= n;) {  // i starts the text or follows a non-blob byte
    size_t j = i + SHORTEST;
    while (j > i && is(text[j - 1], BLOB)) --j;
    if (j > i) {
      i = j;
      continue;
    }
    // One look at each byte of the run gives the classes of its core (the run without its
    // leading and trailing '/'), the core's inner slashes and the pieces between slashes that
    // look like blobs.
    uint8_t all = 0xFF, any = 0;                       // of the bytes other than '/'
    size_t slashes = 0, first = n, last = 0, end = i;  // first, last: of the bytes other than '/'
    pieces.clear();
    for (;;) {
      uint8_t piece_all = 0xFF, piece_any = 0;
      size_t piece = end;
      for (uint8_t k; end < n && ((k = PIECE[static_cast<unsigned char>(text[end])]) & BLOB); ++end)
        piece_all &= k, piece_any |= k;
      if (end > piece) first = std::min(first, piece), last = end - 1;
      if (looks_like_blob(piece_all, piece_any, end - piece)) pieces.push_back({piece, end});
      all &= piece_all;
      any |= piece_any;
      if (end == n || text[end] != '/') break;
      ++slashes, ++end;
    }
    size_t core = first < n ? last + 1 - first : 0;
    size_t inner = core ? slashes - (first - i) - (end - 1 - last) : 0;
    if (inner) all &= CLASS['/'];
    if (inner <= 2 && looks_like_blob(all, any, core)) {
      e.mask(i, end);
    } else {
      for (Cut c : pieces) e.mask(c.from, c.to);
    }
    i = end + 1;
  }
  e.finish(text);
}

}  // namespace

constinit SecretList& SECRETS = home.list;
constinit SecretList& PASSING_SECRETS = passing_home.list;

bool SecretList::add(std::string_view s) {
  if (s.size() < MIN_SECRET_BYTES) return false;
  std::lock_guard lock(mu_);
  std::vector<std::string> texts;
  if (set_) {
    if (std::find(set_->texts.begin(), set_->texts.end(), s) != set_->texts.end()) return false;
    texts = set_->texts;
  }
  texts.emplace_back(s);
  if (texts.size() > MAX_SECRETS) texts.erase(texts.begin());
  set_ = std::make_shared<const Set>(std::move(texts));
  return true;
}

std::vector<std::string> SecretList::list() const {
  auto set = snapshot();
  return set ? set->texts : std::vector<std::string>{};
}

bool SecretList::occurs_in(std::string_view text) const {
  auto set = snapshot();
  return set && set->occurring(text) != 0;
}

std::shared_ptr<const SecretList::Set> SecretList::snapshot() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool blob_like(std::string_view s) {
  if (s.size() < 32) return false;
  uint8_t all = 0xFF, any = 0;
  for (char c : s) {
    uint8_t k = CLASS[static_cast<unsigned char>(c)];
    all &= k;
    any |= k;
  }
  return looks_like_blob(all, any, s.size());
}

std::string redact(std::string_view input) {
  std::string text(input);
  registered_secrets(text, SECRETS.snapshot().get());
  registered_secrets(text, PASSING_SECRETS.snapshot().get());
  Hits hits = find_names(text);
  auth_header(text, hits);
  token_params(text, hits);
  secret_keys(text, hits);
  blobs(text);
  return text;
}

namespace redact_json {

// Containers are copied level by level with a stack of frames on the heap, so a value nested
// however deep costs memory, not call depth. The copy is built shallowly: each container starts
// empty and gets its members in their order as they are reached.
nlohmann::json walk(const nlohmann::json& v) {
  using json = nlohmann::json;
  auto shallow = [](const json& in) -> json {
    if (in.is_string()) return redact(in.get_ref<const std::string&>());
    if (in.is_array()) return json::array();
    if (in.is_object()) return json::object();
    return in;
  };
  struct Frame {
    const json* in;
    json* out;  // stays valid: its parent is not changed while this frame is open
    json::const_iterator next;
  };
  json root = shallow(v);
  std::vector<Frame> open;
  if (v.is_structured() && !v.empty()) open.push_back({&v, &root, v.cbegin()});
  while (!open.empty()) {
    Frame& f = open.back();
    if (f.next == f.in->cend()) {
      open.pop_back();
      continue;
    }
    const json& member = *f.next;
    json* copy;
    if (f.in->is_array()) {
      f.out->push_back(shallow(member));
      copy = &f.out->back();
    } else {
      copy = &((*f.out)[f.next.key()] = shallow(member));
    }
    ++f.next;
    if (member.is_structured() && !member.empty()) open.push_back({&member, copy, member.cbegin()});
  }
  return root;
}

}  // namespace redact_json

}  // namespace logsafe
