// HTTP/1.1 on a loopback listening socket, on the calling thread, until told to stop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>

#include "interface.h"

namespace kv::launch_service {

// Serves every request on `acceptor` (opened on `context`) with `handler` until `should_stop`,
// asked about once a second, answers true. Runs `context` on the calling thread.
void serve(boost::asio::io_context& context, boost::asio::ip::tcp::acceptor& acceptor,
           std::function<reply(const request&)> handler, std::function<bool()> should_stop);

}  // namespace kv::launch_service
