/*
 * Reads model and env documents and writes them back, to pin the form the writer gives them. The
 * inputs have keys out of order, defaults spelt out, numbers in several notations and arrays in
 * place of objects. Two golden tests fix the exact bytes of large documents, a table checks single
 * leaves inside a minimal model, and the last test writes the writer's own output again. A change
 * in member order, number format or default handling shows up here as a text difference.
 */
#include "korvex_adapters/spec/canonical.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace korvex_adapters::spec;

std::string normalise_model(const std::string& text) {
  auto doc = read_model_spec(text);
  EXPECT_TRUE(doc) << text << ": " << (doc ? "" : to_string(doc.error()));
  return doc ? write_model_spec(*doc) : std::string();
}

std::string normalise_env(const std::string& text) {
  auto doc = read_env_tags(text);
  EXPECT_TRUE(doc) << text << ": " << (doc ? "" : to_string(doc.error()));
  return doc ? write_env_tags(*doc) : std::string();
}

// The canonical form of one model input leaf, written as the whole tree.
std::string model_leaf(const std::string& leaf) {
  // The output part is an empty component list, so the leaf is all that varies. The writer adds
  // "clip":null to it, which is why the tail is longer than the text passed in.
  const std::string written = normalise_model("{\"input\":" + leaf + ",\"output\":{\"components\":[]}}");
  const std::string head = "{\"input\":";
  const std::string tail = ",\"output\":{\"components\":[],\"clip\":null}}";
  // Both ends are checked before they are cut off, so a change in the surrounding form is reported
  // here as well and not just as a confusing leaf difference.
  EXPECT_EQ(written.substr(0, head.size()), head);
  EXPECT_EQ(written.substr(written.size() - tail.size()), tail);
  return written.substr(head.size(), written.size() - head.size() - tail.size());
}

// Touches the image, state, text and custom leaves, a leaf of unknown type, a list, and extra keys
// with nested values. Output stands before input and members are out of the written order, so text
// that was merely copied could not match.
const std::string kModelSpec = R"({"output":{"clip":[-1,1],"components":[{"dim":2,"fill":0.5},
  {"role":"action/eef_rot","dim":6,"encoding":{"to_base":"pkg.mod:to_base","base":"rot6d","name":"mine"},
   "range":[-3.5,3.5],"binary":false,"scale":2,"invert":true,"threshold":1e-7,"clip":true,"optional":true,"fill":-1,
   "frame":"world","reference":"target","x-vendor":{"b":1.50,"a":1e2}},
  {"role":"action/gripper","dim":1,"fill":-0.0}]},
 "input":{"wrist":{"type":"image","role":"image/wrist","stack_pad":"black","offsets":[-2,-1,0],"render":[480,640],
   "channel_order":"bgr","jpeg_quality":80,"crop_mode":"slice","crop_area":0.25,"crop":0.5,"stack":3,"fill":0,
   "optional":true,"fit":["crop","pad"],"allow_upscale":true,"resample":"area","upside_down":true,"lead_dims":1,
   "normalize":[-1,1],"dtype":"float32","channels":3,"layout":"chw","width":224,"height":224,
   "x-note":"a\tb\"c\u001f"},
  "cams":[{"type":"image","role":"image/primary","normalize":true,"fit":"crop"},{"type":"lidar","z":1,"a":2}],
  "state":{"type":"state","components":["proprio/joint_pos",
    {"role":"proprio/eef_rot","encoding":["quat_wxyz","mine"],"post_rotate":{"encoding":"quat_xyzw","value":[0,0,0,1]},
     "frame":"world","scale":10000000000000000,"offset":0.00001,"range":[0.000001,1],"index":0},
    {"role":"proprio/gripper","optional":true,"fill":0.5,"encoding":{"base":"quat_xyzw","from_base":"f"}},
    {"dim":2,"fill":1},{"role":"proprio/eef_pos","x-note":1}],
   "pad_to":16,"dtype":"float64","reshape":[4,-1],"container":"list","x-k":[1,-2,3.25]},
  "task":{"type":"text","role":"text/instruction"},
  "prompt":{"type":"text","role":"text/instruction","container":"list","fill":"open the drawer"},
  "crop":{"type":"custom","transform":"pkg.mod:crop","size":3,"mode":"fast"}}})";

