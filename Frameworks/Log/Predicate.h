// Predicates over unified-log records, in the text syntax the log tool's --predicate takes: comparisons of a
// record's key path with a constant (==, !=, BEGINSWITH, CONTAINS, each optionally [c] for letter case),
// NOT, AND (&&), OR (||), parentheses, TRUEPREDICATE and FALSEPREDICATE.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Log/Log.h"

namespace oslog {

class Predicate {
public:
    enum class Operator { Equal, NotEqual, BeginsWith, Contains };

    // The key paths a record answers: subsystem, category, senderImagePath (the program's path), process (its
    // file name), composedMessage (the message) and messageType (the type's name in lower case, or its number
    // when compared with a number; names compare without regard to letter case).
    static bool isKeyPath(std::string_view keyPath);

    // Nesting deeper than this is refused by parse().
    static constexpr int kMaxDepth = 64;

    // The predicate of a text; empty with the reason in *error when the text is no predicate of this syntax.
    static std::optional<Predicate> parse(std::string_view text, std::string* error = nullptr);

    static Predicate truePredicate();
    static Predicate falsePredicate();
    // A comparison with a text constant; throws std::invalid_argument for a key path that is not one above.
    static Predicate comparison(std::string keyPath, Operator op, std::string constant, bool caseInsensitive);
    // The same with a number (messageType compares it with the type's value, other key paths with its text).
    static Predicate comparison(std::string keyPath, Operator op, std::int64_t number);
    // AND and OR of the operands in their order; one operand stands for itself, none gives the always-true
    // (AND) or always-false (OR) predicate.
    static Predicate andPredicate(std::vector<Predicate> operands);
    static Predicate orPredicate(std::vector<Predicate> operands);
    static Predicate notPredicate(Predicate operand);

    // The text syntax: comparisons as `key OP[c] "constant"` (backslash and quote escaped), compound operands
    // in parentheses. parse(format()) gives an equal predicate.
    std::string format() const;
    bool evaluate(const Record& record) const;
    bool evaluate(const RecordView& record) const;

    // Which of a record's texts evaluate() reads: a reader need prepare no other.
    enum Text : unsigned { kProgramPath = 1, kSubsystem = 2, kCategory = 4, kMessage = 8 };
    unsigned textsRead() const;
    // A text that one of the texts of every record it accepts contains (empty when there is no such text),
    // so a reader may pass over lines without it unread.
    std::string requiredText() const;

    friend bool operator==(const Predicate& a, const Predicate& b);

    struct Node;

private:
    explicit Predicate(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

}  // namespace oslog
