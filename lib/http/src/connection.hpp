#pragma once
// One session per accepted connection.

#include "core.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace http::detail {

// Reads, routes and answers the connection's requests until it closes,
// on the executor of `socket`.
void start_session(std::shared_ptr<const Core> core, boost::asio::ip::tcp::socket socket);

}  // namespace http::detail
