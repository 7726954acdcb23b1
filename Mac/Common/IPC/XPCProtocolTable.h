// One list per XPC protocol, one row per method: its name, its C++ parameter types (the reply block last,
// when it has one), its selector, and the classes its values may carry beyond what those types allow. The
// protocol's pure virtual methods, its table and its client proxy are all made from the list, so a new
// method is one row; the serving class overrides it and nothing else in the shared layer changes.
//
//   // FooProtocol.h (each line of the list but its last ends with a backslash)
//   #define FOO_PROTOCOL_METHODS(M)
//       M(doThing, (int, Reply), "doThing:withReply:")
//       /* topics: an array of texts, or nil */
//       M(find, (const ns::Value&, Reply), "find:withReply:", xpcprotocol::argument(0, {"NSArray", "NSString"}))
//       M(notify, (const std::string&), "notify:")
//       M(probe, (Reply), "probe:", xpcprotocol::optional)
//
//   class FooProtocol {
//   public:
//       using Reply = std::function<void(ns::Value)>;
//       virtual ~FooProtocol() = default;
//       XPC_PROTOCOL_METHODS(FOO_PROTOCOL_METHODS)
//   };
//   inline constexpr auto kFooMethods = XPC_PROTOCOL_TABLE(FooProtocol, FOO_PROTOCOL_METHODS);
//   std::shared_ptr<ns::NSXPCInterface> FooProtocolInterface();
//
//   // FooProtocol.cpp: the proxy's bodies are compiled here once, not by every file that includes the header.
//   namespace {
//   XPC_PROTOCOL_PROXY(FooProxy, FooProtocol, kFooMethods, FOO_PROTOCOL_METHODS);
//   }
//   std::shared_ptr<ns::NSXPCInterface> FooProtocolInterface() {
//       return xpcprotocol::makeInterface<FooProtocol, FooProxy, kFooMethods>("FooProtocol");
//   }
//
// A method whose last type is a reply block (std::function<void(...)>) has a reply; any other is one-way.
// Overloads are rows like any other (each member is taken by its types). A type with a top-level comma
// between template arguments (std::map<K, V>) needs an alias, as the preprocessor would split it there;
// commas inside a function type's parentheses are fine. Comments inside a list are /* */: a // comment
// would swallow the line's continuation. Up to twelve parameters and four notes a row.
//
// What does not compile: a repeated selector (the table; makeInterface, for a table written by hand), a
// serving override that differs from the row's types, a type the XPC coder does not know, a proxy sending a
// member its table does not list, and a hand-written proxy call whose arguments do not fit the member.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Frameworks/XPC/NSXPCInterface.h"

namespace xpcprotocol {

// A row's note: the classes one argument (or reply argument) may carry, replacing those of its C++ type,
// or that the method is @optional (the peer may not implement it).
struct Classes {
    std::array<std::string_view, 4> names{};
    int argument = -1;  // none
    bool ofReply = false;
    bool optional = false;
};

// The classes of a method's argument, or of its reply's argument, for a row.
consteval Classes argument(int index, std::array<std::string_view, 4> names) { return {names, index, false}; }
consteval Classes reply(int index, std::array<std::string_view, 4> names) { return {names, index, true}; }
// Marks a row's method @optional.
inline constexpr Classes optional{{}, -1, false, true};

template <auto Member>
struct Method {
    static constexpr auto member = Member;
    std::string_view selector;
    std::array<Classes, 4> classes{};

    constexpr bool isOptional() const {
        for (const Classes& c : classes)
            if (c.optional) return true;
        return false;
    }
};

// The selector of a member in a table; empty when the table does not list it.
template <auto Member, class Table>
consteval std::string_view selectorOf(const Table& table) {
    std::string_view found;
    std::apply(
        [&](const auto&... method) {
            ((std::is_same_v<std::remove_cvref_t<decltype(method)>, Method<Member>> ? (found = method.selector, 0) : 0),
             ...);
        },
        table);
    return found;
}

// Whether a table lists a member.
template <auto Member, const auto& Table>
concept listed = !selectorOf<Member>(Table).empty();

template <class M>
struct MemberClass;
template <class C, class F>
struct MemberClass<F C::*> {
    using type = C;
};

// Whether a member takes these arguments (the reply block included), as a proxy sends them.
template <auto Member, class... A>
concept fits = std::is_invocable_v<decltype(Member), typename MemberClass<decltype(Member)>::type&, A...>;

// Whether every selector of a table is written once.
template <class Table>
consteval bool selectorsAreDistinct(const Table& table) {
    bool distinct = true;
    std::apply(
        [&](const auto&... a) {
            const std::array<std::string_view, sizeof...(a)> selectors{a.selector...};
            for (std::size_t i = 0; i < selectors.size(); ++i) {
                if (selectors[i].empty()) distinct = false;
                for (std::size_t j = i + 1; j < selectors.size(); ++j)
                    if (selectors[i] == selectors[j]) distinct = false;
            }
        },
        table);
    return distinct;
}

// Base of a protocol's client proxy: sends a member's message under the table's selector.
template <class P, const auto& Table>
class Proxy : public P, public ns::NSXPCProxy {
public:
    using NSXPCProxy::NSXPCProxy;
    using Protocol = P;

protected:
    template <auto Member, class... R, class... A>
    requires listed<Member, Table> && fits<Member, const A&..., std::function<void(R...)>>
    void call(std::function<void(R...)> reply, const A&... arguments) {
        invoke(selectorOf<Member>(Table), std::move(reply), arguments...);
    }
    template <auto Member, class... A>
    requires listed<Member, Table> && fits<Member, const A&...>
    void callOneWay(const A&... arguments) { invokeOneWay(selectorOf<Member>(Table), arguments...); }

