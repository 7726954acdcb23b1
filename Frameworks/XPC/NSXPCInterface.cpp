/*
 * Decides which coded values may cross a connection, and keeps the class sets that an interface
 * allows for each argument and reply. A check starts in valueConformsToClasses and recurses
 * through containers; objects must also pass the rules for their own class, either built in or
 * taken from a process-wide registry guarded by a reader-writer lock. Interface methods look
 * selectors up in a table and treat unknown ones as absent. Proxies hand their calls to the
 * connection in their context, and the endpoint codec maps an empty value to a null pointer and
 * back.
 */
#include "Frameworks/XPC/NSXPCInterface.h"

#include <mutex>
#include <shared_mutex>

#include "Frameworks/Log/Log.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/XPCConnectionImpl.h"

namespace ns {

namespace {

struct Registry {
    std::shared_mutex lock;
    // The transparent comparator lets a string_view be looked up without building a std::string.
    std::map<std::string, std::function<bool(const CodedObject&)>, std::less<>> classes;
};

// Never destroyed: call handlers and synchronous callers check classes until the program's end, and a
// thread the stand-in does not own may still decode after static destruction began.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Bounds the recursion, so that deeply nested input cannot exhaust the stack. The top value is
// depth 0, so one at depth 256 is still examined and one at 257 is refused.
constexpr int kMaxNesting = 256;

bool conforms(const Value& value, const ClassSet& allowed, int depth);

// Fields of an object whose class has no validator of its own: Foundation values only.
bool fieldsAreFoundationValues(const CodedObject& object, int depth) {
    static const ClassSet& values = *new ClassSet(foundationValueClasses());  // never destroyed, as the registry
    for (const auto& [key, field] : object.fields)
        if (!conforms(field, values, depth + 1)) return false;
    return true;
}

// The two built-in names are tested first, so registering a validator under either has no effect
// here. Any other class must be registered.
bool objectDecodes(const CodedObject& object, int depth) {
    if (object.className == "NSError") {
        if (!Error::decode(Value(object))) return false;
        return fieldsAreFoundationValues(object, depth);
    }
    if (object.className == "NSXPCListenerEndpoint") return NSXPCListenerEndpoint::decode(Value(object)) != nullptr;
    std::function<bool(const CodedObject&)> validate;
    {
        std::shared_lock lock(registry().lock);
        auto it = registry().classes.find(object.className);
        if (it == registry().classes.end()) return false;
        // Copied so that it runs after the lock is released: a validator may itself check nested
        // values or register a class, which would take the same lock again.
        validate = it->second;
    }
    return validate ? validate(object) : fieldsAreFoundationValues(object, depth);
}

// An empty value passes whatever the set holds, but not as an element of an array or dictionary.
// Elements are held to the same set as their container: an array of strings needs both NSArray and
// NSString in it.
bool conforms(const Value& value, const ClassSet& allowed, int depth) {
    if (depth > kMaxNesting) return false;
    if (value.isEmpty()) return true;
    if (allowed.find(classNameOfValue(value)) == allowed.end()) return false;
    if (auto array = value.array()) {
        for (const auto& element : *array)
            if (element.isEmpty() || !conforms(element, allowed, depth + 1)) return false;
    } else if (auto dictionary = value.dictionary()) {
        for (const auto& [key, element] : *dictionary)
            if (element.isEmpty() || !conforms(element, allowed, depth + 1)) return false;
    } else if (auto object = value.object()) {
        // The caller's set stops at the object's class name; its fields answer to the class's own
        // rules instead.
        return objectDecodes(*object, depth);
    }
    return true;
}

}  // namespace

// NSXPCListenerEndpoint is not among these, so an object without its own validator cannot carry
// one in a field.
ClassSet foundationValueClasses() {
    return {"NSArray", "NSData",   "NSDate",   "NSDictionary", "NSError",
            "NSNull",  "NSNumber", "NSString", "NSURL",        "NSUUID"};
}

std::string classNameOfValue(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Empty:
            return {};
        case Value::Kind::Null:
            return "NSNull";
        case Value::Kind::Bool:
        case Value::Kind::Signed:
        case Value::Kind::Unsigned:
        case Value::Kind::Real:
            return "NSNumber";
        case Value::Kind::String:
            return "NSString";
        case Value::Kind::Data:
            return "NSData";
        case Value::Kind::Date:
            return "NSDate";
        case Value::Kind::UUID:
            return "NSUUID";
        case Value::Kind::URL:
            return "NSURL";
        case Value::Kind::Array:
            return "NSArray";
        case Value::Kind::Dictionary:
            return "NSDictionary";
        case Value::Kind::Object:
            // This name comes from the coded data itself, so conforms also requires objectDecodes
            // to accept the object.
            return value.object()->className;
    }
    return {};
}

