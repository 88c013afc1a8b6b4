/*
 * Checks how a Set collects templates and runs them. Texts come from strings or from files in a
 * temporary directory, and later texts may redefine templates of earlier ones, so the order of
 * parsing decides what an entry renders. Execution starts at a named entry, either with contextual
 * HTML escaping (execute) or as plain text (execute_text). The last group runs one set from
 * several threads, where the first executions do work that later ones reuse.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a directory that exists only while it runs. The process id in the name keeps
// test processes running at the same time apart; tests within one process reuse the path one after
// another.
class SetFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tmpl_set_test_" + std::to_string(::getpid()));
        // An existing directory is not an error here, so one left behind by an interrupted run
        // with the same id does no harm.
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Returns the full path to hand to parse_files. Writing a name again replaces the old content,
    // which ErrorsNameTheFileAndLine uses for its second page.html.
    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller can open the path.
        std::ofstream(p) << text;
        return p.string();
    }

    fs::path dir_;
};

tmpl::Value page_data() {
    tmpl::Map d;
    d.set("Title", "Sign in");
    return tmpl::Value(d);
}

// The newline between the two definitions lies outside both, so it belongs to the top level of
// layout.html and does not show up when "layout" is run.
const char* kLayout =
    "{{define \"layout\"}}<title>{{.Title}}</title>\n"
    "{{block \"content\" .}}default{{end}}|{{template \"footer\"}}{{end}}\n"
    "{{define \"footer\"}}layout footer{{end}}";

// The layout goes first so that the page's "content" replaces the default body of the block.
// "footer" is not redefined and keeps the layout's text.
TEST_F(SetFiles, PageDefinitionsFillTheLayout) {
    const std::string layout = write("layout.html", kLayout);
    const std::string page = write("page.html", "{{define \"content\"}}page {{.Title}}{{end}}");
    tmpl::Set set;
    ASSERT_TRUE(set.parse_files({layout, page}).ok());
    // Files are entered under their base name although full paths were passed.
    EXPECT_TRUE(set.contains("layout.html"));
    EXPECT_TRUE(set.contains("page.html"));
    std::string out;
    ASSERT_TRUE(set.execute_text("layout", page_data(), out).ok());
    EXPECT_EQ(out, "<title>Sign in</title>\npage Sign in|layout footer");

    // A separate set is needed, since the first one already holds the page's "content". The blank
    // page defines nothing, so the block shows its default.
    tmpl::Set plain;
    ASSERT_TRUE(plain.parse_files({layout, write("empty.html", "\n")}).ok());
    out.clear();
    ASSERT_TRUE(plain.execute_text("layout", page_data(), out).ok());
    EXPECT_EQ(out, "<title>Sign in</title>\ndefault|layout footer");
}

TEST_F(SetFiles, ErrorsNameTheFileAndLine) {
    const std::string layout = write("layout.html", kLayout);
    tmpl::Set bad_parse;
    auto err = bad_parse.parse_files({layout, write("page.html", "{{define \"content\"}}\n{{nope}}{{end}}")});
    ASSERT_FALSE(err.ok());
    // The line counts within the file that holds the mistake, not from the start of the combined
    // input.
    EXPECT_EQ(err.error().message, "template: page.html:2: function \"nope\" not defined");

    tmpl::Set bad_exec;
    ASSERT_TRUE(
        bad_exec.parse_files({layout, write("page.html", "{{define \"content\"}}\n\n  {{.Title.X}}{{end}}")})
            .ok());
    std::string out;
    err = bad_exec.execute_text("layout", page_data(), out);
    ASSERT_FALSE(err.ok());
    // The position names the file and the quoted name is the definition being run, so the two
    // differ here. Column 10 counts from 0: two spaces, two braces, then ".Title" up to the second
    // dot.
    EXPECT_EQ(err.error().message,
              "template: page.html:3:10: executing \"content\" at <.Title.X>: can't evaluate field X in type "
              "interface {}");

    tmpl::Set missing;
    err = missing.parse_files({layout, (dir_ / "nope.html").string()});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message, "open " + (dir_ / "nope.html").string() + ": no such file or directory");

    out.clear();
    // After the failed load the missing file has not become an entry, so running it fails as well.
    err = missing.execute("nope.html", page_data(), out);
    EXPECT_FALSE(err.ok());
}

// Across separate parse calls the latest definition wins, with one exception: a body of only
// whitespace does not displace one with content. Text "c" therefore leaves the "2" from text "b"
// in place.
TEST(Set, RedefinitionFollowsParseOrder) {
    tmpl::Set set;
    ASSERT_TRUE(set.parse("a", "{{define \"x\"}}1{{end}}").ok());
    ASSERT_TRUE(set.parse("b", "{{define \"x\"}}2{{end}}").ok());
    ASSERT_TRUE(set.parse("c", "{{define \"x\"}}  {{end}}").ok());
    std::string out;
    ASSERT_TRUE(set.execute_text("x", tmpl::Value(), out).ok());
    EXPECT_EQ(out, "2");
    // Within one text a second non-empty definition is an error.
    auto err = set.parse("d", "{{define \"y\"}}1{{end}}{{define \"y\"}}2{{end}}");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message, "template: d:1: template: multiple definition of template \"y\"");
    // A file whose top level has text and which defines its own name clashes too.
    EXPECT_FALSE(set.parse("e", "top{{define \"e\"}}inner{{end}}").ok());
}

TEST(Set, UnknownEntryIsAnError) {
    tmpl::Set set;
    ASSERT_TRUE(set.parse("a", "x").ok());
    std::string out;
    auto err = set.execute("layout", tmpl::Value(), out);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message, "html/template: \"layout\" is undefined");
    err = set.execute_text("layout", tmpl::Value(), out);
    ASSERT_FALSE(err.ok());
}

// Runs "page" `runs` times on each of `threads` threads at once; the runs that
// failed or rendered other than `want`.
int bad_runs(const tmpl::Set& set, const tmpl::Value& data, const std::string& want, int threads, int runs) {
    // Atomic because the worker threads count into it together.
    std::atomic<int> bad{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // Capturing by reference is valid because the threads are joined before this function, and
        // with it the captured variables, goes away.
        pool.emplace_back([&] {
            for (int i = 0; i < runs; ++i) {
                std::string out;
                // A failed run is counted once, since the comparison is skipped. Each run has its
                // own out, so the threads share only the set and the data.
                if (!set.execute("page", data, out) || out != want) {
                    ++bad;
                }
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    return bad.load();
}

TEST(Set, ManyThreadsExecuteOneSet) {
    tmpl::Set set;
    ASSERT_TRUE(set.parse("page",
                          "{{define \"row\"}}<li>{{.Name}}: {{.N}}</li>{{end}}"
                          "{{range .Rows}}{{template \"row\" .}}{{end}}{{len .Rows}}")
                    .ok());
    std::vector<tmpl::Value> rows;
    std::string want;
    // Builds the rows and the expected text side by side; i = 3 adds <li>row3: 3</li>. The closing
    // 50 comes from `len .Rows`.
    for (int i = 0; i < 50; ++i) {
        tmpl::Map r;
        r.set("Name", "row" + std::to_string(i)).set("N", i);
        rows.emplace_back(r);
        want += "<li>row" + std::to_string(i) + ": " + std::to_string(i) + "</li>";
    }
    want += "50";
    tmpl::Map d;
    d.set("Rows", tmpl::Value::list(rows));
    const tmpl::Value data(d);
    // No prepare: the first executions race to escape the entry.

    EXPECT_EQ(bad_runs(set, data, want, 8, 200), 0);
}

TEST(Set, ManyThreadsFillTheFieldSlotsOfOneSet) {
    // The first lookups of each field race to remember where the name is.
    const auto base = tmpl::RecordType::make("m.Base", {"Name", "N"});
    const auto wrap = tmpl::RecordType::make("m.Wrap", {tmpl::FieldSpec("Base", true), "Extra"});
    std::vector<tmpl::Value> rows;
    std::string want;
    for (int i = 0; i < 50; ++i) {
        tmpl::Value b = tmpl::Value::record(base, {"row" + std::to_string(i), i});
        // Even rows are plain m.Base records and odd rows embed one in m.Wrap, so the same field
        // node meets Name and N both directly and by promotion while threads compete.
        rows.push_back(i % 2 == 0 ? b : tmpl::Value::record(wrap, {b, "x"}));
        want += "<li>row" + std::to_string(i) + ": " + std::to_string(i) + "</li>";
    }
    const tmpl::Value data = tmpl::Value::list(rows);
    // Only first lookups can race, so each round takes a new set and runs once per thread; more
    // runs on one set would add little.
    for (int round = 0; round < 20; ++round) {
        tmpl::Set set;
        // Row 0 has N = 0, which counts as false, so its 0 comes from the else branch and the
        // expected text needs no special case.
        ASSERT_TRUE(
            set.parse("page", "{{range .}}<li>{{.Name}}: {{if .N}}{{.N}}{{else}}0{{end}}</li>{{end}}").ok());
        // Escaping is finished here on one thread, which leaves the field lookups as the race
        // under test.
        ASSERT_TRUE(set.prepare("page").ok());
        EXPECT_EQ(bad_runs(set, data, want, 4, 1), 0);
    }
}

TEST(Set, ExecuteEscapesForTheContext) {
    tmpl::Set set;
    ASSERT_TRUE(set.parse("p", "<p title=\"{{.}}\">{{.}}</p>").ok());
    std::string out;
    ASSERT_TRUE(set.execute("p", tmpl::Value("a\"<x>"), out).ok());
    EXPECT_EQ(out, "<p title=\"a&#34;&lt;x&gt;\">a&#34;&lt;x&gt;</p>");
    // The plain text path still sees the unescaped trees.
    out.clear();
    ASSERT_TRUE(set.execute_text("p", tmpl::Value("<x>"), out).ok());
    EXPECT_EQ(out, "<p title=\"<x>\"><x></p>");
}

}  // namespace
