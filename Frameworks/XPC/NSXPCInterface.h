// NSXPCInterface: a protocol's selectors with the classes each argument and reply value may be,
// and the typed proxies through which a protocol's methods are sent.
//
// Declaring a protocol (once, included by the service and its clients):
//   class FooProtocol { public: virtual ~FooProtocol() = default;
//     virtual void doThing(const std::string& thing, std::function<void(ns::Value)> reply) = 0;
//     virtual void notify(int64_t count) = 0; };
//   class FooProtocolProxy final : public FooProtocol, public ns::NSXPCProxy {
//    public: using NSXPCProxy::NSXPCProxy;
//     void doThing(const std::string& t, std::function<void(ns::Value)> r) override {
//       invoke("doThing:withReply:", std::move(r), t); }
//     void notify(int64_t c) override { invokeOneWay("notify:", c); } };
//   std::shared_ptr<ns::NSXPCInterface> FooProtocolInterface() {
//     auto i = ns::NSXPCInterface::interfaceWithProtocol<FooProtocol, FooProtocolProxy>("FooProtocol");
//     i->addMethod("doThing:withReply:", &FooProtocol::doThing);
//     i->addMethod("notify:", &FooProtocol::notify);
//     return i; }
//
// Argument and reply types: std::string, std::optional<std::string>, ns::Data, std::optional<ns::Data>,
// bool, integers, double, ns::UUID, ns::Value (any Foundation value, checked against the allowed
// classes), ns::ErrorPtr (nil allowed), std::shared_ptr<const NSXPCListenerEndpoint> (nil allowed).
// A method's last parameter, when it is a std::function<void(...)>, is its reply block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

namespace ns {

class NSXPCConnection;
class NSXPCListenerEndpoint;

using ClassSet = std::set<std::string, std::less<>>;
using NSXPCErrorHandler = std::function<void(ErrorPtr)>;

// Foundation's value classes: what an ns::Value argument may hold unless the interface says otherwise.
ClassSet foundationValueClasses();
// The class name a value travels as ("NSString", "NSNumber", ..., a coded object's class); empty for nil.
std::string classNameOfValue(const Value& value);

// Secure-coding value classes register by class name; `validate` checks a received object's fields
// (without it they must be Foundation values). Unregistered classes are never decoded.
void registerSecureCodingClass(std::string className, std::function<bool(const CodedObject&)> validate = {});
bool isSecureCodingClassRegistered(std::string_view className);
// True when the value and everything inside it is of a class in `allowed` (nil always passes).
bool valueConformsToClasses(const Value& value, const ClassSet& allowed);

namespace xpc_detail {

template <class T, class = void>
struct Codec;

template <>
struct Codec<Value> {
    static ClassSet classes() { return foundationValueClasses(); }
    static Value encode(const Value& v) { return v; }
    static std::optional<Value> decode(const Value& v) { return v; }
};
template <>
struct Codec<std::string> {
    static ClassSet classes() { return {"NSString"}; }
    static Value encode(const std::string& v) { return Value(v); }
    static Value encode(std::string&& v) { return Value(std::move(v)); }
    static std::optional<std::string> decode(const Value& v) {
        if (auto s = v.string()) return *s;
        return std::nullopt;
    }
};
template <>
struct Codec<Data> {
    static ClassSet classes() { return {"NSData"}; }
    static Value encode(const Data& v) { return Value(v); }
    static Value encode(Data&& v) { return Value(std::move(v)); }
    static std::optional<Data> decode(const Value& v) {
        if (auto d = v.data()) return *d;
        return std::nullopt;
    }
};
template <>
struct Codec<UUID> {
    static ClassSet classes() { return {"NSUUID"}; }
    static Value encode(const UUID& v) { return Value(v); }
    static std::optional<UUID> decode(const Value& v) {
        if (auto u = v.uuid()) return *u;
        return std::nullopt;
    }
};
template <>
struct Codec<bool> {
    static ClassSet classes() { return {"NSNumber"}; }
    static Value encode(bool v) { return Value(v); }
    static std::optional<bool> decode(const Value& v) { return v.isNumber() ? v.boolValue() : std::nullopt; }
};
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static ClassSet classes() { return {"NSNumber"}; }
    static Value encode(T v) { return Value(v); }
    static std::optional<T> decode(const Value& v) {
        if (!v.isInteger() && !v.isBool()) return std::nullopt;
        if constexpr (std::is_signed_v<T>) {
            auto i = v.int64Value();
            if (!i || *i < int64_t(std::numeric_limits<T>::min()) || *i > int64_t(std::numeric_limits<T>::max()))
                return std::nullopt;
            return T(*i);
        } else {
            auto u = v.uint64Value();
            if (!u || *u > uint64_t(std::numeric_limits<T>::max())) return std::nullopt;
            return T(*u);
        }
    }
};
template <>
struct Codec<double> {
    static ClassSet classes() { return {"NSNumber"}; }
    static Value encode(double v) { return Value(v); }
    static std::optional<double> decode(const Value& v) { return v.isNumber() ? v.doubleValue() : std::nullopt; }
};
template <class T>
struct Codec<std::optional<T>> {
    static ClassSet classes() { return Codec<T>::classes(); }
    static Value encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : Value(); }
    static std::optional<std::optional<T>> decode(const Value& v) {
        if (v.isEmpty()) return std::optional<T>();
        auto d = Codec<T>::decode(v);
        if (!d) return std::nullopt;
        return std::optional<T>(std::move(*d));
    }
};
template <>
struct Codec<ErrorPtr> {
    static ClassSet classes() { return {"NSError"}; }
    static Value encode(const ErrorPtr& e) { return e ? e->encode() : Value(); }
    static std::optional<ErrorPtr> decode(const Value& v) {
        if (v.isEmpty()) return ErrorPtr();
        auto e = Error::decode(v);
        if (!e) return std::nullopt;
        return e;
    }
};
template <>
struct Codec<std::shared_ptr<const NSXPCListenerEndpoint>> {
    static ClassSet classes() { return {"NSXPCListenerEndpoint"}; }
    static Value encode(const std::shared_ptr<const NSXPCListenerEndpoint>& e);
    static std::optional<std::shared_ptr<const NSXPCListenerEndpoint>> decode(const Value& v);
};

