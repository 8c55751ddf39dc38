// SPDX-License-Identifier: MIT
// Table-driven edge cases of each stage and of the whole strip_markup. Every
// table runs against the real engine (<brindlex/strip.h>) and against the naive
// model, so each expected result, worked out by hand from the stage's rule,
// checks the model as well as the engine.
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <brindlex/strip.h>

#include "tests/strip/naive_model.h"

namespace brindlex {
namespace {

using namespace std::literals;
using model::escaped;

using Stage = Text (*)(const Text&);

// The parts one after the other, appended to one string (g++ 12 at -O3 takes
// `"x" + std::string` for a copy onto itself: a -Wrestrict false positive).
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string all;
  for (const std::string_view part : parts) all += part;
  return all;
}

Text real_strip(const Text& t) {
  StripResult r = strip_markup(t);
  EXPECT_EQ(r.status, StripStatus::kOk) << "strip_markup(" << escaped(t) << ") failed";
  return std::move(r.text);
}

struct Engine {
  const char* name;
  Stage normalize_line_breaks, remove_script_blocks, insert_block_breaks, scan_markup,
      collapse_spaces, trim_line_spaces, limit_blank_lines, decode_entities, strip_markup;
};

const Engine kReal = {"Real",
                      &brindlex::normalize_line_breaks,
                      &brindlex::remove_script_blocks,
                      &brindlex::insert_block_breaks,
                      &brindlex::scan_markup,
                      &brindlex::collapse_spaces,
                      &brindlex::trim_line_spaces,
                      &brindlex::limit_blank_lines,
                      &brindlex::decode_entities,
                      &real_strip};

const Engine kModel = {"Model",
                       &model::normalize_line_breaks,
                       &model::remove_script_blocks,
                       &model::insert_block_breaks,
                       &model::scan_markup,
                       &model::collapse_spaces,
                       &model::trim_line_spaces,
                       &model::limit_blank_lines,
                       &model::decode_entities,
                       &model::strip_markup};

// Shown in test names instead of an address.
void PrintTo(const Engine* engine, std::ostream* os) { *os << engine->name; }

struct Case {
  std::string_view in, out;
};

void expect_table(const char* stage_name, Stage stage, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const Text got = stage(Text(c.in));
    EXPECT_EQ(got.view(), c.out) << stage_name << "(" << escaped(c.in) << ")\n  expected "
                                 << escaped(c.out) << "\n       got " << escaped(got);
  }
}

class StageTest : public ::testing::TestWithParam<const Engine*> {
 protected:
  const Engine& e() const { return *GetParam(); }
};

// ---------------------------------------------------------------------------
// Normalize_line_breaks

TEST_P(StageTest, NormalizeLineBreaks) {
  expect_table("normalize_line_breaks", e().normalize_line_breaks,
               {
                   {"", ""},
                   {"abc", "abc"},
                   {"a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd"},
                   {"\r\r\n", "\r\n\r\n"},
                   {"\n\r", "\r\n\r\n"},
                   {"\r\r\n\n", "\r\n\r\n\r\n"},
                   {"\r", "\r\n"},
                   {"\n", "\r\n"},
                   {"\r\n", "\r\n"},
                   {"\r\n\r\n", "\r\n\r\n"},
                   {"\n\n", "\r\n\r\n"},
                   {"\r\r", "\r\n\r\n"},
                   {"\r\n\n", "\r\n\r\n"},
                   {"\n\r\n", "\r\n\r\n"},
                   {"\n\r\r\n\r", "\r\n\r\n\r\n\r\n"},
                   {"a\r", "a\r\n"},
                   {"\ra", "\r\na"},
                   {"\0\r\0"sv, "\0\r\n\0"sv},
                   {"\t\v\f", "\t\v\f"},
               });
}

// ---------------------------------------------------------------------------
// Remove_script_blocks