// The action is given in its array form, components then clip, and the observation holds the
// unknown type "lidar" next to known ones. Some fields carry a frame or extra keys and others do
// not, which shows the members that appear only when set.
const std::string kEnvTags = R"({"observation":{
  "front":{"type":"image","role":"image/primary","layout":"chw","upside_down":true,"x-fps":30},
  "top":{"type":"image","role":"image/secondary"},
  "eef":{"type":"state","role":"proprio/eef_rot","encoding":"quat_xyzw","range":[-1,1],"frame":"robot_base"},
  "joints":{"type":"state","role":"proprio/joint_pos"},
  "packed":{"type":"split","fields":[{"role":"proprio/eef_pos","dim":3,"frame":"world","range":[-2,2]},{"dim":1},
    {"role":"proprio/eef_rot_2","dim":4,"encoding":["quat_xyzw","quat_wxyz"],"x-unit":"rad"}]},
  "task":{"type":"text","role":"text/instruction","x-lang":"en"},
  "lidar":{"type":"lidar","role":"x/lidar","rate":10}},
 "action":[[{"role":"action/delta_eef_pos","dim":3,"reference":"current"},
   {"role":"action/gripper","dim":1,"binary":true,"threshold":0.5}],null]})";

// Tree keys are sorted, so cams comes first and wrist last. Known leaves write their own members
// in a fixed order and extras after them by key; the unknown lidar leaf has all its keys sorted,
// with type between a and z. Numbers in float fields get a decimal point or exponent: 1 becomes
// 1.0 and 10000000000000000 becomes 1e+16, while 0.00001 stays as it is and 0.000001 becomes 1e-6.
// Integers in extras stay integers.
TEST(CanonicalWriter, ModelSpecGoldenBytes) {
  // The gripper's fill of -0.0 is missing from the expected text because it equals the default 0.
  EXPECT_EQ(normalise_model(kModelSpec),
            R"({"input":{"cams":[{"type":"image","role":"image/primary","height":null,"width":null,"layout":"hwc",)"
            R"("dtype":"uint8","normalize":true,"lead_dims":0,"upside_down":false,"resample":"bilinear","fit":"crop"},)"
            R"({"a":2,"type":"lidar","z":1}],"crop":{"type":"custom","transform":"pkg.mod:crop","mode":"fast","size":3},)"
            R"("prompt":{"type":"text","role":"text/instruction","container":"list","fill":"open the drawer"},)"
            R"("state":{"type":"state","components":["proprio/joint_pos",{"role":"proprio/eef_rot",)"
            R"("encoding":["quat_wxyz","mine"],"index":0,"range":[1e-6,1.0],"post_rotate":{"encoding":"quat_xyzw",)"
            R"("value":[0.0,0.0,0.0,1.0]},"scale":1e+16,"offset":0.00001,"frame":"world"},{"role":"proprio/gripper",)"
            R"("encoding":{"base":"quat_xyzw","from_base":"f"},"optional":true,"fill":0.5},{"dim":2,"fill":1.0},)"
            R"({"role":"proprio/eef_pos","x-note":1}],"pad_to":16,"dtype":"float64","reshape":[4,-1],)"
            R"("container":"list","x-k":[1,-2,3.25]},"task":{"type":"text","role":"text/instruction",)"
            R"("container":"str","fill":null},"wrist":{"type":"image","role":"image/wrist","height":224,"width":224,)"
            R"("layout":"chw","channels":3,"dtype":"float32","normalize":[-1.0,1.0],"lead_dims":1,"upside_down":true,)"
            R"("resample":"area","allow_upscale":true,"fit":["crop","pad"],"optional":true,"fill":0,"stack":3,)"
            R"("crop":0.5,"crop_area":0.25,"crop_mode":"slice","jpeg_quality":80,"channel_order":"bgr",)"
            R"("render":[480,640],"offsets":[-2,-1,0],"stack_pad":"black","x-note":"a\tb\"c\u001f"}},)"
            R"("output":{"components":[{"dim":2,"encoding":null,"range":null,"binary":false,"fill":0.5},)"
            R"({"role":"action/eef_rot","dim":6,"encoding":{"base":"rot6d","name":"mine","to_base":"pkg.mod:to_base"},)"
            R"("range":[-3.5,3.5],"binary":false,"scale":2.0,"invert":true,"threshold":1e-7,"clip":true,"fill":-1.0,)"
            R"("optional":true,"frame":"world","reference":"target","x-vendor":{"a":100.0,"b":1.5}},)"
            R"({"role":"action/gripper","dim":1,"encoding":null,"range":null,"binary":false}],"clip":[-1.0,1.0]}})");
}

