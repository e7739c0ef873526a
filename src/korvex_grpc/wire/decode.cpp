// Decoding of wire messages with the protocol's checks and error texts. The
// bytes are walked once against rules built from the message's descriptor
// (a table per type, indexed by field number) to find the first fault and the
// fields enclosing it; only bytes that pass are handed to the protobuf
// parser. A received gRPC message is walked and parsed in place, slice by
// slice: the walk copies nothing but a string that straddles two slices.
#include "korvex_grpc/wire/decode.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "korvex_base/text.hpp"

namespace korvex_grpc::wire {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

std::string_view wire_type_name(std::uint32_t w) {
  switch (w) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    default: return "ThirtyTwoBit";
  }
}

enum class Kind : std::uint8_t { Unknown, Scalar, String, Bytes, Message, Group };

}  // namespace

// What the walk looks at for every field, kept to 16 bytes.
struct FieldRule {
  Kind kind = Kind::Unknown;
  std::uint8_t wire = kVarint;  // the one it must arrive with (packed records aside)
  bool packable = false;        // a repeated number, which may also come packed
  std::uint32_t number = 0;
  const DecodeRules* nested = nullptr;
};

static_assert(sizeof(FieldRule) == 16);

// The segment a fault inside a field adds.
struct Segment {
  std::string_view message;
  std::string_view field;
};

struct DecodeRules {
  // Field numbers up to this are looked up by index.
  static constexpr std::uint32_t kDenseLimit = 256;

  std::vector<FieldRule> dense;                             // by field number
  std::vector<std::pair<std::uint32_t, FieldRule>> sparse;  // above the dense limit, sorted
  // None for the fields of a map entry, which are named by their map field
  // one level up.
  std::vector<std::pair<std::uint32_t, Segment>> segments;

  const FieldRule* find(std::uint32_t number) const {
    if (number < dense.size()) [[likely]] {
      const FieldRule& r = dense[number];
      return r.kind == Kind::Unknown ? nullptr : &r;
    }
    auto it = std::lower_bound(sparse.begin(), sparse.end(), number,
                               [](const auto& entry, std::uint32_t n) { return entry.first < n; });
    return it != sparse.end() && it->first == number ? &it->second : nullptr;
  }

  const Segment* segment(std::uint32_t number) const {
    for (const auto& [n, seg] : segments) {
      if (n == number) return &seg;
    }
    return nullptr;
  }
};