    // What a generated method sends: its parameters with the last one first, which is the reply block
    // when the member has one.
    template <auto Member>
    requires listed<Member, Table>
    void message() { invokeOneWay(selectorOf<Member>(Table)); }
    template <auto Member, class Last, class... A>
    requires listed<Member, Table>
    void message(Last& last, const A&... others) {
        if constexpr (ns::xpc_detail::IsReplyBlock<std::remove_cv_t<Last>>::value)
            invoke(selectorOf<Member>(Table), std::move(last), others...);
        else
            invokeOneWay(selectorOf<Member>(Table), others..., last);
    }
};

// The interface of a protocol: every method of the table with its classes.
template <class P, class ProxyClass, const auto& Table>
std::shared_ptr<ns::NSXPCInterface> makeInterface(std::string protocolName) {
    static_assert(selectorsAreDistinct(Table), "each selector of a protocol is written once");
    auto interface = ns::NSXPCInterface::interfaceWithProtocol<P, ProxyClass>(std::move(protocolName));
    std::apply(
        [&](const auto&... method) {
            (interface->addMethod(std::string(method.selector), std::remove_cvref_t<decltype(method)>::member,
                                  method.isOptional()),
             ...);
            (
                [&] {
                    for (const Classes& classes : method.classes) {
                        if (classes.argument < 0) continue;
                        ns::ClassSet names;
                        for (std::string_view name : classes.names)
                            if (!name.empty()) names.insert(std::string(name));
                        interface->setClasses(std::move(names), method.selector,
                                              static_cast<std::size_t>(classes.argument), classes.ofReply);
                    }
                }(),
                ...);
        },
        Table);
    return interface;
}

}  // namespace xpcprotocol

// The pure virtual methods of a protocol's list, inside its class.
#define XPC_PROTOCOL_METHODS(list) list(XPCPROTOCOL_DETAIL_DECLARE)

// The table of a protocol's list: a constant expression for an `inline constexpr auto`. The rows are read
// inside a class derived from the protocol, so they may name its member types. Two rows with one selector
// do not compile: the peer could not tell which method it calls.
#define XPC_PROTOCOL_TABLE(protocolClass, list)                                     \
    [] {                                                                            \
        struct XPCProtocolScope : protocolClass {                                   \
            static constexpr auto table() {                                         \
                using XPCProtocolRows = protocolClass;                              \
                return std::tuple{list(XPCPROTOCOL_DETAIL_ROW)};                    \
            }                                                                       \
        };                                                                          \
        static_assert(xpcprotocol::selectorsAreDistinct(XPCProtocolScope::table()), \
                      "each selector of a protocol is written once");               \
        return XPCProtocolScope::table();                                           \
    }()

// The client proxy of a protocol's list: a final class with one generated override per row.
#define XPC_PROTOCOL_PROXY(proxyClass, protocolClass, table, list)             \
    class proxyClass final : public xpcprotocol::Proxy<protocolClass, table> { \
    public:                                                                    \
        using xpcprotocol::Proxy<protocolClass, table>::Proxy;                 \
        list(XPCPROTOCOL_DETAIL_FORWARD)                                       \
    }

#define XPCPROTOCOL_DETAIL_DECLARE(name, types, selector, ...) virtual void name types = 0;
#define XPCPROTOCOL_DETAIL_ROW(name, types, selector, ...) \
    xpcprotocol::Method<static_cast<void(XPCProtocolRows::*) types>(&XPCProtocolRows::name)>{selector, {__VA_ARGS__}},
