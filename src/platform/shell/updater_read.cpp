// The updater's readers of outside text: the hub's reply, the offered version and url, and the
// version in a package's Info.plist.
#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/build.h"
#include "platform/shell/updater.h"
#include "platform/url/url.h"

namespace shell {
namespace {

using Json = nlohmann::json;

// A text fit for one log line: control characters and bytes past ASCII become '?'.
std::string shown(std::string_view s) {
  // Only the first 200 bytes are kept, so an error text that quotes outside input stays short
  // however long that input is.
  std::string out(s.substr(0, 200));
  // The work is by byte, not by character: a two-byte UTF-8 letter comes out as two question
  // marks, and DEL (0x7F) is replaced as well.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return out;
}

// Takes the three texts of the top object from SAX events; refuses a key named twice in any
// object, and a top level that is not an object.
class OfferSax final : public nlohmann::json_sax<Json> {
 public:
  // Scalars other than text all report value(false), which refuses them only where one of the
  // three keys awaits its value; under other keys or deeper down they pass.
  bool null() override { return value(false); }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t& v) override {
    // The copy must come before value(true), which clears slot_ once the awaited value has
    // arrived.
    if (keys_.size() == 1 && slot_) *slot_ = v;
    return value(true);
  }
  bool binary(binary_t&) override { return value(false); }
  bool start_object(std::size_t) override {
    // The first object is the document itself and no value of anything, so it skips value(). A
    // later one is judged like any non-text value: an object under the key url is refused.
    if (started_ && !value(false)) return false;
    started_ = true;
    // Each open object gets its own set of names, so the size of keys_ is the nesting depth, and a
    // nested object may use the name version again without clashing with the top one.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second)
      return refuse(fmt::format("reply: duplicate field `{}`", shown(k)));
    // Both are reset for each key, so that the value of a skipped key is neither stored nor
    // checked against an earlier one.
    slot_ = nullptr;
    key_.clear();
    if (keys_.size() == 1) {
      if (k == "version") slot_ = &offer_.version;
      if (k == "url") slot_ = &offer_.url;
      if (k == "signature") slot_ = &offer_.signature;
      if (slot_) key_ = k;
    }
    return true;
  }
  bool end_object() override {
    // Names that follow a nested object are again compared with those of the enclosing object.
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    // The array itself is judged first, while arrays_ still has the count from outside it;
    // otherwise an array given for one of the three keys would pass unnoticed.
    if (!value(false)) return false;
    ++arrays_;
    return true;
  }
  bool end_array() override {
    --arrays_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The parser reports syntax faults here; a text already set by refuse() is kept.
    if (error_.empty()) error_ = fmt::format("reply: not JSON ({})", ex.what());
    return false;
  }

  const std::string& error() const { return error_; }
  const Offer& offer() const { return offer_; }
  const std::set<std::string>& top_keys() const { return top_; }

 private:
  // A value begins. At the top level only an object may stand; directly in the top object, a
  // value of one of the three keys must be text.
  bool value(bool text) {
    // Nothing has been opened yet, so this value is the whole document: a bare text or an array
    // ends here, and an object never does because start_object skips this call.
    if (!started_) {
      started_ = true;
      return refuse("reply: not a JSON object");
    }
    if (keys_.size() == 1 && arrays_ == 0 && !key_.empty()) {
      if (!text) return refuse(fmt::format("reply: `{}` is not text", key_));
      // A name is recorded only once its text has arrived. An empty text counts as present, so
      // read_offer reports only keys that are truly absent as missing.
      top_.insert(key_);
      key_.clear();
      slot_ = nullptr;
    }
    return true;
  }
  bool refuse(std::string text) {
    error_ = std::move(text);
    // A handler that returns false makes the parser stop, so no later event can overwrite this
    // text.
    return false;
  }