TEST_P(StageTest, RemoveScriptBlocks) {
  expect_table(
      "remove_script_blocks", e().remove_script_blocks,
      {
          {"", ""},
          {"abc", "abc"},
          {"a<script>x</script>b", "ab"},
          {"a<script>1</script>b<script>2</script>c", "abc"},
          {"<script>a<script>b</script>c</script>d", "c</script>d"},
          {"<scripts>x</script>y", "y"},
          {"<SCRIPT>x</SCRIPT>y", "<SCRIPT>x</SCRIPT>y"},
          {"<Script>x</Script>y", "<Script>x</Script>y"},
          {"</script><script>x</script>y", "</script><script>x</script>y"},
          {"<script>a</script>b</script><script>c</script>d", "b</script><script>c</script>d"},
          {"<script>x", "<script>x"},
          {"<script", "<script"},
          {"</script>", "</script>"},
          {"x</script", "x</script"},
          {"<script>x</script", "<script>x</script"},
          {"<script>x</scrip>y", "<script>x</scrip>y"},
          {"<!-- <script> -->x</script>y", "<!-- y"},
          {"<script>a</script>", ""},
          {"<script></script>", ""},
          {"<script</script>", ""},
          {"<script</script>>", ">"},
          {"<script>x</script><script>y", "<script>y"},
          {"<script>x</script></script>y", "</script>y"},
          {"a<script>\r\n<b>\"</script>b", "ab"},
          // A cut joins its two sides; both searches start again at 1.
          {"<scr<script>x</script>ipt>", "<script>"},
          {"<scr<script>x</script>ipt>y</script>z", "z"},
          {"<scri<script></script>pt>a</script>b", "b"},
          {"<<script>x</script>script>y</script>z", "z"},
          {"<script>x</script></scr<script>y</script>ipt>z", "</script>z"},
          {"</scr<script>x</script>ipt><script>y</script>z", "</script><script>y</script>z"},
          {"</scr<script>x</script>ipt>", "</script>"},
          {"<scr<script>a</script>ipt>b<scr<script>c</script>ipt>d</script></script>e",
           "ipt>d</script></script>e"},
          {"<scr<script></script>ipt<script>x</script>>y</script>z", ">y</script>z"},
          // Bytes kept after a cut can lengthen a partial opening marker
          // before it, which a later cut can then complete.
          {"<s<script>x</script>cr<script>y</script>ipt></script>Z", "Z"},
          {"<s<script></script>c<script></script>r<script></script>ipt></script>Z", "Z"},
          {"<s<script></script>cr<s<script></script>cript></script>ipt></script>Z", "Z"},
          {"</sc<script></script>ri<script></script>pt<script></script>>Z", "</script>Z"},
          // Only the first opening and the first closing marker count.
          {"x</script>y<script>z</script>", "x</script>y<script>z</script>"},
          {"<script><script><script></script>a", "a"},
          {"a<script>\0</script>b"sv, "ab"},
      });
}

// ---------------------------------------------------------------------------
// Insert_block_breaks

TEST_P(StageTest, InsertBlockBreaksEachPrefix) {
  for (const std::string_view prefix : model::kBlockPrefixes) {
    const std::string in = joined({"x", prefix, ">y"});
    const std::string out = joined({"x\r\n", prefix, ">y"});
    expect_table("insert_block_breaks", e().insert_block_breaks, {{in, out}});
  }
}

