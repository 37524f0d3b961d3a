// The one place that instantiates Boost.JSON's event parser: a handler that files
// each member of the message under its key and reads "settings", "games" and their
// nested records straight into their structs, with no intermediate tree. Only
// "signal", whose shape belongs to the browsers, becomes a JSON tree.
#include "wire/message_fields.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string_view>

namespace qv::wire {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Where the parser is: which record the current object or array fills.
enum class Ctx : std::uint8_t {
  root,
  settings,
  battle_code,
  game_list,
  quick_game,
  map_list,
  quick_map,
  signal,  // inside the "signal" tree
  skip,    // a value nobody reads (ignored member, wrong form, faulty record)
};

constexpr std::int8_t kNoMember = -1;
constexpr std::int8_t kTypeMember = -2;
constexpr std::int8_t kUnknownMember = -3;

struct Frame {
  Ctx ctx = Ctx::skip;
  bool ok = true;             // records: no fault so far
  std::uint16_t seen = 0;     // records: bit per member already given
  std::int8_t member = kNoMember;
};

// Member keys of the records, in their declaration order.
constexpr std::string_view kSettingsKeys[] = {"battleCode", "map",   "mapHash", "gameSpeed",
                                              "credits",    "units", "aiPlayers", "bases",
                                              "crates",     "tiberium", "voice"};
// "battleCode", "aiPlayers" and "voice" may be left out.
constexpr std::uint16_t kSettingsRequired = 0x7FF & ~((1u << 0) | (1u << 6) | (1u << 10));
constexpr std::string_view kBattleCodeKeys[] = {"version", "game", "code", "minPlayers", "kit"};
constexpr std::string_view kQuickGameKeys[] = {"game", "engine", "data", "maps"};
constexpr std::string_view kQuickMapKeys[] = {"id", "hash"};

template <std::size_t N>
std::int8_t find_key(const std::string_view (&keys)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (keys[i] == key) return static_cast<std::int8_t>(i);
  return kUnknownMember;
}

std::uint16_t required_mask(Ctx ctx) {
  switch (ctx) {
    case Ctx::settings: return kSettingsRequired;
    case Ctx::battle_code: return 0x1F;
    case Ctx::quick_game: return 0xF;
    case Ctx::quick_map: return 0x3;
    default: return 0;
  }
}

// One scalar as the parser saw it.
struct Scalar {
  ValueKind kind = ValueKind::null;
  bool flag = false;
  std::uint64_t number = 0;      // digits
  std::string_view text;         // string
};

class FieldHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit FieldHandler(MessageFields& out) : out_(out) { frames_.reserve(8); }