  bool started_ = false;
  std::vector<std::set<std::string>> keys_;
  size_t arrays_ = 0;
  std::string key_;  // one of the three, while its value is awaited
  // Points into this object's own offer_, and is set only between one of the three keys in the top
  // object and its value.
  std::string* slot_ = nullptr;
  Offer offer_;
  std::set<std::string> top_;
  std::string error_;
};

// Accepts one or more digit runs joined by single dots. Leading zeros pass, as in 0.2.017; the
// length is left to the caller.
bool digits_and_dots(std::string_view v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  char prev = 0;
  for (char c : v) {
    // A dot is refused only after another dot, any other character unless it is a digit: 0..3
    // fails at its second dot.
    if (c == '.' ? prev == '.' : !(c >= '0' && c <= '9')) return false;
    prev = c;
  }
  return true;
}

// The numbers as views into v, so the text must outlive them. Leading zeros go but the last digit
// stays: 017 gives 17 and 000 gives 0. An empty text gives one empty piece.
std::vector<std::string_view> pieces(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    size_t dot = v.find('.');
    std::string_view p = v.substr(0, dot);
    while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
    out.push_back(p);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

Result<Offer> read_offer(std::string_view body) {
  OfferSax sax;
  bool ok = false;
  // An exception thrown while parsing becomes an error value, as the callers expect of every
  // fault.
  try {
    ok = Json::sax_parse(body, &sax, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return fail(fmt::format("reply: not JSON ({})", e.what()));
  }
  if (!ok) return fail(sax.error().empty() ? "reply: not JSON" : sax.error());
  // Looked at only after the whole body has parsed, in this order: an empty object is reported as
  // missing version.
  for (const char* k : {"version", "url", "signature"})
    if (!sax.top_keys().contains(k)) return fail(fmt::format("reply: missing `{}`", k));
  return sax.offer();
}

Result<void> check_offer(const Offer& offer) {
  // The length comes first, so an overlong version is never quoted in the error.
  if (offer.version.size() > kMaxVersion)
    return fail(fmt::format("reply: version is longer than {} characters", kMaxVersion));
  if (!digits_and_dots(offer.version))
    return fail(
        fmt::format("reply: version `{}` is not numbers separated by dots", shown(offer.version)));
  auto u = url::parse(offer.url);
  // A text that does not parse is caught by the first test, before u is read. In a url with user
  // info the host is what follows the at sign, so a familiar name in front of it does not help.
  if (!u || u->scheme() != "https" || !base::company_host(u->host()) || !u->username().empty() ||
      !u->password().empty())
    return fail(fmt::format("reply: package url `{}` is not https on {}", shown(offer.url),
                            build::kCompanyDomain));
  // Only the plain form, which every URL parser reads alike: the HTTP client must reach the
  // host that was checked here.
  if (u->href() != offer.url)
    return fail(fmt::format("reply: package url `{}` is not in its plain form `{}`",
                            shown(offer.url), shown(u->href())));
  return {};
}

// Both must be digits and dots already, since nothing is checked here. The numbers are never
// converted, so no length of digits can overflow.
bool newer(std::string_view a, std::string_view b) {
  auto pa = pieces(a), pb = pieces(b);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    // Without leading zeros the number with more digits is the larger: 100 beats 99 by three
    // digits to two. Only for equal lengths does comparing the characters give the numeric order.
    if (pa[i].size() != pb[i].size()) return pa[i].size() > pb[i].size();
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return pa.size() > pb.size();
}

namespace {

// Just enough of XML for a property list: the declaration, a DOCTYPE without an internal
// subset, comments, elements with attributes, text and the five named and numeric character
// references. CDATA and processing instructions inside the document are refused.
class PlistScan {
 public:
  explicit PlistScan(std::string_view xml) : s_(xml) {}

  // Walks from one tag to the next and may run once per object, since pos_ only moves forward.
  // element() consumes a leaf together with its closing tag, so stack_ holds open containers only
  // and closing tags met here belong to those.
  Result<std::string> run() {
    if (s_.starts_with("bplist")) return fail("Info.plist is not an XML property list");
    if (s_.starts_with("\xEF\xBB\xBF")) s_.remove_prefix(3);
    bool seen_root = false;
    while (true) {
      size_t lt = s_.find('<', pos_);
      // Checked before the loop may end, so that stray text after the last tag is refused too.
      if (!blank(s_.substr(pos_, lt == std::string_view::npos ? s_.npos : lt - pos_)))
        return bad("text outside an element");
      if (lt == std::string_view::npos) break;
      pos_ = lt;
      if (at("<?")) {
        if (seen_root) return bad("a processing instruction");
        if (!skip_past("?>")) return bad("an unclosed declaration");
      } else if (at("<!--")) {
        if (!skip_past("-->")) return bad("an unclosed comment");
      } else if (at("<!")) {
        size_t gt = s_.find('>', pos_);
        if (seen_root || gt == std::string_view::npos) return bad("a misplaced DOCTYPE");
        // Entities could be declared only in such a subset, so refusing it leaves text_until with
        // its fixed list of references. The bracket stands before the first closing angle even
        // when the subset has declarations of its own.
        if (s_.substr(pos_, gt - pos_).find('[') != std::string_view::npos)
          return bad("a DOCTYPE with an internal subset");
        pos_ = gt + 1;
      } else if (at("</")) {
        auto name = tag_name(pos_ + 2);
        size_t gt = s_.find('>', pos_);
        // The missing closing angle must be ruled out before gt is used in the subtraction below.
        if (stack_.empty() || name != stack_.back() || gt == std::string_view::npos ||
            !blank(s_.substr(pos_ + 2 + name.size(), gt - pos_ - 2 - name.size())))
          return bad("a closing tag that closes nothing open");
        stack_.pop_back();
        pos_ = gt + 1;
      } else {
        if (seen_root && stack_.empty()) return bad("a second root element");
        seen_root = true;
        if (auto r = element(); !r) return fail(r.error());
      }
    }
    if (!seen_root) return fail("Info.plist is not an XML property list");
    if (!stack_.empty()) return bad("an unclosed element");
    if (!top_dict_) return fail("Info.plist: the top level is not a dictionary");
    if (!found_) return fail("Info.plist has no CFBundleShortVersionString");
    return *found_;
  }

 private:
  static constexpr std::string_view kKey = "CFBundleShortVersionString";
  // At most 256 containers may be open at once; the 257th is refused, which bounds stack_ for any
  // input.
  static constexpr size_t kMaxDepth = 256;

  static bool blank(std::string_view t) {
    return std::all_of(t.begin(), t.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  }
  bool at(std::string_view p) const { return s_.substr(pos_).starts_with(p); }
  bool skip_past(std::string_view end) {
    size_t e = s_.find(end, pos_);
    if (e == std::string_view::npos) return false;
    pos_ = e + end.size();
    return true;
  }
  // Takes ASCII letters only and returns an empty view when there is none, which element() refuses
  // as a broken tag.
  std::string_view tag_name(size_t from) const {
    size_t e = from;
    while (e < s_.size() && ((s_[e] >= 'a' && s_[e] <= 'z') || (s_[e] >= 'A' && s_[e] <= 'Z'))) ++e;
    return s_.substr(from, e - from);
  }
  static std::unexpected<std::string> bad(std::string_view what) {
    return fail(fmt::format("Info.plist is malformed ({})", what));
  }

  // The text of a leaf element up to its closing tag, references decoded.
  Result<std::string> text_until(std::string_view name) {
    std::string close = fmt::format("</{}>", name);
    size_t e = s_.find(close, pos_);
    if (e == std::string_view::npos) return bad("an unclosed element");
    std::string_view raw = s_.substr(pos_, e - pos_);
    pos_ = e + close.size();
    if (raw.find('<') != std::string_view::npos) return bad("markup inside a text element");
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      size_t semi = raw.find(';', i);
      if (semi == std::string_view::npos) return bad("a bad character reference");
      std::string_view ref = raw.substr(i + 1, semi - i - 1);
      // The loop's own increment then steps past the semicolon.
      i = semi;
      if (ref == "lt")
        out += '<';
      else if (ref == "gt")
        out += '>';
      else if (ref == "amp")
        out += '&';
      else if (ref == "quot")
        out += '"';
      else if (ref == "apos")
        out += '\'';
      else if (ref.size() >= 2 && ref.size() <= 5 && ref[0] == '#') {
        // Numeric references are kept to ASCII: a version or a key never needs more.
        bool hexa = ref[1] == 'x';
        // Cannot overflow: a reference has at most five characters, so the largest values are 9999
        // and hexadecimal FFF. For the reference #x31 the sum is 3 * 16 + 1 = 49, the digit 1.
        unsigned v = 0;
        std::string_view digits = ref.substr(hexa ? 2 : 1);
        if (digits.empty()) return bad("a bad character reference");
        for (char c : digits) {
          int d = (c >= '0' && c <= '9')         ? c - '0'
                  : hexa && c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : hexa && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
          if (d < 0) return bad("a bad character reference");
          v = v * (hexa ? 16 : 10) + static_cast<unsigned>(d);
        }
        if (v == 0 || v >= 0x80) return bad("a character reference past ASCII");
        out += static_cast<char>(v);
      } else {
        return bad("a bad character reference");
      }
    }
    return out;
  }

  // At "<name ...>" or "<name .../>".
  Result<void> element() {
    auto name = tag_name(pos_ + 1);
    size_t gt = s_.find('>', pos_);
    if (name.empty() || gt == std::string_view::npos) return bad("a broken tag");
    std::string_view rest = s_.substr(pos_ + 1 + name.size(), gt - pos_ - 1 - name.size());
    bool empty = rest.ends_with('/');
    if (empty) rest.remove_suffix(1);
    // The name ends at the first character that is not a letter, so a tag dict2 reads as dict
    // followed by 2 and is refused here instead of passing for a dict.
    if (!rest.empty() && !blank(rest.substr(0, 1))) return bad("a broken tag");
    pos_ = gt + 1;

    // Taken before this element is pushed: it asks whether the element stands directly in the top
    // dictionary, so a nested dict there counts as a value while its own keys do not count.
    const bool in_top = stack_.size() == 2 && stack_[0] == "plist" && stack_[1] == "dict";
    const bool container = name == "plist" || name == "dict" || name == "array";
    const bool leaf = name == "key" || name == "string" || name == "integer" || name == "real" ||
                      name == "date" || name == "data" || name == "true" || name == "false";
    if (!container && !leaf) return bad(fmt::format("unknown element `{}`", name));
    if ((name == "plist") != stack_.empty()) return bad("`plist` is not the root element");
    if (stack_.size() == 1 && name == "dict") top_dict_ = true;

    std::string text;
    // Every leaf is read, even one whose text is not wanted, because this moves pos_ past its
    // closing tag and refuses bad references anywhere in the list.
    if (leaf && !empty) {
      auto t = text_until(name);
      if (!t) return fail(t.error());
      text = std::move(*t);
    }
    // Keys and values must alternate here. A key sets awaiting_, and the next element, container
    // or leaf, clears it.
    if (in_top) {
      if (name == "key") {
        if (awaiting_) return bad("a key without a value");
        awaiting_ = true;
        is_ours_ = text == kKey;
      } else {
        if (!awaiting_) return bad("a value without a key");
        awaiting_ = false;
        if (is_ours_) {
          if (name != "string")
            return fail("Info.plist: CFBundleShortVersionString is not a string");
          if (found_) return fail("Info.plist names CFBundleShortVersionString twice");
          // An empty string element gives an empty version, which is found and not missing;
          // comparing it with the offer is up to the caller.
          found_ = text;
        }
      }
    } else if (name == "key" && (stack_.empty() || stack_.back() != "dict")) {
      return bad("a key outside a dictionary");
    }
    // An empty container has no closing tag to come, so pushing it would leave it open to the end.
    if (container && !empty) {
      if (stack_.size() >= kMaxDepth) return bad("nested too deeply");
      stack_.push_back(std::string(name));
    }
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<std::string> stack_;
  bool top_dict_ = false;
  bool awaiting_ = false;
  bool is_ours_ = false;
  std::optional<std::string> found_;
};

}  // namespace

Result<std::string> plist_short_version(std::string_view xml) {
  return PlistScan(xml).run();
}

}  // namespace shell