TEST_P(StageTest, InsertBlockBreaks) {
  expect_table(
      "insert_block_breaks", e().insert_block_breaks,
      {
          {"", ""},
          {"abc", "abc"},
          {"Hello<br>World", "Hello\r\n<br>World"},
          {"Hello<Br>World", "Hello<Br>World"},
          {"<p>Hello</p><p>World</p>", "\r\n<p>Hello\r\n</p>\r\n<p>World\r\n</p>"},
          {"<P>A<p>B", "\r\n<P>A\r\n<p>B"},
          {"a<tag>b", "a\r\n<tag>b"},
          {"<h1>T</h1>text", "<h1>T</h1>text"},
          {"<span>a</span><span>b</span>", "<span>a</span><span>b</span>"},
          {"x<!-- <p> -->y", "x<!-- \r\n<p> -->y"},
          {"<pre><param><Pre><PRE>", "\r\n<pre>\r\n<param>\r\n<Pre>\r\n<PRE>"},
          {"</p></pre></P></PRE>", "\r\n</p>\r\n</pre>\r\n</P>\r\n</PRE>"},
          {"<br/><br /><BR><BR/>", "\r\n<br/>\r\n<br />\r\n<BR>\r\n<BR/>"},
          {"<Br><bR><Div><dIV></Div>", "<Br><bR><Div><dIV></Div>"},
          {"<div class=x></div><DIV></DIV>", "\r\n<div class=x>\r\n</div>\r\n<DIV>\r\n</DIV>"},
          {"<table><tr><td><th><tbody><title><textarea>",
           "\r\n<table>\r\n<tr>\r\n<td>\r\n<th>\r\n<tbody>\r\n<title>\r\n<textarea>"},
          {"<TABLE><TR><TD><Td><tD>", "\r\n<TABLE>\r\n<TR>\r\n<TD>\r\n<Td>\r\n<tD>"},
          {"</table></tr></td></title>", "\r\n</table>\r\n</tr>\r\n</td>\r\n</title>"},
          {"</TABLE></TR></TD>", "\r\n</TABLE>\r\n</TR>\r\n</TD>"},
          {"<h1><li><hr></br><span><b>", "<h1><li><hr></br><span><b>"},
          // Prefixes are bytes, wherever they stand, even unfinished.
          {"<p", "\r\n<p"},
          {"<p<p", "\r\n<p\r\n<p"},
          {"<<p", "<\r\n<p"},
          {"< p", "< p"},
          {"<t", "\r\n<t"},
          {"</t", "\r\n</t"},
          {"</", "</"},
          {"<d", "<d"},
          {"<di", "<di"},
          {"<b", "<b"},
          {"<a title=\"<br>\">", "<a title=\"\r\n<br>\">"},
          {"\r\n<p>", "\r\n\r\n<p>"},
      });
}

// ---------------------------------------------------------------------------
// Scan_markup

TEST_P(StageTest, ScanMarkup) {
  expect_table("scan_markup", e().scan_markup,
               {
                   {"", ""},
                   {"a < b > c", "a  c"},
                   {"1<2 and 3>2", "12"},
                   {"x > y", "x > y"},
                   {"<<>>", ">"},
                   {"<a <b>c>", "c>"},
                   {"<!-- a > b -->t", "t"},
                   {"<!-->x", "x"},
                   {"<!--->y", "y"},
                   {"<!---->y", "y"},
                   {"x<!--->y-->z", "xy-->z"},
                   {"a<!--b-->c<!--d", "ac"},
                   {"<a title=\"x>y\">z</a>", "z"},
                   {"<a title='x>y'>z</a>", "y'>z"},
                   {"<a href=\"<!--\">x", "x"},
                   {"a<b", "a"},
                   {"<a title=\"x>y", ""},
                   {"say \"hi\"", "say \"hi\""},
                   {"a<\r\nb>c", "ac"},
                   // More: markers outside tags are text, unfinished markers.
                   {"-->", "-->"},
                   {"a-->b", "a-->b"},
                   {"'\"'", "'\"'"},
                   {"<", ""},
                   {"<!", ""},
                   {"<!-", ""},
                   {"<!--", ""},
                   {"<!-->", ""},
                   {"<!->x", "x"},
                   {"<!- ->x", "x"},
                   {"<!-- -- >x", ""},
                   {"<!--x--", ""},
                   {"<!--x->y-->z", "z"},
                   {"<!-->-->x", "-->x"},
                   {"<!--->-->x", "-->x"},
                   {"<a><!--x-->b", "b"},
                   {"<a <!-- > b -->c", " b -->c"},
                   {"<!-- \" -->x", "x"},
                   {"<!-- <a> -->x", "x"},
                   {"<a\"b>c\">d", "d"},
                   {"<a\"\">x", "x"},
                   {"\"<a>\"", "\"\""},
                   {"<a\"", ""},
                   {"<a\">\">\"x", "\"x"},
                   {"a>b", "a>b"},
                   {"<>x<>", "x"},
                   {"a\0\xFF\x80\tb"sv, "a\0\xFF\x80\tb"sv},
                   {"<\0>x"sv, "x"},
                   {"\r\n<p>a\r\n</p>", "\r\na\r\n"},
               });
}