namespace {

std::uint8_t expected_wire(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

class RuleBook {
 public:
  const DecodeRules& rules(const Descriptor* type) {
    std::lock_guard lock(mu_);
    return build(type);
  }

 private:
  // Called with the lock held. A type is registered before its fields are
  // filled in, so a type that nests itself refers to its own rules.
  const DecodeRules& build(const Descriptor* type) {
    if (auto it = book_.find(type); it != book_.end()) return *it->second;
    auto& slot = book_[type];
    slot = std::make_unique<DecodeRules>();
    DecodeRules& r = *slot;
    const bool map_entry = type->options().map_entry();
    std::uint32_t top = 0;
    for (int i = 0; i < type->field_count(); ++i) {
      top = std::max(top, static_cast<std::uint32_t>(type->field(i)->number()));
    }
    r.dense.resize(std::min(top, DecodeRules::kDenseLimit - 1) + 1);
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* f = type->field(i);
      FieldRule rule;
      rule.number = static_cast<std::uint32_t>(f->number());
      rule.wire = expected_wire(f);
      switch (f->type()) {
        case FieldDescriptor::TYPE_STRING: rule.kind = Kind::String; break;
        case FieldDescriptor::TYPE_BYTES: rule.kind = Kind::Bytes; break;
        case FieldDescriptor::TYPE_MESSAGE: rule.kind = Kind::Message; break;
        case FieldDescriptor::TYPE_GROUP: rule.kind = Kind::Group; break;
        default: rule.kind = Kind::Scalar; break;
      }
      rule.packable = f->is_repeated() && rule.kind == Kind::Scalar;
      if (!map_entry) {
        const auto* oneof = f->real_containing_oneof();
        r.segments.emplace_back(rule.number,
                                Segment{type->name(), oneof != nullptr ? oneof->name() : f->name()});
      }
      if (rule.kind == Kind::Message) rule.nested = &build(f->message_type());
      const auto number = static_cast<std::uint32_t>(f->number());
      if (number < r.dense.size()) {
        r.dense[number] = rule;
      } else {
        r.sparse.emplace_back(number, rule);
      }
    }
    std::sort(r.sparse.begin(), r.sparse.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return r;
  }

  std::mutex mu_;
  std::unordered_map<const Descriptor*, std::unique_ptr<DecodeRules>> book_;
};

RuleBook& rule_book() {
  static RuleBook* book = new RuleBook();  // never destroyed: rules are handed out for good
  return *book;
}

// A fault and the fields it lies in, innermost first.
struct Fault {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

struct Span {
  const std::uint8_t* data;
  std::size_t size;
};

// Up to this many slices are listed without an allocation.
constexpr std::size_t kInlineSpans = 8;

class Spans {
 public:
  void add(const void* data, std::size_t size) {
    const Span s{static_cast<const std::uint8_t*>(data), size};
    if (count_ < kInlineSpans) {
      inline_[count_] = s;
    } else {
      if (count_ == kInlineSpans) more_.assign(inline_, inline_ + kInlineSpans);
      more_.push_back(s);
    }
    ++count_;
    total_ += size;
  }
  const Span* data() const { return count_ <= kInlineSpans ? inline_ : more_.data(); }
  std::size_t count() const { return count_; }
  std::size_t total() const { return total_; }

 private:
  Span inline_[kInlineSpans];
  std::vector<Span> more_;
  std::size_t count_ = 0;
  std::size_t total_ = 0;
};

// Walks the bytes of one message. Every step answers true to go on; false
// once a fault is found, which is then in fault() with the fields enclosing
// it. Strings are checked for UTF-8 only when asked: the parser checks them
// too, so a first walk leaves that to it and a second finds the string at
// fault when the parser refuses.
class Walker {
 public:
  Walker(const Spans& spans, bool check_utf8)
      : spans_(spans.data()), count_(spans.count()), after_(spans.total()), check_utf8_(check_utf8) {
    if (count_ > 0) enter(0);
  }

  // The fields of a message up to `limit` bytes before the end (0 for the
  // outermost message), with `budget` nesting levels left.
  bool message(const DecodeRules& rules, std::size_t limit, int budget) {
    while (remaining() > limit) {
      std::uint32_t tag = 0, wire = 0;
      if (!key(tag, wire)) return false;
      const FieldRule* field = rules.find(tag);
      if (field == nullptr) {
        if (!skip(tag, wire, budget)) return false;
        continue;
      }
      if (!known_field(*field, wire, budget)) [[unlikely]] {
        if (const Segment* seg = rules.segment(tag)) fault_.fields.emplace_back(seg->message, seg->field);
        return false;
      }
    }
    return true;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_) + after_; }
  // The fewest nesting levels that were left anywhere in the walk.
  int lowest_budget() const { return lowest_budget_; }
  const Fault& fault() const { return fault_; }

 private:
  [[gnu::cold, gnu::noinline]] bool fail(std::string description) {
    fault_.description = std::move(description);
    return false;
  }

  void enter(std::size_t i) {
    idx_ = i;
    at_ = spans_[i].data;
    end_ = at_ + spans_[i].size;
    after_ -= spans_[i].size;
  }

  // Moves on to the next slice that has bytes; false at the end.
  bool refill() {
    while (idx_ + 1 < count_) {
      enter(idx_ + 1);
      if (at_ != end_) return true;
    }
    return false;
  }

  bool varint(std::uint64_t& out) {
    if (at_ != end_ && *at_ < 0x80) [[likely]] {
      out = *at_++;
      return true;
    }
    out = 0;
    const std::size_t in_slice = static_cast<std::size_t>(end_ - at_);
    for (std::size_t i = 0; i < 10; ++i) {
      if (i == in_slice) [[unlikely]]
        return varint_slow(out);
      const std::uint8_t b = at_[i];
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        if (i == 9 && b >= 2) break;  // above 64 bits
        at_ += i + 1;
        return true;
      }
    }
    return fail("invalid varint");
  }

  // A varint near the end of a slice, perhaps reaching into the next.
  [[gnu::noinline]] bool varint_slow(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (at_ == end_ && !refill()) break;
      const std::uint8_t b = *at_++;
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        if (i == 9 && b >= 2) break;  // above 64 bits
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(std::uint32_t& tag, std::uint32_t& wire) {
    std::uint64_t k = 0;
    if (!varint(k)) return false;
    if (k > std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
      return fail(fmt::format("invalid key value: {}", k));
    wire = static_cast<std::uint32_t>(k & 7);
    if (wire > kThirtyTwoBit) [[unlikely]]
      return fail(fmt::format("invalid wire type value: {}", wire));
    tag = static_cast<std::uint32_t>(k) >> 3;
    if (tag == 0) [[unlikely]]
      return fail("invalid tag value: 0");
    return true;
  }

  bool advance(std::uint64_t n) {
    if (n <= static_cast<std::uint64_t>(end_ - at_)) [[likely]] {
      at_ += n;
      return true;
    }
    if (n > remaining()) return fail("buffer underflow");
    while (n > static_cast<std::uint64_t>(end_ - at_)) {
      n -= static_cast<std::uint64_t>(end_ - at_);
      at_ = end_;
      refill();
    }
    at_ += n;
    return true;
  }

  // A length prefix whose bytes must be present; `limit` is what remains
  // once they are read.
  bool length_prefix(std::size_t& limit, std::uint64_t& len) {
    if (!varint(len)) return false;
    const std::size_t left = remaining();
    if (len > left) [[unlikely]]
      return fail("buffer underflow");
    limit = left - static_cast<std::size_t>(len);
    return true;
  }

  // A length-delimited string, which must be UTF-8.
  bool text() {
    std::size_t limit = 0;
    std::uint64_t len = 0;
    if (!length_prefix(limit, len)) return false;
    if (!check_utf8_) return advance(len);
    std::string_view s;
    if (len <= static_cast<std::uint64_t>(end_ - at_)) {
      s = std::string_view(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(len));
      at_ += len;
    } else {
      // Across slices: gathered, the one copy a walk makes.
      straddling_.clear();
      while (remaining() > limit) {
        if (at_ == end_) refill();
        const std::size_t take = std::min(static_cast<std::size_t>(end_ - at_), remaining() - limit);
        straddling_.append(reinterpret_cast<const char*>(at_), take);
        at_ += take;
      }
      s = straddling_;
    }
    if (!korvex_base::is_utf8(s)) return fail("invalid string value: data is not UTF-8 encoded");
    return true;
  }

  bool skip(std::uint32_t tag, std::uint32_t wire, int budget) {
    if (budget <= 0) return fail("recursion limit reached");
    std::uint64_t v = 0;
    switch (wire) {
      case kVarint: return varint(v);
      case kThirtyTwoBit: return advance(4);
      case kSixtyFourBit: return advance(8);
      case kLengthDelimited: {
        std::size_t limit = 0;
        return length_prefix(limit, v) && advance(v);
      }
      case kStartGroup:
        lowest_budget_ = std::min(lowest_budget_, budget - 1);
        for (;;) {
          std::uint32_t inner_tag = 0, inner_wire = 0;
          if (!key(inner_tag, inner_wire)) return false;
          if (inner_wire == kEndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_tag, inner_wire, budget - 1)) return false;
        }
      default: return fail("unexpected end group tag");
    }
  }

  [[gnu::cold, gnu::noinline]] bool wrong_wire(std::uint32_t got, std::uint32_t expected) {
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(got), wire_type_name(expected)));
  }

