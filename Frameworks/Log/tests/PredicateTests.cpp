/*
 * Checks the predicate language on log records from four sides: which records a text accepts, how
 * a predicate is written back as text, which texts are refused and with what message, and which
 * literal text a predicate demands of a record. The evaluation test parses each row's text, judges
 * three fixed records with it, then formats and parses it again. The formatting test starts from
 * predicates built in code instead. The records are constants shared only by the evaluation table,
 * so changing one can change the expected results of many rows.
 */
#include "Frameworks/Log/Predicate.h"

#include <gtest/gtest.h>

using oslog::Predicate;
using oslog::Record;
using oslog::Type;

namespace {

// The pid and the time cannot sway a result: no predicate evaluated here names a time, and `pid`
// is refused as a key path.
Record record(std::string path, std::string subsystem, std::string category, Type type, std::string message) {
    return Record{std::chrono::system_clock::now(),
                  42,
                  std::move(path),
                  std::move(subsystem),
                  std::move(category),
                  type,
                  std::move(message)};
}

// No process name is passed in. `process == 'qvagentd'` still holds for this record, because that
// key is judged on the last component of the path.
const Record kAgentLine = record("/usr/local/acme/BrellixAgent/bin/qvagentd", "com.acme.qvagentd", "Checkin",
                                 Type::Default, "I /Checkin.mm:12 run Checked in");
// Shares path and subsystem with the debug record below, so only category, type and message can
// tell the two apart.
const Record kEngineError = record("/usr/local/acme/BrellixAgent/Engines/Scanner/scanner", "com.vendor.scan", "Scan",
                                   Type::Error, "could not open file");
const Record kEngineDebug = record("/usr/local/acme/BrellixAgent/Engines/Scanner/scanner", "com.vendor.scan",
                                   "Scan Details", Type::Debug, "Straße 7");

}  // namespace

TEST(Predicate, EvaluatesTheSyntaxTheExportUses) {
    struct Case {
        const char* text;
        bool agent, engineError, engineDebug;
    };
    const Case cases[] = {
        {"TRUEPREDICATE", true, true, true},
        {"FALSEPREDICATE", false, false, false},
        {"subsystem BEGINSWITH \"com.acme\"", true, false, false},
        {"subsystem BEGINSWITH 'COM.ACME'", false, false, false},
        {"subsystem BEGINSWITH[c] 'COM.ACME'", true, false, false},
        {"senderImagePath BEGINSWITH[c] '/USR/LOCAL/acme/brellixagent/Engines'", false, true, true},
        {"NOT senderImagePath BEGINSWITH[c] '/usr/local/acme/BrellixAgent/Engines'", true, false, false},
        {"process ==[c] 'SCANNER'", false, true, true},
        {"process == 'SCANNER'", false, false, false},
        {"process == 'scanner' OR process == 'qvagentd'", true, true, true},
        {"category CONTAINS[c] 'details'", false, false, true},
        {"category CONTAINS 'details'", false, false, false},
        {"composedMessage BEGINSWITH 'I '", true, false, false},
        {"composedMessage CONTAINS[c] 'STRASSE'", false, false, true},  // full case folding
        {"messageType == 'error' OR messageType == 'fault'", false, true, false},
        {"messageType != 'debug'", true, true, false},
        {"messageType == 'Error'", false, true, false},
        {"messageType == 16", false, true, false},
        {"messageType == 2", false, false, true},
        {"(composedMessage BEGINSWITH 'E ') || (composedMessage BEGINSWITH 'I ')", true, false, false},
        {"subsystem == 'com.vendor.scan' AND NOT messageType == 'debug'", false, true, false},
        {"subsystem == 'com.vendor.scan' && !(messageType == 'debug')", false, true, false},
        {"not (process == 'scanner') and subsystem != 'x'", true, false, false},
        {"NOT NOT process == 'qvagentd'", true, false, false},
        {"process = 'qvagentd' OR category <> 'Scan' AND messageType == 'debug'", true, false, true},
        {"(process == 'qvagentd' OR category != 'Scan') AND messageType == 'debug'", false, false, true},
        {"composedMessage == \"could not open file\"", false, true, false},
        {"composedMessage CONTAINS 'Stra\\u'", false, false, false},
    };
    for (const auto& c : cases) {
        std::string error;
        auto p = Predicate::parse(c.text, &error);
        // Must be an ASSERT, since the lines below dereference `p`. A row that fails to parse
        // therefore ends the whole table, while a wrong result only marks its own row.
        ASSERT_TRUE(p) << c.text << ": " << error;
        EXPECT_EQ(p->evaluate(kAgentLine), c.agent) << c.text;
        EXPECT_EQ(p->evaluate(kEngineError), c.engineError) << c.text;
        EXPECT_EQ(p->evaluate(kEngineDebug), c.engineDebug) << c.text;
        // The text it gives reads back as the same predicate.
        auto again = Predicate::parse(p->format(), &error);
        ASSERT_TRUE(again) << p->format() << ": " << error;
        // Compares predicates and not texts, because formatting normalizes: a constant written in
        // single quotes comes back in double quotes.
        EXPECT_EQ(*again, *p) << p->format();
    }
}

