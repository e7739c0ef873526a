// The four wire packages, field for field: numbers, names, types, labels and
// presence, enumeration numbers and the two services. Peers depend on every
// one of these, so each is listed independently of the schema files.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "korvex/core/v1/core.pb.h"
#include "korvex/env/v1/env.pb.h"
#include "korvex/model/v1/model.pb.h"
#include "korvex/spaces/v1/spaces.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Message and enumeration fields are resolved first, because type_name() would give only the
// generic words message or enum for them. Scalars fall through to names such as int64.
std::string type_of(const FieldDescriptor* f) {
  if (f->message_type()) return f->message_type()->full_name();
  if (f->enum_type()) return f->enum_type()->full_name();
  return f->type_name();
}

// "<number> <name> <type> <label>"; the label is map, packed, repeated,
// oneof:<name>, optional (a scalar with presence), message or singular.
std::string describe(const FieldDescriptor* f) {
  // Maps must be handled before the labels: a map field is stored as a repeated field of a
  // generated entry message, so it would otherwise be reported as repeated with that entry's type.
  // Key and value types come from the entry, as in 1 entries
  // map<string,korvex.spaces.v1.MetaValue>.
  if (f->is_map()) {
    const auto* entry = f->message_type();
    return fmt::format("{} {} map<{},{}>", f->number(), f->name(), type_of(entry->map_key()),
                       type_of(entry->map_value()));
  }
  // The order of these tests decides the label. A message inside a oneof must be reported as
  // oneof, so that test precedes the message one. A proto3 optional field sits in a synthetic
  // oneof, which real_containing_oneof() ignores, so endpoint_total_ns comes out as optional and
  // not as a member of a oneof.
  std::string label;
  if (f->is_repeated()) label = f->is_packed() ? "packed" : "repeated";
  else if (f->real_containing_oneof()) label = "oneof:" + f->real_containing_oneof()->name();
  else if (f->has_optional_keyword()) label = "optional";
  else if (f->message_type()) label = "message";
  else label = "singular";
  return fmt::format("{} {} {} {}", f->number(), f->name(), type_of(f), label);
}

// Gives one line per field in ascending number order, ready to compare with a table row.
std::vector<std::string> fields_of(const std::string& message) {
  const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(message);
  // An unknown name gives a marker line instead of an empty list. Empty lists are valid
  // expectations, as for MultiBinarySpec, so a missing message would otherwise pass as one without
  // fields.
  if (!d) return {"<missing " + message + ">"};
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  // The descriptor lists fields in declaration order, while the tables are written by number.
  // Sorting makes moving a field within its message harmless here, since that does not change the
  // wire format.
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  std::vector<std::string> out;
  for (const auto* f : fields) out.push_back(describe(f));
  return out;
}

// Values keep their declaration order and are not sorted, unlike fields, so reordering an
// enumeration in the schema fails the comparison even when its numbers stay the same.
std::vector<std::string> values_of(const std::string& enumeration) {
  const auto* d = DescriptorPool::generated_pool()->FindEnumTypeByName(enumeration);
  if (!d) return {"<missing " + enumeration + ">"};
  std::vector<std::string> out;
  for (int i = 0; i < d->value_count(); ++i) out.push_back(fmt::format("{} {}", d->value(i)->number(), d->value(i)->name()));
  return out;
}

// One message by full name with its complete field list. The list must be in ascending number
// order, because it is compared element by element; an added, removed or altered field is a
// mismatch.
struct MessageCase {
  std::string message;
  std::vector<std::string> fields;
};

// Uses a non-fatal check, so one run reports every message that differs, each with its name.
void expect_messages(const std::vector<MessageCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(fields_of(c.message), c.fields) << c.message;
}

// Package prefixes end in a dot, so that adding a short name gives the full name the pool lookup
// needs. Several short names, such as JoinRequest, exist in more than one package and are told
// apart only by the prefix.
const std::string kSv = "korvex.spaces.v1.";
const std::string kCore = "korvex.core.v1.";
const std::string kEnv = "korvex.env.v1.";
const std::string kModel = "korvex.model.v1.";

