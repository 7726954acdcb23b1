#pragma once
// Threads of the dispatch stand-in. Every thread it starts has the asynchronous signals blocked, so
// a signal handled by a signal source is never delivered to one of them.
#include <functional>
#include <thread>

namespace dispatch::detail {

// Starts a detached thread with every asynchronous signal blocked.
void startThread(std::function<void()> body);

// A joinable thread started the same way.
std::thread startJoinableThread(std::function<void()> body);

} // namespace dispatch::detail
