/*
 * Checks how a script module gets from an import to running code: its CommonJS lines are rewritten
 * to ES module syntax, its path is resolved within the project folder, and its size is held to
 * limits before it is read. The first tests call the rewriting and resolving functions directly.
 * The later ones run modules in an engine, where the same steps happen behind an import statement
 * and a failure has to come back as the script's error text. Modules leave their results on
 * globalThis, because their own names are not visible to the evaluate call that follows.
 */
#include "ModuleSource.hpp"

#include "ostrel/core/NoProjectException.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ScriptTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>

using namespace OstrelIot::Scripter;
using OstrelIot::Scripter::Testing::EngineHarness;

namespace {

TEST(ModuleSourceTest, RewritesCommonJsLines) {
    struct Case {
        std::string line;
        std::string rewritten;
    };
    // An export is rewritten only when a single word stands between the equals sign and the
    // semicolon, so "b.c" leaves its line alone, while "5" passes although the engine refuses the
    // outcome as syntax. A value from ___scriptBase becomes a re-export; there the dots of
    // "module.exports." stand for any character, which is why "moduleXexportsYa" gives the name
    // "a".
    Case const cases[] = {
        {"module.exports.start = start;", "export {start as start};"},
        {"var base = require(\"./scriptBase.js\");", "import * as base from './scriptBase.js';"},
        {"module.exports.___program = ___scriptBase.___program;",
         "export {___program as ___program} from './scriptBase.js';"},
        {"module.exports.limit = 5;", "export {5 as limit};"},
        {"module.exports.a = b; module.exports.c = d;", "export {b as a}; export {d as c};"},
        {"moduleXexportsYa = ___scriptBase.b;", "export {b as a} from './scriptBase.js';"},
        {"module.exports.a = b.c;", "module.exports.a = b.c;"},
        {"let x = 1;\r\nmodule.exports.x = x;\n", "let x = 1;\r\nexport {x as x};\n"},
        {"", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(preProcessNodeJs(c.line), c.rewritten) << c.line;
}

// The hand-written matchers give what the three regular expressions give:
// compare them on many short random lines, where the regular expressions
// are safe.
TEST(ModuleSourceTest, MatchesTheRegularExpressionsOnRandomLines) {
    std::regex const moduleExport(R"re(module\.exports\.(.*?) = (\w*?);)re");
    std::regex const moduleImport(R"re(var (.*?) = require\("(.*?)"\);)re");
    std::regex const moduleAliasExport(R"re(module.exports.(.*?) = (___scriptBase\.)(.*?);)re");
    // Pieces of the three patterns mixed with near misses. The line break matters because "." does
    // not match it, so a match must not run on into the next line.
    std::vector<std::string> const fragments = {"module.exports.",
                                                "var ",
                                                " = ",
                                                "require(\"",
                                                "\");",
                                                "___scriptBase.",
                                                ";",
                                                "a",
                                                "b_1",
                                                ".",
                                                " ",
                                                "\n",
                                                "x(",
                                                "\"",
                                                "moduleXexportsY"};
    // The fixed seed makes a failing line come up again on the next run.
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        auto const count = 1 + random() % 10;
        for (unsigned j = 0; j < count; ++j) text += fragments[random() % fragments.size()];
        // The order counts, as each replacement works on the text the one before it left.
        auto expected = std::regex_replace(text, moduleExport, "export {$2 as $1};");
        expected = std::regex_replace(expected, moduleImport, "import * as $1 from '$2';");
        expected = std::regex_replace(expected, moduleAliasExport, "export {$3 as $1} from './scriptBase.js';");
        ASSERT_EQ(preProcessNodeJs(text), expected) << text;
    }
}

TEST(ModuleSourceTest, ResolvesImportsInsideTheProjectOnly) {
    OstrelIot::Testing::TempDirectory temp;
    // Resolved paths are compared with this root, so it has to be canonical itself: a temporary
    // folder reached through a link would otherwise differ from the result.
    auto const root = std::filesystem::weakly_canonical(temp.path()) / "project" / "scripter";
    std::filesystem::create_directories(root / "tasks");
    // By its text, a path through this link stays in the project; only following the link shows
    // that it leads out.
    std::filesystem::create_directory_symlink("/etc", root / "outside");
    struct Case {
        std::string specifier;
        std::optional<std::filesystem::path> base;
        std::string resolved;  // relative to the project folder; empty: refused
    };
    // A base file stands for its folder, so "lib/util.js" from tasks/a.js gives tasks/lib/util.js;
    // without a base, or with the root as base, it starts at the root. The boundary is the project
    // folder, one above the root: "../x.js" is allowed, "../../etc/passwd" is not. None of the
    // files exist, so resolving does not depend on that.
    Case const cases[] = {
        {"lib/util.js", root / "tasks" / "a.js", "scripter/tasks/lib/util.js"},
        {"lib/util.js", std::nullopt, "scripter/lib/util.js"},
        {"lib/util.js", root, "scripter/lib/util.js"},
        {"./a.js", root / "tasks" / "b.js", "scripter/tasks/a.js"},
        {"../x.js", std::nullopt, "x.js"},
        {"../../etc/passwd", std::nullopt, ""},
        {"/etc/passwd", std::nullopt, ""},
        {"outside/passwd", std::nullopt, ""},
        {std::string(300, 'a') + ".js", std::nullopt, ""},
    };
    for (auto const& c : cases) {
        auto const result = resolveModulePath(root, c.specifier, c.base);
        if (c.resolved.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.specifier;
            EXPECT_THAT(std::get<std::string>(result), testing::HasSubstr(c.specifier)) << c.specifier;
        } else {
            // The text after the assertion is evaluated only when it fails; on success the variant
            // holds a path and std::get of a string would throw.
            ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(result))
                << c.specifier << ": " << std::get<std::string>(result);
            EXPECT_EQ(std::get<std::filesystem::path>(result), root.parent_path() / c.resolved) << c.specifier;
        }
    }
    // Just below the engine's limit of 255 bytes the path still resolves.
    auto const room = MAX_MODULE_PATH_BYTES - 1 - (root / "").native().size();
    // The appended empty name adds the trailing separator to the root's length. With a limit of
    // 255 and a root of 40 bytes including it, room is 214: the path then takes 254 bytes and
    // resolves, and one more byte is refused.
    EXPECT_TRUE(std::holds_alternative<std::filesystem::path>(resolveModulePath(root, std::string(room, 'b'), {})));
    EXPECT_FALSE(
        std::holds_alternative<std::filesystem::path>(resolveModulePath(root, std::string(room + 1, 'b'), {})));
}

TEST(ModuleLoadingTest, ImportsResolveRelativeToTheImportingFile) {
    EngineHarness engine;
    engine.writeScript("lib/util.js", "export const where = 'lib';\n");
    engine.writeScript("tasks/lib/util.js", "export const where = 'tasks/lib';\n");
    engine.writeScript("tasks/a.js", "import {where} from 'lib/util.js';\nexport const seen = where;\n");
    OstrelIot::Testing::writeTextFile(engine.project / "x.js", "export const beside = 'project';\n");
    // The same specifier 'lib/util.js' has to reach two files: tasks/lib from tasks/a.js, and lib
    // from this main module. './missing.js' is not written anywhere, and the empty error expected
    // below means that importing it does not fail the run.
    auto const error = engine.runModule(
        "import {seen} from 'tasks/a.js';\nimport {where} from 'lib/util.js';\n"
        "import {beside} from '../x.js';\nimport './missing.js';\n"
        "globalThis.result = [seen, where, beside].join(',');\n");
    EXPECT_EQ(error, "");
    EXPECT_EQ(engine.evaluate("result"), "tasks/lib,lib,project");
}

TEST(ModuleLoadingTest, CommonJsModulesLoadRewritten) {
    EngineHarness engine;
    engine.writeScript("scriptBase.js", "export function ___program() { return 'base'; }\n");
    // After rewriting, base is a namespace import, start an export, and ___program a re-export
    // from scriptBase.js. So t.start() gives "started base" and t.___program() gives "base".
    engine.writeScript("task.js",
                       "var base = require(\"./scriptBase.js\");\n"
                       "function start() { return 'started ' + base.___program(); }\n"
                       "module.exports.start = start;\n"
                       "module.exports.___program = ___scriptBase.___program;\n");
    EXPECT_EQ(engine.runModule("import * as t from 'task.js';\n"
                               "globalThis.result = t.start() + ' ' + t.___program();\n"),
              "");
    EXPECT_EQ(engine.evaluate("result"), "started base base");
}

TEST(ModuleLoadingTest, ImportsLeadingOutOfTheProjectAreRefused) {
    EngineHarness engine;
    std::filesystem::create_directory_symlink("/etc", engine.project / "scripter" / "etc");
    // Three ways out: climbing with "..", an absolute path, and the link made above.
    for (std::string const specifier : {"../../etc/passwd", "/etc/passwd", "etc/passwd"}) {
        auto const error = engine.runModule("import '" + specifier + "';\n");
        EXPECT_THAT(error, testing::HasSubstr("\"" + specifier + "\"")) << specifier;
        EXPECT_THAT(error, testing::HasSubstr("outside the project folder")) << specifier;
    }
}

// A project store with no project loaded: asking for the folder or the name throws, the rest does
// nothing or answers empty.
class NoProjectHelper final : public OstrelIot::IProjectHelper {
public:
    std::filesystem::path getCurrentProjectDirectory() const override { throw OstrelIot::NoProjectException(); }
    void setCurrentProject(std::string const&) const override {}
    std::string getCurrentProjectName() const override { throw OstrelIot::NoProjectException(); }
    std::string getCurrentProjectVersion() const override { return {}; }
    std::unordered_set<std::string> getAllProjectNames() const override { return {}; }
    void deleteProject(std::string const&) const override {}
};

// Failures of the project store inside the engine's module hook come back
// as script errors, never as exceptions through the engine.
TEST(ModuleLoadingTest, WithoutAProjectImportsFailAsErrors) {
    struct Case {
        std::shared_ptr<OstrelIot::IProjectHelper> projectHelper;
        std::string text;
    };
    Case const cases[] = {
        {std::make_shared<NoProjectHelper>(), "No project loaded"},
        {nullptr, "projectHelper is null"},
    };
    for (auto const& c : cases) {
        // Built without the harness, so that the failing or null project helper is the one the
        // engine asks.
        ScriptInterop interop(c.projectHelper, std::make_shared<OstrelIot::FileHandling>());
        auto module = interop.parse("import 'a.js';\n", ParseKind::Module);
        auto result = interop.run(module);
        ASSERT_TRUE(result.isError()) << c.text;
        EXPECT_THAT(interop.getErrorText(result), testing::HasSubstr(c.text));
        EXPECT_THAT(interop.getErrorText(result), testing::HasSubstr("\"a.js\""));
        // Called from C++, the same failure does arrive as an exception; only inside a run is it
        // turned into an error value.
        EXPECT_THROW(interop.getScriptRoot(), std::exception);
        EXPECT_EQ(interop.valueToString(interop.stringToValue("still ä usable")), "still ä usable");
    }
}

TEST(ModuleLoadingTest, ALongSingleLineModuleLoads) {
    EngineHarness engine;
    // A line of over 100 KiB full of beginnings of exports and imports that never complete. The
    // matchers have to give up on each one and go on, and the text must load unchanged.
    std::string line = "export const values = [";
    while (line.size() < 100 * 1024) line += "'module.exports.x = a.b', 'var x = require(', ";
    line += "1];";
    engine.writeScript("long.js", line);
    EXPECT_EQ(engine.runModule("import {values} from 'long.js';\nglobalThis.count = values.length;\n"), "");
    EXPECT_NE(engine.evaluate("count"), "0");
}

TEST(ModuleLoadingTest, ModuleErrorsComeBackAsErrors) {
    EngineHarness engine;
    engine.writeScript("throws.js", "throw new RangeError('at load');\n");
    // This is what the rewriting makes of "module.exports.limit = 5;": the engine has to report it
    // as a syntax error.
    engine.writeScript("broken.js", "export {5 as limit};\n");
    EXPECT_EQ(engine.runModule("import 'throws.js';\n"), "RangeError: at load");
    EXPECT_THAT(engine.runModule("import 'broken.js';\n"), testing::HasSubstr("SyntaxError"));
}

// A module file stays compiled for the engine's life and takes several
// times its bytes while it is read: one past its own bound, or past the
// bound of all modules together, is refused before it is read, and the
// import's error names the bound. The engine goes on loading what fits.
TEST(ModuleLoadingTest, ModulesPastTheirBoundsAreRefusedUnread) {
    EngineLimits limits;
    limits.moduleBytes = 4096;
    limits.allModulesBytes = 10000;
    EngineHarness engine(limits);
    // Gives a module of exactly the asked size by filling its closing comment with "x" and ending
    // it with a line break. The size must be at least 31, or resize would cut into the 30 bytes in
    // front of the filling.
    auto const moduleOf = [](std::size_t bytes) {
        std::string text = "export const loaded = true;\n//";
        text.resize(bytes - 1, 'x');
        return text + "\n";
    };
    engine.writeScript("big.js", moduleOf(4097));
    engine.writeScript("a.js", moduleOf(4096));
    engine.writeScript("b.js", moduleOf(4000));
    engine.writeScript("c.js", moduleOf(2000));
    engine.writeScript("d.js", moduleOf(1000));
    struct Case {
        std::string module;
        std::string error;  // a part of it; empty when it loads
    };
    // The order matters, as the total runs on. big.js is refused and adds nothing; a.js and b.js
    // make 4096 + 4000 = 8096, which leaves 1904, too little for c.js with 2000; d.js still fits
    // and makes 9096. Were a.js counted again, its 4096 bytes would pass the 10000.
    Case const cases[] = {
        {"big.js", "\"big.js\" takes 4097 bytes, at most 4096"},
        {"a.js", ""},
        {"b.js", ""},
        {"c.js", "\"c.js\" takes 2000 bytes, at most 1904: the modules loaded take 8096 bytes of 10000"},
        {"d.js", ""},
        // Loaded once, counted once.
        {"a.js", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.module);
        auto const error = engine.runModule("import {loaded} from '" + c.module + "';\n");
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(engine.files->wasRead(c.module));
        } else {
            EXPECT_THAT(error, testing::HasSubstr("module \"" + c.module + "\" cannot be loaded"));
            EXPECT_THAT(error, testing::HasSubstr(c.error));
            // Shows that the size was checked first: a refusal after reading would give the same
            // error text.
            EXPECT_FALSE(engine.files->wasRead(c.module));
        }
    }
}

}  // namespace
