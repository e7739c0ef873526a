// Decoding of wire messages with the protocol's checks and error texts. The
// bytes are walked once against the message's descriptor to find the first
// fault (and the fields enclosing it); only bytes that pass are handed to the
// protobuf parser.
#include "korvex_grpc/wire/decode.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>

#include "korvex_base/text.hpp"

namespace korvex_grpc::wire {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : std::uint32_t {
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

// A fault and the fields it lies in, innermost first.
struct Fault {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

using Step = tl::expected<void, Fault>;

tl::unexpected<Fault> fault(std::string description) { return tl::unexpected(Fault{std::move(description), {}}); }

class Walker {
 public:
  explicit Walker(std::string_view bytes)
      : at_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(at_ + bytes.size()) {}

  // The fields of `desc` up to `limit` bytes before the end (0 for the
  // outermost message), with `budget` nesting levels left.
  Step message(const Descriptor* desc, std::size_t limit, int budget) {
    while (remaining() > limit) {
      std::uint32_t tag = 0, wire = 0;
      if (auto ok = key(tag, wire); !ok) return ok;
      const FieldDescriptor* field = desc->FindFieldByNumber(static_cast<int>(tag));
      if (field == nullptr) {
        if (auto ok = skip(tag, wire, budget); !ok) return ok;
        continue;
      }
      if (auto ok = known_field(field, wire, budget); !ok) {
        // A map entry is named by its map field, one level up.
        if (!desc->options().map_entry()) {
          const auto* oneof = field->real_containing_oneof();
          ok.error().fields.emplace_back(desc->name(), oneof != nullptr ? oneof->name() : field->name());
        }
        return ok;
      }
    }
    return {};
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }

 private:
  Step varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10 && at_ + i < end_; ++i) {
      std::uint8_t b = at_[i];
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        if (i == 9 && b >= 2) break;  // above 64 bits
        at_ += i + 1;
        return {};
      }
    }
    return fault("invalid varint");
  }

  Step key(std::uint32_t& tag, std::uint32_t& wire) {
    std::uint64_t k = 0;
    if (auto ok = varint(k); !ok) return ok;
    if (k > std::numeric_limits<std::uint32_t>::max()) return fault(fmt::format("invalid key value: {}", k));
    wire = static_cast<std::uint32_t>(k & 7);
    if (wire > kThirtyTwoBit) return fault(fmt::format("invalid wire type value: {}", wire));
    tag = static_cast<std::uint32_t>(k) >> 3;
    if (tag == 0) return fault("invalid tag value: 0");
    return {};
  }

  Step advance(std::uint64_t n) {
    if (n > remaining()) return fault("buffer underflow");
    at_ += n;
    return {};
  }

  // A length prefix and the bytes it announces, which must be present.
  Step delimited(std::string_view* out) {
    std::uint64_t len = 0;
    if (auto ok = varint(len); !ok) return ok;
    if (len > remaining()) return fault("buffer underflow");
    if (out != nullptr) *out = std::string_view(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(len));
    at_ += len;
    return {};
  }

  Step skip(std::uint32_t tag, std::uint32_t wire, int budget) {
    if (budget <= 0) return fault("recursion limit reached");
    std::uint64_t v = 0;
    switch (wire) {
      case kVarint: return varint(v);
      case kThirtyTwoBit: return advance(4);
      case kSixtyFourBit: return advance(8);
      case kLengthDelimited: return delimited(nullptr);
      case kStartGroup:
        for (;;) {
          std::uint32_t inner_tag = 0, inner_wire = 0;
          if (auto ok = key(inner_tag, inner_wire); !ok) return ok;
          if (inner_wire == kEndGroup) {
            if (inner_tag != tag) return fault("unexpected end group tag");
            return {};
          }
          if (auto ok = skip(inner_tag, inner_wire, budget - 1); !ok) return ok;
        }
      default: return fault("unexpected end group tag");
    }
  }

  static std::uint32_t expected_wire(const FieldDescriptor* f) {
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

  static Step wrong_wire(std::uint32_t got, std::uint32_t expected) {
    return fault(fmt::format("invalid wire type: {} (expected {})", wire_type_name(got), wire_type_name(expected)));
  }

  // One value of a scalar field whose wire type has been checked.
  Step scalar(std::uint32_t wire) {
    std::uint64_t v = 0;
    if (wire == kVarint) return varint(v);
    return advance(wire == kSixtyFourBit ? 8 : 4);
  }

  // A length prefix whose bytes must be present; `limit` is what remains
  // once they are read.
  Step length_prefix(std::size_t& limit) {
    std::uint64_t len = 0;
    if (auto ok = varint(len); !ok) return ok;
    if (len > remaining()) return fault("buffer underflow");
    limit = remaining() - static_cast<std::size_t>(len);
    return {};
  }

  Step nested(const Descriptor* desc, int budget) {
    if (budget <= 0) return fault("recursion limit reached");
    std::size_t limit = 0;
    if (auto ok = length_prefix(limit); !ok) return ok;
    if (auto ok = message(desc, limit, budget - 1); !ok) return ok;
    if (remaining() != limit) return fault("delimited length exceeded");
    return {};
  }

  Step known_field(const FieldDescriptor* f, std::uint32_t wire, int budget) {
    const std::uint32_t expected = expected_wire(f);
    const bool packable = f->is_repeated() && expected != kLengthDelimited && expected != kStartGroup;
    if (packable && wire == kLengthDelimited) {
      std::size_t limit = 0;
      if (auto ok = length_prefix(limit); !ok) return ok;
      while (remaining() > limit) {
        if (auto ok = scalar(expected); !ok) return ok;
      }
      if (remaining() != limit) return fault("delimited length exceeded");
      return {};
    }
    if (wire != expected) return wrong_wire(wire, expected);
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING: {
        std::string_view s;
        if (auto ok = delimited(&s); !ok) return ok;
        if (!korvex_base::is_utf8(s)) return fault("invalid string value: data is not UTF-8 encoded");
        return {};
      }
      case FieldDescriptor::TYPE_BYTES: return delimited(nullptr);
      case FieldDescriptor::TYPE_MESSAGE: return nested(f->message_type(), budget);
      case FieldDescriptor::TYPE_GROUP: return skip(static_cast<std::uint32_t>(f->number()), wire, budget);
      default: return scalar(expected);
    }
  }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

std::string fault_text(const Fault& f) {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : f.fields) fmt::format_to(std::back_inserter(out), "{}.{}: ", message, field);
  out += f.description;
  return out;
}

}  // namespace

tl::expected<void, ProtocolError> decode_message(std::string_view bytes, google::protobuf::Message& out) {
  out.Clear();
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return tl::unexpected(ProtocolError::decode("failed to decode Protobuf message: buffer too large"));
  Walker walker(bytes);
  if (auto ok = walker.message(out.GetDescriptor(), 0, kDecodeNestingBudget); !ok)
    return tl::unexpected(ProtocolError::decode(fault_text(ok.error())));
  // The walk has enforced the nesting budget; the parser's own limit must
  // not refuse what it accepted.
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               static_cast<int>(bytes.size()));
  input.SetRecursionLimit(4 * kDecodeNestingBudget + 8);
  if (!out.ParseFromCodedStream(&input)) {
    out.Clear();
    return tl::unexpected(ProtocolError::decode("failed to decode Protobuf message: invalid message"));
  }
  return {};
}

}  // namespace korvex_grpc::wire