TEST_P(StageTest, ScanMarkupStartsFreshForEveryDocument) {
  expect_table("scan_markup", e().scan_markup,
               {{"<a title=\"x", ""},
                {"hello", "hello"},
                {"<!-- x", ""},
                {"hello", "hello"},
                {"<a", ""},
                {"hello", "hello"}});
}

// ---------------------------------------------------------------------------
// The post-pass stages alone

TEST_P(StageTest, CollapseSpaces) {
  expect_table("collapse_spaces", e().collapse_spaces,
               {
                   {"", ""},
                   {" ", " "},
                   {"  ", " "},
                   {"   ", " "},
                   {"     ", " "},
                   {"a    b", "a b"},
                   {"a \t b", "a \t b"},
                   {"a  b  c", "a b c"},
                   {" a ", " a "},
                   {"  a  ", " a "},
                   {"\r\n  \r\n", "\r\n \r\n"},
                   {"line  \r\n  next", "line \r\n next"},
                   {std::string(1000, ' '), " "},
                   {"a\xA0\xA0 b", "a\xA0\xA0 b"},
               });
}

TEST_P(StageTest, TrimLineSpaces) {
  expect_table("trim_line_spaces", e().trim_line_spaces,
               {
                   {"", ""},
                   {" ", " "},
                   {" a ", " a "},
                   {"line \r\n next", "line\r\nnext"},
                   {" \r\n", "\r\n"},
                   {"\r\n ", "\r\n"},
                   {" \r\n ", "\r\n"},
                   {"a \r\n \r\n b", "a\r\n\r\nb"},
                   {"\r\n \r\n", "\r\n\r\n"},
                   {" \r\n\r\n ", "\r\n\r\n"},
                   // Each replacement runs once: a second space stays.
                   {"  \r\n", " \r\n"},
                   {"\r\n  ", "\r\n "},
                   // Only a whole CR LF counts.
                   {" \r", " \r"},
                   {"\n ", "\n "},
                   {"a \r b", "a \r b"},
                   {"\t\r\n\t", "\t\r\n\t"},
               });
}

TEST_P(StageTest, LimitBlankLines) {
  expect_table("limit_blank_lines", e().limit_blank_lines,
               {
                   {"", ""},
                   {"a\r\n\r\n\r\n\r\nb", "a\r\n\r\nb"},
                   {"a\r\n\r\n\r\n\r\n\r\nb", "a\r\n\r\nb"},
                   {"a\r\n\r\nb", "a\r\n\r\nb"},
                   {"a\r\nb", "a\r\nb"},
                   {"\r\n\r\n\r\n", "\r\n\r\n"},
                   {"\r\n\r\n\r\n\r\n\r\n\r\n", "\r\n\r\n"},
                   {"\r\n\r\n\r\n\r\n\r\n\r\n\r\n", "\r\n\r\n"},
                   {"\r\n\r\n\r\na\r\n\r\n\r\n", "\r\n\r\na\r\n\r\n"},
                   {"\r\n\r\n\r", "\r\n\r\n\r"},
                   {"\r\r\n\r\n\r\n", "\r\r\n\r\n"},
                   {"\r\n\r\n \r\n", "\r\n\r\n \r\n"},
                   {"\n\n\n\n", "\n\n\n\n"},
               });
}

