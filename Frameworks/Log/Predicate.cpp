/*
 * Parses filter text into a tree of shared, read-only nodes and evaluates that tree against log
 * records. The parser is recursive descent: OR calls AND, AND calls NOT, and NOT calls a primary,
 * which is a parenthesised OR, a constant predicate or a comparison. It builds its nodes through
 * the static factories of Predicate. Syntax errors travel as std::invalid_argument and become an
 * empty result at the parser's entry. The remaining methods walk the finished tree recursively to
 * match a record, print the tree, or tell in advance what a match depends on.
 */
#include "Frameworks/Log/Predicate.h"

#include <utf8proc.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace oslog {

// The kind decides which of the fields below mean anything. Predicates hold nodes through pointers
// to const, so copying a predicate shares its subtree, and a node must be complete before it is
// wrapped in one.
struct Predicate::Node {
    enum class Kind { True, False, Comparison, And, Or, Not };
    Kind kind = Kind::True;
    // Comparison
    std::string keyPath;
    Operator op = Operator::Equal;
    // Kept as given even when letter case is ignored, since formatting and equality use it. For a
    // number it is the decimal text.
    std::string constant;
    // A number is printed without quotes, and a message type is compared with it by value instead
    // of by name.
    bool numeric = false;
    bool caseInsensitive = false;
    // Filled only when caseInsensitive is set, once at construction, so evaluation folds just the
    // record's side.
    std::string foldedConstant;
    // And, Or, Not
    std::vector<Predicate> operands;
};

namespace {

using Node = Predicate::Node;
using Kind = Predicate::Node::Kind;

// A name added here needs its own branch in textsRead() and evaluate(): both treat a key path they
// do not test for as the message.
constexpr std::string_view kKeyPaths[] = {"subsystem", "category",        "senderImagePath",
                                          "process",   "composedMessage", "messageType"};

// Unicode case folding; text that is not UTF-8 folds its ASCII letters only.
std::string fold(std::string_view text) {
    utf8proc_uint8_t* out = nullptr;
    // Folding can change the length: "Straße" becomes "strasse". No normalisation is requested, so
    // a precomposed accented letter and a letter with a combining accent stay different.
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                      static_cast<utf8proc_ssize_t>(text.size()), &out, UTF8PROC_CASEFOLD);
    // One malformed byte sends the whole text this way, so É and é no longer match in it while A
    // and a still do. On failure the library hands over no buffer to free.
    if (n < 0) {
        std::string ascii(text);
        for (char& c : ascii)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return ascii;
    }
    std::string folded(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    // utf8proc_map allocates its result with malloc and leaves it to the caller.
    std::free(out);
    return folded;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool sameIgnoringAsciiCase(std::string_view a, std::string_view b) { return lowerAscii(a) == lowerAscii(b); }

// parseComparison accepts these spellings. Its alternatives = and <> are not remembered, so they
// print as == and !=.
std::string_view operatorText(Predicate::Operator op) {
    switch (op) {
        case Predicate::Operator::Equal:
            return "==";
        case Predicate::Operator::NotEqual:
            return "!=";
        case Predicate::Operator::BeginsWith:
            return "BEGINSWITH";
        case Predicate::Operator::Contains:
            return "CONTAINS";
    }
    return "==";
}

// parseString undoes these escapes. A single quote needs none because the output is always in
// double quotes.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    out += '"';
}

std::string typeText(Type type) { return lowerAscii(typeName(type)); }

// ---- parsing ----

class Parser {
public:
    // Only views the text, which must outlive the parser; the tree copies what it keeps. The
    // position is not reset, so one parser serves one parse.
    explicit Parser(std::string_view text) : text_(text) {}