// A split field without a role writes "role":null, while an actuator without one leaves the member
// out, as the model test shows. In this document an unset encoding or range appears as null, but
// frame appears only when it has a value. The array-form action comes out as an object with
// components and clip.
TEST(CanonicalWriter, EnvTagsGoldenBytes) {
  EXPECT_EQ(normalise_env(kEnvTags),
            R"({"observation":{"eef":{"type":"state","role":"proprio/eef_rot","encoding":"quat_xyzw",)"
            R"("range":[-1.0,1.0],"frame":"robot_base"},"front":{"type":"image","role":"image/primary","layout":"chw",)"
            R"("upside_down":true,"x-fps":30},"joints":{"type":"state","role":"proprio/joint_pos","encoding":null,)"
            R"("range":null},"lidar":{"rate":10,"role":"x/lidar","type":"lidar"},"packed":{"type":"split",)"
            R"("fields":[{"role":"proprio/eef_pos","dim":3,"encoding":null,"range":[-2.0,2.0],"frame":"world"},)"
            R"({"role":null,"dim":1,"encoding":null,"range":null},{"role":"proprio/eef_rot_2","dim":4,)"
            R"("encoding":["quat_xyzw","quat_wxyz"],"range":null,"x-unit":"rad"}]},"task":{"type":"text",)"
            R"("role":"text/instruction","x-lang":"en"},"top":{"type":"image","role":"image/secondary",)"
            R"("layout":"hwc","upside_down":false}},"action":{"components":[{"role":"action/delta_eef_pos","dim":3,)"
            R"("encoding":null,"range":null,"binary":false,"reference":"current"},{"role":"action/gripper","dim":1,)"
            R"("encoding":null,"range":null,"binary":true,"threshold":0.5}],"clip":null}})");
}