TEST_P(StageTest, DecodeEntities) {
  expect_table("decode_entities", e().decode_entities,
               {
                   {"", ""},
                   {"&nbsp;&nbsp;x", "  x"},
                   {"a &nbsp;b", "a  b"},
                   {"&amp;lt;", "&lt;"},
                   {"a&amp;amp;b", "a&amp;b"},
                   {"&lt;b&gt;", "<b>"},
                   {"&NBSP;x", "&NBSP;x"},
                   {"&#160;x", "&#160;x"},
                   {"&nbspx", "&nbspx"},
                   {"a&mdash;b", "a--b"},
                   {"&lsquo;x&rsquo;", "`x'"},
                   {"&ldquo;x&rdquo;", "\"x\""},
                   {"&nbsp;", " "},
                   {"&gt;", ">"},
                   {"&lt;", "<"},
                   {"&quot;", "\""},
                   {"&apos;", "'"},
                   {"&mdash;", "--"},
                   {"&lsquo;", "`"},
                   {"&rsquo;", "'"},
                   {"&ldquo;", "\""},
                   {"&rdquo;", "\""},
                   {"&amp;", "&"},
                   // Decoded exactly once, in table order.
                   {"&amp;gt;", "&gt;"},
                   {"&amp;nbsp;", "&nbsp;"},
                   {"&amp;amp;", "&amp;"},
                   {"&&lt;;", "&<;"},
                   {"&l&lt;t;", "&l<t;"},
                   {"&g&lt;t;", "&g<t;"},
                   {"&am&gt;p;", "&am>p;"},
                   {"&&amp;", "&&"},
                   {"&amp;&amp;", "&&"},
                   {"&Amp;&AMP;&Lt;&gt", "&Amp;&AMP;&Lt;&gt"},
                   {"&", "&"},
                   {"&;", "&;"},
                   {"&lt", "&lt"},
                   {"&lt;&lt;", "<<"},
               });
}

// ---------------------------------------------------------------------------
// The post-pass, stages 5 to 8 in order on a scanner output.

TEST_P(StageTest, PostPass) {
  const Engine& en = e();
  auto post = [&en](const Text& t) {
    return en.decode_entities(en.limit_blank_lines(en.trim_line_spaces(en.collapse_spaces(t))));
  };
  const Case cases[] = {
      {"a    b", "a b"},
      {"a \t b", "a \t b"},
      {"line  \r\n  next", "line\r\nnext"},
      {" a b ", " a b "},
      {"a\r\n\r\n\r\n\r\nb", "a\r\n\r\nb"},
      {"a\r\n\r\n\r\n\r\n\r\nb", "a\r\n\r\nb"},
      {"a\r\n\r\nb", "a\r\n\r\nb"},
      {"a \r\n \r\n \r\n b", "a\r\n\r\nb"},
      {"&nbsp;&nbsp;x", "  x"},
      {"a &nbsp;b", "a  b"},
      {"\r\n&nbsp;\r\n\r\n&nbsp;\r\n", "\r\n \r\n\r\n \r\n"},
      {"a\r\n&nbsp;\r\n\r\n\r\nb", "a\r\n \r\n\r\nb"},
      {"&amp;lt;", "&lt;"},
      {"a      \r\n     \r\n    \r\n   \r\n  b", "a\r\n\r\nb"},
  };
  for (const Case& c : cases) {
    const Text got = post(Text(c.in));
    EXPECT_EQ(got.view(), c.out) << "post-pass(" << escaped(c.in) << ")\n  expected "
                                 << escaped(c.out) << "\n       got " << escaped(got);
  }
}

// ---------------------------------------------------------------------------
// The whole strip_markup