  // One value of a scalar field whose wire type has been checked.
  bool scalar(std::uint32_t wire) {
    std::uint64_t v = 0;
    if (wire == kVarint) return varint(v);
    return advance(wire == kSixtyFourBit ? 8 : 4);
  }

  bool nested(const DecodeRules& rules, int budget) {
    if (budget <= 0) [[unlikely]]
      return fail("recursion limit reached");
    lowest_budget_ = std::min(lowest_budget_, budget - 1);
    std::size_t limit = 0;
    std::uint64_t len = 0;
    if (!length_prefix(limit, len)) return false;
    if (!message(rules, limit, budget - 1)) return false;
    if (remaining() != limit) [[unlikely]]
      return fail("delimited length exceeded");
    return true;
  }

  bool known_field(const FieldRule& f, std::uint32_t wire, int budget) {
    if (f.packable && wire == kLengthDelimited) {
      std::size_t limit = 0;
      std::uint64_t len = 0;
      if (!length_prefix(limit, len)) return false;
      while (remaining() > limit) {
        if (!scalar(f.wire)) return false;
      }
      if (remaining() != limit) return fail("delimited length exceeded");
      return true;
    }
    if (wire != f.wire) [[unlikely]]
      return wrong_wire(wire, f.wire);
    switch (f.kind) {
      case Kind::String: return text();
      case Kind::Bytes: {
        std::size_t limit = 0;
        std::uint64_t len = 0;
        return length_prefix(limit, len) && advance(len);
      }
      case Kind::Message: return nested(*f.nested, budget);
      case Kind::Group: return skip(f.number, wire, budget);
      default: return scalar(f.wire);
    }
  }

  const Span* spans_;
  std::size_t count_;
  std::size_t idx_ = 0;
  const std::uint8_t* at_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::size_t after_;  // bytes in the slices after the current one
  bool check_utf8_;
  int lowest_budget_ = kDecodeNestingBudget;
  Fault fault_;
  std::string straddling_;
};

// The slices of a walked message, for the parser.
class SpansInput final : public google::protobuf::io::ZeroCopyInputStream {
 public:
  explicit SpansInput(const Spans& spans) : spans_(spans.data()), count_(spans.count()) {}