TEST(Predicate, FormatsCompoundsInParenthesesAndEscapesConstants) {
    // The final `true` is what prints as `[c]`. The constant is `/a b/"x"\bin`, so its quotes and
    // its backslash must each gain a backslash in the output.
    auto bin = Predicate::comparison("senderImagePath", Predicate::Operator::BeginsWith, "/a b/\"x\"\\bin", true);
    auto engines = Predicate::notPredicate(
        Predicate::comparison("senderImagePath", Predicate::Operator::BeginsWith, "/a b/Engines", true));
    auto level = *Predicate::parse("(composedMessage BEGINSWITH 'E ') OR (composedMessage BEGINSWITH 'C ')");
    // Mixes factory-built parts with a parsed one. An OR inside the AND needs parentheses to keep
    // its meaning, whereas a NOT over a single comparison does not.
    auto p = Predicate::andPredicate({Predicate::orPredicate({bin, engines}), level,
                                      Predicate::comparison("process", Predicate::Operator::Equal, "x", true)});
    EXPECT_EQ(p.format(),
              "(senderImagePath BEGINSWITH[c] \"/a b/\\\"x\\\"\\\\bin\" OR NOT senderImagePath BEGINSWITH[c] "
              "\"/a b/Engines\") AND (composedMessage BEGINSWITH \"E \" OR composedMessage BEGINSWITH \"C \") AND "
              "process ==[c] \"x\"");
    EXPECT_EQ(Predicate::notPredicate(level).format(),
              "NOT (composedMessage BEGINSWITH \"E \" OR composedMessage BEGINSWITH \"C \")");
    // Empty lists give the neutral value of each operator, so code that collects conditions in a
    // list needs no special case when it found none.
    EXPECT_EQ(Predicate::andPredicate({}).format(), "TRUEPREDICATE");
    EXPECT_EQ(Predicate::orPredicate({}).format(), "FALSEPREDICATE");
    // A list of one yields its element itself, not a compound around it.
    EXPECT_EQ(Predicate::andPredicate({level}), level);
    EXPECT_EQ(Predicate::comparison("messageType", Predicate::Operator::NotEqual, 2).format(), "messageType != 2");
    EXPECT_EQ(*Predicate::parse(p.format()), p);
    // `eventMessage` is a key of the JSON output, not a key path; predicates say
    // `composedMessage`. The factory throws here, while `parse` reports an unknown key path
    // through its error text.
    EXPECT_THROW(Predicate::comparison("eventMessage", Predicate::Operator::Equal, "x", false), std::invalid_argument);
}

TEST(Predicate, RefusesWhatIsNoPredicate) {
    // Each row pairs a text with a part of the expected error. `'x\` ends right after the
    // backslash, so the escape has nothing to read, and the twenty nines exceed what 64 bits can
    // hold.
    const std::pair<const char*, const char*> cases[] = {
        {"", "expected a key path"},
        {"process", "expected an operator"},
        {"process ==", "expected a constant"},
        {"process == 'x", "unterminated string"},
        {"process == 'x\\", "unterminated string"},
        {"pid == 1", "unknown key path 'pid'"},
        {"process LIKE 'x'", "expected an operator"},
        {"process ==[cd] 'x'", "unsupported operator option 'cd'"},
        {"process ==[c 'x'", "missing ']'"},
        {"(process == 'x'", "missing ')'"},
        {"process == 'x')", "unexpected text"},
        {"process == 'x' AND", "expected a key path"},
        {"process == 'x' 'y'", "unexpected text"},
        {"messageType == 99999999999999999999", "out of range"},
    };
    for (const auto& [text, why] : cases) {
        std::string error;
        EXPECT_FALSE(Predicate::parse(text, &error)) << text;
        EXPECT_NE(error.find(why), std::string::npos) << text << " gave: " << error;
    }
    // Deep nesting is refused instead of exhausting the stack.
    std::string deep(100000, '(');
    std::string error;
    // None of these parentheses is closed, so the depth limit has to act on the way in, before a
    // missing `)` could be noticed.
    EXPECT_FALSE(Predicate::parse(deep + "TRUEPREDICATE", &error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos);
    // A run of `!` nests without any parenthesis, so counting parentheses alone would not bound
    // the recursion.
    EXPECT_FALSE(Predicate::parse(std::string(100000, '!') + "TRUEPREDICATE", &error));
    std::string nested = "TRUEPREDICATE";
    // Each round adds both a NOT and a parenthesis, 60 nested constructs in the end. The limit
    // must leave room for that.
    for (int i = 0; i < 30; ++i) nested = "NOT (" + nested + ")";
    EXPECT_TRUE(Predicate::parse(nested, &error)) << error;
}

// The text a reader may look for before it parses a line: present in every accepted record, or none.
TEST(Predicate, RequiredTextIsInEveryRecordItAccepts) {
    // An AND demands both sides, so either constant would do and the longer is given: `longer`
    // over `ab`. An OR or a NOT accepts records without the constant, and `[c]` accepts other
    // spellings of it, so these give an empty text, meaning nothing can be ruled out. The constant
    // is given with its escapes undone: `a\tb` becomes a, a tab, b.
    const std::pair<const char*, const char*> cases[] = {
        {"subsystem == 'com.acme.x'", "com.acme.x"},
        {"process BEGINSWITH 'qv'", "qv"},
        {"composedMessage CONTAINS 'a\\tb'", "a\tb"},
        {"category == 'ab' AND composedMessage CONTAINS 'longer'", "longer"},
        {"NOT (category == 'ab') AND subsystem == 'x'", "x"},
        {"category == 'ab' OR subsystem == 'cd'", ""},
        {"NOT subsystem == 'ab'", ""},
        {"subsystem != 'ab'", ""},
        {"subsystem ==[c] 'AB'", ""},
        {"messageType == 'error'", ""},
        {"TRUEPREDICATE", ""},
    };
    for (const auto& [text, required] : cases) {
        auto p = Predicate::parse(text);
        ASSERT_TRUE(p) << text;
        EXPECT_EQ(p->requiredText(), required) << text;
    }
}