TEST_P(StageTest, StripMarkup) {
  expect_table("strip_markup", e().strip_markup,
               {
                   {"", ""},
                   {"<b>bold</b> text", "bold text"},
                   {"<p>Hello</p><p>World</p>", "\r\nHello\r\n\r\nWorld\r\n"},
                   {"<td>a</td><td>b</td>", "\r\na\r\n\r\nb\r\n"},
                   {"<table><tr><td>a</td></tr></table>", "\r\n\r\na\r\n\r\n"},
                   {"<p>&nbsp;</p>", "\r\n \r\n"},
                   {"<h1>T</h1>text", "Ttext"},
                   {"a < b > c", "a c"},
                   {"<!-- <script> -->x</script>y", ""},
                   {"<script>a<script>b</script>c</script>d", "cd"},
                   {"<SCRIPT>x</SCRIPT>y", "xy"},
                   {"</script><script>x</script>y", "xy"},
                   {"<script>a</script>b</script><script>c</script>d", "bcd"},
                   {"<script>x", "x"},
                   {"<scripts>x</script>y", "y"},
                   {"a<script>x</script>b", "ab"},
                   {"x<!-- <p> -->y", "xy"},
                   {"Hello<br>World", "Hello\r\nWorld"},
                   {"Hello<Br>World", "HelloWorld"},
                   {"a<tag>b", "a\r\nb"},
                   {"a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd"},
                   {"a\r\rb", "a\r\n\r\nb"},
                   {"a\n\n\n\nb", "a\r\n\r\nb"},
                   {"a\r\r\r\r\r\rb", "a\r\n\r\nb"},
                   {"  a  ", " a "},
                   {"&amp;lt;", "&lt;"},
                   {"x &lt;p&gt; y", "x <p> y"},
                   {"a \r\n b", "a\r\nb"},
                   {"a<\r\nb>c", "ac"},
                   {"<scr<script>x</script>ipt>y", "y"},
                   {"<scr<script>x</script>ipt>y</script>z", "z"},
                   // A cut joins its two sides for the later stages too.
                   {"<<script></script>p", "\r\n"},
                   {"<<script</script>p", "\r\n"},
                   {"a<<script></script>div>b", "a\r\nb"},
                   {"<<script></script>t>x", "\r\nx"},
                   {"<<script></script>/p>x", "\r\nx"},
                   {"<<scr<script</script>ipt</script>t", "\r\n"},
                   {"<d<script></script>iv>x", "\r\nx"},
                   {"<!-<script></script>->x", "x"},
                   {"x<!--<script></script>>y", "xy"},
                   {"<<script></script>!--x-->y", "y"},
                   {"&am<script></script>p;lt;", "&lt;"},
                   {"&<script></script>nbsp;x", " x"},
                   {"a <script></script> b", "a b"},
                   {"a \r<script></script>\n b", "a\r\n\r\nb"},
                   {"a\r\n<script></script>\r\n\r\nb", "a\r\n\r\nb"},
                   // The scanner joins what tags and comments kept apart; entities
                   // are decoded after it, so they form across markup.
                   {"&am<b>p;lt;", "&lt;"},
                   {"&<b>lt;", "<"},
                   {"&l<!-- x -->t;", "<"},
                   {"&n<b>b<b>s<b>p<b>;", " "},
                   {"&am<p>p;", "&am\r\np;"},
                   {"<b>&</b>lt;", "<"},
                   {"a <b> &nbsp; </b> b", "a   b"},
                   {"a<!--b-->c<!--d", "ac"},
                   {"<a title='x>y'>z</a>", "y'>z"},
                   {"<br><br><br><br>x", "\r\n\r\nx"},
                   {"a<p> </p>b", "a\r\n\r\nb"},
                   {"a <b> </b> c", "a c"},
                   {"a&nbsp; &nbsp;b", "a   b"},
                   {"\r\n\r\n\r\nx\r\n\r\n\r\n", "\r\n\r\nx\r\n\r\n"},
                   {"<p>a</p>\n\n<p>b</p>", "\r\na\r\n\r\nb\r\n"},
                   {"<!-- a --> <p>b", "\r\nb"},
                   {"a\0b"sv, "a\0b"sv},
               });
}

// Lone line ends grow into CR LF, so the text can be half as long again as
// its document: the result must hold every byte, however it is buffered.
TEST_P(StageTest, StripMarkupTextLongerThanItsDocument) {
  std::string document;
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    document += i % 2 ? "ab\n" : "c\r";
    text += i % 2 ? "ab\r\n" : "c\r\n";
  }
  expect_table("strip_markup", e().strip_markup, {{document, text}});
}

TEST_P(StageTest, StripMarkupStartsFreshForEveryDocument) {
  expect_table("strip_markup", e().strip_markup,
               {{"<a title=\"x", ""},
                {"hello", "hello"},
                {"<!-- x", ""},
                {"hello", "hello"},
                {"<script>x", "x"},
                {"hello", "hello"}});
}