template <class T>
struct IsReplyBlock : std::false_type {};
template <class... R>
struct IsReplyBlock<std::function<void(R...)>> : std::true_type {};

// Sends a method's reply back to the caller; when it is dropped without replying, the caller's
// error handler runs instead (so a call never waits forever for a reply block nobody will call).
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void reply(Array values) = 0;
};

// Turns received reply values into a call of the caller's reply block; false when they do not decode.
using ReplyDecoder = std::function<bool(Array& values)>;

// A decoded message's value as T, a text's or data's bytes moved out of it rather than copied: the message
// is not read again once its arguments or reply are handed on, and a large payload would be copied whole.
template <class T>
std::optional<T> takeDecoded(Value& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (auto* s = v.string()) return std::move(*s);
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, Data>) {
        if (auto* d = v.data()) return std::move(*d);
        return std::nullopt;
    } else {
        return Codec<T>::decode(v);
    }
}

template <class... R>
ReplyDecoder makeReplyDecoder(std::function<void(R...)> block) {
    return [block = std::move(block)](Array& values) -> bool {
        if (values.size() != sizeof...(R)) return false;
        return [&]<size_t... I>(std::index_sequence<I...>) {
            std::tuple<std::optional<std::decay_t<R>>...> decoded{takeDecoded<std::decay_t<R>>(values[I])...};
            if (!(std::get<I>(decoded).has_value() && ...)) return false;
            if (block) block(std::move(*std::get<I>(decoded))...);
            return true;
        }
        (std::index_sequence_for<R...>{});
    };
}

struct MethodInfo {
    std::string selector;
    bool optional = false;
    bool hasReply = false;
    std::vector<ClassSet> argumentClasses;
    std::vector<ClassSet> replyClasses;
    // Decodes the arguments (already class-checked) and calls the method; false when they do not decode.
    std::function<bool(void* object, Array& arguments, std::shared_ptr<ReplySink> sink)> invoke;
};

class ProxyContext;

}  // namespace xpc_detail

class NSXPCInterface {
public:
    using ProxyFactory = std::function<std::shared_ptr<void>(std::shared_ptr<xpc_detail::ProxyContext>)>;

    template <class P, class Proxy>
    static std::shared_ptr<NSXPCInterface> interfaceWithProtocol(std::string protocolName) {
        static_assert(std::is_base_of_v<P, Proxy>, "the proxy implements the protocol");
        auto i = std::shared_ptr<NSXPCInterface>(new NSXPCInterface(std::move(protocolName), typeid(P)));
        i->proxyFactory_ = [](std::shared_ptr<xpc_detail::ProxyContext> context) -> std::shared_ptr<void> {
            return std::static_pointer_cast<P>(std::make_shared<Proxy>(std::move(context)));
        };
        return i;
    }

    // Adds a method of the protocol under its full selector; the allowed classes start from the C++
    // parameter types. `optional` marks an @optional method (see NSXPCProxy::respondsToSelector).
    template <class P, class... A>
    NSXPCInterface& addMethod(std::string selector, void (P::*method)(A...), bool optional = false);

    // Replaces the classes allowed for one argument (or reply argument) of a selector, nested values
    // included (an "array of X" is {"NSArray", "X"}). Unknown selectors and indexes are ignored. Refused
    // (with a log line) once a connection using the interface has resumed: its calls read it then.
    void setClasses(ClassSet classes, std::string_view selector, size_t argumentIndex, bool ofReply);
    // Makes the interface immutable; a connection does it when it resumes with the interface.
    void freeze() { frozen_ = true; }
    bool isFrozen() const { return frozen_; }
    ClassSet classesForSelector(std::string_view selector, size_t argumentIndex, bool ofReply) const;