TEST(CanonicalWriter, DefaultsAndForms) {
  // These image members are written even when the leaf does not mention them. Others, such as
  // stack or crop_mode, appear only when they differ from their default.
  const std::string image_defaults =
      R"("height":null,"width":null,"layout":"hwc","dtype":"uint8","normalize":false,"lead_dims":0,)"
      R"("upside_down":false,"resample":"bilinear")";
  // A state component left with only a role shrinks to a bare string, so a fill of -0.0 gives just
  // "a"; an extra key prevents this. The words of crop_mode match by case: "zoom" is the default
  // and is dropped, "ZOOM" is kept as written. Defaults differ by leaf: a state omits its
  // container "array", but a text leaf writes "str". The encoding name "custom" is dropped as a
  // default too.
  const struct {
    std::string leaf;
    // A negative zero fill is dropped, but inside extras -0 is written as -0.0, so the sign
    // survives there.
    std::string written;
  } cases[] = {
      {R"({"type":"image","role":"image/primary"})",
       R"({"type":"image","role":"image/primary",)" + image_defaults + "}"},
      {R"({"type":"image","role":"r","stack":1,"crop_mode":"zoom","channel_order":"rgb","stack_pad":"first"})",
       R"({"type":"image","role":"r",)" + image_defaults + "}"},
      {R"({"type":"image","role":"r","stack_pad":"black","channel_order":"bgr","crop_mode":"slice","stack":2,"fill":1})",
       R"({"type":"image","role":"r",)" + image_defaults +
           R"(,"fill":1,"stack":2,"crop_mode":"slice","channel_order":"bgr","stack_pad":"black"})"},
      {R"({"type":"image","role":"r","crop_mode":"ZOOM"})",
       R"({"type":"image","role":"r",)" + image_defaults + R"(,"crop_mode":"ZOOM"})"},
      {R"({"type":"image","role":"r","fit":["crop","pad","crop"]})",
       R"({"type":"image","role":"r",)" + image_defaults + R"(,"fit":["crop","pad"]})"},
      {R"({"type":"state","components":[{"role":"a","fill":-0.0}]})",
       R"({"type":"state","components":["a"],"dtype":"float32"})"},
      {R"({"type":"state","components":[{"role":"a","x-note":1}],"container":"array"})",
       R"({"type":"state","components":[{"role":"a","x-note":1}],"dtype":"float32"})"},
      {R"({"type":"state","components":["a"],"container":"list","x-z":null})",
       R"({"type":"state","components":["a"],"dtype":"float32","container":"list","x-z":null})"},
      {R"({"type":"state","components":[{"role":"a","encoding":{"base":"rot6d","name":"custom","to_base":"t"},"scale":2}]})",
       R"({"type":"state","components":[{"role":"a","encoding":{"base":"rot6d","to_base":"t"},"scale":2.0}],"dtype":"float32"})"},
      {R"({"type":"text","role":"r"})", R"({"type":"text","role":"r","container":"str","fill":null})"},
      {R"({"b":{},"a":[]})", R"({"a":[],"b":{}})"},
      {R"({"type":"lidar","z":1,"a":2})", R"({"a":2,"type":"lidar","z":1})"},
      {R"({"type":"lidar","x-meta":{"b":1,"a":[10,1.50,1e2,-0]}})",
       R"({"type":"lidar","x-meta":{"a":[10,1.5,100.0,-0.0],"b":1}})"},
      {R"({"type":"image","role":"r","crop":0.000001,"x-big":10000000000000000.0})",
       R"({"type":"image","role":"r",)" + image_defaults + R"(,"crop":1e-6,"x-big":1e+16})"},
      {R"({"type":"custom","transform":"t","k\"ey":"\u0001/é"})",
       R"({"type":"custom","transform":"t","k\"ey":"\u0001/é"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_leaf(c.leaf), c.written) << c.leaf;
}

// With nothing set but role and dim, encoding, range and binary are still written, while scale,
// fill and the other optional members are left out.
TEST(CanonicalWriter, ActuatorMembers) {
  EXPECT_EQ(normalise_env(R"({"observation":{},"action":{"components":[{"role":"a","dim":2}]}})"),
            R"({"observation":{},"action":{"components":[{"role":"a","dim":2,"encoding":null,"range":null,)"
            R"("binary":false}],"clip":null}})");
}

// The second pass starts from written text, so this proves that the reader accepts what the writer
// produced for these documents and that no further reordering or rounding happens. Whether the
// first pass kept the content is a matter for the golden tests.
TEST(CanonicalWriter, NormalisingTwiceChangesNothing) {
  const std::string model_corpus[] = {
      kModelSpec,
      R"([[],{"components":[]}])",
      R"({"input":{"a":{"b":{"c":{"type":"text","role":"t","x-":[{"z":null,"a":true}]}}}},"output":{"components":[{"dim":0}]}})",
      R"({"input":[{"type":"state","components":[{"dim":1,"fill":-2.5e-300},"r"],"reshape":[]}],"output":{"components":[],"clip":[0,0]}})",
      R"({"input":{"type":"image","role":"r","normalize":[0,255],"offsets":[],"fill":255},"output":{"components":[{"role":"r","dim":3,"encoding":"euler_xyz","scale":1e300}]}})",
  };
  for (const std::string& text : model_corpus) {
    const std::string once = normalise_model(text);
    EXPECT_EQ(normalise_model(once), once) << text;
  }
  // In the last document the first pass already reduces the encodings a, a, b to a, b, so the
  // second pass has no repeat left to drop.
  const std::string env_corpus[] = {
      kEnvTags,
      R"({"observation":[{"type":"split","fields":[{"dim":16777216}]}],"action":{"components":[{"dim":1,"fill":3}]}})",
      R"({"observation":{"type":"state","role":"r","encoding":["a","a","b"]},"action":{"components":[]}})",
  };
  for (const std::string& text : env_corpus) {
    const std::string once = normalise_env(text);
    EXPECT_EQ(normalise_env(once), once) << text;
  }
}

}  // namespace