// Generated messages must be linked in before the pool can find them.
void touch_generated_files() {
  // Calling into one message of each generated file is enough, because a file's descriptors are
  // registered together. Without such a reference a linker may drop the object file from a static
  // library, and lookups would then give the missing marker.
  korvex::spaces::v1::SpaceSpec::descriptor();
  korvex::core::v1::EnvSpec::descriptor();
  korvex::env::v1::JoinRequest::descriptor();
  korvex::model::v1::JoinRequest::descriptor();
}

// Covers the messages that describe a space and those that carry its values.
TEST(WireSchema, SpacesPackageMatchesItsTables) {
  touch_generated_files();
  // In SpaceSpec the oneof allows one kind of space at a time, while shape and dtype stand outside
  // it and go with any kind. In BoxSpec the bool unbounded is a oneof member, so being set to
  // false differs from not being chosen; a singular bool could not show that difference.
  // MultiBinarySpec has no fields of its own, but choosing it in the oneof still carries meaning.
  expect_messages({
      {kSv + "SpaceSpec",
       {"1 shape int64 packed", "2 dtype korvex.spaces.v1.DType singular",
        "10 box korvex.spaces.v1.BoxSpec oneof:spec", "11 discrete korvex.spaces.v1.DiscreteSpec oneof:spec",
        "12 multi_binary korvex.spaces.v1.MultiBinarySpec oneof:spec",
        "13 multi_discrete korvex.spaces.v1.MultiDiscreteSpec oneof:spec",
        "14 text korvex.spaces.v1.TextSpec oneof:spec", "20 dict korvex.spaces.v1.DictSpec oneof:spec",
        "21 tuple korvex.spaces.v1.TupleSpec oneof:spec"}},
      {kSv + "BoxSpec",
       {"1 unbounded bool oneof:bounds", "2 uniform korvex.spaces.v1.UniformBounds oneof:bounds",
        "3 elementwise korvex.spaces.v1.ElementwiseBounds oneof:bounds"}},
      {kSv + "UniformBounds", {"1 low bytes singular", "2 high bytes singular"}},
      {kSv + "ElementwiseBounds", {"1 low bytes singular", "2 high bytes singular"}},
      {kSv + "DiscreteSpec", {"1 n int64 singular", "2 start int64 singular"}},
      {kSv + "MultiBinarySpec", {}},
      {kSv + "MultiDiscreteSpec", {"1 nvec int64 packed"}},
      {kSv + "TextSpec", {"1 min_length int64 singular", "2 max_length int64 singular", "3 charset string singular"}},
      {kSv + "DictSpec", {"1 keys string repeated", "2 spaces korvex.spaces.v1.SpaceSpec repeated"}},
      {kSv + "TupleSpec", {"1 spaces korvex.spaces.v1.SpaceSpec repeated"}},
      {kSv + "SpaceValue", {"1 leaves bytes repeated"}},
      {kSv + "MetaValue",
       {"1 integer int64 oneof:kind", "2 number double oneof:kind", "3 text string oneof:kind",
        "4 bool bool oneof:kind", "5 bytes bytes oneof:kind", "6 list korvex.spaces.v1.MetaList oneof:kind",
        "7 map korvex.spaces.v1.MetaMap oneof:kind"}},
      {kSv + "MetaList", {"1 items korvex.spaces.v1.MetaValue repeated"}},
      {kSv + "MetaMap", {"1 entries map<string,korvex.spaces.v1.MetaValue>"}},
  });
  // A singular dtype has no presence, so a message that leaves it out reads as number 0, the
  // unspecified value, and not as a real element type.
  EXPECT_EQ(values_of(kSv + "DType"),
            (std::vector<std::string>{"0 DTYPE_UNSPECIFIED", "1 DTYPE_BOOL", "2 DTYPE_UINT8", "3 DTYPE_UINT16",
                                      "4 DTYPE_UINT32", "5 DTYPE_UINT64", "6 DTYPE_INT8", "7 DTYPE_INT16",
                                      "8 DTYPE_INT32", "9 DTYPE_INT64", "10 DTYPE_FLOAT16", "11 DTYPE_FLOAT32",
                                      "12 DTYPE_FLOAT64"}));
}