INSTANTIATE_TEST_SUITE_P(Engines, StageTest, ::testing::Values(&kReal, &kModel),
                         [](const ::testing::TestParamInfo<const Engine*>& info) {
                           return std::string(info.param->name);
                         });

// ---------------------------------------------------------------------------
// strip_markup(document, max_length): the result's length against the limit.

struct LimitCase {
  std::string_view document;
  int32_t max_length;
  StripStatus status;
  std::string_view text;
};

TEST(StripMarkupLimit, TooLongFailsWithTheEmptyText) {
  const LimitCase cases[] = {
      {"", 0, StripStatus::kOk, ""},
      {"", 5, StripStatus::kOk, ""},
      {"a", 0, StripStatus::kTooLong, ""},
      {"abc", 3, StripStatus::kOk, "abc"},
      {"abc", 2, StripStatus::kTooLong, ""},
      {"abc", 4, StripStatus::kOk, "abc"},
      {"<p>x", 3, StripStatus::kOk, "\r\nx"},
      {"<p>x", 2, StripStatus::kTooLong, ""},
      // The document and the middle of the pipeline are longer than the
      // limit; only the result counts.
      {"<b>a</b>        <i>b</i>", 3, StripStatus::kOk, "a b"},
      {"a\r\n\r\n\r\n\r\n\r\n\r\nb", 6, StripStatus::kOk, "a\r\n\r\nb"},
      {"&amp;&amp;&amp;", 3, StripStatus::kOk, "&&&"},
      {"&amp;&amp;&amp;", 2, StripStatus::kTooLong, ""},
      {"<!-- long comment -->", 0, StripStatus::kOk, ""},
      {"x", kMaxTextLength, StripStatus::kOk, "x"},
      {"a\0<b>\0</b>"sv, 3, StripStatus::kOk, "a\0\0"sv},
  };
  // Both entry points: a Text, and bytes where they lie.
  for (const LimitCase& c : cases) {
    const StripResult from_text = strip_markup(Text(c.document), c.max_length);
    const StripResult from_view = strip_markup(c.document, c.max_length);
    for (const StripResult* r : {&from_text, &from_view}) {
      const char* const entry = r == &from_text ? "Text " : "string_view ";
      EXPECT_EQ(r->status, c.status) << entry << escaped(c.document) << " limit " << c.max_length;
      EXPECT_EQ(r->text.view(), c.text)
          << entry << escaped(c.document) << " limit " << c.max_length;
    }
  }
}

// A view of part of a buffer: only its bytes count, and nothing past them
// is read (the view has no terminator).
TEST(StripMarkupView, TakesTheBytesOfTheViewOnly) {
  const std::string buffer = "<p>ab</p>cd";
  const StripResult part = strip_markup(std::string_view(buffer).substr(0, 5));
  EXPECT_EQ(part.status, StripStatus::kOk);
  EXPECT_EQ(part.text.view(), "\r\nab");
  const StripResult middle = strip_markup(std::string_view(buffer).substr(3, 3));
  EXPECT_EQ(middle.text.view(), "ab");  // "ab<" : a tag open at the end takes the rest
}

TEST(StripStatusText, EachStatusSaysWhatItIs) {
  const std::pair<StripStatus, std::string_view> cases[] = {
      {StripStatus::kOk, "ok"},
      {StripStatus::kTooLong, "text too long"},
      {StripStatus::kOutOfMemory, "out of memory"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(to_string(status), text);
}

TEST(StripMarkupLimit, LongDocumentAtTheEdgeOfTheLimit) {
  // 100 000 paragraphs: the result is 100 000 times CR LF "x".
  std::string doc;
  for (int i = 0; i < 100000; ++i) doc += "<p>x";
  const Text document(doc);
  const int32_t expected = 300000;
  const StripResult fits = strip_markup(document, expected);
  EXPECT_EQ(fits.status, StripStatus::kOk);
  EXPECT_EQ(fits.text.length(), expected);
  const StripResult over = strip_markup(document, expected - 1);
  EXPECT_EQ(over.status, StripStatus::kTooLong);
  EXPECT_TRUE(over.text.empty());
}

}  // namespace
}  // namespace brindlex
