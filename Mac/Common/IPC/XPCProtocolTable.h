// One table per XPC protocol: each method's member, selector and the classes its values may carry beyond
// what its C++ types allow. The client proxy and the NSXPCInterface are both built from the table, so a
// selector is written once, a proxy method missing from the table does not compile, and a table method the
// proxy does not implement leaves the proxy abstract (which does not compile either).
//
//   inline constexpr auto kFooMethods = std::tuple{
//       xpcprotocol::Method<&FooProtocol::doThing>{"doThing:withReply:"},
//       xpcprotocol::Method<&FooProtocol::find>{"find:withReply:", {{{"NSArray", "NSString"}, 0, true}}},
//   };
//   class FooProxy final : public xpcprotocol::Proxy<FooProtocol, kFooMethods> {
//     void doThing(int x, Reply r) override { call<&FooProtocol::doThing>(std::move(r), x); }
//   };
//   auto interface = xpcprotocol::makeInterface<FooProtocol, FooProxy, kFooMethods>("FooProtocol");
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

// The classes one argument (or reply argument) may carry, replacing those of its C++ type.
struct Classes {
    std::array<std::string_view, 4> names{};
    int argument = -1;  // none
    bool ofReply = false;
};

template <auto Member>
struct Method {
    static constexpr auto member = Member;
    std::string_view selector;
    std::array<Classes, 2> classes{};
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

protected:
    template <auto Member, class... R, class... A>
    requires xpcprotocol::listed<Member, Table>
    void call(std::function<void(R...)> reply, const A&... arguments) {
        invoke(selectorOf<Member>(Table), std::move(reply), arguments...);
    }
    template <auto Member, class... A>
    requires xpcprotocol::listed<Member, Table>
    void callOneWay(const A&... arguments) { invokeOneWay(selectorOf<Member>(Table), arguments...); }
};

// The interface of a protocol: every method of the table with its classes.
template <class P, class ProxyClass, const auto& Table>
std::shared_ptr<ns::NSXPCInterface> makeInterface(std::string protocolName) {
    static_assert(selectorsAreDistinct(Table), "each selector of a protocol is written once");
    auto interface = ns::NSXPCInterface::interfaceWithProtocol<P, ProxyClass>(std::move(protocolName));
    std::apply(
        [&](const auto&... method) {
            (interface->addMethod(std::string(method.selector), std::remove_cvref_t<decltype(method)>::member), ...);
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
