/*
 * Checks that Template fills each {{name}} slot with a value escaped for where it stands: text,
 * attribute, script JSON, URL component, or raw HTML. Each test builds a Template from a pattern
 * and calls render with one Slot per name. The tests also check which brace patterns count as
 * slots, that a repeated slot takes a single value, and that a missing, unknown or duplicated slot
 * throws std::logic_error.
 */
#include "pages/render.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "test_page_templates.hpp"

namespace ovaro::pages {
namespace {

// One hostile text through every slot kind: nothing in the output can end the element, the
// attribute, the script or the URL component it stands in.
TEST(PageRender, EachSlotKindNeutralisesMarkup) {
  // The text carries a closing script tag, an apostrophe, an ampersand, double quotes and the two
  // line and paragraph separators, so each slot kind has something to escape.
  const std::string hostile = "</script><script>alert('x')</script> & \"q\" \u2028\u2029";
  struct Row {
    const char* kind;
    Slot slot;
    std::string expected;
  };
  const Row rows[] = {
      {"text", text("v", hostile),
       "&lt;/script&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot; \u2028\u2029"},
      {"attr", attr("v", hostile),
       "&lt;/script&gt;&lt;script&gt;alert('x')&lt;/script&gt; &amp; &quot;q&quot; \u2028\u2029"},
      {"script", script("v", nlohmann::json(hostile)),
       R"("\u003c/script>\u003cscript>alert('x')\u003c/script> & \"q\" \u2028\u2029")"},
      {"url", url("v", hostile),
       "%3C%2Fscript%3E%3Cscript%3Ealert%28%27x%27%29%3C%2Fscript%3E%20%26%20%22q%22%20%E2%80%A8%E2%80%A9"},
      {"html", html("v", "<b>kept</b>"), "<b>kept</b>"},
  };
  // The brackets around the slot show that the text outside a slot comes through unchanged.
  const Template t("[{{v}}]");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(t.render({row.slot}), "[" + row.expected + "]");
  }
}

TEST(PageRender, ScriptSlotKeepsJsonStructureAndOrder) {
  nlohmann::ordered_json v;
  v["z"] = "<x>";
  v["a"] = 1;
  // ordered_json keeps the insertion order, z before a, while plain nlohmann::json sorts its keys,
  // so the second call gives a before z.
  EXPECT_EQ(script("v", v).value, R"({"z":"\u003cx>","a":1})");
  EXPECT_EQ(script("v", nlohmann::json{{"z", 1}, {"a", 2}}).value, R"({"a":2,"z":1})");
}

TEST(PageRender, BracesOfCssAndScriptsStayLiteral) {
  const Template t(test_pages::sample_page);
  const std::vector<std::string_view> expected = {"title", "share", "segment", "rows", "config"};
  // The sample page holds CSS and script braces, yet only these five names are reported as slots.
  EXPECT_EQ(t.slot_names(), expected);
  const std::string page =
      t.render({text("title", "A & B"), attr("share", "~a@b/F\"x"), url("segment", "a b/c"),
                html("rows", "<ul></ul>"), script("config", nlohmann::json{{"ok", true}})});
  EXPECT_NE(page.find("<title>A &amp; B</title>"), std::string::npos);
  EXPECT_NE(page.find("body { margin: 0 } .card { padding: 1em }"), std::string::npos);
  EXPECT_NE(page.find(R"(data-share="~a@b/F&quot;x")"), std::string::npos);
  // A url slot encodes the space as %20 and the slash as %2F, so "a b/c" stays a single path
  // segment.
  EXPECT_NE(page.find("/view/a%20b%2Fc\">open</a><ul></ul>"), std::string::npos);
  EXPECT_NE(page.find(R"(const cfg = {"ok":true};)"), std::string::npos);
  EXPECT_NE(page.find("if (cfg.ok) { document.title = cfg.name; }"), std::string::npos);
}

TEST(PageRender, NotSlots) {
  // Spaces, upper case, a hyphen or an empty name keep a pattern literal. In {{{y}}} only the
  // inner {{y}} is a slot, so one brace is left on each side.
  const Template t("{{ x }} {{X}} {{}} {{a-b}} {x} {{{y}}}");
  EXPECT_EQ(t.render({text("y", "1")}), "{{ x }} {{X}} {{}} {{a-b}} {x} {1}");
}

TEST(PageRender, MisfilledSlotsAreProgrammingErrors) {
  // The slot a appears twice and is filled from one value. The three throwing calls leave b out,
  // add an unknown c, and pass a twice.
  const Template t("{{a}} {{b}} {{a}}");
  EXPECT_EQ(t.render({text("a", "1"), text("b", "2")}), "1 2 1");
  EXPECT_THROW((void)t.render({text("a", "1")}), std::logic_error);
  EXPECT_THROW((void)t.render({text("a", "1"), text("b", "2"), text("c", "3")}), std::logic_error);
  EXPECT_THROW((void)t.render({text("a", "1"), text("b", "2"), text("a", "3")}), std::logic_error);
}

}  // namespace
}  // namespace ovaro::pages