    // On success *error keeps its old content; on failure it gets the reason, unless the pointer
    // is null.
    std::optional<Predicate> parseAll(std::string* error) {
        try {
            Predicate p = parseOr(0);
            skipBlanks();
            // Without this check a valid beginning would pass for the whole: in `process == 5 x`
            // the comparison ends after 5, and the x is caught here.
            if (pos_ != text_.size()) fail("unexpected text at offset " + std::to_string(pos_));
            return p;
        } catch (const std::invalid_argument& e) {
            if (error) *error = e.what();
            return std::nullopt;
        }
    }

private:
    // Being [[noreturn]], it lets parseComparison leave its operator unset on the failing branch.
    [[noreturn]] void fail(const std::string& why) { throw std::invalid_argument(why); }

    void skipBlanks() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    // Consumes the symbol only on a match, but skips blanks before it either way. The position
    // never passes the end, so substr cannot throw.
    bool atSymbol(std::string_view symbol) {
        skipBlanks();
        if (text_.substr(pos_, symbol.size()) != symbol) return false;
        pos_ += symbol.size();
        return true;
    }

    static bool identifierStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
    static bool identifierChar(char c) { return identifierStart(c) || (c >= '0' && c <= '9'); }

    // Leaves the word unread; the caller advances once it accepts it. Empty when no identifier
    // starts here, as at a digit or at the end.
    std::string_view peekWord() {
        skipBlanks();
        std::size_t end = pos_;
        if (end < text_.size() && identifierStart(text_[end]))
            while (end < text_.size() && identifierChar(text_[end])) ++end;
        return text_.substr(pos_, end - pos_);
    }

    // Compares a whole word, so ORDER is not taken for OR.
    bool atKeyword(std::string_view keyword) {
        std::string_view word = peekWord();
        if (word.empty() || !sameIgnoringAsciiCase(word, keyword)) return false;
        pos_ += word.size();
        return true;
    }

    // Bounds the recursion, and so the stack, for long input. Each parenthesis or NOT adds a
    // level; chains of AND or OR are loops and add none.
    void enter(int depth) {
        if (depth > Predicate::kMaxDepth) fail("predicate nested too deeply");
    }

    // OR binds loosest: for comparisons a, b and c, `a OR b AND c` gives OR(a, AND(b, c)). A lone
    // operand is returned without a wrapping node.
    Predicate parseOr(int depth) {
        enter(depth);
        std::vector<Predicate> operands{parseAnd(depth)};
        while (atKeyword("OR") || atSymbol("||")) operands.push_back(parseAnd(depth));
        return operands.size() == 1 ? operands.front() : Predicate::orPredicate(std::move(operands));
    }

    // Needs no depth check, as parseOr has just checked the same depth.
    Predicate parseAnd(int depth) {
        std::vector<Predicate> operands{parseNot(depth)};
        while (atKeyword("AND") || atSymbol("&&")) operands.push_back(parseNot(depth));
        return operands.size() == 1 ? operands.front() : Predicate::andPredicate(std::move(operands));
    }

    // Binds tighter than AND: `NOT a AND b` negates only a.
    Predicate parseNot(int depth) {
        enter(depth);
        skipBlanks();
        // A `!` directly before `=` belongs to the operator != and is no negation.
        bool bang = pos_ + 1 < text_.size() && text_[pos_] == '!' && text_[pos_ + 1] != '=';
        if (bang) ++pos_;
        if (bang || atKeyword("NOT")) return Predicate::notPredicate(parseNot(depth + 1));
        return parsePrimary(depth);
    }

    Predicate parsePrimary(int depth) {
        if (atSymbol("(")) {
            Predicate inner = parseOr(depth + 1);
            if (!atSymbol(")")) fail("missing ')' at offset " + std::to_string(pos_));
            return inner;
        }
        // Neither word is a key path, so both must be tried before parseComparison, which would
        // reject them.
        if (atKeyword("TRUEPREDICATE")) return Predicate::truePredicate();
        if (atKeyword("FALSEPREDICATE")) return Predicate::falsePredicate();
        return parseComparison();
    }