    const std::string& protocolName() const { return protocolName_; }
    std::type_index protocolType() const { return protocolType_; }
    bool hasSelector(std::string_view selector) const { return methods_.find(selector) != methods_.end(); }
    const xpc_detail::MethodInfo* method(std::string_view selector) const;
    const ProxyFactory& proxyFactory() const { return proxyFactory_; }

private:
    NSXPCInterface(std::string name, std::type_index type) : protocolName_(std::move(name)), protocolType_(type) {}
    std::string protocolName_;
    std::type_index protocolType_;
    std::map<std::string, xpc_detail::MethodInfo, std::less<>> methods_;
    ProxyFactory proxyFactory_;
    std::atomic<bool> frozen_{false};
};

// Base of every protocol proxy: sends the protocol's messages over the proxy's connection.
class NSXPCProxy {
public:
    explicit NSXPCProxy(std::shared_ptr<xpc_detail::ProxyContext> context) : context_(std::move(context)) {}
    virtual ~NSXPCProxy() = default;

    // Whether the remote interface has the method (an optional one included).
    bool respondsToSelector(std::string_view selector) const;

protected:
    // A method with a reply block: the reply (or the proxy's error handler) runs exactly once; through a
    // synchronous proxy before this returns, through others on the connection's queue.
    template <class... R, class... A>
    void invoke(std::string_view selector, std::function<void(R...)> reply, const A&... arguments) {
        send(selector, Array{xpc_detail::Codec<std::decay_t<A>>::encode(arguments)...},
             xpc_detail::makeReplyDecoder<R...>(std::move(reply)));
    }
    // A method without a reply block: returns once the message is sent.
    template <class... A>
    void invokeOneWay(std::string_view selector, const A&... arguments) {
        send(selector, Array{xpc_detail::Codec<std::decay_t<A>>::encode(arguments)...}, nullptr);
    }

private:
    void send(std::string_view selector, Array arguments, xpc_detail::ReplyDecoder decoder);
    std::shared_ptr<xpc_detail::ProxyContext> context_;
};

// respondsToSelector on a protocol pointer obtained from a connection; false for a local object.
template <class P>
bool proxyRespondsToSelector(const std::shared_ptr<P>& proxy, std::string_view selector) {
    auto* p = dynamic_cast<const NSXPCProxy*>(proxy.get());
    return p && p->respondsToSelector(selector);
}

template <class P, class... A>
NSXPCInterface& NSXPCInterface::addMethod(std::string selector, void (P::*method)(A...), bool optional) {
    constexpr size_t count = sizeof...(A);
    using Params = std::tuple<std::decay_t<A>...>;
    constexpr bool hasReply = [] {
        if constexpr (count == 0)
            return false;
        else
            return xpc_detail::IsReplyBlock<std::tuple_element_t<count - 1, Params>>::value;
    }();
    constexpr size_t argumentCount = hasReply ? count - 1 : count;

    xpc_detail::MethodInfo info;
    info.selector = selector;
    info.optional = optional;
    info.hasReply = hasReply;
    [&]<size_t... I>(std::index_sequence<I...>) {
        (info.argumentClasses.push_back(xpc_detail::Codec<std::tuple_element_t<I, Params>>::classes()), ...);
    }
    (std::make_index_sequence<argumentCount>{});
    if constexpr (hasReply) {
        using Reply = std::tuple_element_t<count - 1, Params>;
        [&]<class... R>(std::type_identity<std::function<void(R...)>>) {
            (info.replyClasses.push_back(xpc_detail::Codec<std::decay_t<R>>::classes()), ...);
        }(std::type_identity<Reply>{});
    }
    info.invoke = [method](void* object, Array& arguments, std::shared_ptr<xpc_detail::ReplySink> sink) -> bool {
        if (arguments.size() != argumentCount) return false;
        return [&]<size_t... I>(std::index_sequence<I...>) {
            std::tuple<std::optional<std::tuple_element_t<I, Params>>...> decoded{
                xpc_detail::takeDecoded<std::tuple_element_t<I, Params>>(arguments[I])...};
            if (!(std::get<I>(decoded).has_value() && ...)) return false;
            P* target = static_cast<P*>(object);
            if constexpr (hasReply) {
                using Reply = std::tuple_element_t<count - 1, Params>;
                Reply reply = [&]<class... R>(std::type_identity<std::function<void(R...)>>) {
                    return Reply([sink](R... values) {
                        if (sink) sink->reply(Array{xpc_detail::Codec<std::decay_t<R>>::encode(std::move(values))...});
                    });
                }(std::type_identity<Reply>{});
                (target->*method)(std::move(*std::get<I>(decoded))..., std::move(reply));
            } else {
                (target->*method)(std::move(*std::get<I>(decoded))...);
            }
            return true;
        }
        (std::make_index_sequence<argumentCount>{});
    };
    methods_[info.selector] = std::move(info);
    return *this;
}

}  // namespace ns