// A later registration replaces an earlier one. An empty function limits the fields to Foundation
// values.
void registerSecureCodingClass(std::string className, std::function<bool(const CodedObject&)> validate) {
    std::unique_lock lock(registry().lock);
    registry().classes[std::move(className)] = std::move(validate);
}

bool isSecureCodingClassRegistered(std::string_view className) {
    std::shared_lock lock(registry().lock);
    return registry().classes.find(className) != registry().classes.end();
}

bool valueConformsToClasses(const Value& value, const ClassSet& allowed) { return conforms(value, allowed, 0); }

void NSXPCInterface::setClasses(ClassSet classes, std::string_view selector, size_t argumentIndex, bool ofReply) {
    if (frozen_) {
        oslog::write(oslog::defaultLog(), oslog::Type::Error,
                     "NSXPCInterface " + protocolName_ + ": setClasses for " + std::string(selector) +
                         " refused: a connection using the interface has resumed");
        return;
    }
    auto it = methods_.find(selector);
    if (it == methods_.end()) return;
    auto& sets = ofReply ? it->second.replyClasses : it->second.argumentClasses;
    // An unknown selector or an index past the end changes nothing and is not logged.
    if (argumentIndex < sets.size()) sets[argumentIndex] = std::move(classes);
}

// Returns a copy. The empty set given for an unknown selector or index admits only an empty value.
ClassSet NSXPCInterface::classesForSelector(std::string_view selector, size_t argumentIndex, bool ofReply) const {
    auto it = methods_.find(selector);
    if (it == methods_.end()) return {};
    const auto& sets = ofReply ? it->second.replyClasses : it->second.argumentClasses;
    return argumentIndex < sets.size() ? sets[argumentIndex] : ClassSet{};
}

// The pointer refers into the interface's own table, so it must not outlive the interface.
const xpc_detail::MethodInfo* NSXPCInterface::method(std::string_view selector) const {
    auto it = methods_.find(selector);
    return it == methods_.end() ? nullptr : &it->second;
}

// Answered from the local interface without asking the peer; false when no interface is set.
bool NSXPCProxy::respondsToSelector(std::string_view selector) const {
    auto interface = context_->connection->remoteObjectInterface();
    return interface && interface->hasSelector(selector);
}

void NSXPCProxy::send(std::string_view selector, Array arguments, xpc_detail::ReplyDecoder decoder) {
    context_->connection->impl().call(*context_, selector, std::move(arguments), std::move(decoder));
}

namespace xpc_detail {

Value Codec<std::shared_ptr<const NSXPCListenerEndpoint>>::encode(
    const std::shared_ptr<const NSXPCListenerEndpoint>& e) {
    return e ? e->encode() : Value();
}

std::optional<std::shared_ptr<const NSXPCListenerEndpoint>> Codec<std::shared_ptr<const NSXPCListenerEndpoint>>::decode(
    const Value& v) {
    // An engaged optional holding null means that no endpoint was sent, whereas nullopt below
    // means that the value was refused.
    if (v.isEmpty()) return std::shared_ptr<const NSXPCListenerEndpoint>();
    auto endpoint = NSXPCListenerEndpoint::decode(v);
    if (!endpoint) return std::nullopt;
    return endpoint;
}

}  // namespace xpc_detail

}  // namespace ns