  bool root_was_object() const { return root_was_object_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return begin(true, ec); }
  bool on_array_begin(error_code& ec) { return begin(false, ec); }
  bool on_object_end(std::size_t n, error_code&) { return end(true, n); }
  bool on_array_end(std::size_t n, error_code&) { return end(false, n); }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    key(text_);
    text_.clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    Scalar v;
    v.kind = ValueKind::string;
    v.text = text_;
    if (in_signal()) {
      signal_.push_string(text_);
      signal_scalar_done();
    } else {
      scalar(v);
    }
    text_.clear();
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    // "-0" arrives as the integer 0: only the text shows the sign.
    const std::string_view first = number_.empty() ? std::string_view(s.data(), s.size()) : number_;
    const bool negative = !first.empty() && first.front() == '-';
    number_.clear();
    if (in_signal()) {
      signal_.push_int64(i);
      signal_scalar_done();
      return true;
    }
    Scalar v;
    v.kind = negative ? ValueKind::other_number : ValueKind::digits;
    v.number = static_cast<std::uint64_t>(i);
    scalar(v);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    number_.clear();
    if (in_signal()) {
      signal_.push_uint64(u);
      signal_scalar_done();
      return true;
    }
    Scalar v;
    v.kind = ValueKind::digits;
    v.number = u;
    scalar(v);
    return true;
  }
  bool on_double(double d, string_view s, error_code& ec) {
    number_.append(s.data(), s.size());
    if (in_signal()) {
      // A forwarded number must keep the value the browser wrote. Read the text
      // again with a correctly rounded conversion rather than trusting the
      // parser's fast path, and refuse what no double can hold (1e400): it could
      // not be written back.
      double exact = 0;
      auto [ptr, err] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
      if (err == std::errc() && ptr == number_.data() + number_.size()) {
        d = exact;
      }
      number_.clear();
      if (!std::isfinite(d)) {
        ec = boost::json::error::exponent_overflow;
        return false;
      }
      signal_.push_double(d);
      signal_scalar_done();
      return true;
    }
    number_.clear();
    Scalar v;
    v.kind = ValueKind::other_number;
    scalar(v);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    if (in_signal()) {
      signal_.push_bool(b);
      signal_scalar_done();
      return true;
    }
    Scalar v;
    v.kind = ValueKind::boolean;
    v.flag = b;
    scalar(v);
    return true;
  }
  bool on_null(error_code&) {
    if (in_signal()) {
      signal_.push_null();
      signal_scalar_done();
      return true;
    }
    scalar(Scalar{});
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return false; }
  bool on_comment(string_view, error_code&) { return false; }

 private:
  bool in_signal() const {
    if (frames_.empty()) return false;
    const Frame& top = frames_.back();
    return top.ctx == Ctx::signal || (top.ctx == Ctx::root && top.member == static_cast<std::int8_t>(FieldKey::signal));
  }

  // Starting a "signal" value at the top level, scalar or not.
  void start_signal_at_root() { signal_.reset(); }

  // A scalar directly under "signal" is the whole tree.
  void signal_scalar_done() {
    if (frames_.back().ctx == Ctx::root) finish_signal();
  }

  void key(std::string_view k) {
    Frame& top = frames_.back();
    switch (top.ctx) {
      case Ctx::root: {
        if (k == "type") {
          top.member = kTypeMember;
          ++out_.type_count;
          return;
        }
        top.member = find_key(kFieldKeyText, k);
        if (top.member == kUnknownMember) {
          out_.unknown_key = true;
          return;
        }
        FieldValue& field = out_.fields[static_cast<std::size_t>(top.member)];
        if (field.count < 255) ++field.count;
        if (top.member == static_cast<std::int8_t>(FieldKey::signal)) start_signal_at_root();
        return;
      }
      case Ctx::settings: return record_key(top, find_key(kSettingsKeys, k));
      case Ctx::battle_code: return record_key(top, find_key(kBattleCodeKeys, k));
      case Ctx::quick_game: return record_key(top, find_key(kQuickGameKeys, k));
      case Ctx::quick_map: return record_key(top, find_key(kQuickMapKeys, k));
      case Ctx::signal: signal_.push_key(k); return;
      default: return;
    }
  }

  // Unknown and repeated members make a record faulty.
  static void record_key(Frame& top, std::int8_t member) {
    top.member = member;
    if (member < 0 || (top.seen & (1u << member))) {
      top.ok = false;
      return;
    }
    top.seen |= static_cast<std::uint16_t>(1u << member);
  }

  bool begin(bool object, error_code& ec) {
    if (frames_.empty()) {
      // The message itself. The positional array form is not accepted: nothing
      // sends it, and a second way to spell every command is only more to get wrong.
      if (!object) {
        ec = boost::json::error::syntax;
        return false;
      }
      root_was_object_ = true;
      frames_.push_back({Ctx::root});
      return true;
    }
    Frame& top = frames_.back();
    switch (top.ctx) {
      case Ctx::root: return begin_in_root(top, object);
      case Ctx::settings:
        if (top.ok && object && top.member == 0) {
          out_.settings.battle_code.emplace();
          return push(Ctx::battle_code);
        }
        break;
      case Ctx::game_list:
        if (top.ok && object) {
          out_.games.emplace_back();
          return push(Ctx::quick_game);
        }
        break;
      case Ctx::quick_game:
        if (top.ok && !object && top.member == 3) return push(Ctx::map_list);
        break;
      case Ctx::map_list:
        if (top.ok && object) {
          out_.games.back().maps.emplace_back();
          return push(Ctx::quick_map);
        }
        break;
      case Ctx::battle_code:
      case Ctx::quick_map:
        break;  // these records hold scalars only
      case Ctx::signal: return push(Ctx::signal);
      case Ctx::skip: return push(Ctx::skip);
    }
    // A record member or list element of the wrong form.
    top.ok = false;
    return push(Ctx::skip);
  }

  bool begin_in_root(Frame& top, bool object) {
    if (top.member == kTypeMember) {
      out_.type_is_string = false;
      return push(Ctx::skip);
    }
    if (top.member < 0) return push(Ctx::skip);
    FieldValue& field = out_.fields[static_cast<std::size_t>(top.member)];
    const auto key = static_cast<FieldKey>(top.member);
    if (key == FieldKey::signal) return push(Ctx::signal);
    if (key == FieldKey::settings && object) {
      out_.settings = Settings{};
      field.kind = ValueKind::record;
      return push(Ctx::settings);
    }
    if (key == FieldKey::games && !object) {
      out_.games.clear();
      field.kind = ValueKind::record;
      return push(Ctx::game_list);
    }
    field.kind = object ? ValueKind::object : ValueKind::array;
    return push(Ctx::skip);
  }

  bool push(Ctx ctx) {
    frames_.push_back({ctx});
    return true;
  }

  bool end(bool object, std::size_t n) {
    const Frame done = frames_.back();
    frames_.pop_back();
    if (frames_.empty()) return true;  // the message object
    Frame& parent = frames_.back();
    if (done.ctx == Ctx::signal) {
      if (object) {
        signal_.push_object(n);
      } else {
        signal_.push_array(n);
      }
      if (parent.ctx == Ctx::root) finish_signal();
      return true;
    }
    const bool ok = done.ok && (done.seen & required_mask(done.ctx)) == required_mask(done.ctx);
    switch (parent.ctx) {
      case Ctx::root:
        if (done.ctx == Ctx::settings || done.ctx == Ctx::game_list) {
          out_.fields[static_cast<std::size_t>(parent.member)].record_ok = ok;
        }
        break;
      case Ctx::settings:
      case Ctx::game_list:
      case Ctx::quick_game:
      case Ctx::map_list:
        if (!ok) parent.ok = false;
        break;
      default: break;
    }
    return true;
  }

  void finish_signal() {
    out_.signal = signal_.release();
    out_[FieldKey::signal].kind = ValueKind::json;
  }

  void scalar(const Scalar& v) {
    if (frames_.empty()) return;  // a bare scalar is no message; refused at the end
    Frame& top = frames_.back();
    switch (top.ctx) {
      case Ctx::root: return root_scalar(top, v);
      case Ctx::settings: return settings_scalar(top, v);
      case Ctx::battle_code: return battle_code_scalar(top, v);
      case Ctx::quick_game:
        if (!top.ok) return;
        if (top.member >= 0 && top.member < 3 && v.kind == ValueKind::string) {
          auto& game = out_.games.back();
          std::string* targets[] = {&game.game, &game.engine, &game.data};
          targets[top.member]->assign(v.text);
          return;
        }
        top.ok = false;
        return;
      case Ctx::quick_map:
        if (!top.ok) return;
        if (top.member >= 0 && v.kind == ValueKind::string) {
          auto& map = out_.games.back().maps.back();
          (top.member == 0 ? map.id : map.hash).assign(v.text);
          return;
        }
        top.ok = false;
        return;
      case Ctx::game_list:
      case Ctx::map_list:
        top.ok = false;  // a list element that is not an object
        return;
      default: return;
    }
  }

  void root_scalar(Frame& top, const Scalar& v) {
    if (top.member == kTypeMember) {
      out_.type_is_string = v.kind == ValueKind::string;
      if (out_.type_is_string) out_.type.assign(v.text);
      return;
    }
    if (top.member < 0) return;
    if (top.member == static_cast<std::int8_t>(FieldKey::signal)) return;  // handled by in_signal
    FieldValue& field = out_.fields[static_cast<std::size_t>(top.member)];
    field.kind = v.kind;
    field.flag = v.flag;
    field.number = v.number;
    if (v.kind == ValueKind::string) field.text.assign(v.text);
  }

  static bool read_u8(const Scalar& v, std::uint8_t& out) {
    if (v.kind != ValueKind::digits || v.number > 0xFF) return false;
    out = static_cast<std::uint8_t>(v.number);
    return true;
  }

  void settings_scalar(Frame& top, const Scalar& v) {
    if (!top.ok) return;
    Settings& s = out_.settings;
    bool ok = false;
    switch (top.member) {
      case 0:  // "battleCode": null means not set
        ok = v.kind == ValueKind::null;
        if (ok) s.battle_code.reset();
        break;
      case 1:
      case 2:
        ok = v.kind == ValueKind::string;
        if (ok) (top.member == 1 ? s.map : s.map_hash).assign(v.text);
        break;
      case 3: ok = read_u8(v, s.game_speed); break;
      case 4:
        ok = v.kind == ValueKind::digits && v.number <= 0xFFFFFFFFu;
        if (ok) s.credits = static_cast<std::uint32_t>(v.number);
        break;
      case 5: ok = read_u8(v, s.units); break;
      case 6: ok = read_u8(v, s.ai_players); break;
      case 7:
      case 8:
      case 9:
      case 10: {
        ok = v.kind == ValueKind::boolean;
        bool* targets[] = {&s.bases, &s.crates, &s.tiberium, &s.voice};
        if (ok) *targets[top.member - 7] = v.flag;
        break;
      }
      default: break;
    }
    if (!ok) top.ok = false;
  }

  void battle_code_scalar(Frame& top, const Scalar& v) {
    if (!top.ok) return;
    BattleCode& b = *out_.settings.battle_code;
    bool ok = false;
    switch (top.member) {
      case 0: ok = read_u8(v, b.version); break;
      case 1:
      case 2:
      case 4: {
        ok = v.kind == ValueKind::string;
        std::string* target = top.member == 1 ? &b.game : top.member == 2 ? &b.code : &b.kit;
        if (ok) target->assign(v.text);
        break;
      }
      case 3: ok = read_u8(v, b.min_players); break;
      default: break;
    }
    if (!ok) top.ok = false;
  }

  MessageFields& out_;
  std::vector<Frame> frames_;
  boost::json::value_stack signal_;
  std::string text_;    // string or key being assembled from its parts
  std::string number_;  // number text being assembled from its parts
  bool root_was_object_ = false;
};

boost::json::parse_options strict_options() {
  boost::json::parse_options options;
  options.max_depth = kMaxNesting;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

}  // namespace

bool read_message_fields(std::string_view text, MessageFields& out) {
  try {
    boost::json::basic_parser<FieldHandler> parser(strict_options(), out);
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // write_some stops after the one value and its trailing whitespace; anything
    // left over is a second value or stray characters.
    return !ec && parser.done() && used == text.size() && parser.handler().root_was_object();
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace qv::wire