    Predicate parseComparison() {
        std::size_t at = pos_;
        std::string_view word = peekWord();
        if (word.empty()) fail("expected a key path at offset " + std::to_string(at));
        std::string keyPath(word);
        // Key paths need exact letter case, unlike the keywords.
        if (!Predicate::isKeyPath(keyPath)) fail("unknown key path '" + keyPath + "'");
        pos_ += word.size();

        Predicate::Operator op;
        // The longer symbol goes first; otherwise `==` would match as `=` and leave a stray sign
        // where the constant is expected.
        if (atSymbol("==") || atSymbol("=")) {
            op = Predicate::Operator::Equal;
        } else if (atSymbol("!=") || atSymbol("<>")) {
            op = Predicate::Operator::NotEqual;
        } else if (atKeyword("BEGINSWITH")) {
            op = Predicate::Operator::BeginsWith;
        } else if (atKeyword("CONTAINS")) {
            op = Predicate::Operator::Contains;
        } else {
            fail("expected an operator after '" + keyPath + "'");
        }
        bool caseInsensitive = false;
        // The option must touch the operator, since no blanks are skipped: `CONTAINS[c]` is
        // accepted, `CONTAINS [c]` fails for want of a constant.
        if (pos_ < text_.size() && text_[pos_] == '[') {
            std::size_t close = text_.find(']', pos_);
            if (close == std::string_view::npos) fail("missing ']' after an operator");
            std::string_view options = text_.substr(pos_ + 1, close - pos_ - 1);
            if (!sameIgnoringAsciiCase(options, "c"))
                fail("unsupported operator option '" + std::string(options) + "'");
            caseInsensitive = true;
            pos_ = close + 1;
        }

        skipBlanks();
        if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"')) {
            return Predicate::comparison(std::move(keyPath), op, parseString(), caseInsensitive);
        }
        std::size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        std::string digits(text_.substr(start, pos_ - start));
        if (digits.empty() || digits == "-") fail("expected a constant at offset " + std::to_string(start));
        // strtoll does not clear errno on success, so an earlier ERANGE would make a good number
        // look out of range.
        errno = 0;
        long long number = std::strtoll(digits.c_str(), nullptr, 10);
        if (errno == ERANGE) fail("number out of range at offset " + std::to_string(start));
        // The [c] option is dropped here, as digits have no letter case. The number is turned back
        // into text, so 007 is compared as 7.
        return Predicate::comparison(std::move(keyPath), op, static_cast<std::int64_t>(number));
    }

    // The caller has already seen a quote at the position. Only the same quote ends the constant,
    // so the other kind may stand inside unescaped.
    std::string parseString() {
        const char quote = text_[pos_++];
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) fail("unterminated string constant");
            char c = text_[pos_++];
            if (c == quote) return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) fail("unterminated string constant");
            char e = text_[pos_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                default:
                    out += e;  // \\, \', \" and any other character stand for themselves
            }
        }
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool compareText(const Node& n, std::string_view value) {
    std::string folded;
    if (n.caseInsensitive) folded = fold(value);
    std::string_view v = n.caseInsensitive ? std::string_view(folded) : value;
    std::string_view c = n.caseInsensitive ? std::string_view(n.foldedConstant) : std::string_view(n.constant);
    switch (n.op) {
        case Predicate::Operator::Equal:
            return v == c;
        case Predicate::Operator::NotEqual:
            return v != c;
        case Predicate::Operator::BeginsWith:
            // substr stops at the value's end, so a value shorter than the constant is unequal. An
            // empty constant begins every value.
            return v.substr(0, c.size()) == c;
        case Predicate::Operator::Contains:
            return v.find(c) != std::string_view::npos;
    }
    return false;
}

// Ignores caseInsensitive, as names are lowered on both sides anyway. Prefixes work on the name
// too: BEGINSWITH "de" matches both Default and Debug.
bool compareType(const Node& n, Type type) {
    // A type is an enumeration value: its name matches without regard to letter case, a number by value.
    std::string value = n.numeric ? std::to_string(static_cast<int>(type)) : typeText(type);
    std::string constant = n.numeric ? n.constant : lowerAscii(n.constant);
    switch (n.op) {
        case Predicate::Operator::Equal:
            return value == constant;
        case Predicate::Operator::NotEqual:
            return value != constant;
        case Predicate::Operator::BeginsWith:
            return value.compare(0, constant.size(), constant) == 0;
        case Predicate::Operator::Contains:
            return value.find(constant) != std::string::npos;
    }
    return false;
}