// Covers the messages that the environment and model packages build on, including the base
// handshake and shutdown that they wrap as field 1.
TEST(WireSchema, CorePackageMatchesItsTables) {
  touch_generated_files();
  // In HandshakeResponse error_message is optional, so an absent error differs from an empty one.
  // The other plain strings here are singular, where empty and unset look the same. EnvSpec and
  // PeerInfo appear as message fields, and those do have presence.
  expect_messages({
      {kCore + "EnvSpec",
       {"1 id string singular", "2 action_space korvex.spaces.v1.SpaceSpec message",
        "3 observation_space korvex.spaces.v1.SpaceSpec message", "4 metadata korvex.spaces.v1.MetaMap message"}},
      {kCore + "EnvContract",
       {"1 spec korvex.core.v1.EnvSpec message", "2 num_envs uint32 singular", "3 render_mode string singular",
        "4 autoreset_mode korvex.core.v1.AutoresetMode singular"}},
      {kCore + "PeerInfo",
       {"1 component string singular", "2 package_version string singular", "3 language string singular",
        "4 language_version string singular", "5 os string singular", "6 os_version string singular",
        "7 arch string singular", "8 framework_versions map<string,string>", "15 extra map<string,string>"}},
      {kCore + "HandshakeRequest",
       {"1 protocol_generation string singular", "2 peer_info korvex.core.v1.PeerInfo message",
        "3 capabilities map<string,string>", "4 supported_workflow_editions string repeated"}},
      {kCore + "HandshakeResponse",
       {"1 compatible bool singular", "2 peer_info korvex.core.v1.PeerInfo message",
        "3 capabilities map<string,string>", "4 supported_workflow_editions string repeated",
        "5 error_message string optional"}},
      {kCore + "ShutdownRequest", {"1 reason string singular"}},
      {kCore + "ShutdownResponse", {"1 accepted bool singular", "2 message string singular"}},
  });
  // These names carry no enumeration prefix. Protobuf places the values of a top-level enumeration
  // in the package's own scope, so another top-level enumeration in this package could not also
  // declare UNSPECIFIED or DISABLED.
  EXPECT_EQ(values_of(kCore + "AutoresetMode"),
            (std::vector<std::string>{"0 UNSPECIFIED", "1 NEXT_STEP", "2 SAME_STEP", "3 DISABLED"}));
}