#define XPCPROTOCOL_DETAIL_FORWARD(name, types, selector, ...)                                              \
    void name(XPCPROTOCOL_DETAIL_PARAMETERS types) override {                                               \
        message<static_cast<void(Protocol::*) types>(&Protocol::name)>(XPCPROTOCOL_DETAIL_ARGUMENTS types); \
    }

// Parameters named a0, a1, ... from a list of types, and the same names with the last first.
#define XPCPROTOCOL_DETAIL_CAT(a, b) XPCPROTOCOL_DETAIL_CAT_(a, b)
#define XPCPROTOCOL_DETAIL_CAT_(a, b) a##b
#define XPCPROTOCOL_DETAIL_COUNT(...) \
    XPCPROTOCOL_DETAIL_PICK(_ __VA_OPT__(, ) __VA_ARGS__, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define XPCPROTOCOL_DETAIL_PICK(_0, _1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, count, ...) count
#define XPCPROTOCOL_DETAIL_PARAMETERS(...) \
    XPCPROTOCOL_DETAIL_CAT(XPCPROTOCOL_DETAIL_P, XPCPROTOCOL_DETAIL_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define XPCPROTOCOL_DETAIL_ARGUMENTS(...) \
    XPCPROTOCOL_DETAIL_CAT(XPCPROTOCOL_DETAIL_A, XPCPROTOCOL_DETAIL_COUNT(__VA_ARGS__))

#define XPCPROTOCOL_DETAIL_P0()
#define XPCPROTOCOL_DETAIL_P1(t0) t0 a0
#define XPCPROTOCOL_DETAIL_P2(t0, t1) XPCPROTOCOL_DETAIL_P1(t0), t1 a1
#define XPCPROTOCOL_DETAIL_P3(t0, t1, t2) XPCPROTOCOL_DETAIL_P2(t0, t1), t2 a2
#define XPCPROTOCOL_DETAIL_P4(t0, t1, t2, t3) XPCPROTOCOL_DETAIL_P3(t0, t1, t2), t3 a3
#define XPCPROTOCOL_DETAIL_P5(t0, t1, t2, t3, t4) XPCPROTOCOL_DETAIL_P4(t0, t1, t2, t3), t4 a4
#define XPCPROTOCOL_DETAIL_P6(t0, t1, t2, t3, t4, t5) XPCPROTOCOL_DETAIL_P5(t0, t1, t2, t3, t4), t5 a5
#define XPCPROTOCOL_DETAIL_P7(t0, t1, t2, t3, t4, t5, t6) XPCPROTOCOL_DETAIL_P6(t0, t1, t2, t3, t4, t5), t6 a6
#define XPCPROTOCOL_DETAIL_P8(t0, t1, t2, t3, t4, t5, t6, t7) XPCPROTOCOL_DETAIL_P7(t0, t1, t2, t3, t4, t5, t6), t7 a7
#define XPCPROTOCOL_DETAIL_P9(t0, t1, t2, t3, t4, t5, t6, t7, t8) \
    XPCPROTOCOL_DETAIL_P8(t0, t1, t2, t3, t4, t5, t6, t7), t8 a8
#define XPCPROTOCOL_DETAIL_P10(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9) \
    XPCPROTOCOL_DETAIL_P9(t0, t1, t2, t3, t4, t5, t6, t7, t8), t9 a9
#define XPCPROTOCOL_DETAIL_P11(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10) \
    XPCPROTOCOL_DETAIL_P10(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9), t10 a10
#define XPCPROTOCOL_DETAIL_P12(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11) \
    XPCPROTOCOL_DETAIL_P11(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10), t11 a11

#define XPCPROTOCOL_DETAIL_A0
#define XPCPROTOCOL_DETAIL_A1 a0
#define XPCPROTOCOL_DETAIL_A2 a1, a0
#define XPCPROTOCOL_DETAIL_A3 a2, a0, a1
#define XPCPROTOCOL_DETAIL_A4 a3, a0, a1, a2
#define XPCPROTOCOL_DETAIL_A5 a4, a0, a1, a2, a3
#define XPCPROTOCOL_DETAIL_A6 a5, a0, a1, a2, a3, a4
#define XPCPROTOCOL_DETAIL_A7 a6, a0, a1, a2, a3, a4, a5
#define XPCPROTOCOL_DETAIL_A8 a7, a0, a1, a2, a3, a4, a5, a6
#define XPCPROTOCOL_DETAIL_A9 a8, a0, a1, a2, a3, a4, a5, a6, a7
#define XPCPROTOCOL_DETAIL_A10 a9, a0, a1, a2, a3, a4, a5, a6, a7, a8
#define XPCPROTOCOL_DETAIL_A11 a10, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9
#define XPCPROTOCOL_DETAIL_A12 a11, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10