// "/usr/bin/tool" gives "tool"; a path ending in a slash gives an empty name.
std::string_view processName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool Predicate::isKeyPath(std::string_view keyPath) {
    for (auto k : kKeyPaths)
        if (k == keyPath) return true;
    return false;
}

std::optional<Predicate> Predicate::parse(std::string_view text, std::string* error) {
    return Parser(text).parseAll(error);
}

// All true predicates share one node, whose default kind is already True. Initialising a
// function-local static is thread-safe.
Predicate Predicate::truePredicate() {
    static const auto node = std::make_shared<const Node>(Node{});
    return Predicate(node);
}

Predicate Predicate::falsePredicate() {
    static const auto node = [] {
        Node n;
        n.kind = Kind::False;
        return std::make_shared<const Node>(std::move(n));
    }();
    return Predicate(node);
}

// Throws std::invalid_argument for an unknown key path, which evaluation relies on not meeting.
Predicate Predicate::comparison(std::string keyPath, Operator op, std::string constant, bool caseInsensitive) {
    if (!isKeyPath(keyPath)) throw std::invalid_argument("unknown key path '" + keyPath + "'");
    Node n;
    n.kind = Kind::Comparison;
    n.keyPath = std::move(keyPath);
    n.op = op;
    n.caseInsensitive = caseInsensitive;
    // Must come before the next line, which moves the constant away.
    if (caseInsensitive) n.foldedConstant = fold(constant);
    n.constant = std::move(constant);
    return Predicate(std::make_shared<const Node>(std::move(n)));
}

Predicate Predicate::comparison(std::string keyPath, Operator op, std::int64_t number) {
    Predicate p = comparison(std::move(keyPath), op, std::to_string(number), false);
    // The node just built is const, so a copy is marked numeric and wrapped instead.
    auto n = std::make_shared<Node>(*p.node_);
    n->numeric = true;
    return Predicate(std::move(n));
}

// No operands means true, the neutral value of AND. Nested ANDs are not merged, so `a AND (b AND
// c)` keeps two levels.
Predicate Predicate::andPredicate(std::vector<Predicate> operands) {
    if (operands.empty()) return truePredicate();
    if (operands.size() == 1) return operands.front();
    Node n;
    n.kind = Kind::And;
    n.operands = std::move(operands);
    return Predicate(std::make_shared<const Node>(std::move(n)));
}

// No operands means false, since no alternative can match.
Predicate Predicate::orPredicate(std::vector<Predicate> operands) {
    if (operands.empty()) return falsePredicate();
    if (operands.size() == 1) return operands.front();
    Node n;
    n.kind = Kind::Or;
    n.operands = std::move(operands);
    return Predicate(std::make_shared<const Node>(std::move(n)));
}

Predicate Predicate::notPredicate(Predicate operand) {
    Node n;
    n.kind = Kind::Not;
    n.operands.push_back(std::move(operand));
    return Predicate(std::make_shared<const Node>(std::move(n)));
}

std::string Predicate::format() const {
    const Node& n = *node_;
    auto operandText = [](const Predicate& p) {
        Kind k = p.node_->kind;
        // Parentheses go round each AND or OR operand, even where precedence would do without: `a
        // OR b AND c` prints as `a OR (b AND c)`. This preserves the nesting when the text is
        // parsed again.
        return k == Kind::And || k == Kind::Or ? "(" + p.format() + ")" : p.format();
    };
    switch (n.kind) {
        case Kind::True:
            return "TRUEPREDICATE";
        case Kind::False:
            return "FALSEPREDICATE";
        case Kind::Not:
            return "NOT " + operandText(n.operands.front());
        case Kind::And:
        case Kind::Or: {
            std::string out;
            for (const auto& p : n.operands) {
                // No operand formats as empty text, so an empty result reliably marks the first
                // one.
                if (!out.empty()) out += n.kind == Kind::And ? " AND " : " OR ";
                out += operandText(p);
            }
            return out;
        }
        case Kind::Comparison: {
            std::string out = n.keyPath + " " + std::string(operatorText(n.op));
            if (n.caseInsensitive) out += "[c]";
            out += ' ';
            if (n.numeric) {
                out += n.constant;
            } else {
                appendQuoted(out, n.constant);
            }
            return out;
        }
    }
    return "FALSEPREDICATE";
}