TEST(WireSchema, EnvironmentPackageMatchesItsTables) {
  touch_generated_files();
  // Shared ending for the three fields that carry episode records: completed, final and
  // interrupted. The field number and name are put in front at each use.
  const std::string episodes = "korvex.env.v1.EpisodeMetadata repeated";
  // Request and response numbers do not run in parallel: configure is 6 in JoinRequest but 7 in
  // JoinResponse, where 6 is endpoint_total_ns. In both, request_id lies outside the oneof and so
  // can go with any kind. The error is a member of the oneof, so a response holds either an error
  // or a result. The timings are optional, which separates a measured zero from no measurement, as
  // the optional seed separates seed 0 from no seed.
  expect_messages({
      {kEnv + "JoinRequest",
       {"1 reset korvex.env.v1.ResetRequest oneof:kind", "2 step korvex.env.v1.StepRequest oneof:kind",
        "3 render korvex.env.v1.RenderRequest oneof:kind", "4 close korvex.env.v1.CloseEnvsRequest oneof:kind",
        "5 request_id string singular", "6 configure korvex.env.v1.ConfigureEnvRequest oneof:kind"}},
      {kEnv + "JoinResponse",
       {"1 reset korvex.env.v1.ResetResponse oneof:kind", "2 step korvex.env.v1.StepResponse oneof:kind",
        "3 render korvex.env.v1.RenderResponse oneof:kind", "4 close korvex.env.v1.CloseEnvsResponse oneof:kind",
        "5 request_id string singular", "6 endpoint_total_ns uint64 optional",
        "7 configure korvex.env.v1.ConfigureEnvResponse oneof:kind", "10 error korvex.env.v1.EnvError oneof:kind",
        "11 decode_ns uint64 optional", "12 user_ns uint64 optional", "13 encode_ns uint64 optional",
        "14 lane_skew_ns uint64 optional", "15 queue_ns uint64 optional"}},
      {kEnv + "ResetRequest",
       {"1 seeds int64 packed", "2 options korvex.spaces.v1.MetaMap message", "3 timeout_ms uint64 singular",
        "4 env_indices uint32 packed", "5 episode_ids string repeated"}},
      {kEnv + "StepRequest",
       {"1 action korvex.spaces.v1.SpaceValue message", "2 timeout_ms uint64 singular",
        "3 env_indices uint32 packed", "4 episode_ids string repeated"}},
      {kEnv + "RenderRequest", {"1 env_indices uint32 packed", "2 timeout_ms uint64 singular"}},
      {kEnv + "CloseEnvsRequest", {"1 reason string singular"}},
      {kEnv + "ConfigureEnvRequest", {"1 selected_workflow_edition string singular"}},
      {kEnv + "ResetResponse",
       {"1 observation korvex.spaces.v1.SpaceValue message", "2 infos korvex.spaces.v1.MetaMap message"}},
      {kEnv + "StepResponse",
       {"1 observation korvex.spaces.v1.SpaceValue message", "2 rewards double packed",
        "3 terminated_mask bytes singular", "4 truncated_mask bytes singular",
        "5 infos korvex.spaces.v1.MetaMap message", "6 completed_episodes " + episodes,
        "7 env_indices uint32 packed"}},
      {kEnv + "RenderResponse", {"1 frame bytes optional", "2 format korvex.env.v1.RenderFormat singular"}},
      {kEnv + "CloseEnvsResponse", {"1 final_episodes " + episodes}},
      {kEnv + "ConfigureEnvResponse", {}},
      {kEnv + "EnvError",
       {"1 code korvex.env.v1.EnvErrorCode singular", "2 message string singular",
        "3 is_recoverable bool singular", "4 debug_info string singular", "5 interrupted_episodes " + episodes}},
      {kEnv + "EpisodeMetadata",
       {"1 episode_id string singular", "2 seed int64 optional", "3 env_index uint32 singular",
        "4 step_count int64 singular", "5 cumulative_reward double singular", "6 terminated bool singular",
        "7 truncated bool singular", "8 start_timestamp_ns int64 singular", "9 end_timestamp_ns int64 singular",
        "10 final_info korvex.spaces.v1.MetaMap message"}},
      {kEnv + "HandshakeRequest", {"1 base korvex.core.v1.HandshakeRequest message"}},
      {kEnv + "HandshakeResponse",
       {"1 base korvex.core.v1.HandshakeResponse message", "2 env_contract korvex.core.v1.EnvContract message"}},
      {kEnv + "ShutdownRequest", {"1 base korvex.core.v1.ShutdownRequest message"}},
      {kEnv + "ShutdownResponse", {"1 base korvex.core.v1.ShutdownResponse message"}},
  });
  // The numbers jump from 5 to 10. The comparison covers the full list, so a value added in the
  // gap must be added here as well.
  EXPECT_EQ(values_of(kEnv + "EnvErrorCode"),
            (std::vector<std::string>{"0 ENV_ERROR_CODE_UNSPECIFIED", "1 ENV_ERROR_CODE_TIMEOUT",
                                      "2 ENV_ERROR_CODE_INVALID_ACTION", "3 ENV_ERROR_CODE_NOT_READY",
                                      "4 ENV_ERROR_CODE_BUSY", "5 ENV_ERROR_CODE_UNSUPPORTED",
                                      "10 ENV_ERROR_CODE_INTERNAL", "11 ENV_ERROR_CODE_CRASHED",
                                      "12 ENV_ERROR_CODE_CANCELLED", "13 ENV_ERROR_CODE_CLOSED"}));
  // Field format in RenderResponse is singular, so a response that leaves it out reads as the
  // unspecified value 0 and not as PNG.
  EXPECT_EQ(values_of(kEnv + "RenderFormat"),
            (std::vector<std::string>{"0 RENDER_FORMAT_UNSPECIFIED", "1 RENDER_FORMAT_PNG"}));
}

