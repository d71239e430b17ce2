#pragma once
// Route handlers and reply streams are C++20 coroutines that run on the server's one event-loop
// thread. Only the light awaitable header is included here; the rest of Asio and Beast stays in
// the few files that drive sockets.
#include <utility>  // Boost 1.74's coroutine headers use std::exchange without including it

#include <boost/asio/awaitable.hpp>

namespace vt::api {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace vt::api