  bool Next(const void** data, int* size) override {
    if (backed_up_ > 0) {
      const Span& s = spans_[idx_ - 1];
      *data = s.data + s.size - backed_up_;
      *size = backed_up_;
      backed_up_ = 0;
      return true;
    }
    if (idx_ == count_) return false;
    const Span& s = spans_[idx_++];
    *data = s.data;
    *size = static_cast<int>(s.size);
    read_ += static_cast<std::int64_t>(s.size);
    return true;
  }
  void BackUp(int count) override { backed_up_ = count; }
  bool Skip(int count) override {
    const void* data = nullptr;
    int size = 0;
    while (Next(&data, &size)) {
      if (size >= count) {
        BackUp(size - count);
        return true;
      }
      count -= size;
    }
    return false;
  }
  std::int64_t ByteCount() const override { return read_ - backed_up_; }

 private:
  const Span* spans_;
  std::size_t count_;
  std::size_t idx_ = 0;
  int backed_up_ = 0;
  std::int64_t read_ = 0;
};

std::string fault_text(const Fault& f) {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : f.fields) fmt::format_to(std::back_inserter(out), "{}.{}: ", message, field);
  out += f.description;
  return out;
}

// The parser's own nesting limit, where the walk has come close to it: the
// walk has enforced the budget, and the parser must not refuse what it
// accepted.
constexpr int kParserNestingLimit = 4 * kDecodeNestingBudget + 8;
// Walks that kept more levels than this in hand fit the parser's default.
constexpr int kShallowBudget = kDecodeNestingBudget / 2;

[[gnu::cold, gnu::noinline]] tl::unexpected<ProtocolError> refused(const Fault& f) {
  return tl::unexpected(ProtocolError::decode(fault_text(f)));
}

// Partial: the protocol has no required fields to check.
bool parse(const Spans& spans, google::protobuf::Message& out, bool shallow) {
  if (spans.count() <= 1) {
    const auto* data = spans.count() == 1 ? spans.data()[0].data : nullptr;
    const int size = static_cast<int>(spans.total());
    if (shallow) return out.ParsePartialFromArray(data, size);
    google::protobuf::io::CodedInputStream input(data, size);
    input.SetRecursionLimit(kParserNestingLimit);
    return out.ParsePartialFromCodedStream(&input);
  }
  SpansInput stream(spans);
  if (shallow) return out.ParsePartialFromZeroCopyStream(&stream);
  google::protobuf::io::CodedInputStream input(&stream);
  input.SetRecursionLimit(kParserNestingLimit);
  return out.ParsePartialFromCodedStream(&input);
}

// The parser clears `out` before it fills it; a refusal clears it too.
tl::expected<void, ProtocolError> decode_spans(const Spans& spans, google::protobuf::Message& out,
                                               const DecodeRules& rules) {
  if (spans.total() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    out.Clear();
    return tl::unexpected(ProtocolError::decode("failed to decode Protobuf message: buffer too large"));
  }
  Walker walker(spans, false);
  if (walker.message(rules, 0, kDecodeNestingBudget) &&
      parse(spans, out, walker.lowest_budget() > kShallowBudget)) [[likely]]
    return {};
  out.Clear();
  // Refused by the walk, or by the parser (which checks strings for UTF-8
  // as the first walk did not): walked again with every check, so the
  // fault named is the first in the message.
  Walker checking(spans, true);
  if (!checking.message(rules, 0, kDecodeNestingBudget)) return refused(checking.fault());
  return tl::unexpected(ProtocolError::decode("failed to decode Protobuf message: invalid message"));
}

}  // namespace

const DecodeRules& decode_rules(const google::protobuf::Descriptor* type) { return rule_book().rules(type); }

tl::expected<void, ProtocolError> decode_message(std::string_view bytes, google::protobuf::Message& out,
                                                 const DecodeRules& rules) {
  Spans spans;
  if (!bytes.empty()) spans.add(bytes.data(), bytes.size());
  return decode_spans(spans, out, rules);
}

tl::expected<void, ProtocolError> decode_message(std::string_view bytes, google::protobuf::Message& out) {
  return decode_message(bytes, out, decode_rules(out.GetDescriptor()));
}

tl::expected<void, ProtocolError> decode_message(grpc::ByteBuffer& bytes, google::protobuf::Message& out,
                                                 const DecodeRules& rules) {
  Spans spans;
  if (!bytes.Valid()) return decode_spans(spans, out, rules);
  // The slices are read where they lie (no reference taken on any), for as
  // long as the reader lives.
  grpc::ProtoBufferReader reader(&bytes);
  if (!reader.status().ok()) {
    out.Clear();
    return tl::unexpected(ProtocolError::decode("failed to decode Protobuf message: unreadable buffer"));
  }
  const void* data = nullptr;
  int size = 0;
  while (reader.Next(&data, &size)) {
    if (size > 0) spans.add(data, static_cast<std::size_t>(size));
  }
  return decode_spans(spans, out, rules);
}

}  // namespace korvex_grpc::wire