TEST(WireSchema, ModelPackageMatchesItsTables) {
  touch_generated_files();
  // Shared type and label for the context field. Each message below that uses it has it as field
  // 1, and only the number and name are written at the use.
  const std::string context = "korvex.model.v1.AdapterContext message";
  // JoinResponse runs up to field 18. A tag holds the number shifted left by three bits, so 15
  // gives at most 127 and fits one byte, while 16 starts at 128 and needs two. In PredictRequest
  // step is optional, so step 0 differs from no step, but in ObservationHistoryFrame it is
  // singular and zero looks like unset. GroupedPredictResult holds either a response or an error,
  // so one group can fail while others succeed.
  expect_messages({
      {kModel + "JoinRequest",
       {"1 resolve_adapter korvex.model.v1.ResolveAdapterRequest oneof:kind",
        "2 predict korvex.model.v1.PredictRequest oneof:kind",
        "3 release_adapter korvex.model.v1.ReleaseAdapterRequest oneof:kind",
        "4 close korvex.model.v1.CloseParticipantRequest oneof:kind", "5 request_id string singular",
        "6 grouped_predict korvex.model.v1.GroupedPredictRequest oneof:kind",
        "7 reset_adapter korvex.model.v1.ResetAdapterRequest oneof:kind"}},
      {kModel + "JoinResponse",
       {"1 resolve_adapter korvex.model.v1.ResolveAdapterResponse oneof:kind",
        "2 predict korvex.model.v1.PredictResponse oneof:kind",
        "3 release_adapter korvex.model.v1.ReleaseAdapterResponse oneof:kind",
        "4 close korvex.model.v1.CloseParticipantResponse oneof:kind", "5 request_id string singular",
        "6 endpoint_total_ns uint64 optional",
        "7 grouped_predict korvex.model.v1.GroupedPredictResponse oneof:kind",
        "8 reset_adapter korvex.model.v1.ResetAdapterResponse oneof:kind",
        "10 error korvex.model.v1.ModelError oneof:kind", "11 decode_ns uint64 optional",
        "12 user_ns uint64 optional", "13 encode_ns uint64 optional", "14 queue_ns uint64 optional",
        "15 in_flight uint32 optional", "16 adapter_ns uint64 optional", "17 held_episodes uint32 optional",
        "18 held_state_bytes uint64 optional"}},
      {kModel + "AdapterContext",
       {"1 session_id string singular", "2 env_id string singular", "3 request_id string singular"}},
      {kModel + "ResolveAdapterRequest",
       {"1 context " + context, "2 env_spec korvex.core.v1.EnvSpec message",
        "3 selected_workflow_edition string singular", "4 execution_horizon uint32 singular",
        "5 delivers_history bool singular"}},
      {kModel + "ResolveAdapterResponse",
       {"1 native_chunk uint32 optional", "2 history korvex.model.v1.ObservationHistoryNeeds message"}},
      {kModel + "ObservationHistoryNeeds", {"1 keys string repeated", "2 prunable bool singular"}},
      {kModel + "PredictRequest",
       {"1 context " + context, "2 observation korvex.spaces.v1.SpaceValue message",
        "3 episode_info korvex.model.v1.EpisodeInfo repeated",
        "4 history korvex.model.v1.ObservationHistoryFrame repeated", "5 step int64 optional"}},
      {kModel + "ObservationHistoryFrame",
       {"1 observation korvex.spaces.v1.SpaceValue message",
        "2 episode_info korvex.model.v1.EpisodeInfo repeated", "3 step int64 singular"}},
      {kModel + "EpisodeInfo", {"1 episode_id string singular", "2 seed int64 optional"}},
      {kModel + "PredictResponse", {"1 context " + context, "2 actions korvex.spaces.v1.SpaceValue repeated"}},
      {kModel + "GroupedPredictRequest", {"1 groups korvex.model.v1.PredictRequest repeated"}},
      {kModel + "GroupedPredictResponse", {"1 results korvex.model.v1.GroupedPredictResult repeated"}},
      {kModel + "GroupedPredictResult",
       {"1 response korvex.model.v1.PredictResponse oneof:outcome", "2 error korvex.model.v1.ModelError oneof:outcome"}},
      {kModel + "ReleaseAdapterRequest", {"1 context " + context, "2 reason string singular"}},
      {kModel + "ResetAdapterRequest", {"1 context " + context, "2 episode_ids string repeated"}},
      {kModel + "CloseParticipantRequest", {"1 reason string singular"}},
      {kModel + "ReleaseAdapterResponse", {}},
      {kModel + "CloseParticipantResponse", {}},
      {kModel + "ResetAdapterResponse", {}},
      {kModel + "ModelError",
       {"1 code korvex.model.v1.ModelErrorCode singular", "2 message string singular",
        "3 is_recoverable bool singular", "4 debug_info string singular"}},
      {kModel + "HandshakeRequest", {"1 base korvex.core.v1.HandshakeRequest message"}},
      {kModel + "HandshakeResponse", {"1 base korvex.core.v1.HandshakeResponse message"}},
      {kModel + "ShutdownRequest", {"1 base korvex.core.v1.ShutdownRequest message"}},
      {kModel + "ShutdownResponse", {"1 base korvex.core.v1.ShutdownResponse message"}},
  });
  // Numbers 1 and 11 are absent here, although the environment's list uses them for timeout and
  // crashed. Busy, unsupported, internal, cancelled and closed have the same numbers in both
  // lists, but 2 and 3 mean different things, so a code must be read with the enumeration of its
  // own package.
  EXPECT_EQ(values_of(kModel + "ModelErrorCode"),
            (std::vector<std::string>{"0 MODEL_ERROR_CODE_UNSPECIFIED", "2 MODEL_ERROR_CODE_INVALID_REQUEST",
                                      "3 MODEL_ERROR_CODE_NOT_CONFIGURED", "4 MODEL_ERROR_CODE_BUSY",
                                      "5 MODEL_ERROR_CODE_UNSUPPORTED", "10 MODEL_ERROR_CODE_INTERNAL",
                                      "12 MODEL_ERROR_CODE_CANCELLED", "13 MODEL_ERROR_CODE_CLOSED"}));
}

