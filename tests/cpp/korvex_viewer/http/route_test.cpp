/*
 * Calls route directly with a request target and a shared state, without a socket, and compares
 * the whole Response or the state it changed. Most of the rules concern the target: the path must
 * match exactly, while the query matters to /select alone among the routes tried here. The JSON
 * documents are compared as text, so key order and escaping count too.
 */
#include "korvex_viewer/http/route.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvex_viewer::http {
namespace {

constexpr std::string_view kOk = R"({"ok":true})";

TEST(Route, AFreshHudDocumentHasEveryFieldInKeyOrder) {
  auto shared = HttpShared::create(true);
  const Response r = route("/hud.json", *shared);
  EXPECT_EQ(r, (Response{200, "application/json",
                         R"({"chunk_len":0,"chunk_pos":0,"elapsed_s":0.0,"env_ms":0.0,"episode":0,"episodes":0,)"
                         R"("fps":0.0,"height":0,"model_ms":0.0,"outcome":"","reward":0.0,"seed":-1,"sps":0.0,)"
                         R"("step":0,"width":0})"}));
}

TEST(Route, HudDocumentWritesNonFiniteFloatsAsNullAndEscapesTheOutcome) {
  Hud hud;
  hud.reward = std::numeric_limits<double>::infinity();
  hud.sps = 2.5;
  hud.outcome = "a\"b";
  // The value is above the signed 32-bit maximum, so a conversion to int on the way would show.
  hud.width = 4000000000u;
  const std::string doc = hud_document(hud);
  EXPECT_NE(doc.find(R"("reward":null)"), std::string::npos);
  EXPECT_NE(doc.find(R"("sps":2.5)"), std::string::npos);
  EXPECT_NE(doc.find(R"("outcome":"a\"b")"), std::string::npos);
  EXPECT_NE(doc.find(R"("width":4000000000)"), std::string::npos);
}

TEST(Route, SelectTakesTheFirstIParameterWhenItIsAnIndexInsideTheList) {
  struct Case {
    std::string_view target;
    std::size_t selected;
  };
  // The first i decides even when it is unusable: "i=&i=1" leaves 0 and does not fall through to
  // the second. Index 3 is just past the three sources.
  const Case cases[] = {
      {"/select?i=2", 2},   {"/select?i=3", 0},    {"/select?x=1&i=1", 1}, {"/select?i=&i=1", 0},
      {"/select?i=+1", 1},  {"/select?i=-1", 0},   {"/select?i", 0},       {"/select?i=1&i=2", 1},
      {"/select", 0},       {"/select?i=1x", 0},   {"/select?ii=1", 0},    {"/select?i=99999999999999999999", 0},
      {"/select?j&i=2", 2}, {"/select?i=0001", 1},
  };
  for (const Case& c : cases) {
    // Each row needs a new state, because a rejected index leaves the selection as it was and an
    // earlier row's choice would show through. The answer is the same ok document either way, so
    // only selected tells them apart.
    auto shared = HttpShared::create(true);
    shared->sources = {"a", "b", "c"};
    EXPECT_EQ(route(c.target, *shared), (Response{200, "application/json", std::string(kOk)})) << c.target;
    EXPECT_EQ(shared->selected.load(), c.selected) << c.target;
  }
}

TEST(Route, OnlyTheExactPathChoosesTheRoute) {
  // Created with false, the state carries the JPEG type that the /frame answers below expect.
  auto shared = HttpShared::create(false);
  for (std::string_view target : {"/Frame", "/frame/", "/hud", "", "/index.html", "//"}) {
    EXPECT_EQ(route(target, *shared), (Response{404, "text/plain; charset=utf-8", "not found"})) << target;
  }
  EXPECT_EQ(route("/frame", *shared), (Response{200, "image/jpeg", ""}));  // before the first frame
  shared->frame = {1, 2, 3};
  EXPECT_EQ(route("/frame?t=123", *shared), (Response{200, "image/jpeg", "\x01\x02\x03"}));
  const Response page = route("/?x", *shared);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>korvex viewer</title>"), std::string::npos);
}

TEST(Route, SkipSetsTheFlagWhateverTheQuery) {
  auto shared = HttpShared::create(true);
  EXPECT_EQ(route("/skip?x", *shared), (Response{200, "application/json", std::string(kOk)}));
  EXPECT_TRUE(shared->skip.load());
}

TEST(Route, SourcesDocumentShowsTheRawSelection) {
  auto shared = HttpShared::create(true);
  EXPECT_EQ(route("/sources.json", *shared).body, R"({"selected":0,"sources":[]})");
  shared->sources = {"front", "wr\"ist"};
  // 5 lies outside the two sources, and the document must report it unclamped.
  shared->selected = 5;
  EXPECT_EQ(route("/sources.json", *shared).body, R"({"selected":5,"sources":["front","wr\"ist"]})");
}

}  // namespace
}  // namespace korvex_viewer::http
