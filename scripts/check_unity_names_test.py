#!/usr/bin/env python3
"""Tests of check_unity_names.py on small files written for each case."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_unity_names as checker  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_unity_names.py")


class Files:
    """A temporary folder of source files."""

    def __init__(self, test):
        self.dir = tempfile.TemporaryDirectory()
        test.addCleanup(self.dir.cleanup)

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))
        return path


class ParseTest(unittest.TestCase):
    def names(self, text):
        files = Files(self)
        parsed = checker.parse_file(files.write("a.cpp", text))
        return parsed, {name: kind for (_, name), kind in parsed.local.items()}

    def test_file_local_names_of_every_kind(self):
        parsed, names = self.names("""
            namespace korvani::handlers {
            namespace {
            constexpr std::string_view kInsert = R"(SELECT "a" FROM t WHERE x = '{' ; })";
            struct Foo : Bar { int member; void method() { int inner = 0; } };
            enum Color { kRed = 1, kGreen, kBlue = (1 << 2) };
            enum class Mode : int { first, second };
            template <typename T>
            std::optional<T> parse(const std::map<std::string, std::function<void(int)>>& m) { return {}; }
            const auto lambda = [](int x) { return x + 1; };
            using Row = std::vector<int>;
            namespace rec = api::cash;
            using json::Value;
            std::string helper(int a) { if (a) { return "}"; } return '{' ? "x" : "y"; }
            bool table[] = {true, false};
            constexpr std::int64_t kDefaultLimit = 50, kMaxLimit = 200;
            }  // namespace
            static int counter = 0;
            static void bump();
            const int kLimit = 5;
            inline constexpr int kShared = 5;
            extern const int kElsewhere;
            int Outside::method(int x) { return x; }
            Response create(const Request& req) { auto x = [](){ return 1; }; return {}; }
            }  // namespace korvani::handlers
            """)
        expected = {
            "kInsert": "variable", "Foo": "type", "Color": "type", "kRed": "variable", "kGreen": "variable",
            "kBlue": "variable", "Mode": "type", "parse": "function", "lambda": "variable",
            "Row": "alias of std::vector<int>", "rec": "alias of api::cash",
            "Value": "using-declaration of json::Value", "helper": "function", "table": "variable",
            "kDefaultLimit": "variable", "kMaxLimit": "variable", "counter": "variable", "bump": "function",
            "kLimit": "variable",
        }
        self.assertEqual(names, expected)
        self.assertEqual({ns for ns, _ in parsed.local}, {"korvani::handlers"})

    def test_nested_and_global_namespaces(self):
        parsed, _ = self.names("""
            namespace {
            int top() { return 1; }
            }
            namespace korvani {
            namespace db {
            namespace {
            int inner() { return 2; }
            }
            }
            }
            """)
        self.assertEqual(set(parsed.local), {("", "top"), ("korvani::db", "inner")})

    def test_using_directives_and_macros(self):
        parsed, _ = self.names("""
            #define KEEPS 1
            #define GOES 2
            #undef GOES
            namespace korvani {
            using namespace transport;
            using namespace std::chrono_literals;
            void f() { using namespace std::string_literals; }
            }
            """)
        self.assertEqual(parsed.using_namespaces, [("korvani", "transport")])
        self.assertEqual(parsed.macros, ["KEEPS"])


class ClashTest(unittest.TestCase):
    def clashes(self, *texts):
        files = Files(self)
        paths = [files.write(f"f{i}.cpp", text) for i, text in enumerate(texts)]
        return checker.clashes(paths)

    def test_cases(self):
        cases = [
            # (what, files, words each reported line must hold, or None for no clash)
            ("two helpers of one name become overloads",
             ["namespace k { namespace { int pick(int) { return 1; } } }",
              "namespace k { namespace { int pick(long) { return 2; } int use() { return pick(3); } } }"],
             ["`k::pick`"]),
            ("a static function and an anonymous one",
             ["namespace k { static void step() {} }", "namespace k { namespace { void step() {} } }"],
             ["`k::step`"]),
            ("two constants at namespace scope",
             ["namespace k { constexpr double kTolerance = 0.01; }",
              "namespace k { const double kTolerance = 0.5; }"],
             ["`k::kTolerance`"]),
            ("aliases of different targets",
             ["namespace k { namespace { namespace rec = api::cash; } }",
              "namespace k { namespace { namespace rec = api::master; } }"],
             ["`k::rec`", "api::cash", "api::master"]),
            ("the same alias twice is allowed",
             ["namespace k { namespace { namespace rec = api::cash; using json::Value; } }",
              "namespace k { namespace { namespace rec = api::cash; using json::Value; } }"],
             None),
            ("one name in different namespaces",
             ["namespace a { namespace { int f() { return 1; } } }",
              "namespace b { namespace { int f() { return 2; } } }"],
             None),
            ("members and locals are not file-level names",
             ["namespace k { struct A { int size() const; }; void g() { int total = 0; } }",
              "namespace k { namespace { struct B { int size() const { return 0; } }; void h() { int total = 1; } } }"],
             None),
            ("a helper hides a function another file calls",
             ["namespace k { namespace { int ok(int v) { return v; } } }",
              "namespace k { int run() { return ok(2); } }"],
             ["`ok`", "calls"]),
            ("a local of the same name in the other file is no call of the helper",
             ["namespace k { namespace { int lower(int v) { return v; } } }",
              "namespace k { int run() { auto lower = [](int c) { return c; }; return lower(1); } }"],
             None),
            ("a using-directive reaches the files after it",
             ["namespace k { using namespace access; }", "namespace k { int x(); }"],
             ["using namespace access"]),
            ("a using-directive in the last file reaches nothing",
             ["namespace k { int x(); }", "namespace k { using namespace access; }"],
             None),
            ("a macro left defined",
             ["#define STEP 2\nnamespace k {}", "namespace k {}"],
             ["STEP"]),
        ]
        for what, texts, words in cases:
            with self.subTest(what):
                found = self.clashes(*texts)
                if words is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    for word in words:
                        self.assertIn(word, found[0])


class BuildFolderTest(unittest.TestCase):
    """The script as CTest runs it: on a build folder's compile_commands.json."""

    def make_build(self, batches):
        files = Files(self)
        build = os.path.join(files.dir.name, "build")
        entries = []
        for target, members in batches:
            for n, texts in enumerate(members):
                paths = [files.write(f"src/{target}/f{n}_{i}.cpp", t) for i, t in enumerate(texts)]
                unity = os.path.join(build, f"CMakeFiles/{target}.dir/Unity/unity_{n}_cxx.cxx")
                os.makedirs(os.path.dirname(unity), exist_ok=True)
                with open(unity, "w", encoding="utf-8") as f:
                    f.write("/* generated */\n" + "".join(f'#include "{p}"\n' for p in paths))
                entries.append({"directory": build, "file": unity, "command": "c++ -c"})
        os.makedirs(build, exist_ok=True)
        with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(entries + [{"directory": build, "file": "/x/alone.cpp", "command": "c++"}], f)
        return build

    def run_script(self, *args):
        return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)

    def test_a_clash_between_two_batches_of_one_target_fails(self):
        helper = "namespace k { namespace { int pick(int) { return 1; } } }"
        other = "namespace k { namespace { int pick(long) { return 2; } } }"
        build = self.make_build([("lib", [[helper, "namespace k {}"], [other]])])
        whole = self.run_script(build)
        self.assertEqual(whole.returncode, 1, whole.stdout)
        self.assertIn("`k::pick`", whole.stdout)
        # Each batch alone holds no clash: the default check is the stronger one.
        self.assertEqual(self.run_script(build, "--per-batch").returncode, 0)

    def test_clean_targets_pass_and_targets_are_apart(self):
        helper = "namespace k { namespace { int pick(int) { return 1; } } }"
        build = self.make_build([("one", [[helper]]), ("two", [[helper]])])
        result = self.run_script(build)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_no_unity_sources_is_an_error(self):
        build = self.make_build([])
        self.assertEqual(self.run_script(build).returncode, 2)


if __name__ == "__main__":
    unittest.main()