// One expected method of a service, with full names for the service and both message types and a
// short name for the method.
struct MethodCase {
  std::string service;
  std::string method;
  std::string request;
  std::string response;
  // One flag stands for both directions, so a method that streams on one side only fails whichever
  // value is given.
  bool streaming;
};

// Handshake and Shutdown take one request and give one response, while Join streams both ways.
TEST(WireSchema, ServicesHaveTheirThreeMethods) {
  touch_generated_files();
  const std::vector<MethodCase> cases = {
      {"korvex.env.v1.EnvService", "Handshake", kEnv + "HandshakeRequest", kEnv + "HandshakeResponse", false},
      {"korvex.env.v1.EnvService", "Join", kEnv + "JoinRequest", kEnv + "JoinResponse", true},
      {"korvex.env.v1.EnvService", "Shutdown", kEnv + "ShutdownRequest", kEnv + "ShutdownResponse", false},
      {"korvex.model.v1.ModelService", "Handshake", kModel + "HandshakeRequest", kModel + "HandshakeResponse", false},
      {"korvex.model.v1.ModelService", "Join", kModel + "JoinRequest", kModel + "JoinResponse", true},
      {"korvex.model.v1.ModelService", "Shutdown", kModel + "ShutdownRequest", kModel + "ShutdownResponse", false},
  };
  for (const auto& c : cases) {
    const auto* service = DescriptorPool::generated_pool()->FindServiceByName(c.service);
    // Fatal, because the lines below use the pointer. A missing service ends the whole test, so
    // the cases after it are not checked in that run.
    ASSERT_NE(service, nullptr) << c.service;
    // Together with the three names looked up for each service, this count rules out an extra
    // method that no case lists.
    EXPECT_EQ(service->method_count(), 3) << c.service;
    const auto* method = service->FindMethodByName(c.method);
    ASSERT_NE(method, nullptr) << c.service << "/" << c.method;
    // Both packages have messages with the same short names, so comparing full names catches a
    // service wired to the other package's type.
    EXPECT_EQ(method->input_type()->full_name(), c.request);
    EXPECT_EQ(method->output_type()->full_name(), c.response);
    // The two directions are checked separately, so a failure tells which side has changed.
    EXPECT_EQ(method->client_streaming(), c.streaming) << c.method;
    EXPECT_EQ(method->server_streaming(), c.streaming) << c.method;
  }
}

}  // namespace