// Gives a bit set, the union over all operands. A text whose bit is absent is not looked at by
// evaluate(), whatever the record's type.
unsigned Predicate::textsRead() const {
    const Node& n = *node_;
    if (n.kind != Kind::Comparison) {
        unsigned texts = 0;
        for (const auto& p : n.operands) texts |= p.textsRead();
        return texts;
    }
    if (n.keyPath == "messageType") return 0;
    if (n.keyPath == "subsystem") return kSubsystem;
    if (n.keyPath == "category") return kCategory;
    if (n.keyPath == "senderImagePath" || n.keyPath == "process") return kProgramPath;
    return kMessage;
}

// Gives text that must occur in one of the record's texts for a match; empty means nothing can be
// promised. It is unescaped, whereas a store line holds tabs and line breaks escaped.
std::string Predicate::requiredText() const {
    const Node& n = *node_;
    switch (n.kind) {
        case Kind::And: {
            // Every operand of an AND must hold, so any one's text is necessary and the longest is
            // kept. With "ab" and "timeout" the result is "timeout"; on a tie the earlier stays.
            std::string longest;
            for (const auto& p : n.operands) {
                std::string text = p.requiredText();
                if (text.size() > longest.size()) longest = std::move(text);
            }
            return longest;
        }
        case Kind::Comparison:
            // Letter case folded, a type's name and an inequality say nothing of the bytes present.
            if (n.caseInsensitive || n.keyPath == "messageType" || n.op == Operator::NotEqual) return {};
            return n.constant;
        // An OR can match through another branch and a NOT through absence, so neither guarantees
        // any text.
        default:
            return {};
    }
}

// The views borrow the record's strings and are used only during this call.
bool Predicate::evaluate(const Record& record) const {
    return evaluate(RecordView{record.type, record.programPath, record.subsystem, record.category, record.message});
}

bool Predicate::evaluate(const RecordView& record) const {
    const Node& n = *node_;
    switch (n.kind) {
        case Kind::True:
            return true;
        case Kind::False:
            return false;
        case Kind::Not:
            return !n.operands.front().evaluate(record);
        case Kind::And:
            // Stops at the first operand that fails, so cheap or selective operands placed first
            // save work.
            for (const auto& p : n.operands)
                if (!p.evaluate(record)) return false;
            return true;
        case Kind::Or:
            for (const auto& p : n.operands)
                if (p.evaluate(record)) return true;
            return false;
        case Kind::Comparison:
            if (n.keyPath == "messageType") return compareType(n, record.type);
            if (n.keyPath == "subsystem") return compareText(n, record.subsystem);
            if (n.keyPath == "category") return compareText(n, record.category);
            if (n.keyPath == "senderImagePath") return compareText(n, record.programPath);
            if (n.keyPath == "process") return compareText(n, processName(record.programPath));
            return compareText(n, record.message);
    }
    return false;
}

// Compares structure, not meaning: `a AND b` differs from `b AND a`.
bool operator==(const Predicate& a, const Predicate& b) {
    const Node& x = *a.node_;
    const Node& y = *b.node_;
    if (x.kind != y.kind) return false;
    switch (x.kind) {
        case Kind::True:
        case Kind::False:
            return true;
        case Kind::Comparison:
            // foldedConstant is left out because it follows from the constant and the flag. The
            // number 5 and the string "5" count as different.
            return x.keyPath == y.keyPath && x.op == y.op && x.constant == y.constant && x.numeric == y.numeric &&
                   x.caseInsensitive == y.caseInsensitive;
        default:
            return x.operands == y.operands;
    }
}

}  // namespace oslog
