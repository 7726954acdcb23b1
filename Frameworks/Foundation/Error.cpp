/*
 * Builds, describes, encodes and compares immutable error values. The factories lead to one
 * constructor, which tidies the list of underlying errors, and readable text is looked up in the
 * user info on request. encode turns an error and, by recursion, its underlying errors into coded
 * objects; decode rebuilds that tree and checks each field, so both sides must keep using the same
 * field names.
 */
#include "Frameworks/Foundation/Error.h"

#include <cstring>

namespace ns {

Error::Error(std::string domain, int64_t code, Dictionary userInfo, std::vector<ErrorPtr> underlyingErrors)
    : domain_(std::move(domain)),
      code_(code),
      userInfo_(std::move(userInfo)),
      underlying_(std::move(underlyingErrors)) {
    // Null entries are dropped here so that description, encode and the comparison can dereference
    // each entry without a test. A caller may therefore pass on an underlying error that may be
    // null.
    std::erase(underlying_, nullptr);
}

ErrorPtr Error::make(std::string_view domain, int64_t code, Dictionary userInfo,
                     std::vector<ErrorPtr> underlyingErrors) {
    return std::make_shared<const Error>(std::string(domain), code, std::move(userInfo), std::move(underlyingErrors));
}

ErrorPtr Error::make(std::string_view domain, int64_t code, std::string_view localizedDescription) {
    return make(domain, code, Dictionary{{std::string(NSLocalizedDescriptionKey), Value(localizedDescription)}});
}

ErrorPtr Error::posix(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return make(NSPOSIXErrorDomain, err, std::string_view(text));
}

std::string Error::localizedDescription() const {
    auto it = userInfo_.find(NSLocalizedDescriptionKey);
    if (it != userInfo_.end() && it->second.string()) return *it->second.string();
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::optional<std::string> Error::localizedFailureReason() const {
    auto it = userInfo_.find(NSLocalizedFailureReasonErrorKey);
    if (it == userInfo_.end() || !it->second.string()) return std::nullopt;
    return *it->second.string();
}

std::optional<std::string> Error::localizedRecoverySuggestion() const {
    auto it = userInfo_.find(NSLocalizedRecoverySuggestionErrorKey);
    if (it == userInfo_.end() || !it->second.string()) return std::nullopt;
    return *it->second.string();
}

std::string Error::description() const {
    std::string s =
        "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + localizedDescription() + "\"";
    // An error with underlying errors but no user info still gets the UserInfo block, because they
    // are printed inside it.
    if (userInfo_.empty() && underlying_.empty()) return s;
    s += " UserInfo={";
    bool first = true;
    auto sep = [&] {
        if (!first) s += ", ";
        first = false;
    };
    for (const auto& [k, v] : userInfo_) {
        sep();
        s += k + "=" + v.description();
    }
    // One underlying error prints under the singular key, two or more as a parenthesised list
    // under the plural one.
    if (underlying_.size() == 1) {
        sep();
        s += std::string(NSUnderlyingErrorKey) + "={" + underlying_[0]->description() + "}";
    } else if (!underlying_.empty()) {
        sep();
        s += std::string(NSMultipleUnderlyingErrorsKey) + "=(";
        for (size_t i = 0; i < underlying_.size(); ++i) {
            if (i) s += ", ";
            s += "{" + underlying_[i]->description() + "}";
        }
        s += ")";
    }
    s += "}";
    return s;
}

Value Error::encode() const {
    CodedObject o{"NSError", {}};
    o.fields.emplace("NSDomain", domain_);
    o.fields.emplace("NSCode", code_);
    o.fields.emplace("NSUserInfo", userInfo_);
    // The plural key is used even for a single error, unlike in description; decode reads its
    // absence as an empty list.
    if (!underlying_.empty()) {
        Array a;
        for (const auto& e : underlying_) a.push_back(e->encode());
        o.fields.emplace(std::string(NSMultipleUnderlyingErrorsKey), std::move(a));
    }
    return o;
}

namespace {
ErrorPtr decodeAt(const Value& value, int depth) {
    const CodedObject* o = value.object();
    // The root is at depth 0, so an error 32 levels down is accepted and one at 33 is refused,
    // which bounds the recursion.
    if (!o || o->className != "NSError" || depth > 32) return nullptr;
    auto domain = value.stringForKey("NSDomain");
    auto code = value.int64ForKey("NSCode");
    if (!domain || !code) return nullptr;
    Dictionary info;
    if (const Value* ui = value.find("NSUserInfo")) {
        if (!ui->dictionary()) return nullptr;
        info = *ui->dictionary();
    }
    std::vector<ErrorPtr> underlying;
    if (const Value* u = value.find(NSMultipleUnderlyingErrorsKey)) {
        if (!u->array()) return nullptr;
        for (const Value& e : *u->array()) {
            ErrorPtr d = decodeAt(e, depth + 1);
            // One underlying error that cannot be decoded rejects the whole value, so a result is
            // never missing part of its tree.
            if (!d) return nullptr;
            underlying.push_back(std::move(d));
        }
    }
    return Error::make(*domain, *code, std::move(info), std::move(underlying));
}
}  // namespace

ErrorPtr Error::decode(const Value& value) { return decodeAt(value, 0); }

bool operator==(const Error& a, const Error& b) {
    if (a.domain_ != b.domain_ || a.code_ != b.code_ || a.userInfo_ != b.userInfo_ ||
        a.underlying_.size() != b.underlying_.size())
        return false;
    // The sizes are equal by now, so one index serves both lists. The errors themselves are
    // compared, not their pointers, and their order counts.
    for (size_t i = 0; i < a.underlying_.size(); ++i)
        if (!(*a.underlying_[i] == *b.underlying_[i])) return false;
    return true;
}

}  // namespace ns
